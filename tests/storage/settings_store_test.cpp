// The process-wide settings copy, its saves and the file in the data folder.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "dovar/platform/data_folder.hpp"
#include "dovar/storage/settings.hpp"
#include "dovar/storage/settings_start.hpp"
#include "dovar/storage/settings_testing.hpp"
#include "../support/damaged_copies.h"

namespace dovar::storage {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// A missing file reads as empty text, which the strict reader refuses, so it is not mistaken for
// valid settings.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Each test runs with its own empty data folder and no published settings.
class SettingsStore : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "dovar-settings-XXXXXX").string();
        // mkdtemp replaces the six X in place, which is why the pattern is a mutable string and
        // holds the real path afterwards.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
        set_data_folder(folder_);
        // The settings cell is shared by the whole process, so a copy published by an earlier test
        // would otherwise still be there.
        testing::reset_settings_cell();
    }
    void TearDown() override {
        testing::reset_settings_cell();
        clear_data_folder();
        // The error_code form does not throw, so clearing up cannot end a test with an exception.
        // One test has already removed the folder by then.
        std::error_code ec;
        fs::remove_all(folder_, ec);
    }

    fs::path file() const { return folder_ / "settings.json"; }

    // What the start-up does: read or default, publish, write back.
    Settings start() {
        // Publishing works once only, so the cell is emptied to let a test start several times, as
        // if the program had been launched again.
        testing::reset_settings_cell();
        Settings s = load_settings_file(folder_);
        EXPECT_TRUE(publish_settings(s));
        // Written back even when nothing was wrong with the file, which is how old keys disappear
        // and missing ones are filled in.
        EXPECT_TRUE(write_settings_file(folder_, s).has_value());
        return s;
    }

    // Reads with the strict reader, so it also proves that the file on disk is whole. If it is
    // not, the failure is recorded and plain defaults are returned, so the test can go on.
    Settings file_settings() const {
        auto s = settings_from_json(read_file(file()));
        EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message);
        return s ? *s : Settings{};
    }

    fs::path folder_;
};

TEST_F(SettingsStore, BeforePublishingEveryReadIsAFreshDefault) {
    const Settings a = get_current_settings();
    const Settings b = get_current_settings();
    // Every default record gets its own random installation id, so unpublished reads differ from
    // each other. Code that needs a stable id has to publish first.
    EXPECT_NE(a.installationId, b.installationId);

    // A save still writes the file, but publishes nothing.
    auto saved = save_settings(a);
    ASSERT_TRUE(saved.has_value()) << debug_string(saved.error());
    EXPECT_EQ(file_settings(), *saved);
    // Another fresh id shows that the save did not fill the cell on the side.
    EXPECT_NE(get_current_settings().installationId, saved->installationId);
}

TEST_F(SettingsStore, PublishedOnce) {
    Settings first = default_settings();
    Settings second = default_settings();
    EXPECT_TRUE(publish_settings(first));
    // The second call reports false and changes nothing; it does not replace the first record.
    EXPECT_FALSE(publish_settings(second));
    EXPECT_EQ(get_current_settings(), first);
}

TEST_F(SettingsStore, StartUpKeepsTheIdAndRewritesTheFileInFull) {
    // No file: the defaults, written out.
    ASSERT_FALSE(fs::exists(file()));
    const Settings first = start();
    EXPECT_EQ(file_settings(), first);
    // The next start keeps that installation id.
    EXPECT_EQ(start().installationId, first.installationId);

    // An old file: the old mode key, an unknown key and a null cloud base go.
    write_file(file(), R"({"installationId":"abc","recognitionMode":"online","cloudBase":null,"old":[1]})");
    // The three keys that go have different reasons: the old mode key is read as "mode", the
    // unknown key is skipped, and a null cloud base counts as absent and is not written.
    const Settings migrated = start();
    EXPECT_EQ(migrated.installationId, "abc");
    EXPECT_EQ(migrated.mode, RecognitionMode::Online);
    const std::string text = read_file(file());
    EXPECT_NE(text.find("\"mode\": \"online\""), std::string::npos);
    for (const char* gone : {"\"recognitionMode\"", "\"cloudBase\"", "\"old\""}) {
        EXPECT_EQ(text.find(gone), std::string::npos) << gone;
    }
    // The old file had no sync section; the full rewrite adds it with its defaults.
    EXPECT_NE(text.find("\"sync\": {"), std::string::npos);

}

// The copies "settings.json.defekt-<ms>" in the data folder, oldest first.
Strings kept_copies(const fs::path& folder) {
    Strings out;
    for (const auto& copy : test_support::damaged_copies(folder / "settings.json")) out.push_back(copy.filename().string());
    return out;
}

TEST_F(SettingsStore, ADamagedFileIsKeptAsideAndWhatStillReadsIsKept) {
    // Values away from the defaults, so that a member that was read can be told from one that fell
    // back. learnFromEdits is false here because its default is true.
    Settings mine = default_settings();
    mine.installationId = "3f0c8a5e-2b1d-4c6e-9a7f-0d1e2f3a4b5c";
    mine.hotkey = "Ctrl+Alt";
    mine.learnFromEdits = false;
    mine.spokenLanguages = {"fr", "en"};
    const std::string full = settings_file_text(mine);
    const std::string id = mine.installationId;
    // The first text stops inside the key after "hotkey": the hotkey survives, while
    // learnFromEdits comes later and falls back to true. Cutting only the last 40 characters keeps
    // both. A null hotkey costs just that member and becomes "Fn", and of a repeated key the first
    // value, "A", counts.
    struct Case {
        const char* name;
        std::string text;
        std::string id;  // empty: a new one
        std::string hotkey;
        bool learn;
    } cases[] = {
        {"cut after the hotkey", full.substr(0, full.find("\"handsFreeHotkey\"") + 4), id, "Ctrl+Alt", true},
        {"cut near its end", full.substr(0, full.size() - 40), id, "Ctrl+Alt", false},
        {"a wrongly typed member", R"({"installationId":"abc","hotkey":null,"learnFromEdits":false})", "abc", "Fn", false},
        {"something after the object", "{\"installationId\":\"abc\"} x", "abc", "Fn", true},
        {"a key twice", R"({"installationId":"abc","hotkey":"A","hotkey":"B"})", "abc", "A", true},
        {"empty", "", "", "Fn", true},
        {"not JSON", "\x01\x02settings", "", "Fn", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the copies of the previous case, so the one copy expected below can only come
        // from this one.
        for (const auto& name : kept_copies(folder_)) fs::remove(folder_ / name);
        write_file(file(), c.text);
        const Settings loaded = start();
        if (c.id.empty()) {
            // A new id is random, so only its length can be checked: 36 characters of UUID text.
            EXPECT_EQ(loaded.installationId.size(), 36u);
        } else {
            EXPECT_EQ(loaded.installationId, c.id);
        }
        EXPECT_EQ(loaded.hotkey, c.hotkey);
        EXPECT_EQ(loaded.learnFromEdits, c.learn);
        // The damaged bytes stay beside the file the start wrote anew.
        const Strings copies = kept_copies(folder_);
        ASSERT_EQ(copies.size(), 1u);
        // The copy must hold the exact bytes, including what the reader skipped, so that nothing
        // is lost by the rewrite.
        EXPECT_EQ(read_file(folder_ / copies[0]), c.text);
        EXPECT_EQ(file_settings(), loaded);
        // The flag stays false because the old bytes are safe in the copy, so later saves may
        // replace the file.
        EXPECT_FALSE(settings_file_kept());
    }
    // A second damage keeps a second copy; the first stays as it was.
    const Strings first = kept_copies(folder_);
    write_file(file(), "{");
    start();
    const Strings both = kept_copies(folder_);
    ASSERT_EQ(both.size(), 2u);
    // Compares the first copy by its name, which a second copy must neither reuse nor overwrite.
    EXPECT_EQ(read_file(folder_ / first[0]), "\x01\x02settings");
}

TEST_F(SettingsStore, AFileThatCannotBeReadIsNeitherReplacedNorSavedOver) {
    // Something that is not a file where the file belongs: reading it fails.
    fs::create_directory(file());
    // The steps of start() are written out here, since start() expects the write to succeed and
    // this one must not.
    testing::reset_settings_cell();
    const Settings loaded = load_settings_file(folder_);
    EXPECT_EQ(loaded.hotkey, "Fn");
    // Unlike damaged text, a failed read gives no bytes to set aside. The flag records that the
    // thing on disk was left where it is, and the save below is refused.
    EXPECT_TRUE(settings_file_kept());
    EXPECT_TRUE(kept_copies(folder_).empty());
    // The defaults can still be published, so the program has settings to work with although it
    // cannot save them.
    EXPECT_TRUE(publish_settings(loaded));
    auto saved = save_settings(loaded);
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().code, "E-APP-02");
    EXPECT_TRUE(fs::is_directory(file()));
}

TEST_F(SettingsStore, SaveNormalisesAnchorHandsFreeShortcutAndLanguages) {
    start();
    const Strings defaults = default_spoken_languages();
    // The first three members are what is saved, the last three what must come back.
    struct Case {
        std::string anchor;
        std::optional<std::string> hands_free;
        Strings languages;
        std::string saved_anchor;
        std::optional<std::string> saved_hands_free;
        Strings saved_languages;
    };
    // Anchors must match exactly, so "Top-Left" becomes "bottom-center". A shortcut of white space
    // alone, the ideographic space included, becomes absent, yet " F5 " keeps its blanks.
    // Languages need two or three lower-case ASCII letters: "DE", "e" and "fr1" are dropped, not
    // converted, and repeats go, which leaves "de" and "eng". An empty result takes the defaults.
    // The last row has entries of three bytes that are not all ASCII letters.
    const Case cases[] = {
        {"center", "Fn+Space", {"en"}, "bottom-center", "Fn+Space", {"en"}},
        {"Top-Left", "   ", {"DE", "de", "eng", "e", "de", "fr1"}, "bottom-center", std::nullopt, {"de", "eng"}},
        {"top-left", "", {}, "top-left", std::nullopt, defaults},
        {"bottom-right", "\t\xE3\x80\x80\n", {"EN", "e"}, "bottom-right", std::nullopt, defaults},
        {"top-center", " F5 ", {"fr", "en", "fr"}, "top-center", " F5 ", {"fr", "en"}},
        {"", std::nullopt, {"\xC3\xA9s", "d\xC3\xA9"}, "bottom-center", std::nullopt, defaults},
    };
    for (const Case& c : cases) {
        // Starts from the current copy, so each case changes three members and carries the others
        // along.
        Settings next = get_current_settings();
        next.pillAnchor = c.anchor;
        next.handsFreeHotkey = c.hands_free;
        next.spokenLanguages = c.languages;
        auto saved = save_settings(next);
        ASSERT_TRUE(saved.has_value());
        EXPECT_EQ(saved->pillAnchor, c.saved_anchor) << c.anchor;
        EXPECT_EQ(saved->handsFreeHotkey, c.saved_hands_free) << c.anchor;
        EXPECT_EQ(saved->spokenLanguages, c.saved_languages) << c.anchor;
        // The answer, the copy and the file agree.
        EXPECT_EQ(get_current_settings(), *saved);
        EXPECT_EQ(file_settings(), *saved);
    }
}

TEST_F(SettingsStore, SaveNeverChangesInstallationIdOrCloudBase) {
    write_file(file(), R"({"installationId":"id-at-start","cloudBase":"https://base.example"})");
    start();
    Settings next = get_current_settings();
    // All three changes go into one save, to show that the two protected members are put back
    // while an ordinary one is accepted.
    next.installationId = "another";
    next.cloudBase.reset();
    next.hotkey = "F9";
    auto saved = save_settings(next);
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->installationId, "id-at-start");
    EXPECT_EQ(saved->cloudBase, std::optional<std::string>("https://base.example"));
    EXPECT_EQ(saved->hotkey, "F9");
    EXPECT_EQ(file_settings(), *saved);

    // Without a cloud base at start-up, a save cannot add one.
    fs::remove(file());
    // The file was removed first, so this start begins from the defaults, which have no cloud
    // base.
    start();
    next = get_current_settings();
    next.cloudBase = "https://evil.example";
    saved = save_settings(next);
    ASSERT_TRUE(saved.has_value());
    EXPECT_FALSE(saved->cloudBase.has_value());
    // The key must be missing from the file altogether, not written as null.
    EXPECT_EQ(read_file(file()).find("cloudBase"), std::string::npos);
}

TEST_F(SettingsStore, ReplacementTakesKeysLeftOutAsDefaults) {
    Settings current = start();
    current.learnFromEdits = false;
    current.strictOffline = true;
    current.preferences.formalAddress = true;
    ASSERT_TRUE(save_settings(current).has_value());

    // "next" of settings_save without learnFromEdits and with another id.
    auto next = json::parse_value(R"({"installationId":"x","strictOffline":true,"hotkey":"F2"})");
    // learnFromEdits is absent from this text, and the record built from it takes the default for
    // that, not the current value.
    ASSERT_TRUE(next.has_value());
    auto record = settings_from_value(std::move(*next));
    ASSERT_TRUE(record.has_value());
    auto replaced = replace_settings(std::move(*record));
    ASSERT_TRUE(replaced.has_value());
    // The answer carries the record from before as well as the new one, so a caller can compare
    // them. The old one still has the values saved above.
    EXPECT_FALSE(replaced->previous.learnFromEdits);
    EXPECT_EQ(replaced->previous.hotkey, "Fn");
    EXPECT_TRUE(replaced->saved.learnFromEdits);
    // The nested switches are replaced too: formalAddress was true, is not in the new text, and
    // goes back to false.
    EXPECT_FALSE(replaced->saved.preferences.formalAddress);
    EXPECT_EQ(replaced->saved.hotkey, "F2");
    // The id "x" in the text is ignored, as it is in save_settings.
    EXPECT_EQ(replaced->saved.installationId, current.installationId);
    EXPECT_EQ(get_current_settings(), replaced->saved);

    // preferences_save: the switches whole, everything else kept.
    auto prefs_value = json::parse_value(R"({"swissSs":true})");
    ASSERT_TRUE(prefs_value.has_value());
    auto prefs = preferences_from_value(std::move(*prefs_value));
    ASSERT_TRUE(prefs.has_value());
    auto with_prefs = replace_preferences(*prefs);
    ASSERT_TRUE(with_prefs.has_value());
    EXPECT_EQ(with_prefs->preferences, *prefs);
    // "F2" comes from the replacement just before, which shows that only the switches were
    // exchanged.
    EXPECT_EQ(with_prefs->hotkey, "F2");
    EXPECT_EQ(file_settings(), *with_prefs);
}

TEST_F(SettingsStore, AFailedSaveChangesNeitherCopyNorFile) {
    start();
    const Settings before = get_current_settings();
    const std::string file_before = read_file(file());
    // The temporary file cannot be created where a folder stands (a read-only
    // folder would not stop root).
    fs::create_directory(folder_ / "settings.json.tmp");
    // A file inside makes the folder non-empty, so it cannot be cleared away like an empty one.
    write_file(folder_ / "settings.json.tmp" / "keep", "x");

    Settings next = before;
    next.hotkey = "F12";
    auto saved = save_settings(next);
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().code, "E-APP-02");
    // The update works on a record that only becomes current after the write, so the flag set here
    // must not show in the copy.
    auto updated = update_settings([](Settings& s) { s.onboardingDone = true; });
    ASSERT_FALSE(updated.has_value());
    EXPECT_EQ(updated.error().code, "E-APP-02");
    EXPECT_EQ(get_current_settings(), before);
    EXPECT_EQ(read_file(file()), file_before);

    // A missing data folder fails the same way.
    fs::remove_all(folder_);
    // The data folder is not created on demand; the save fails and the published copy stays
    // usable.
    auto missing = save_settings(next);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().code, "E-APP-02");
    EXPECT_EQ(get_current_settings(), before);
}

TEST_F(SettingsStore, ConcurrentUpdatesOfDifferentKeysAreAllKept) {
    Settings initial = start();
    // A fixed list makes the expected result independent of the machine's locale.
    initial.spokenLanguages = {"en"};
    ASSERT_TRUE(save_settings(initial).has_value());

    constexpr int kThreads = 8;
    // 800 updates in all, 100 for each of the eight members that the switch below touches.
    constexpr int kRounds = 100;
    // One key per thread; each change builds on the one before, so a lost
    // update shows as a missing element.
    auto change = [](int thread, int round, Settings& s) {
        const std::string n = std::to_string(round);
        switch (thread) {
        case 0: s.brainExcludedFolders.push_back("f" + n); break;
        case 1: s.brainExcludedLabels.push_back("l" + n); break;
        case 2: s.sync.sharedFolders.push_back("s" + n); break;
        case 3: s.activeModels["m" + n] = n; break;
        case 4: s.promptOverrides["p" + n + ".de"] = n; break;
        // Builds a three-letter code from the round: 0 gives "qaa", 27 gives "qbb" and 99 gives
        // "qdv". They are all valid and different, so normalising drops none of them.
        case 5: s.spokenLanguages.push_back({'q', char('a' + round / 26), char('a' + round % 26)}); break;
        // Reads the old value and extends it, so an update based on a stale copy leaves the text
        // too short.
        case 6: s.inputDevice = s.inputDevice.value_or("") + "i"; break;
        case 7: s.hotkey += "+"; break;
        }
    };

    std::atomic<bool> done{false};
    std::atomic<int> bad_reads{0};
    // Parses the file while it is being replaced. The strict reader refuses half a file, so each
    // read must see either the old or the new content as a whole.
    std::thread reader([&] {
        while (!done.load()) {
            if (!settings_from_json(read_file(file())).has_value()) ++bad_reads;
            (void)get_current_settings();
        }
    });
    std::vector<std::thread> writers;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop goes on changing it. The rest
        // may be references, since the threads are joined before those go out of scope.
        writers.emplace_back([&, t] {
            for (int r = 0; r < kRounds; ++r) {
                // Counts failures and checks them after the join, because a fatal assertion in
                // here would only leave the lambda.
                if (!update_settings([&](Settings& s) { change(t, r, s); }).has_value()) ++failures;
            }
        });
    }
    for (auto& w : writers) w.join();
    // Set after the writers have finished, so the reader is active through the whole run.
    done = true;
    reader.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(bad_reads.load(), 0);

    // Replays the changes one thread after the other. The real order between threads does not
    // matter, as each one touches its own member, but the rounds within a thread must stay in
    // order.
    Settings expected = initial;
    for (int t = 0; t < kThreads; ++t) {
        for (int r = 0; r < kRounds; ++r) change(t, r, expected);
    }
    const Settings current = get_current_settings();
    EXPECT_EQ(current, expected);
    EXPECT_EQ(file_settings(), expected);
    EXPECT_FALSE(fs::exists(folder_ / "settings.json.tmp"));
}

}  // namespace
}  // namespace dovar::storage
