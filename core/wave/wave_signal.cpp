// The frequency map and wave cache, signal synthesis, the 64/4 fingerprint of a signal and the
// spectral-interference score of two fingerprints.
//
// Scores are computed in single precision over the stored float32/complex64 fingerprints, with
// the sums laid out as NumPy's pairwise summation lays them out, so that a NumPy computation of
// the same formulas agrees to the last few bits.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <numeric>

#if defined(__SSE__)
#include <immintrin.h>
#endif

#include "wave/fft.hpp"
#include "wave/parallel.hpp"
#include "wave/wave_index.hpp"

// The wave sums are built twice, for AVX2 with FMA and for the baseline, and the first call picks
// by what the processor offers (feature bits, not model names: virtual machines report generic
// models).
#if defined(__x86_64__) && defined(__GNUC__)
#define VEXO_WAVE_DISPATCH 1
// Applied to the copies built for AVX2 with FMA, so they get those instructions while the rest of
// the file keeps the baseline target; they run only after has_avx2_fma() has said yes.
#define VEXO_AVX2_FMA __attribute__((target("avx2,fma")))
#endif

namespace vexo::wave {
namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;
constexpr float kPowerGuard = 1e-12f;  // the guard as a float32 compares with float32 sums
constexpr double kPhaseGuard = 1e-12;

// Sums over the 64 power bins are NumPy's pairwise sums: eight running sums (lane j takes the
// bins j, j + 8, ...), then ((r0 + r1) + (r2 + r3)) + ((r4 + r5) + (r6 + r7)).
struct PowerSums {
    float power_b;  // sum of b
    float cross;    // sum of sqrt(a * b)
};

#if defined(__SSE__)
// Lane j of low holds r[j] and lane j of high holds r[4 + j], so with power_sums' loads r[j] is
// the running sum of bins j, j + 8, ..., j + 56, and the return adds the eight running sums in the
// pairwise order described above.
inline float tree_sum(__m128 low, __m128 high) {
    alignas(16) float r[8];
    _mm_store_ps(r, low);
    _mm_store_ps(r + 4, high);
    return ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
}

// The square roots are spelt out with SSE because std::sqrt's errno contract keeps the compiler
// from vectorising them; _mm_sqrt_ps is the same correctly rounded square root.
inline PowerSums power_sums(const float* a, const float* b) {
    // Four accumulators of four lanes: b_lo and b_hi sum the bins of b, c_lo and c_hi sum sqrt(a *
    // b). Eight steps of eight bins cover all 64.
    __m128 b_lo = _mm_setzero_ps(), b_hi = _mm_setzero_ps(), c_lo = _mm_setzero_ps(), c_hi = _mm_setzero_ps();
    for (int i = 0; i < kPowerBins; i += 8) {
        const __m128 lo = _mm_loadu_ps(b + i), hi = _mm_loadu_ps(b + i + 4);
        b_lo = _mm_add_ps(b_lo, lo);
        b_hi = _mm_add_ps(b_hi, hi);
        c_lo = _mm_add_ps(c_lo, _mm_sqrt_ps(_mm_mul_ps(_mm_loadu_ps(a + i), lo)));
        c_hi = _mm_add_ps(c_hi, _mm_sqrt_ps(_mm_mul_ps(_mm_loadu_ps(a + i + 4), hi)));
    }
    return {tree_sum(b_lo, b_hi), tree_sum(c_lo, c_hi)};
}
#else
// The same lane layout and tree as the SSE version: rb[j] and rc[j] take bins j, j + 8, ..., so
// both versions add in one order.
inline PowerSums power_sums(const float* a, const float* b) {
    float rb[8] = {}, rc[8] = {};
    for (int i = 0; i < kPowerBins; i += 8)
        for (int j = 0; j < 8; ++j) {
            rb[j] += b[i + j];
            rc[j] += std::sqrt(a[i + j] * b[i + j]);
        }
    auto tree = [](const float* r) { return ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7])); };
    return {tree(rb), tree(rc)};
}
#endif

// The squared magnitudes of the four bands, summed in float in band order; its square root is a
// fingerprint's phase magnitude.
float sum_norm(const Complex64* phases) {
    float s = 0.0f;
    for (int b = 0; b < kPhaseBands; ++b) s += phases[b].real() * phases[b].real() + phases[b].imag() * phases[b].imag();
    return s;
}

// |sum of a * conj(b)| over the bands, in single precision.
float phase_dot_abs(const Complex64* a, const Complex64* b) {
    // re and im accumulate the real and imaginary parts of a[k] * conj(b[k]) = (ar br + ai bi) + i
    // (ai br - ar bi).
    float re = 0.0f, im = 0.0f;
    for (int k = 0; k < kPhaseBands; ++k) {
        re += a[k].real() * b[k].real() + a[k].imag() * b[k].imag();
        im += a[k].imag() * b[k].real() - a[k].real() * b[k].imag();
    }
    // hypotf's own method (the sum of squares in double precision), without the library call.
    const double r = static_cast<double>(re), i = static_cast<double>(im);
    return static_cast<float>(std::sqrt(r * r + i * i));
}

// At kPhaseMix 0.7 the score is csd * (0.3 + 0.7 * coherence): csd 0.8 with coherence 0.5 gives
// 0.8 * 0.65 = 0.52, and coherence 0 still keeps 30% of csd.
double mix(double csd, double coherence) { return csd * ((1.0 - kPhaseMix) + kPhaseMix * coherence); }

// Power bin i is the larger norm of spectrum bins 2i and 2i + 1 (bin 63 takes 126 and 127); phase
// band b is the mean of bins 32b to 32b + 31. Both read bins 0..127 of the 129.
void fold_spectrum(const std::complex<double>* x, float* power64, Complex64* phases4) {
    for (int i = 0; i < kPowerBins; ++i)
        power64[i] = static_cast<float>(std::max(std::norm(x[2 * i]), std::norm(x[2 * i + 1])));
    for (int b = 0; b < kPhaseBands; ++b) {
        std::complex<double> sum = 0.0;
        for (int k = 0; k < kPhaseBandSize; ++k) sum += x[b * kPhaseBandSize + k];
        phases4[b] = Complex64(sum / static_cast<double>(kPhaseBandSize));
    }
}

// The query's power sum and phase magnitude depend on no row and are computed once. With rows
// null, output j scores row j.
void score_rows(const float* power_a, const Complex64* phases_a, const float* powers, const Complex64* phases,
                const int32_t* rows, std::size_t n_out, double* out) {
    const float sum_a = power_sums(power_a, power_a).power_b;  // once per call: the spare roots cost nothing
    const double mag_a = std::sqrt(static_cast<double>(sum_norm(phases_a)));
    for (std::size_t j = 0; j < n_out; ++j) {
        // The row indexes powers and phases without a range check, so every rows[j] must name a
        // row of the matrix.
        const std::size_t row = rows ? static_cast<std::size_t>(rows[j]) : j;
        const float* power_b = powers + row * kPowerBins;
        const Complex64* phases_b = phases + row * kPhaseBands;
        const PowerSums sums = power_sums(power_a, power_b);
        // By Cauchy-Schwarz the sum of sqrt(a * b) is at most sqrt(sum a * sum b), so csd stays in
        // 0..1. A csd of 0 makes mix() 0 whatever the coherence, which matches spectral_score's
        // early return.
        const float denom = std::sqrt(sum_a * sums.power_b);
        const double csd = denom > kPowerGuard ? static_cast<double>(sums.cross / denom) : 0.0;
        const double phase_denom = mag_a * static_cast<double>(std::sqrt(sum_norm(phases_b)));
        const double coherence =
            phase_denom > kPhaseGuard ? static_cast<double>(phase_dot_abs(phases_a, phases_b)) / phase_denom : 0.0;
        out[j] = mix(csd, coherence);
    }
}

}  // namespace

// Slots never filled still hold the null that prepare_cache stored, and delete[] of null does
// nothing. Relaxed loads suffice because no other thread may use the map while it is destroyed.
FreqMap::~FreqMap() {
    if (cache_)
        for (std::size_t r = 0; r < size(); ++r) delete[] cache_[r].load(std::memory_order_relaxed);
    if (seed_cache_)
        for (std::size_t r = 0; r < size(); ++r) delete[] seed_cache_[r].load(std::memory_order_relaxed);
}

// The slot count is size(), so the rows must be in place first; before this call both cached_wave
// and cached_seed return null.
void FreqMap::prepare_cache() {
    cache_ = std::make_unique<std::atomic<double*>[]>(size());
    seed_cache_ = std::make_unique<std::atomic<double*>[]>(size());
    for (std::size_t r = 0; r < size(); ++r) {
        cache_[r].store(nullptr, std::memory_order_relaxed);
        seed_cache_[r].store(nullptr, std::memory_order_relaxed);
    }
}

// The stable sort keeps a repeated stem's rows in row order, which lets find() take the last of
// them.
void FreqMap::index_stems() {
    rows_by_stem.resize(size());
    std::iota(rows_by_stem.begin(), rows_by_stem.end(), 0);
    std::stable_sort(rows_by_stem.begin(), rows_by_stem.end(),
                     [&](int32_t a, int32_t b) { return stems[a] < stems[b]; });
}

// upper_bound stops at the first row whose stem sorts after the one sought; the row before it, if
// its stem is equal, is the last row holding it. For stems sorted a, b (row 5), b (row 9), c,
// looking for b gives 9.
int32_t FreqMap::find(std::string_view stem) const {
    // The last of the rows holding the stem: a map filled in row order would have kept that one.
    auto it = std::upper_bound(rows_by_stem.begin(), rows_by_stem.end(), stem,
                               [&](std::string_view s, int32_t row) { return s < std::string_view(stems[row]); });
    if (it == rows_by_stem.begin() || stems[*(it - 1)] != stem) return -1;
    return *(it - 1);
}

// The frequency is in cycles per signal: at f = 2 the angle runs 2 pi * 2 * j / 256, two full
// turns over the 256 samples.
void FreqMap::wave(std::size_t row, double* cos256, double* sin256) const {
    const double step = kTwoPi * frequency[row];
    const double amp = amplitude[row];
    for (int j = 0; j < kSignalLength; ++j) {
        // Each angle comes from its index rather than from a running sum, and seed() uses the same
        // expression, so its first 16 samples equal these bit for bit.
        const double angle = step * (static_cast<double>(j) / kSignalLength);
        cos256[j] = amp * std::cos(angle);
        sin256[j] = amp * std::sin(angle);
    }
}

// Lock-free: a thread first reserves a place in the count and only then allocates. At 512 doubles
// a wave, kCachedWaves = 4096 waves take 4096 * 4 KB = 16 MB.
const double* FreqMap::cached_wave(std::size_t row) const {
    if (!cache_) return nullptr;
    std::atomic<double*>& slot = cache_[row];
    if (double* found = slot.load(std::memory_order_acquire)) return found;
    // A thread whose reservation lands at or past the cap gives it back. So at most kCachedWaves
    // waves are ever allocated, though the count can pass the cap for a moment.
    if (cached_.fetch_add(1, std::memory_order_relaxed) >= kCachedWaves) {
        cached_.fetch_sub(1, std::memory_order_relaxed);
        return nullptr;
    }
    auto* fresh = new double[2 * kSignalLength];
    wave(row, fresh, fresh + kSignalLength);
    double* expected = nullptr;
    // The release half publishes the filled samples to threads that later acquire-load the slot.
    if (slot.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) return fresh;
    // Another thread filled the slot first: its wave is the same.
    delete[] fresh;
    cached_.fetch_sub(1, std::memory_order_relaxed);
    return expected;
}

// Unlike the wave cache this one has no cap: a seed is only kSeedStride = 34 doubles.
const double* FreqMap::cached_seed(std::size_t row) const {
    if (!seed_cache_) return nullptr;
    std::atomic<double*>& slot = seed_cache_[row];
    if (double* found = slot.load(std::memory_order_acquire)) return found;
    auto* fresh = new double[kSeedStride];
    seed(row, fresh);
    double* expected = nullptr;
    if (slot.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) return fresh;
    delete[] fresh;  // another thread filled the slot first: its seed is the same
    return expected;
}

// Layout: out[0..15] are amp * cos of samples 0..15, out[16..31] are amp * sin of the same, and
// out[32], out[33] are the cosine and sine of 16 samples' angle, with no amplitude, so that
// multiplying by them only rotates.
void FreqMap::seed(std::size_t row, double* out) const {
    const double step = kTwoPi * frequency[row];
    const double amp = amplitude[row];
    for (int j = 0; j < kSeedLanes; ++j) {
        const double angle = step * (static_cast<double>(j) / kSignalLength);
        out[j] = amp * std::cos(angle);
        out[kSeedLanes + j] = amp * std::sin(angle);
    }
    const double lane_step = step * (static_cast<double>(kSeedLanes) / kSignalLength);
    out[2 * kSeedLanes] = std::cos(lane_step);
    out[2 * kSeedLanes + 1] = std::sin(lane_step);
}

// For idf [5, 1, 3] the order is inputs 1, 2, 0; span = 2 gives frequencies 2, 65 and 128, and
// row_of_input is [2, 0, 1]. With n = 1, max(n, 2) - 1 = 1 avoids a division by zero and the
// single row gets 2.
std::shared_ptr<FreqMap> make_freq_map(const std::vector<std::string>& stems, const std::vector<double>& idf,
                                       const std::vector<int32_t>* inputs_by_stem) {
    auto map = std::make_shared<FreqMap>();
    const std::size_t n = stems.size();
    std::vector<int32_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t b) { return idf[a] < idf[b]; });

    map->stems.reserve(n);
    map->frequency.reserve(n);
    // Each -1 is overwritten below, because order is a permutation of the inputs.
    map->row_of_input.assign(n, -1);
    map->amplitude.resize(n);
    const double span = static_cast<double>(std::max<std::size_t>(n, 2) - 1);
    for (std::size_t r = 0; r < n; ++r) {
        const int32_t input = order[r];
        const double frac = static_cast<double>(r) / span;
        map->stems.push_back(stems[input]);
        map->frequency.push_back(kFreqLo + frac * (kFreqHi - kFreqLo));
        map->row_of_input[input] = static_cast<int32_t>(r);
        map->amplitude[r] = idf[input];
    }
    // The caller's stem order is reused only when it covers every input; otherwise the stems are
    // sorted here.
    if (inputs_by_stem && inputs_by_stem->size() == n) {
        map->rows_by_stem.resize(n);
        for (std::size_t i = 0; i < n; ++i) map->rows_by_stem[i] = map->row_of_input[(*inputs_by_stem)[i]];
    } else {
        map->index_stems();
    }
    map->prepare_cache();
    return map;
}

namespace {

// c and s are the real and imaginary parts of the stem's complex wave, so this adds Re((c + i s)
// e^{i phase}), the wave shifted by the token's phase.
[[gnu::always_inline]] inline void add_wave_body(double* signal, const double* c, const double* s, double cos_phase,
                                                 double sin_phase) {
    for (int j = 0; j < kSignalLength; ++j) signal[j] += c[j] * cos_phase - s[j] * sin_phase;
}

// Four doubles as one value: the compiler maps it to the widest vectors of the target it builds.
using Lanes = double __attribute__((vector_size(32)));
// kSeedLanes = 16 doubles make 4 vectors of four.
constexpr int kVectorsPerSeed = kSeedLanes / 4;

// Lane j holds the complex sample amp * e^{i theta j}; multiplying by the seed's rotation moves
// every lane 16 samples on, so 16 passes of 16 samples fill all 256. The 15 rounded rotations are
// where the few units in the last place come from.
[[gnu::always_inline]] inline void add_seeded_wave_body(double* signal, const double* seed, double cos_phase,
                                                        double sin_phase) {
    Lanes re[kVectorsPerSeed], im[kVectorsPerSeed];
    // memcpy loads the vector values from plain double arrays without asking the vector type's
    // alignment of them.
    std::memcpy(re, seed, sizeof re);
    std::memcpy(im, seed + kSeedLanes, sizeof im);
    const double step_re = seed[2 * kSeedLanes], step_im = seed[2 * kSeedLanes + 1];
    for (int base = 0; base < kSignalLength; base += kSeedLanes) {
        for (int v = 0; v < kVectorsPerSeed; ++v) {
            Lanes out;
            std::memcpy(&out, signal + base + 4 * v, sizeof out);
            out += re[v] * cos_phase - im[v] * sin_phase;
            std::memcpy(signal + base + 4 * v, &out, sizeof out);
            // The new real part is held apart because it needs the old imaginary part, which the
            // next line overwrites; that line still reads the old real part.
            const Lanes next_re = re[v] * step_re - im[v] * step_im;
            im[v] = re[v] * step_im + im[v] * step_re;
            re[v] = next_re;
        }
    }
}

#ifdef VEXO_WAVE_DISPATCH
VEXO_AVX2_FMA void add_wave_avx2(double* signal, const double* c, const double* s, double cp, double sp) {
    add_wave_body(signal, c, s, cp, sp);
}
VEXO_AVX2_FMA void add_seeded_wave_avx2(double* signal, const double* seed, double cp, double sp) {
    add_seeded_wave_body(signal, seed, cp, sp);
}
// The function-local static asks the processor once, on the first call; later calls read the
// stored answer.
bool has_avx2_fma() {
    static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return yes;
}
#endif

}  // namespace

void add_wave(double* signal, const double* c, const double* s, double cos_phase, double sin_phase) {
#ifdef VEXO_WAVE_DISPATCH
    if (has_avx2_fma()) return add_wave_avx2(signal, c, s, cos_phase, sin_phase);
#endif
    add_wave_body(signal, c, s, cos_phase, sin_phase);
}

void add_seeded_wave(double* signal, const double* seed, double cos_phase, double sin_phase) {
#ifdef VEXO_WAVE_DISPATCH
    if (has_avx2_fma()) return add_seeded_wave_avx2(signal, seed, cos_phase, sin_phase);
#endif
    add_seeded_wave_body(signal, seed, cos_phase, sin_phase);
}

// For pos 1 of n = 4 the phase is pi / 2. n must be above zero.
double token_phase(std::size_t pos, std::size_t n) {
    const double inv_len = 1.0 / static_cast<double>(n);
    return (kTwoPi * static_cast<double>(pos)) * inv_len;
}

// Every entry counts in n, so a list [-1, 7] gives row 7 the phase of position 1 of 2, which is
// pi, and the entry -1 adds nothing.
void synthesize(const FreqMap& map, std::span<const int32_t> rows, double* signal256) {
    std::fill(signal256, signal256 + kSignalLength, 0.0);
    // Scratch for a wave the cache declined, cosines then sines, as cached_wave lays them out.
    double computed[2 * kSignalLength];
    const std::size_t n = rows.size();
    for (std::size_t pos = 0; pos < n; ++pos) {
        const int32_t row = rows[pos];
        // A row past the map, such as a position the map was not built with, is skipped like -1.
        if (row < 0 || static_cast<std::size_t>(row) >= map.size()) continue;
        const double phase = token_phase(pos, n);
        const double* cached = map.cached_wave(static_cast<std::size_t>(row));
        if (!cached) {
            map.wave(static_cast<std::size_t>(row), computed, computed + kSignalLength);
            cached = computed;
        }
        add_wave(signal256, cached, cached + kSignalLength, std::cos(phase), std::sin(phase));
    }
}

void fingerprint(const double* signal256, float* power64, Complex64* phases4) {
    std::complex<double> spectrum[kFftLen];
    rfft256(signal256, spectrum);
    fold_spectrum(spectrum, power64, phases4);
}

// Each index writes only its own signal's output rows, so the ranges handed to threads share
// nothing.
void fingerprint_batch(const double* signals, std::size_t n, float* powers, Complex64* phases) {
    parallel_ranges(n, 4096, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i)
            fingerprint(signals + i * kSignalLength, powers + i * kPowerBins, phases + i * kPhaseBands);
    });
}

double spectral_score(const float* power_a, const Complex64* phases_a, const float* power_b,
                      const Complex64* phases_b) {
    const PowerSums sums = power_sums(power_a, power_b);
    // power_sums(a, a).power_b is the sum of a's own power bins.
    const float denom = std::sqrt(power_sums(power_a, power_a).power_b * sums.power_b);
    if (denom < kPowerGuard) return 0.0;
    const double csd = static_cast<double>(sums.cross / denom);
    const double mag_a = std::sqrt(static_cast<double>(sum_norm(phases_a)));
    const double mag_b = std::sqrt(static_cast<double>(sum_norm(phases_b)));
    const double phase_denom = mag_a * mag_b;
    const double coherence =
        phase_denom < kPhaseGuard ? 0.0 : static_cast<double>(phase_dot_abs(phases_a, phases_b)) / phase_denom;
    return mix(csd, coherence);
}

void spectral_score_rows(const float* power_a, const Complex64* phases_a, const float* powers,
                         const Complex64* phases, const int32_t* rows, std::size_t n_out, double* out) {
    score_rows(power_a, phases_a, powers, phases, rows, n_out, out);
}

}  // namespace vexo::wave
