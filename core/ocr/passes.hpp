// The OCR passes over a picture: the single-pass engine cascade, patch OCR with confidence, the
// rotation sweep of a text patch, the region pass over angled text in drawings, the rotation
// retry of low-confidence lines, and the two-pass combination. Engines come in as callbacks, so
// that the same steps drive the built-in Tesseract and engines that live elsewhere.
//
// Failure rule: an engine callback signals an ordinary failure by throwing std::exception; the
// guarded steps move on. Anything else thrown (an interrupt of the host) passes through.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ocr/raster.hpp"

namespace vexo::ocr {

struct OcrResult {
    std::string text;
    std::string label;
};

inline constexpr const char* kNoEngine = "no_ocr_engine";

// One engine step of the cascade: the text it read, or nothing; unset when the engine is absent.
using TextEngine = std::function<std::optional<std::string>()>;
struct CascadeEngines {
    TextEngine paddle, tesseract, rapid;
};
// PaddleOCR, Tesseract, RapidOCR: the first that reads something wins.
OcrResult raw_cascade(const CascadeEngines& engines);
// Tesseract's reading counts only when it holds something other than white space.
std::optional<std::string> meaningful(std::string text);

struct PatchReading {
    std::string text;
    double confidence = 0.0;  // 0.0 to 1.0
};
// One engine step of the patch OCR over a picture the step already holds.
using PatchEngine = std::function<std::optional<PatchReading>()>;
struct PatchEngines {
    PatchEngine tesseract, paddle, rapid;
};
// A small picture enlarged so the engines get enough pixels: below 80 px on its longer side by
// max(3, 80 // side), below 150 px by 2; larger pictures are returned unchanged.
Raster enlarge_for_ocr(const Raster& image);
// The enlargement factor for a picture whose longer side is `longer_side` (1 = unchanged).
int enlargement_factor(int longer_side);
// Tesseract first; then RapidOCR alone in the fast mode, else PaddleOCR and RapidOCR.
PatchReading read_patch(bool fast_only, const PatchEngines& engines);
// The built-in Tesseract's reading of a picture: its usable words and their mean confidence.
std::optional<PatchReading> tesseract_reading(const Raster& image);
// Tesseract's words with a confidence above 0, joined by blanks, with their mean confidence.
std::optional<PatchReading> reading_from_words(const std::vector<std::pair<std::string, double>>& words);
// Lines joined by line feeds with the mean of the scores (0.5 without scores); none without lines.
std::optional<PatchReading> reading_from_lines(const std::vector<std::string>& lines, const std::vector<double>& scores);

struct SweepSettings {
    double accept = 0.85;
    double retry = 0.70;
    std::vector<int> angles;
};
struct SweepResult {
    std::string text;
    double confidence = 0.0;
    int angle = 0;
};
// The pixels the engines may be handed for one picture's region pass: 16 times the picture, at
// least 256 K. A drawing's labels cost a few times its pixels; a small picture of hatching whose
// every stripe looks like angled text (eight overlapping cut-outs, 18 enlarged turns each) costs
// hundreds of times them, in seconds of engine time, and stops here instead.
class OcrWork {
public:
    explicit OcrWork(std::uint64_t picture_pixels);
    // Charges one reading of `image` as the engine gets it (enlarged); false, charging nothing,
    // once the budget cannot pay for it.
    bool charge(const Raster& image);

private:
    std::uint64_t left_;
};
// Thrown by a sweep whose next reading the budget cannot pay for.
struct OcrWorkSpent : std::runtime_error {
    OcrWorkSpent() : std::runtime_error("OCR work limit reached") {}
};

using PatchReader = std::function<PatchReading(const Raster&)>;
// Reads the patch turned through the coarse angles, then, when the best reading is still poor,
// at fine offsets around the best angle. At most 18 readings; errors reach the caller. With
// `work`, each reading is charged first and OcrWorkSpent ends the sweep when it cannot be paid.
SweepResult rotation_sweep(const Raster& patch, const SweepSettings& settings, const PatchReader& read,
                           OcrWork* work = nullptr);

// "text [OCR confidence: NN%]" with the percentage rounded half to even.
std::string confidence_tag(std::string_view text, double confidence);

// The cut-outs of a picture whose dark components look like angled text (size, elongation and
// orientation filters), in scan order, each widened by 6 px and clipped at the edges. Empty when
// the picture has a single grey level.
struct Cutout {
    int x0, y0, x1, y1;
};
std::vector<Cutout> angled_text_cutouts(const Raster& image);
// Sweeps one cut-out, charging its readings to the picture's work where it can (a sweep that is
// not the built-in one is not charged).
using PatchSweeper = std::function<SweepResult(const Raster&, OcrWork&)>;
// The OCR budget of one picture's region pass: at most this many cut-outs are read.
inline constexpr std::size_t kMaxAngledRegions = 8;
// The `keep` largest cut-outs (the earlier of equal ones), in scan order.
std::vector<Cutout> largest_cutouts(std::vector<Cutout> cutouts, std::size_t keep);
// Reads the largest kMaxAngledRegions cut-outs through `sweep`, in scan order; readings below
// `retry` carry the confidence tag. Any ordinary error gives empty text. When the picture's
// OcrWork is spent, the cut-outs read before keep their lines and the stop is noted for the
// reader (take_work_stop).
std::string read_angled_regions(const Raster& image, double retry, const PatchSweeper& sweep);

// A region pass stopped by its work budget: `done` of `total` cut-outs were read.
struct WorkStop {
    std::size_t done = 0;
    std::size_t total = 0;
};
// The stop noted by the latest region pass on this thread, cleared as it is taken. OCR runs on
// the thread of the reader that asked for it, so a reader takes it after its OCR call returns.
std::optional<WorkStop> take_work_stop();

struct DetectedLine {
    std::string text;
    double score = 0.0;
    std::vector<std::pair<double, double>> polygon;  // (x, y) vertices; 0 -> 1 is the top edge
};
struct RetrySettings {
    double accept = 0.85;
    double retry = 0.70;
};
// Reads a rotated copy of the whole picture; nothing when the engine found no lines.
using RotatedReader = std::function<std::optional<std::vector<DetectedLine>>(const Raster&)>;
// The 10-degree bins (ties to even) of the low-confidence lines' angles that are worth a turn.
std::vector<int> retry_bins(const std::vector<double>& angles);
// Re-reads the low-confidence lines of `first` on copies of `working` turned by their angle bins
// and returns the better readings joined by line feeds. Errors reach the caller.
std::string rotation_retry(const Raster& working, const std::vector<DetectedLine>& first, const RetrySettings& settings,
                           const RotatedReader& read_rotated);

// The first pass's result followed by a non-empty second pass, labelled with `suffix`.
OcrResult join_second_pass(OcrResult first, const std::string& second, const std::string& suffix);
// Blank text becomes ("", "no_ocr_engine").
OcrResult finish_two_pass(OcrResult result);

}  // namespace vexo::ocr
