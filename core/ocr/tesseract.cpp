#include "ocr/tesseract.hpp"

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>

#if VEXO_HAVE_TESSERACT
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>
#endif

namespace vexo::ocr {

namespace {

bool has_english(const std::filesystem::path& dir) {
    std::error_code ec;
    return std::filesystem::is_regular_file(dir / "eng.traineddata", ec);
}

std::string find_data_dir() {
#if VEXO_HAVE_TESSERACT
    if (const char* prefix = std::getenv("TESSDATA_PREFIX"); prefix && *prefix) {
        for (const auto& dir : {std::filesystem::path(prefix), std::filesystem::path(prefix) / "tessdata"})
            if (has_english(dir)) return dir.string();
    }
    std::error_code ec;
    for (const char* root : {"/usr/share/tesseract-ocr", "/usr/local/share/tesseract-ocr"}) {
        for (const auto& entry : std::filesystem::directory_iterator(root, ec)) {
            const auto dir = entry.path() / "tessdata";
            if (has_english(dir)) return dir.string();
        }
    }
    for (const char* dir : {"/usr/share/tessdata", "/usr/local/share/tessdata"})
        if (has_english(dir)) return dir;
#endif
    return {};
}

}  // namespace

const std::string& tesseract_data_dir() {
    static const std::string dir = find_data_dir();
    return dir;
}

bool tesseract_available() { return !tesseract_data_dir().empty(); }

#if VEXO_HAVE_TESSERACT

namespace {

struct ApiDeleter {
    void operator()(tesseract::TessBaseAPI* api) const {
        api->End();
        delete api;
    }
};

// The engine parallelises its recognition with OpenMP, a team of threads per engine; we already
// run one engine per reading thread, so under parallel ingestion the teams only fight over the
// cores (many times the CPU time for the same text). A nesting limit of zero on this thread makes
// every parallel region of its engine run on the thread itself. The OpenMP runtime is the one the
// engine loaded; without it there is nothing to limit.
void run_engine_on_this_thread_only() {
    void* runtime = ::dlopen("libgomp.so.1", RTLD_LAZY | RTLD_NOLOAD);
    if (!runtime) return;
    using SetLevels = void (*)(int);
    if (auto set_levels = reinterpret_cast<SetLevels>(::dlsym(runtime, "omp_set_max_active_levels"))) set_levels(0);
    ::dlclose(runtime);
}

// This thread's engine, set up once; the engine's own diagnostics go nowhere.
tesseract::TessBaseAPI& thread_engine() {
    thread_local std::unique_ptr<tesseract::TessBaseAPI, ApiDeleter> api;
    if (api) return *api;
    run_engine_on_this_thread_only();
    if (!tesseract_available()) throw std::runtime_error("Tesseract English data is not installed");
    std::unique_ptr<tesseract::TessBaseAPI, ApiDeleter> fresh(new tesseract::TessBaseAPI);
    fresh->SetVariable("debug_file", "/dev/null");
    if (fresh->Init(tesseract_data_dir().c_str(), "eng") != 0) {
        delete fresh.release();
        throw std::runtime_error("Tesseract could not load its English data");
    }
    fresh->SetVariable("debug_file", "/dev/null");
    api = std::move(fresh);
    return *api;
}

// Loads the picture into the engine; transparency is laid over white first, in a copy held by
// `flattened` (a picture without transparency is handed over as it is: a page scan is large).
tesseract::TessBaseAPI& engine_with(const Raster& image, Raster& flattened) {
    if (image.width <= 0 || image.height <= 0) throw std::runtime_error("picture without pixels");
    const Raster* pixels = &image;
    if (image.channels == 4) {
        flattened = flatten_alpha(image);
        pixels = &flattened;
    }
    auto& api = thread_engine();
    api.SetImage(pixels->pixels.data(), pixels->width, pixels->height, pixels->channels,
                 static_cast<int>(pixels->row_bytes()));
    api.SetSourceResolution(70);  // pictures carry no resolution; this is the engine's own fallback
    return api;
}

std::string take_text(char* text) {
    std::string out = text ? text : "";
    delete[] text;
    return out;
}

}  // namespace

bool prepare_thread_engine() {
    if (!tesseract_available()) return false;
    try {
        thread_engine();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

std::string tesseract_text(const Raster& image) {
    Raster pixels;
    auto& api = engine_with(image, pixels);
    api.SetPageSegMode(tesseract::PSM_AUTO);
    std::string text = take_text(api.GetUTF8Text());
    api.Clear();
    return text;
}

std::vector<Word> tesseract_words(const Raster& image, Layout layout) {
    Raster pixels;
    auto& api = engine_with(image, pixels);
    api.SetPageSegMode(layout == Layout::page ? tesseract::PSM_AUTO : tesseract::PSM_SINGLE_BLOCK);
    if (api.Recognize(nullptr) != 0) {
        api.Clear();
        throw std::runtime_error("Tesseract recognition failed");
    }
    std::vector<Word> words;
    std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
    if (it) {
        do {
            if (it->Empty(tesseract::RIL_WORD)) continue;
            std::string text = take_text(it->GetUTF8Text(tesseract::RIL_WORD));
            words.push_back({std::move(text), it->Confidence(tesseract::RIL_WORD)});
        } while (it->Next(tesseract::RIL_WORD));
    }
    api.Clear();
    return words;
}

#else

bool prepare_thread_engine() { return false; }
std::string tesseract_text(const Raster&) { throw std::runtime_error("built without Tesseract"); }
std::vector<Word> tesseract_words(const Raster&, Layout) { throw std::runtime_error("built without Tesseract"); }

#endif

}  // namespace vexo::ocr
