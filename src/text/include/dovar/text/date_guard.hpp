#pragma once
// The date guard of refined texts: an output may not name a calendar day
// that the input does not name, directly or through "heute"/"today" and
// "gestern"/"yesterday". Plus two comparison helpers of the polish check.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "dovar/common/error.hpp"

namespace dovar::text {

// Day 1..31 and month 1..12; no year, and the day is not checked against
// the month's length.
struct DateKey {
    std::uint8_t day = 0;
    std::uint8_t month = 0;

    bool operator==(const DateKey&) const = default;
};

struct DateKeyHash {
    std::size_t operator()(const DateKey& k) const noexcept { return (std::size_t{k.month} << 8) | k.day; }
};

using DateKeySet = std::unordered_set<DateKey, DateKeyHash>;

struct DateMatch {
    DateKey key;
    std::string text;  // the whole match, for reporting

    bool operator==(const DateMatch&) const = default;
};

// The dates of a text: "3.5.", "03.05.2026", "3/5/2026" (day first),
// "2026-05-03", "5. März", "March 5th". All matches of the first form come
// first, then those of the second, and so on.
std::vector<DateMatch> extract_dates(std::string_view text);

// Day and month of an epoch instant in local time, with the UTC offset in
// force at that instant. Instants after the year 9999 read as 1 January 1970.
DateKey local_day_month(std::uint64_t epoch_ms);

// Whether the text has a whole word (a maximal run of letters and digits)
// equal to `a` or to `b`; compared as written.
bool contains_word_of_pair(std::string_view text, std::string_view a, std::string_view b);

// The days that "heute"/"today" and "gestern"/"yesterday" in the input stand
// for: now and the recording instant, then the day before each; each kind of
// word adds its keys once.
std::vector<DateKey> relative_day_dates(std::string_view input, std::uint64_t now_ms,
                                        std::optional<std::uint64_t> recorded_ms);

// The matched texts of the output's dates that neither the input nor the
// relative days allow, in extraction order, repeats included.
std::vector<std::string> find_invented_dates(std::string_view input, std::string_view output,
                                             const std::vector<DateKey>& relative);

// The output unchanged, or E-GUARD-01 when it invents a date.
Result<std::string> check_invented_dates(std::string_view input, std::string_view output, std::uint64_t now_ms,
                                         std::optional<std::uint64_t> recorded_ms);

// The maximal runs of ASCII digits, in order.
std::vector<std::string> extract_digit_runs(std::string_view text);

// One piece of split_lowercase_pieces starting the search at `pos`, which
// moves past it; nothing when no piece is left.
std::optional<std::string> next_lowercase_piece(std::string_view text, std::size_t& pos);
// The white-space-separated pieces without the characters that are not
// letters or digits at their ends, lower-cased, empty ones dropped.
std::vector<std::string> split_lowercase_pieces(std::string_view text);

}  // namespace dovar::text
