// Folder archives read back with unzip, zipinfo and Python's zipfile: the
// layout, names and contents, progress, cancellation, the part file and the
// command's lock check and activity entry.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "../commands/commands_support.h"
#include "../library/library_fixture.h"
#include "dovar/commands/dispatch.hpp"
#include "dovar/commands/export_commands.hpp"
#include "dovar/common/json_value.hpp"
#include "dovar/common/texts.hpp"
#include "dovar/common/utf8.hpp"
#include "dovar/library/folder_lock.hpp"
#include "dovar/library/folders.hpp"
#include "dovar/platform/export_target.hpp"
#include "dovar/processing/folder_changes.hpp"
#include "dovar/processing/folder_export.hpp"
#include "dovar/storage/activity.hpp"
#include "dovar/storage/activity_testing.hpp"
#include "dovar/storage/blob.hpp"
#include "dovar/storage/blob_testing.hpp"
#include "tool_run.h"

namespace dovar::processing {
namespace {

namespace fs = std::filesystem;
using commands::testing::json_string;
using commands::testing::rejected;
using commands::testing::resolved;
using processing_test::run_tool;

// Runs write_folder_zip, directly and through the folder_export_zip command, on a temporary
// library and compares the finished archive with exact names, bytes and order. The fixture stores
// folders and recordings, grants the target path as a dialog answer, collects progress and reads
// the archive back with Python. Cancel flag, unlock state, activity log, time zone and app handle
// are process-wide, so the fixture resets them around the tests. Failure cases check the old
// target and the .part file as well as the error, because an export may replace the target only
// once it has succeeded.
constexpr const char* kPython = "/usr/bin/python3";
constexpr std::uint64_t kDay = 1'741'305'600'000;  // 2025-03-07 00:00 UTC
constexpr std::uint64_t kHour = 3'600'000;
// Becomes the lockHash of folders added with locked set. No test here unlocks such a folder, so it
// stays closed throughout.
constexpr const char* kClosedHash = "$argon2id$v=19$m=8,t=1,p=1$c2FsdHNhbHQ$aGFzaGhhc2hoYQ";

// A view without a copy: the string behind it must outlive the span.
ByteSpan bytes_of(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// A file that can't be opened also reads as an empty string, so tests that care about existence
// ask fs::exists separately.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Name → contents, in archive order, as Python's zipfile reads them.
constexpr const char* kZipRead = R"PY(
import json, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    print(json.dumps([[i.filename, z.read(i).decode("latin-1")] for i in z.infolist()]))
)PY";

// Archives go to out_, a sibling of the library root, so they don't mix with the stored files that
// the library itself reads.
class folder_export : public library_test::LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        set_ui_language("en");
        // Entry names carry local dates. With the zone fixed to UTC, kDay plus up to 23 hours
        // stays on 2025-03-07 wherever the tests run.
        set_tz("UTC");
        storage::testing::reset_activity_log();
        folder_unlock_state().reset_for_testing();
        clear_folder_export_cancel();
        out_ = root().parent_path() / (root().filename().string() + "-out");
        fs::create_directories(out_);
    }
    void TearDown() override {
        // Switched off here too, in case a test leaves early while blob loads are still set to
        // throw.
        storage::testing::throw_in_blob_chunk_loads(false);
        clear_folder_export_cancel();
        folder_unlock_state().reset_for_testing();
        storage::testing::reset_activity_log();
        platform::install_app_handle(nullptr);
        set_tz(nullptr);
        // Setting DOVAR_KEEP_TEST_FILES to any value, even an empty one, keeps the archives for
        // inspection.
        if (!std::getenv("DOVAR_KEEP_TEST_FILES")) fs::remove_all(out_);
        LibraryTest::TearDown();
    }
    // Null removes TZ, which hands the choice back to the system's default zone. tzset makes the C
    // library take up the change.
    static void set_tz(const char* tz) {
        if (tz) {
            ::setenv("TZ", tz, 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

    // The parent id is stored as given, without a check that it exists, which lets a test build a
    // cycle. A failed assertion leaves only this helper; the calling test carries on.
    static void add_folder(std::string id, std::string name, std::optional<std::string> parent, bool locked = false) {
        ASSERT_TRUE(modify_folders([&](std::vector<StoredFolder>& folders) -> Result<ListChange> {
            StoredFolder f;
            f.id = id;
            f.name = name;
            f.parentId = parent;
            if (locked) f.lockHash = kClosedHash;
            folders.push_back(std::move(f));
            return ListChange::Save;
        }));
    }
    // A saved recording; `audio` as an original blob with the extension.
    static Vorgang recording(std::string folder, std::string title, std::uint64_t recorded, std::string text,
                             std::optional<std::pair<std::string, std::string>> audio = std::nullopt) {
        Vorgang v = dictation(text, recorded);
        v.title = std::move(title);
        v.folderId = std::move(folder);
        v.hasAudio = audio.has_value();
        if (audio) {
            // The blob is filed under v.id, which dictation has already filled, and is finished
            // before the record that announces it through hasAudio is saved. The checks are EXPECT
            // because ASSERT can't be used in a function that returns a value.
            auto dir = storage::stored_blob_dir(storage::BlobKind::Original, v.id);
            EXPECT_TRUE(dir);
            // The MIME type is the same for every recording, so the entry's ending has to come
            // from the extension: "wav" gives a .wav entry despite audio/mp4.
            auto w = storage::blob_writer_create(*dir, storage::BlobKind::Original, v.id, "audio/mp4", audio->second);
            EXPECT_TRUE(w);
            EXPECT_TRUE(storage::blob_writer_write(*w, bytes_of(audio->first)));
            EXPECT_TRUE(storage::blob_writer_finish(std::move(*w), {}));
        }
        EXPECT_TRUE(save_vorgang(v));
        return v;
    }
    // The layout case: a folder with subfolders, clashes, a closed subfolder.
    void library() {
        add_folder("r", "Root", std::nullopt);
        add_folder("a1", "Akten", "r");
        // The colon is dropped from the directory name, so a1 and a2 both land in Akten/ and their
        // two "Notiz" recordings clash there.
        add_folder("a2", "Akten:", "r");
        // Closed, so its recording must be missing when the parent r is exported.
        add_folder("z", "Zu", "r", true);
        add_folder("o", "Other", std::nullopt);
        // The hours fall from 15 to 3 down this list, so creation order is also newest first, the
        // order expected in the archive.
        recording("r", "Meeting", kDay + 15 * kHour, "neu", std::pair{"AUDIO-NEW", "m4a"});
        recording("r", "Meeting", kDay + 9 * kHour, "alt", std::pair{"AUDIO-OLD", "m4a"});
        recording("r", "a/b:c", kDay + 8 * kHour, "");
        recording("a1", "Notiz", kDay + 7 * kHour, "eins", std::pair{"N1", "wav"});
        recording("a2", "Notiz", kDay + 6 * kHour, "zwei", std::pair{"N2", "wav"});
        recording("z", "Geheim", kDay + 5 * kHour, "geheim", std::pair{"G", "wav"});
        // An extension that could lead out of the archive's directory: the entry is expected to
        // end in .bin instead.
        recording("r", "Größe", kDay + 4 * kHour, "groß", std::pair{"X", "../x"});
        recording("o", "Fremd", kDay + 3 * kHour, "fremd", std::pair{"F", "wav"});
    }
    struct Run {
        Result<std::uint64_t> result = std::uint64_t{0};
        std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>> progress;
    };
    // Grants exactly this path before writing, then records each progress call. on_progress runs
    // inside that call, on the state between two recordings, which lets a test request a cancel at
    // a chosen count; null skips it.
    Run export_zip(std::string_view id, const fs::path& path, bool with_text,
                   std::function<void(std::uint64_t)> on_progress = nullptr) {
        platform::grant_dialog_answer(platform::DialogKind::Files, path);
        Run run;
        run.result = write_folder_zip(
            id, path, with_text, [&](std::string_view f, std::uint64_t done, std::uint64_t total) {
                run.progress.emplace_back(std::string(f), done, total);
                if (on_progress) on_progress(done);
            });
        return run;
    }
    // Returns names and raw bytes in archive order. A failed tool run or unparsable output gives
    // an empty list, just as an archive without entries does; the status check tells the two
    // apart.
    static std::vector<std::pair<std::string, std::string>> entries(const fs::path& zip) {
        const auto run = run_tool({kPython, "-c", kZipRead, zip.string()}, true);
        EXPECT_EQ(run.status, 0) << run.out;
        std::vector<std::pair<std::string, std::string>> out;
        auto v = json::parse_value(run.out);
        if (!v || !v->as_array()) return out;
        for (const auto& e : *v->as_array()) {
            // Contents came as Latin-1 code points: back to bytes.
            std::string bytes;
            const std::string& text = *(*e.as_array())[1].as_string();
            for (std::size_t i = 0; i < text.size();) {
                // Python turned each byte into one code point up to U+00FF, so the narrowing cast
                // loses nothing. "ß" is stored as C3 9F, arrives as U+00C3 and U+009F, and becomes
                // C3 9F again. Names are proper Unicode already and are taken as they are.
                const Utf8Step step = utf8_decode_step(text, i);
                bytes += static_cast<char>(step.scalar);
                i += step.length;
            }
            out.emplace_back(*(*e.as_array())[0].as_string(), bytes);
        }
        return out;
    }

    fs::path out_;
};

TEST_F(folder_export, LayoutNamesAndContents) {
    library();
    const fs::path zip = out_ / "Export.zip";
    const Run run = export_zip("r", zip, true);
    ASSERT_TRUE(run.result) << run.result.error().message;
    // Four recordings in r and one each in a1 and a2. The closed z and the unrelated folder o add
    // none.
    EXPECT_EQ(*run.result, 6u);
    using E = std::vector<std::pair<std::string, std::string>>;
    // Order follows the recording time across folders, not the tree: "Größe" in r comes after both
    // Akten entries because it is older. Audio precedes the text of the same recording, and the
    // exported folder adds no directory of its own.
    EXPECT_EQ(entries(zip), (E{
                                {"2025-03-07 Meeting.m4a", "AUDIO-NEW"},
                                {"2025-03-07 Meeting.txt", "neu"},
                                {"2025-03-07 Meeting (2).m4a", "AUDIO-OLD"},
                                {"2025-03-07 Meeting (2).txt", "alt"},
                                {"2025-03-07 a b c.txt", ""},
                                {"Akten/2025-03-07 Notiz.wav", "N1"},
                                {"Akten/2025-03-07 Notiz.txt", "eins"},
                                {"Akten/2025-03-07 Notiz (2).wav", "N2"},
                                {"Akten/2025-03-07 Notiz (2).txt", "zwei"},
                                {"2025-03-07 Größe.bin", "X"},
                                {"2025-03-07 Größe.txt", "groß"},
                            }));
    // Exit status 0 from the test mode means that unzip could unpack each entry and its checksum
    // matched.
    EXPECT_EQ(run_tool({"unzip", "-tq", zip.string()}).status, 0);
    const auto info = run_tool({"zipinfo", zip.string()});
    std::size_t stored = 0, deflated = 0;
    for (const std::string& line : processing_test::split_lines(info.out)) {
        // zipinfo prints "stor" for uncompressed entries and "defN" for deflated ones. Audio is
        // expected stored and text deflated.
        if (line.find(" stor ") != std::string::npos) ++stored;
        if (line.find(" defN ") != std::string::npos) ++deflated;
        if (line.find(" stor ") != std::string::npos || line.find(" defN ") != std::string::npos) {
            // Dated with the recording's time (the zone is UTC here), made on Unix.
            EXPECT_TRUE(std::regex_search(line, std::regex(" 25-Mar-07 (15|09|08|07|06|04):00 "))) << line;
            EXPECT_NE(line.find(" unx "), std::string::npos) << line;
            EXPECT_EQ(line.find(".txt") != std::string::npos, line.find(" defN ") != std::string::npos) << line;
        }
    }
    // Five recordings have audio. All six have a text entry, including the one whose text is
    // empty.
    EXPECT_EQ(stored, 5u);
    EXPECT_EQ(deflated, 6u);
    EXPECT_FALSE(fs::exists(zip.string() + ".part"));
    // One progress event per recording; the result is the last total.
    std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>> want;
    for (std::uint64_t i = 1; i <= 6; ++i) want.emplace_back("r", i, 6);
    EXPECT_EQ(run.progress, want);

    // Without text: a recording without audio counts but writes nothing.
    const fs::path audio_only = out_ / "audio.zip";
    const Run bare = export_zip("r", audio_only, false);
    ASSERT_TRUE(bare.result);
    EXPECT_EQ(*bare.result, 6u);
    EXPECT_EQ(entries(audio_only).size(), 5u);
}

TEST(zip_entry_names, FirstFreeNumberFromTwo) {
    // One name set serves all cases, so their order matters. The third case finds X.txt and X
    // (2).txt taken and gets 3. Another extension or directory makes a different full name and
    // starts afresh. "X (5)" is free as it stands, which pushes the next X from 5 to 6.
    ZipEntryNames names;
    const std::tuple<std::string_view, std::string_view, std::string_view, std::string_view> cases[] = {
        {"", "X", "txt", "X.txt"},
        {"", "X (2)", "txt", "X (2).txt"},  // takes the name X's first clash would get
        {"", "X", "txt", "X (3).txt"},
        {"", "X", "m4a", "X.m4a"},
        {"A/B", "X", "txt", "A/B/X.txt"},
        {"", "X", "txt", "X (4).txt"},
        {"", "X (5)", "txt", "X (5).txt"},
        {"", "X", "txt", "X (6).txt"},
    };
    for (const auto& [dir, base, ext, want] : cases) EXPECT_EQ(unique_zip_entry_name(names, dir, base, ext), want);
}

TEST_F(folder_export, EmptyAndUnknownFoldersGiveEmptyArchives) {
    add_folder("e", "Leer", std::nullopt);
    // An id without a folder is no error for write_folder_zip: it succeeds with 0, like a folder
    // without recordings.
    for (const std::string_view id : {"e", "unknown"}) {
        const fs::path zip = out_ / (std::string(id) + ".zip");
        const Run run = export_zip(id, zip, true);
        ASSERT_TRUE(run.result) << id;
        EXPECT_EQ(*run.result, 0u);
        EXPECT_TRUE(run.progress.empty());
        EXPECT_TRUE(entries(zip).empty());
        // ZipFile raises an error on a file without a valid end record, so status 0 proves a real,
        // if empty, archive.
        EXPECT_EQ(run_tool({kPython, "-c", "import zipfile,sys; zipfile.ZipFile(sys.argv[1])", zip.string()}).status,
                  0);
    }
}

TEST_F(folder_export, CancelKeepsTheOldTarget) {
    library();
    const fs::path zip = out_ / "Export.zip";
    std::ofstream(zip) << "old archive";
    // The request comes from within the first progress call and takes effect before a second one,
    // hence exactly one recorded event.
    const Run cancelled = export_zip("r", zip, true, [](std::uint64_t done) {
        if (done == 1) request_folder_export_cancel();
    });
    ASSERT_FALSE(cancelled.result);
    EXPECT_EQ(cancelled.result.error(), app_error_with_detail(ErrorCode::E_EXPORT_01, "cancelled"));
    EXPECT_EQ(cancelled.progress.size(), 1u);
    EXPECT_EQ(read_file(zip), "old archive");
    EXPECT_FALSE(fs::exists(zip.string() + ".part"));

    // A cancel during the last recording has no effect.
    clear_folder_export_cancel();
    // Six is the last recording, and the export must not look at the flag after it: the archive is
    // complete and is delivered.
    const Run late = export_zip("r", zip, false, [](std::uint64_t done) {
        if (done == 6) request_folder_export_cancel();
    });
    ASSERT_TRUE(late.result);
    EXPECT_EQ(*late.result, 6u);
}

TEST_F(folder_export, PartFileRules) {
    add_folder("e", "Leer", std::nullopt);
    recording("e", "Eins", kDay, "t");
    const fs::path zip = out_ / "Export.zip";
    // An ordinary leftover part file must not block an export; it is replaced and gone afterwards.
    std::ofstream(zip.string() + ".part") << "leftover of an earlier run";
    ASSERT_TRUE(export_zip("e", zip, true).result);
    EXPECT_EQ(entries(zip).size(), 1u);
    EXPECT_FALSE(fs::exists(zip.string() + ".part"));

    const fs::path victim = out_ / "victim";
    std::ofstream(victim) << "keep";
    const fs::path linked = out_ / "Linked.zip";
    // A symbolic link in the part file's place must be refused, not followed: otherwise the
    // archive would overwrite the file it points to.
    fs::create_symlink(victim, linked.string() + ".part");
    const Run run = export_zip("e", linked, true);
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error().code, error_code_text(ErrorCode::E_APP_02));
    EXPECT_EQ(read_file(victim), "keep");
    EXPECT_FALSE(fs::exists(linked));

    platform::grant_dialog_answer(platform::DialogKind::Files, out_);
    // The dialog answer is out_, while the target is out_/.., which names no file, so the call
    // must fail with the export error.
    EXPECT_EQ(write_folder_zip("e", out_ / "..", true, nullptr).error().code, error_code_text(ErrorCode::E_EXPORT_01));
}

TEST_F(folder_export, DatesFollowTheLocalOffsetOfToday) {
    set_tz("America/New_York");
    add_folder("e", "Leer", std::nullopt);
    // 2025-01-14 23:55 in New York is 04:55 UTC on the 15th.
    recording("e", "Spät", 1'736'916'900'000, "t");
    // The clock stands at 00:13 UTC on 15 January, when New York is five hours behind. 04:55 UTC
    // minus five hours is 23:55 on the 14th, so the name carries the 14th although the UTC date is
    // the 15th.
    const FakeClock winter(1'736'900'000'000);
    const fs::path zip = out_ / "tz.zip";
    platform::grant_dialog_answer(platform::DialogKind::Files, zip);
    ASSERT_TRUE(write_folder_zip("e", zip, true, nullptr, winter));
    EXPECT_EQ(entries(zip).front().first, "2025-01-14 Spät.txt");
    // The first millisecond of the year 10000 no longer fits a four-digit year and falls back to
    // 1970-01-01. One millisecond earlier is still a normal date.
    EXPECT_EQ(zip_date_stamp(253'402'300'800'000, 0), "1970-01-01");
    EXPECT_EQ(zip_date_stamp(253'402'300'799'999, 0), "9999-12-31");
}

TEST_F(folder_export, UnreadableStoresWriteNothing) {
    library();
    // Overwritten after library() has stored valid data, so the export fails on reading the folder
    // list, before any output file may appear.
    std::ofstream(folders_path(), std::ios::binary | std::ios::trunc) << "not sealed";
    const fs::path zip = out_ / "Export.zip";
    const Run run = export_zip("r", zip, true);
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error().code, error_code_text(ErrorCode::E_APP_03));
    EXPECT_FALSE(fs::exists(zip));
    EXPECT_FALSE(fs::exists(zip.string() + ".part"));
}

// Texts are loaded ahead of the writer: many of them keep the index order,
// and one record that no longer opens ends the export with its error.
TEST_F(folder_export, ManyTextsKeepTheirOrderAndABrokenRecordEndsTheExport) {
    add_folder("m", "Viele", std::nullopt);
    constexpr int kCount = 100;
    std::vector<std::string> ids;
    std::vector<std::pair<std::string, std::string>> want;
    for (int i = 0; i < kCount; ++i) {
        // Newest first in the index; every text differs, some are long.
        const std::string text = "Text " + std::to_string(i) + std::string(i % 7 == 0 ? 70'000 : 10, 'x');
        // Recording 0 is dated 100 seconds after midnight and recording 99 one second after, so
        // ids and want are already in index order, all on the same day. Every seventh text has
        // 70,000 extra characters, so loads differ in size and could finish out of turn.
        ids.push_back(recording("m", "R" + std::to_string(i), kDay + (kCount - i) * 1000, text).id);
        want.emplace_back("2025-03-07 R" + std::to_string(i) + ".txt", text);
    }
    const fs::path zip = out_ / "Viele.zip";
    const Run run = export_zip("m", zip, true);
    ASSERT_TRUE(run.result) << run.result.error().message;
    EXPECT_EQ(*run.result, static_cast<std::uint64_t>(kCount));
    EXPECT_EQ(entries(zip), want);

    std::ofstream(zip) << "old archive";
    // Index 60 is the 61st recording. The 60 before it must still be reported, so a record that
    // fails while loading ahead ends the export only when its turn comes.
    std::ofstream(*vorgang_path(ids[60]), std::ios::binary | std::ios::trunc) << "not sealed";
    const Run broken = export_zip("m", zip, true);
    ASSERT_FALSE(broken.result);
    EXPECT_EQ(broken.result.error().code, error_code_text(ErrorCode::E_APP_03));
    EXPECT_EQ(broken.progress.size(), 60u);
    EXPECT_EQ(read_file(zip), "old archive");
    EXPECT_FALSE(fs::exists(zip.string() + ".part"));

    // Cancelled early, with many texts still to load.
    const Run cancelled = export_zip("m", zip, true, [](std::uint64_t done) {
        // Record 60 is still broken here. The expected error is "cancelled", so the cancel after
        // two recordings must win over a failure further down the list.
        if (done == 2) request_folder_export_cancel();
    });
    ASSERT_FALSE(cancelled.result);
    EXPECT_EQ(cancelled.result.error(), app_error_with_detail(ErrorCode::E_EXPORT_01, "cancelled"));
    EXPECT_EQ(read_file(zip), "old archive");
}

TEST_F(folder_export, BrokenParentChainsEndAtTheRoot) {
    add_folder("r", "Root", std::nullopt);
    // A cycle below the exported folder: b → c → b.
    add_folder("b", "B", "c");
    // Following parents from b goes to c and back to b without reaching r. The walk has to stop
    // all the same, and "Kreis" stays out of the archive, while d hangs directly under r and gives
    // D/.
    add_folder("c", "C", "b");
    add_folder("d", "D", "r");
    recording("d", "Unten", kDay, "t");
    recording("b", "Kreis", kDay, "k");
    const fs::path zip = out_ / "Export.zip";
    const Run run = export_zip("r", zip, true);
    ASSERT_TRUE(run.result);
    EXPECT_EQ(entries(zip), (std::vector<std::pair<std::string, std::string>>{{"D/2025-03-07 Unten.txt", "t"}}));
}

TEST_F(folder_export, CommandChecksTheLockAndRecordsTheActivity) {
    library();
    commands::Dispatcher d;
    ASSERT_TRUE(commands::register_export_commands(d));
    auto handle = std::make_shared<test_support::RecordingAppHandle>();
    platform::install_app_handle(handle);
    // Goes through the dispatcher with a JSON request, so argument parsing, lock check, export and
    // activity entry are tested together.
    const auto call = [&](std::string_view id, const fs::path& path) {
        platform::grant_dialog_answer(platform::DialogKind::Files, path);
        return commands::testing::answer_of(d, "folder_export_zip",
                                            "{\"id\":" + json_string(id) + ",\"path\":" + json_string(path.string()) +
                                                ",\"withText\":false}");
    };
    const fs::path closed = out_ / "closed.zip";
    // The lock is checked before the export starts: no file appears, and the activity list below
    // has no entry for this call.
    EXPECT_EQ(call("z", closed), rejected(commands::serialize_app_error(
                                     app_error_with_detail(ErrorCode::E_LOCK_01, "folder"))));
    EXPECT_FALSE(fs::exists(closed));
    request_folder_export_cancel();  // a pending cancel is cleared by a new export
    EXPECT_EQ(call("r", out_ / "ok.zip"), resolved("6"));
    // The parent directory doesn't exist, so this export passes the lock check but fails, and
    // unlike the locked case it is logged.
    EXPECT_EQ(call("r", out_ / "missing" / "x.zip").kind, platform::CommandAnswer::Kind::Rejected);
    std::vector<std::pair<std::string, bool>> acts;
    ASSERT_TRUE(storage::view_activity_log_cached([&](const storage::ActivityLogEntries& entries) {
        for (const auto& e : entries) acts.emplace_back(e.detail.value_or(""), e.success);
    }));
    EXPECT_EQ(acts, (std::vector<std::pair<std::string, bool>>{{"zip", true}, {"zip", false}}));
    // The handle's event list is guarded by its mutex, so it is read under the lock.
    std::lock_guard lock(handle->mutex);
    // All six events belong to the successful export; neither rejected call sent one.
    ASSERT_EQ(handle->events.size(), 6u);
    EXPECT_EQ(handle->events.back(), (std::pair<std::string, std::string>{"zip-progress",
                                                                          R"({"folderId":"r","done":6,"total":6})"}));
}

// A fault in the middle of an archive (here while the first audio is read,
// with the writer's entry open) answers E-APP-01, leaves the old archive and
// no part, and is a failed export; the next one runs as usual.
TEST_F(folder_export, AnExportThatThrowsIsAFailedActivityEntry) {
    library();
    commands::Dispatcher d;
    ASSERT_TRUE(commands::register_export_commands(d));
    const fs::path zip = out_ / "Export.zip";
    std::ofstream(zip) << "old archive";
    const auto call = [&] {
        platform::grant_dialog_answer(platform::DialogKind::Files, zip);
        return commands::testing::answer_of(d, "folder_export_zip",
                                            "{\"id\":\"r\",\"path\":" + json_string(zip.string()) +
                                                ",\"withText\":false}");
    };
    // Collects the outcomes of zip exports, oldest first. A failed export has the same kind as a
    // successful one and differs only in its success flag.
    const auto zip_entries = [] {
        std::vector<bool> out;
        EXPECT_TRUE(storage::view_activity_log_cached([&](const storage::ActivityLogEntries& entries) {
            for (const auto& e : entries) {
                EXPECT_EQ(e.kind, storage::ActivityKind::export_created);
                if (e.detail == "zip") out.push_back(e.success);
            }
        }));
        return out;
    };
    // The fault is on for this single call, so the later call shows whether a thrown export leaves
    // anything behind that blocks the next.
    storage::testing::throw_in_blob_chunk_loads(true);
    const auto thrown = call();
    storage::testing::throw_in_blob_chunk_loads(false);
    EXPECT_EQ(thrown, rejected(commands::testing::error_json(ErrorCode::E_APP_01)));
    EXPECT_EQ(read_file(zip), "old archive");
    EXPECT_FALSE(fs::exists(zip.string() + ".part"));
    EXPECT_EQ(zip_entries(), std::vector<bool>{false});

    EXPECT_EQ(call(), resolved("6"));
    EXPECT_EQ(entries(zip).size(), 5u);  // the audio of the six, one has none
    // The log accumulates: the earlier failure stays in front of the new success.
    EXPECT_EQ(zip_entries(), (std::vector<bool>{false, true}));
}

}  // namespace
}  // namespace dovar::processing
