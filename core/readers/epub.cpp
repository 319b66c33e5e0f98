// E-books (.epub): the content documents in the order of the package's spine, each reduced to
// plain text; a document the spine lists again gives its text again. Without a usable package
// document, every HTML member in name order. Members are only read into memory under the zip
// package's caps, never extracted; each is read and reduced once however often it is listed, and
// the text the repeats add up to is bounded by the file's size (a few KB listed 30,000 times
// would be 99 million characters).
#include <algorithm>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "common/utf8.hpp"
#include "readers/charset.hpp"
#include "readers/extensions.hpp"
#include "readers/file_bytes.hpp"
#include "readers/labelled_read.hpp"
#include "readers/plain_text.hpp"
#include "readers/xml_events.hpp"
#include "readers/zip_package.hpp"

namespace vexo::readers {

ReadResult read_epub(const std::string& path, const ReadContext& ctx);

namespace {

const Registration kReader{ReaderEntry{"read_epub", {".epub"}, &read_epub}};

std::string_view local_name(std::string_view name) {
    const auto brace = name.rfind('}');
    return brace == std::string_view::npos ? name : name.substr(brace + 1);
}

std::string attribute_or_empty(const XmlAttributes& attributes, std::string_view name) {
    const std::string_view* value = find_attribute(attributes, name);
    return value ? std::string(*value) : std::string();
}

// A member's text is parsed as the UTF-8 it was decoded to, whatever encoding its declaration
// names (as a parser fed with decoded text does).
std::string without_declared_encoding(std::string text) {
    const std::size_t open = text.find("<?xml");
    if (open == std::string::npos || open > 3) return text;
    const std::size_t close = text.find("?>", open);
    if (close == std::string::npos) return text;
    const std::size_t at = text.find("encoding", open);
    if (at == std::string::npos || at > close) return text;
    std::size_t quote = text.find_first_of("\"'", at);
    if (quote == std::string::npos || quote > close) return text;
    const std::size_t end = text.find(text[quote], quote + 1);
    if (end == std::string::npos || end > close) return text;
    text.erase(at, end + 1 - at);
    return text;
}

// A member by the one decoding decision, with what the member declares (its XML declaration or a
// meta): books from before UTF-8 was required name Latin-1 or windows-1252, and UTF-16 is allowed.
std::string member_text(ZipPackage& zip, const std::string& name) {
    std::string bytes = zip.read(name);
    std::optional<std::string> declared = html_declared_charset(bytes);
    return decode_text(std::move(bytes), declared).text;
}

// Calls `visit` for each element's start in document order until it returns false.
template <typename Visit>
void walk_elements(std::string document, const Limits& limits, Visit visit) {
    struct Walker : XmlHandler {
        Visit& visit;
        bool done = false;
        explicit Walker(Visit& v) : visit(v) {}
        void start(std::string_view name, const XmlAttributes& attributes) override {
            if (!done) done = !visit(name, attributes);
        }
        void end() override {}
        void text(std::string_view) override {}
    } walker(visit);
    parse_xml(without_declared_encoding(std::move(document)), limits, walker);
}

std::optional<std::string> container_rootfile(ZipPackage& zip, const Limits& limits) {
    std::optional<std::string> found;
    try {
        walk_elements(member_text(zip, "META-INF/container.xml"), limits,
                      [&](std::string_view name, const XmlAttributes& attributes) {
                          if (!local_name(name).ends_with("rootfile")) return true;
                          if (const std::string_view* full = find_attribute(attributes, "full-path"))
                              found = std::string(*full);
                          return false;
                      });
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return found;
}

std::string package_document_name(ZipPackage& zip, const std::vector<std::string>& names, const Limits& limits) {
    std::optional<std::string> opf = container_rootfile(zip, limits);
    if (opf && !opf->empty()) return *opf;
    for (const auto& name : names) {
        if (name.ends_with(".opf")) return name;
    }
    return {};
}

// The spine's documents as member names, in spine order, repeats included; nothing when the
// package document is unreadable.
std::vector<std::string> spine_members(ZipPackage& zip, const std::string& opf, const Limits& limits) {
    const auto slash = opf.rfind('/');
    const std::string opf_dir = slash == std::string::npos ? "" : opf.substr(0, slash + 1);
    std::map<std::string, std::string> id_to_href;
    std::vector<std::string> idrefs;
    try {
        walk_elements(member_text(zip, opf), limits, [&](std::string_view name, const XmlAttributes& attributes) {
            const std::string_view local = local_name(name);
            if (local == "item") {
                const std::string media = attribute_or_empty(attributes, "media-type");
                if (media.find("html") == std::string::npos && media.find("xml") == std::string::npos) return true;
                const std::string id = attribute_or_empty(attributes, "id");
                const std::string href = attribute_or_empty(attributes, "href");
                if (!id.empty() && !href.empty()) id_to_href[id] = opf_dir + href;
            } else if (local == "itemref") {
                idrefs.push_back(attribute_or_empty(attributes, "idref"));
            }
            return true;
        });
    } catch (const std::exception&) {
        return {};
    }
    std::vector<std::string> members;
    for (const auto& idref : idrefs) {
        const auto it = id_to_href.find(idref);
        if (it != id_to_href.end()) members.push_back(it->second);
    }
    return members;
}

std::vector<std::string> html_members(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    for (const auto& name : names) {
        const bool html = name.ends_with(".xhtml") || name.ends_with(".html") || name.ends_with(".htm");
        if (html && name.find("META-INF") == std::string::npos) out.push_back(name);
    }
    std::sort(out.begin(), out.end());  // byte order of UTF-8 is code-point order
    out.erase(std::unique(out.begin(), out.end()), out.end());  // a name stored twice is read once
    return out;
}

// The documents the book lists but gave no text for, each named once with why, for the label: a
// chapter that inflates past what the file may cost, or that is missing or damaged, is said, not
// silently dropped.
class LeftOut {
public:
    void add(const std::string& name, const std::string& why) {
        if (named_.size() < kNamed)
            named_.push_back(bounded(name, kNameChars) + " (" + bounded(why, kWhyChars) + ")");
        ++count_;
    }
    // "" when every listed document was read, else "; left out: " and the first few named.
    std::string label_note() const {
        if (count_ == 0) return {};
        std::string note = std::string(kLeftOutNote) + text::join(named_, "; ");
        const std::size_t more = count_ - named_.size();
        if (more > 0) note += "; and " + std::to_string(more) + (more == 1 ? " more document" : " more documents");
        return note;
    }

private:
    static constexpr std::size_t kNamed = 3;
    // A member's name may be 64 KB long; three names of 40 and reasons of 100 keep the label under 500.
    static constexpr std::size_t kNameChars = 40, kWhyChars = 100;
    static std::string bounded(const std::string& words, std::size_t most) {
        const std::string clean = utf8::repaired(words);
        const std::string cut = text::code_point_substr(clean, 0, most);
        return cut.size() < clean.size() ? cut + "..." : cut;
    }
    std::vector<std::string> named_;
    std::size_t count_ = 0;
};

// Each document's text, read and reduced once however often the reading list names it; empty
// for a document that is blank, missing or unreadable, the last two told to `left_out`.
class DocumentTexts {
public:
    DocumentTexts(ZipPackage& zip, LeftOut& left_out) : zip_(zip), left_out_(left_out) {}

    const std::string& of(const std::string& name) {
        auto [known, first] = texts_.try_emplace(name);
        if (!first) return known->second;
        try {
            std::string text = strip_html(member_text(zip_, name));
            if (!text::strip(text).empty()) known->second = std::move(text);
        } catch (const std::bad_alloc&) {
            left_out_.add(name, "out of memory");
        } catch (const std::exception& error) {
            // A missing, oversized or damaged document is left out; the others are still read.
            left_out_.add(name, error.what());
        }
        return known->second;
    }

private:
    ZipPackage& zip_;
    LeftOut& left_out_;
    std::map<std::string, std::string> texts_;
};

ReadResult read_epub_guarded(const std::string& path, const ReadContext& ctx) {
    const std::string bytes = file_bytes_or_throw(path, ctx.limits.max_file_bytes);
    // Every inflated byte is parsed: the members may inflate only what a file of this size may cost.
    ZipPackage zip(bytes, ctx.limits, work_budget_bytes(bytes.size()));
    const std::vector<std::string> names = zip.names();
    const std::string opf = package_document_name(zip, names, ctx.limits);
    std::vector<std::string> reading = opf.empty() ? std::vector<std::string>() : spine_members(zip, opf, ctx.limits);
    if (reading.empty()) reading = html_members(names);
    TextBudget budget(text_budget_bytes(bytes.size(), ctx.limits), "book");
    LeftOut left_out;
    DocumentTexts documents(zip, left_out);
    std::string out;
    for (const auto& name : reading) {
        const std::string& text = documents.of(name);
        if (text.empty()) continue;
        const std::string_view separator = out.empty() ? "" : "\n\n";
        budget.charge(separator.size() + text.size());
        out.append(separator).append(text);
    }
    if (out.empty()) return {"", "epub_empty" + left_out.label_note()};
    return {std::move(out), "epub" + left_out.label_note()};
}

}  // namespace

ReadResult read_epub(const std::string& path, const ReadContext& ctx) {
    return labelled_read("epub", [&] { return read_epub_guarded(path, ctx); });
}

}  // namespace vexo::readers
