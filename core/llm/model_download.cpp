/*
 * Makes sure the model file exists, downloading it once when it is missing. ensure_model returns
 * at once when the file is present. Otherwise it creates the folder, prints the banner, tries the
 * hub client, and falls back to the HTTP download when the hub is not available. A failure on
 * either road removes the temporary file, unless another download holds it, and is rethrown as
 * ModelDownloadFailed with the manual-download message and the original cause.
 */
#include "llm/model_download.hpp"

#include <cstdio>
#include <filesystem>
#include <optional>

#include "llm/model_file.hpp"

namespace vexo::llm {

namespace {

const std::string kRule(60, '=');

void write_line(const EnsureHooks& hooks, const std::string& text) { hooks.download.write(text + "\n", false); }

void write_banner(const EnsureHooks& hooks, const std::string& model_dir) {
    write_line(hooks, "\n" + kRule);
    write_line(hooks, "  VEXO \u2014 Downloading built-in AI model (one-time)");
    write_line(hooks, "  Model: Qwen2.5-1.5B-Instruct (" + banner_size_text(MODEL_SIZE_GB) + " GB)");
    write_line(hooks, "  Saving to: " + model_dir);
    write_line(hooks, kRule + "\n");
}

// Gives nullopt, which sends the caller to HTTP, only when the hub client cannot be loaded or
// throws HubUnavailable. Any other error from the hub download propagates and fails the whole
// call.
std::optional<std::string> hub_road(const EnsureHooks& hooks) {
    try {
        if (!hooks.load_hub()) return std::nullopt;
        write_line(hooks, "Downloading via Hugging Face Hub...");
        std::string path = hooks.hub_download();
        write_line(hooks, "\nDownload complete: " + path);
        return path;
    } catch (const HubUnavailable&) {
        return std::nullopt;
    }
}

// Rethrows the stored exception to tell a DownloadBusy, or anything derived from it, apart from
// every other exception.
bool is_busy(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const DownloadBusy&) {
        return true;
    } catch (...) {
        return false;
    }
}

std::string http_road(const EnsureRequest& request, const EnsureHooks& hooks) {
    write_line(hooks, "Downloading from " + request.download.url);
    write_line(hooks, "This may take a few minutes on a typical connection...\n");
    http_download(request.download, hooks.download);
    write_line(hooks, "\n");
    write_line(hooks, "Model saved to: " + request.download.model_path);
    return request.download.model_path;
}

}  // namespace

// Tries 1 to 17 significant digits and keeps the first text that parses back to the same double:
// for 1.12, "1" and "1.1" fail before "1.12" matches. A whole number such as 2.0 prints "2" and
// gets ".0" appended.
std::string banner_size_text(double gigabytes) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.17g", gigabytes);
    // Shortest text that reads back as the same double, as the host prints floats.
    for (int digits = 1; digits <= 17; ++digits) {
        std::snprintf(buffer, sizeof buffer, "%.*g", digits, gigabytes);
        if (std::stod(buffer) == gigabytes) break;
    }
    std::string text = buffer;
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

std::string ensure_model(const EnsureRequest& request, const EnsureHooks& hooks) {
    const std::string& model_path = request.download.model_path;
    // A present file returns at once, without creating the folder or writing the banner.
    if (model_file_present(model_path)) return model_path;
    std::filesystem::create_directories(request.model_dir);
    write_banner(hooks, request.model_dir);
    try {
        if (std::optional<std::string> hub_path = hub_road(hooks)) return *hub_path;
        return http_road(request, hooks);
    } catch (...) {
        std::exception_ptr cause = std::current_exception();
        if (!is_busy(cause)) {  // the temporary file of a download still running is not ours to delete
            std::error_code ignored;
            std::filesystem::remove(temporary_path_for(model_path), ignored);
        }
        throw ModelDownloadFailed(failure_message(hooks.describe(cause), request.download.url, model_path), cause);
    }
}

}  // namespace vexo::llm
