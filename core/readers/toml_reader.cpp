// TOML files as key-chain entries, over toml++. Its tables keep keys sorted; the entries follow
// the document, so members are put back in the order their keys first appear in the file.
#include "readers/build_options.hpp"

#if VEXO_HAVE_TOMLPLUSPLUS
#include <toml++/toml.h>
#endif

#include <algorithm>

#include "common/utf8.hpp"
#include "readers/extensions.hpp"
#include "readers/flatten.hpp"
#include "readers/plain_text.hpp"
#include "readers/text_fallback.hpp"
#include "readers/value_text.hpp"

namespace vexo::readers {

ReadResult read_toml(const std::string& path, const ReadContext& ctx);

namespace {

const Registration kReader{ReaderEntry{"read_toml", {".toml"}, &read_toml}};

#if VEXO_HAVE_TOMLPLUSPLUS

std::string scalar_text(const toml::node& node) {
    if (const auto* s = node.as_string()) return s->get();
    if (const auto* i = node.as_integer()) return std::to_string(i->get());
    if (const auto* f = node.as_floating_point()) return float_text(f->get());
    if (const auto* b = node.as_boolean()) return b->get() ? "True" : "False";
    const auto time_of = [](const toml::time& t) {
        // The host keeps microseconds and drops finer digits.
        return time_text(t.hour, t.minute, t.second, t.nanosecond / 1000);
    };
    if (const auto* d = node.as_date()) return date_text(d->get().year, d->get().month, d->get().day);
    if (const auto* t = node.as_time()) return time_of(t->get());
    if (const auto* dt = node.as_date_time()) {
        const auto& v = dt->get();
        std::string out = date_text(v.date.year, v.date.month, v.date.day) + " " + time_of(v.time);
        if (v.offset) out += offset_text(v.offset->minutes);
        return out;
    }
    return {};
}

// Members of a table in the order their keys stand in the file.
std::vector<std::pair<const toml::key*, const toml::node*>> ordered_members(const toml::table& table) {
    std::vector<std::pair<const toml::key*, const toml::node*>> members;
    members.reserve(table.size());
    for (auto it = table.begin(); it != table.end(); ++it) members.emplace_back(&it->first, &it->second);
    std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) {
        const auto& pa = a.first->source().begin;
        const auto& pb = b.first->source().begin;
        return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
    });
    return members;
}

// The document's entries, from a walk with one cursor per open table or array (no recursion):
// the same entries a value tree would flatten to, without building one.
std::string flatten_document(const toml::table& root, std::uint64_t max_bytes) {
    struct Cursor {
        const toml::array* array = nullptr;
        std::vector<std::pair<const toml::key*, const toml::node*>> members;
        std::size_t next = 0;
        std::size_t prefix_length = 0;
    };
    std::string out, prefix;
    bool any = false;
    std::vector<Cursor> open;
    auto visit = [&](const toml::node& node) {
        if (const auto* table = node.as_table()) {
            if (open.size() >= kMaxValueDepth) throw FlattenError("nesting too deep");
            open.push_back({nullptr, ordered_members(*table), 0, prefix.size()});
        } else if (const auto* array = node.as_array()) {
            if (open.size() >= kMaxValueDepth) throw FlattenError("nesting too deep");
            open.push_back({array, {}, 0, prefix.size()});
        } else {
            const std::string text = scalar_text(node);
            if (is_blank(text)) return;
            if (out.size() + prefix.size() + text.size() + 1 > max_bytes)
                throw FlattenError("flattened text would exceed " + std::to_string(max_bytes) + " bytes");
            if (any) out.push_back('\n');
            any = true;
            out += prefix;
            out += text;
        }
    };
    visit(root);
    while (!open.empty()) {
        Cursor& top = open.back();
        prefix.resize(top.prefix_length);
        const std::size_t count = top.array ? top.array->size() : top.members.size();
        if (top.next == count) {
            open.pop_back();
            continue;
        }
        const std::size_t i = top.next++;
        const toml::node* child;
        if (top.array) {
            prefix += '[';
            prefix += std::to_string(i);
            prefix += "] ";
            child = top.array->get(i);
        } else {
            if (!prefix.empty()) prefix += '.';
            prefix += top.members[i].first->str();
            prefix += ": ";
            child = top.members[i].second;
        }
        visit(*child);
    }
    return out;
}

// Table headers and dotted keys nest tables without the parser's depth guard; tables that deep
// would be torn down recursively, so such files are refused before parsing.
bool keys_too_deep(std::string_view bytes) {
    std::size_t dots = 0;
    bool quoted = false;
    char quote = 0;
    for (const char c : bytes) {
        if (quoted) {
            if (c == quote || c == '\n') quoted = false;
            continue;
        }
        if (c == '"' || c == '\'') {
            quoted = true;
            quote = c;
        } else if (c == '.') {
            if (++dots > kMaxValueDepth) return true;
        } else if (c == '\n' || c == '=' || c == ']') {
            dots = 0;
        }
    }
    return false;
}

#endif

}  // namespace

ReadResult read_toml(const std::string& path, const ReadContext& ctx) {
#if VEXO_HAVE_TOMLPLUSPLUS
    return parsed_or_plain_text(path, ctx, [&](std::string_view bytes) -> std::optional<ReadResult> {
        if (!utf8::is_valid(bytes) || keys_too_deep(bytes)) return std::nullopt;
        const toml::table document = toml::parse(bytes, std::string_view(path));
        return ReadResult{flatten_document(document, text_budget_bytes(bytes.size(), ctx.limits)), "toml"};
    });
#else
    return read_text(path, ctx);
#endif
}

}  // namespace vexo::readers
