#include "readers/compound_file.hpp"

#include <mutex>

#include "common/text.hpp"
#include "readers/build_options.hpp"
#include "readers/extensions.hpp"

#if VEXO_HAVE_GSF
#include <gsf/gsf-infile-msole.h>
#include <gsf/gsf-infile.h>
#include <gsf/gsf-input-memory.h>
#include <gsf/gsf-utils.h>
#endif

namespace vexo::readers {
namespace {

const Registration kCapability{
    "HAS_OLEFILE", VEXO_HAVE_GSF,
    "needs: olefile (this build lacks the compound-file reader: install libgsf-1-dev, then re-run "
    "scripts/setup.sh)"};

}  // namespace

#if VEXO_HAVE_GSF

namespace {

void init_gsf() {
    static std::once_flag once;
    std::call_once(once, [] {
        gsf_init();
        // Damaged files are reported through the reader's label, not as console noise. libgsf
        // logs without a domain of its own; nothing else in the process logs through GLib.
        for (const char* domain : {static_cast<const char*>(nullptr), "libgsf", "libgsf:msole", "GLib-GObject"})
            g_log_set_handler(domain, static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL),
                              [](const gchar*, GLogLevelFlags, const gchar*, gpointer) {}, nullptr);
    });
}

}  // namespace

struct CompoundFile::Impl {
    GsfInput* input = nullptr;
    GsfInfile* root = nullptr;
    std::size_t file_size = 0;
    ~Impl() {
        if (root) g_object_unref(root);
        if (input) g_object_unref(input);
    }
    // The root storage's child of that name (a new reference), or nullptr.
    GsfInput* child(std::string_view name) const {
        const std::string wanted = text::lower(name);
        const int count = gsf_infile_num_children(root);
        for (int i = 0; i < count; ++i) {
            const char* child_name = gsf_infile_name_by_index(root, i);
            if (child_name && text::lower(child_name) == wanted) return gsf_infile_child_by_index(root, i);
        }
        return nullptr;
    }
};

CompoundFile::CompoundFile(const std::string& bytes) : impl_(std::make_unique<Impl>()) {
    init_gsf();
    impl_->file_size = bytes.size();
    impl_->input = gsf_input_memory_new(reinterpret_cast<const guint8*>(bytes.data()), bytes.size(), FALSE);
    GError* error = nullptr;
    impl_->root = impl_->input ? gsf_infile_msole_new(impl_->input, &error) : nullptr;
    if (!impl_->root) {
        std::string message = error && error->message ? error->message : "not an OLE2 compound file";
        if (error) g_error_free(error);
        throw CompoundFileError(message);
    }
}

CompoundFile::~CompoundFile() = default;

bool CompoundFile::has_stream(std::string_view name) const {
    GsfInput* child = impl_->child(name);
    if (!child) return false;
    g_object_unref(child);
    return true;
}

std::string CompoundFile::read_stream(std::string_view name) const {
    GsfInput* child = impl_->child(name);
    if (!child) throw CompoundFileError("stream not found: " + std::string(name));
    struct Release {
        GsfInput* input;
        ~Release() { g_object_unref(input); }
    } release{child};
    if (GSF_IS_INFILE(child) && gsf_infile_num_children(GSF_INFILE(child)) >= 0)
        throw CompoundFileError("not a stream: " + std::string(name));
    const gsf_off_t size = gsf_input_size(child);
    // A stream's sectors all lie inside the file; a larger size is a damaged directory entry.
    if (size < 0 || static_cast<std::uint64_t>(size) > impl_->file_size)
        throw CompoundFileError("stream larger than the file: " + std::string(name));
    std::string data(static_cast<std::size_t>(size), '\0');
    if (size > 0 && !gsf_input_read(child, static_cast<std::size_t>(size), reinterpret_cast<guint8*>(data.data())))
        throw CompoundFileError("cannot read stream " + std::string(name));
    return data;
}

bool compound_files_built_in() { return true; }

#else

struct CompoundFile::Impl {};
CompoundFile::CompoundFile(const std::string&) { throw CompoundFileError("built without libgsf"); }
CompoundFile::~CompoundFile() = default;
bool CompoundFile::has_stream(std::string_view) const { return false; }
std::string CompoundFile::read_stream(std::string_view name) const { throw CompoundFileError("built without libgsf"); }
bool compound_files_built_in() { return false; }

#endif

}  // namespace vexo::readers
