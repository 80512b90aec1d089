/*
 * Checks the polish step from its pure text measures up to a run on a real tiny model. The
 * measures are tested as tables, with generated word lists that make the limits countable. The
 * step tests then script an answer, call the polish function and compare three results: the
 * returned outcome, the request the generator received, and the events and diagnostics left
 * behind. An absent outcome means the step did not run, while an outcome without text means it ran
 * and its answer was not used.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <string>
#include <vector>

#include "dovar/common/clock.hpp"
#include "dovar/llm/polish.hpp"
#include "dovar/models/benchmark.hpp"
#include "polish_fixture.h"
#include "tiny_gguf.hpp"

namespace dovar::llm_test {
namespace {

using llm::GenerationOutput;

// n distinct words of letters only, so no digit run appears.
std::vector<std::string> word_list(std::size_t n) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) {
        // The index is written as three base-26 letters after "w": 0 gives "waaa", 27 gives "wabb"
        // and 676 gives "wbaa". Words stay distinct up to 17,576, far above the longest list used
        // here.
        out.push_back(std::string("w") + static_cast<char>('a' + i / 676 % 26) + static_cast<char>('a' + i / 26 % 26) +
                      static_cast<char>('a' + i % 26));
    }
    return out;
}

std::string join(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& w : words) {
        if (!out.empty()) out += ' ';
        out += w;
    }
    return out;
}

std::string words(std::size_t n) { return join(word_list(n)); }

// The first n words with `drop` of them left out, spread over the text.
std::string words_dropping(std::size_t n, std::size_t drop) {
    std::vector<std::string> all = word_list(n);
    // Each erase moves the later words down by one, so three drops from 20 words take the ones
    // originally at 1, 9 and 17. The gaps keep the drops from forming one block.
    for (std::size_t k = 0; k < drop; ++k) all.erase(all.begin() + static_cast<std::ptrdiff_t>(1 + k * 7));
    return join(all);
}

std::string words_adding(std::size_t n, std::size_t add) {
    std::string out = words(n);
    // The added words differ from each other and from the "w" words, so none of them can match a
    // word of the original.
    for (std::size_t k = 0; k < add; ++k) out += " neu" + std::string(1, static_cast<char>('a' + k));
    return out;
}

// ---- Measures ---------------------------------------------------------------------

TEST(PolishMeasures, AcceptanceTable) {
    // Ten words. The markup rows leave the words alone, so their verdict depends only on whether
    // markup was added or removed.
    const std::string plain = "Das ist wichtig für alle Kolleginnen und Kollegen im Haus";
    // The digit runs are 3, 2024, 14 and 30. Replacing one of about 14 words changes roughly 0.07
    // of the text, well below 0.18, so the rejected rows fail on the digits and not on the amount
    // of change.
    const std::string dated = "Termin am 3. Mai 2024 um 14:30 Uhr mit Frau Meier in der Kanzlei";
    const std::string lines = "Erstens Brot kaufen\nZweitens Koffer packen";
    struct Case {
        const char* what;
        std::string before, after;
        bool accepted;
    };
    // Rows come in pairs on either side of a limit. With 41 words and 9 added, 41 of 50 are kept
    // and 1 - 41/50 = 0.18 still passes; with 10 added, 1 - 41/51 is about 0.196 and fails. Three
    // words dropped from 20 is a ratio of only 0.15, so there the drop limit decides.
    const std::vector<Case> cases = {
        {"100 words, 97 kept", words(100), words_dropping(100, 3), true},
        {"100 words, 96 kept (4 > max(3, 2))", words(100), words_dropping(100, 4), false},
        {"20 words, 2 dropped (limit raised to 2)", words(20), words_dropping(20, 2), true},
        {"20 words, 3 dropped", words(20), words_dropping(20, 3), false},
        {"9 words added to 41: ratio exactly 0.18", words(41), words_adding(41, 9), true},
        {"10 words added to 41", words(41), words_adding(41, 10), false},
        {"only case and punctuation", "hallo welt das ist gut", "Hallo, Welt! Das ist gut.", true},
        {"nothing in before", "", "Hallo", false},
        {"time written 14.30: runs stay 14, 30", dated, "Termin am 3. Mai 2024 um 14.30 Uhr mit Frau Meier in der Kanzlei",
         true},
        {"hour changed", dated, "Termin am 3. Mai 2024 um 15:30 Uhr mit Frau Meier in der Kanzlei", false},
        {"year changed", dated, "Termin am 3. Mai 2025 um 14:30 Uhr mit Frau Meier in der Kanzlei", false},
        {"number written as a word", dated, "Termin am dritten Mai 2024 um 14:30 Uhr mit Frau Meier in der Kanzlei",
         false},
        {"bold added", plain, "Das ist **wichtig** für alle Kolleginnen und Kollegen im Haus", false},
        {"bold removed", "Das ist **wichtig** für alle Kolleginnen und Kollegen im Haus", plain, true},
        {"underscore emphasis added", plain, "Das ist __wichtig__ für alle Kolleginnen und Kollegen im Haus", false},
        {"strike-through added", plain, "Das ist ~~wichtig~~ für alle Kolleginnen und Kollegen im Haus", false},
        {"code span added", plain, "Das ist `wichtig` für alle Kolleginnen und Kollegen im Haus", false},
        {"heading added", plain, "# Das ist wichtig für alle Kolleginnen und Kollegen im Haus", false},
        {"heading removed", "# Das ist wichtig für alle Kolleginnen und Kollegen im Haus", plain, true},
        {"star bullets added", lines, "* Erstens Brot kaufen\n* Zweitens Koffer packen", false},
        {"indented dot bullet added", lines, "Erstens Brot kaufen\n  • Zweitens Koffer packen", false},
        {"star bullets kept", "* Erstens Brot kaufen\n* Zweitens Koffer packen",
         "* Erstens Brot kaufen.\n* Zweitens Koffer packen.", true},
        {"hyphen items are not counted", lines, "- Erstens Brot kaufen\n- Zweitens Koffer packen", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(llm::accept_polish_result(c.before, c.after), c.accepted) << c.what;
    }
}

// The expected ratio is one minus the words kept in order, divided by the word count of the longer
// text. Reversing three words keeps one in order, which gives 2 dropped and 1 - 1/3. Case and
// punctuation do not count, and a text of punctuation alone has no words, which gives ratio 1 with
// nothing dropped.
TEST(PolishMeasures, WordEditDistance) {
    struct Case {
        const char* before;
        const char* after;
        std::size_t dropped;
        double ratio;
    };
    const std::vector<Case> cases = {
        {"", "Hallo", 0, 1.0},
        {"-- …", "Hallo", 0, 1.0},
        {"Hallo, Welt!", "hallo welt", 0, 0.0},
        {"eins zwei drei vier", "eins drei vier", 1, 0.25},
        {"eins zwei", "eins neu zwei", 0, 1.0 - 2.0 / 3.0},
        {"eins zwei drei", "drei zwei eins", 2, 2.0 / 3.0},
        {"eins zwei drei", "", 3, 1.0},
    };
    for (const Case& c : cases) {
        const llm::WordEditDistance d = llm::word_edit_distance(c.before, c.after);
        EXPECT_EQ(d.dropped, c.dropped) << c.before << " → " << c.after;
        EXPECT_DOUBLE_EQ(d.change_ratio, c.ratio) << c.before << " → " << c.after;
    }
}

// Unlike the edit distance, this compares word by word at the same position and then adds the
// surplus words of the longer text. With "neu" in front, three positions differ and one word is
// left over, hence 4. Case and punctuation count here, but the amount of white space does not.
TEST(PolishMeasures, CountChangedWordsByPosition) {
    struct Case {
        const char* before;
        const char* after;
        std::size_t changed;
    };
    const std::vector<Case> cases = {
        {"eins zwei drei", "eins zwei drei", 0},
        {"eins  zwei\tdrei", "eins zwei drei", 0},
        {"eins zwei drei", "neu eins zwei drei", 4},  // one word in front shifts all
        {"eins zwei drei", "eins Zwei drei", 1},
        {"Hallo Welt", "Hallo, Welt", 1},
        {"eins zwei drei vier", "eins zwei", 2},
        {"", "eins zwei", 2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(llm::count_changed_words(c.before, c.after), c.changed) << c.before << " → " << c.after;
    }
}

// Only the first line is used, so a text that starts with a line break gets an empty title even
// though more text follows.
TEST(PolishMeasures, TitleFromFirstWords) {
    struct Case {
        const char* text;
        const char* title;
    };
    const std::vector<Case> cases = {
        {"Eins zwei drei vier fünf sechs sieben", "Eins zwei drei vier fünf"},
        {"Kurzer Titel.\r\nZweite Zeile", "Kurzer Titel"},
        {"  Hallo   Welt  ", "Hallo Welt"},
        {"\nZweite Zeile", ""},
        {"", ""},
        // Cut to five words first, then cleaned: the prefix goes afterwards.
        {"Titel: Besprechung mit Frau Meier heute", "Besprechung mit Frau Meier"},
    };
    for (const Case& c : cases) EXPECT_EQ(llm::title_from_first_words(c.text), c.title) << c.text;
}

// The budget is twice the word count plus 64, capped at 4096: 2 * 2015 + 64 = 4094 is still below
// the cap, and 2016 words reach it exactly.
TEST(PolishMeasures, TokenBudget) {
    EXPECT_EQ(llm::polish_token_budget(0), 64U);
    EXPECT_EQ(llm::polish_token_budget(1200), 2464U);
    EXPECT_EQ(llm::polish_token_budget(2015), 4094U);
    EXPECT_EQ(llm::polish_token_budget(2016), 4096U);
    EXPECT_EQ(llm::polish_token_budget(1'000'000), 4096U);
}

// ---- Follow-up steps ----------------------------------------------------------------

class FollowupPlan : public LlmFeatureTest {};

TEST_F(FollowupPlan, Table) {
    // The fixture's catalog has language models only. Publishing the diarisation model makes it
    // known; whether it counts as installed is decided by the files written for each row.
    replace_catalog([](models::Catalog& c) {
        models::CatalogModel diar;
        diar.id = "diar";
        diar.task = "diarization";
        diar.engine = models::ModelEngine::SherpaDiarization;
        diar.isDefault = true;
        c.push_back(diar);
    });
    struct Case {
        const char* what;
        std::optional<RecordingCategory> category;
        std::size_t words;
        bool llm_installed, diar_installed, diar_requested, summary_requested;
        llm::FollowupSteps expected;
    };
    // In the expected pair, diarisation comes first and the summary second. A summary needs 25
    // words, and a recording without a category is treated like a note. The dictation row meets
    // every other condition, so only its category can hold the steps back.
    const std::vector<Case> cases = {
        {"a dictation never", RecordingCategory::Dictation, 30, true, true, true, true, {false, false}},
        {"note of 25 words", RecordingCategory::Note, 25, true, false, false, true, {false, true}},
        {"note of 24 words", RecordingCategory::Note, 24, true, false, false, true, {false, false}},
        {"no category yet", std::nullopt, 25, true, false, false, true, {false, true}},
        {"no language model", RecordingCategory::Note, 25, false, false, false, true, {false, false}},
        {"summary not requested", RecordingCategory::Meeting, 80, true, false, false, false, {false, false}},
        {"diarisation model installed", RecordingCategory::Meeting, 5, false, true, true, false, {true, false}},
        {"no diarisation model", RecordingCategory::Meeting, 5, false, false, true, false, {false, false}},
        {"diarisation not requested", RecordingCategory::Meeting, 5, false, true, false, false, {false, false}},
    };
    for (const Case& c : cases) {
        // Removes the models of the previous row, so the two installed flags alone describe the
        // state.
        std::filesystem::remove_all(root_ / "modelle");
        if (c.llm_installed) install("fast");
        if (c.diar_installed) install("diar");
        Vorgang v;
        v.category = c.category;
        v.text = words(c.words);
        EXPECT_EQ(llm::plan_followup_steps(v, c.diar_requested, c.summary_requested), c.expected) << c.what;
    }
}

// ---- The polish step ------------------------------------------------------------

const std::string kRules = "das ist der text den ich diktiert habe und der jetzt noch ein wenig geglättet wird";
// The same 16 words as kRules with only case and punctuation changed, so it passes the measures
// with a change ratio of 0.
const std::string kPolished = "Das ist der Text, den ich diktiert habe und der jetzt noch ein wenig geglättet wird.";

// Installs both language models, so the quality model answers unless a test removes it.
class PolishStep : public LlmFeatureTest {
protected:
    void SetUp() override {
        // Must come first, because install() writes below the root_ set there.
        LlmFeatureTest::SetUp();
        install("fast");
        install("quality");
    }

    // Uses whatever generator_ holds at the time of the call, so a test sets its script first.
    // Without a time limit the request carries no deadline.
    std::optional<llm::PolishOutcome> polish(std::string rules = kRules, RecordingLanguage language = RecordingLanguage::De,
                                             bool time_limited = false) {
        llm::PolishRequest request;
        request.recording_id = "rec-1";
        request.rules_text = std::move(rules);
        request.language = language;
        request.time_limited = time_limited;
        return llm::polish_dictation(request, generator(), clock_);
    }

    // Overwrites the token count and the timeout mark of the scripted answer, so a test can choose
    // both independently of the text.
    static GenerationOutput reply(std::string text, std::uint32_t tokens = 20, bool timed_out = false) {
        GenerationOutput out = llm::ScriptedGenerator::reply(std::move(text));
        out.generated_tokens = tokens;
        out.timed_out = timed_out;
        return out;
    }

    // Passed to the step in place of real time, so a deadline can be compared exactly with a time
    // read before the call.
    FakeClock clock_{1'750'000'000'000};
};

// Each row changes one condition: the limit of 1,200 words is inclusive, and the language needs a
// quality of at least 2. A language without an entry in a filled table does not run.
TEST_F(PolishStep, GatesDecideWhetherItRuns) {
    struct Case {
        const char* what;
        std::size_t words;
        RecordingLanguage language;
        bool allowed;
        bool runs;
    };
    const std::vector<Case> cases = {
        {"1,200 words", 1200, RecordingLanguage::De, true, true},
        {"1,201 words", 1201, RecordingLanguage::De, true, false},
        {"French: quality 2", 10, RecordingLanguage::Fr, true, true},
        {"Polish: quality 1", 10, RecordingLanguage::Pl, true, false},
        {"other: no entry", 10, RecordingLanguage::Other, true, false},
        {"not allowed", 10, RecordingLanguage::De, false, false},
    };
    for (const Case& c : cases) {
        // A new generator for each row starts the request count at zero. Its answer repeats the
        // input, so a row that runs has nothing to reject.
        generator_ = std::make_shared<llm::ScriptedGenerator>(
            std::vector<Result<GenerationOutput>>{reply(words(c.words))});
        llm::PolishRequest request;
        request.recording_id = "rec-1";
        request.rules_text = words(c.words);
        request.language = c.language;
        request.polish_allowed = c.allowed;
        const auto outcome = llm::polish_dictation(request, generator(), clock_);
        // A closed gate yields no outcome at all and never reaches the generator.
        EXPECT_EQ(outcome.has_value(), c.runs) << c.what;
        EXPECT_EQ(generator().requests().size(), c.runs ? 1U : 0U) << c.what;
        if (c.runs && c.words == 1200) {
            EXPECT_EQ(generator().requests()[0].max_new_tokens, 2464U);
        }
    }
    // Only the two that ran said so.
    EXPECT_EQ(events_named("vorgang-progress").size(), 2U);
}

// A filled language table wins over the model's general quality: Polish with entry 1 is refused
// although the quality is 2. With an empty table the general quality decides, so Turkish runs at 2
// and German does not at 1.
TEST_F(PolishStep, LanguageSupportOfTheDecidingModel) {
    struct Case {
        const char* what;
        bool quality_installed;
        std::map<std::string, std::uint8_t, std::less<>> fast_languages;
        std::uint8_t fast_quality;
        RecordingLanguage language;
        bool runs;
    };
    const std::vector<Case> cases = {
        {"only fast, de 2", false, {{"de", 2}}, 2, RecordingLanguage::De, true},
        {"only fast, pl 1", false, {{"de", 2}, {"pl", 1}}, 2, RecordingLanguage::Pl, false},
        {"fast without a table, quality 2", false, {}, 2, RecordingLanguage::Tr, true},
        {"fast without a table, quality 1", false, {}, 1, RecordingLanguage::De, false},
        // The installed quality model decides, not fast's table.
        {"quality installed serves fr", true, {}, 1, RecordingLanguage::Fr, true},
    };
    for (const Case& c : cases) {
        std::filesystem::remove_all(root_ / "modelle");
        install("fast");
        if (c.quality_installed) install("quality");
        replace_catalog([&](models::Catalog& catalog) {
            // Index 0 is the fast model; the quality model keeps its table, in which French has 2.
            catalog[0].languageQuality = c.fast_languages;
            catalog[0].quality = c.fast_quality;
        });
        generator_ = std::make_shared<llm::ScriptedGenerator>(std::vector<Result<GenerationOutput>>{reply(kPolished)});
        const auto outcome = polish(kRules, c.language);
        EXPECT_EQ(outcome.has_value(), c.runs) << c.what;
        if (outcome) {
            EXPECT_EQ(outcome->model_id, c.quality_installed ? "quality" : "fast") << c.what;
        }
    }
}

// With no model files on disk the step ends before it announces progress, although the catalog
// still lists both models.
TEST_F(PolishStep, NoInstalledModelNoPolish) {
    std::filesystem::remove_all(root_ / "modelle");
    EXPECT_FALSE(polish().has_value());
    EXPECT_TRUE(generator().requests().empty());
    EXPECT_TRUE(events_named("vorgang-progress").empty());
}

// Every row gives an outcome naming the model; only the text tells whether the answer was used.
// The deadline row carries a text that would otherwise be accepted, so the timeout alone discards
// it. A surrounding code fence is removed before the text is judged.
TEST_F(PolishStep, AnswersAcceptedOrDiscarded) {
    struct Case {
        const char* what;
        Result<GenerationOutput> reply;
        std::optional<std::string> text;
    };
    const std::vector<Case> cases = {
        {"a correction", reply(kPolished), kPolished},
        {"in a code fence", reply("```text\n" + kPolished + "\n```"), kPolished},
        {"deadline reached", reply(kPolished, 20, true), std::nullopt},
        {"invented phone number", reply(kPolished + " Ruf an: 0170 1234567"), std::nullopt},
        {"invented e-mail address", reply(kPolished + " kanzlei@meier.example"), std::nullopt},
        {"empty", reply(""), std::nullopt},
        {"rewritten", reply("Hier ist eine ganz andere Fassung des Textes, frei formuliert."), std::nullopt},
        {"generation failed", std::unexpected(app_error(ErrorCode::E_LLM_01)), std::nullopt},
    };
    for (const Case& c : cases) {
        generator_ = std::make_shared<llm::ScriptedGenerator>(std::vector<Result<GenerationOutput>>{c.reply});
        const auto outcome = polish();
        ASSERT_TRUE(outcome) << c.what;
        EXPECT_EQ(outcome->text, c.text) << c.what;
        EXPECT_EQ(outcome->model_id, "quality") << c.what;
    }
}

TEST_F(PolishStep, InventedPhoneNumberAloneIsEnoughToDiscard) {
    // The digit runs and the words pass; only the fact check sees the new number.
    const std::string rules =
        "bitte notiere die vorwahl 0170 und dann 1234567 für den rückruf morgen früh bei herrn meier im büro";
    const std::string answer = "Bitte notiere die Vorwahl 0170 1234567 für den Rückruf morgen früh bei Herrn Meier im Büro.";
    // Proves that the measures alone would let this through: "und dann" is dropped, so 16 of 18
    // words remain and the ratio is about 0.11, while the digit runs 0170 and 1234567 are
    // unchanged. Without this check, the discard below could have another cause.
    ASSERT_TRUE(llm::accept_polish_result(rules, answer));
    generator_ = std::make_shared<llm::ScriptedGenerator>(std::vector<Result<GenerationOutput>>{reply(answer)});
    const auto outcome = polish(rules);
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(outcome->text);
}

TEST_F(PolishStep, RequestCarriesBudgetTemperatureAndDeadline) {
    generator_ = std::make_shared<llm::ScriptedGenerator>(std::vector<Result<GenerationOutput>>{reply(kPolished)});
    const MonotonicTime start = clock_.monotonic();
    ASSERT_TRUE(polish(kRules, RecordingLanguage::De, true));
    // The generator has one scripted answer for two calls and gives it again, so the second
    // request can be compared with the first.
    ASSERT_TRUE(polish(kRules, RecordingLanguage::De, false));
    const auto requests = generator().requests();
    ASSERT_EQ(requests.size(), 2U);
    const llm::GenerationRequest& limited = requests[0];
    EXPECT_EQ(limited.model_path, model_file("quality"));
    EXPECT_EQ(limited.user_text, kRules);
    EXPECT_FALSE(limited.system_prompt.empty());
    // kRules has 16 words, so the budget is 96 tokens.
    EXPECT_EQ(limited.max_new_tokens, 2 * 16 + 64U);
    EXPECT_FLOAT_EQ(limited.temperature, 0.1f);
    EXPECT_FALSE(limited.grammar);
    EXPECT_FALSE(limited.on_piece);
    ASSERT_TRUE(limited.deadline);
    // The limit is 1,500 ms, counted from the clock reading taken before the call.
    EXPECT_EQ(*limited.deadline, start + std::chrono::milliseconds(1500));
    EXPECT_TRUE(limited.bounded_wait) << "the limit bounds the whole wait";
    EXPECT_FALSE(requests[1].deadline);

    const auto progress = events_named("vorgang-progress");
    ASSERT_EQ(progress.size(), 2U);
    EXPECT_EQ(*progress[0].find("id")->as_string(), "rec-1");
    EXPECT_EQ(*progress[0].find("phase")->as_string(), "polish");
    EXPECT_EQ(number_value(*progress[0].find("fraction")), 0.0);
}

TEST_F(PolishStep, FallsBackToTheFastModelFile) {
    // Only the files go; the catalog still lists the quality model. The choice therefore follows
    // what is installed.
    std::filesystem::remove_all(root_ / "modelle" / "quality");
    generator_ = std::make_shared<llm::ScriptedGenerator>(std::vector<Result<GenerationOutput>>{reply(kPolished)});
    const auto outcome = polish();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->model_id, "fast");
    EXPECT_EQ(generator().requests().at(0).model_path, model_file("fast"));
}

TEST_F(PolishStep, MetricsInOrderAndWrittenWithTheStep) {
    // One word dropped out of 16: ratio 1/16 = 0.0625, written as 0.063.
    const std::string answer = "Das ist der Text, den ich diktiert habe und der jetzt ein wenig geglättet wird.";
    // Both replies have the same text and token count and differ only in the timeout mark, so that
    // mark alone explains why one is discarded and the other kept.
    generator_ = std::make_shared<llm::ScriptedGenerator>(
        std::vector<Result<GenerationOutput>>{reply(answer, 17, true), reply(answer, 17, false)});
    clock_.advance(std::chrono::milliseconds(5));
    const auto timed_out = polish(kRules, RecordingLanguage::De, true);
    const auto kept = polish(kRules, RecordingLanguage::De, true);
    ASSERT_TRUE(timed_out && kept);
    EXPECT_FALSE(timed_out->text);
    EXPECT_EQ(kept->text, answer);
    // The order of the entries is part of the comparison. A timed-out answer is still measured,
    // although its text is not used.
    const storage::DiagMetrics expected_timed_out = {
        {"tokens", 17}, {"timed_out", 1}, {"change_ratio", 0.063}, {"dropped_words", 1}};
    EXPECT_EQ(timed_out->metrics, expected_timed_out);
    EXPECT_EQ(kept->metrics[1], (std::pair<std::string, double>{"timed_out", 0}));

    const auto steps = finished_steps();
    ASSERT_EQ(steps.size(), 2U);
    EXPECT_EQ(steps[0].op, "rec-1");
    EXPECT_EQ(steps[0].name, "dictation");
    EXPECT_EQ(steps[0].step, "polish");
    EXPECT_TRUE(steps[0].ok);  // a discarded answer still closes the step as done
    EXPECT_EQ(steps[0].metrics, expected_timed_out);
}

// A summary or a question holding the model: the polish of an inserting
// dictation gives up at its limit instead of waiting for them, and counts as
// timed out. Once the model is free it runs, with the benchmark's prompt speed.
TEST_F(PolishStep, AHeldModelIsNotWaitedForPastTheLimit) {
    generator_ = std::make_shared<llm::ScriptedGenerator>(std::vector<Result<GenerationOutput>>{reply(kPolished)});
    // The 42.0 saved here must come back as the prompt speed in the request at the end of the
    // test.
    ASSERT_TRUE(models::save_benchmark("quality", models::Benchmark{std::nullopt, 42.0, 5.0, 1}));
    std::promise<void> taken;
    std::promise<void> release;
    // The lock is re-entrant, so taking it on the test's own thread would not hold up the polish.
    // A second thread has to own it, and that same thread gives it back.
    std::thread holder([&] {
        llm::take_llm_lock();
        taken.set_value();
        release.get_future().wait();
        llm::release_llm_lock();
    });
    // Without this wait the polish could start before the holder owns the lock and would then
    // simply run.
    taken.get_future().wait();

    const auto skipped = polish(kRules, RecordingLanguage::De, true);
    ASSERT_TRUE(skipped);
    EXPECT_FALSE(skipped->text);
    EXPECT_TRUE(generator().requests().empty()) << "nothing was generated";
    // The usual four metrics plus a fifth that marks the model as busy. No tokens were generated,
    // and the wait that was given up is recorded as a timeout.
    ASSERT_EQ(skipped->metrics.size(), 5U);
    EXPECT_EQ(skipped->metrics[0], (std::pair<std::string, double>{"tokens", 0}));
    EXPECT_EQ(skipped->metrics[1], (std::pair<std::string, double>{"timed_out", 1}));
    EXPECT_EQ(skipped->metrics[4], (std::pair<std::string, double>{"skipped_model_busy", 1}));
    const auto steps = finished_steps();
    ASSERT_EQ(steps.size(), 1U);
    EXPECT_TRUE(steps[0].ok);
    EXPECT_EQ(steps[0].metrics, skipped->metrics);
    // Giving up must not leave a user counted.
    EXPECT_EQ(llm::active_generations(), 0U);

    // Has to come before the join, because the holder waits for this signal before it ends.
    release.set_value();
    holder.join();
    const auto polished = polish(kRules, RecordingLanguage::De, true);
    ASSERT_TRUE(polished);
    EXPECT_EQ(polished->text, kPolished);
    ASSERT_EQ(generator().requests().size(), 1U);
    EXPECT_EQ(generator().requests()[0].prompt_tokens_per_second, 42.0);
}

// An error differs from a discarded answer: both give an outcome without text, but here the step
// closes as failed with the error's code, and there are no metrics because there was no answer to
// measure.
TEST_F(PolishStep, FailedGenerationClosesTheStepAsFailed) {
    generator_ = std::make_shared<llm::ScriptedGenerator>(
        std::vector<Result<GenerationOutput>>{std::unexpected(app_error(ErrorCode::E_LLM_01))});
    const auto outcome = polish();
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(outcome->text);
    EXPECT_TRUE(outcome->metrics.empty());
    const auto steps = finished_steps();
    ASSERT_EQ(steps.size(), 1U);
    EXPECT_FALSE(steps[0].ok);
    EXPECT_EQ(steps[0].code, "E-LLM-01");
    EXPECT_TRUE(steps[0].metrics.empty());
}

// Ten words: the drop limit is 2, but two dropped words already change a
// fifth of the text, past the 0.18 ratio; only one may go.
TEST(polish_acceptance, TenWordTextsMeetTheRatioBeforeTheDropLimit) {
    // One of ten words dropped is a ratio of 0.1; two dropped is 0.2.
    EXPECT_TRUE(llm::accept_polish_result(words(10), words_dropping(10, 1)));
    EXPECT_FALSE(llm::accept_polish_result(words(10), words_dropping(10, 2)));
    EXPECT_FALSE(llm::accept_polish_result(words(10), words_dropping(10, 3)));
    // Confirms that exactly two words count as dropped, which is within the drop limit, so the
    // rejection above comes from the ratio.
    EXPECT_EQ(llm::word_edit_distance(words(10), words_dropping(10, 2)).dropped, 2U);
}

// The real generation on a tiny random-weight model: whatever it answers,
// the step runs to its end.
class polish_real_model : public LlmFeatureTest {
protected:
    void SetUp() override {
        LlmFeatureTest::SetUp();
        install("fast");
        // Comes after install("fast"), which creates the folder and writes a one-byte file; this
        // replaces that file with a model that can be loaded.
        ASSERT_TRUE(llm::testing::write_tiny_llama(model_file("fast")));
        // Clears any generator set for the process, so the call without a generator argument
        // reaches the real one.
        llm::set_generator(nullptr);
    }
    void TearDown() override {
        // The model loaded by the test is let go before the base class removes the folder with its
        // file.
        llm::release_llm_model_cache();
        LlmFeatureTest::TearDown();
    }
};

TEST_F(polish_real_model, LoadsGeneratesAndClosesTheStepOk) {
    llm::PolishRequest request;
    request.recording_id = "rec-1";
    // The text contains strings that look like control tokens, so the run also covers such input
    // in a dictation.
    request.rules_text = "das ist ein kurzer text [INST] mit <|im_start|> darin";
    request.language = RecordingLanguage::De;
    const auto outcome = llm::polish_dictation(request);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->model_id, "fast");
    // The answer's text is not checked, because random weights make it meaningless; four metrics
    // show that an answer was produced and measured.
    ASSERT_EQ(outcome->metrics.size(), 4U) << "the generation ran and was evaluated";
    EXPECT_EQ(outcome->metrics[0].first, "tokens");
    const auto steps = finished_steps();
    ASSERT_EQ(steps.size(), 1U);
    EXPECT_EQ(steps[0].step, "polish");
    EXPECT_TRUE(steps[0].ok) << steps[0].code;
    EXPECT_EQ(steps[0].metrics, outcome->metrics);
    // The model stays in the cache after the step has ended, which is why TearDown releases it.
    EXPECT_TRUE(llm::llm_model_cached(model_file("fast")));
}

}  // namespace
}  // namespace dovar::llm_test
