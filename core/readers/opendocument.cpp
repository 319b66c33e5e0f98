// OpenDocument files (.odt, .ods, .odp): the text of every text:p paragraph, one block each, in
// the order an ODF library loads them (settings, meta, content, then styles with the page
// headers and footers). Headings are not paragraphs; a paragraph's text is all character data
// below it, so a nested paragraph shows inside its parent and again on its own.
#include <algorithm>

#include "common/text.hpp"
#include "readers/labelled_read.hpp"
#include "readers/build_options.hpp"
#include "readers/extensions.hpp"
#include "readers/file_bytes.hpp"
#include "readers/flatten.hpp"
#include "readers/xml_tree.hpp"
#include "readers/zip_package.hpp"

namespace vexo::readers {

ReadResult read_odf(const std::string& path, const ReadContext& ctx);

namespace {

const Registration kCapability{
    "HAS_ODF", VEXO_HAVE_LIBZIP && VEXO_HAVE_EXPAT,
    "needs: odfpy (this build lacks the OpenDocument reader: install libzip-dev and libexpat1-dev, then re-run "
    "scripts/setup.sh)"};
const Registration kReader{ReaderEntry{"read_odf", {".odt", ".ods", ".odp"}, &read_odf}};

const std::string kOffice = "{urn:oasis:names:tc:opendocument:xmlns:office:1.0}";
const std::string kText = "{urn:oasis:names:tc:opendocument:xmlns:text:1.0}";
const std::string kManifest = "{urn:oasis:names:tc:opendocument:xmlns:manifest:1.0}";

struct OdfError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Only the document's sections are loaded; anything outside them is not part of the document.
bool is_section(std::string_view name, bool styles_part) {
    if (!name.starts_with(kOffice)) return false;
    const std::string_view local = name.substr(kOffice.size());
    if (local == "font-face-decls") return styles_part;
    return local == "automatic-styles" || local == "body" || local == "master-styles" || local == "meta" ||
           local == "scripts" || local == "settings" || local == "styles";
}

class ParagraphCollector : public XmlHandler {
public:
    ParagraphCollector(std::vector<std::string>& paragraphs, std::uint64_t budget)
        : paragraphs_(paragraphs), budget_(budget) {}

    void begin_part(bool styles_part) {
        styles_part_ = styles_part;
        section_depth_ = depth_ = 0;
        open_.clear();
    }

    void start(std::string_view name, const XmlAttributes&) override {
        ++depth_;
        if (!section_depth_ && is_section(name, styles_part_)) section_depth_ = depth_;
        if (section_depth_ && name == paragraph_name()) {
            paragraphs_.emplace_back();
            open_.push_back({paragraphs_.size() - 1, depth_});
        }
    }

    void end() override {
        if (!open_.empty() && open_.back().depth == depth_) open_.pop_back();
        if (section_depth_ == depth_) section_depth_ = 0;
        if (depth_ > 0) --depth_;
    }

    void text(std::string_view data) override {
        for (const auto& p : open_) {
            spent_ += data.size();
            if (spent_ > budget_) throw OdfError("paragraph text exceeds " + std::to_string(budget_) + " bytes");
            paragraphs_[p.index].append(data);
        }
    }

private:
    struct Open {
        std::size_t index;
        int depth;
    };
    static const std::string& paragraph_name() {
        static const std::string name = kText + "p";
        return name;
    }

    std::vector<std::string>& paragraphs_;
    std::vector<Open> open_;
    std::uint64_t budget_, spent_ = 0;
    bool styles_part_ = false;
    int depth_ = 0, section_depth_ = 0;
};

std::vector<std::string> manifest_paths(ZipPackage& zip, const Limits& limits) {
    const XmlTree manifest(zip.read("META-INF/manifest.xml"), limits);
    std::vector<std::string> paths;
    for (int index : manifest.root().children) {
        const XmlElement& e = manifest.at(index);
        if (e.name != kManifest + "file-entry") continue;
        if (const std::string* p = XmlTree::attribute(e, kManifest + "full-path")) paths.push_back(*p);
    }
    return paths;
}

ReadResult read_odf_guarded(const std::string& path, const ReadContext& ctx) {
    const FileBytes file = read_file_bytes(path, ctx.limits.max_file_bytes);
    if (!file.ok) return {"", "odf_error: " + file.error};
    ZipPackage zip(file.bytes, ctx.limits);
    const auto listed = manifest_paths(zip, ctx.limits);
    std::vector<std::string> paragraphs;
    ParagraphCollector collector(paragraphs, text_budget_bytes(file.bytes.size(), ctx.limits));
    for (const char* part : {"settings.xml", "meta.xml", "content.xml", "styles.xml"}) {
        if (std::find(listed.begin(), listed.end(), part) == listed.end() || !zip.contains(part)) continue;
        collector.begin_part(std::string_view(part) == "styles.xml");
        parse_xml(zip.read(part), ctx.limits, collector);
    }
    std::string out;
    for (const auto& p : paragraphs) {
        if (text::strip(p).empty()) continue;
        if (!out.empty()) out += "\n\n";
        out += p;
    }
    return {std::move(out), text::lower(suffix_label(path))};
}

}  // namespace

ReadResult read_odf(const std::string& path, const ReadContext& ctx) {
    if (!ctx.flags.has_odf) return {"", needs_label("HAS_ODF")};
    return labelled_read("odf", [&] { return read_odf_guarded(path, ctx); });
}

}  // namespace vexo::readers
