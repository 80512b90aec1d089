/*
 * Answers the commands for spoken languages, learned vocabulary and the brain's auto-include
 * switch. Vocabulary changes go through vocab_change, which saves the profile and answers with a
 * fresh view, so a caller sees the state after its change. The language view is computed anew on
 * each request from the catalog, the hardware advice, the installed models and the saved settings,
 * and nothing is cached here. Language and switch changes go through the settings store, whose
 * errors are passed on.
 */
#include "dovar/commands/language_commands.hpp"

#include <algorithm>
#include <utility>

#include "dovar/asr/recognizer_cache.hpp"
#include "dovar/commands/dispatch.hpp"
#include "dovar/models/catalog.hpp"
#include "dovar/models/selection.hpp"
#include "dovar/storage/settings.hpp"
#include "dovar/text/unicode.hpp"

namespace dovar::commands {
namespace {

using models::CatalogModel;

// The answer holds the settings as returned by the save, not as the caller sent them.
Outcome settings_answer(const Result<storage::Settings>& saved) {
    if (!saved) return std::unexpected(saved.error());
    return Reply::json_text(storage::settings_to_json(*saved));
}

// The profile as saved by one read-change-write, answered as its view.
Outcome vocab_change(const text::ProfileChange& change) {
    auto saved = text::update_profile(change);
    if (!saved) return std::unexpected(std::move(saved.error()));
    return json_text_answer(respond_with_vocab_view(build_vocab_view(std::move(*saved))));
}

// Takes back one learned correction. A pair counted 3 times drops to 2 and everything else stays;
// a pair counted once is erased, and the term is then forgotten too. Without a matching pair the
// term step still runs. The change reports true in every case.
Outcome vocab_undo(const std::string& term, const std::string& heard) {
    return vocab_change([&](text::Profile& p) -> Result<bool> {
        auto& list = p.replacements;
        // Both sides must match after lowercasing, because one heard word can have several
        // corrections.
        const auto pair = std::find_if(list.begin(), list.end(), [&](const text::Replacement& r) {
            return text::eq_after_lowercase(r.heard, heard) && text::eq_after_lowercase(r.corrected, term);
        });
        if (pair != list.end()) {
            const std::uint32_t before = pair->count;
            // The count is unsigned, so the guard keeps 0 from wrapping round to a huge number.
            pair->count = before > 0 ? before - 1 : 0;
            if (before >= 2) return true;
            list.erase(pair);
        }
        // A term typed in by hand is not among the learned ones and stays.
        auto same = [&](const std::string& t) { return text::eq_after_lowercase(t, term); };
        // Membership in learned decides whether the term is also taken out of terms; erasing from
        // terms alone would drop entries typed in by hand.
        if (std::ranges::any_of(p.learned, same)) {
            std::erase_if(p.learned, same);
            std::erase_if(p.terms, same);
        }
        return true;
    });
}

// Without a heard word all replacements go; with one, every pair for that word goes, whatever it
// was corrected to. The learned terms are left alone, unlike in vocab_undo.
Outcome vocab_remove(const std::optional<std::string>& heard) {
    return vocab_change([&](text::Profile& p) -> Result<bool> {
        if (!heard) {
            p.replacements.clear();
        } else {
            std::erase_if(p.replacements,
                          [&](const text::Replacement& r) { return text::eq_after_lowercase(r.heard, *heard); });
        }
        return true;
    });
}

Outcome languages_set(std::vector<std::string> languages) {
    // Codes are trimmed and lowercased before saving, so " DE " is stored as "de". Duplicates and
    // unknown codes are not filtered here.
    for (std::string& code : languages) code = text::to_lowercase(text::trim_white_space(code));
    return settings_answer(storage::update_settings(
        [&languages](storage::Settings& s) { s.spokenLanguages = std::move(languages); }));
}

Outcome vocab_learning_set(bool enabled) {
    // The save has to come before the view is built, since build_vocab_view reads the switch back
    // from the current settings.
    auto saved = storage::update_settings([enabled](storage::Settings& s) { s.learnFromEdits = enabled; });
    if (!saved) return std::unexpected(std::move(saved.error()));
    return json_text_answer(respond_with_vocab_view(build_vocab_view(text::load_profile())));
}

models::ModelLanguageEntry entry_for(const CatalogModel& model, std::string_view language) {
    return models::make_model_language_entry(model, language);
}

}  // namespace

// Takes the profile by value so that its lists can be moved into the view.
VocabView build_vocab_view(text::Profile profile) {
    VocabView view;
    view.learned = std::move(profile.learned);
    view.replacements = std::move(profile.replacements);
    // Newest first by lastMs; the stable sort leaves pairs with equal times in the profile's
    // order.
    std::ranges::stable_sort(view.replacements, std::ranges::greater{}, &text::Replacement::lastMs);
    view.learnFromEdits = storage::get_current_settings().learnFromEdits;
    return view;
}

Result<std::string> respond_with_vocab_view(Result<VocabView> view) {
    if (!view) return std::unexpected(std::move(view.error()));
    return json::to_json(*view);
}

// Works in passes: sort the catalog into recommended, fitting and installed models, build one row
// per spoken language, collect the codes on offer, then total what is missing.
LanguageModelsView build_language_models_view() {
    const platform::Hardware hardware = models::machine_hardware();
    LanguageModelsView view;
    view.spoken = storage::get_current_settings().spokenLanguages;
    const models::ModelAdviceMap advice = models::build_model_advice(hardware, view.spoken);
    const auto catalog = models::model_catalog();

    // A model without advice gives nullptr and so counts as neither recommended nor fitting,
    // though it may still be installed.
    auto advice_of = [&advice](const CatalogModel& m) -> const models::ModelAdvice* {
        const auto it = advice.find(m.id);
        return it == advice.end() ? nullptr : &it->second;
    };
    // These pointers refer into *catalog, so catalog must be held until the function ends.
    // fitting_asr holds copies because it is passed on as a list of models.
    std::vector<const CatalogModel*> recommended;  // R, in catalog order
    std::vector<CatalogModel> fitting_asr;         // C, in catalog order
    std::vector<const CatalogModel*> installed_asr;
    for (const CatalogModel& m : *catalog) {
        const models::ModelAdvice* a = advice_of(m);
        if (a != nullptr && a->recommended && !models::is_search_or_chat_model(m)) recommended.push_back(&m);
        if (m.task != "asr") continue;
        if (a != nullptr && a->fit != models::RatingLevel::Red) fitting_asr.push_back(m);
        if (models::is_model_installed(m.id)) installed_asr.push_back(&m);
    }
    // Because recommended keeps the catalog's order, the first hit is the earliest model of that
    // task.
    auto first_of_task = [&recommended](std::string_view task) -> const CatalogModel* {
        const auto it = std::ranges::find_if(recommended, [task](const CatalogModel* m) { return m->task == task; });
        return it == recommended.end() ? nullptr : *it;
    };
    const CatalogModel* preferred_asr = first_of_task("asr");
    const CatalogModel* preferred_llm = first_of_task("llm");
    std::optional<CatalogModel> installed_llm = models::select_model_for_role("llm-quality");
    // The role can name a model that is not installed; it must not appear in the rows as the one
    // in use.
    if (installed_llm && !models::is_model_installed(installed_llm->id)) installed_llm.reset();

    for (const std::string& language : view.spoken) {
        LanguageRow row;
        row.code = language;
        const CatalogModel* best = nullptr;
        std::uint8_t best_level = 0;
        for (const CatalogModel* m : installed_asr) {
            // Level 0 means the model does not serve the language. With levels 2, 3 and 3 the
            // third model wins.
            const std::uint8_t level = models::language_level(*m, language);
            // On equal quality the later one in the catalog.
            if (level > 0 && level >= best_level) best = m, best_level = level;
        }
        if (best != nullptr) row.asr = entry_for(*best, language);
        if (installed_llm) row.llm = entry_for(*installed_llm, language);
        // The recommendation is chosen among models that fit the machine, installed or not, so it
        // can differ from row.asr.
        const auto chosen = asr::catalog_model_for_language(language, fitting_asr,
                                                            preferred_asr ? std::string_view(preferred_asr->id) : "");
        if (chosen) {
            row.recommendedAsr = entry_for(*chosen, language);
            // The count picks the reason: with levels 0, 2 and 0 one model serves the language,
            // giving "only"; with 0, 2 and 3 there are two, giving "best".
            const auto serving = std::ranges::count_if(
                fitting_asr, [&](const CatalogModel& m) { return models::language_level(m, language) > 0; });
            row.asrReason = models::AdviceReason{
                serving == 1 ? "models2.reason.lang_asr_only" : "models2.reason.lang_asr_best", {language}, {}};
        }
        // The same model is recommended in each row; just its entry depends on the language.
        if (preferred_llm != nullptr) {
            row.recommendedLlm = entry_for(*preferred_llm, language);
            row.llmReason = models::AdviceReason{"models2.reason.llm_ram", {}, hardware.ram_gb};
        }
        view.rows.push_back(std::move(row));
    }

    for (const CatalogModel& m : *catalog) {
        if (m.task != "asr") continue;
        for (const auto& [code, level] : m.languageQuality) {
            if (level > 0) view.available.push_back(code);
        }
    }
    // unique drops equal neighbours only, so the sort must come first: en, de, en becomes de, en.
    std::ranges::sort(view.available);
    view.available.erase(std::unique(view.available.begin(), view.available.end()), view.available.end());

    for (const CatalogModel* m : recommended) {
        view.recommendation.models.push_back(m->id);
        // Installed models add nothing: one installed and two missing ones of 500 and 700 bytes
        // give 1200.
        if (!models::is_model_installed(m->id)) view.recommendation.missingBytes += m->sizeBytes;
    }
    view.recommendation.installed = view.recommendation.missingBytes == 0;
    return view;
}

Status register_language_commands(Dispatcher& d) {
    Status s = d.register_sync("models_languages", no_args,
                               [] { return Outcome(Reply::value(build_language_models_view())); });
    if (s) {
        s = d.register_sync("languages_set", args(Arg<std::vector<std::string>>{"languages"}), languages_set,
                            {.ui_action = "models.languages"});
    }
    if (s) {
        s = d.register_sync("vocab_list", no_args, [] {
            return json_text_answer(respond_with_vocab_view(build_vocab_view(text::load_profile())));
        });
    }
    if (s) {
        s = d.register_sync("vocab_undo", args(Arg<std::string>{"term"}, Arg<std::string>{"heard"}), vocab_undo,
                            {.ui_action = "vocab.undo"});
    }
    if (s) {
        // The argument is optional, and leaving it out clears all replacements.
        s = d.register_sync("vocab_remove", args(OptArg<std::string>{"heard"}), vocab_remove,
                            {.ui_action = "vocab.remove"});
    }
    if (s) {
        s = d.register_sync("vocab_learning_set", args(Arg<bool>{"enabled"}), vocab_learning_set,
                            {.ui_action = "vocab.toggle"});
    }
    return s;
}

// Registered apart from the language commands; it answers with a bare status, not the settings.
Status register_brain_switch_command(Dispatcher& d) {
    return d.register_sync(
        "brain_auto_include_set", args(Arg<bool>{"enabled"}),
        [](bool enabled) -> Status {
            auto saved = storage::update_settings([enabled](storage::Settings& s) { s.brainAutoInclude = enabled; });
            if (!saved) return std::unexpected(std::move(saved.error()));
            return {};
        },
        {.ui_action = "brain.auto_include"});
}

}  // namespace dovar::commands
