/*
 * Reads a JSON snapshot body that arrives in pieces cut at arbitrary points, without building the
 * whole document. SnapshotBodyReader is a push parser: feed calls step until the piece is used up,
 * want_ says which token may come next, and stack_ holds the open containers. Elements of the
 * top-level "objects" and "pending" arrays go to callbacks as soon as they are complete, so they
 * arrive before the body is known to be valid; only a successful finish tells that.
 * StringLengthScan walks the same kind of text and records the lengths of long strings by ordinal,
 * the numbering start_string uses to reserve memory.
 */
#include "dovar/sync/engine/snapshot_reader.hpp"

#include <algorithm>
#include <utility>

#include "dovar/common/json_reader.hpp"
#include "dovar/common/utf8.hpp"

namespace dovar::sync {
namespace {

// No number or literal is longer; a longer run is no JSON we write.
constexpr std::size_t kMaxScalar = 4096;

bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
// Deliberately loose: it only finds where a run ends. Something like 12abc is gathered whole and
// left to json::parse_value in end_scalar.
bool is_scalar_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '+' ||
           c == '.';
}
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Counts raw bytes between quotes, with all state in members so that a string or escape may span
// pieces. Escapes count at their written size, so the length is never below the decoded one:
// "a\"b" counts 4 and decodes to 3 bytes.
void StringLengthScan::feed(std::string_view piece) {
    for (std::size_t i = 0; i < piece.size(); ++i) {
        if (!in_string_) {
            const std::size_t q = piece.find('"', i);
            if (q == std::string_view::npos) return;
            in_string_ = true;
            length_ = 0;
            // The loop's increment steps past the opening quote.
            i = q;
            continue;
        }
        if (escaped_) {
            escaped_ = false;
            ++length_;
            continue;
        }
        const std::size_t stop = piece.find_first_of("\\\"", i);
        if (stop == std::string_view::npos) {
            length_ += piece.size() - i;
            return;
        }
        length_ += stop - i;
        i = stop;
        if (piece[i] == '\\') {
            escaped_ = true;
            ++length_;
            continue;
        }
        // Keys are counted as well as values, so the ordinal matches only a reader that also
        // counts every string.
        if (length_ >= kLong) long_.emplace(strings_, length_);
        ++strings_;
        in_string_ = false;
    }
}

SnapshotBodyReader::SnapshotBodyReader(Element on_object, Element on_pending)
    : on_object_(std::move(on_object)), on_pending_(std::move(on_pending)) {}

// The entry is erased once used, since each ordinal comes up only once. Without an entry the text
// simply grows as it is appended.
void SnapshotBodyReader::start_string() {
    text_.clear();
    if (auto it = lengths_.find(strings_); it != lengths_.end()) {
        text_.reserve(it->second);
        lengths_.erase(it);
    }
    ++strings_;
}

Status SnapshotBodyReader::bad() const { return fail(ErrorCode::E_APP_03); }

// The first failure is sticky. That call returns the original status, which may come from a
// callback; later calls return the general error without touching the half-changed state.
Status SnapshotBodyReader::feed(std::string_view piece) {
    if (failed_) return bad();
    while (!piece.empty()) {
        if (auto s = step(piece); !s) {
            failed_ = true;
            return s;
        }
    }
    return {};
}

Status SnapshotBodyReader::finish() {
    if (failed_) return bad();
    if (in_scalar_) return bad();  // the body is an object: nothing ends in a scalar
    // A body cut off inside a string is caught here too, because want_ changes only once the
    // string closes.
    if (want_ != Want::Nothing || !objects_seen_ || !version_seen_) return bad();
    return {};
}

// Consumes at least one byte or ends a pending scalar, so the loop in feed always makes progress.
Status SnapshotBodyReader::step(std::string_view& piece) {
    if (in_string_) return string_piece(piece);
    const char c = piece.front();
    if (in_scalar_) {
        if (is_scalar_char(c)) {
            if (scalar_.size() == kMaxScalar) return bad();
            scalar_.push_back(c);
            piece.remove_prefix(1);
            return {};
        }
        // A scalar has no end mark of its own. The delimiter stays in piece, and the next step
        // handles it as a comma, bracket or space.
        if (auto s = end_scalar(); !s) return s;
        return {};  // the delimiter is looked at again
    }
    if (is_space(c)) {
        piece.remove_prefix(1);
        return {};
    }
    piece.remove_prefix(1);
    switch (want_) {
    case Want::Nothing: return bad();
    case Want::Colon:
        if (c != ':') return bad();
        want_ = Want::Value;
        return {};
    case Want::KeyOrEnd:
        if (c == '}') return close(c);
        [[fallthrough]];
    case Want::Key:
        if (c != '"') return bad();
        in_string_ = true;
        string_is_key_ = true;
        start_string();
        return {};
    case Want::CommaOrEnd:
        if (c == ',') {
            // After a comma the plain Key or Value state is used, not the OrEnd one, which is how
            // {"a":1,} and [1,] are refused.
            want_ = stack_.back().value.is_object() ? Want::Key : Want::Value;
            return {};
        }
        if (c == '}' || c == ']') return close(c);
        return bad();
    case Want::ValueOrEnd:
        if (c == ']') return close(c);
        [[fallthrough]];
    case Want::Value:
        // The body itself must be an object.
        if (stack_.empty() && c != '{') return bad();
        if (c == '{' || c == '[') return open(c);
        if (c == '"') {
            in_string_ = true;
            string_is_key_ = false;
            start_string();
            return {};
        }
        if (!is_scalar_char(c)) return bad();
        in_scalar_ = true;
        scalar_.assign(1, c);
        return {};
    }
    return bad();
}

Status SnapshotBodyReader::open(char c) {
    if (stack_.size() == json::kMaxDepth) return bad();
    Frame f;
    if (c == '{') {
        f.value = json::Value(json::Object{});
        want_ = Want::KeyOrEnd;
    } else {
        f.value = json::Value(json::Array{});
        want_ = Want::ValueOrEnd;
        // With one open frame the parent is the body itself, so a deeper member named "objects" is
        // built as ordinary data.
        if (stack_.size() == 1 && (stack_.back().key == "objects" || stack_.back().key == "pending")) {
            f.streamed = true;
            if (stack_.back().key == "objects") objects_seen_ = true;
        }
    }
    stack_.push_back(std::move(f));
    return {};
}

Status SnapshotBodyReader::close(char c) {
    Frame& top = stack_.back();
    // Refuses mismatched pairs such as [1}.
    if ((c == '}') != top.value.is_object()) return bad();
    // Moved out before the pop, which destroys the frame that top refers to.
    Frame done = std::move(top);
    stack_.pop_back();
    if (stack_.empty()) {
        const json::Value* v = done.value.find("v");
        // Only the presence of a numeric "v" is checked here, not its value.
        version_seen_ = v != nullptr && v->as_number() != nullptr;
        want_ = Want::Nothing;
        return {};
    }
    // A list handed on leaves its name behind, so that a second one is a
    // repeated member.
    return complete(done.streamed ? json::Value() : std::move(done.value));
}

// Every finished value ends here, whether scalar, string or container, and its own frame is
// already popped, so the back of the stack is its parent.
Status SnapshotBodyReader::complete(json::Value value) {
    Frame& top = stack_.back();
    want_ = Want::CommaOrEnd;
    if (json::Array* list = top.value.as_array()) {
        if (!top.streamed) {
            list->push_back(std::move(value));
            return {};
        }
        // The body's key stays "objects" or "pending" while the list is open, and so selects the
        // callback.
        const bool objects = stack_.size() == 2 && stack_.front().key == "objects";
        const Element& hand = objects ? on_object_ : on_pending_;
        return hand(top.count++, std::move(value));
    }
    json::Object& object = *top.value.as_object();
    // A failed emplace means a repeated member name, which rejects the body.
    if (!object.emplace(std::move(top.key), std::move(value)).second) return bad();
    top.key.clear();
    return {};
}

Status SnapshotBodyReader::end_scalar() {
    in_scalar_ = false;
    auto v = json::parse_value(scalar_);
    scalar_.clear();
    if (!v || v->kind() == json::Kind::Array || v->is_object() || v->is_string()) return bad();
    return complete(std::move(*v));
}

// escape_ collects a whole escape before decoding, and high_ keeps a first surrogate until its
// partner comes; both survive a piece boundary.
Status SnapshotBodyReader::string_piece(std::string_view& piece) {
    while (!piece.empty()) {
        if (!escape_.empty()) {
            escape_.push_back(piece.front());
            piece.remove_prefix(1);
            if (escape_.size() == 2 && escape_[1] != 'u') {
                static constexpr std::string_view kFrom = "\"\\/bfnrt";
                static constexpr std::string_view kTo = "\"\\/\b\f\n\r\t";
                const std::size_t at = kFrom.find(escape_[1]);
                if (at == std::string_view::npos) return bad();
                if (high_ != 0) return bad();
                text_.push_back(kTo[at]);
                escape_.clear();
            } else if (escape_.size() == 6) {
                char32_t unit = 0;
                for (std::size_t i = 2; i < 6; ++i) {
                    const int h = hex_value(escape_[i]);
                    if (h < 0) return bad();
                    unit = unit * 16 + static_cast<char32_t>(h);
                }
                escape_.clear();
                if (unit >= 0xD800 && unit <= 0xDBFF) {
                    if (high_ != 0) return bad();
                    high_ = unit;
                } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
                    if (high_ == 0) return bad();
                    utf8_append(text_, 0x10000 + ((high_ - 0xD800) << 10) + (unit - 0xDC00));
                    high_ = 0;
                } else {
                    if (high_ != 0) return bad();
                    utf8_append(text_, unit);
                }
            }
            continue;
        }
        // Plain text up to the next quote, backslash or control character.
        const auto stop = std::ranges::find_if(piece, [](char c) {
            return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
        });
        const std::size_t plain = static_cast<std::size_t>(stop - piece.begin());
        if (plain > 0 && high_ != 0) return bad();
        text_.append(piece.data(), plain);
        piece.remove_prefix(plain);
        if (piece.empty()) return {};
        const char c = piece.front();
        piece.remove_prefix(1);
        if (static_cast<unsigned char>(c) < 0x20) return bad();
        if (c == '\\') {
            escape_.assign(1, c);
            continue;
        }
        // The closing quote.
        if (high_ != 0 || !utf8_valid(text_)) return bad();
        in_string_ = false;
        if (string_is_key_) {
            stack_.back().key = std::move(text_);
            text_.clear();
            want_ = Want::Colon;
            return {};
        }
        json::Value v(std::move(text_));
        text_ = std::string();
        return complete(std::move(v));
    }
    return {};
}

}  // namespace dovar::sync
