#define PCRE2_CODE_UNIT_WIDTH 8
#include "dovar/text/regex.hpp"

#include <pcre2.h>

#include <algorithm>
#include <cstdint>

#include "dovar/common/utf8.hpp"

namespace dovar::text {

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
        jit_stack_ = pcre2_jit_stack_create(32 * 1024, 1024 * 1024, nullptr);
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

std::size_t next_char(std::string_view s, std::size_t pos) {
    const Utf8Step step = utf8_decode_step(s, pos);
    return pos + std::max<std::size_t>(step.length, 1);
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string_view Match::group(std::size_t i) const noexcept {
    if (!has_group(i)) return {};
    return subject_.substr(spans_[i].start, spans_[i].end - spans_[i].start);
}

Regex::Regex(std::shared_ptr<const Code> code, std::string pattern, std::size_t captures)
    : code_(std::move(code)), pattern_(std::move(pattern)), captures_(captures) {}

std::optional<Regex> Regex::compile(std::string_view pattern) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    const std::uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF | PCRE2_DOLLAR_ENDONLY;
    pcre2_code* raw = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &error,
                                    &offset, nullptr);
    if (raw == nullptr) return std::nullopt;
    auto code = std::make_shared<const Code>(raw);
    // Without JIT (unsupported machine, no executable memory) the
    // interpreter runs the same pattern.
    pcre2_jit_compile(raw, PCRE2_JIT_COMPLETE);
    std::uint32_t captures = 0;
    pcre2_pattern_info(raw, PCRE2_INFO_CAPTURECOUNT, &captures);
    return Regex(std::move(code), std::string(pattern), captures);
}

bool Regex::search(std::string_view subject, std::size_t from, bool not_empty_at_start, Match& out) const {
    if (from > subject.size()) return false;
    const auto pairs = static_cast<std::uint32_t>(captures_ + 1);
    Lease lease(pairs);
    if (lease.get() == nullptr) return false;
    ThreadState& state = thread_state();
    std::uint32_t options = not_empty_at_start ? (PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED) : 0;
    const auto* data = reinterpret_cast<PCRE2_SPTR>(subject.data());
    int rc = pcre2_match(code_->code, data, subject.size(), from, options, lease.get(), state.context());
    if (rc == PCRE2_ERROR_JIT_STACKLIMIT) {
        rc = pcre2_match(code_->code, data, subject.size(), from, options | PCRE2_NO_JIT, lease.get(),
                         state.context());
    }
    // No match, and also a match or depth limit: the step finds nothing more.
    if (rc < 0) return false;

    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(lease.get());
    out.subject_ = subject;
    out.spans_.assign(pairs, Match::Span{});
    for (std::uint32_t i = 0; i < pairs; ++i) {
        const PCRE2_SIZE s = ovector[2 * i];
        const PCRE2_SIZE e = ovector[2 * i + 1];
        if (s == PCRE2_UNSET || e == PCRE2_UNSET || s > e) continue;
        out.spans_[i] = Match::Span{s, e, true};
    }
    return out.spans_[0].set;
}

bool Regex::is_match(std::string_view subject) const {
    Match m;
    return search(subject, 0, false, m);
}

std::optional<Match> Regex::find(std::string_view subject, std::size_t from) const {
    Match m;
    if (!search(subject, from, false, m)) return std::nullopt;
    return m;
}

void Regex::for_each_match(std::string_view subject, const std::function<bool(const Match&)>& visit) const {
    std::size_t pos = 0;
    bool after_empty = false;
    Match m;
    while (pos <= subject.size()) {
        if (after_empty) {
            // An empty match at pos was just reported: look for a non-empty
            // one at the same place, else step over one character.
            if (!search(subject, pos, true, m)) {
                if (pos >= subject.size()) break;
                pos = next_char(subject, pos);
                after_empty = false;
                continue;
            }
        } else if (!search(subject, pos, false, m)) {
            break;
        }
        if (!visit(m)) return;
        after_empty = m.start() == m.end();
        pos = m.end();
    }
}

std::vector<Match> Regex::find_all(std::string_view subject) const {
    std::vector<Match> out;
    for_each_match(subject, [&](const Match& m) {
        out.push_back(m);
        return true;
    });
    return out;
}

std::size_t Regex::count(std::string_view subject) const {
    std::size_t n = 0;
    for_each_match(subject, [&](const Match&) {
        ++n;
        return true;
    });
    return n;
}

void Regex::expand(const Match& match, std::string_view replacement, std::string& out) {
    for (std::size_t i = 0; i < replacement.size(); ++i) {
        const char c = replacement[i];
        if (c != '$' || i + 1 == replacement.size()) {
            out += c;
            continue;
        }
        const char next = replacement[i + 1];
        if (next == '$') {
            out += '$';
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        const bool braced = next == '{';
        if (braced) ++j;
        std::size_t group = 0;
        const std::size_t digits_at = j;
        while (j < replacement.size() && is_ascii_digit(replacement[j]) && j - digits_at < 6) {
            group = group * 10 + static_cast<std::size_t>(replacement[j] - '0');
            ++j;
        }
        const bool has_digits = j > digits_at;
        if (!has_digits || (braced && (j == replacement.size() || replacement[j] != '}'))) {
            out += c;  // not a reference: the "$" stands for itself
            continue;
        }
        if (braced) ++j;
        out.append(match.group(group));
        i = j - 1;
    }
}

std::string Regex::replace_all(std::string_view subject, std::string_view replacement) const {
    std::string out;
    out.reserve(subject.size());
    std::size_t last = 0;
    for_each_match(subject, [&](const Match& m) {
        out.append(subject.substr(last, m.start() - last));
        expand(m, replacement, out);
        last = m.end();
        return true;
    });
    out.append(subject.substr(last));
    return out;
}

std::string Regex::replace_all_with(std::string_view subject,
                                    const std::function<std::string(const Match&)>& make) const {
    std::string out;
    out.reserve(subject.size());
    std::size_t last = 0;
    for_each_match(subject, [&](const Match& m) {
        out.append(subject.substr(last, m.start() - last));
        out.append(make(m));
        last = m.end();
        return true;
    });
    out.append(subject.substr(last));
    return out;
}

const Regex* LazyRegex::get() const {
    std::call_once(once_, [this] { regex_ = Regex::compile(pattern_); });
    return regex_ ? &*regex_ : nullptr;
}

std::string regex_escape(std::string_view text) {
    constexpr std::string_view kSpecial = "\\.+*?()|[]{}^$#&-~";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (kSpecial.find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
    return out;
}

}  // namespace dovar::text
