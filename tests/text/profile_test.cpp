/*
 * Runs the profile store on real sealed files in a temporary data folder. It checks what a save
 * cleans, what a load makes of odd or damaged content, how changes are serialised by the lock, and
 * when the sync journal hears of them. Many tests compare the profile a save returns with what a
 * fresh load gives, so the file is checked along with the result. Two helpers go past the store
 * and read or write the sealed text directly. Tests on the fixture start with an empty folder, a
 * new secret store and an empty journal, so none relies on another.
 */
#include "dovar/text/profile.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "dovar/common/bytes.hpp"
#include "dovar/common/json_value.hpp"
#include "dovar/storage/damaged.hpp"
#include "dovar/storage/damaged_testing.hpp"
#include "dovar/storage/sealed.hpp"
#include "profile_fixture.h"
#include "store_labels.h"
#include "../support/damaged_copies.h"

namespace dovar::text {

// Short output for failed comparisons.
void PrintTo(const Replacement& r, std::ostream* os) {
    *os << "{" << r.heard << " → " << r.corrected << ", " << r.count << ", " << r.lastMs << "}";
}

namespace {

namespace fs = std::filesystem;
using text_test::ProfileStoreTest;

// The count defaults to 1 because a save raises 0 to 1; with a default of 0 an entry would come
// back different from the one put in.
Replacement rep(std::string heard, std::string corrected, std::uint32_t count = 1, std::uint64_t last_ms = 0) {
    return {std::move(heard), std::move(corrected), count, last_ms};
}

// Opens the file without the profile parser, so a test can compare the exact stored text. A
// function that returns a value cannot use ASSERT, hence the EXPECT and the empty string when the
// file does not open.
std::string stored_plaintext() {
    auto plain = storage::read_sealed_file(profile_path(), storage::labels::kProfile);
    EXPECT_TRUE(plain.has_value());
    return plain ? std::string(as_text(*plain)) : std::string();
}

// Skips the cleaning and the fixed layout of save_profile, which is how the load tests get content
// that a save would not produce. A failed ASSERT here leaves only this helper, and the calling
// test runs on.
void write_profile_plaintext(std::string_view json) {
    ASSERT_TRUE(storage::write_sealed_file(profile_path(), as_bytes(json), storage::labels::kProfile));
}

TEST(ProfileLabels, ShortAsciiLabelsThatNoOtherStoreUses) {
    EXPECT_EQ(storage::labels::kProfile.size(), 16u);
    EXPECT_EQ(storage::labels::kAvatar.size(), 15u);
    for (const auto label : {storage::labels::kProfile, storage::labels::kAvatar}) {
        EXPECT_EQ(label.find(':'), std::string_view::npos);
        // A count of exactly 1 proves two things: the label is in the shared list, and no second
        // store has the same one. A label missing from the list would give 0.
        EXPECT_EQ(std::count(storage::labels::kStoreLabels.begin(), storage::labels::kStoreLabels.end(), label), 1);
    }
}

// ---- cleaning on save ------------------------------------------------------

TEST_F(ProfileStoreTest, TermsAreSplitCleanedAndDeduplicated) {
    const std::string long_term(45, 'x');
    // Twins are found by lower-casing, which leaves "ß" alone: "straße" and "strasse" differ, so
    // both terms stay. A control character becomes a space here ("Zei ss"), whereas in a person's
    // name it disappears.
    struct Case {
        const char* name;
        std::vector<std::string> in;
        std::vector<std::string> out;
    } cases[] = {
        {"split at comma, semicolon and line feed", {"Anna Berg, Dr. Kühn; Zeiss\nLeica"},
         {"Anna Berg", "Dr. Kühn", "Zeiss", "Leica"}},
        {"case twins, umlauts included: the first stays", {"MÜLLER", "müller", "Ärztin", "ÄRZTIN", "Straße", "STRASSE"},
         {"MÜLLER", "Ärztin", "Straße", "STRASSE"}},
        {"empty pieces and control characters", {" , ;\n", "Zei\tss", ""}, {"Zei ss"}},
        {"cut to 40 characters", {long_term}, {std::string(40, 'x')}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Profile p;
        p.terms = c.in;
        auto saved = save_profile(p);
        ASSERT_TRUE(saved.has_value());
        EXPECT_EQ(saved->terms, c.out);
        // The load shows that the cleaned list was written, not just handed back to the caller.
        EXPECT_EQ(load_profile().terms, c.out);
    }
}

TEST_F(ProfileStoreTest, TheHundredFiftyFirstTermIsDropped) {
    Profile p;
    std::string joined;
    for (int i = 1; i <= 151; ++i) p.terms.push_back("Begriff" + std::to_string(i));
    auto saved = save_profile(p);
    ASSERT_TRUE(saved.has_value());
    ASSERT_EQ(saved->terms.size(), 150u);
    EXPECT_EQ(saved->terms.back(), "Begriff150");
    // Pieces of one entry count one by one.
    Profile q;
    // The limit applies after splitting. The 149 single terms and the three pieces of the last
    // entry make 152, so "Eins" takes place 150 and the other two pieces are dropped.
    q.terms.assign(149, "");
    for (int i = 0; i < 149; ++i) q.terms[i] = "T" + std::to_string(i);
    q.terms.push_back("Eins, Zwei, Drei");
    saved = save_profile(q);
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->terms.size(), 150u);
    EXPECT_EQ(saved->terms.back(), "Eins");
}

TEST_F(ProfileStoreTest, LearnedEntriesFollowTheirTerms) {
    Profile p;
    p.terms = {"MEYER", "iPhone", "Zeiss"};
    // "meyer" and "IPHONE" find their terms without regard to case. The later "Meyer" points to
    // the same term as "meyer" and adds nothing, so two of the four entries remain.
    p.learned = {"meyer", "Gone", "IPHONE", "Meyer"};
    auto saved = save_profile(p);
    ASSERT_TRUE(saved.has_value());
    // The term's spelling wins, an entry without term goes, a case twin goes.
    EXPECT_EQ(saved->learned, (std::vector<std::string>{"MEYER", "iPhone"}));
}

// First and last name share a limit of 60 characters, and the job title has 80. The company loses
// its angle brackets but keeps the word between them.
TEST_F(ProfileStoreTest, NamesAreCleanedToTheirLimits) {
    Profile p;
    p.firstName = "  Anna\n";
    p.lastName = std::string(70, 'b');
    p.jobTitle = std::string(90, 'j');
    p.company = "Kelp <Werk>";
    auto saved = save_profile(p);
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->firstName, "Anna");
    EXPECT_EQ(saved->lastName, std::string(60, 'b'));
    EXPECT_EQ(saved->jobTitle, std::string(80, 'j'));
    EXPECT_EQ(saved->company, "Kelp Werk");
}

TEST_F(ProfileStoreTest, ReplacementsAreCleanedAndDuplicateHeardFormsResolved) {
    // Heard forms that differ only in case are one entry, and the winner brings its own spelling,
    // correction and count. With times 10 and 20 the later "MAYR" replaces "mayr" but takes its
    // place in front of "Zeiss". With 20 and 10 the first stays whole. The counts of the two are
    // not added up.
    struct Case {
        const char* name;
        std::vector<Replacement> in;
        std::vector<Replacement> out;
    } cases[] = {
        {"case-only pair and empty sides dropped",
         {rep("Meier", "meier"), rep("", "x"), rep("x", " "), rep("Mayr", "Meier", 3, 7)},
         {rep("Mayr", "Meier", 3, 7)}},
        {"count 0 stored as 1", {rep("Mayr", "Meier", 0, 5)}, {rep("Mayr", "Meier", 1, 5)}},
        {"larger lastMs wins at the first one's place",
         {rep("mayr", "Meier", 1, 10), rep("Zeiss", "Zeiß", 1, 1), rep("MAYR", "Maier", 2, 20)},
         {rep("MAYR", "Maier", 2, 20), rep("Zeiss", "Zeiß", 1, 1)}},
        {"smaller lastMs loses", {rep("mayr", "Meier", 1, 20), rep("MAYR", "Maier", 2, 10)},
         {rep("mayr", "Meier", 1, 20)}},
        {"equal lastMs: the later wins", {rep("mayr", "Meier", 1, 10), rep("MAYR", "Maier", 2, 10)},
         {rep("MAYR", "Maier", 2, 10)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Profile p;
        p.replacements = c.in;
        auto saved = save_profile(p);
        ASSERT_TRUE(saved.has_value());
        EXPECT_EQ(saved->replacements, c.out);
    }
}

TEST(ProfilePruning, RemovesTheOldestAndOfEqualOnesTheEarlier) {
    struct Case {
        const char* name;
        std::size_t oldest_a;  // positions holding lastMs 1; all others hold 1000 + position
        std::size_t oldest_b;
        std::size_t removed;
    } cases[] = {
        {"one smallest", 150, 150, 150},
        {"two equal smallest", 200, 40, 40},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Replacement> list;
        // The list has 301 entries, one above the limit of 300, so exactly one has to go. In the
        // second case positions 200 and 40 both hold time 1, and 40 is removed because it stands
        // earlier. In the first case both fields name position 150, so there is a single oldest
        // entry.
        for (std::size_t i = 0; i < 301; ++i) {
            const bool oldest = i == c.oldest_a || i == c.oldest_b;
            list.push_back(rep("h" + std::to_string(i), "c" + std::to_string(i), 1, oldest ? 1 : 1000 + i));
        }
        std::vector<Replacement> expected = list;
        expected.erase(expected.begin() + static_cast<std::ptrdiff_t>(c.removed));
        prune_learned_replacements(list);
        // Comparing the whole list also shows that the entries left keep their order.
        EXPECT_EQ(list, expected);
    }
}

TEST_F(ProfileStoreTest, SaveKeepsAtMostThreeHundredReplacements) {
    Profile p;
    // The times fall from 320 for "h0" to 1 for "h319", so the oldest twenty stand at the end.
    // Dropping them leaves "h0" to "h299". A save that cut from the front, as if the list were
    // sorted by age, would fail here.
    for (std::uint64_t i = 0; i < 320; ++i) p.replacements.push_back(rep("h" + std::to_string(i), "c", 1, 320 - i));
    auto saved = save_profile(p);
    ASSERT_TRUE(saved.has_value());
    ASSERT_EQ(saved->replacements.size(), 300u);
    EXPECT_EQ(saved->replacements.front().heard, "h0");
    EXPECT_EQ(saved->replacements.back().heard, "h299");
}

// ---- the file ------------------------------------------------------------------

TEST_F(ProfileStoreTest, StoredFileIsTheObjectInKeyOrder) {
    Profile p;
    p.firstName = "Anna";
    p.terms = {"Zeiss"};
    p.replacements = {rep("Zeis", "Zeiss", 2, 42)};
    ASSERT_TRUE(save_profile(p).has_value());
    // The text is compared byte for byte: keys in a fixed order, no spaces, and empty fields
    // written out instead of left away.
    EXPECT_EQ(stored_plaintext(),
              R"({"firstName":"Anna","lastName":"","jobTitle":"","company":"","terms":["Zeiss"],"learned":[],)"
              R"("replacements":[{"heard":"Zeis","corrected":"Zeiss","count":2,"lastMs":42}]})");
    // The two operands may run in either order. That does no harm, because the file already holds
    // this profile before the second save.
    EXPECT_EQ(load_profile(), *save_profile(p));
}

TEST_F(ProfileStoreTest, LoadFallsBackToTheEmptyProfile) {
    // One fault discards the whole content: the "A" read before a repeated key or before trailing
    // text does not survive. Repeated keys count even when the key itself is unknown and would
    // otherwise be ignored.
    struct Case {
        const char* name;
        std::string plaintext;
    } cases[] = {
        {"firstName twice", R"({"firstName":"A","firstName":"B"})"},
        {"an unknown key twice", R"({"x":1,"firstName":"A","x":2})"},
        {"not JSON", "Anna"},
        {"something after the value", R"({"firstName":"A"} {})"},
        {"a wrong type", R"({"terms":"Zeiss"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_profile_plaintext(c.plaintext);
        EXPECT_EQ(load_profile(), Profile{});
    }
}

TEST_F(ProfileStoreTest, LoadReadsObjectsArraysAndMissingKeys) {
    // In the array form the position stands for the key, in the same order as the object form, and
    // a replacement follows the same pattern: heard, corrected, count, time. White space around
    // the value is allowed.
    write_profile_plaintext(R"( ["Anna","Berg","Ärztin","Klinik",["Zeiss"],["Zeiss"],[["Zeis","Zeiss",2,9]]] )");
    Profile expected{"Anna", "Berg", "Ärztin", "Klinik", {"Zeiss"}, {"Zeiss"}, {rep("Zeis", "Zeiss", 2, 9)}};
    EXPECT_EQ(load_profile(), expected);

    // A load fills missing keys with empty values or 0 and ignores unknown ones, but it does not
    // clean. The entry without a correction therefore comes back with count 0, although a save
    // would drop it.
    write_profile_plaintext(R"({"lastName":"Berg","extra":{"a":1},"replacements":[{"heard":"x"}]})");
    Profile partial;
    partial.lastName = "Berg";
    partial.replacements = {rep("x", "", 0, 0)};
    EXPECT_EQ(load_profile(), partial);
}

TEST_F(ProfileStoreTest, AFileThatDoesNotOpenLoadsAsEmpty) {
    Profile p;
    p.firstName = "Anna";
    ASSERT_TRUE(save_profile(p).has_value());
    // Shows that the file opens with the old key, so the empty profile after the key change has
    // the key as its cause.
    ASSERT_EQ(load_profile().firstName, "Anna");
    replace_data_key();
    EXPECT_EQ(load_profile(), Profile{});
    // Sealed under the avatar's label.
    ASSERT_TRUE(storage::write_sealed_file(profile_path(), as_bytes(R"({"firstName":"B"})"), storage::labels::kAvatar));
    // The key is the right one this time. The label alone keeps the content from opening, so a
    // file of one store cannot pass for a file of another.
    EXPECT_EQ(load_profile(), Profile{});
    fs::remove(profile_path());
    // A folder under the file's name makes the read itself fail, before any opening or parsing.
    // The load must still return the empty profile.
    fs::create_directory(profile_path());
    EXPECT_EQ(load_profile(), Profile{});
}

TEST_F(ProfileStoreTest, AFailedWriteKeepsTheFileAndJournalsNothing) {
    Profile p;
    p.firstName = "Anna";
    ASSERT_TRUE(save_profile(p).has_value());
    EXPECT_EQ(journal(), std::vector<std::string>{"profile:*"});
    // The temporary file cannot be made where a folder of its name stands.
    fs::create_directory(storage::sealed_temp_path(profile_path()));
    p.firstName = "Berta";
    // The new content is first written to a temporary file, so a failure at that point does not
    // touch the stored one. The journal still has just the entry of the first save: a change is
    // reported only once it has been written.
    auto failed = save_profile(p);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().code, "E-APP-02");
    EXPECT_EQ(load_profile().firstName, "Anna");
    EXPECT_EQ(journal(), std::vector<std::string>{"profile:*"});
}

// ---- a file that does not read -------------------------------------------------------

std::vector<fs::path> kept_profile_copies() { return test_support::damaged_copies(profile_path()); }

// Returns the sealed bytes as they lie on disk, for comparing a file with its copy. A missing file
// gives an empty string, the same as an empty file.
std::string file_bytes(const fs::path& path) {
    std::string out;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) out.append(buffer, n);
        std::fclose(f);
    }
    return out;
}

// Learning from an edit, "vocab_remove" and a profile from another device
// all save through `update_profile`: over a damaged file they keep its bytes
// aside first; over a file that cannot be read now they change nothing.
TEST_F(ProfileStoreTest, AChangeOverAFileThatDoesNotReadKeepsTheStoredBytes) {
    Profile mine;
    mine.firstName = "Anna";
    mine.company = "Klinik";
    mine.replacements = {rep("Zeis", "Zeiss", 2, 9)};
    // Lacks the company and the replacement of the first profile, so a result equal to this one
    // shows that nothing of the old content was mixed in.
    Profile remote;
    remote.firstName = "Anna";
    remote.terms = {"Zeiss"};
    struct Case {
        const char* name;
        std::function<void()> damage;
        std::function<void()> undo;
        std::string code;  // empty: the change is saved
    } cases[] = {
        {"one flipped bit",
         [] {
             std::string bytes = file_bytes(profile_path());
             bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 1);
             std::FILE* f = std::fopen(profile_path().c_str(), "wb");
             std::fwrite(bytes.data(), 1, bytes.size(), f);
             std::fclose(f);
         },
         [] {}, ""},
        {"cut short", [] { fs::resize_file(profile_path(), 20); }, [] {}, ""},
        {"not a profile inside", [] { write_profile_plaintext(R"({"terms":"Zeiss"})"); }, [] {}, ""},
        {"the keyring locked", [this] { secrets().fail_always(platform::SecretStoreError::Locked); },
         [this] { secrets().fail_always(std::nullopt); }, "E-APP-04"},
        {"damaged on a full disk",
         [] {
             fs::resize_file(profile_path(), 20);
             storage::testing::set_damaged_move_fault(true);
         },
         [] { storage::testing::set_damaged_move_fault(false); }, "E-APP-02"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Copies from the case before would otherwise count towards the single copy expected
        // below.
        for (const auto& copy : kept_profile_copies()) fs::remove(copy);
        ASSERT_TRUE(save_profile(mine).has_value());
        // Makes the next read ask the secret store for the key again. With the key still cached,
        // the locked keyring would go unnoticed and the change would succeed.
        storage::clear_key_cache();
        c.damage();
        // Taken after the damage, because the bytes to be kept are the damaged ones.
        const std::string before = file_bytes(profile_path());
        auto saved = update_profile([&](Profile& p) -> Result<bool> {
            p = remote;
            return true;
        });
        const auto copies = kept_profile_copies();
        // Runs before the assertions, since a failed ASSERT leaves the test at once and the fault
        // switch would stay on for the tests after it. The copies are listed first so that they
        // show the state during the fault.
        c.undo();
        // Either the damaged bytes lie in exactly one copy and the new profile is stored, or the
        // call fails, no copy exists and the file is unchanged. There is no outcome in which the
        // old bytes are gone.
        if (c.code.empty()) {
            ASSERT_TRUE(saved.has_value()) << debug_string(saved.error());
            ASSERT_EQ(copies.size(), 1u);
            EXPECT_EQ(file_bytes(copies[0]), before);
            EXPECT_EQ(load_profile(), remote);
        } else {
            ASSERT_FALSE(saved.has_value());
            EXPECT_EQ(saved.error().code, c.code);
            EXPECT_TRUE(copies.empty());
            EXPECT_EQ(file_bytes(profile_path()), before);
        }
    }
    // The file the full disk left in place goes aside with the next save,
    // and every later damage adds a copy beside the others.
    const std::string left = file_bytes(profile_path());
    ASSERT_TRUE(save_profile(mine).has_value());
    ASSERT_EQ(kept_profile_copies().size(), 1u);
    EXPECT_EQ(file_bytes(kept_profile_copies()[0]), left);
    fs::resize_file(profile_path(), 20);
    ASSERT_TRUE(save_profile(remote).has_value());
    fs::resize_file(profile_path(), 21);
    // No save follows this damage, yet the number of copies rises from two to three: a load sets a
    // damaged file aside too.
    EXPECT_EQ(load_profile(), Profile{});
    EXPECT_EQ(kept_profile_copies().size(), 3u);
    // Taking the notices also empties the list, which is why the second call below finds none. The
    // path in a notice is relative to the data folder.
    const auto notices = storage::take_damage_notices();
    ASSERT_FALSE(notices.empty());
    EXPECT_EQ(notices.back().store, "profile");
    EXPECT_EQ(notices.back().file, "profil/" + kept_profile_copies().back().filename().string());
    EXPECT_TRUE(storage::take_damage_notices().empty());
}

// ---- the lock --------------------------------------------------------------------

TEST_F(ProfileStoreTest, AHolderOfTheLockJournalsOnceAfterReleasingIt) {
    {
        // The same thread loads and saves while it holds the lock, so those calls must not block
        // on it. Both saves together lead to one journal entry, and it is written when the lock
        // goes out of scope at the closing brace.
        ProfileLock lock;
        Profile p = load_profile();
        p.terms.push_back("Eins");
        ASSERT_TRUE(save_profile(p).has_value());
        p.terms.push_back("Zwei");
        ASSERT_TRUE(save_profile(p).has_value());
        EXPECT_TRUE(journal().empty());
    }
    EXPECT_EQ(journal(), std::vector<std::string>{"profile:*"});
}

TEST_F(ProfileStoreTest, UpdateSavesOnlyWhenAskedAndPassesErrorsOn) {
    // Returning false throws the edit away: the result is the stored profile, here the empty one,
    // and not the copy in which the name was set to "Nie".
    auto unchanged = update_profile([](Profile& p) -> Result<bool> {
        p.firstName = "Nie";
        return false;
    });
    ASSERT_TRUE(unchanged.has_value());
    EXPECT_EQ(*unchanged, Profile{});
    auto failed = update_profile([](Profile&) -> Result<bool> { return fail(ErrorCode::E_DATA_01); });
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().code, "E-DATA-01");
    // Neither the refused nor the failed update may create the file, not even with empty content.
    EXPECT_FALSE(fs::exists(profile_path()));
    EXPECT_TRUE(journal().empty());

    auto saved = update_profile([](Profile& p) -> Result<bool> {
        p.terms = {"a, b"};
        return true;
    });
    ASSERT_TRUE(saved.has_value());
    // The caller gets the cleaned profile, in which "a, b" has become two terms, and not the one
    // the callback left behind.
    EXPECT_EQ(saved->terms, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(journal(), std::vector<std::string>{"profile:*"});
}

TEST_F(ProfileStoreTest, ConcurrentUpdatesLoseNothing) {
    // Two threads with 50 entries each make 100, well below the limit of 300, and the tag keeps
    // the heard forms apart. Neither pruning nor the removal of duplicates can therefore explain a
    // missing entry; only an update that overwrote another could.
    constexpr int kPerThread = 50;
    auto learn = [](char tag) {
        for (int i = 0; i < kPerThread; ++i) {
            auto saved = update_profile([&](Profile& p) -> Result<bool> {
                p.replacements.push_back(rep(std::string(1, tag) + std::to_string(i), "x", 1, 1));
                return true;
            });
            EXPECT_TRUE(saved.has_value());
        }
    };
    std::thread a(learn, 'a');
    std::thread b(learn, 'b');
    a.join();
    b.join();
    EXPECT_EQ(load_profile().replacements.size(), 2u * kPerThread);
    // Each update takes and releases the lock on its own, so there is one journal entry per update
    // and none are merged.
    EXPECT_EQ(journal().size(), 2u * kPerThread);
}

// ---- the view and the avatar -------------------------------------------------

std::string run_base64_decode(const std::string& text) {
    // Decoding with the system's own tool checks the encoder against something independent of it.
    // The process number in the name keeps test programs that run at the same time from sharing
    // the file.
    const fs::path in = fs::temp_directory_path() / ("dovar-b64-" + std::to_string(::getpid()));
    {
        std::FILE* f = std::fopen(in.c_str(), "wb");
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
    std::string out;
    if (std::FILE* p = ::popen(("base64 -d < '" + in.string() + "'").c_str(), "r")) {
        char buf[256];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        ::pclose(p);
    }
    fs::remove(in);
    return out;
}

TEST_F(ProfileStoreTest, ViewKeepsKeyOrderAndCarriesTheAvatar) {
    Profile p;
    p.firstName = "Anna";
    p.learned = {};
    p.replacements = {rep("Zeis", "Zeiss", 1, 3)};
    ASSERT_TRUE(save_profile(p).has_value());
    // Ends right before the value of the avatar, so the same text serves for the null and for the
    // picture.
    const std::string prefix =
        R"({"firstName":"Anna","lastName":"","jobTitle":"","company":"","terms":[],"learned":[],)"
        R"("replacements":[{"heard":"Zeis","corrected":"Zeiss","count":1,"lastMs":3}],"avatar":)";
    EXPECT_EQ(write_profile_json(load_profile_with_avatar()), prefix + "null}");

    std::string picture = "RIFF\x00\x01\x02\xff\xfeWEBPVP8 ";
    picture.push_back('\0');
    ASSERT_TRUE(storage::write_sealed_file(avatar_path(), as_bytes(picture), storage::labels::kAvatar));
    const ProfileView view = load_profile_with_avatar();
    ASSERT_TRUE(view.avatar.has_value());
    const std::string data_prefix = "data:image/webp;base64,";
    ASSERT_TRUE(view.avatar->starts_with(data_prefix));
    EXPECT_EQ(run_base64_decode(view.avatar->substr(data_prefix.size())), picture);
    EXPECT_EQ(write_profile_json(view), prefix + "\"" + *view.avatar + "\"}");
}

TEST_F(ProfileStoreTest, AnAvatarThatDoesNotOpenIsNullWhileTheNamesLoad) {
    Profile p;
    p.firstName = "Anna";
    ASSERT_TRUE(save_profile(p).has_value());
    // The content is sealed under the profile's label and put in the avatar's place, so it does
    // not open. The avatar then counts as absent, and the error does not spread to the rest of the
    // view.
    ASSERT_TRUE(storage::write_sealed_file(avatar_path(), as_bytes("webp"), storage::labels::kProfile));
    const ProfileView view = load_profile_with_avatar();
    EXPECT_EQ(view.profile.firstName, "Anna");
    EXPECT_FALSE(view.avatar.has_value());
}

TEST_F(ProfileStoreTest, AvatarRemoval) {
    EXPECT_TRUE(profile_avatar_remove().has_value());  // none there
    ASSERT_TRUE(storage::write_sealed_file(avatar_path(), as_bytes("webp"), storage::labels::kAvatar));
    EXPECT_TRUE(profile_avatar_remove().has_value());
    EXPECT_FALSE(fs::exists(avatar_path()));
    // A link is no regular file: it stays, and so does what it points to.
    const fs::path target = root() / "elsewhere.bin";
    { std::FILE* f = std::fopen(target.c_str(), "wb"); std::fclose(f); }
    fs::create_symlink(target, avatar_path());
    // Leaving the link in place still counts as success, just like the call with no avatar at all.
    EXPECT_TRUE(profile_avatar_remove().has_value());
    EXPECT_TRUE(fs::exists(target));
    EXPECT_TRUE(fs::is_symlink(avatar_path()));
}

// ---- profile_save ------------------------------------------------------------------

TEST_F(ProfileStoreTest, MergeKeepsTheStoredLearningAndReplacements) {
    // The learned terms and replacements come from the store, while names and terms come from the
    // front-end. "ZEISS" is written in capitals on purpose: in the first case its replacement must
    // go with the term "Zeiss", so the match has to ignore case.
    Profile stored;
    stored.terms = {"Meyer", "Zeiss", "Leica"};
    stored.learned = {"Meyer", "Zeiss"};
    stored.replacements = {rep("Maier", "Meyer", 2, 5), rep("Zeis", "ZEISS", 1, 6), rep("Laika", "Leica", 1, 7)};
    struct Case {
        const char* name;
        Profile sent;
        std::vector<std::string> terms;
        std::vector<std::string> learned;
        std::vector<std::string> replaced;  // heard forms left
    } cases[] = {
        {"a learned term taken out of the terms goes with its replacements",
         {"Anna", "", "", "", {"Meyer", "Leica"}, {"Meyer", "Zeiss"}, {}},
         {"Meyer", "Leica"},
         {"Meyer"},
         {"Maier", "Laika"}},
        {"a learned entry the front-end left out stays learned",
         {"", "", "", "", {"Meyer", "Zeiss", "Leica"}, {}, {}},
         {"Meyer", "Zeiss", "Leica"},
         {"Meyer", "Zeiss"},
         {"Maier", "Zeis", "Laika"}},
        {"sent replacements are ignored; new learned entries follow the stored ones",
         {"", "", "", "", {"Meyer", "Zeiss", "Leica"}, {"leica", "LEICA", "meyer"}, {rep("x", "y")}},
         {"Meyer", "Zeiss", "Leica"},
         {"Meyer", "Zeiss", "Leica"},
         {"Maier", "Zeis", "Laika"}},
    };
    // In the first case the sent list still has "Zeiss" as learned, but without its term that does
    // not help. In the last case "leica" takes the spelling of its term, "LEICA" is its twin, and
    // "meyer" is already stored, so one new entry is added.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Puts the starting state back, since the merge of the case before has changed the stored
        // profile.
        ASSERT_TRUE(save_profile(stored).has_value());
        auto saved = merge_and_save_profile(c.sent);
        ASSERT_TRUE(saved.has_value());
        EXPECT_EQ(saved->firstName, c.sent.firstName);
        EXPECT_EQ(saved->terms, c.terms);
        EXPECT_EQ(saved->learned, c.learned);
        std::vector<std::string> heard;
        for (const auto& r : saved->replacements) heard.push_back(r.heard);
        EXPECT_EQ(heard, c.replaced);
        EXPECT_EQ(load_profile(), *saved);
    }
}

TEST(ProfileInput, ReadsEitherFormAndRejectsWrongTypes) {
    auto value = json::parse_value(R"({"firstName":"Anna","terms":["Zeiss"],"replacements":[["a","b",1,2]]})");
    ASSERT_TRUE(value.has_value());
    auto profile = profile_from_value(std::move(*value));
    ASSERT_TRUE(profile.has_value());
    EXPECT_EQ(profile->firstName, "Anna");
    EXPECT_EQ(profile->replacements, std::vector<Replacement>{rep("a", "b", 1, 2)});

    // Objects and arrays may be mixed in one list. A missing count or time reads as 0 and stays 0,
    // because raising the count to 1 is left to the save.
    auto list = json::parse_value(R"([{"heard":"a","corrected":"b"},["c","d",3,4]])");
    ASSERT_TRUE(list.has_value());
    auto reps = parse_profile_input(std::move(*list));
    ASSERT_TRUE(reps.has_value());
    EXPECT_EQ(*reps, (std::vector<Replacement>{rep("a", "b", 0, 0), rep("c", "d", 3, 4)}));

    // The list itself has the right type, but one element does not. That is enough to reject the
    // whole input, and the number is not turned into text.
    auto wrong = json::parse_value(R"({"terms":[1]})");
    ASSERT_TRUE(wrong.has_value());
    EXPECT_FALSE(profile_from_value(std::move(*wrong)).has_value());
}

TEST(ProfileText, CaseBlindComparisonAndNewTerms) {
    EXPECT_TRUE(eq_after_lowercase("STRASSE", "strasse"));
    EXPECT_TRUE(eq_after_lowercase("ÄRZTIN", "ärztin"));
    EXPECT_FALSE(eq_after_lowercase("Straße", "STRASSE"));  // lower-casing, not folding
    // "Zeiss" and "zeiss" both match "ZEISS" in the second list and drop out. The terms left keep
    // their order and spelling, and "Anna", found only in the second list, is not added.
    EXPECT_EQ(next_new_term({"Meyer", "Zeiss", "Leica", "zeiss"}, {"ZEISS", "Anna"}),
              (std::vector<std::string>{"Meyer", "Leica"}));
}

}  // namespace
}  // namespace dovar::text
