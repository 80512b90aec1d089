/*
 * Rates each catalog model for quality, speed and fit on the given hardware, and recommends at
 * most a few of them for the languages spoken. build_model_advice first makes a row for each
 * model, then narrows the catalog to usable candidates, and last picks among these task by task.
 * The picks for speech recognition build on one another: the primary recogniser determines the
 * weak languages, these the extra recogniser, and that one whether language identification is
 * recommended. Speeds come from measured benchmarks where there are any, else from reference
 * values or fixed defaults.
 */
#include "dovar/models/advice.hpp"

#include <algorithm>
#include <cmath>
#include <functional>

#include "dovar/common/json_writer.hpp"
#include "dovar/models/selection.hpp"

namespace dovar::models {

namespace {

constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

// The scale sets the decimals kept: 10 turns 12.34 into 12.3, and 100 keeps two places.
double round_to(double value, double scale) { return std::round(value * scale) / scale; }

bool all_roles_chat(const CatalogModel& m) {
    // all_of is true for an empty list, so a model without roles has to be ruled out first.
    return !m.roles.empty() && std::ranges::all_of(m.roles, [](const std::string& r) { return r == "llm-chat"; });
}

RatingLevel quality_level(std::uint8_t q) {
    if (q >= 3) return RatingLevel::Green;
    if (q == 2) return RatingLevel::Yellow;
    return RatingLevel::Red;
}

// NaN fails both comparisons and is red.
RatingLevel speed_level(double hour_seconds) {
    if (hour_seconds < 180) return RatingLevel::Green;
    if (hour_seconds < 600) return RatingLevel::Yellow;
    return RatingLevel::Red;
}

// The pointer leads into `measured` and is valid only as long as that map is.
const Benchmark* measured_entry(const BenchmarkMap& measured, const std::string& id) {
    const auto it = measured.find(id);
    return it == measured.end() ? nullptr : &it->second;
}

// What the recommendation looks at of one usable model.
struct Candidate {
    const CatalogModel* model;
    double hour_seconds;  // unrounded
};

// The highest catalog "quality" among those passing the filter; the later one on a tie.
const CatalogModel* best_by_quality(const std::vector<Candidate>& candidates,
                                    const std::function<bool(const CatalogModel&)>& keep) {
    const CatalogModel* best = nullptr;
    for (const Candidate& c : candidates) {
        if (!keep(*c.model)) continue;
        if (best == nullptr || c.model->quality >= best->quality) best = c.model;
    }
    return best;
}

// No model, or one without a row, is silently ignored. A second recommendation for the same model
// replaces the reason of the first.
void recommend(ModelAdviceMap& advice, const CatalogModel* model, AdviceReason reason) {
    if (model == nullptr) return;
    const auto it = advice.find(model->id);
    if (it == advice.end()) return;
    it->second.recommended = true;
    it->second.reason = std::move(reason);
}

}  // namespace

bool is_search_or_chat_model(const CatalogModel& model) {
    if (model.task == "embed" || model.task == "rerank") return true;
    return model.task == "llm" && all_roles_chat(model);
}

// A model without a language table has its general quality for every language. With a table, a
// language missing from it counts as 1 for an "llm" model and as 0, not supported, for other
// tasks.
std::uint8_t language_level(const CatalogModel& model, std::string_view language) {
    if (model.languageQuality.empty()) return model.quality;
    const auto it = model.languageQuality.find(language);
    if (it != model.languageQuality.end()) return it->second;
    return model.task == "llm" ? 1 : 0;
}

ModelLanguageEntry make_model_language_entry(const CatalogModel& model, std::string_view language) {
    return {model.id, language_level(model, language), is_model_installed(model.id)};
}

// The weakest supported language decides. Levels of 0 are skipped, so 3, 0 and 2 give 2; the
// result is 0 only if no language is supported. How many languages are missing shows in
// languages_covered instead.
std::uint8_t model_language_quality(const CatalogModel& model, std::span<const std::string> languages) {
    if (languages.empty() || model.languageQuality.empty()) return model.quality;
    std::uint8_t lowest = 0;
    for (const std::string& language : languages) {
        const std::uint8_t level = language_level(model, language);
        if (level != 0 && (lowest == 0 || level < lowest)) lowest = level;
    }
    return lowest;
}

std::vector<std::string> languages_covered(const CatalogModel& model, std::span<const std::string> languages) {
    std::vector<std::string> out;
    for (const std::string& language : languages) {
        // Level 2 is the bar for a language to count as served; the search for weak languages in
        // build_model_advice uses the same bar and must change with it.
        if (language_level(model, language) >= 2) out.push_back(language);
    }
    return out;
}

// Loads the benchmarks on each call. Loops should load them once and use the overload below.
double estimate_hour_seconds(const CatalogModel& model, std::string_view hardware_class) {
    return estimate_hour_seconds(model, hardware_class, load_benchmarks());
}

// For "asr" a measured factor of 0.1 gives 360 seconds. For "llm" each rate falls back on its own:
// 130 for prefill and 20 for decode give 90 + 45 = 135 seconds, and with neither known the result
// is 117 + 90 = 207. Tasks without a branch return 0, which speed_level rates green.
double estimate_hour_seconds(const CatalogModel& model, std::string_view hardware_class,
                             const BenchmarkMap& measured) {
    const Benchmark* entry = measured_entry(measured, model.id);
    if (model.task == "embed" || model.task == "rerank") {
        // Measured entries are not consulted for these two tasks.
        return reference_value(model, "embedSeconds", hardware_class).value_or(10.0);
    }
    if (model.task == "asr") {
        std::optional<double> rtf = entry != nullptr ? entry->rtf : std::nullopt;
        if (!rtf) rtf = reference_value(model, "rtf", hardware_class);
        return rtf ? *rtf * 3600 : 720.0;
    }
    if (model.task == "llm") {
        std::optional<double> prefill = entry != nullptr ? entry->prefillTps : std::nullopt;
        if (!prefill) prefill = reference_value(model, "prefillTps", hardware_class);
        std::optional<double> decode = entry != nullptr ? entry->decodeTps : std::nullopt;
        if (!decode) decode = reference_value(model, "decodeTps", hardware_class);
        return 11700.0 / prefill.value_or(100.0) + (decode ? 900.0 / *decode : 90.0);
    }
    return 0;
}

ModelAdviceMap build_model_advice(const platform::Hardware& hardware, std::span<const std::string> spoken) {
    // The candidates below point into this catalog, so it has to be held until the function
    // returns.
    const auto catalog = model_catalog();
    const BenchmarkMap measured = load_benchmarks();
    const double ram = hardware.ram_gb;

    ModelAdviceMap advice;
    // Runs parallel to the catalog by index and keeps the unrounded values, which the tie-breaks
    // by speed compare.
    std::vector<double> hours(catalog->size());
    for (std::size_t i = 0; i < catalog->size(); ++i) {
        const CatalogModel& m = (*catalog)[i];
        const double size = static_cast<double>(m.sizeBytes) / kGiB;
        hours[i] = estimate_hour_seconds(m, hardware.hardware_class, measured);
        // A 4 GiB model on 16 GB of memory takes (5.2 + 0.5) / 16, about 0.36, and is green; one
        // of 8 GiB takes 10.9 / 16, about 0.68, and is yellow. The lower bound of 1 avoids
        // dividing by zero when no memory size is known.
        const double memory_share = (size * 1.3 + 0.5) / std::max(ram, 1.0);
        // An installed model needs no further download, so a full disk does not count against it.
        const bool disk_short = hardware.free_disk_gb < size * 1.1 && !is_model_installed(m.id);

        ModelAdvice row;
        row.id = m.id;
        row.quality = quality_level(model_language_quality(m, spoken));
        row.speed = speed_level(hours[i]);
        if (disk_short || memory_share > 0.75 || ram < m.minRamGb) {
            row.fit = RatingLevel::Red;
        } else {
            row.fit = memory_share > 0.4 ? RatingLevel::Yellow : RatingLevel::Green;
        }
        row.hourSeconds = round_to(hours[i], 10);
        row.memoryShare = round_to(memory_share, 100);
        advice.insert_or_assign(m.id, std::move(row));
    }

    std::vector<Candidate> candidates;
    std::vector<CatalogModel> candidate_models;
    for (std::size_t i = 0; i < catalog->size(); ++i) {
        const CatalogModel& m = (*catalog)[i];
        // Such a model keeps its row in the advice but cannot be recommended.
        if (m.runtimePending) continue;
        const auto it = advice.find(m.id);
        // Red speed or fit rules a model out. Red quality does not, so a weak model can still be
        // picked when nothing better is usable.
        if (it == advice.end() || it->second.speed == RatingLevel::Red || it->second.fit == RatingLevel::Red) continue;
        candidates.push_back({&m, hours[i]});
        // pick_embedding_model takes whole models, hence the copies. Its pick is matched back to a
        // candidate by id.
        candidate_models.push_back(m);
    }
    auto by_task = [](std::string_view task) { return [task](const CatalogModel& m) { return m.task == task; }; };
    // This is stricter than the fit rating, which looks at minRamGb. The picks for voice activity,
    // diarisation, the dictation language model and the recognisers do not apply it.
    auto within_ram = [ram](const CatalogModel& m) { return m.recommendedRamGb <= ram; };

    // 1. Embedding.
    if (const auto embed = pick_embedding_model(candidate_models, ram)) {
        const auto it = std::ranges::find(candidates, embed->id, [](const Candidate& c) { return c.model->id; });
        if (it != candidates.end()) recommend(advice, it->model, {"models2.reason.embed", {}, ram});
    }
    // 2. Reranker.
    recommend(advice,
              best_by_quality(candidates, [&](const CatalogModel& m) { return m.task == "rerank" && within_ram(m); }),
              {"models2.reason.rerank", {}, std::nullopt});
    // 3. Chat.
    recommend(advice,
              best_by_quality(candidates,
                              [&](const CatalogModel& m) { return m.task == "llm" && all_roles_chat(m) && within_ram(m); }),
              {"ask.models.reason_chat", {}, ram});
    // 4., 5. Voice activity and diarisation.
    recommend(advice, best_by_quality(candidates, by_task("vad")), {"models2.reason.vad", {}, std::nullopt});
    recommend(advice, best_by_quality(candidates, by_task("diarization")),
              {"models2.reason.diarization", {}, std::nullopt});

    // 6. The dictation language model: language level, then quality, then speed.
    {
        const Candidate* best = nullptr;
        std::uint8_t best_level = 0;
        for (const Candidate& c : candidates) {
            if (c.model->task != "llm" || all_roles_chat(*c.model)) continue;
            const std::uint8_t level = model_language_quality(*c.model, spoken);
            // A candidate that ties on level and quality wins unless it is slower, so the later
            // one is taken when all three are equal.
            const bool better = best == nullptr || level > best_level ||
                                (level == best_level && (c.model->quality > best->model->quality ||
                                                         (c.model->quality == best->model->quality &&
                                                          !(c.hour_seconds > best->hour_seconds))));
            if (better) {
                best = &c;
                best_level = level;
            }
        }
        if (best != nullptr) recommend(advice, best->model, {"models2.reason.llm_ram", {}, ram});
    }

    // 7. The primary recogniser: languages covered, then language level, then speed.
    const Candidate* primary = nullptr;
    {
        std::size_t best_covered = 0;
        std::uint8_t best_level = 0;
        for (const Candidate& c : candidates) {
            // Only default models can be the primary recogniser; the extra one below need not be a
            // default.
            if (c.model->task != "asr" || !c.model->isDefault) continue;
            const std::size_t covered = languages_covered(*c.model, spoken).size();
            const std::uint8_t level = model_language_quality(*c.model, spoken);
            // Coverage outranks level: a model serving two spoken languages at level 2 beats one
            // serving a single language at level 3.
            const bool better = primary == nullptr || covered > best_covered ||
                                (covered == best_covered &&
                                 (level > best_level ||
                                  (level == best_level && !(c.hour_seconds > primary->hour_seconds))));
            if (better) {
                primary = &c;
                best_covered = covered;
                best_level = level;
            }
        }
    }
    // The remaining steps all depend on a primary recogniser, so without one the advice is
    // complete here.
    if (primary == nullptr) return advice;
    recommend(advice, primary->model,
              {"models2.reason.asr_primary", languages_covered(*primary->model, spoken), std::nullopt});

    // 8. Languages the primary serves badly.
    std::vector<std::string> weak;
    for (const std::string& language : spoken) {
        // If the primary has level 3 for "de" and 1 for "fr", just "fr" is weak, and the extra
        // recogniser is judged on that language alone.
        if (language_level(*primary->model, language) < 2) weak.push_back(language);
    }
    if (weak.empty()) return advice;

    // 9. An extra recogniser for them: most weak languages, then the smaller download.
    const Candidate* extra = nullptr;
    std::size_t extra_covered = 0;
    for (const Candidate& c : candidates) {
        if (&c == primary || c.model->task != "asr") continue;
        const std::size_t covered = languages_covered(*c.model, weak).size();
        // A recogniser that helps with none of the weak languages is never recommended, however
        // small it is.
        if (covered == 0) continue;
        const bool better = extra == nullptr || covered > extra_covered ||
                            (covered == extra_covered && c.model->sizeBytes <= extra->model->sizeBytes);
        if (better) {
            extra = &c;
            extra_covered = covered;
        }
    }
    if (extra == nullptr) return advice;
    recommend(advice, extra->model, {"models2.reason.asr_extra", languages_covered(*extra->model, weak), std::nullopt});

    // 10. Language identification, only when two recognisers share the work.
    for (const Candidate& c : candidates) {
        if (c.model->task == "lid") {
            recommend(advice, c.model, {"models2.reason.lid", {}, std::nullopt});
            // The first usable model in catalog order is taken, whatever its quality.
            break;
        }
    }
    return advice;
}

std::string advice_reason_json(const AdviceReason& reason) { return json::to_json(reason); }

}  // namespace dovar::models
