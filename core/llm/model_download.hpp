// The built-in language model's file (`builtin_llm`): what the answer composer's "local" backend
// loads when no provider is configured. The model itself runs in the host's llama_cpp runtime
// (src/vexo_retrieval/builtin_llm.py); the core keeps only what decides the file.
//
// How it fits together:
// - model_file.hpp: where the file lives and when it counts as present (larger than
//   MIN_MODEL_BYTES: anything smaller is a partial or broken download, never the model).
// - This header: making sure it is present, once, with a banner: the hub client's road when the
//   host has `huggingface_hub` (the binding's one call into a Python library), else the HTTP
//   download; a failure ends with the five-line message that says how to fetch it by hand.
// - download.hpp: the HTTP download (libcurl, http and https only, also after redirects; a
//   connect limit and a stall limit), streamed into a temporary file beside the model.
// - The gateway's start-up asks whether the file is present before it configures the built-in
//   model, and a command that answers nothing never loads it.
//
// Invariants, and why:
// - A model file is never replaced or damaged by a failed download: the body goes to the `.tmp`
//   file, hashed as it is written, and is renamed onto the model only when it is whole (its
//   Content-Length), matches the pinned or advertised SHA-256 and is above the presence size; on
//   any failure the temporary file is removed.
// - One download per file at a time: the temporary file is locked, and a second download finds
//   it busy instead of writing into the same bytes.
// - Every wait has its limit: nothing hangs on a server that never answers or stalls mid-body.
// - The settings a caller may change (the folder, the address, the pinned digest, the limits) are
//   read from the public module at each call.
//
// This header: making sure the built-in model file is present: the hub client's road when the
// host has it, otherwise the HTTP download, with the banner and the manual-download hint on
// failure.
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
