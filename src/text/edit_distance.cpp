/*
 * Computes edit distances between texts by dynamic programming and scales them to similarities.
 * UTF-8 input is first decoded to one element per scalar, so "ä" counts as one character and not
 * as two bytes. The u32string_view overloads do the work; the UTF-8 ones decode and forward, and
 * the similarity functions also use the decoded lengths.
 */
#include "dovar/text/edit_distance.hpp"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include "dovar/common/utf8.hpp"

namespace dovar::text {

namespace {

std::u32string decode(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const auto step = utf8_decode_step(text, pos);
        out.push_back(step.scalar);
        pos += step.length;
    }
    return out;
}

double similarity(std::size_t distance, std::size_t a, std::size_t b) {
    const std::size_t longer = std::max(a, b);
    // Avoids 0 / 0. Otherwise the distance is at most the longer length, so the result stays
    // between 0 and 1: distance 3 with lengths 6 and 7 gives 1 − 3/7, about 0.57.
    if (longer == 0) return 1.0;
    return 1.0 - static_cast<double>(distance) / static_cast<double>(longer);
}

}  // namespace

std::size_t levenshtein_distance(std::u32string_view a, std::u32string_view b) {
    // Two rows: row[j] is the distance between the first i of a and the first j of b.
    std::vector<std::size_t> prev(b.size() + 1), row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            row[j] = std::min({prev[j] + 1, row[j - 1] + 1, prev[j - 1] + cost});
        }
        std::swap(prev, row);
    }
    // The last swap left the newest row in prev; with an empty a the loop never ran and this is
    // the initial b.size().
    return prev[b.size()];
}

std::size_t damerau_levenshtein_distance(std::u32string_view a, std::u32string_view b) {
    // The full table with a border row and column of "infinity", and for each
    // character the last row of a in which it occurred: a transposition may
    // then span any edits made between the two swapped characters.
    const std::size_t n = a.size();
    const std::size_t m = b.size();
    // No real distance exceeds n + m, so a transposition without an earlier partner, which reads
    // the border, cannot lower the minimum.
    const std::size_t infinity = n + m;
    const std::size_t width = m + 2;
    // Indices are shifted by one for the border: at(i + 1, j + 1) belongs to the first i and first
    // j characters.
    std::vector<std::size_t> d((n + 2) * width);
    auto at = [&](std::size_t i, std::size_t j) -> std::size_t& { return d[i * width + j]; };
    at(0, 0) = infinity;
    for (std::size_t i = 0; i <= n; ++i) {
        at(i + 1, 0) = infinity;
        at(i + 1, 1) = i;
    }
    for (std::size_t j = 0; j <= m; ++j) {
        at(0, j + 1) = infinity;
        at(1, j + 1) = j;
    }
    std::unordered_map<char32_t, std::size_t> last_row;
    for (std::size_t i = 1; i <= n; ++i) {
        std::size_t last_match_col = 0;
        for (std::size_t j = 1; j <= m; ++j) {
            const auto found = last_row.find(b[j - 1]);
            const std::size_t i1 = found == last_row.end() ? 0 : found->second;
            // Read before a match in this column updates it: j1 must stay below j, or the unsigned
            // j - j1 - 1 would wrap.
            const std::size_t j1 = last_match_col;
            std::size_t cost = 1;
            if (a[i - 1] == b[j - 1]) {
                cost = 0;
                last_match_col = j;
            }
            // The last candidate is the transposition. For "ca" and "abc" at i = 2, j = 3, both i1
            // and j1 are 1, so it costs 0 + 0 + 1 + 1 = 2: one swap and the inserted "b".
            at(i + 1, j + 1) = std::min({at(i, j) + cost, at(i + 1, j) + 1, at(i, j + 1) + 1,
                                         at(i1, j1) + (i - i1 - 1) + 1 + (j - j1 - 1)});
        }
        // Recorded after the row is done, so i1 refers to an earlier row and i - i1 - 1 cannot
        // wrap.
        last_row[a[i - 1]] = i;
    }
    return at(n + 1, m + 1);
}

std::size_t levenshtein_distance(std::string_view a, std::string_view b) {
    return levenshtein_distance(std::u32string_view{decode(a)}, std::u32string_view{decode(b)});
}

std::size_t damerau_levenshtein_distance(std::string_view a, std::string_view b) {
    return damerau_levenshtein_distance(std::u32string_view{decode(a)}, std::u32string_view{decode(b)});
}

double levenshtein_similarity(std::string_view a, std::string_view b) {
    const auto x = decode(a);
    const auto y = decode(b);
    return similarity(levenshtein_distance(std::u32string_view{x}, std::u32string_view{y}), x.size(), y.size());
}

double damerau_levenshtein_similarity(std::string_view a, std::string_view b) {
    const auto x = decode(a);
    const auto y = decode(b);
    return similarity(damerau_levenshtein_distance(std::u32string_view{x}, std::u32string_view{y}), x.size(),
                      y.size());
}

}  // namespace dovar::text
