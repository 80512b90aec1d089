#include "dovar/text/date_guard.hpp"

#include <array>
#include <ctime>

#include "dovar/common/utf8.hpp"
#include "dovar/text/regex.hpp"
#include "dovar/text/unicode.hpp"

namespace dovar::text {
namespace {

constinit const LazyRegex kDotted(R"(\b(\d{1,2})\.\s?(\d{1,2})\.(?:\s?\d{2,4})?)");
constinit const LazyRegex kSlashed(R"(\b(\d{1,2})/(\d{1,2})/\d{2,4}\b)");
constinit const LazyRegex kIso(R"(\b\d{4}-(\d{2})-(\d{2})\b)");
constinit const LazyRegex kDayMonthName(
    R"(\b(\d{1,2})\.?\s+(Januar|Jänner|January|Februar|February|März|March|April|Mai|May|Juni|June|Juli|July)"
    R"(|August|September|Oktober|October|November|Dezember|December)\b)");
constinit const LazyRegex kMonthNameDay(
    R"(\b(January|February|March|April|May|June|July|August|September|October|November|December))"
    R"(\s+(\d{1,2})(?:st|nd|rd|th)?\b)");

struct DatePattern {
    const LazyRegex* regex;
    std::size_t day_group;
    std::size_t month_group;
    bool month_by_name;
};

constexpr std::array<DatePattern, 5> kPatterns{{
    {&kDotted, 1, 2, false},
    {&kSlashed, 1, 2, false},
    {&kIso, 2, 1, false},
    {&kDayMonthName, 1, 2, true},
    {&kMonthNameDay, 2, 1, true},
}};

struct MonthName {
    std::string_view name;
    std::uint8_t month;
};

constexpr std::array<MonthName, 21> kMonthNames{{
    {"Januar", 1},     {"Jänner", 1},   {"January", 1},  {"Februar", 2},  {"February", 2}, {"März", 3},
    {"March", 3},      {"April", 4},    {"Mai", 5},      {"May", 5},      {"Juni", 6},     {"June", 6},
    {"Juli", 7},       {"July", 7},     {"August", 8},   {"September", 9}, {"Oktober", 10}, {"October", 10},
    {"November", 11},  {"Dezember", 12}, {"December", 12},
}};

constexpr std::uint64_t kMsPerDay = 86'400'000;
// 9999-12-31 23:59:59.999 UTC.
constexpr std::uint64_t kLastInstantMs = 253'402'300'799'999;

// An unsigned decimal of ASCII digits; "\d" also admits other scripts' digits,
// which do not count.
std::optional<unsigned> read_number(std::string_view digits) {
    if (digits.empty() || digits.size() > 4) return std::nullopt;
    unsigned value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value;
}

std::optional<unsigned> read_month_name(std::string_view name) {
    for (const MonthName& m : kMonthNames) {
        if (m.name == name) return m.month;
    }
    return std::nullopt;
}

// Calls `visit` with each maximal run of letters and digits.
template <class Visit>
bool any_word(std::string_view text, Visit visit) {
    std::size_t start = std::string_view::npos;
    for (std::size_t pos = 0; pos <= text.size();) {
        const Utf8Step step = utf8_decode_step(text, pos);
        const bool inside = pos < text.size() && step.valid && is_letter_or_digit(step.scalar);
        if (inside) {
            if (start == std::string_view::npos) start = pos;
        } else if (start != std::string_view::npos) {
            if (visit(text.substr(start, pos - start))) return true;
            start = std::string_view::npos;
        }
        if (pos == text.size()) break;
        pos += step.length;
    }
    return false;
}

std::uint64_t day_before(std::uint64_t ms) { return ms > kMsPerDay ? ms - kMsPerDay : 0; }

}  // namespace

std::vector<DateMatch> extract_dates(std::string_view text) {
    std::vector<DateMatch> out;
    for (const DatePattern& p : kPatterns) {
        const Regex* regex = p.regex->get();
        if (regex == nullptr) continue;
        regex->for_each_match(text, [&](const Match& m) {
            const std::optional<unsigned> day = read_number(m.group(p.day_group));
            const std::optional<unsigned> month =
                p.month_by_name ? read_month_name(m.group(p.month_group)) : read_number(m.group(p.month_group));
            if (day && month && *day >= 1 && *day <= 31 && *month >= 1 && *month <= 12) {
                out.push_back(DateMatch{DateKey{static_cast<std::uint8_t>(*day), static_cast<std::uint8_t>(*month)},
                                        std::string(m.text())});
            }
            return true;
        });
    }
    return out;
}

DateKey local_day_month(std::uint64_t epoch_ms) {
    const std::uint64_t ms = epoch_ms > kLastInstantMs ? 0 : epoch_ms;
    const auto seconds = static_cast<std::time_t>(ms / 1000);
    // The offset of the instant itself, so that a day on the other side of a
    // daylight-saving change stays that day.
    tzset();
    std::tm local{};
    if (localtime_r(&seconds, &local) == nullptr && gmtime_r(&seconds, &local) == nullptr) return DateKey{1, 1};
    return DateKey{static_cast<std::uint8_t>(local.tm_mday), static_cast<std::uint8_t>(local.tm_mon + 1)};
}

bool contains_word_of_pair(std::string_view text, std::string_view a, std::string_view b) {
    return any_word(text, [&](std::string_view word) { return word == a || word == b; });
}

std::vector<DateKey> relative_day_dates(std::string_view input, std::uint64_t now_ms,
                                        std::optional<std::uint64_t> recorded_ms) {
    const std::string lower = to_lowercase(input);
    std::vector<DateKey> out;
    if (contains_word_of_pair(lower, "heute", "today")) {
        out.push_back(local_day_month(now_ms));
        if (recorded_ms) out.push_back(local_day_month(*recorded_ms));
    }
    if (contains_word_of_pair(lower, "gestern", "yesterday")) {
        out.push_back(local_day_month(day_before(now_ms)));
        if (recorded_ms) out.push_back(local_day_month(day_before(*recorded_ms)));
    }
    return out;
}

std::vector<std::string> find_invented_dates(std::string_view input, std::string_view output,
                                             const std::vector<DateKey>& relative) {
    DateKeySet allowed(relative.begin(), relative.end());
    for (const DateMatch& d : extract_dates(input)) allowed.insert(d.key);
    std::vector<std::string> invented;
    for (DateMatch& d : extract_dates(output)) {
        if (!allowed.contains(d.key)) invented.push_back(std::move(d.text));
    }
    return invented;
}

Result<std::string> check_invented_dates(std::string_view input, std::string_view output, std::uint64_t now_ms,
                                         std::optional<std::uint64_t> recorded_ms) {
    const std::vector<DateKey> relative = relative_day_dates(input, now_ms, recorded_ms);
    if (!find_invented_dates(input, output, relative).empty()) return fail(ErrorCode::E_GUARD_01);
    return std::string(output);
}

std::vector<std::string> extract_digit_runs(std::string_view text) {
    std::vector<std::string> runs;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] < '0' || text[i] > '9') {
            ++i;
            continue;
        }
        const std::size_t start = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
        runs.emplace_back(text.substr(start, i - start));
    }
    return runs;
}

std::optional<std::string> next_lowercase_piece(std::string_view text, std::size_t& pos) {
    while (pos < text.size()) {
        // The next white-space-separated piece.
        std::size_t start = pos;
        while (start < text.size()) {
            const Utf8Step step = utf8_decode_step(text, start);
            if (!(step.valid && is_white_space(step.scalar))) break;
            start += step.length;
        }
        std::size_t end = start;
        while (end < text.size()) {
            const Utf8Step step = utf8_decode_step(text, end);
            if (step.valid && is_white_space(step.scalar)) break;
            end += step.length;
        }
        pos = end;
        const std::string_view core = trim_to_letters_and_digits(text.substr(start, end - start));
        if (!core.empty()) return to_lowercase(core);
    }
    return std::nullopt;
}

std::vector<std::string> split_lowercase_pieces(std::string_view text) {
    std::vector<std::string> pieces;
    std::size_t pos = 0;
    while (auto piece = next_lowercase_piece(text, pos)) pieces.push_back(std::move(*piece));
    return pieces;
}

}  // namespace dovar::text
