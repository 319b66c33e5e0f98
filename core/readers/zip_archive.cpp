// Zip archives (.zip): the plain-text members, each under a "[name]" line, in archive order.
// Members are read into memory under the zip package's caps and never extracted, so a name
// such as "../../etc/x.txt" is only text in a header line.
#include <string>
#include <vector>

#include "common/text.hpp"
#include "common/utf8.hpp"
#include "readers/extensions.hpp"
#include "readers/file_bytes.hpp"
#include "readers/labelled_read.hpp"
#include "readers/read_progress.hpp"
#include "readers/zip_package.hpp"

namespace vexo::readers {

ReadResult read_zip(const std::string& path, const ReadContext& ctx);

namespace {

const Registration kReader{ReaderEntry{"read_zip", {".zip"}, &read_zip}};

// The member's suffix by the file-name rule, applied to the text after its last "/".
bool is_text_member(const std::string& name) {
    const auto slash = name.rfind('/');
    const std::string_view last = slash == std::string::npos ? std::string_view(name) : std::string_view(name).substr(slash + 1);
    const auto dot = last.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == last.size()) return false;
    return is_text_extension(text::lower(last.substr(dot)));
}

std::string read_zip_guarded(const std::string& path, const ReadContext& ctx) {
    const FileBytes file = read_file_bytes(path, ctx.limits.max_file_bytes);
    if (!file.ok) throw std::runtime_error(file.error);
    ZipPackage zip(file.bytes, ctx.limits);
    std::vector<std::string> blocks;
    for (const auto& name : zip.names()) {
        if (name.ends_with("/") || !is_text_member(name)) continue;
        progress::still_moving();
        try {
            std::string text = utf8::repaired(zip.read(name));
            if (!text::strip(text).empty()) blocks.push_back("[" + name + "]\n" + text);
        } catch (const std::exception&) {
            // Encrypted, damaged or over a cap (a zip bomb): this member only is passed over.
        }
    }
    return text::join(blocks, "\n\n");
}

}  // namespace

ReadResult read_zip(const std::string& path, const ReadContext& ctx) {
    return labelled_read("zip", [&] { return ReadResult{read_zip_guarded(path, ctx), "zip"}; });
}

}  // namespace vexo::readers
