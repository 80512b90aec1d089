#pragma once
// Regular expressions on UTF-8 text (PCRE2 with UTF and Unicode properties:
// "\b", "\w", "\s" and "\d" follow Unicode; "(?i)" is Unicode simple case
// folding; case-sensitive unless the pattern starts with "(?i)"; no
// multi-line mode; "$" only at the very end).
//
// A compiled `Regex` is immutable and may be used from many threads at once:
// the match data belongs to each call. Fixed patterns are `LazyRegex`
// constants, compiled and JIT-compiled once on first use; patterns built at
// run time from a small set of keys (one per language) live in a
// `RegexCache`. A pattern that does not compile is simply absent and its user
// skips the step.
//
// Offsets are byte offsets into the subject. Ill-formed UTF-8 in a subject
// never matches a character class or literal but is otherwise harmless.
//
// Every match runs under finite match, depth and heap limits. A search that
// hits one counts as finding nothing there, so a runaway pattern ends the
// scan instead of hanging or crashing.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace dovar::text {

// Limits of one search (PCRE2 match limit, backtracking depth, heap in KiB).
inline constexpr std::uint32_t kRegexMatchLimit = 10'000'000;
inline constexpr std::uint32_t kRegexDepthLimit = 1'000'000;
inline constexpr std::uint32_t kRegexHeapLimitKib = 256 * 1024;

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
    // Every non-overlapping match with its groups, left to right. After an
    // empty match the next one is a non-empty match at the same place or any
    // match from the next character on, so the search never stalls or splits
    // a character.
    std::vector<Match> find_all(std::string_view subject) const;
    // Calls `visit` for every match as find_all would find them; stops early
    // when it returns false.
    void for_each_match(std::string_view subject, const std::function<bool(const Match&)>& visit) const;
    std::size_t count(std::string_view subject) const;

    // Every match replaced by `replacement`, in which "$1" or "${1}" stands
    // for a group (empty when it did not take part or does not exist), "$0"
    // for the whole match and "$$" for "$"; any other "$" stands for itself.
    // A replacement the engine cannot read is inserted as written.
    std::string replace_all(std::string_view subject, std::string_view replacement) const;
    // Every match replaced by what `make` returns for it.
    std::string replace_all_with(std::string_view subject, const std::function<std::string(const Match&)>& make) const;

private:
    struct Code;
    Regex(std::shared_ptr<const Code> code, std::string pattern, std::size_t captures);
    // Low-level search into caller-owned match data; fills `out` and returns
    // true on a match.
    bool search(std::string_view subject, std::size_t from, bool not_empty_at_start, Match& out,
                void* match_data) const;
    // The match loop behind every operation; `visit` also gets the engine's
    // match data of the match it sees.
    void scan(std::string_view subject, const std::function<bool(const Match&, void*)>& visit) const;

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

    // The Regex operations with an absent pattern as a no-op: no match, the
    // subject unchanged.
    bool is_match(std::string_view subject) const;
    std::vector<Match> find_all(std::string_view subject) const;
    std::string replace_all(std::string_view subject, std::string_view replacement) const;

private:
    std::string_view pattern_;
    mutable std::once_flag once_;
    mutable std::optional<Regex> regex_;
};

// Patterns built at run time from a small, fixed set of keys (a language, a
// kind of rule), compiled once per key and kept for the life of the process.
// Not for patterns made from user data: nothing is ever evicted.
class RegexCache {
public:
    RegexCache() = default;
    RegexCache(const RegexCache&) = delete;
    RegexCache& operator=(const RegexCache&) = delete;

    // The pattern stored under `key`; on the first request for the key,
    // `build()` gives the pattern text, which is compiled then. Null when that
    // pattern did not compile (also remembered).
    template <class Build>
    const Regex* get(std::string_view key, Build&& build) const {
        std::lock_guard lock(mutex_);
        if (auto it = entries_.find(std::string(key)); it != entries_.end()) return it->second ? &*it->second : nullptr;
        auto& slot = entries_[std::string(key)];
        slot = Regex::compile(std::string_view(std::forward<Build>(build)()));
        return slot ? &*slot : nullptr;
    }

private:
    mutable std::mutex mutex_;
    // unordered_map never moves its values, so handed-out pointers stay valid.
    mutable std::unordered_map<std::string, std::optional<Regex>> entries_;
};

// The text with a backslash in front of every ASCII character that is not a
// letter or digit, so that it matches itself inside a pattern.
std::string escape_regex(std::string_view text);
// The older name of escape_regex.
inline std::string regex_escape(std::string_view text) { return escape_regex(text); }

}  // namespace dovar::text
