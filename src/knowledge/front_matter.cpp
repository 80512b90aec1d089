// YAML front matter through libyaml's event stream, built into a value tree
// under a size, depth and node budget. Aliases are expanded by copy, and the
// budget counts every copied node, so an alias bomb stops at the budget.

#include <yaml.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <unordered_map>

#include "dovar/common/json_writer.hpp"
#include "dovar/knowledge/markdown_note.hpp"

namespace dovar::knowledge {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

bool is_trailing_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

// Drops trailing blanks first, carriage returns included, so CRLF text works too. Leading blanks
// stay, so an indented "---" is no delimiter, and neither is "----".
bool is_delimiter_line(std::string_view line) noexcept {
    while (!line.empty() && is_trailing_space(line.back())) line.remove_suffix(1);
    return line == "---";
}

// The empty text is not a number, so a lone "-" or "+" fails here once its sign is cut off. A base
// other than 8 or 16 is read as decimal.
bool all_digits(std::string_view s, int base) noexcept {
    if (s.empty()) return false;
    for (const char c : s) {
        const bool ok = base == 8    ? (c >= '0' && c <= '7')
                        : base == 16 ? ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))
                                     : (c >= '0' && c <= '9');
        if (!ok) return false;
    }
    return true;
}

json::Value float_value(double f) {
    json::Number n;
    n.kind = json::NumberKind::Float;
    n.f = f;
    return json::Value(std::move(n));
}

// An integer in a base; past 64 bits it becomes the nearest double.
json::Value integer_value(std::string_view digits, int base, bool negative) {
    std::uint64_t u = 0;
    const auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u, base);
    json::Number n;
    // Past 64 bits from_chars reports an error, and the digits go to the floating loop at the end.
    if (ec == std::errc() && p == digits.data() + digits.size()) {
        if (!negative) {
            n.kind = json::NumberKind::Unsigned;
            n.u = u;
            n.f = static_cast<double>(u);
            return json::Value(std::move(n));
        }
        // A negative number fits down to -2^63; a larger magnitude falls through to the double.
        // Minus zero is stored as unsigned zero, so the Negative kind holds only values below
        // zero.
        if (u <= std::uint64_t{1} << 63) {
            if (u == 0) {
                n.kind = json::NumberKind::Unsigned;
                return json::Value(std::move(n));
            }
            n.kind = json::NumberKind::Negative;
            // The magnitude 2^63 has no positive int64 counterpart, so it cannot be cast and
            // negated like the others and takes the minimum directly.
            n.i =
                u == std::uint64_t{1} << 63 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(u);
            n.f = -static_cast<double>(u);
            return json::Value(std::move(n));
        }
    }
    double f = 0;
    for (const char c : digits) {
        // Setting bit 0x20 folds A-F to a-f, so both "F" and "f" give 15. With base 16 the digits
        // "1F" build up as 1, then 1 * 16 + 15 = 31.
        const int d = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
        f = f * base + d;
    }
    return float_value(negative ? -f : f);
}

// Checks the shape before from_chars sees the text, because from_chars also takes words such as
// "inf" and "nan", which must stay text here. "1.", ".5" and "1e5" pass; "." fails for want of a
// digit, and "1e" for want of an exponent digit.
bool is_core_float(std::string_view s) noexcept {
    // [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    std::size_t int_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++int_digits;
    std::size_t frac_digits = 0;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++frac_digits;
        if (int_digits == 0 && frac_digits == 0) return false;
    } else if (int_digits == 0) {
        return false;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
        std::size_t exp_digits = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
        if (exp_digits == 0) return false;
    }
    return i == s.size();
}

// A plain, untagged scalar by the YAML 1.2 core schema; anything that is not
// null, a boolean or a number is text.
json::Value resolve_plain(std::string_view s) {
    // The empty text has to leave here, since the integer step below reads the first character
    // without a check. Only the listed spellings count, so "nULL" or "yes" ends up as text.
    if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return json::Value();
    if (s == "true" || s == "True" || s == "TRUE") return json::Value(true);
    if (s == "false" || s == "False" || s == "FALSE") return json::Value(false);
    // Octal and hexadecimal take no sign: "0o17" gives 15 and "0x1F" gives 31, while "-0x1F" fails
    // each later test and stays text. The size test keeps a bare "0o" out.
    if (s.size() > 2 && s[0] == '0' && s[1] == 'o' && all_digits(s.substr(2), 8)) {
        return integer_value(s.substr(2), 8, false);
    }
    if (s.size() > 2 && s[0] == '0' && s[1] == 'x' && all_digits(s.substr(2), 16)) {
        return integer_value(s.substr(2), 16, false);
    }
    {
        std::string_view digits = s;
        bool negative = false;
        if (digits[0] == '-' || digits[0] == '+') {
            negative = digits[0] == '-';
            digits.remove_prefix(1);
        }
        // Leading zeros do not change the base: "007" is the decimal 7.
        if (all_digits(digits, 10)) return integer_value(digits, 10, negative);
    }
    std::string_view body = s;
    bool negative = false;
    if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
        negative = body[0] == '-';
        body.remove_prefix(1);
    }
    if (body == ".inf" || body == ".Inf" || body == ".INF") {
        return float_value(negative ? -std::numeric_limits<double>::infinity()
                                    : std::numeric_limits<double>::infinity());
    }
    // This compares the whole text and not the body without its sign, so "-.nan" stays text while
    // "-.inf" is a number.
    if (s == ".nan" || s == ".NaN" || s == ".NAN") return float_value(std::numeric_limits<double>::quiet_NaN());
    if (is_core_float(s)) {
        double f = 0;
        // from_chars does not accept a leading plus sign, so it is stepped over; a minus sign is
        // left for it to read.
        const char* first = s.data() + (s[0] == '+' ? 1 : 0);
        const auto [p, ec] = std::from_chars(first, s.data() + s.size(), f);
        if (p == s.data() + s.size() && (ec == std::errc() || ec == std::errc::result_out_of_range)) {
            return float_value(f);
        }
    }
    return json::Value(std::string(s));
}

// A finished value together with the sizes an alias needs, so a copy can be charged for its nodes
// and nesting without walking it again. A scalar keeps its source text beside the resolved value,
// so a key written as 1 or true stays exactly that text.
struct Node {
    json::Value value;
    std::optional<std::string> scalar_text;  // for use as a mapping key
    std::size_t nodes = 1;
    std::size_t depth = 0;  // collections nested in it, itself included
};

// A collection that has started but not ended. A mapping gets its keys and values as separate
// nodes, and want_key tells which of the two comes next. The anchor waits here until the
// collection is complete.
struct Frame {
    bool mapping = false;
    std::string anchor;
    json::Array items;
    json::Object members;
    bool want_key = true;
    bool skip_value = false;  // the key was not a scalar
    std::string key;
    std::size_t nodes = 1;
    std::size_t depth = 1;
};

// Turns events into one value with a stack of open collections instead of recursion. A finished
// node goes to the innermost open frame, or becomes the root when none is open. Each event is
// charged to the budget before its value is stored.
class Builder {
public:
    // Stays NotMapping unless fail changes it, so read_yaml_block takes any other value as a
    // failure.
    FrontMatterStatus status = FrontMatterStatus::NotMapping;
    std::optional<Node> root;

    // False once reading must stop.
    bool on_event(const yaml_event_t& e) {
        switch (e.type) {
            case YAML_SCALAR_EVENT: {
                const std::string_view text(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
                Node n;
                // libyaml leaves plain_implicit unset for an ordinary quoted scalar, so "12" in
                // quotes stays text while a bare 12 becomes a number.
                n.value = e.data.scalar.plain_implicit ? resolve_plain(text) : json::Value(std::string(text));
                n.scalar_text = std::string(text);
                if (!count(1)) return false;
                remember(e.data.scalar.anchor, n);
                return deliver(std::move(n));
            }
            case YAML_ALIAS_EVENT: {
                // A collection enters anchors_ only when it ends, so an alias inside its own
                // anchor, as in &a [*a], finds nothing and fails instead of nesting without end.
                const auto it = anchors_.find(anchor_name(e.data.alias.anchor));
                if (it == anchors_.end()) return fail(FrontMatterStatus::YamlError);
                // Charges the whole copy before making it. A list of ten scalars counts 11 nodes,
                // so a second list of ten aliases to it counts 1 + 10 * 11 = 111.
                if (!count(it->second.nodes)) return false;
                // The copy hangs below the open collections, so both depths add up: an alias to a
                // value two levels deep inside three open collections reaches level 5. A scalar
                // has depth 0 and adds nothing.
                if (stack_.size() + it->second.depth > kFrontMatterMaxDepth) return fail(FrontMatterStatus::TooDeep);
                return deliver(Node(it->second));
            }
            case YAML_SEQUENCE_START_EVENT:
            case YAML_MAPPING_START_EVENT: {
                if (stack_.size() + 1 > kFrontMatterMaxDepth) return fail(FrontMatterStatus::TooDeep);
                if (!count(1)) return false;
                Frame f;
                f.mapping = e.type == YAML_MAPPING_START_EVENT;
                const yaml_char_t* a = f.mapping ? e.data.mapping_start.anchor : e.data.sequence_start.anchor;
                f.anchor = anchor_name(a);
                stack_.push_back(std::move(f));
                return true;
            }
            case YAML_SEQUENCE_END_EVENT:
            case YAML_MAPPING_END_EVENT: {
                if (stack_.empty()) return fail(FrontMatterStatus::YamlError);
                Frame f = std::move(stack_.back());
                stack_.pop_back();
                Node n;
                n.value = f.mapping ? json::Value(std::move(f.members)) : json::Value(std::move(f.items));
                n.nodes = f.nodes;
                n.depth = f.depth;
                // An anchor name used again replaces the earlier node, so later aliases get the
                // newest one; copies already delivered keep their old value.
                if (!f.anchor.empty()) anchors_.insert_or_assign(f.anchor, n);
                return deliver(std::move(n));
            }
            case YAML_DOCUMENT_END_EVENT:
                // Only the first document counts.
                return false;
            default:
                return true;
        }
    }

    // Drops a root that may already be set and returns false, so a caller can hand the result
    // straight on to stop the reading.
    bool fail(FrontMatterStatus s) {
        status = s;
        root.reset();
        return false;
    }

private:
    static std::string anchor_name(const yaml_char_t* a) {
        return a == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(a));
    }

    bool count(std::size_t n) {
        total_ += n;
        if (total_ > kFrontMatterMaxNodes) return fail(FrontMatterStatus::TooManyNodes);
        return true;
    }

    void remember(const yaml_char_t* anchor, const Node& n) {
        if (anchor != nullptr) anchors_.insert_or_assign(anchor_name(anchor), n);
    }

    // For a: [1, 2] the scalar a becomes the pending key, 1 and 2 go into the list's items, and
    // the finished list becomes the member's value. The mapping then ends with 1 + 1 + 3 = 5 nodes
    // and depth 2, and is delivered to an empty stack as the root.
    bool deliver(Node n) {
        if (stack_.empty()) {
            root = std::move(n);
            return true;
        }
        Frame& top = stack_.back();
        top.nodes += n.nodes;
        top.depth = std::max(top.depth, n.depth + 1);
        if (!top.mapping) {
            top.items.push_back(std::move(n.value));
            return true;
        }
        if (top.want_key) {
            top.want_key = false;
            // A list or mapping cannot be a key here. Its value is still read and counted, to keep
            // keys and values in step, and then dropped.
            top.skip_value = !n.scalar_text.has_value();
            if (n.scalar_text) top.key = std::move(*n.scalar_text);
            return true;
        }
        top.want_key = true;
        // Of two equal keys the later one wins.
        if (!top.skip_value) top.members.insert_or_assign(std::move(top.key), std::move(n.value));
        top.key.clear();
        return true;
    }

    std::vector<Frame> stack_;
    std::unordered_map<std::string, Node> anchors_;
    std::size_t total_ = 0;
};

// yaml_parser_delete frees the parser's buffers but not the struct itself, which came from new.
struct ParserDeleter {
    void operator()(yaml_parser_t* p) const noexcept {
        yaml_parser_delete(p);
        delete p;
    }
};

// Reports through out and lets no exception from the parsing escape. The body that the caller has
// set stays as it is, whatever the status.
void read_yaml_block(std::string_view yaml, FrontMatterRead& out) {
    if (yaml.size() > kFrontMatterMaxBytes) {
        out.status = FrontMatterStatus::TooLarge;
        return;
    }
    try {
        std::unique_ptr<yaml_parser_t, ParserDeleter> parser(new yaml_parser_t{});
        if (yaml_parser_initialize(parser.get()) == 0) {
            out.status = FrontMatterStatus::YamlError;
            return;
        }
        // The parser reads straight from this memory, so yaml must stay valid until the loop is
        // done.
        yaml_parser_set_input_string(parser.get(), reinterpret_cast<const unsigned char*>(yaml.data()), yaml.size());
        Builder b;
        for (;;) {
            yaml_event_t event;
            if (yaml_parser_parse(parser.get(), &event) == 0) {
                b.fail(FrontMatterStatus::YamlError);
                break;
            }
            // The type is read before the event is deleted, because yaml_event_delete clears the
            // struct.
            const bool stream_end = event.type == YAML_STREAM_END_EVENT;
            bool go_on = false;
            try {
                go_on = b.on_event(event);
            } catch (...) {
                // An event owns buffers from libyaml that no destructor frees, so they are
                // released here before the exception reaches the outer handler and becomes
                // YamlError.
                yaml_event_delete(&event);
                throw;
            }
            yaml_event_delete(&event);
            if (!go_on || stream_end) break;
        }
        if (b.status != FrontMatterStatus::NotMapping) {
            out.status = b.status;
            return;
        }
        // An empty block leaves no root, and a block holding just a list or a scalar has the wrong
        // kind of root; both give NotMapping.
        if (b.root && b.root->value.is_object()) {
            out.map = std::move(*b.root->value.as_object());
            out.status = FrontMatterStatus::Mapping;
        } else {
            out.status = FrontMatterStatus::NotMapping;
        }
    } catch (...) {
        out.map.clear();
        out.status = FrontMatterStatus::YamlError;
    }
}

// Writes a compact form that is not strict JSON: keys go out bare, without quotes or escapes, so a
// mapping of a to 1 becomes {a:1}. Only the leaves go through the JSON writer.
void render(std::string& out, const json::Value& v) {
    if (const auto* o = v.as_object()) {
        out += '{';
        bool first = true;
        for (const auto& [key, member] : *o) {
            if (!first) out += ',';
            first = false;
            out += key;
            out += ':';
            render(out, member);
        }
        out += '}';
        return;
    }
    if (const auto* a = v.as_array()) {
        out += '[';
        for (std::size_t i = 0; i < a->size(); ++i) {
            if (i > 0) out += ',';
            render(out, (*a)[i]);
        }
        out += ']';
        return;
    }
    json::Writer<std::string> w(out);
    w.value(v);
}

}  // namespace

FrontMatterRead read_front_matter(std::string_view text) {
    // The mark would stand before the dashes and hide the opening line. It is left out of the body
    // too.
    if (text.starts_with(kBom)) text.remove_prefix(kBom.size());
    FrontMatterRead out;
    // The default answer for the early returns below is the whole text as body. It is a view, so
    // the caller's text must outlive the result.
    out.body = text;
    if (!text.starts_with("---")) return out;
    const std::size_t first_end = text.find('\n');
    if (!is_delimiter_line(text.substr(0, first_end))) return out;
    if (first_end == std::string_view::npos) return out;
    const std::size_t yaml_start = first_end + 1;
    std::size_t line_start = yaml_start;
    // After a final newline line_start equals the size. The empty rest is then tested as a last
    // line and the loop breaks.
    while (line_start <= text.size()) {
        const std::size_t nl = text.find('\n', line_start);
        const std::size_t line_end = nl == std::string_view::npos ? text.size() : nl;
        if (is_delimiter_line(text.substr(line_start, line_end - line_start))) {
            // The body is set before the YAML is read, so a block that fails to parse is still cut
            // off. For "---\na: 1\n---\nhi" the block is "a: 1\n" and the body "hi".
            out.body = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
            read_yaml_block(text.substr(yaml_start, line_start - yaml_start), out);
            return out;
        }
        if (nl == std::string_view::npos) break;
        line_start = nl + 1;
    }
    // An opening line without a closing one: no front matter.
    return out;
}

// Copies the body, so the result does not depend on text staying alive. The status is dropped: a
// block that failed gives an empty map, just like a text without one.
std::pair<FrontMatter, std::string> parse_front_matter(std::string_view text) {
    FrontMatterRead r = read_front_matter(text);
    return {std::move(r.map), std::string(r.body)};
}

std::string render_front_matter_value(const json::Value& value) {
    std::string out;
    render(out, value);
    return out;
}

}  // namespace dovar::knowledge
