/*
 * Builds a token list's kSignalLength-sample signal and fingerprint from whatever _cos_waves and
 * _sin_waves hold at call time. When both are still this module's views over one shared FreqMap,
 * build_signal maps each token to a row and lets wave::synthesize do the work. Otherwise
 * synthesize_from_mappings looks up each token in the caller's mappings and adds the waves itself.
 * fingerprint_of_tokens passes the signal through wave::fingerprint, and power_array and
 * phases_array copy the result into new NumPy arrays.
 */
#include "_wave/signal.hpp"

#include <cmath>
#include <cstring>
#include <vector>

#include "_wave/arrays.hpp"
#include "_wave/maps.hpp"
#include "_wave/module_state.hpp"

namespace vexo::wave_binding {
namespace {

// A sequence's items without copying when it is a list or tuple.
struct Items {
    // Owns the fast sequence, so the items pointer stays valid for as long as the Items object
    // lives.
    nb::object seq;
    PyObject** items;
    std::size_t n;
    explicit Items(nb::handle obj) {
        // A list or tuple comes back as itself. Any other sequence is copied into a list once.
        PyObject* fast = PySequence_Fast(obj.ptr(), "tokens must be a sequence");
        if (!fast) throw nb::python_error();
        seq = nb::steal(fast);
        items = PySequence_Fast_ITEMS(fast);
        n = static_cast<std::size_t>(PySequence_Fast_GET_SIZE(fast));
    }
};

// The entry of a token in a caller's own mapping, or an empty object when it has none.
nb::object lookup(nb::handle mapping, nb::handle token) {
    // An exact dict is probed directly, and a missing key returns an empty object with no error
    // set.
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject* v = PyDict_GetItemWithError(mapping.ptr(), token.ptr());
        if (!v && PyErr_Occurred()) throw nb::python_error();
        return nb::borrow(v);
    }
    nb::object v = mapping.attr("get")(token);
    // Any other mapping goes through .get, so an entry stored as None counts as missing.
    return v.is_none() ? nb::object() : v;
}

ArrayView wave_of(nb::handle value) {
    ArrayView a = ArrayView::of(value, Kind::Float64);
    // Raises ValueError unless the wave converts to float64 with shape (kSignalLength,).
    require_shape(a, {wave::kSignalLength}, "a cached wave");
    return a;
}

// Waves from mappings that a caller bound in place of the module's own.
void synthesize_from_mappings(nb::handle cos_waves, nb::handle sin_waves, const Items& tokens, double* signal) {
    // Tokens without a cosine entry add nothing, so an empty or fully unknown list leaves the
    // zeros.
    std::memset(signal, 0, sizeof(double) * wave::kSignalLength);
    for (std::size_t pos = 0; pos < tokens.n; ++pos) {
        nb::handle token = tokens.items[pos];
        nb::object c = lookup(cos_waves, token);
        if (!c.is_valid()) continue;
        // Indexed rather than looked up, so a token with a cosine wave but no sine wave raises the
        // mapping's own KeyError.
        nb::object s = sin_waves[token];
        // The phase depends on both the position and the list length, so the same token
        // contributes differently at different places.
        const double phase = wave::token_phase(pos, tokens.n);
        ArrayView cv = wave_of(c), sv = wave_of(s);
        wave::add_wave(signal, cv.as<double>(), sv.as<double>(), std::cos(phase), std::sin(phase));
    }
}

}  // namespace

void build_signal(nb::handle tokens, double* signal256) {
    // Rejects unsized iterables such as generators with TypeError, which PySequence_Fast would
    // otherwise accept.
    if (PyObject_Size(tokens.ptr()) < 0) throw nb::python_error();  // tokens must be sized
    Items items(tokens);
    nb::handle cos_waves = get_attr(Attr::CosWaves), sin_waves = get_attr(Attr::SinWaves);
    const WaveMapView* c = as_map_view(cos_waves, MapKind::Cosine);
    const WaveMapView* s = as_map_view(sin_waves, MapKind::Sine);
    // A rebound attribute, or views over two different maps, sends the work to the mapping path.
    if (!c || !s || c->map != s->map) {
        synthesize_from_mappings(cos_waves, sin_waves, items, signal256);
        return;
    }
    // Reused across calls on the same thread to avoid a new allocation per call. Tokens without a
    // wave get row -1.
    thread_local std::vector<int32_t> rows;
    rows.resize(items.n);
    for (std::size_t i = 0; i < items.n; ++i) rows[i] = row_of_token(*c->map, items.items[i]);
    wave::synthesize(*c->map, rows, signal256);
}

Fingerprint fingerprint_of_tokens(nb::handle tokens) {
    double signal[wave::kSignalLength];
    build_signal(tokens, signal);
    Fingerprint fp;
    wave::fingerprint(signal, fp.power, fp.phases);
    return fp;
}

nb::object power_array(const Fingerprint& fp) {
    void* data = nullptr;
    nb::object arr = new_array({std::size_t{wave::kPowerBins}}, Kind::Float32, &data);
    // Copies the fingerprint into NumPy-owned storage, so the returned arrays share nothing with
    // fp.
    std::memcpy(data, fp.power, sizeof fp.power);
    return arr;
}

nb::object phases_array(const Fingerprint& fp) {
    void* data = nullptr;
    nb::object arr = new_array({std::size_t{wave::kPhaseBands}}, Kind::Complex64, &data);
    std::memcpy(data, fp.phases, sizeof fp.phases);
    return arr;
}

}  // namespace vexo::wave_binding
