// Tesseract through its C++ API, with the English data installed on the machine. The API object
// is not thread-safe, so each thread gets its own, created on the thread's first use.
#pragma once

#include <string>
#include <vector>

#include "ocr/raster.hpp"

namespace vexo::ocr {

// The folder holding eng.traineddata (TESSDATA_PREFIX first, then the system's folders), or ""
// when the engine was not built in or no English data is installed.
const std::string& tesseract_data_dir();
bool tesseract_available();

// Sets up this thread's engine ahead of its first use, so that a reader forked from this thread
// finds it ready instead of loading the language data again; false when there is no engine.
bool prepare_thread_engine();

// The page text as the engine lays it out (lines and blank lines between blocks).
std::string tesseract_text(const Raster& image);

struct Word {
    std::string text;
    double confidence;  // 0 to 100
};
// How the engine lays out what it reads: a whole page (found blocks and columns), or one block
// of text (a cut-out label, where page layout analysis finds nothing).
enum class Layout { page, block };
// Every word box in reading order with its confidence.
std::vector<Word> tesseract_words(const Raster& image, Layout layout = Layout::block);

}  // namespace vexo::ocr
