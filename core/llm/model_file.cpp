/*
 * Builds the model's download address from the host, repository and file name, and treats the file
 * as present only when it exists and is strictly larger than MIN_MODEL_BYTES.
 */
#include "llm/model_file.hpp"

#include <filesystem>

namespace vexo::llm {

std::string download_url() { return std::string(MODEL_HOST) + MODEL_REPO + "/resolve/main/" + MODEL_FILE; }

bool model_file_present(const std::string& path) {
    std::filesystem::path file(path);
    if (!std::filesystem::exists(file)) return false;
    return std::filesystem::file_size(file) > MIN_MODEL_BYTES;
}

}  // namespace vexo::llm
