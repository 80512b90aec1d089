// Folder locks on an injected clock: the lapse, the back-off, fail-closed
// reading, and the PHC strings against the argon2 command.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "dovar/common/uuid.hpp"
#include "dovar/library/folder_lock.hpp"
#include "dovar/library/folders.hpp"
#include "dovar/library/phc.hpp"
#include "dovar/storage/cache_drop.hpp"
#include "library_fixture.h"

namespace dovar::library_test {
namespace {

using namespace std::chrono_literals;

// Eight bytes is the shortest salt Argon2 accepts.
constexpr std::array<std::uint8_t, 8> kSalt{'s', 'a', 'l', 't', 's', 'a', 'l', 't'};

// A cheap hash so that wrong attempts cost nothing.
std::string cheap_hash(std::string_view password) {
    auto h = phc_hash(password, kSalt, Argon2Variant::Id, 19, 8, 1, 1, 16);
    // EXPECT is used because ASSERT returns without a value and can't stand in a function that
    // returns a string. After a failure the empty string is handed on and the test continues.
    EXPECT_TRUE(h.has_value());
    return h.value_or("");
}

StoredFolder folder(std::string id, std::optional<std::string> parent = std::nullopt,
                    std::optional<std::string> hash = std::nullopt) {
    StoredFolder f;
    f.id = std::move(id);
    // Copied from the field, since the parameter has already been moved from.
    f.name = f.id;
    f.parentId = std::move(parent);
    f.lockHash = std::move(hash);
    return f;
}

// The open folders, the failure counts and the clock pointer live outside the fixture. They are
// therefore reset on both sides of each test, or an opening or a back-off from one test would
// change the next.
class folders_lock : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        folder_unlock_state().reset_for_testing();
        set_folder_lock_clock(&clock_);
    }
    void TearDown() override {
        // The lock code holds a pointer to clock_, a member of this fixture, so it must be dropped
        // before the fixture is destroyed.
        set_folder_lock_clock(nullptr);
        folder_unlock_state().reset_for_testing();
        LibraryTest::TearDown();
    }
    // ASSERT_TRUE returns from this helper only; the calling test carries on after a failed save.
    static void store(const std::vector<StoredFolder>& folders) { ASSERT_TRUE(save_folders(folders)); }
    static std::unordered_set<std::string> locked_now() {
        auto l = locked_folder_ids();
        // When `all` is set, every folder counts as locked whatever `ids` holds, so the set can be
        // compared only if it is false.
        EXPECT_FALSE(l.all);
        return l.ids;
    }

    FakeClock clock_;
};

TEST_F(folders_lock, OpeningLastsUnder900SecondsAndTouchRestartsEveryOpenFolder) {
    const std::string pw_hash = cheap_hash("geheim");
    store({folder("a", std::nullopt, pw_hash), folder("b", std::nullopt, pw_hash), folder("a1", "a")});
    // "a1" has no hash of its own and is locked through its parent "a".
    EXPECT_EQ(locked_now(), (std::unordered_set<std::string>{"a", "a1", "b"}));
    ASSERT_TRUE(unlock_folder_with_password("a", "geheim"));
    EXPECT_EQ(locked_now(), (std::unordered_set<std::string>{"b"}));
    clock_.advance(899s);
    EXPECT_EQ(locked_now(), (std::unordered_set<std::string>{"b"}));
    // The opening has now lasted exactly 900 seconds and is over. Asking for the locked folders at
    // 899 seconds did not extend it.
    clock_.advance(1s);
    EXPECT_EQ(locked_now(), (std::unordered_set<std::string>{"a", "a1", "b"}));

    // "a" opens at 0 and "b" at 600. The touch at 899 restarts both, so at 1798 both are still
    // open, although "a" would have lapsed at 900 and "b" at 1500. One second later, 900 after the
    // touch, all three folders are locked again.
    mark_folder_unlocked("a");
    clock_.advance(600s);
    mark_folder_unlocked("b");
    clock_.advance(299s);
    touch_unlocked_folders();
    clock_.advance(899s);
    EXPECT_TRUE(locked_now().empty());
    clock_.advance(1s);
    EXPECT_EQ(locked_now().size(), 3u);
}

TEST_F(folders_lock, CheckingThePasswordCountsFailuresButOpensNothing) {
    store({folder("a", std::nullopt, cheap_hash("geheim")), folder("plain")});
    EXPECT_TRUE(check_folder_password("a", "geheim"));
    EXPECT_TRUE(check_folder_password("plain", "anything"));
    // The right password was accepted above, yet "a" is still locked: a check gives an answer
    // without recording an opening.
    EXPECT_EQ(locked_now(), (std::unordered_set<std::string>{"a"}));
    // Five is the first count that starts a wait, so each of these attempts is still answered as a
    // wrong password.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(check_folder_password("a", "falsch").error().code, "E-LOCK-02");
    // The wait applies to opening as well: both share one count.
    auto blocked = unlock_folder_with_password("a", "geheim");
    ASSERT_FALSE(blocked);
    EXPECT_NE(blocked.error().message.find("wait:"), std::string::npos);
    // An unknown folder is a data error, not a wrong password, unlike a folder without a hash,
    // which accepts any text.
    EXPECT_EQ(check_folder_password("nope", "x").error().code, "E-DATA-01");
}

TEST_F(folders_lock, SubFolderWithItsOwnHashStaysLockedWhenItsParentOpens) {
    const std::string h = cheap_hash("x");
    store({folder("p", std::nullopt, h), folder("c", "p", h), folder("cc", "c")});
    mark_folder_unlocked("p");
    // An opening covers the folder and those below it only down to the next folder with its own
    // hash. "cc" has none, but its way up passes "c", which is still closed.
    EXPECT_EQ(locked_now(), (std::unordered_set<std::string>{"c", "cc"}));
    EXPECT_TRUE(ensure_folder_unlocked("p"));
    EXPECT_EQ(ensure_folder_unlocked("cc").error(), app_error_with_detail(ErrorCode::E_LOCK_01, "folder"));
}

TEST_F(folders_lock, UnlockWithoutHashSucceedsWithoutAnOpeningAndUnknownFolderIsDataError) {
    store({folder("plain")});
    EXPECT_TRUE(unlock_folder_with_password("plain", "whatever"));
    // Success here must not leave an entry behind, since there is no lock to open.
    EXPECT_FALSE(folder_unlock_state().is_open_entry("plain"));
    EXPECT_EQ(unlock_folder_with_password("nope", "x").error().code, "E-DATA-01");
}

// One row of the back-off table: after this many wrong attempts in a row, the folder refuses
// further attempts for this many seconds.
struct BackoffCase {
    std::uint32_t attempts;
    std::int64_t block_seconds;  // 0: none
};

// GoogleTest finds this by argument lookup and prints the attempt count in failure messages
// instead of the raw bytes of the struct.
void PrintTo(const BackoffCase& c, std::ostream* os) { *os << c.attempts; }

class folders_lock_backoff : public folders_lock, public ::testing::WithParamInterface<BackoffCase> {};

TEST_P(folders_lock_backoff, BlocksAfterTheWrongAttemptAndRefusesTheRightPasswordMeanwhile) {
    const auto c = GetParam();
    store({folder("f", std::nullopt, cheap_hash("right"))});
    // Each earlier wait is sat out in full, otherwise the next attempt would be refused without
    // being counted. For 7 attempts the clock moves 30 seconds after the fifth and 60 after the
    // sixth. After the last attempt it stands still, so the block under test is fresh.
    for (std::uint32_t i = 1; i <= c.attempts; ++i) {
        auto r = unlock_folder_with_password("f", "wrong");
        EXPECT_EQ(r.error(), app_error(ErrorCode::E_LOCK_02)) << "attempt " << i;
        // Wait out earlier blocks so each attempt is checked.
        if (i < c.attempts) {
            if (const auto b = folder_backoff_after(i)) clock_.advance(*b);
        }
    }
    EXPECT_EQ(folder_unlock_state().failures_of("f")->count, c.attempts);
    if (c.block_seconds == 0) {
        EXPECT_FALSE(folder_backoff_after(c.attempts).has_value());
        EXPECT_TRUE(unlock_folder_with_password("f", "right"));
        // A right password removes the failure entry altogether, so the next wrong attempt starts
        // again at one.
        EXPECT_FALSE(folder_unlock_state().failures_of("f").has_value());
        return;
    }
    ASSERT_EQ(folder_backoff_after(c.attempts), std::chrono::seconds(c.block_seconds));
    // The right password while blocked: refused, not counted; relocking keeps the block.
    clock_.advance(std::chrono::milliseconds(500));
    // Half a second has passed, so with a 30-second block 29.5 are left. The error reports 30, as
    // the rest is rounded up to whole seconds.
    auto blocked = unlock_folder_with_password("f", "right");
    EXPECT_EQ(blocked.error(),
              folder_wait_error(c.block_seconds));
    relock_all_folders();
    clock_.advance(std::chrono::seconds(c.block_seconds - 1));
    // Now 29.5 of the 30 seconds are over. The half second left is reported as 1, so a caller is
    // not told to wait 0 seconds while still blocked.
    EXPECT_EQ(unlock_folder_with_password("f", "right").error(),
              folder_wait_error(1));
    // Neither refused attempt raised the count; otherwise trying during a block would lengthen the
    // next one.
    EXPECT_EQ(folder_unlock_state().failures_of("f")->count, c.attempts);
    // This makes up the exact length of the block, and the attempt at that very moment is let
    // through.
    clock_.advance(std::chrono::milliseconds(500));
    EXPECT_TRUE(unlock_folder_with_password("f", "right"));
    EXPECT_FALSE(folder_unlock_state().failures_of("f").has_value());
    EXPECT_TRUE(locked_now().empty());
}

// The wait starts at 30 seconds on the fifth failure and doubles with each further one: 30 * 2^6 =
// 1920 on the eleventh. It stays there, which the row for 14 checks; 1 and 4 lie below the start.
INSTANTIATE_TEST_SUITE_P(table, folders_lock_backoff,
                         ::testing::Values(BackoffCase{1, 0}, BackoffCase{4, 0}, BackoffCase{5, 30},
                                           BackoffCase{6, 60}, BackoffCase{7, 120}, BackoffCase{8, 240},
                                           BackoffCase{9, 480}, BackoffCase{10, 960}, BackoffCase{11, 1920},
                                           BackoffCase{14, 1920}),
                         [](const auto& info) { return "wrong_" + std::to_string(info.param.attempts); });

TEST_F(folders_lock, UnreadableHashCountsAsAWrongPassword) {
    // The memory cost is above the 262144 that the parser allows, so the string is refused before
    // any hashing. The caller sees an ordinary wrong password and the failure is counted, so the
    // back-off applies here too.
    store({folder("f", std::nullopt, "$argon2id$v=19$m=4194304,t=2,p=1$c2FsdHNhbHQ$aGFzaGhhc2hoYXNo")});
    EXPECT_EQ(unlock_folder_with_password("f", "x").error(), app_error(ErrorCode::E_LOCK_02));
    EXPECT_EQ(folder_unlock_state().failures_of("f")->count, 1u);
}

TEST_F(folders_lock, UnreadableFolderFileLocksEveryFolderAndAMissingOneNone) {
    Vorgang in = dictation();
    in.folderId = "f";
    Vorgang out = dictation();
    ASSERT_TRUE(save_vorgang(in));
    ASSERT_TRUE(save_vorgang(out));
    store({folder("f")});
    // "f" has no hash, so the record is reachable as long as the folder file can be read.
    EXPECT_FALSE(job_in_locked_folder(in.id));

    { std::ofstream(folders_path(), std::ios::trunc) << "garbage, not sealed"; }
    // With the file unreadable nobody can tell which folders have a hash, so all of them are taken
    // as locked, even ids that never existed.
    const LockedFolders locked = locked_folder_ids();
    EXPECT_TRUE(locked.all);
    EXPECT_TRUE(locked.contains("any id"));
    EXPECT_EQ(ensure_folder_unlocked("f").error(), app_error_with_detail(ErrorCode::E_LOCK_01, "folder"));
    EXPECT_TRUE(job_in_locked_folder(in.id));
    // A recording outside any folder has no folder lock to fall under and stays reachable.
    EXPECT_FALSE(job_in_locked_folder(out.id));
    // The index unreadable too: the record's own folder decides, and an unknown id is taken as locked.
    { std::ofstream(index_path(), std::ios::trunc) << "garbage"; }
    EXPECT_TRUE(job_in_locked_folder(in.id));
    EXPECT_FALSE(job_in_locked_folder(out.id));
    EXPECT_TRUE(job_in_locked_folder(new_uuid_v4_text()));

    // A missing file means that there are no folders. The record still names "f", but nothing can
    // lock it, so it must become reachable again even with the index still unreadable.
    std::filesystem::remove(folders_path());
    EXPECT_TRUE(locked_folder_ids().none());
    EXPECT_TRUE(ensure_folder_unlocked("f"));
    EXPECT_FALSE(job_in_locked_folder(in.id));
}

TEST_F(folders_lock, MovingRecordingsRespectsClosedFolders) {
    const std::string h = cheap_hash("pw");
    store({folder("closed", std::nullopt, h), folder("open")});
    Vorgang inside = dictation();
    inside.folderId = "closed";
    Vorgang loose = dictation();
    ASSERT_TRUE(save_vorgang(inside));
    ASSERT_TRUE(save_vorgang(loose));
    const std::vector<std::string> one{loose.id};
    // Both directions are refused: putting a recording into a closed folder, and taking one out of
    // it, which would expose it without the password.
    EXPECT_EQ(move_vorgaenge_to_folder(one, std::string("closed")).error(),
              app_error_with_detail(ErrorCode::E_LOCK_01, "folder"));
    EXPECT_EQ(move_vorgaenge_to_folder(std::vector<std::string>{inside.id}, std::nullopt).error().code, "E-LOCK-01");
    // The records are read back to show that the refusal came before anything was saved.
    EXPECT_EQ(load_vorgang(inside.id)->folderId, "closed");
    EXPECT_FALSE(load_vorgang(loose.id)->folderId.has_value());
}

TEST_F(folders_lock, RelockSlotOfTheAppLockClosesOpenFolders) {
    // Fills the cache-drop slot that the app lock runs, so the call below reaches the folder lock
    // only through that slot.
    install_folder_lock_services();
    store({folder("f", std::nullopt, cheap_hash("pw"))});
    mark_folder_unlocked("f");
    EXPECT_TRUE(locked_now().empty());
    storage::run_lock_cache_drop(storage::LockCacheSlot::unlocked_folders);
    EXPECT_EQ(locked_now(), (std::unordered_set<std::string>{"f"}));
    // The slot outlives the test, so it is emptied again.
    storage::set_lock_cache_drop(storage::LockCacheSlot::unlocked_folders, nullptr);
}

// ---- PHC strings -------------------------------------------------------------

// The argon2 command's encoded output for the password, or none without the command.
std::optional<std::string> argon2_command(const std::string& password, const std::string& options) {
    // printf %s adds no newline; the command hashes all of its standard input, and a newline would
    // give a different hash. The password stands in single quotes and so must not contain one.
    const std::string cmd = "printf %s '" + password + "' | argon2 saltsaltsalt " + options + " -e 2>/dev/null";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return std::nullopt;
    std::string out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    // A missing command shows up here rather than at popen, because the shell itself starts and
    // then exits with a non-zero status.
    if (::pclose(p) != 0 || out.empty()) return std::nullopt;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

TEST(folders_phc, SetterMatchesTheArgon2CommandAndItsVariantsVerify) {
    const auto reference = argon2_command("Passwort1", "-id -t 2 -k 19456 -p 1 -l 32");
    if (!reference) GTEST_SKIP() << "argon2 command not available";
    const std::string salt = "saltsaltsalt";
    // The salt must be the same twelve bytes that the command line uses, or the two strings could
    // not be equal.
    auto ours = phc_hash_password("Passwort1", std::span(reinterpret_cast<const std::uint8_t*>(salt.data()), salt.size()));
    ASSERT_TRUE(ours.has_value());
    EXPECT_EQ(*ours, *reference);
    EXPECT_TRUE(ours->starts_with("$argon2id$v=19$m=19456,t=2,p=1$"));
    EXPECT_TRUE(phc_verify(*ours, "Passwort1"));
    EXPECT_FALSE(phc_verify(*ours, "Passwort2"));

    // These strings differ from our own in variant, cost, lanes, hash length or version, so
    // verifying must take all of these from the string and not from the setter's defaults.
    for (const char* options : {"-i -t 1 -k 64 -p 1 -l 16", "-d -t 1 -k 64 -p 2 -l 24", "-i -v 10 -t 1 -k 64 -p 1"}) {
        SCOPED_TRACE(options);
        const auto made = argon2_command("pw", options);
        ASSERT_TRUE(made.has_value());
        EXPECT_TRUE(phc_verify(*made, "pw")) << *made;
        EXPECT_FALSE(phc_verify(*made, "pW"));
    }
    // Without "v=" the string is version 19.
    std::string no_version = *argon2_command("pw", "-id -t 1 -k 64 -p 1");
    const auto v = no_version.find("v=19$");
    ASSERT_NE(v, std::string::npos);
    // Removes the five characters "v=19$", leaving the parameters directly after the variant name.
    // The hash was made with version 19, so it verifies only if that is the assumed version.
    no_version.erase(v, 5);
    EXPECT_EQ(parse_phc_string(no_version)->version, 19u);
    EXPECT_TRUE(phc_verify(no_version, "pw"));
}

TEST(folders_phc, ParserRefusesWhatIsMalformedOrOutOfBounds) {
    const std::string salt = "c2FsdHNhbHQ";        // 8 bytes
    const std::string hash = "aGFzaGhhc2hoYQ";     // 10 bytes
    // Builds a string that is valid except for the part passed in. An empty salt or hash argument
    // selects the default, so this helper can't produce an empty field.
    const auto with = [&](std::string params, std::string s = "", std::string h = "") {
        return "$argon2id$v=19$" + params + "$" + (s.empty() ? salt : s) + "$" + (h.empty() ? hash : h);
    };
    EXPECT_TRUE(parse_phc_string(with("m=19456,t=2,p=1")).has_value());
    // The largest values allowed; 262145 for m and 17 for p are refused below.
    EXPECT_TRUE(parse_phc_string(with("m=262144,t=16,p=16")).has_value());
    // Apart from the bounds, a number may have no sign or leading zero, and the parameters must
    // come in the order m, t, p. Six base64 characters make only 4 bytes, too short for salt or
    // hash, and 100 make 75, too long for a hash. Padding with "=" and an extra field at the end
    // are refused as well.
    for (const std::string& bad : std::vector<std::string>{
             with("m=4194304,t=2,p=1"), with("m=19456,t=1000000,p=1"), with("m=19456,t=2,p=17"),
             with("m=262145,t=2,p=1"), with("m=19456,t=0,p=1"), with("m=7,t=1,p=1"), with("m=019456,t=2,p=1"),
             with("m=+19456,t=2,p=1"), with("t=2,m=19456,p=1"), with("m=19456,t=2,p=1", "c2FsdA"),
             with("m=19456,t=2,p=1", "", "aGFzaA"), with("m=19456,t=2,p=1", "", std::string(100, 'A')),
             with("m=99999999999999999999,t=2,p=1"), std::string("$argon2id$v=18$m=8,t=1,p=1$") + salt + "$" + hash,
             std::string("$argon2x$v=19$m=8,t=1,p=1$") + salt + "$" + hash, with("m=19456,t=2,p=1") + "$x",
             with("m=19456,t=2,p=1", "c2FsdHNhbHQ="), std::string(""), std::string("plain text")}) {
        EXPECT_FALSE(parse_phc_string(bad).has_value()) << bad;
        // Verifying a refused string is simply false, so no hashing is started with costs taken
        // from it.
        EXPECT_FALSE(phc_verify(bad, "pw")) << bad;
    }
}

}  // namespace
}  // namespace dovar::library_test
