// OpenDocument files (.odt, .ods, .odp): the text of every text:p paragraph, one block each, in
// the order an ODF library loads them (settings, meta, content, then styles with the page
// headers and footers). Headings are not paragraphs; a paragraph's text is all character data
// below it, so a nested paragraph shows inside its parent and again on its own.
#include "common/text.hpp"
#include "readers/labelled_read.hpp"
#include "readers/build_options.hpp"
#include "readers/extensions.hpp"
#include "readers/file_bytes.hpp"
#include "readers/flatten.hpp"
#include "readers/office_package.hpp"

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

// Paragraph blocks in the order their paragraphs start. A paragraph's text is all character data
// below it, nested paragraphs included; once the outermost open paragraph ends, it and the
// paragraphs inside it are written out, so only paragraphs still open are held.
class ParagraphCollector : public XmlHandler {
public:
    explicit ParagraphCollector(std::uint64_t budget) : budget_(budget) {}

    void begin_part(bool styles_part) {
        styles_part_ = styles_part;
        section_depth_ = depth_ = 0;
        open_.clear();
        pending_.clear();
    }

    void start(std::string_view name, const XmlAttributes&) override {
        ++depth_;
        if (!section_depth_ && is_section(name, styles_part_)) section_depth_ = depth_;
        if (section_depth_ && name == paragraph_name()) {
            pending_.emplace_back();
            open_.push_back({pending_.size() - 1, depth_});
        }
    }

    void end() override {
        if (!open_.empty() && open_.back().depth == depth_) {
            open_.pop_back();
            if (open_.empty()) write_pending();
        }
        if (section_depth_ == depth_) section_depth_ = 0;
        if (depth_ > 0) --depth_;
    }

    void text(std::string_view data) override {
        for (const auto& p : open_) {
            spent_ += data.size();
            if (spent_ > budget_) throw OdfError("paragraph text exceeds " + std::to_string(budget_) + " bytes");
            pending_[p.index].append(data);
        }
    }

    std::string take() { return std::move(out_); }

private:
    struct Open {
        std::size_t index;
        int depth;
    };
    static const std::string& paragraph_name() {
        static const std::string name = kText + "p";
        return name;
    }

    // A paragraph whose text is blank gives no block.
    void write_pending() {
        for (const auto& p : pending_) {
            if (text::strip(p).empty()) continue;
            if (!out_.empty()) out_ += "\n\n";
            out_ += p;
        }
        pending_.clear();
    }

    std::vector<std::string> pending_;  // the outermost open paragraph and those started inside it
    std::vector<Open> open_;
    std::string out_;
    std::uint64_t budget_, spent_ = 0;
    bool styles_part_ = false;
    int depth_ = 0, section_depth_ = 0;
};

// Which of the document's parts the manifest lists; only those are loaded.
class ManifestReader : public OutlineHandler {
public:
    explicit ManifestReader(const std::vector<std::string>& parts) : parts_(parts), listed_(parts.size(), false) {}

    bool listed(std::size_t i) const { return listed_[i]; }

protected:
    void child(std::string_view name, const XmlAttributes& attributes) override {
        if (name != file_entry()) return;
        const auto* path = find_attribute(attributes, full_path());
        for (std::size_t i = 0; path && i < parts_.size(); ++i) listed_[i] = listed_[i] || *path == parts_[i];
    }

private:
    static const std::string& file_entry() {
        static const std::string name = kManifest + "file-entry";
        return name;
    }
    static const std::string& full_path() {
        static const std::string name = kManifest + "full-path";
        return name;
    }

    const std::vector<std::string>& parts_;
    std::vector<bool> listed_;
};

ReadResult read_odf_guarded(const std::string& path, const ReadContext& ctx) {
    const std::string bytes = file_bytes_or_throw(path, ctx.limits.max_file_bytes);
    // Every inflated byte is parsed: the parts may inflate only what a file of this size may cost.
    ZipPackage zip(bytes, ctx.limits, work_budget_bytes(bytes.size()));
    const std::vector<std::string> parts = {"settings.xml", "meta.xml", "content.xml", "styles.xml"};
    ManifestReader manifest(parts);
    stream_xml_part(zip, "META-INF/manifest.xml", ctx.limits, manifest);
    ParagraphCollector collector(text_budget_bytes(bytes.size(), ctx.limits));
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (!manifest.listed(i) || !zip.contains(parts[i])) continue;
        collector.begin_part(parts[i] == "styles.xml");
        stream_xml_part(zip, parts[i], ctx.limits, collector);
    }
    return {collector.take(), text::lower(suffix_label(path))};
}

}  // namespace

ReadResult read_odf(const std::string& path, const ReadContext& ctx) {
    if (!ctx.flags.has_odf) return {"", needs_label("HAS_ODF")};
    return labelled_read("odf", [&] { return read_odf_guarded(path, ctx); });
}

}  // namespace vexo::readers
