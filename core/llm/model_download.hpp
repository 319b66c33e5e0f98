// Making sure the built-in model file is present: the hub client's road when the host has it,
// otherwise the HTTP download, with the banner and the manual-download hint on failure.
#pragma once

#include <exception>
#include <functional>
#include <stdexcept>
#include <string>

#include "llm/download.hpp"

namespace vexo::llm {

struct EnsureHooks {
    DownloadHooks download;  // console writer and progress callback
    // Loads the hub client; false when the host does not have it (then the HTTP road is taken).
    std::function<bool()> load_hub;
    // The hub client's download into the model folder: the path it returned. Throws HubUnavailable
    // when an import fails on the way, which also sends the download down the HTTP road.
    std::function<std::string()> hub_download;
    // The text of an error that ended the download (for the first line of the failure message).
    std::function<std::string(std::exception_ptr)> describe;
};

struct EnsureRequest {
    std::string model_dir;
    DownloadRequest download;  // url and model_path filled by the caller
};

class HubUnavailable : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The download failed: message is the five-line text, cause the error that ended it.
class ModelDownloadFailed : public std::runtime_error {
public:
    ModelDownloadFailed(const std::string& message, std::exception_ptr cause)
        : std::runtime_error(message), cause(std::move(cause)) {}
    std::exception_ptr cause;
};

// The model file's path, after downloading it when it is absent. A folder that cannot be created
// throws std::filesystem::filesystem_error before anything is written.
std::string ensure_model(const EnsureRequest& request, const EnsureHooks& hooks);

// The model size in the banner, written as the host writes a float ("1.12").
std::string banner_size_text(double gigabytes);

}  // namespace vexo::llm
