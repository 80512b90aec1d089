#include "dovar/asr/matching.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace dovar::asr {

std::vector<std::size_t> solve_assignment(std::span<const double> costs, std::size_t n) {
    // The potentials method, 1-based with column 0 as the free start. Doubles,
    // so a cost near the float limit cannot overflow the reductions.
    constexpr double kInf = std::numeric_limits<double>::infinity();
    if (n == 0 || costs.size() < n * n) return {};
    auto cost = [&](std::size_t row, std::size_t col) { return costs[(row - 1) * n + (col - 1)]; };
    std::vector<double> u(n + 1, 0.0);
    std::vector<double> v(n + 1, 0.0);
    std::vector<std::size_t> row_of(n + 1, 0);  // row assigned to column j
    std::vector<std::size_t> way(n + 1, 0);
    for (std::size_t i = 1; i <= n; ++i) {
        row_of[0] = i;
        std::size_t j0 = 0;
        std::vector<double> min_v(n + 1, kInf);
        std::vector<bool> used(n + 1, false);
        do {
            used[j0] = true;
            const std::size_t i0 = row_of[j0];
            double delta = kInf;
            std::size_t j1 = 0;
            for (std::size_t j = 1; j <= n; ++j) {
                if (used[j]) continue;
                const double reduced = cost(i0, j) - u[i0] - v[j];
                if (reduced < min_v[j]) {
                    min_v[j] = reduced;
                    way[j] = j0;
                }
                // Strictly less: the first column found keeps a tie.
                if (min_v[j] < delta) {
                    delta = min_v[j];
                    j1 = j;
                }
            }
            if (j1 == 0) return {};  // only with non-finite costs
            for (std::size_t j = 0; j <= n; ++j) {
                if (used[j]) {
                    u[row_of[j]] += delta;
                    v[j] -= delta;
                } else {
                    min_v[j] -= delta;
                }
            }
            j0 = j1;
        } while (row_of[j0] != 0);
        do {
            const std::size_t j1 = way[j0];
            row_of[j0] = row_of[j1];
            j0 = j1;
        } while (j0 != 0);
    }
    std::vector<std::size_t> column_of(n, 0);
    for (std::size_t j = 1; j <= n; ++j) column_of[row_of[j] - 1] = j - 1;
    return column_of;
}

float person_score(std::span<const float> centroid, std::span<const Print> prints) {
    if (prints.empty()) return std::numeric_limits<float>::lowest();
    float best = std::numeric_limits<float>::lowest();
    for (const Print& print : prints) {
        const float score = (print.vector.empty() || print.vector.size() != centroid.size())
                                ? 0.0F
                                : cosine_similarity(centroid, print.vector);
        best = std::max(best, score);
    }
    return best;
}

float speaker_probability(float score) noexcept {
    return 1.0F / (1.0F + std::exp(-9.0F * (score - 0.5F)));
}

std::optional<Suggestion> suggestion_for_score(std::string person_id, float score) {
    if (!(score > 0.0F)) return std::nullopt;
    const float p = speaker_probability(score);
    SpeakerLevel level;
    if (p >= 0.85F) {
        level = SpeakerLevel::Recognized;
    } else if (p >= 0.6F) {
        level = SpeakerLevel::Likely;
    } else {
        return std::nullopt;
    }
    return Suggestion{std::move(person_id), std::round(p * 100.0F) / 100.0F, level};
}

std::map<std::uint32_t, Suggestion> match_speakers(
    const std::map<std::uint32_t, std::vector<float>>& centroids,
    const std::map<std::string, std::vector<Print>>& prints,
    const std::map<std::uint32_t, std::vector<std::string>>& rejected) {
    std::map<std::uint32_t, Suggestion> out;
    const std::size_t rows = centroids.size();
    const std::size_t cols = prints.size();
    const std::size_t n = std::max(rows, cols);
    if (rows == 0 || cols == 0) return out;

    std::vector<double> costs(n * n, 0.0);  // added rows and columns cost 0
    std::vector<float> scores(rows * cols, 0.0F);
    std::vector<bool> allowed(rows * cols, true);
    std::size_t r = 0;
    for (const auto& [speaker, centroid] : centroids) {
        const auto rejected_here = rejected.find(speaker);
        std::size_t c = 0;
        for (const auto& [person, person_prints] : prints) {
            const bool forbidden = rejected_here != rejected.end() &&
                                   std::ranges::find(rejected_here->second, person) != rejected_here->second.end();
            const float score = forbidden ? 0.0F : person_score(centroid, person_prints);
            scores[r * cols + c] = score;
            allowed[r * cols + c] = !forbidden;
            costs[r * n + c] = forbidden ? kForbiddenPairCost : -static_cast<double>(score);
            ++c;
        }
        ++r;
    }

    const std::vector<std::size_t> column_of = solve_assignment(costs, n);
    if (column_of.size() != n) return out;
    std::vector<const std::string*> people;
    people.reserve(cols);
    for (const auto& entry : prints) people.push_back(&entry.first);
    r = 0;
    for (const auto& entry : centroids) {
        const std::size_t c = column_of[r];
        if (c < cols && allowed[r * cols + c]) {
            if (auto suggestion = suggestion_for_score(*people[c], scores[r * cols + c])) {
                out.emplace(entry.first, std::move(*suggestion));
            }
        }
        ++r;
    }
    return out;
}

}  // namespace dovar::asr
