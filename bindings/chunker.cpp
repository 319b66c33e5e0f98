// vexo_retrieval.chunker: paragraph chunking with entity context, and the ingestion of files,
// directory trees and git repositories into chunk records.
#include "chunker/module.hpp"

namespace vexo::chunker_binding {

static PyObject* g_module = nullptr;

nb::module_ self() { return nb::borrow<nb::module_>(g_module); }

}  // namespace vexo::chunker_binding

NB_MODULE(chunker, m) {
    using namespace vexo::chunker_binding;
    g_module = m.ptr();
    // Loading the chunker loads the readers: their dispatcher and extension set become ours.
    nb::module_ readers = nb::module_::import_("vexo_retrieval.readers");
    m.attr("read_file") = readers.attr("read_file");
    m.attr("ALL_EXTENSIONS") = readers.attr("ALL_EXTENSIONS");
    m.attr("TEXT_EXTENSIONS") = readers.attr("ALL_EXTENSIONS");
    register_chunking(m);
    register_ingestion(m);
    register_report(m);
}
