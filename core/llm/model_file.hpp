// The built-in model's file: where it lives and when it counts as present.
#pragma once

#include <cstdint>
#include <string>

namespace vexo::llm {

inline constexpr const char* MODEL_REPO = "Qwen/Qwen2.5-1.5B-Instruct-GGUF";
inline constexpr const char* MODEL_FILE = "qwen2.5-1.5b-instruct-q4_k_m.gguf";
inline constexpr double MODEL_SIZE_GB = 1.12;
inline constexpr const char* MODEL_HOST = "https://huggingface.co/";
// A smaller file is a partial or broken download, never the model.
inline constexpr std::uintmax_t MIN_MODEL_BYTES = 100000000;

std::string download_url();
// True when the file exists and is larger than MIN_MODEL_BYTES. A failing examination of an
// existing file throws std::filesystem::filesystem_error.
bool model_file_present(const std::string& path);

}  // namespace vexo::llm
