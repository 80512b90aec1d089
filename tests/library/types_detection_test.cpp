/*
 * Checks how a transcript is matched to recording types, from plain text up to ranked candidates.
 * Text is normalised so that triggers match as whole words, and matches decide the order in which
 * types are tried. Longer text is cut into chunks, a few are picked and embedded, and the result
 * is one unit vector. Type profiles are embedded through an iterator with a cache shared between
 * iterators, so the fixture-based tests depend on that cache starting empty.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "dovar/common/texts.hpp"
#include "dovar/library/type_detection.hpp"
#include "type_fixture.h"

namespace dovar {
namespace {

using library_test::FakeEmbedder;
using library_test::TypeTest;

class types_detection : public TypeTest {};

TEST(types_triggers, normalisation) {
    // Letters are lowered, German umlauts and sharp s are spelled out, and each run of other
    // characters becomes one blank. "Größe: 3×4" turns into " groesse 3 4 ": the colon and blank
    // merge, and × separates the digits. Other accents stay, as in " été ça ". The blank at each
    // end lets a search for " word " match at the edges too; input without letters or digits
    // leaves a single blank.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"Notiz an mich!", " notiz an mich "}, {"Größe: 3×4", " groesse 3 4 "}, {"ÄÖÜ", " aeoeue "},
        {"", " "},                             {"  --  ", " "},                 {"ẞtraße", " sstrasse "},
        {"Ⅻ ²", " ⅻ ² "},                      {"Été\tÇA", " été ça "},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_trigger_text(c.in), c.out) << c.in;
}

TEST(types_triggers, matching) {
    // All three are shorter than two characters once normalised, "x!" being just x, and are
    // ignored although a and x occur in the text.
    const std::vector<std::string> short_ones = {"a", "x!", ""};
    EXPECT_FALSE(match_type_triggers(short_ones, normalize_trigger_text("a x! b")).matched);
    const std::vector<std::string> ab = {"ab"};
    EXPECT_TRUE(match_type_triggers(ab, normalize_trigger_text("Das ist AB.")).matched);
    // " ab " does not occur in " abc ", so a trigger never matches the start of a longer word.
    EXPECT_FALSE(match_type_triggers(ab, normalize_trigger_text("abc")).matched);

    const std::vector<std::string> meeting = {"Termin mit", "Meeting mit"};
    const auto m = match_type_triggers(meeting, normalize_trigger_text("Termin mit Anna, dann Meeting mit Bob"));
    EXPECT_TRUE(m.matched);
    // The length includes the blanks at both ends: " meeting mit " has 13 characters and " termin
    // mit " has 12.
    EXPECT_EQ(m.longest, 13u);
    const std::vector<std::string> one = {"Meeting mit"};
    EXPECT_TRUE(match_type_triggers(one, normalize_trigger_text("Das Meeting mit dem Team")).matched);
    EXPECT_FALSE(match_type_triggers(one, normalize_trigger_text("Meetings mitnehmen")).matched);
}

TEST(types_triggers, detection_order) {
    auto make = [](std::string id, bool builtin, std::vector<std::string> triggers) {
        RecordingType t;
        t.id = std::move(id);
        t.builtin = builtin;
        t.triggers = std::move(triggers);
        return t;
    };
    // U and B match and V does not, so V goes last. Among the matches the user's type U precedes
    // the built-in B, although B's trigger "hallo welt" is longer.
    std::vector<RecordingType> types = {make("B", true, {"hallo welt"}), make("V", false, {"nichts"}),
                                        make("U", false, {"hallo"})};
    sort_types_for_detection(types, normalize_trigger_text("hallo welt"));
    EXPECT_EQ(types[0].id + types[1].id + types[2].id, "UBV");

    // Without any match, user types still come before built-in ones, and B and C keep their given
    // order.
    types = {make("B", true, {}), make("C", true, {}), make("V", false, {})};
    sort_types_for_detection(types, normalize_trigger_text("x"));
    EXPECT_EQ(types[0].id + types[1].id + types[2].id, "VBC");
}

TEST(types_triggers, chunk_picks) {
    // Eight picks are spread evenly and always include the first and last chunk, as i * (n - 1) /
    // 7 rounded down. For 20 chunks, i = 3 gives 57 / 7, so 8. For 9 chunks, i = 6 gives 48 / 7,
    // so 6, and i = 7 gives 8, which skips chunk 7.
    EXPECT_EQ(centroid_chunk_picks(20), (std::vector<std::size_t>{0, 2, 5, 8, 10, 13, 16, 19}));
    EXPECT_EQ(centroid_chunk_picks(9), (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6, 8}));
    EXPECT_EQ(centroid_chunk_picks(8), (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST(types_triggers, chunks_stay_under_the_byte_limit) {
    std::string text;
    for (int i = 0; i < 500; ++i) text += "wort" + std::to_string(i) + "  \n";
    // A single word longer than the limit, followed by a short one, to show what happens when no
    // blank allows a cut.
    text += std::string(1500, 'x') + " ende";
    const auto chunks = centroid_chunks(text);
    ASSERT_GE(chunks.size(), 3u);
    // The last two chunks are left out because the long word exceeds the limit: it is kept whole
    // in a chunk of its own, and "ende" starts the next.
    for (std::size_t i = 0; i + 2 < chunks.size(); ++i) EXPECT_LT(chunks[i].size(), 1200u);
    EXPECT_EQ(chunks[chunks.size() - 2], std::string(1500, 'x'));
    EXPECT_EQ(chunks.back(), "ende");
    // The two blanks and the line break between words are reduced to one blank.
    EXPECT_EQ(chunks[0].substr(0, 12), "wort0 wort1 ");
}

TEST(types_triggers, centroid) {
    FakeEmbedder e("m", 2);
    auto blank = embed_text_centroid(e, " \t\n ");
    ASSERT_TRUE(blank.has_value());
    EXPECT_TRUE(blank->empty());
    // Blank text is settled without asking the embedder.
    EXPECT_EQ(e.document_requests(), 0);

    e.set_vector("eins", {3.0f, 0.0f});
    auto one = embed_text_centroid(e, "eins");
    ASSERT_TRUE(one.has_value());
    // The vector is scaled to length one, so {3, 0} becomes {1, 0}.
    EXPECT_EQ(*one, (std::vector<float>{1.0f, 0.0f}));

    e.set_vector("nan", {std::numeric_limits<float>::quiet_NaN(), 1.0f});
    EXPECT_TRUE(embed_text_centroid(e, "nan")->empty());

    // The embedder announces three dimensions but returns two. Like NaN, this gives an empty
    // vector as a success, so callers must check for empty; only a failed request is an error.
    FakeEmbedder wrong("m", 3);
    wrong.set_vector("eins", {1.0f, 1.0f});
    EXPECT_TRUE(embed_text_centroid(wrong, "eins")->empty());

    e.set_failing(true);
    EXPECT_EQ(embed_text_centroid(e, "eins").error().code, "E-LLM-01");
}

TEST(types_triggers, candidates_order_by_score) {
    auto c = [](std::string id, std::optional<float> s) { return TypeCandidate{std::move(id), "", "", "", s}; };
    // Scores sort downwards and ties keep their order, so c (0.7) comes before a and d (both 0.5).
    // A missing, NaN or infinite negative score ranks last in input order. NaN needs this special
    // handling because comparing it directly would break the ordering std::sort and its relatives
    // require.
    std::vector<TypeCandidate> list = {c("a", 0.5f), c("b", std::nullopt), c("c", 0.7f), c("d", 0.5f),
                                       c("e", std::numeric_limits<float>::quiet_NaN()),
                                       c("f", -std::numeric_limits<float>::infinity())};
    sort_type_candidates(list);
    std::string order;
    for (const auto& x : list) order += x.id;
    EXPECT_EQ(order, "cadbef");
}

TEST_F(types_detection, profile_text_of_a_builtin_in_german) {
    set_ui_language("de");
    const RecordingType d = builtin_recording_type("dictation");
    EXPECT_EQ(type_profile_text(d, true),
              "Diktat. Ein Text, den eine Person zum Weiterverwenden diktiert, etwa eine Nachricht, eine E-Mail "
              "oder einen Brief.");
    set_ui_language("en");
    // Name, description and triggers are joined with ". ". The description ends in a full stop
    // itself, which gives the two dots before the triggers.
    EXPECT_EQ(type_profile_text(builtin_recording_type("meeting"), false),
              "Meeting. A conversation of several people: greetings, speech and reply, several names, \u00bbwe\u00ab, "
              "questions.. Meeting mit, Besprechung mit, Termin mit");
    RecordingType bare;
    bare.id = "u";
    // Empty parts add no separators, so a type with nothing but an id has an empty profile.
    EXPECT_EQ(type_profile_text(bare, false), "");
}

TEST_F(types_detection, profiles_are_cached_per_edit_and_model) {
    auto e = std::make_shared<FakeEmbedder>("m1", 4);
    std::vector<RecordingType> types = {builtin_recording_type("note"), builtin_recording_type("meeting")};
    // Walks a fresh iterator to its end and counts the candidates. It reads types by reference, so
    // the edit further down reaches the later runs.
    auto run = [&](std::shared_ptr<FakeEmbedder> embedder) {
        TypeProfileIterator it(types, embedder, false);
        std::size_t n = 0;
        for (;;) {
            auto next = it.next_type_candidate();
            EXPECT_TRUE(next.has_value());
            // An error and an empty optional both end the loop; the empty optional is the normal
            // end.
            if (!next || !*next) break;
            EXPECT_EQ((*next)->vector.size(), 4u);
            ++n;
        }
        return n;
    };
    EXPECT_EQ(run(e), 2u);
    EXPECT_EQ(e->query_requests(), 2);
    EXPECT_EQ(run(e), 2u);
    EXPECT_EQ(e->query_requests(), 2);
    // A changed updatedMs makes the cached profile of that one type stale, so the count rises from
    // 2 to 3 and not to 4.
    types[1].updatedMs = 7;
    run(e);
    EXPECT_EQ(e->query_requests(), 3);
    // Profiles are cached per model too, so m2 asks for both types again.
    auto other = std::make_shared<FakeEmbedder>("m2", 4);
    run(other);
    EXPECT_EQ(other->query_requests(), 2);
    clear_recording_type_caches();
    EXPECT_EQ(type_profile_cache_size(), 0u);
}

TEST_F(types_detection, profile_failure_ends_the_iteration_and_nan_is_not_cached) {
    auto e = std::make_shared<FakeEmbedder>("m", 2);
    RecordingType t;
    t.id = "u";
    t.name = "Kunde";
    e->set_vector("Kunde", {std::numeric_limits<float>::quiet_NaN(), 0.0f});
    TypeProfileIterator it({t, builtin_recording_type("note")}, e, false);
    auto first = it.next_type_candidate();
    ASSERT_TRUE(first.has_value() && first->has_value());
    // An unusable vector still yields its candidate, with an empty vector. It is not cached, so a
    // later run can ask again.
    EXPECT_TRUE((*first)->vector.empty());
    EXPECT_EQ(type_profile_cache_size(), 0u);
    e->set_failing(true);
    EXPECT_FALSE(it.next_type_candidate().has_value());
    // After a failure the iterator reports its end rather than the error again or the next type.
    auto after = it.next_type_candidate();
    ASSERT_TRUE(after.has_value());
    EXPECT_FALSE(after->has_value());
}

TEST_F(types_detection, candidate_record) {
    set_ui_language("de");
    RecordingType note = builtin_recording_type("note");
    note.instruction = "Kurz";
    const auto c = make_type_candidate(note, true, 0.25f);
    EXPECT_EQ(c.id, "note");
    // The stored name and description of a built-in type are empty, so the candidate takes the
    // localised texts, while the instruction comes from the type itself.
    EXPECT_EQ(c.name, "Notiz");
    EXPECT_EQ(c.description, "Gedanken, eine Idee oder ein Sprachmemo einer einzelnen Person.");
    EXPECT_EQ(c.instruction, "Kurz");
    EXPECT_EQ(c.score, 0.25f);
}

}  // namespace
}  // namespace dovar
