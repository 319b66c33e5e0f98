/*
 * Keeps the _wave module's dict and its interned attribute names in a process-wide ModuleState,
 * and republishes the core wave index into those attributes. init_module_state must run first: it
 * takes a reference to the dict, interns the names, seeds defaults and publishes once.
 * publish_core_state compares the core's generation, build generation, freq map and power buffer
 * with what it last published and rebinds only what changed. published() and
 * fingerprints_are_published() let other code check whether the attributes still hold the very
 * objects last published.
 */
#include "_wave/module_state.hpp"

#include <limits>

#include "_wave/arrays.hpp"
#include "_wave/maps.hpp"

namespace vexo::wave_binding {
namespace {

// Indexed by Attr, so the order of these ten names must match the enum.
const char* const kNames[] = {"_freq_map", "_cos_waves", "_sin_waves", "_power_spectra", "_phase_bands_arr",
                              "_stem_fn", "_wave_indexed", "_query_cache_key", "_query_cache_power",
                              "_query_cache_phases"};

struct ModuleState {
    PyObject* dict = nullptr;
    PyObject* names[static_cast<int>(Attr::Count)] = {};
    // Starts at the largest uint64, so the first publish_core_state call goes ahead for any
    // smaller core generation.
    std::uint64_t generation = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t build_generation = 0;
    // Compared by address only and never dereferenced here. Published.state is what keeps the core
    // objects alive.
    const wave::FreqMap* freq_map = nullptr;
    const void* power = nullptr;
    // Holding these keeps the arrays alive after a caller rebinds the attributes, so the pointer
    // comparison in fingerprints_are_published cannot match a new object that reuses the address.
    nb::object power_array, phases_array;  // strong references to the published arrays
    Published published;
};

// Never torn down: the module stays loaded for the life of the process.
ModuleState& ms() {
    // Allocated and never freed, so no Python reference is dropped after the interpreter has shut
    // down.
    static ModuleState* s = new ModuleState();
    return *s;
}

void publish_maps(const std::shared_ptr<const wave::FreqMap>& map) {
    // All three views share the same map pointer, which is the condition build_signal checks
    // before it takes its fast path.
    set_attr(Attr::FreqMap, make_map_view(map, MapKind::Frequency));
    set_attr(Attr::CosWaves, make_map_view(map, MapKind::Cosine));
    set_attr(Attr::SinWaves, make_map_view(map, MapKind::Sine));
}

void clear_query_cache() {
    set_attr(Attr::CacheKey, Py_None);
    set_attr(Attr::CachePower, Py_None);
    set_attr(Attr::CachePhases, Py_None);
}

void publish_fingerprints(const std::shared_ptr<const wave::State>& st) {
    ModuleState& s = ms();
    // The arrays have shapes rows x kPowerBins (float32) and rows x kPhaseBands (complex64).
    // Passing the core buffers as keep lets the arrays outlive a later rebuild.
    s.power_array = export_array(st->power->data(), {st->rows, std::size_t{wave::kPowerBins}}, Kind::Float32, st->power);
    s.phases_array =
        export_array(st->phases->data(), {st->rows, std::size_t{wave::kPhaseBands}}, Kind::Complex64, st->phases);
    set_attr(Attr::PowerSpectra, s.power_array);
    set_attr(Attr::PhaseBands, s.phases_array);
}

}  // namespace

void init_module_state(nb::module_& m) {
    ModuleState& s = ms();
    s.dict = PyModule_GetDict(m.ptr());
    // The module dict pointer is stored for the life of the process, so it keeps its own
    // reference.
    Py_INCREF(s.dict);
    for (int i = 0; i < static_cast<int>(Attr::Count); ++i) s.names[i] = PyUnicode_InternFromString(kNames[i]);
    for (Attr a : {Attr::PowerSpectra, Attr::PhaseBands, Attr::StemFn, Attr::CacheKey, Attr::CachePower,
                   Attr::CachePhases})
        set_attr(a, Py_None);
    set_attr(Attr::WaveIndexed, Py_False);
    // The three map attributes are not seeded above. They are first bound by this publication.
    publish_core_state();
}

nb::handle get_attr(Attr a) {
    ModuleState& s = ms();
    PyObject* name = s.names[static_cast<int>(a)];
    // Returns a borrowed reference. Null with no error pending means a caller deleted the
    // attribute.
    PyObject* v = PyDict_GetItemWithError(s.dict, name);
    if (v) return v;
    if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    throw nb::python_error();
}

void set_attr(Attr a, nb::handle value) {
    if (PyDict_SetItem(ms().dict, ms().names[static_cast<int>(a)], value.ptr()) != 0) throw nb::python_error();
}

void publish_core_state() {
    ModuleState& s = ms();
    // The generation is unchanged, so nothing is rebound and the attributes a caller may have
    // replaced stay as they are.
    if (wave::current_generation() == s.generation) return;
    auto st = wave::current();
    // Publication order: the maps, then the fingerprints, the ready flag last.
    if (st->freq_map.get() != s.freq_map) publish_maps(st->freq_map);
    if (st->build_generation != s.build_generation) clear_query_cache();
    // The power buffer may be null when the core has no fingerprints yet, and the old arrays then
    // stay bound.
    if (st->power && st->power.get() != s.power) publish_fingerprints(st);
    // Only ever set to True here. The flag is never reset to False after a publication.
    if (st->indexed) set_attr(Attr::WaveIndexed, Py_True);
    s.generation = st->generation;
    s.build_generation = st->build_generation;
    s.freq_map = st->freq_map.get();
    s.power = st->power.get();
    // Handles to the arrays that ModuleState holds strong references to, so they stay valid until
    // the next publication.
    s.published = Published{st, s.power_array, s.phases_array};
}

const Published& published() { return ms().published; }

bool fingerprints_are_published() {
    const ModuleState& s = ms();
    // This needs a published state with power, an unchanged core generation, and both attributes
    // still bound to the exported arrays. A deleted attribute makes get_attr raise NameError
    // rather than return false.
    return s.published.state && s.published.state->power && wave::current_generation() == s.generation &&
           get_attr(Attr::PowerSpectra).ptr() == s.power_array.ptr() &&
           get_attr(Attr::PhaseBands).ptr() == s.phases_array.ptr();
}

}  // namespace vexo::wave_binding
