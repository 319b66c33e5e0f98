// The wave index as the retrieval pipeline drives it from C++: vocabulary positions in, states
// published, fingerprints and scores out.
#include "check.hpp"
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <random>
#include <stdexcept>
#include <vector>

#include "wave/fft.hpp"
#include "wave/wave_index.hpp"

using namespace vexo::wave;

namespace {


bool close(double a, double b, double tol) { return std::abs(a - b) <= tol; }

void fft_matches_direct_transform() {
    std::mt19937 rng(1);
    std::normal_distribution<double> normal;
    double x[256];
    for (double& v : x) v = normal(rng);
    std::complex<double> fast[129];
    rfft256(x, fast);
    double worst = 0.0;
    for (int k = 0; k <= 128; ++k) {
        std::complex<double> direct = 0.0;
        for (int j = 0; j < 256; ++j) direct += x[j] * std::polar(1.0, -2.0 * std::numbers::pi * j * k / 256.0);
        worst = std::max(worst, std::abs(direct - fast[k]));
    }
    check(worst < 1e-9, "rfft256 agrees with the direct transform");
}

// Row i of the state against the one-document path over the same tokens.
bool row_matches(const State& s, std::size_t i, DocTokens tokens) {
    float power[kPowerBins];
    Complex64 phases[kPhaseBands];
    query_fingerprint(s, tokens, power, phases);
    float scale = 1e-30f;
    for (float p : power) scale = std::max(scale, p);
    for (int b = 0; b < kPowerBins; ++b)
        if (!close(power[b], (*s.power)[i * kPowerBins + b], 1e-5 * scale)) return false;
    for (int b = 0; b < kPhaseBands; ++b)
        if (std::abs(phases[b] - (*s.phases)[i * kPhaseBands + b]) > 1e-5 * std::sqrt(scale)) return false;
    return true;
}

// Many repeats of few stems at irregular positions (a stem spread evenly round the circle would
// cancel out to rounding noise).
std::vector<int32_t> long_document() {
    std::mt19937 rng(4);
    std::vector<int32_t> doc(300);
    for (int32_t& t : doc) t = static_cast<int32_t>(rng() % 5) - 1;
    return doc;
}

void build_add_and_score() {
    // Table order differs from IDF order: positions must be mapped, not taken as rows.
    const std::vector<std::string> stems = {"gamma", "alpha", "beta", "delta"};
    const std::vector<double> idf = {3.0, 1.0, 2.0, 0.5};
    const std::vector<std::vector<int32_t>> docs = {
        {0, 1, 2, 1, 1, 3, 0}, {}, {-1, 7}, {3, -1, 2}, long_document()};
    const std::uint64_t before = current_generation();
    auto s = build_index(stems, idf, docs.size(), [&](std::size_t i, std::vector<int32_t>& out) { out = docs[i]; });
    check(current_generation() == s->generation && s->generation > before, "a build publishes a new generation");
    check(s->indexed && s->rows == docs.size(), "a build sets the flag and the row count");
    const bool sized = s->vocab_rows->size() == stems.size() && s->freq_map->frequency.size() == stems.size() &&
                       s->power->size() == docs.size() * kPowerBins;
    check(sized, "a row of each kind for every stem and document");
    if (!sized) return;
    check(s->freq_map->find("delta") == 0 && s->freq_map->find("gamma") == 3, "rows in ascending IDF order");
    check((*s->vocab_rows)[0] == 3 && (*s->vocab_rows)[1] == 1, "vocabulary positions map to rows");
    check(close(s->freq_map->frequency[1], 2.0 + 126.0 / 3.0, 1e-12), "frequencies spread from 2 to 128");
    for (std::size_t i = 0; i < docs.size(); ++i) check(row_matches(*s, i, docs[i]), "build row equals its signal's fingerprint");
    bool zero = true;
    for (int b = 0; b < kPowerBins; ++b) zero = zero && (*s->power)[kPowerBins + b] == 0.0f && (*s->power)[2 * kPowerBins + b] == 0.0f;
    check(zero, "documents without a known stem have zero fingerprints");

    const std::vector<int32_t> added = {2, 2, 0};
    add_document(added);
    auto a = current();
    check(a->rows == docs.size() + 1 && a->freq_map == s->freq_map, "an add appends a row and keeps the map");
    check(row_matches(*a, docs.size(), added), "the added row is the document's fingerprint");
    check(s->rows == docs.size() && s->power->size() == docs.size() * kPowerBins, "an add leaves earlier states alone");

    float qp[kPowerBins];
    Complex64 qph[kPhaseBands];
    query_fingerprint(*a, std::vector<int32_t>{0, 1}, qp, qph);
    // The seeded form (the pipeline's queries) agrees with the exact waves up to rounding, and
    // skips stems without a wave just the same.
    float sp[kPowerBins];
    Complex64 sph[kPhaseBands];
    query_fingerprint_seeded(*a, std::vector<int32_t>{0, 1}, sp, sph);
    double worst = 0.0, largest = 0.0;
    for (int i = 0; i < kPowerBins; ++i) {
        worst = std::max(worst, std::abs(static_cast<double>(sp[i]) - qp[i]));
        largest = std::max(largest, static_cast<double>(qp[i]));
    }
    check(largest > 0 && worst <= 1e-5 * largest, "seeded query powers equal the exact ones up to rounding");
    query_fingerprint_seeded(*a, std::vector<int32_t>{-1, 0, 99, 1}, sp, sph);
    query_fingerprint(*a, std::vector<int32_t>{-1, 0, 99, 1}, qp, qph);
    check(std::abs(sph[1] - qph[1]) <= 1e-5 * (std::abs(qph[1]) + 1e-9),
          "tokens without a wave keep their positions in the seeded form");
    query_fingerprint(*a, std::vector<int32_t>{0, 1}, qp, qph);
    const std::vector<int32_t> rows = {0, 5, 1};
    std::vector<double> out(3);
    spectral_scores(*a, qp, qph, rows, out);
    for (std::size_t j = 0; j < rows.size(); ++j) {
        const double one = spectral_score(qp, qph, &(*a->power)[rows[j] * kPowerBins], &(*a->phases)[rows[j] * kPhaseBands]);
        check(close(out[j], one, 1e-9), "batch scores equal one-pair scores");
    }
    check(out[2] == 0.0 && out[0] > 0.0, "an empty document scores 0");
    bool threw = false;
    try {
        const std::vector<int32_t> bad = {6};
        spectral_scores(*a, qp, qph, bad, std::span<double>(out.data(), 1));
    } catch (const std::out_of_range&) {
        threw = true;
    }
    check(threw, "a row past the index is refused");

    auto e = build_index({"alpha", "zeta"}, {9.0, 9.0}, 0, [](std::size_t, std::vector<int32_t>& out) { out.clear(); });
    check(e->indexed && e->rows == 0 && e->freq_map == s->freq_map, "an empty build keeps the frequency map");
    check(e->vocab_rows->size() == 2 && (*e->vocab_rows)[0] == 1 && (*e->vocab_rows)[1] == -1, "an empty build maps the new vocabulary by stem");
    check(e->build_generation == a->build_generation + 1 && a->build_generation == s->build_generation,
          "only full builds count as builds");

    replace_freq_map({"beta", "gamma", "alpha"}, {1.0, 2.0, 3.0});
    auto r = current();
    check(r->rows == e->rows && r->power == e->power, "a new frequency map keeps the fingerprints");
    check(r->vocab_rows->size() == 2 && (*r->vocab_rows)[0] == 2 && (*r->vocab_rows)[1] == -1 && r->freq_map->find("gamma") == 1,
          "vocabulary positions keep naming their stems under a new frequency map");
}

}  // namespace

int main() {
    fft_matches_direct_transform();
    build_add_and_score();
    return native_test::finish("wave index");
}
