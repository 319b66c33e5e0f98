// vexo_retrieval._wave: wave fingerprints of documents and queries, and candidate rescoring by
// spectral interference. The behaviour is the core's (core/wave); this module converts, keeps
// the module attributes that callers read and rebind, and publishes the core's index into them.
#include <nanobind/nanobind.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "_wave/arrays.hpp"
#include "_wave/maps.hpp"
#include "_wave/module_state.hpp"
#include "_wave/signal.hpp"
#include "wave/wave_index.hpp"
#include "py_console.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace wave = vexo::wave;
using namespace vexo::wave_binding;

namespace {

using vexo::bridge::truthy;

// PyObject_Size returns -1 with a Python error set when the object has no length; that error is
// raised as is.
std::size_t length_of(nb::handle obj) {
    const Py_ssize_t n = PyObject_Size(obj.ptr());
    if (n < 0) throw nb::python_error();
    return static_cast<std::size_t>(n);
}

// The IDF table in its own order; `positions` maps each stem to its place in that order.
struct Vocabulary {
    // stems and idf are parallel: idf[i] is the weight of stems[i], in the order the table's
    // items() yielded them.
    std::vector<std::string> stems;
    std::vector<double> idf;
    nb::dict positions;
};

// Walks the table's items() once; values go through PyFloat_AsDouble, so ints and any object with
// __float__ are accepted. A result of -1.0 is only an error if Python also set one, since -1.0 is
// a legal weight.
Vocabulary read_idf(nb::handle idf, bool with_positions) {
    Vocabulary v;
    nb::object items = nb::borrow(idf).attr("items")();
    for (nb::handle item : items) {
        nb::handle stem = item[0];
        if (!PyUnicode_Check(stem.ptr())) throw nb::type_error("IDF table keys must be str stems");
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(stem.ptr(), &size);
        if (!utf8) throw nb::python_error();
        const double value = PyFloat_AsDouble(nb::object(item[1]).ptr());
        if (value == -1.0 && PyErr_Occurred()) throw nb::python_error();
        // Set before emplace_back, so each stem maps to the index it is about to take: the first
        // stem gets 0, the second 1.
        if (with_positions) v.positions[stem] = v.stems.size();
        v.stems.emplace_back(utf8, static_cast<std::size_t>(size));
        v.idf.push_back(value);
    }
    return v;
}

// Every document's tokens as vocabulary positions (-1: not in the table), one flat array.
struct FlatDocs {
    std::vector<int32_t> tokens;
    // Starting with 0 lets document i span offsets[i] to offsets[i+1]; three documents of 2, 0 and
    // 4 tokens give offsets {0, 2, 2, 6}.
    std::vector<std::size_t> offsets{0};
    wave::DocTokens doc(std::size_t i) const { return {tokens.data() + offsets[i], offsets[i + 1] - offsets[i]}; }
};

// Token -> vocabulary position, remembering the last answer for each token object: the same
// stem objects recur throughout a corpus, and a pointer compare is cheaper than a dict lookup.
// The caller keeps every token alive (see read_docs) while the lookup lives, so no address is
// reused for another object.
class PositionLookup {
public:
    explicit PositionLookup(const nb::dict& positions) : positions_(positions) {}

    int32_t operator()(PyObject* token) {
        // The address, shifted past its low bits and masked to 16 bits, picks the slot. A
        // collision just overwrites the slot, so the cache only spares lookups and never changes
        // an answer.
        Slot& slot = slots_[(reinterpret_cast<std::uintptr_t>(token) >> 4) & (kSlots - 1)];
        if (slot.token == token) return slot.position;
        // A missing key returns null without an error set, which maps to -1; a null with an error
        // set is raised.
        PyObject* pos = PyDict_GetItemWithError(positions_.ptr(), token);
        if (!pos && PyErr_Occurred()) throw nb::python_error();
        slot = {token, pos ? static_cast<int32_t>(PyLong_AsLong(pos)) : -1};
        return slot.position;
    }

private:
    // A power of two, so the mask in operator() selects a slot in range.
    static constexpr std::size_t kSlots = 1 << 16;
    struct Slot {
        PyObject* token = nullptr;
        int32_t position = -1;
    };
    // Held by reference: the dict must outlive the lookup, which holds here because read_docs
    // receives it from its caller's Vocabulary.
    const nb::dict& positions_;
    // 65536 slots are allocated for each lookup, so each read_docs call pays for one table.
    std::vector<Slot> slots_ = std::vector<Slot>(kSlots);
};

FlatDocs read_docs(nb::handle doc_tokens_list, const nb::dict& positions) {
    FlatDocs flat;
    PositionLookup position_of(positions);
    // Documents and tokens made on the fly by the caller's sequences are held until the end.
    std::vector<nb::object> held;
    for (nb::handle doc : doc_tokens_list) {
        // Checked first so a document without a length raises before PySequence_Fast, which would
        // accept any iterable.
        length_of(doc);  // a document must be a sized sequence
        PyObject* fast = PySequence_Fast(doc.ptr(), "a document's tokens must be a sequence");
        if (!fast) throw nb::python_error();
        // Holding every fast sequence keeps each token object alive until the end, which the
        // pointer cache in PositionLookup depends on.
        held.push_back(nb::steal(fast));
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast);
        PyObject** items = PySequence_Fast_ITEMS(fast);
        // A stem missing from the IDF table becomes -1.
        for (Py_ssize_t t = 0; t < n; ++t) flat.tokens.push_back(position_of(items[t]));
        flat.offsets.push_back(flat.tokens.size());
    }
    return flat;
}

// ---- Index operations ----

void build_wave_index(nb::handle doc_tokens_list, nb::handle idf, nb::handle stem_fn) {
    // Publishing at entry brings the module attributes in line with the core before stem_fn is
    // stored; publishing at exit exposes the newly built index.
    publish_core_state();
    set_attr(Attr::StemFn, stem_fn);
    const std::size_t n_docs = length_of(doc_tokens_list);
    Vocabulary vocab;
    FlatDocs docs;
    // With no documents the IDF table is not read at all: the vocabulary stays empty and
    // build_index runs on zero documents.
    if (n_docs > 0) {
        vocab = read_idf(idf, true);
        docs = read_docs(doc_tokens_list, vocab.positions);
    }
    // Counted from what was actually read rather than from n_docs; offsets holds one entry more
    // than the number of documents.
    const std::size_t n_read = docs.offsets.size() - 1;
    {
        // The callback only reads the flat C++ arrays, so no Python object is touched while the
        // GIL is released.
        nb::gil_scoped_release release;
        wave::build_index(vocab.stems, vocab.idf, n_read, [&](std::size_t i, std::vector<int32_t>& out) {
            const wave::DocTokens d = docs.doc(i);
            out.assign(d.begin(), d.end());
        });
    }
    publish_core_state();
}

void add_doc_to_wave_index(nb::handle tokens, nb::handle idf, nb::handle stem_fn) {
    publish_core_state();
    // Returns without change when no index is built or the power attribute is None.
    if (!truthy(get_attr(Attr::WaveIndexed)) || get_attr(Attr::PowerSpectra).is_none()) return;
    const Fingerprint fp = fingerprint_of_tokens(tokens);
    // While the module still holds the core's published arrays, the row goes into the core and is
    // republished; otherwise each rebound array is replaced by a new vstacked one with the row
    // appended.
    if (fingerprints_are_published()) {
        {
            nb::gil_scoped_release release;
            wave::append_fingerprint(fp.power, fp.phases);
        }
        publish_core_state();
        return;
    }
    // A caller bound arrays of its own: grow those.
    nb::object power = nb::borrow(get_attr(Attr::PowerSpectra));
    set_attr(Attr::PowerSpectra, vstack(power, power_array(fp)));
    nb::object phases = nb::borrow(get_attr(Attr::PhaseBands));
    set_attr(Attr::PhaseBands, vstack(phases, phases_array(fp)));
}

// The query's fingerprint as the pair of arrays the cache holds.
struct QueryFingerprint {
    ArrayView power, phases;
};

QueryFingerprint cached_or_new_query(nb::handle query_tokens) {
    // The key is a tuple of the tokens, so any sequence with equal contents hits the cache.
    nb::object key = nb::steal(PySequence_Tuple(query_tokens.ptr()));
    if (!key.is_valid()) throw nb::python_error();
    nb::handle cached_key = get_attr(Attr::CacheKey);
    nb::handle cached_power = get_attr(Attr::CachePower);
    // RichCompareBool returns -1 on a failing comparison, which counts as a miss; the error it set
    // is raised just below.
    const bool hit = !cached_key.is_none() && !cached_power.is_none() &&
                     PyObject_RichCompareBool(cached_key.ptr(), key.ptr(), Py_EQ) == 1;
    if (PyErr_Occurred()) throw nb::python_error();
    nb::object power, phases;
    if (hit) {
        power = nb::borrow(cached_power);
        phases = nb::borrow(get_attr(Attr::CachePhases));
    } else {
        const Fingerprint fp = fingerprint_of_tokens(query_tokens);
        power = power_array(fp);
        phases = phases_array(fp);
        // Key, power and phases are stored together, so a later call with equal tokens reuses both
        // arrays.
        set_attr(Attr::CacheKey, key);
        set_attr(Attr::CachePower, power);
        set_attr(Attr::CachePhases, phases);
    }
    // Cached arrays may have been rebound by a caller, so they are converted and their shapes
    // checked on every use, hit or miss.
    QueryFingerprint q{ArrayView::of(power, Kind::Float32), ArrayView::of(phases, Kind::Complex64)};
    require_shape(q.power, {wave::kPowerBins}, "_query_cache_power");
    require_shape(q.phases, {wave::kPhaseBands}, "_query_cache_phases");
    return q;
}

// One of the two fingerprint matrices bound to the module: the core's own buffer when the
// published array is still in place, else whatever array a caller bound.
template <typename T>
struct BoundMatrix {
    ArrayView view;
    const T* data = nullptr;
    std::size_t rows = 0;

    // Identity with the published object lets the core's buffer be read directly with the core's
    // row count; any other object is converted and must have exactly cols columns with any number
    // of rows.
    BoundMatrix(nb::handle obj, nb::handle published_obj, const wave::Rows<T>* published, std::size_t published_rows,
                Kind kind, std::ptrdiff_t cols, const char* name) {
        if (published && obj.ptr() == published_obj.ptr()) {
            data = published->data();
            rows = published_rows;
            return;
        }
        view = ArrayView::of(obj, kind);
        require_shape(view, {-1, cols}, name);
        data = view.template as<T>();
        rows = view.rows();
    }
};

struct Corpus {
    // Copied from Published so the buffers pointed to by power and phases outlive any republish
    // during the call.
    std::shared_ptr<const wave::State> state;  // keeps the core's buffers alive during the call
    BoundMatrix<float> power;
    BoundMatrix<wave::Complex64> phases;

    // Without a core state both pointers are null, so both matrices are read from whatever arrays
    // are bound.
    Corpus(nb::handle power_obj, nb::handle phases_obj, const Published& pub)
        : state(pub.state),
          power(power_obj, pub.power_array, state ? state->power.get() : nullptr, state ? state->rows : 0,
                Kind::Float32, wave::kPowerBins, "_power_spectra"),
          phases(phases_obj, pub.phases_array, state ? state->phases.get() : nullptr, state ? state->rows : 0,
                 Kind::Complex64, wave::kPhaseBands, "_phase_bands_arr") {}
};

// Reports the index as the caller gave it, before any negative adjustment.
[[noreturn]] void index_error(long long index, std::size_t size) {
    throw nb::index_error(("index " + std::to_string(index) + " is out of bounds for axis 0 with size " +
                           std::to_string(size)).c_str());
}

// Lists of plain ints and floats are read item by item: NumPy's conversion of a list costs more
// than the scoring itself. Anything else in a list goes through NumPy.
bool read_int_list(nb::handle obj, std::vector<long long>& out) {
    // Only an exact list takes this path; subclasses, tuples and arrays return false and go
    // through NumPy.
    if (!PyList_CheckExact(obj.ptr())) return false;
    const Py_ssize_t n = PyList_GET_SIZE(obj.ptr());
    out.resize(static_cast<std::size_t>(n));
    for (Py_ssize_t j = 0; j < n; ++j) {
        PyObject* item = PyList_GET_ITEM(obj.ptr(), j);
        // An exact check, so a bool (an int subclass) sends the whole list to the NumPy path.
        if (!PyLong_CheckExact(item)) return false;
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(item, &overflow);
        // Returning false leaves the out-of-range value for the NumPy conversion to report.
        if (overflow || v < INT32_MIN || v > INT32_MAX) return false;  // NumPy says what is wrong
        out[static_cast<std::size_t>(j)] = v;
    }
    return true;
}

// Reads an int64 or int32 buffer directly when the object offers one, else converts to int32
// through NumPy; the one-dimensional check runs after the read.
void read_index_array(nb::handle obj, std::vector<long long>& out) {
    ArrayView v;
    if (ArrayView::try_direct(obj, Kind::Int64, v)) {
        out.resize(v.size());
        for (std::size_t j = 0; j < out.size(); ++j) out[j] = static_cast<int32_t>(v.as<int64_t>()[j]);
    } else {
        if (!ArrayView::try_direct(obj, Kind::Int32, v)) v = ArrayView::of(obj, Kind::Int32);
        out.assign(v.as<int32_t>(), v.as<int32_t>() + v.size());
    }
    if (v.ndim() != 1) throw nb::value_error("candidate_indices must be one-dimensional");
}

// Candidate indices as rows of the corpus arrays; a negative index counts from the end.
void read_rows(nb::handle candidate_indices, const Corpus& corpus, std::vector<int32_t>& rows) {
    // Reused across calls on the same thread; each call overwrites it fully.
    thread_local std::vector<long long> given;
    if (!read_int_list(candidate_indices, given)) read_index_array(candidate_indices, given);
    // Negative indices count from the power row count, but the bound is the smaller of both
    // matrices. With 10 power rows and 8 phase rows, -1 becomes 9 and fails against 8; -11 stays
    // negative and the error reports size 10.
    const std::size_t limit = std::min(corpus.power.rows, corpus.phases.rows);
    rows.resize(given.size());
    for (std::size_t j = 0; j < given.size(); ++j) {
        long long index = given[j];
        if (index < 0) index += static_cast<long long>(corpus.power.rows);
        if (index < 0 || static_cast<std::size_t>(index) >= limit)
            index_error(given[j], index < 0 ? corpus.power.rows : limit);
        rows[j] = static_cast<int32_t>(index);
    }
}

// A new float64 array of the given scores (never the caller's own), and its storage.
nb::object copy_scores(nb::handle candidate_scores, double** data, std::size_t* size) {
    // A list whose items all pass PyFloat_Check is copied item by item; a single int or other
    // object sends it through NumPy instead.
    if (PyList_CheckExact(candidate_scores.ptr())) {
        const Py_ssize_t n = PyList_GET_SIZE(candidate_scores.ptr());
        bool plain = true;
        for (Py_ssize_t j = 0; j < n && plain; ++j) plain = PyFloat_Check(PyList_GET_ITEM(candidate_scores.ptr(), j));
        if (plain) {
            void* storage = nullptr;
            nb::object arr = new_array({static_cast<std::size_t>(n)}, Kind::Float64, &storage);
            *data = static_cast<double*>(storage);
            for (Py_ssize_t j = 0; j < n; ++j) (*data)[j] = PyFloat_AS_DOUBLE(PyList_GET_ITEM(candidate_scores.ptr(), j));
            *size = static_cast<std::size_t>(n);
            return arr;
        }
    }
    // np.array with a dtype copies, so the returned array never shares storage with the caller's
    // scores.
    nb::object arr = copy_float64(candidate_scores);
    Py_buffer out;
    // The pointer is kept after the buffer is released; it stays valid because arr, returned to
    // the caller, owns the storage.
    if (PyObject_GetBuffer(arr.ptr(), &out, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) != 0) throw nb::python_error();
    *data = static_cast<double*>(out.buf);
    *size = static_cast<std::size_t>(out.len) / sizeof(double);
    PyBuffer_Release(&out);
    return arr;
}

nb::object wave_rescore(nb::handle query_tokens, nb::handle candidate_indices, nb::handle candidate_scores,
                        nb::handle idf) {
    publish_core_state();
    nb::handle power = get_attr(Attr::PowerSpectra);
    // In these cases the scores come back through asarray, which can hand back the caller's own
    // float64 array rather than a copy.
    if (!truthy(get_attr(Attr::WaveIndexed)) || power.is_none() || length_of(candidate_indices) == 0)
        return as_float64(candidate_scores);

    // Owned references keep both arrays alive even if the module attributes are rebound while the
    // call runs.
    nb::object keep_power = nb::borrow(power), keep_phases = nb::borrow(get_attr(Attr::PhaseBands));
    const Corpus corpus(keep_power, keep_phases, published());
    thread_local std::vector<int32_t> rows;
    read_rows(candidate_indices, corpus, rows);

    double* scores = nullptr;
    std::size_t k = 0;
    nb::object result = copy_scores(candidate_scores, &scores, &k);
    // The scores and indices must have equal lengths; the message names both lengths.
    if (k != rows.size())
        throw nb::value_error(("operands could not be broadcast together with shapes (" + std::to_string(k) +
                               ",) (" + std::to_string(rows.size()) + ",)").c_str());

    // Fingerprinted only after rows and scores are validated, so bad candidates fail before any
    // cache update.
    const QueryFingerprint q = cached_or_new_query(query_tokens);
    thread_local std::vector<double> wave_scores;
    wave_scores.resize(k);
    wave::spectral_score_rows(q.power.as<float>(), q.phases.as<wave::Complex64>(), corpus.power.data,
                              corpus.phases.data, rows.data(), k, wave_scores.data());
    // Each final score is the given score plus kWaveWeight times its spectral score, written into
    // the copied array.
    for (std::size_t j = 0; j < k; ++j) scores[j] += wave::kWaveWeight * wave_scores[j];
    return result;
}

nb::object query_fingerprint(nb::handle query_tokens, nb::handle idf) {
    publish_core_state();
    if (!truthy(get_attr(Attr::WaveIndexed))) return nb::none();
    // Unlike cached_or_new_query this always recomputes and overwrites the cache; only the power
    // array is returned.
    nb::object key = nb::steal(PySequence_Tuple(query_tokens.ptr()));
    if (!key.is_valid()) throw nb::python_error();
    const Fingerprint fp = fingerprint_of_tokens(query_tokens);
    nb::object power = power_array(fp);
    set_attr(Attr::CacheKey, key);
    set_attr(Attr::CachePower, power);
    set_attr(Attr::CachePhases, phases_array(fp));
    return power;
}

nb::object wave_indexed() {
    publish_core_state();
    return nb::borrow(get_attr(Attr::WaveIndexed));
}

nb::dict wave_stats() {
    publish_core_state();
    nb::dict stats;
    if (!truthy(get_attr(Attr::WaveIndexed))) {
        stats["indexed"] = false;
        return stats;
    }
    nb::handle power = get_attr(Attr::PowerSpectra);
    // The document count is the power attribute's length, so it follows any array a caller bound
    // there.
    const std::size_t n_docs = power.is_none() ? 0 : length_of(power);
    // 4 bytes per float32 power bin plus 8 per complex64 phase band.
    const std::size_t bytes_per_doc = wave::kPowerBins * 4 + wave::kPhaseBands * 8;
    stats["indexed"] = true;
    stats["n_docs"] = n_docs;
    stats["n_frequencies"] = length_of(get_attr(Attr::FreqMap));
    stats["bytes_per_doc"] = bytes_per_doc;
    stats["total_bytes"] = n_docs * bytes_per_doc;
    stats["signal_length"] = wave::kSignalLength;
    stats["power_bins"] = wave::kPowerBins;
    stats["phase_bands"] = wave::kPhaseBands;
    return stats;
}

// ---- Signal, fingerprint and score primitives ----

void build_freq_map(nb::handle idf) {
    publish_core_state();
    // Read without the positions dict, which only build_wave_index needs.
    Vocabulary vocab = read_idf(idf, false);
    {
        nb::gil_scoped_release release;
        wave::replace_freq_map(vocab.stems, vocab.idf);
    }
    publish_core_state();
}

nb::object build_signal_py(nb::handle tokens, nb::handle idf) {
    publish_core_state();
    void* data = nullptr;
    // Allocated here and filled in place by build_signal.
    nb::object signal = new_array({std::size_t{wave::kSignalLength}}, Kind::Float64, &data);
    build_signal(tokens, static_cast<double*>(data));
    return signal;
}

nb::tuple fingerprint_py(nb::handle signal) {
    // The signal must be exactly one-dimensional with kSignalLength values after conversion to
    // contiguous float64.
    ArrayView s = ArrayView::of(signal, Kind::Float64);
    require_shape(s, {wave::kSignalLength}, "signal");
    Fingerprint fp;
    wave::fingerprint(s.as<double>(), fp.power, fp.phases);
    return nb::make_tuple(power_array(fp), phases_array(fp));
}

nb::tuple fingerprint_batch_py(nb::handle signals) {
    ArrayView s = ArrayView::of(signals, Kind::Float64);
    require_shape(s, {-1, wave::kSignalLength}, "signals");
    const std::size_t n = s.rows();
    void *power = nullptr, *phases = nullptr;
    nb::object powers = new_array({n, std::size_t{wave::kPowerBins}}, Kind::Float32, &power);
    nb::object bands = new_array({n, std::size_t{wave::kPhaseBands}}, Kind::Complex64, &phases);
    {
        nb::gil_scoped_release release;
        // The output arrays are freshly made and not yet visible to other Python code, so they are
        // filled without the GIL.
        wave::fingerprint_batch(s.as<double>(), n, static_cast<float*>(power), static_cast<wave::Complex64*>(phases));
    }
    return nb::make_tuple(powers, bands);
}

struct OneFingerprint {
    ArrayView power, phases;
    OneFingerprint(nb::handle p, nb::handle ph, const char* power_name, const char* phases_name)
        : power(ArrayView::of(p, Kind::Float32)), phases(ArrayView::of(ph, Kind::Complex64)) {
        // The shape is only checked when the element count is wrong, so any shape holding the
        // right count, such as (1, kPowerBins), is accepted.
        if (power.size() != wave::kPowerBins) require_shape(power, {wave::kPowerBins}, power_name);
        if (phases.size() != wave::kPhaseBands) require_shape(phases, {wave::kPhaseBands}, phases_name);
    }
};

double spectral_score_py(nb::handle power_a, nb::handle phases_a, nb::handle power_b, nb::handle phases_b) {
    OneFingerprint a(power_a, phases_a, "power_a", "phases_a"), b(power_b, phases_b, "power_b", "phases_b");
    return wave::spectral_score(a.power.as<float>(), a.phases.as<wave::Complex64>(), b.power.as<float>(),
                                b.phases.as<wave::Complex64>());
}

nb::object spectral_score_batch_py(nb::handle power_a, nb::handle phases_a, nb::handle power_batch,
                                   nb::handle phases_batch) {
    OneFingerprint a(power_a, phases_a, "power_a", "phases_a");
    ArrayView powers = ArrayView::of(power_batch, Kind::Float32);
    void* data = nullptr;
    // An empty power batch returns an empty result before phases_batch is read or checked.
    if (powers.size() == 0) return new_array({0}, Kind::Float64, &data);
    require_shape(powers, {-1, wave::kPowerBins}, "power_batch");
    ArrayView phases = ArrayView::of(phases_batch, Kind::Complex64);
    // The phases must have as many rows as the powers.
    require_shape(phases, {static_cast<std::ptrdiff_t>(powers.rows()), wave::kPhaseBands}, "phases_batch");
    const std::size_t k = powers.rows();
    nb::object out = new_array({k}, Kind::Float64, &data);
    wave::spectral_score_rows(a.power.as<float>(), a.phases.as<wave::Complex64>(), powers.as<float>(),
                              phases.as<wave::Complex64>(), nullptr, k, static_cast<double*>(data));
    return out;
}

void define_constants(nb::module_& m) {
    m.attr("SIGNAL_LENGTH") = wave::kSignalLength;
    m.attr("POWER_BINS") = wave::kPowerBins;
    m.attr("PHASE_BANDS") = wave::kPhaseBands;
    m.attr("WAVE_WEIGHT") = wave::kWaveWeight;
    m.attr("PHASE_MIX") = wave::kPhaseMix;
    m.attr("_FREQ_LO") = wave::kFreqLo;
    m.attr("_FREQ_HI") = wave::kFreqHi;
    m.attr("_FFT_LEN") = wave::kFftLen;
    m.attr("_POWER_BIN_SIZE") = wave::kPowerBinSize;
    // The usable span is the bin size times the bin count.
    m.attr("_POWER_USABLE") = wave::kPowerBinSize * wave::kPowerBins;
    m.attr("_PHASE_BAND_SIZE") = wave::kPhaseBandSize;
    m.attr("_PHASE_USABLE") = wave::kPhaseBandSize * wave::kPhaseBands;
    void* data = nullptr;
    nb::object t_axis = new_array({std::size_t{wave::kSignalLength}}, Kind::Float64, &data);
    // Values run from 0 up to (kSignalLength-1)/kSignalLength, never reaching 1.
    for (int j = 0; j < wave::kSignalLength; ++j)
        static_cast<double*>(data)[j] = static_cast<double>(j) / wave::kSignalLength;
    m.attr("_t_axis") = t_axis;
}

}  // namespace

NB_MODULE(_wave, m) {
    // NumPy's handles are cached first because define_constants already makes an array with
    // new_array.
    init_numpy();
    define_constants(m);
    register_map_views(m);
    init_module_state(m);

    // .none() lets None through to the functions rather than being rejected by nanobind's
    // conversion.
    m.def("build_wave_index", &build_wave_index, "doc_tokens_list"_a.none(), "idf"_a.none(), "stem_fn"_a.none());
    m.def("add_doc_to_wave_index", &add_doc_to_wave_index, "tokens"_a.none(), "idf"_a.none(), "stem_fn"_a.none());
    m.def("wave_rescore", &wave_rescore, "query_tokens"_a.none(), "candidate_indices"_a.none(), "candidate_scores"_a.none(), "idf"_a.none());
    m.def("query_fingerprint", &query_fingerprint, "query_tokens"_a.none(), "idf"_a.none());
    m.def("wave_indexed", &wave_indexed);
    m.def("wave_stats", &wave_stats);
    m.def("_sync", &publish_core_state, "Publishes the core wave index into the module attributes if it changed.");

    m.def("_build_freq_map", &build_freq_map, "idf"_a.none());
    m.def("_build_signal", &build_signal_py, "tokens"_a.none(), "idf"_a.none());
    m.def("_fingerprint", &fingerprint_py, "signal"_a.none());
    m.def("_fingerprint_batch", &fingerprint_batch_py, "signals"_a.none());
    m.def("_spectral_score", &spectral_score_py, "power_a"_a.none(), "phases_a"_a.none(), "power_b"_a.none(), "phases_b"_a.none());
    m.def("_spectral_score_batch", &spectral_score_batch_py, "power_a"_a.none(), "phases_a"_a.none(), "power_batch"_a.none(),
          "phases_batch"_a.none());
}
