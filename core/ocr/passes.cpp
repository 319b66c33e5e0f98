/*
 * Picks and combines OCR readings. It runs engine cascades that stop at the first result, scores
 * patch readings by confidence, and rereads text that is not horizontal at other rotations.
 * angled_text_cutouts finds slanted dark regions, largest_cutouts caps how many are read, and
 * read_angled_regions sweeps each crop through rotations under an OcrWork pixel budget, noting in
 * thread-local state where the budget ran out. rotation_retry rereads the whole picture at the
 * angles of weak detected lines and keeps better detections that land near them.
 */
#include "ocr/passes.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>
#include <set>
#include <stdexcept>
#include <utility>

#include "common/text.hpp"
#include "ocr/tesseract.hpp"
#include "readers/read_progress.hpp"

namespace vexo::ocr {

namespace {

using text::join;

// Runs one engine step; an ordinary failure counts as nothing read. A finished step is progress
// for a worker's deadline: slow OCR that keeps finishing steps is not a stalled read.
template <typename Step, typename... Args>
auto guarded(const Step& step, const Args&... args) -> decltype(step(args...)) {
    // An empty step counts as nothing read and reports no progress, since it returns before moved
    // exists. Otherwise the destructor of moved reports progress whether the step returns or
    // throws.
    if (!step) return std::nullopt;
    struct Moved {
        ~Moved() { readers::progress::still_moving(); }
    } moved;
    try {
        return step(args...);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

double mean(const std::vector<double>& values) {
    return std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(values.size());
}

// Whether a reading holds at least two characters once trimmed.
bool long_enough(std::string_view text) { return text::code_point_count(text::strip(text)) >= 2; }

}  // namespace

// The text is kept as given, surrounding whitespace included; only a blank text becomes nullopt.
std::optional<std::string> meaningful(std::string text) {
    if (text::strip(text).empty()) return std::nullopt;
    return text;
}

// Engines are asked in a fixed order and the first to return a value wins. Later engines run only
// when earlier ones are missing, throw or return nothing.
OcrResult raw_cascade(const CascadeEngines& engines) {
    if (auto text = guarded(engines.paddle)) return {std::move(*text), "ocr-paddle"};
    if (auto text = guarded(engines.tesseract)) return {std::move(*text), "ocr-tesseract"};
    if (auto text = guarded(engines.rapid)) return {std::move(*text), "ocr-rapid"};
    return {"", kNoEngine};
}

// Small pictures are enlarged at least threefold. A longer side of 20 gives 80 / 20 = 4, 50 gives
// 80 / 50 = 1 raised to 3, 100 gives 2, and 150 or more stays at 1.
int enlargement_factor(int longer_side) {
    if (longer_side <= 0) throw std::runtime_error("picture without pixels");
    if (longer_side < 80) return std::max(3, 80 / longer_side);
    if (longer_side < 150) return 2;
    return 1;
}

Raster enlarge_for_ocr(const Raster& image) {
    const int factor = enlargement_factor(std::max(image.width, image.height));
    if (factor == 1) return image;
    return resize_lanczos(image, image.width * factor, image.height * factor);
}

// Confidences arrive on a 0 to 100 scale and are scaled to 0 to 1. Blank words and confidences
// that are zero, negative or NaN are dropped, so ("Hi", 90), ("", 80) and ("x", -1) give "Hi" with
// 0.9.
std::optional<PatchReading> reading_from_words(const std::vector<std::pair<std::string, double>>& words) {
    std::vector<std::string> kept;
    std::vector<double> confidences;
    for (const auto& [word, confidence] : words) {
        if (text::strip(word).empty() || !(confidence > 0)) continue;
        kept.push_back(word);
        confidences.push_back(confidence / 100.0);
    }
    if (kept.empty()) return std::nullopt;
    return PatchReading{join(kept, " "), mean(confidences)};
}

std::optional<PatchReading> reading_from_lines(const std::vector<std::string>& lines,
                                               const std::vector<double>& scores) {
    if (lines.empty()) return std::nullopt;
    return PatchReading{join(lines, "\n"), scores.empty() ? 0.5 : mean(scores)};
}

// Tesseract is asked first, paddle only when not fast_only, and rapid last. When none returns a
// reading, the result is empty text with confidence 0.
PatchReading read_patch(bool fast_only, const PatchEngines& engines) {
    if (auto reading = guarded(engines.tesseract)) return *reading;
    if (!fast_only) {
        if (auto reading = guarded(engines.paddle)) return *reading;
    }
    if (auto reading = guarded(engines.rapid)) return *reading;
    return {"", 0.0};
}

std::optional<PatchReading> tesseract_reading(const Raster& image) {
    std::vector<std::pair<std::string, double>> words;
    for (auto& word : tesseract_words(image)) words.emplace_back(std::move(word.text), word.confidence);
    return reading_from_words(words);
}

// The budget is 16 times the picture's pixels, but never below 256 << 10 = 262,144 pixels.
OcrWork::OcrWork(std::uint64_t picture_pixels) : left_(std::max<std::uint64_t>(16 * picture_pixels, 256 << 10)) {}

// Charges pixels as they will be after enlargement: a 40 by 20 crop has factor max(3, 2) = 3 and
// costs 40 × 20 × 9 = 7,200. A charge that does not fit is refused and deducts nothing.
bool OcrWork::charge(const Raster& image) {
    const std::uint64_t factor = static_cast<std::uint64_t>(enlargement_factor(std::max(image.width, image.height)));
    const std::uint64_t pixels = static_cast<std::uint64_t>(image.width) * image.height * factor * factor;
    if (pixels > left_) return false;
    left_ -= pixels;
    return true;
}

// Reads unrotated first, then each coarse angle, and returns as soon as a reading reaches accept.
// When the best reading is still below retry, it tries offsets of up to 15 degrees around the best
// angle. Starting from 30, a better reading at 20 centres the later offsets on 20. Every reading
// is charged first, and a refused charge throws OcrWorkSpent out of the sweep.
SweepResult rotation_sweep(const Raster& patch, const SweepSettings& settings, const PatchReader& read,
                           OcrWork* work) {
    constexpr std::uint8_t kFill = 255;
    const auto read_charged = [&](const Raster& image) {
        if (work && !work->charge(image)) throw OcrWorkSpent();
        return read(image);
    };
    const PatchReading first = read_charged(patch);
    if (first.confidence >= settings.accept) return {first.text, first.confidence, 0};
    SweepResult best{first.text, first.confidence, 0};
    for (int angle : settings.angles) {
        if (angle == 0) continue;
        const PatchReading reading = read_charged(rotate_clockwise(patch, angle, kFill));
        readers::progress::still_moving();
        if (reading.confidence >= settings.accept) return {reading.text, reading.confidence, angle};
        if (reading.confidence > best.confidence) best = {reading.text, reading.confidence, angle};
    }
    if (!(best.confidence < settings.retry)) return best;
    for (int offset : {-15, -10, -5, 0, 5, 10, 15}) {
        const int fine_angle = best.angle + offset;  // follows a better reading found on the way
        // Skips offset 0, which would repeat the reading already held.
        if (fine_angle == best.angle) continue;
        const PatchReading reading = read_charged(rotate_clockwise(patch, fine_angle, kFill));
        if (reading.confidence > best.confidence) {
            best = {reading.text, reading.confidence, fine_angle};
            if (best.confidence >= settings.accept) break;
        }
    }
    return best;
}

std::string confidence_tag(std::string_view text, double confidence) {
    return std::string(text) + " [OCR confidence: " + text::format_fixed(confidence * 100.0, 0) + "%]";
}

// Keeps dark regions of 100 pixels up to 5 percent of the picture. Both extents must be at least
// 10, the longer at most 300, the aspect at least 1.5, and the orientation at least 15 degrees in
// absolute value once converted from radians. Each kept region is padded by 6 pixels, clipped to
// the picture.
std::vector<Cutout> angled_text_cutouts(const Raster& image) {
    constexpr long long kMinArea = 100;
    constexpr double kMaxAreaShare = 0.05;
    constexpr int kMinSide = 10, kMaxSide = 300, kPad = 6;
    constexpr double kMinAspect = 1.5, kMinAngle = 15.0;
    std::vector<std::uint8_t> dark = dark_mask(image);
    if (dark.empty()) return {};
    const double image_area = static_cast<double>(image.width) * image.height;
    std::vector<Cutout> cutouts;
    for (const Region& r : connected_regions(std::move(dark), image.width, image.height)) {
        if (r.area < kMinArea || r.area > image_area * kMaxAreaShare) continue;
        const int h = r.max_row - r.min_row, w = r.max_col - r.min_col;
        if (h < kMinSide || w < kMinSide) continue;
        const double aspect = static_cast<double>(std::max(h, w)) / std::max(std::min(h, w), 1);
        if (aspect < kMinAspect || std::max(h, w) > kMaxSide) continue;
        if (std::abs(r.orientation * 180.0 / std::numbers::pi) < kMinAngle) continue;
        cutouts.push_back({std::max(0, r.min_col - kPad), std::max(0, r.min_row - kPad),
                           std::min(image.width, r.max_col + kPad), std::min(image.height, r.max_row + kPad)});
    }
    return cutouts;
}

// Keeps the keep largest by area, with ties going to the earlier cut-out through the stable sort,
// then restores their original order. Areas 10, 50, 30, 50 with keep 2 give the second and fourth,
// in that order.
std::vector<Cutout> largest_cutouts(std::vector<Cutout> cutouts, std::size_t keep) {
    if (cutouts.size() <= keep) return cutouts;
    std::vector<std::size_t> order(cutouts.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    const auto area = [&](std::size_t i) {
        const Cutout& c = cutouts[i];
        return static_cast<long long>(c.x1 - c.x0) * (c.y1 - c.y0);
    };
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return area(a) > area(b); });
    order.resize(keep);
    std::sort(order.begin(), order.end());
    std::vector<Cutout> kept;
    for (std::size_t i : order) kept.push_back(cutouts[i]);
    return kept;
}

namespace {
thread_local std::optional<WorkStop> latest_work_stop;
}  // namespace

// Returns the stop recorded by the latest read_angled_regions on this thread and clears it, so a
// second call gives nullopt.
std::optional<WorkStop> take_work_stop() { return std::exchange(latest_work_stop, std::nullopt); }

// One budget covers the whole picture's pixels and is shared by every cut-out's sweep. When it
// runs out, lines already read are kept and the stop records how many of how many cut-outs were
// done. Any other std::exception returns empty text and leaves no stop.
std::string read_angled_regions(const Raster& image, double retry, const PatchSweeper& sweep) {
    latest_work_stop.reset();
    try {
        std::vector<std::string> lines;
        OcrWork work(static_cast<std::uint64_t>(image.width) * static_cast<std::uint64_t>(image.height));
        // Each cut-out costs a rotation sweep of up to 18 readings; a noisy picture can give dozens.
        const std::vector<Cutout> cutouts = largest_cutouts(angled_text_cutouts(image), kMaxAngledRegions);
        for (std::size_t done = 0; done < cutouts.size(); ++done) {
            const Cutout& c = cutouts[done];
            SweepResult reading;
            try {
                reading = sweep(crop(image, c.x0, c.y0, c.x1, c.y1), work);
            } catch (const OcrWorkSpent&) {
                latest_work_stop = WorkStop{done, cutouts.size()};
                break;
            }
            const std::string_view trimmed = text::strip(reading.text);
            // Readings under two characters are dropped; those below retry carry a confidence tag.
            if (text::code_point_count(trimmed) < 2) continue;
            lines.push_back(reading.confidence < retry ? confidence_tag(trimmed, reading.confidence)
                                                       : std::string(trimmed));
        }
        return join(lines, "\n");
    } catch (const std::exception&) {
        latest_work_stop.reset();
        return {};
    }
}

namespace {

struct WaitingLine {
    double score, angle, cx, cy;
    bool improved = false;
};

std::pair<double, double> centre_of(const std::vector<std::pair<double, double>>& polygon) {
    if (polygon.empty()) throw std::runtime_error("polygon without vertices");
    double sx = 0, sy = 0;
    for (const auto& [x, y] : polygon) sx += x, sy += y;
    return {sx / polygon.size(), sy / polygon.size()};
}

// The line's angle is that of its first edge, from vertex 0 to vertex 1, in degrees.
WaitingLine waiting_line(const DetectedLine& line) {
    if (line.polygon.size() < 2) throw std::runtime_error("polygon with fewer than two vertices");
    const double dx = line.polygon[1].first - line.polygon[0].first;
    const double dy = line.polygon[1].second - line.polygon[0].second;
    const auto [cx, cy] = centre_of(line.polygon);
    return {line.score, std::atan2(dy, dx) * 180.0 / std::numbers::pi, cx, cy};
}

}  // namespace

// Rounds each angle to the nearest multiple of 10, ties to even under the default rounding mode,
// so 25 gives 20 and 35 gives 40. Bins 0 and ±180 are dropped, and the set removes duplicates and
// sorts ascending.
std::vector<int> retry_bins(const std::vector<double>& angles) {
    std::set<int> bins;
    for (double angle : angles) {
        const int bin = static_cast<int>(std::nearbyint(angle / 10.0)) * 10;  // ties to even
        if (std::abs(bin) > 5 && std::abs(bin) < 175) bins.insert(bin);
    }
    return {bins.begin(), bins.end()};
}

// Only lines below retry with at least two characters wait for a better reading. Each detection at
// or above retry has its centre rotated back about the picture centre. It then replaces the first
// unimproved waiting line within 50 pixels that scored lower. Each waiting line is improved at
// most once and each detection improves at most one; only improved texts are returned, in bin
// order.
std::string rotation_retry(const Raster& working, const std::vector<DetectedLine>& first, const RetrySettings& settings,
                           const RotatedReader& read_rotated) {
    constexpr double kMatchRadius = 50.0;
    std::vector<WaitingLine> waiting;
    for (const DetectedLine& line : first) {
        if (line.score >= settings.retry || !long_enough(line.text)) continue;
        waiting.push_back(waiting_line(line));
    }
    if (waiting.empty()) return {};
    std::vector<double> angles;
    for (const auto& line : waiting) angles.push_back(line.angle);
    const std::vector<int> bins = retry_bins(angles);
    const double cx_img = working.width / 2.0, cy_img = working.height / 2.0;
    std::vector<std::string> improved;
    const Raster rgb = to_rgb(working);
    for (int bin : bins) {
        const Raster rotated = rotate_clockwise(rgb, bin, 255);
        const auto detections = read_rotated(rotated);
        if (!detections || detections->empty()) continue;
        const double radians = bin * std::numbers::pi / 180.0;
        const double cos_a = std::cos(radians), sin_a = std::sin(radians);
        for (const DetectedLine& det : *detections) {
            if (det.score < settings.retry || !long_enough(det.text)) continue;
            const auto [det_cx, det_cy] = centre_of(det.polygon);
            const double dx = det_cx - rotated.width / 2.0, dy = det_cy - rotated.height / 2.0;
            const double orig_x = cos_a * dx + sin_a * dy + cx_img;
            const double orig_y = -sin_a * dx + cos_a * dy + cy_img;
            for (WaitingLine& line : waiting) {
                if (line.improved) continue;
                const double dist = std::sqrt((orig_x - line.cx) * (orig_x - line.cx) + (orig_y - line.cy) * (orig_y - line.cy));
                if (dist < kMatchRadius && det.score > line.score) {
                    line.improved = true;
                    const std::string_view trimmed = text::strip(det.text);
                    improved.push_back(det.score >= settings.accept ? std::string(trimmed)
                                                                    : confidence_tag(trimmed, det.score));
                    break;
                }
            }
        }
    }
    return join(improved, "\n");
}

// An empty second pass leaves the result and its label untouched. Otherwise the text is appended
// on a new line and the suffix is added to the label.
OcrResult join_second_pass(OcrResult first, const std::string& second, const std::string& suffix) {
    if (second.empty()) return first;
    first.text = first.text.empty() ? second : first.text + "\n" + second;
    first.label += suffix;
    return first;
}

// A whitespace-only result is reported as no engine.
OcrResult finish_two_pass(OcrResult result) {
    if (text::strip(result.text).empty()) return {"", kNoEngine};
    return result;
}

}  // namespace vexo::ocr
