// Wraps PCRE2 for searching and replacing in UTF-8 text. A Regex shares its compiled code between
// copies, while everything a match writes to comes from per-thread state, leased for the length of
// one call. The scan method walks over the matches and carries the listing, counting and replacing
// methods; search runs the engine once. LazyRegex compiles on first use and acts as a pattern
// without matches if that fails. The code unit width must be defined before pcre2.h is included,
// because it selects the 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "dovar/text/regex.hpp"

#include <pcre2.h>

#include <algorithm>
#include <cstdint>

#include "dovar/common/utf8.hpp"

namespace dovar::text {

// Sole owner of the compiled pattern. Copying is disabled so that it is freed once; Regex objects
// share it through a shared_ptr.
struct Regex::Code {
    pcre2_code* code = nullptr;
    explicit Code(pcre2_code* c) noexcept : code(c) {}
    Code(const Code&) = delete;
    Code& operator=(const Code&) = delete;
    ~Code() { pcre2_code_free(code); }
};

namespace {

// Per-thread matching resources. Match data is leased from a small pool so
// that a callback may run another pattern while a match is being visited.
class ThreadState {
public:
    ThreadState() {
        context_ = pcre2_match_context_create(nullptr);
        if (context_ != nullptr) {
            // These limits bound the work of patterns that backtrack heavily. Reaching one ends
            // the match with an error, which search reports as no match.
            pcre2_set_match_limit(context_, kRegexMatchLimit);
            pcre2_set_depth_limit(context_, kRegexDepthLimit);
            pcre2_set_heap_limit(context_, kRegexHeapLimitKib);
        }
        // Starts at 32 KiB and can grow to 1 MiB. One stack per thread is enough even for nested
        // patterns, since a callback runs after the engine has returned.
        jit_stack_ = pcre2_jit_stack_create(32 * 1024, 1024 * 1024, nullptr);
        // With a null callback, PCRE2 takes the last argument as the stack itself.
        if (context_ != nullptr && jit_stack_ != nullptr) pcre2_jit_stack_assign(context_, nullptr, jit_stack_);
    }
    ThreadState(const ThreadState&) = delete;
    ThreadState& operator=(const ThreadState&) = delete;
    ~ThreadState() {
        for (auto* md : pool_) pcre2_match_data_free(md);
        pcre2_match_context_free(context_);
        pcre2_jit_stack_free(jit_stack_);
    }

    pcre2_match_context* context() const noexcept { return context_; }

    // Blocks that are too small are freed on the way, so the pool moves towards larger ones. A
    // pattern with 3 groups needs 4 pairs and gets a block of at least 16; one with 20 groups
    // needs 21 and would discard a block of 16. The result is null when memory runs out, which
    // search treats as no match.
    pcre2_match_data* acquire(std::uint32_t pairs) {
        while (!pool_.empty()) {
            pcre2_match_data* md = pool_.back();
            pool_.pop_back();
            if (pcre2_get_ovector_count(md) >= pairs) return md;
            pcre2_match_data_free(md);
        }
        return pcre2_match_data_create(std::max<std::uint32_t>(pairs, 16), nullptr);
    }
    void release(pcre2_match_data* md) {
        if (md == nullptr) return;
        // Keeps at most 8 idle blocks, so deep nesting does not hold on to memory for the rest of
        // the thread's life.
        if (pool_.size() < 8) {
            pool_.push_back(md);
        } else {
            pcre2_match_data_free(md);
        }
    }

private:
    pcre2_match_context* context_ = nullptr;
    pcre2_jit_stack* jit_stack_ = nullptr;
    std::vector<pcre2_match_data*> pool_;
};

ThreadState& thread_state() {
    thread_local ThreadState state;
    return state;
}

// Returns the match data on every way out, including an exception from a callback. It must end on
// the thread that created it, because the destructor looks up the pool of the current thread.
class Lease {
public:
    explicit Lease(std::uint32_t pairs) : md_(thread_state().acquire(pairs)) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { thread_state().release(md_); }
    pcre2_match_data* get() const noexcept { return md_; }

private:
    pcre2_match_data* md_;
};

// Moves on by at least one byte even when the decoder reports length zero; otherwise scan could
// stay at the same place forever.
std::size_t next_char(std::string_view s, std::size_t pos) {
    const Utf8Step step = utf8_decode_step(s, pos);
    return pos + std::max<std::size_t>(step.length, 1);
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// An unset group gives an empty view, just like a group that matched empty text; has_group tells
// them apart. The view points into the subject, which must outlive it.
std::string_view Match::group(std::size_t i) const noexcept {
    if (!has_group(i)) return {};
    return subject_.substr(spans_[i].start, spans_[i].end - spans_[i].start);
}

Regex::Regex(std::shared_ptr<const Code> code, std::string pattern, std::size_t captures)
    : code_(std::move(code)), pattern_(std::move(pattern)), captures_(captures) {}

std::optional<Regex> Regex::compile(std::string_view pattern) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    // UCP makes classes such as \w and \b follow Unicode, broken UTF-8 in a subject is tolerated
    // instead of being an error, and $ matches only at the very end, not before a final line feed.
    const std::uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF | PCRE2_DOLLAR_ENDONLY;
    pcre2_code* raw = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &error,
                                    &offset, nullptr);
    if (raw == nullptr) return std::nullopt;
    auto code = std::make_shared<const Code>(raw);
    // Without JIT (unsupported machine, no executable memory) the
    // interpreter runs the same pattern.
    pcre2_jit_compile(raw, PCRE2_JIT_COMPLETE);
    // Does not count the whole match, which is why match data is requested for captures_ + 1
    // pairs.
    std::uint32_t captures = 0;
    pcre2_pattern_info(raw, PCRE2_INFO_CAPTURECOUNT, &captures);
    return Regex(std::move(code), std::string(pattern), captures);
}

// Runs the engine once from the given offset and copies the group positions into out. With
// not_empty_at_start, a match must begin exactly at that offset and must not be empty. The match
// data stays valid for substitute_one afterwards.
bool Regex::search(std::string_view subject, std::size_t from, bool not_empty_at_start, Match& out,
                   void* match_data) const {
    if (from > subject.size() || match_data == nullptr) return false;
    auto* md = static_cast<pcre2_match_data*>(match_data);
    ThreadState& state = thread_state();
    const std::uint32_t options = not_empty_at_start ? (PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED) : 0;
    const auto* data = reinterpret_cast<PCRE2_SPTR>(subject.data());
    int rc = pcre2_match(code_->code, data, subject.size(), from, options, md, state.context());
    if (rc == PCRE2_ERROR_JIT_STACKLIMIT) {
        // The interpreter does not use the JIT stack, so a match that ran out of it gets a second
        // attempt under the limits of the context.
        rc = pcre2_match(code_->code, data, subject.size(), from, options | PCRE2_NO_JIT, md, state.context());
    }
    // No match, and also a match, depth or heap limit: nothing found here.
    if (rc < 0) return false;

    const auto pairs = static_cast<std::uint32_t>(captures_ + 1);
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(md);
    out.subject_ = subject;
    // Resets every span, since scan reuses the same Match and a group set last time may be unset
    // now.
    out.spans_.assign(pairs, Match::Span{});
    for (std::uint32_t i = 0; i < pairs && i < pcre2_get_ovector_count(md); ++i) {
        const PCRE2_SIZE s = ovector[2 * i];
        const PCRE2_SIZE e = ovector[2 * i + 1];
        // A start beyond the end is possible when \K is used inside a lookahead; such a span stays
        // unset.
        if (s == PCRE2_UNSET || e == PCRE2_UNSET || s > e) continue;
        out.spans_[i] = Match::Span{s, e, true};
    }
    return out.spans_[0].set;
}

// Visits matches from left to right without overlap until the callback returns false. For a* on
// "baa" it reports an empty match at 0, "aa" from 1 to 3, and an empty match at 3.
void Regex::scan(std::string_view subject, const std::function<bool(const Match&, void*)>& visit) const {
    Lease lease(static_cast<std::uint32_t>(captures_ + 1));
    std::size_t pos = 0;
    bool after_empty = false;
    Match m;
    // The position may equal the size, so that an empty match at the end is found.
    while (pos <= subject.size()) {
        if (after_empty) {
            // An empty match at pos was just reported: look for a non-empty
            // one at the same place, else step over one character.
            if (!search(subject, pos, true, m, lease.get())) {
                if (pos >= subject.size()) break;
                pos = next_char(subject, pos);
                after_empty = false;
                continue;
            }
        } else if (!search(subject, pos, false, m, lease.get())) {
            break;
        }
        // The callback also receives the match data, so a replacement can use the groups without
        // searching again.
        if (!visit(m, lease.get())) return;
        after_empty = m.start() == m.end();
        pos = m.end();
    }
}

bool Regex::is_match(std::string_view subject) const {
    Lease lease(static_cast<std::uint32_t>(captures_ + 1));
    Match m;
    return search(subject, 0, false, m, lease.get());
}

std::optional<Match> Regex::find(std::string_view subject, std::size_t from) const {
    Lease lease(static_cast<std::uint32_t>(captures_ + 1));
    Match m;
    // The whole subject is passed with an offset instead of a substring, so \b and lookbehinds
    // still see the text before it.
    if (!search(subject, from, false, m, lease.get())) return std::nullopt;
    return m;
}

void Regex::for_each_match(std::string_view subject, const std::function<bool(const Match&)>& visit) const {
    scan(subject, [&](const Match& m, void*) { return visit(m); });
}

std::vector<Match> Regex::find_all(std::string_view subject) const {
    std::vector<Match> out;
    scan(subject, [&](const Match& m, void*) {
        // Copied, because scan overwrites its Match in the next round.
        out.push_back(m);
        return true;
    });
    return out;
}

std::size_t Regex::count(std::string_view subject) const {
    std::size_t n = 0;
    scan(subject, [&](const Match&, void*) {
        ++n;
        return true;
    });
    return n;
}

namespace {

// Our replacement syntax on the engine's: only numbered groups are
// references, so a "$" before anything but a digit, "{" or "$" is doubled to
// stand for itself.
std::string engine_replacement(std::string_view replacement) {
    std::string out;
    out.reserve(replacement.size() + 4);
    for (std::size_t i = 0; i < replacement.size(); ++i) {
        const char c = replacement[i];
        out += c;
        if (c != '$') continue;
        // A "$" at the very end sees the zero character here and is doubled too.
        const char next = i + 1 < replacement.size() ? replacement[i + 1] : '\0';
        if (next == '$') {
            out += '$';
            // Skips the second dollar sign, so "$$1" stays a literal dollar followed by 1 and does
            // not become a group reference.
            ++i;
        } else if (!is_ascii_digit(next) && next != '{') {
            out += '$';
        }
    }
    return out;
}

// The replacement for the match in `md`, or nothing when the engine refuses it.
bool substitute_one(const pcre2_code* code, std::string_view subject, const Match& m, pcre2_match_data* md,
                    std::string_view replacement, std::string& out) {
    // The engine reuses the match already in md and returns only the new text, not the whole
    // subject. Unset and unknown groups become empty, and a buffer that is too small makes it
    // report the size needed.
    constexpr std::uint32_t kOptions = PCRE2_SUBSTITUTE_MATCHED | PCRE2_SUBSTITUTE_REPLACEMENT_ONLY |
                                       PCRE2_SUBSTITUTE_UNSET_EMPTY | PCRE2_SUBSTITUTE_UNKNOWN_UNSET |
                                       PCRE2_SUBSTITUTE_OVERFLOW_LENGTH | PCRE2_NO_UTF_CHECK;
    // Short replacements fit here and need no allocation for a buffer.
    char small[256];
    PCRE2_SIZE length = sizeof small;
    const auto* subj = reinterpret_cast<PCRE2_SPTR>(subject.data());
    const auto* rep = reinterpret_cast<PCRE2_SPTR>(replacement.data());
    int rc = pcre2_substitute(code, subj, subject.size(), m.start(), kOptions, md, nullptr, rep, replacement.size(),
                              reinterpret_cast<PCRE2_UCHAR*>(small), &length);
    if (rc >= 0) {
        out.append(small, length);
        return true;
    }
    if (rc != PCRE2_ERROR_NOMEMORY || length == PCRE2_UNSET) return false;
    // The reported size includes a terminating zero, while the length after success does not, so
    // only big_length characters are appended.
    std::string big(length, '\0');
    PCRE2_SIZE big_length = big.size();
    rc = pcre2_substitute(code, subj, subject.size(), m.start(), kOptions, md, nullptr, rep, replacement.size(),
                          reinterpret_cast<PCRE2_UCHAR*>(big.data()), &big_length);
    if (rc < 0) return false;
    out.append(big.data(), big_length);
    return true;
}

}  // namespace

// Copies the text between matches and expands the replacement for each match. With the pattern
// (\d)x, the subject "1x2x" and the replacement "$1-", the result is "1-2-". A replacement without
// "$" skips the engine, and one that is not valid UTF-8 or that the engine refuses is inserted as
// written.
std::string Regex::replace_all(std::string_view subject, std::string_view replacement) const {
    std::string out;
    out.reserve(subject.size());
    std::size_t last = 0;
    const bool literal = replacement.find('$') == std::string_view::npos;
    const std::string engine = literal ? std::string() : engine_replacement(replacement);
    // The replacement text must be valid UTF-8 for the engine.
    const bool usable = !literal && utf8_valid(replacement);
    scan(subject, [&](const Match& m, void* md) {
        out.append(subject.substr(last, m.start() - last));
        if (!usable || !substitute_one(code_->code, subject, m, static_cast<pcre2_match_data*>(md), engine, out)) {
            out.append(replacement);
        }
        last = m.end();
        return true;
    });
    out.append(subject.substr(last));
    return out;
}

// The returned text is inserted unchanged, so "$" has no special meaning in it. The callback may
// run other patterns, because each call leases its own match data.
std::string Regex::replace_all_with(std::string_view subject,
                                    const std::function<std::string(const Match&)>& make) const {
    std::string out;
    out.reserve(subject.size());
    std::size_t last = 0;
    scan(subject, [&](const Match& m, void*) {
        out.append(subject.substr(last, m.start() - last));
        out.append(make(m));
        last = m.end();
        return true;
    });
    out.append(subject.substr(last));
    return out;
}

const Regex* LazyRegex::get() const {
    // Threads that arrive together wait for a single compilation. A pattern that does not compile
    // is remembered as such and not tried again.
    std::call_once(once_, [this] { regex_ = Regex::compile(pattern_); });
    return regex_ ? &*regex_ : nullptr;
}

bool LazyRegex::is_match(std::string_view subject) const {
    const Regex* r = get();
    return r != nullptr && r->is_match(subject);
}

std::vector<Match> LazyRegex::find_all(std::string_view subject) const {
    const Regex* r = get();
    return r != nullptr ? r->find_all(subject) : std::vector<Match>{};
}

// Without a usable pattern the result is an unchanged copy of the subject.
std::string LazyRegex::replace_all(std::string_view subject, std::string_view replacement) const {
    const Regex* r = get();
    return r != nullptr ? r->replace_all(subject, replacement) : std::string(subject);
}

// Puts a backslash before each ASCII character that is not a letter or digit, which PCRE2 reads as
// that character itself: "a+b" becomes "a\+b". Letters and digits must stay bare, since \b or \d
// would gain a meaning, and the bytes of multi-byte characters are copied as they are.
std::string escape_regex(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 4);
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        // Setting bit 0x20 maps "A" to "a", so one range check covers both cases; "[" becomes
        // 0x7B, just past "z", and stays outside.
        const bool alnum = (u >= '0' && u <= '9') || ((u | 0x20) >= 'a' && (u | 0x20) <= 'z');
        if (u < 0x80 && !alnum) out += '\\';
        out += c;
    }
    return out;
}

}  // namespace dovar::text
