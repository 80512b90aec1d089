#pragma once
// Regular expressions on UTF-8 text (PCRE2 with UTF and Unicode properties:
// "\b", "\w", "\s" and "\d" follow Unicode; case-sensitive unless the
// pattern starts with "(?i)"; no multi-line mode; "$" only at the very end).
//
// A compiled `Regex` is immutable and may be used from many threads at once.
// Fixed patterns are `LazyRegex` constants, compiled once on first use; a
// pattern that does not compile is simply absent and its user skips the step.
//
// Offsets are byte offsets into the subject. Ill-formed UTF-8 in a subject
// never matches anything but is otherwise harmless.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dovar::text {

// One match: the whole match (group 0) and its capture groups.
class Match {
public:
    Match() = default;

    std::size_t start() const noexcept { return spans_.empty() ? 0 : spans_[0].start; }
    std::size_t end() const noexcept { return spans_.empty() ? 0 : spans_[0].end; }
    std::string_view text() const noexcept { return group(0); }

    // Number of groups, group 0 included.
    std::size_t group_count() const noexcept { return spans_.size(); }
    // Whether group i took part in the match.
    bool has_group(std::size_t i) const noexcept { return i < spans_.size() && spans_[i].set; }
    // The text of group i; empty when it did not take part.
    std::string_view group(std::size_t i) const noexcept;
    std::size_t group_start(std::size_t i) const noexcept { return has_group(i) ? spans_[i].start : 0; }
    std::size_t group_end(std::size_t i) const noexcept { return has_group(i) ? spans_[i].end : 0; }

private:
    friend class Regex;
    struct Span {
        std::size_t start = 0;
        std::size_t end = 0;
        bool set = false;
    };
    std::string_view subject_;
    std::vector<Span> spans_;
};

class Regex {
public:
    // Nothing when the pattern does not compile.
    static std::optional<Regex> compile(std::string_view pattern);

    const std::string& pattern() const noexcept { return pattern_; }
    // Capture groups, group 0 not counted.
    std::size_t capture_count() const noexcept { return captures_; }

    // Whether the pattern matches somewhere in the subject.
    bool is_match(std::string_view subject) const;
    // The leftmost match that starts at or after byte `from`; `from` must lie
    // on a character boundary. Look-behind and "\b" still see the bytes before it.
    std::optional<Match> find(std::string_view subject, std::size_t from = 0) const;
    // Every non-overlapping match, left to right. After an empty match the
    // next one is a non-empty match at the same place or any match from the
    // next character on, so the search never stalls or splits a character.
    std::vector<Match> find_all(std::string_view subject) const;
    // Calls `visit` for every match as find_all would find them; stops early
    // when it returns false.
    void for_each_match(std::string_view subject, const std::function<bool(const Match&)>& visit) const;
    std::size_t count(std::string_view subject) const;

    // Every match replaced by `replacement`, in which "$1" or "${1}" stands
    // for a group (empty when it did not take part) and "$$" for "$".
    std::string replace_all(std::string_view subject, std::string_view replacement) const;
    // Every match replaced by what `make` returns for it.
    std::string replace_all_with(std::string_view subject, const std::function<std::string(const Match&)>& make) const;

    // Expands "$1", "${1}" and "$$" of a replacement for one match.
    static void expand(const Match& match, std::string_view replacement, std::string& out);

private:
    struct Code;
    Regex(std::shared_ptr<const Code> code, std::string pattern, std::size_t captures);
    // Low-level search; fills `out` and returns true on a match.
    bool search(std::string_view subject, std::size_t from, bool not_empty_at_start, Match& out) const;

    std::shared_ptr<const Code> code_;
    std::string pattern_;
    std::size_t captures_ = 0;
};

// A fixed pattern compiled on first use, by whichever thread gets there
// first. Meant for constants with static storage duration.
class LazyRegex {
public:
    explicit constexpr LazyRegex(std::string_view pattern) noexcept : pattern_(pattern) {}
    LazyRegex(const LazyRegex&) = delete;
    LazyRegex& operator=(const LazyRegex&) = delete;

    // The compiled pattern, or null when it does not compile.
    const Regex* get() const;
    std::string_view pattern() const noexcept { return pattern_; }

private:
    std::string_view pattern_;
    mutable std::once_flag once_;
    mutable std::optional<Regex> regex_;
};

// The text with a backslash in front of every character that has a meaning
// in a pattern, so that it matches itself.
std::string regex_escape(std::string_view text);

}  // namespace dovar::text
