/*
 * Checks how voice vectors become stored prints, how the user is enrolled, how one person is
 * merged into another, and how names are cleaned. The first group works on plain vectors in
 * memory. The enrolment and merge groups call the real functions against sealed files and read
 * those files back, with a small lambda in place of the speaker model. The merge group builds on
 * the enrolment fixture and adds people, prints and two recordings that refer to them. The last
 * group is a table of names and needs no files.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "../library/library_fixture.h"
#include "dovar/asr/voice_prints.hpp"
#include "dovar/common/bytes.hpp"
#include "dovar/library/people.hpp"
#include "dovar/library/record_store.hpp"
#include "dovar/storage/sealed.hpp"
#include "dovar/text/person_names.hpp"
#include "store_labels.h"
#include "../support/segments.h"

namespace dovar::asr {
namespace {

using Vec = std::vector<float>;

Vec unit(Vec v) { return l2_normalize(v); }

using test_support::said;

// The size check ends this helper on a mismatch, which keeps the loop inside both vectors; the
// calling test itself carries on.
void expect_near(const Vec& got, const Vec& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-6f) << i;
}

// ---- folding a vector into a print list ---------------------------------------

TEST(speaker_print_merge, first_vector_opens_a_unit_print) {
    std::vector<Print> prints;
    // The length of (3, 4) is 5, so the stored direction is (3/5, 4/5).
    merge_dediv_print(prints, Vec{3.0f, 4.0f});
    ASSERT_EQ(prints.size(), 1u);
    EXPECT_EQ(prints[0].weight, 1u);
    expect_near(prints[0].vector, {0.6f, 0.8f});
}

TEST(speaker_print_merge, a_heavy_print_blends_with_weight_capped_at_twenty) {
    std::vector<Print> prints = {Print{{1.0f, 0.0f}, 30}};
    merge_dediv_print(prints, Vec{0.8f, 0.6f});  // cosine 0.8
    ASSERT_EQ(prints.size(), 1u);
    // The cap limits only the share of the old vector in the blend; the stored count still rises
    // by one, from 30 to 31.
    EXPECT_EQ(prints[0].weight, 31u);
    // (v + old × 20) / 21, then unit length: the new vector counts 1/21.
    expect_near(prints[0].vector, unit({(0.8f + 20.0f) / 21.0f, 0.6f / 21.0f}));
}

TEST(speaker_print_merge, blend_threshold_tie_rule_and_other_lengths) {
    // Exactly at the threshold still blends into the one print.
    std::vector<Print> at = {Print{{1.0f, 0.0f}, 1}};
    // The second component fills the vector up to length 1, so its cosine with (1, 0) is its first
    // component, 0.75.
    merge_dediv_print(at, Vec{0.75f, std::sqrt(1.0f - 0.75f * 0.75f)});
    EXPECT_EQ(at.size(), 1u);
    EXPECT_EQ(at[0].weight, 2u);

    // Equal scores: the later print takes the vector.
    std::vector<Print> tie = {Print{{1.0f, 0.0f}, 4}, Print{{1.0f, 0.0f}, 7}};
    merge_dediv_print(tie, Vec{1.0f, 0.0f});
    EXPECT_EQ(tie[0].weight, 4u);
    EXPECT_EQ(tie[1].weight, 8u);

    // A print of another length scores 0, so a new print opens.
    std::vector<Print> other = {Print{{1.0f, 0.0f, 0.0f}, 3}};
    merge_dediv_print(other, Vec{1.0f, 0.0f});
    ASSERT_EQ(other.size(), 2u);
    EXPECT_EQ(other[0].weight, 3u);
    EXPECT_EQ(other[1], (Print{{1.0f, 0.0f}, 1}));
}

// The six axis vectors are at right angles, so axis(5) scores 0 against the others and has to open
// a print of its own. Five prints is the limit. Indexes 1 and 3 share the lowest weight 1, and the
// earlier one goes; the rest keep their order and the new print comes last.
TEST(speaker_print_merge, a_sixth_voice_evicts_the_first_lightest_print) {
    auto axis = [](std::size_t i) {
        Vec v(6, 0.0f);
        v[i] = 1.0f;
        return v;
    };
    std::vector<Print> prints;
    const std::uint32_t weights[] = {3, 1, 2, 1, 4};
    for (std::size_t i = 0; i < 5; ++i) prints.push_back(Print{axis(i), weights[i]});
    merge_dediv_print(prints, axis(5));
    ASSERT_EQ(prints.size(), 5u);
    const std::vector<Print> want = {Print{axis(0), 3}, Print{axis(2), 2}, Print{axis(3), 1}, Print{axis(4), 4},
                                     Print{axis(5), 1}};
    EXPECT_EQ(prints, want);
}

// ---- enrolment, forgetting and merging against the stores ---------------------

class speaker_enrolment : public library_test::LibraryTest {
protected:
    // Seals the given JSON directly instead of going through save_people, so a test can leave out
    // fields of a person.
    static void write_people(std::string_view json) {
        ASSERT_TRUE(storage::write_sealed_file(people_path(), as_bytes(json), storage::labels::kPeople));
    }
    static std::string file_bytes(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    // A failed load is recorded as a non-fatal failure and an empty store comes back, because the
    // fatal ASSERT macros cannot be used in a function that returns a value.
    static Store store() {
        auto s = load_dediv_store();
        EXPECT_TRUE(s.has_value());
        return s ? *s : Store{};
    }
    static std::vector<Person> people() {
        auto p = load_people();
        EXPECT_TRUE(p.has_value());
        return p ? *p : std::vector<Person>{};
    }
    // An embedder that hears `voice` in any sample.
    static SpeakerEmbedder hears(std::optional<Vec> voice) {
        // The lambda owns a copy of the vector and ignores the audio. Passing nullopt gives a
        // successful call that found no voice, which is different from an error.
        return [voice](std::span<const float>) -> Result<std::optional<Vec>> { return voice; };
    }

    const Vec samples_ = Vec(16000, 0.1f);
};

TEST_F(speaker_enrolment, the_same_voice_twice_gives_one_print_of_weight_two) {
    // With no people stored yet, the call creates the person and marks them as the user. The
    // spaces around the first name are trimmed.
    auto first = enroll_dediv(samples_, " Anna ", "Berg", hears(Vec{0.0f, 2.0f}));
    ASSERT_TRUE(first.has_value()) << debug_string(first.error());
    EXPECT_EQ(first->firstName, "Anna");
    EXPECT_TRUE(first->isMe);
    // A user exists now, so the new names have no effect and the sample goes to the same id.
    auto second = enroll_dediv(samples_, "Other", "Name", hears(Vec{0.0f, 1.0f}));
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->id, first->id);

    const auto list = people();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_TRUE(list[0].isMe);
    EXPECT_EQ(list[0].initials, "AB");
    const Store s = store();
    ASSERT_EQ(s.prints.size(), 1u);
    // (0, 2) was stored as (0, 1) with weight 1. The second sample has cosine 1 with it, so the
    // direction stays and the weight becomes 2.
    EXPECT_EQ(s.prints.at(first->id), (std::vector<Print>{Print{{0.0f, 1.0f}, 2}}));
}

TEST_F(speaker_enrolment, an_existing_user_takes_the_sample_and_the_names_are_ignored) {
    // The user is second in the list, so the match must go by the isMe flag and not by position.
    write_people(R"([{"id":"p-other","firstName":"Bert"},{"id":"p-me","firstName":"Mia","isMe":true}])");
    const std::string before = file_bytes(people_path());
    auto me = enroll_dediv(samples_, "Someone", "Else", hears(Vec{1.0f, 0.0f}));
    ASSERT_TRUE(me.has_value());
    EXPECT_EQ(me->id, "p-me");
    EXPECT_EQ(me->firstName, "Mia");
    EXPECT_EQ(file_bytes(people_path()), before);
    EXPECT_TRUE(store().prints.contains("p-me"));
}

TEST_F(speaker_enrolment, no_embedding_or_an_embedder_error_changes_nothing) {
    auto none = enroll_dediv(samples_, "Anna", "", hears(std::nullopt));
    ASSERT_FALSE(none.has_value());
    // A missing voice gets its own code, while an error from the embedder below comes through with
    // the code it was raised with.
    EXPECT_EQ(none.error().code, "E-DEDIV-02");

    auto broken = enroll_dediv(samples_, "Anna", "", [](std::span<const float>) -> Result<std::optional<Vec>> {
        return fail(ErrorCode::E_MODEL_01, "diarization");
    });
    ASSERT_FALSE(broken.has_value());
    EXPECT_EQ(broken.error().code, "E-MODEL-01");

    // Neither file may appear, so a new person must not be saved before the embedding has
    // succeeded.
    EXPECT_FALSE(std::filesystem::exists(people_path()));
    EXPECT_FALSE(std::filesystem::exists(dediv_store_path()));
}

TEST_F(speaker_enrolment, without_an_installed_model_nothing_is_enrolled) {
    // Without the embedder argument the call depends on an installed model, and this test installs
    // none.
    auto none = enroll_dediv(samples_, "Anna", "");
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().code, "E-MODEL-01");
    EXPECT_FALSE(std::filesystem::exists(people_path()));
}

TEST_F(speaker_enrolment, forgetting_drops_only_that_person) {
    // Both people get the same vector; prints are kept apart by person id, so equal voices do not
    // mix.
    ASSERT_TRUE(add_dediv_print("a", Vec{1.0f}));
    ASSERT_TRUE(add_dediv_print("b", Vec{1.0f}));
    ASSERT_TRUE(forget_dediv_prints("a"));
    // Forgetting an id that has no prints counts as success.
    ASSERT_TRUE(forget_dediv_prints("nobody"));
    EXPECT_EQ(store().prints.size(), 1u);
    EXPECT_TRUE(store().prints.contains("b"));
    ASSERT_TRUE(forget_dediv_prints("b"));
    // When the last person's prints are dropped, the store file is removed instead of being left
    // behind empty.
    EXPECT_FALSE(std::filesystem::exists(dediv_store_path()));
}

// Starts each test with three people, their prints and two recordings. Person pa appears in every
// place a merge has to rewrite: as a segment's person and a suggestion in the first recording, and
// as a rejected id in the second.
class speaker_merge : public speaker_enrolment {
protected:
    static constexpr std::uint64_t kToday = 1'760'000'000'000;
    // One day is 24 × 60 × 60 × 1000 = 86,400,000 milliseconds.
    static constexpr std::uint64_t kYesterday = kToday - 86'400'000;

    void SetUp() override {
        // GoogleTest calls only the most derived SetUp, so the base one has to be called by hand,
        // before the first save.
        speaker_enrolment::SetUp();
        ASSERT_TRUE(save_people(std::vector<Person>{
            Person{"pa", "Anna", "Alt", "AA", 1, 3, kYesterday, false},
            Person{"pb", "Bert", "Bau", "BB", 2, 2, kToday, true},
            Person{"pc", "Carl", "", "C", 3, 1, 5, false},
        }));
        Store s;
        // Against pb's print (1, 0, 0), the first of these has cosine 1, the second 0 and the
        // third about 0.99, so two lie above the 0.75 threshold and one below.
        s.prints["pa"] = {Print{{1, 0, 0}, 3}, Print{{0, 1, 0}, 1}, Print{unit({0.9f, 0.1f, 0}), 2}};
        s.prints["pb"] = {Print{{1, 0, 0}, 1}};
        s.prints["pc"] = {Print{{0, 0, 1}, 1}};
        s.recordings["r"] = RecordingPrints{1, {{0, {1, 0, 0}}}};
        ASSERT_TRUE(save_dediv_store(s));

        Vorgang one = dictation("eins");
        one.segments = {said("eins", 0, "pa"), said("zwei", 1, "pc")};
        one.speakers = {SpeakerInfo{0, std::string("pa"), 0.9f, SpeakerLevel::Recognized, {}}};
        Vorgang two = dictation("zwei");
        two.speakers = {SpeakerInfo{1, std::nullopt, std::nullopt, std::nullopt, {"pa"}}};
        ASSERT_TRUE(save_vorgang(one));
        ASSERT_TRUE(save_vorgang(two));
        one_ = one.id;
        two_ = two.id;
    }

    std::string one_, two_;
};

TEST_F(speaker_merge, a_is_folded_into_b) {
    // The first argument is the person who stays, the second the one who is removed. The
    // recordings add up to 2 + 3 = 5 and the later of the two last-seen times is kept.
    auto kept = merge_people("pb", "pa");
    ASSERT_TRUE(kept.has_value()) << debug_string(kept.error());
    EXPECT_EQ(*kept, (Person{"pb", "Bert", "Bau", "BB", 2, 5, kToday, true}));

    const auto list = people();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0], *kept);
    EXPECT_EQ(list[1].id, "pc");

    // Folded one by one: the first and third blend into B's print, the second
    // opens a new one; appending would have left four prints.
    const Store s = store();
    EXPECT_FALSE(s.prints.contains("pa"));
    const auto& b = s.prints.at("pb");
    ASSERT_EQ(b.size(), 2u);
    // Each folded print counts as one sample whatever its own weight: 1 + 1 + 1 = 3. Adding the
    // stored weights 3 and 2 would have given 6.
    EXPECT_EQ(b[0].weight, 3u);
    EXPECT_EQ(b[1], (Print{{0, 1, 0}, 1}));
    EXPECT_EQ(s.prints.at("pc").size(), 1u);
    // Prints kept per recording are separate from those per person and survive the merge.
    EXPECT_TRUE(s.recordings.contains("r"));

    auto one = load_vorgang(one_);
    auto two = load_vorgang(two_);
    ASSERT_TRUE(one && two);
    EXPECT_EQ(one->segments[0].personId, "pb");
    EXPECT_EQ(one->segments[1].personId, "pc");
    EXPECT_EQ(one->speakers[0].suggestion, "pb");
    EXPECT_EQ(one->speakers[0].level, SpeakerLevel::Recognized);
    // A rejection of pa now holds for pb, so the rejected id is renamed and not dropped.
    EXPECT_EQ(two->speakers[0].rejected, std::vector<std::string>{"pb"});
}

TEST_F(speaker_merge, the_user_flag_moves_with_the_removed_person) {
    // Here the removed person is the user, so the flag has to pass to pc or nobody would carry it.
    // The recordings are 1 + 2 = 3, and kToday replaces the much older value 5.
    auto kept = merge_people("pc", "pb");
    ASSERT_TRUE(kept.has_value());
    EXPECT_TRUE(kept->isMe);
    EXPECT_EQ(kept->recordings, 3u);
    EXPECT_EQ(kept->lastSeenMs, kToday);
    // C's own print stays first; B's is folded in.
    const std::vector<Print> c = store().prints.at("pc");
    ASSERT_EQ(c.size(), 2u);
    // The two vectors are at right angles, so pb's print opens a second entry instead of blending.
    EXPECT_EQ(c[0], (Print{{0, 0, 1}, 1}));
}

TEST_F(speaker_merge, into_itself_or_with_unknown_ids_changes_nothing) {
    const std::string people_before = file_bytes(people_path());
    const std::string store_before = file_bytes(dediv_store_path());
    const std::string one_before = file_bytes(*vorgang_path(one_));

    // Merging someone into themselves succeeds and returns the person as stored; the count stays 3
    // and is not doubled to 6.
    auto same = merge_people("pa", "pa");
    ASSERT_TRUE(same.has_value());
    EXPECT_EQ(same->recordings, 3u);
    // Equal ids are still an error when nobody has that id, so the lookup cannot be skipped for
    // them.
    EXPECT_EQ(merge_people("zz", "zz").error().code, "E-DATA-01");
    EXPECT_EQ(merge_people("pb", "zz").error().code, "E-DATA-01");
    EXPECT_EQ(merge_people("zz", "pa").error().code, "E-DATA-01");

    EXPECT_EQ(file_bytes(people_path()), people_before);
    EXPECT_EQ(file_bytes(dediv_store_path()), store_before);
    EXPECT_EQ(file_bytes(*vorgang_path(one_)), one_before);
}

TEST_F(speaker_merge, a_failure_partway_leaves_the_earlier_steps_done) {
    // The text is sealed under the label for voice prints, so it is the content that cannot be
    // read as a store.
    ASSERT_TRUE(storage::write_sealed_file(dediv_store_path(), as_bytes(std::string_view("not json")),
                                           storage::labels::kVoicePrints));
    auto kept = merge_people("pb", "pa");
    ASSERT_FALSE(kept.has_value());
    EXPECT_EQ(kept.error().code, "E-APP-03");

    // Counts added and recordings moved; A is still a person.
    const auto list = people();
    ASSERT_EQ(list.size(), 3u);
    // Index 1 is pb, with 2 + 3 = 5 recordings. This fixes the order of a merge: counts and
    // recordings first, then prints, and the removal of the person after that.
    EXPECT_EQ(list[1].recordings, 5u);
    EXPECT_EQ(load_vorgang(one_)->segments[0].personId, "pb");
}

// ---- name cleaning and initials -----------------------------------------------

TEST(speaker_person_names, cleaning_and_initials) {
    const std::string seventy(70, 'x');
    std::string umlauts;
    // In UTF-8 "ä" takes two bytes, so this case shows that the limit of 60 counts characters: the
    // expected result is 120 bytes long.
    for (int i = 0; i < 70; ++i) umlauts += "ä";
    std::string sixty_umlauts;
    for (int i = 0; i < 60; ++i) sixty_umlauts += "ä";
    struct Case {
        std::string first;
        std::string last;
        std::string clean_first;
        std::string initials;
    };
    // Control characters vanish without leaving a gap, so a tab joins two words, while the wide
    // space U+3000 becomes a plain one. Initials take the first letter of each name part, and a
    // middle name adds none. Upper-casing can lengthen the result, as "ß" becomes "SS".
    const Case cases[] = {
        {"  Anna   Maria  ", "Berg", "Anna Maria", "AB"},
        {"Anna\tMaria", "", "AnnaMaria", "A"},
        {"Anna\r\nMaria", "", "AnnaMaria", "A"},
        {"Anna\u0085Maria\x7f", "", "AnnaMaria", "A"},
        {"Anna\u3000Maria", "", "Anna Maria", "A"},
        {seventy, "", std::string(60, 'x'), "X"},
        {umlauts, "", sixty_umlauts, "Ä"},
        {"ßara", "", "ßara", "SS"},
        {"\u00e9va", "", "\u00e9va", "\u00c9"},
        {"ölaf", "ärger", "ölaf", "ÖÄ"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first);
        // The initials are built from the cleaned parts, so leading spaces cannot end up as an
        // initial.
        const std::string cleaned = text::clean_name_part(c.first);
        EXPECT_EQ(cleaned, c.clean_first);
        EXPECT_EQ(text::person_initials_from_name(cleaned, text::clean_name_part(c.last)), c.initials);
    }
}

}  // namespace
}  // namespace dovar::asr
