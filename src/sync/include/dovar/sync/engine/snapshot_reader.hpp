#pragma once
// Reading a snapshot body as it is opened, piece by piece: each element of
// its "objects" and "pending" lists is built as a value tree straight from
// the text and handed on, then dropped, so that the body never sits in
// memory as a whole and no element's text is held beside its tree.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "dovar/common/error.hpp"
#include "dovar/common/json_value.hpp"

namespace dovar::sync {

// The text lengths of a body's long strings (audio, mostly), by their place
// among all its strings, keys included: a first look at the body lets the
// reader give each its room at once instead of growing it, which would hold
// the old and the new buffer together.
class StringLengthScan {
public:
    static constexpr std::size_t kLong = 1 << 20;
    void feed(std::string_view piece);
    std::map<std::size_t, std::size_t> take() { return std::move(long_); }

private:
    bool in_string_ = false;
    bool escaped_ = false;
    std::size_t strings_ = 0;
    std::size_t length_ = 0;
    std::map<std::size_t, std::size_t> long_;
};

class SnapshotBodyReader {
public:
    // The element's place in its list and its tree, taken over.
    using Element = std::function<Status(std::size_t, json::Value)>;
    SnapshotBodyReader(Element on_object, Element on_pending);
    // Room for the long strings, as StringLengthScan found them.
    void expect_lengths(std::map<std::size_t, std::size_t> lengths) { lengths_ = std::move(lengths); }

    // E-APP-03 for text that is no JSON (or nests too deep); an error of a
    // callback as it came.
    Status feed(std::string_view piece);
    // The body ended: one object with a number "v" and an "objects" list;
    // "pending" may be missing or null. E-APP-03 otherwise.
    Status finish();

private:
    struct Frame {
        json::Value value;  // the object or array being built
        std::string key;    // of an object: the member whose value is pending
        bool streamed = false;
        std::size_t count = 0;  // elements handed on
    };
    enum class Want : std::uint8_t { Value, ValueOrEnd, KeyOrEnd, Key, Colon, CommaOrEnd, Nothing };

    Status step(std::string_view& piece);
    Status open(char c);
    Status close(char c);
    Status complete(json::Value value);
    Status end_scalar();
    Status string_piece(std::string_view& piece);
    Status bad() const;
    void start_string();

    Element on_object_;
    Element on_pending_;
    std::vector<Frame> stack_;
    Want want_ = Want::Value;
    // A string in progress: a key or a value.
    bool in_string_ = false;
    bool string_is_key_ = false;
    std::string text_;
    std::string escape_;   // after a backslash, up to "\uXXXX"
    char32_t high_ = 0;    // a high surrogate waiting for its low one
    std::string scalar_;   // a number or literal in progress
    bool in_scalar_ = false;
    std::size_t strings_ = 0;
    std::map<std::size_t, std::size_t> lengths_;
    bool objects_seen_ = false;
    bool version_seen_ = false;
    bool failed_ = false;
};

}  // namespace dovar::sync
