// YAML files as key-chain entries, over libyaml's event stream. Scalars are typed here by the
// YAML 1.1 rules of the host's safe loader; a tag outside the standard set is refused, never
// used to build an object. Anything the loader would refuse falls back to the plain text.
#include "readers/build_options.hpp"

#if VEXO_HAVE_YAML
#include <yaml.h>
#endif

#include <atomic>
#include <cmath>
#include <map>

#include "common/text.hpp"
#include "common/utf8.hpp"
#include "readers/extensions.hpp"
#include "readers/flatten.hpp"
#include "common/pcre_pattern.hpp"
#include "readers/plain_text.hpp"
#include "readers/text_fallback.hpp"
#include "readers/value_text.hpp"

namespace vexo::readers {

using text::Pattern;

// Declared ahead so the registration below can take its address.
ReadResult read_yaml(const std::string& path, const ReadContext& ctx);

namespace {

// Records whether this build has the YAML reader, with the message to show when it does not.
const Registration kCapability{"HAS_YAML", VEXO_HAVE_YAML,
                               "needs: PyYAML (this build lacks the YAML reader: install libyaml-dev, then re-run "
                               "scripts/setup.sh)"};
// Routes files ending in .yaml or .yml to read_yaml.
const Registration kReader{ReaderEntry{"read_yaml", {".yaml", ".yml"}, &read_yaml}};

#if VEXO_HAVE_YAML

// Thrown for any input the host's loader would refuse. It carries the reason out of compose.
struct Refused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Standard tags are stripped to what follows this prefix, so "tag:yaml.org,2002:int" is handled as
// "int".
const std::string kTagPrefix = "tag:yaml.org,2002:";

// A constructed scalar: its text form and whether Python would call it false.
struct Scalar {
    std::string text;
    // True for values such as an empty string, zero, null and false.
    bool falsy = false;
    // How the value compares as a map key; empty for text, which compares by itself. Other kinds
    // start with a control character, so they never meet a text key.
    std::string identity;
};

// Numbers and truth values that are equal are one key (1, 1.0 and true): they share an
// identity made from the number's value.
std::string numeric_identity(double value) {
    if (std::isnan(value)) {
        // The counter is shared by every call, and is atomic for concurrent reads. Each NaN
        // therefore gets its own identity and never collides with another key.
        static std::atomic<unsigned long> distinct{0};
        return "\x01nan" + std::to_string(distinct++);  // NaN equals nothing, not even itself
    }
    // Integral values below 2 to the 53rd are written as integers so that 1.0 gets "\x01#1", the
    // same identity construct_int gives 1 and the bool true gets. Larger or fractional values use
    // their float text.
    if (value == std::floor(value) && std::fabs(value) < 9.007199254740992e15)
        return "\x01#" + std::to_string(static_cast<long long>(value));
    return "\x01#" + float_text(value);
}

const Pattern& bool_pattern() {
    // YAML 1.1 truth words in exactly these three casings. "yEs" stays a string.
    static const Pattern p("(?:yes|Yes|YES|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF)");
    return p;
}
const Pattern& float_pattern() {
    // Every form needs a dot, a sexagesimal part, or the .inf/.nan words. "1e5" matches neither
    // this nor the int pattern and stays a string, while "1.0e+5" is a float.
    static const Pattern p(
        "(?:[-+]?(?:[0-9][0-9_]*)\\.[0-9_]*(?:[eE][-+][0-9]+)?|\\.[0-9][0-9_]*(?:[eE][-+][0-9]+)?"
        "|[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+\\.[0-9_]*|[-+]?\\.(?:inf|Inf|INF)|\\.(?:nan|NaN|NAN))");
    return p;
}
const Pattern& int_pattern() {
    static const Pattern p(
        "(?:[-+]?0b[0-1_]+|[-+]?0[0-7_]+|[-+]?(?:0|[1-9][0-9_]*)|[-+]?0x[0-9a-fA-F_]+"
        "|[-+]?[1-9][0-9_]*(?::[0-5]?[0-9])+)");
    return p;
}
const Pattern& null_pattern() {
    // The last alternative is empty, so an empty plain scalar resolves to null.
    static const Pattern p("(?:~|null|Null|NULL|)");
    return p;
}
const Pattern& timestamp_pattern() {
    static const Pattern p(
        "([0-9][0-9][0-9][0-9])-([0-9][0-9]?)-([0-9][0-9]?)"
        "(?:(?:[Tt]|[ \\t]+)([0-9][0-9]?):([0-9][0-9]):([0-9][0-9])(?:\\.([0-9]*))?"
        "(?:[ \\t]*(Z|([-+])([0-9][0-9]?)(?::([0-9][0-9]))?))?)?");
    return p;
}
const Pattern& date_only_pattern() {
    static const Pattern p("[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]");
    return p;
}

// The implicit tag of a plain scalar, by the resolvers' first characters and patterns.
std::string resolve_plain(std::string_view value) {
    // As the host's resolvers: only a value whose first character can start a typed form is
    // matched against the patterns.
    static constexpr std::string_view kTypedFirst = "yYnNtTfFoO-+0123456789.<~=";
    // An empty value passes this filter and is matched as null below. "hello" is a string at once
    // because h cannot begin a typed form.
    if (!value.empty() && kTypedFirst.find(value[0]) == std::string_view::npos) return "str";
    // These two are special only as map keys. scalar() refuses them anywhere else.
    if (value == "<<") return "merge";
    if (value == "=") return "value";
    // The order matters where patterns could overlap. Null is tried first, then bool, int, float
    // and timestamp.
    if (null_pattern().full_match(value)) return "null";
    if (bool_pattern().full_match(value)) return "bool";
    if (int_pattern().full_match(value)) return "int";
    if (float_pattern().full_match(value)) return "float";
    if (const auto m = timestamp_pattern().full(value)) {
        // The date-only form must be exactly YYYY-MM-DD; the long form allows one-digit parts.
        if (m->has(4) || date_only_pattern().full_match(value)) return "timestamp";
    }
    return "str";
}

// YAML 1.1 allows underscores between digits, so "1_000" becomes "1000".
std::string without_underscores(std::string_view value) {
    std::string out;
    for (char c : value)
        if (c != '_') out.push_back(c);
    return out;
}

// The host's limit on integer text (4300 digits): past it the host's loader fails and the file is
// read as plain text. Checked before converting, so a huge number costs one pass, not a quadratic
// base conversion.
constexpr std::size_t kMaxIntegerDigits = 4300;

// The digits of a number written in `base`, converted to decimal when the result stays within
// the limit; Refused otherwise.
std::string bounded_decimal(std::string_view digits, unsigned base) {
    // Leading zeros carry no value. An all-zero run such as "000" is just "0".
    const auto first = digits.find_first_not_of('0');
    if (first == std::string_view::npos) return "0";
    digits.remove_prefix(first);
    if (base == 10) {
        // For decimal text the length after the stripped zeros is the digit count itself.
        if (digits.size() > kMaxIntegerDigits) throw Refused("integer text longer than 4300 digits");
        return std::string(digits);
    }
    // Bits per digit of a power-of-two base; 4300 decimal digits hold at most 14284 bits.
    const std::size_t bits_per_digit = base == 16 ? 4 : base == 8 ? 3 : 1;
    // The value is at least 2 to the power (digits - 1) times the bits per digit. Past 14284 bits
    // it must have more than 4300 decimal digits, so it is refused without converting. Borderline
    // cases are settled exactly after conversion.
    if ((digits.size() - 1) * bits_per_digit > 14284) throw Refused("integer text longer than 4300 digits");
    std::string decimal = decimal_from_digits(digits, base);
    if (decimal.size() > kMaxIntegerDigits) throw Refused("integer text longer than 4300 digits");
    return decimal;
}

Scalar construct_int(std::string_view written) {
    std::string value = without_underscores(written);
    bool negative = false;
    if (!value.empty() && (value[0] == '-' || value[0] == '+')) {
        negative = value[0] == '-';
        value.erase(0, 1);
    }
    // An explicit !!int tag skips the pattern, so a lone sign can arrive here.
    if (value.empty()) throw Refused("invalid int");
    std::string digits;
    if (value == "0") {
        digits = "0";
    } else if (value.starts_with("0b")) {
        // For example, "+0b1_01" loses its underscore and sign and converts "101" to "5".
        digits = bounded_decimal(std::string_view(value).substr(2), 2);
    } else if (value.starts_with("0x")) {
        digits = bounded_decimal(std::string_view(value).substr(2), 16);
    } else if (value[0] == '0') {
        // A leading zero means octal: "017" gives "15".
        digits = bounded_decimal(std::string_view(value).substr(1), 8);
    } else if (value.find(':') != std::string::npos) {
        // Sexagesimal: 1:30 is 90.
        std::size_t start = 0;
        std::uint64_t sum = 0;
        for (;;) {
            const auto colon = value.find(':', start);
            const std::string part = value.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
            // Each part shifts the sum one base-60 place: "1:30:00" gives (1 × 60 + 30) × 60 + 0 =
            // 5400.
            sum = sum * 60 + std::stoull(part);
            if (colon == std::string::npos) break;
            start = colon + 1;
        }
        digits = std::to_string(sum);
    } else {
        digits = bounded_decimal(value, 10);
    }
    const bool zero = digits.find_first_not_of('0') == std::string::npos;
    // Zero drops any sign ("-0" is "0"). It shares "\x01#0" with false and 0.0, so they form one
    // key.
    if (zero) return {"0", true, "\x01#0"};
    std::string text = (negative ? "-" : "") + digits;
    // Matches numeric_identity for integral floats, so 26 and 26.0 are the same key.
    return {text, false, "\x01#" + text};
}

Scalar construct_float(std::string_view written) {
    // Lowercasing lets ".INF", ".NaN" and "1.0E+5" take the same paths as their lowercase forms.
    std::string value = text::lower(without_underscores(written));
    double sign = 1;
    if (!value.empty() && (value[0] == '-' || value[0] == '+')) {
        if (value[0] == '-') sign = -1;
        value.erase(0, 1);
    }
    double result;
    if (value == ".inf") {
        result = sign * INFINITY;
    } else if (value == ".nan") {
        // NaN ignores the sign.
        result = NAN;
    } else if (value.find(':') != std::string::npos) {
        double base = 1, total = 0;
        std::vector<double> parts;
        std::size_t start = 0;
        for (;;) {
            const auto colon = value.find(':', start);
            const auto piece = value.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
            const auto number = parse_python_float(piece);
            if (!number) throw Refused("invalid float");
            parts.push_back(*number);
            if (colon == std::string::npos) break;
            start = colon + 1;
        }
        // Walked from the end so the last part has weight 1, the one before 60, and so on.
        // "1:30.5" gives 30.5 + 1 × 60 = 90.5.
        for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
            total += *it * base;
            base *= 60;
        }
        result = sign * total;
    } else {
        const auto number = parse_python_float(value);
        if (!number) throw Refused("invalid float");
        result = sign * *number;
    }
    // Both 0.0 and -0.0 compare equal to zero, so both are falsy.
    return {float_text(result), result == 0, numeric_identity(result)};
}

bool valid_date(std::int64_t y, unsigned m, unsigned d) {
    static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Years 1 to 9999 are accepted, and day 0 is refused here.
    if (y < 1 || y > 9999 || m < 1 || m > 12 || d < 1) return false;
    // Gregorian rule: 2000-02-29 is accepted, and 1900-02-29 is refused because 1900 is divisible
    // by 100 but not by 400.
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return d <= kDays[m - 1] + (m == 2 && leap ? 1 : 0);
}

Scalar construct_timestamp(std::string_view value) {
    const auto m = timestamp_pattern().full(value);
    if (!m) throw Refused("invalid timestamp");
    auto number = [&](int g) { return std::stoi(std::string(m->group(value, g))); };
    const int year = number(1);
    const unsigned month = number(2), day = number(3);
    if (!valid_date(year, month, day)) throw Refused("date out of range");
    // A date alone gets its own "\x01@" identity, so it never meets a number or text key.
    if (!m->has(4)) return {date_text(year, month, day), false, "\x01@" + date_text(year, month, day)};
    const unsigned hour = number(4), minute = number(5), second = number(6);
    if (hour > 23 || minute > 59 || second > 59) throw Refused("time out of range");
    // The fraction is cut or padded to six digits as microseconds. ".5" becomes 500000, and digits
    // past the sixth are dropped.
    std::string fraction(m->group(value, 7).substr(0, 6));
    fraction.resize(6, '0');
    std::string out = date_text(year, month, day) + " " + time_text(hour, minute, second, std::stoul(fraction));
    if (m->has(9)) {
        const int hours = number(10);
        const int minutes = m->has(11) ? number(11) : 0;
        // "+5:30" gives 330 minutes. A whole day or more is refused.
        const int offset = hours * 60 + minutes;
        if (offset >= 24 * 60) throw Refused("offset out of range");
        out += offset_text(m->group(value, 9) == "-" ? -offset : offset);
    } else if (m->has(8)) {
        out += "+00:00";
    }
    return {out, false, "\x01@" + out};
}

Scalar construct_scalar(const std::string& tag, std::string_view value) {
    // An empty string is falsy, and text keys keep an empty identity so they compare by their
    // text.
    if (tag == "str") return {std::string(value), value.empty(), {}};
    if (tag == "null") return {"None", true, "\x01None"};
    if (tag == "bool") {
        const std::string lower = text::lower(value);
        if (lower == "yes" || lower == "true" || lower == "on") return {"True", false, "\x01#1"};
        if (lower == "no" || lower == "false" || lower == "off") return {"False", true, "\x01#0"};
        throw Refused("invalid bool");
    }
    if (tag == "int") return construct_int(value);
    if (tag == "float") return construct_float(value);
    if (tag == "timestamp") return construct_timestamp(value);
    // Binary text is kept as written, not decoded. Its "\x01b" identity keeps it apart from an
    // equal text key.
    if (tag == "binary") return {std::string(value), value.empty(), "\x01b" + std::string(value)};
    // Reached by any standard tag without a scalar constructor, such as "!!python/object", which
    // tag_name lets through as "python/object".
    throw Refused("could not determine a constructor for the tag");
}

struct Parser {
    yaml_parser_t parser;
    Parser() {
        // libyaml's initializer fails only when it cannot allocate, so that failure is reported as
        // bad_alloc.
        if (!yaml_parser_initialize(&parser)) throw std::bad_alloc();
    }
    ~Parser() { yaml_parser_delete(&parser); }
};

struct Event {
    yaml_event_t event;
    // Set only after a successful parse, so an event libyaml never filled is never deleted. Each
    // loop turn frees its event when it ends.
    bool held = false;
    ~Event() {
        if (held) yaml_event_delete(&event);
    }
};

// Builds the document's value tree from the event stream.
class Composer {
public:
    explicit Composer(ValueTree& tree) : tree_(tree) {}

    // Returns the root and whether the document counts as empty or false.
    std::pair<int, bool> compose(std::string_view bytes) {
        Parser p;
        yaml_parser_set_input_string(&p.parser, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
        int documents = 0;
        for (;;) {
            Event e;
            // libyaml's own problem text is passed on when it has one.
            if (!yaml_parser_parse(&p.parser, &e.event)) throw Refused(p.parser.problem ? p.parser.problem : "parse error");
            e.held = true;
            switch (e.event.type) {
                case YAML_STREAM_END_EVENT:
                    // A stream without a document has no value and counts as empty.
                    if (documents == 0) return {-1, true};
                    return {root_, root_falsy_};
                case YAML_DOCUMENT_START_EVENT:
                    // Anchors belong to one document, and a second document is refused outright.
                    if (++documents > 1) throw Refused("expected a single document in the stream");
                    anchors_.clear();
                    break;
                case YAML_ALIAS_EVENT: alias(reinterpret_cast<const char*>(e.event.data.alias.anchor)); break;
                case YAML_SCALAR_EVENT: scalar(e.event); break;
                case YAML_SEQUENCE_START_EVENT:
                    open_container(false, e.event.data.sequence_start.anchor, e.event.data.sequence_start.tag);
                    break;
                case YAML_MAPPING_START_EVENT:
                    open_container(true, e.event.data.mapping_start.anchor, e.event.data.mapping_start.tag);
                    break;
                case YAML_SEQUENCE_END_EVENT:
                case YAML_MAPPING_END_EVENT: close_container(); break;
                // Stream start, document end and other events carry nothing to build.
                default: break;
            }
        }
    }

private:
    // One per unclosed list or map. have_key is true between a map key and its value, which is
    // when the key's text, identity and merge flag are held.
    struct Open {
        int node;
        bool is_map;
        std::string anchor;
        bool have_key = false;
        std::string key;
        std::string key_identity;
        bool key_is_merge = false;
        std::vector<int> merges;  // maps merged in by "<<", in the order to apply
    };
    struct Anchor {
        int node;
        // False while its container is still open, so an alias from inside the container to itself
        // is refused.
        bool complete;
        std::string identity;  // of an anchored scalar, for its use as a key
    };

    ValueTree& tree_;
    std::vector<Open> open_;
    std::map<std::string, Anchor> anchors_;
    int root_ = -1;
    bool root_falsy_ = false;

    static std::string tag_name(const unsigned char* tag) {
        // A null tag means the node had none. "!" is the non-specific tag, which scalar() reads as
        // a string.
        if (!tag) return "";
        const std::string_view t(reinterpret_cast<const char*>(tag));
        if (t == "!") return "!";
        // Only standard tags get through, so "!python/object" is refused here.
        if (!t.starts_with(kTagPrefix)) throw Refused("could not determine a constructor for the tag " + std::string(t));
        return std::string(t.substr(kTagPrefix.size()));
    }

    void remember(const unsigned char* anchor, int node, bool complete, std::string identity = {}) {
        if (!anchor) return;
        const std::string name(reinterpret_cast<const char*>(anchor));
        // An anchor name may be defined only once in a document.
        if (anchors_.count(name)) throw Refused("found duplicate anchor " + name);
        anchors_[name] = {node, complete, std::move(identity)};
    }

    void alias(const char* name) {
        const auto it = anchors_.find(name);
        if (it == anchors_.end()) throw Refused(std::string("found undefined alias ") + name);
        if (!it->second.complete) throw Refused("a collection that contains itself cannot be read");
        const auto& node = tree_.node(it->second.node);
        // An alias to a scalar key is still usable as a key.
        const bool scalar = node.kind == ValueTree::Kind::Scalar;
        // The anchored node's index is attached again rather than a new node. An alias to a
        // container passes no key text, so attach refuses it as a key.
        attach(it->second.node, scalar ? node.text : std::string(), scalar ? it->second.identity : std::string(), false,
               false);
    }

    void scalar(const yaml_event_t& event) {
        const auto& s = event.data.scalar;
        const std::string_view value(reinterpret_cast<const char*>(s.value), s.length);
        std::string tag = tag_name(s.tag);
        const bool plain = s.style == YAML_PLAIN_SCALAR_STYLE;
        // Only an untagged plain scalar is typed by its text. Quoted text or a "!" tag is always a
        // string, so '123' is text and 123 is an int.
        if (tag.empty() || tag == "!") tag = plain && s.plain_implicit && tag.empty() ? resolve_plain(value) : "str";
        bool merge = false;
        Scalar constructed;
        // The scalar is a key when the innermost container is a map still waiting for one.
        const bool as_key = !open_.empty() && open_.back().is_map && !open_.back().have_key;
        if (tag == "merge" && as_key) {
            merge = true;
        } else if (tag == "value" && as_key) {
            constructed = {std::string(value), false, {}};
        } else if (tag == "merge" || tag == "value") {
            throw Refused("could not determine a constructor for the tag " + tag);
        } else {
            constructed = construct_scalar(tag, value);
        }
        // The node exists before remember and attach so both can refer to its index.
        const int node = tree_.add_scalar(constructed.text);
        remember(s.anchor, node, true, constructed.identity);
        attach(node, constructed.text, constructed.identity, constructed.falsy, merge);
    }

    void open_container(bool is_map, const unsigned char* anchor, const unsigned char* tag) {
        const std::string t = tag_name(tag);
        if (!t.empty() && t != "!") {
            // Sets, omaps and pairs are accepted but read as their plain map or list.
            const bool known = is_map ? (t == "map" || t == "set") : (t == "seq" || t == "omap" || t == "pairs");
            if (!known) throw Refused("could not determine a constructor for the tag " + t);
        }
        // Checked before any node is added. attach catches the alias case.
        if (!open_.empty() && open_.back().is_map && !open_.back().have_key)
            throw Refused("a list or map used as a map key cannot be read");
        // Bounds the depth of open containers so deep nesting is refused before it is built.
        if (open_.size() >= kMaxValueDepth)
            throw Refused("nesting deeper than " + std::to_string(kMaxValueDepth) + " levels");
        const int node = is_map ? tree_.add_map() : tree_.add_list();
        // Left incomplete until close_container, so a self-referencing alias is caught.
        remember(anchor, node, false);
        open_.push_back({node, is_map, anchor ? reinterpret_cast<const char*>(anchor) : "", false, {}, {}, false, {}});
    }

    void close_container() {
        // Taken off the stack first so that attach places the container in its parent, not in
        // itself.
        Open done = std::move(open_.back());
        open_.pop_back();
        // Merges are applied before the anchor is completed, so later aliases see the merged map.
        if (done.is_map && !done.merges.empty()) apply_merges(done);
        if (!done.anchor.empty()) anchors_[done.anchor].complete = true;
        const auto& node = tree_.node(done.node);
        // Emptiness only matters when the container turns out to be the root.
        const bool empty = done.is_map ? node.members.empty() : node.items.empty();
        attach(done.node, std::string(), std::string(), empty, false);
    }

    // Merged members come first; the map's own keys override them and keep their values.
    void apply_merges(const Open& done) {
        const int fresh = tree_.add_map();
        // Sources go in merges order: for "<<: [*a, *b]" the list is b then a, so a's keys are
        // written after b's.
        for (int source : done.merges)
            for (const auto& m : tree_.node(source).members) tree_.set_member(fresh, m.key, m.value, m.identity);
        for (const auto& m : tree_.node(done.node).members) tree_.set_member(fresh, m.key, m.value, m.identity);
        tree_.adopt(done.node, fresh);
    }

    // A document's first finished node becomes its root. In a list each node is appended. In a
    // map, nodes alternate as key then value: for "a: 1", "a" is held as the key and 1 becomes its
    // member.
    void attach(int node, const std::string& key_text, const std::string& identity, bool falsy, bool merge) {
        if (open_.empty()) {
            root_ = node;
            root_falsy_ = falsy;
            return;
        }
        Open& top = open_.back();
        if (!top.is_map) {
            tree_.append(top.node, node);
            return;
        }
        if (!top.have_key) {
            // Catches an alias to a list or map used as a key.
            if (tree_.node(node).kind != ValueTree::Kind::Scalar)
                throw Refused("a list or map used as a map key cannot be read");
            top.have_key = true;
            top.key = key_text;
            top.key_identity = identity;
            top.key_is_merge = merge;
            return;
        }
        top.have_key = false;
        // The value of "<<" is not stored as a member. It joins the merge sources, which are
        // applied when the map closes.
        if (top.key_is_merge) {
            add_merge(top, node);
            return;
        }
        tree_.set_member(top.node, std::move(top.key), node, std::move(top.key_identity));
    }

    void add_merge(Open& top, int value) {
        const auto& node = tree_.node(value);
        // The value may be one map, or a list whose entries must all be maps.
        if (node.kind == ValueTree::Kind::Map) {
            top.merges.push_back(value);
        } else if (node.kind == ValueTree::Kind::List) {
            // Later maps of the list count less: they are applied first.
            for (auto it = node.items.rbegin(); it != node.items.rend(); ++it) {
                if (tree_.node(*it).kind != ValueTree::Kind::Map) throw Refused("expected a mapping for merging");
                top.merges.push_back(*it);
            }
        } else {
            throw Refused("expected a mapping or list of mappings for merging");
        }
    }
};

// The document's entries; no value when the host's loader would give none (an empty or false
// document) or the bytes are not UTF-8, which are then read as plain text.
std::optional<ReadResult> yaml_entries(std::string_view bytes, const ReadContext& ctx) {
    // Bytes that are not UTF-8 are never parsed.
    if (!utf8::is_valid(bytes)) return std::nullopt;
    ValueTree tree;
    const auto [root, falsy] = Composer(tree).compose(bytes);
    // An empty stream or a falsy root gives no value.
    if (root < 0 || falsy) return std::nullopt;
    // The flattened text is bounded by a budget derived from the file's size and the limits.
    return ReadResult{flatten_values(tree, root, text_budget_bytes(bytes.size(), ctx.limits)), "yaml"};
}

#endif

}  // namespace

ReadResult read_yaml(const std::string& path, const ReadContext& ctx) {
#if VEXO_HAVE_YAML
    // The runtime flag can turn the YAML reader off even in a build that has it.
    if (!ctx.flags.has_yaml) return read_text(path, ctx);
    return parsed_or_plain_text(path, ctx, [&](std::string_view bytes) { return yaml_entries(bytes, ctx); });
#else
    // Without libyaml every YAML file is read as plain text.
    return read_text(path, ctx);
#endif
}

}  // namespace vexo::readers
