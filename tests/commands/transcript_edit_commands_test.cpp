// The transcript editor's commands through the dispatcher, with JSON
// arguments: each case checks the answer, the diagnostics actions in order
// and the stored record afterwards (its file's bytes for every failure).

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../library/library_fixture.h"
#include "commands_support.h"
#include "dovar/asr/voice_prints.hpp"
#include "dovar/audio/decode.hpp"
#include "dovar/commands/dispatch.hpp"
#include "dovar/commands/transcript_commands.hpp"
#include "dovar/common/json_value.hpp"
#include "dovar/common/texts.hpp"
#include "dovar/library/folder_lock.hpp"
#include "dovar/library/folders.hpp"
#include "dovar/library/people.hpp"
#include "dovar/processing/transcript_render.hpp"
#include "dovar/storage/diagnostics.hpp"
#include "dovar/storage/diagnostics_testing.hpp"
#include "dovar/storage/settings.hpp"
#include "dovar/text/profile.hpp"
#include "../support/diagnostics_events.h"

namespace dovar::commands {
namespace {

namespace fs = std::filesystem;
using platform::CommandAnswer;
using Strings = std::vector<std::string>;

// A file that cannot be opened reads as an empty string, so comparisons need a file that is known
// to exist.
std::string file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Builds a segment from its recognised text and its display text, which is what the transcript
// shows when there is no correction. The times keep their defaults.
Segment segment(std::string text, std::optional<std::string> display, std::optional<std::uint32_t> speaker = {},
                std::optional<std::string> person = {}) {
    Segment s;
    s.text = std::move(text);
    s.display = std::move(display);
    s.speaker = speaker;
    s.personId = std::move(person);
    return s;
}

// Probability and level keep their defaults. As an expected value this also proves that a cleared
// suggestion took both with it.
SpeakerInfo speaker_info(std::uint32_t index, std::optional<std::string> suggestion = {},
                         std::vector<std::string> rejected = {}) {
    SpeakerInfo s;
    s.index = index;
    s.suggestion = std::move(suggestion);
    s.rejected = std::move(rejected);
    return s;
}

// The content hardly matters here: having a summary at all is what lets an edit mark the record's
// summary as stale.
Summary summary(std::string title) {
    Summary s;
    s.title = std::move(title);
    return s;
}

Person person(std::string id, std::string first, std::uint32_t recordings, std::uint64_t seen) {
    Person p;
    p.id = std::move(id);
    p.firstName = std::move(first);
    p.recordings = recordings;
    p.lastSeenMs = seen;
    return p;
}

// Fixture for the editor commands on a real library folder. Settings, unlocked folders and the
// diagnostics writer live outside the object, so SetUp and TearDown both reset them.
class transcript_edit_commands : public library_test::LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        fs::create_directories(root() / storage::kDiagnosticsFolder);
        storage::testing::reset_diagnostics_writer();
        // Learning is off unless a test turns it on, so a plain edit has no side effect on the
        // vocabulary profile.
        set_learning(false);
        set_ui_language("en");
        folder_unlock_state().reset_for_testing();
        install_app_handle();
        ASSERT_TRUE(register_transcript_commands(dispatcher_));
    }
    // The shared state is reset while the library folder still exists; the base takes that down
    // last.
    void TearDown() override {
        folder_unlock_state().reset_for_testing();
        storage::testing::reset_diagnostics_writer();
        storage::testing::reset_settings_cell();
        LibraryTest::TearDown();
    }

    // Starts from the default settings at each call, so a second call replaces the first one's
    // switches instead of adding to them.
    static void set_learning(bool learn, bool voices = false) {
        storage::testing::reset_settings_cell();
        storage::Settings s = storage::default_settings();
        s.learnFromEdits = learn;
        s.dedivRecognition = voices;
        storage::publish_settings(s);
    }

    CommandAnswer call(std::string name, std::string args) {
        return testing::answer_of(dispatcher_, std::move(name), std::move(args));
    }
    // The expected answer for a bare error code; errors with a detail are built in the tests that
    // need them.
    static CommandAnswer error(ErrorCode code) { return testing::rejected(testing::error_json(code)); }
    // The message is plain text, so it is quoted as a JSON string before it is compared with the
    // answer.
    static CommandAnswer invalid(std::string_view command, std::string_view key, std::string_view reason) {
        return testing::rejected(testing::json_string(invalid_args_message(command, key, reason)));
    }
    // Reads the diagnostics folder from disk. The actions add up over a test, so the table tests
    // empty that folder before each case.
    Strings ui_actions() const { return test_support::ui_actions(root() / storage::kDiagnosticsFolder); }
    // The events sent to the windows; these commands answer with the record
    // and send none.
    Strings events() {
        Strings out;
        for (const auto& c : log().calls()) {
            if (c.starts_with("event:")) out.push_back(c);
        }
        return out;
    }

    // Five segments: a corrected one, three that mention Maier, and one whose
    // shown text is blank.
    static Vorgang transcript(bool with_summary = false) {
        // Segment 0 gets three different texts (recognised, display, corrected), so a test can
        // tell which one was used. EXPECT is used for the save because ASSERT needs a function
        // that returns void.
        Vorgang v = dictation("alt");
        v.segments = {segment("hallo welt", "Hallo Welt."), segment("termin mit frau maier", "Termin mit Frau Maier."),
                      segment("maier kommt", "Maier kommt."), segment("äh", " "),
                      segment("und maier", "und Maier")};
        v.segments[0].edited = "Hallo, Welt!";
        if (with_summary) v.summary = summary("Termin");
        EXPECT_TRUE(save_vorgang(v));
        return v;
    }

    // Dereferences the path without a check, so the id must be one that vorgang_path accepts.
    static fs::path record_file(std::string_view id) { return *vorgang_path(id); }
    // Loads the record from disk. A failure is reported and gives an empty record, so callers must
    // not index its segments without knowing they exist.
    static Vorgang stored(std::string_view id) {
        auto v = load_vorgang(id);
        EXPECT_TRUE(v.has_value());
        return v.value_or(Vorgang{});
    }
    // Writes the record as it is on disk now. Compared after a call, it proves that the answer is
    // the saved state; taken before the call it would show the old one.
    static std::string record_json(std::string_view id) {
        std::string out;
        write_vorgang_json(stored(id), out);
        return out;
    }
    static std::string string_field(const json::Value& v, std::string_view key) {
        const auto* f = v.find(key);
        const auto* s = f ? f->as_string() : nullptr;
        return s ? *s : "<none>";
    }

    Dispatcher dispatcher_;
};

// ---- registration and arguments ----------------------------------------------------

TEST_F(transcript_edit_commands, RegisteredWithTheirArgumentsAndActions) {
    // R marks keys that must be present, O keys that may be left out: for entry_speaker_assign
    // these are the segment list and the person.
    constexpr auto R = ArgPresence::Required;
    constexpr auto O = ArgPresence::Optional;
    testing::expect_registered(
        dispatcher_,
        {{"entry_segment_update", {{"id", R}, {"index", R}, {"text", R}}},
         {"entry_replace_all", {{"id", R}, {"heard", R}, {"corrected", R}, {"indices", R}}},
         {"entry_speaker_assign", {{"id", R}, {"speaker", R}, {"segments", O}, {"personId", O}, {"remember", R}}},
         {"entry_speaker_confirm", {{"id", R}, {"speaker", R}}},
         {"entry_speaker_reject", {{"id", R}, {"speaker", R}}},
         {"transcript_text", {{"id", R}, {"options", R}}},
         {"transcript_hint_dismiss", {}},
         {"original_trash", {{"path", R}}}},
        std::map<std::string_view, std::string_view>{{"entry_segment_update", "entry.segment_edit"},
                                                     {"entry_replace_all", "vocab.replace_all"},
                                                     {"entry_speaker_assign", "entry.speaker_assign"},
                                                     {"entry_speaker_confirm", "entry.speaker_confirm"},
                                                     {"entry_speaker_reject", "entry.speaker_reject"},
                                                     {"transcript_text", "entry.transcript_copy"},
                                                     {"transcript_hint_dismiss", "entry.edit_hint"},
                                                     {"original_trash", "file.trash_original"}});
}

// Bad arguments are refused before the command counts as used: no UI action is logged and the
// record's bytes stay. The recording exists, so the argument is the one thing wrong.
TEST_F(transcript_edit_commands, BadArgumentsAnswerTheMessageAndLogNothing) {
    const Vorgang v = transcript();
    const std::string before = file_bytes(record_file(v.id));
    const std::string id = testing::json_string(v.id);
    struct Case {
        std::string command;
        std::string args;
        std::string key;
        std::string reason;
    };
    // An error inside a list names the list's key, not the element. 4294967296 is 2^32, one more
    // than u32 can hold. A missing key has its own message, which includes the command's name.
    const Case cases[] = {
        {"entry_segment_update", "{\"id\":" + id + ",\"index\":-1,\"text\":\"x\"}", "index",
         "invalid value: integer `-1`, expected u64"},
        {"entry_segment_update", "{\"id\":" + id + ",\"index\":1.5,\"text\":\"x\"}", "index",
         "invalid type: floating point `1.5`, expected u64"},
        {"entry_replace_all", "{\"id\":" + id + ",\"heard\":\"a\",\"corrected\":\"b\",\"indices\":[1.5]}", "indices",
         "invalid type: floating point `1.5`, expected u64"},
        {"entry_replace_all", "{\"id\":" + id + ",\"heard\":\"a\",\"corrected\":\"b\",\"indices\":[0,-2]}",
         "indices", "invalid value: integer `-2`, expected u64"},
        {"entry_replace_all", "{\"id\":" + id + ",\"heard\":\"a\",\"corrected\":\"b\",\"indices\":3}", "indices",
         "invalid type: integer `3`, expected a sequence"},
        {"entry_speaker_assign", "{\"id\":" + id + ",\"speaker\":0,\"segments\":\"x\",\"remember\":false}",
         "segments", "invalid type: string \"x\", expected a sequence"},
        {"entry_speaker_assign", "{\"id\":" + id + ",\"speaker\":0}", "remember",
         "command entry_speaker_assign missing required key remember"},
        {"entry_speaker_confirm", "{\"id\":" + id + ",\"speaker\":4294967296}", "speaker",
         "invalid value: integer `4294967296`, expected u32"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        EXPECT_EQ(call(c.command, c.args), invalid(c.command, c.key, c.reason));
    }
    EXPECT_EQ(ui_actions(), Strings{});
    EXPECT_EQ(file_bytes(record_file(v.id)), before);
}

// ---- entry_segment_update ----------------------------------------------------------

TEST_F(transcript_edit_commands, SegmentUpdateCases) {
    // One edit per case, on a new transcript. When error is set, edited and text_after are not
    // looked at.
    struct Case {
        std::string name;
        std::size_t index;
        std::string text;
        // Whether the recording has a summary; this is also the expected summaryStale, since
        // without a summary nothing can go stale.
        bool summary;
        std::optional<ErrorCode> error;
        std::optional<std::string> edited;  // of the segment afterwards
        std::string text_after;              // the recording's text afterwards
    };
    // The joined text of segments 1, 2 and 4. Segment 3 shows only a blank and is skipped, without
    // leaving a double space.
    const std::string rest = "Termin mit Frau Maier. Maier kommt. und Maier";
    // There are five segments, so index 5 is the first one out of range. The blank case includes a
    // non-breaking space, which counts as white space too. The "trimmed" case stores "Hallo"
    // without its outer spaces.
    const Case cases[] = {
        {"trimmed", 1, "  Hallo  ", false, {}, "Hallo", "Hallo, Welt! Hallo Maier kommt. und Maier"},
        {"blank", 1, " \t\u00a0 ", false, ErrorCode::E_EDIT_01, {}, ""},
        {"index at the end", 5, "x", false, ErrorCode::E_DATA_01, {}, ""},
        {"unknown id", 0, "x", false, ErrorCode::E_DATA_01, {}, ""},
        {"back to the display text", 0, "Hallo Welt.", true, {}, std::nullopt, "Hallo Welt. " + rest},
        // Only the display text clears a correction, not the recognised one.
        {"to the recognised text", 0, "hallo welt", false, {}, "hallo welt", "hallo welt " + rest},
        {"blank shown text", 3, "Ähm ja", true, {}, "Ähm ja", "Hallo, Welt! Termin mit Frau Maier. Maier kommt. Ähm ja und Maier"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Empties the log between the cases, so that the check below sees this case's action
        // alone.
        storage::testing::reset_diagnostics_writer();
        fs::remove_all(root() / storage::kDiagnosticsFolder);
        fs::create_directories(root() / storage::kDiagnosticsFolder);
        const Vorgang v = transcript(c.summary);
        const std::string before = file_bytes(record_file(v.id));
        // The unknown id belongs to no saved record. The transcript is saved all the same, so the
        // test can check that it was not touched instead.
        const std::string id = c.name == "unknown id" ? "0193a000-0000-7000-8000-00000000dead" : v.id;
        const auto answer = call("entry_segment_update", "{\"id\":" + testing::json_string(id) +
                                                              ",\"index\":" + std::to_string(c.index) +
                                                              ",\"text\":" + testing::json_string(c.text) + "}");
        // Checked before the error branch: with well-formed arguments the action is logged even
        // when the edit is refused.
        EXPECT_EQ(ui_actions(), Strings{"entry.segment_edit"});
        if (c.error) {
            EXPECT_EQ(answer, error(*c.error));
            EXPECT_EQ(file_bytes(record_file(v.id)), before);
            continue;
        }
        // The call has already returned when record_json reads the file, so both sides describe
        // the record after the edit. With learning off the learned list is empty.
        EXPECT_EQ(answer, testing::resolved("{\"vorgang\":" + record_json(v.id) + ",\"learned\":[]}"));
        const Vorgang after = stored(v.id);
        // Going back to the display text removes the correction, so edited is empty again rather
        // than a copy of the display text.
        EXPECT_EQ(after.segments[c.index].edited, c.edited);
        // A correction goes into edited alone; the recognised and the display text stay as they
        // were, which is what makes undoing it possible.
        EXPECT_EQ(after.segments[c.index].text, v.segments[c.index].text);
        EXPECT_EQ(after.segments[c.index].display, v.segments[c.index].display);
        EXPECT_EQ(after.text, c.text_after);
        EXPECT_EQ(after.summaryStale, c.summary);
    }    EXPECT_EQ(events(), Strings{});
}

// Changing "Maier" to "Meyer" in one segment teaches the pair: the answer names the other segments
// that still hold the old word, and the profile gets a term and a replacement.
TEST_F(transcript_edit_commands, LearningFromACorrection) {
    set_learning(true);
    const Vorgang v = transcript();
    const auto answer = call("entry_segment_update",
                             "{\"id\":" + testing::json_string(v.id) + ",\"index\":1,\"text\":\"Termin mit Frau Meyer.\"}");
    // Segments 2 and 4 hold "Maier"; the edited one does not count.
    EXPECT_EQ(answer, testing::resolved("{\"vorgang\":" + record_json(v.id) +
                                        ",\"learned\":[{\"term\":\"Meyer\",\"heard\":\"Maier\",\"others\":[2,4],"
                                        "\"added\":true}]}"));
    // The edit is logged first, then the learning as an action of its own.
    EXPECT_EQ(ui_actions(), (Strings{"entry.segment_edit", "vocab.learned"}));
    const text::Profile profile = text::load_profile();
    EXPECT_EQ(profile.learned, Strings{"Meyer"});
    ASSERT_EQ(profile.replacements.size(), 1u);
    EXPECT_EQ(profile.replacements[0].heard, "Maier");
    EXPECT_EQ(profile.replacements[0].corrected, "Meyer");
}

// The profile is saved with a term beforehand, so there are real bytes to compare; with learning
// off the same edit must leave them as they are.
TEST_F(transcript_edit_commands, LearningOffLeavesTheProfileUnread) {
    text::Profile profile;
    profile.terms = {"Dovar"};
    ASSERT_TRUE(text::save_profile(profile));
    const std::string before = file_bytes(text::profile_path());
    const Vorgang v = transcript();
    const auto answer = call("entry_segment_update",
                             "{\"id\":" + testing::json_string(v.id) + ",\"index\":1,\"text\":\"Termin mit Frau Meyer.\"}");
    EXPECT_EQ(answer, testing::resolved("{\"vorgang\":" + record_json(v.id) + ",\"learned\":[]}"));
    EXPECT_EQ(stored(v.id).segments[1].edited, "Termin mit Frau Meyer.");
    EXPECT_EQ(ui_actions(), Strings{"entry.segment_edit"});
    EXPECT_EQ(file_bytes(text::profile_path()), before);
}

TEST_F(transcript_edit_commands, AProfileThatCannotBeSavedDropsTheItemButKeepsTheEdit) {
    set_learning(true);
    // A folder where the profile file belongs: it cannot be replaced.
    fs::create_directories(text::profile_path() / "x");
    const Vorgang v = transcript();
    const auto answer = call("entry_segment_update",
                             "{\"id\":" + testing::json_string(v.id) + ",\"index\":1,\"text\":\"Termin mit Frau Meyer.\"}");
    // The answer is still a success and carries the edited record. The learned item is left out,
    // and below no vocab.learned action appears, so the answer does not promise a rule that was
    // not stored.
    EXPECT_EQ(answer, testing::resolved("{\"vorgang\":" + record_json(v.id) + ",\"learned\":[]}"));
    EXPECT_EQ(stored(v.id).segments[1].edited, "Termin mit Frau Meyer.");
    EXPECT_EQ(ui_actions(), Strings{"entry.segment_edit"});
}

// Eight threads each edit their own segment of one record while a ninth changes the title. The
// whole record is rewritten at each save, so loading and saving must be one step under a lock, or
// one writer would put back another's old text.
TEST_F(transcript_edit_commands, ConcurrentEditsAreNotLost) {
    constexpr std::size_t kThreads = 8;
    constexpr int kRounds = 25;
    Vorgang v = dictation("x");
    for (std::size_t i = 0; i < kThreads; ++i) v.segments.push_back(segment("s" + std::to_string(i), std::nullopt));
    ASSERT_TRUE(save_vorgang(v));
    const std::string id = testing::json_string(v.id);

    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it. The rest is captured by
        // reference and outlives the threads, which are joined before the checks.
        threads.emplace_back([&, t] {
            for (int r = 0; r < kRounds; ++r) {
                const auto answer = testing::answer_of(
                    dispatcher_, "entry_segment_update",
                    "{\"id\":" + id + ",\"index\":" + std::to_string(t) + ",\"text\":\"edit " + std::to_string(t) +
                        "." + std::to_string(r) + "\"}");
                EXPECT_EQ(answer.kind, CommandAnswer::Kind::Json) << answer.json;
            }
        });
    }
    // Goes through update_vorgang directly instead of a command, so the test also covers commands
    // running against other writers of the same record.
    threads.emplace_back([&] {
        for (int r = 0; r < kRounds; ++r) {
            auto saved = update_vorgang(v.id, [&](Vorgang& x) -> Status {
                x.title = "Titel " + std::to_string(r);
                return {};
            });
            EXPECT_TRUE(saved.has_value());
        }
    });
    for (auto& t : threads) t.join();

    // Each thread runs its rounds in sequence, so its last write must survive: title "Titel 24",
    // and for segment 3 "edit 3.24".
    const Vorgang after = stored(v.id);
    EXPECT_EQ(after.title, "Titel " + std::to_string(kRounds - 1));
    for (std::size_t t = 0; t < kThreads; ++t) {
        EXPECT_EQ(after.segments[t].edited, "edit " + std::to_string(t) + "." + std::to_string(kRounds - 1)) << t;
    }
}

// ---- entry_replace_all -------------------------------------------------------------

TEST_F(transcript_edit_commands, ReplaceAllCases) {
    // The expected list covers all five segments, so a change in a segment that was not asked for
    // is noticed too.
    struct Case {
        std::string name;
        std::string heard;
        std::string corrected;
        std::string indices;
        std::optional<ErrorCode> error;
        std::vector<std::optional<std::string>> edited;  // of every segment afterwards
    };
    const std::optional<std::string> corrected0 = "Hallo, Welt!";
    const std::optional<std::string> none;
    // Heard is trimmed and matched without regard to case. Listed segment 0 lacks the word and
    // keeps its correction; segment 4 has it but is not listed. With [4,4], "und Maier" becomes
    // "und Maier Maier" and then each of the two doubles, giving four.
    const Case cases[] = {
        {"listed segments only", " maier ", "Meyer", "[1,2,0]", {},
         {corrected0, "Termin mit Frau Meyer.", "Meyer kommt.", none, none}},
        {"a repeated index applies twice", "maier", "Maier Maier", "[4,4]", {},
         {corrected0, none, none, none, "und Maier Maier Maier Maier"}},
        {"case only: no rule, still saved", "maier", "MAIER", "[1,2]", {}, {corrected0, none, none, none, none}},
        {"index out of range", "maier", "Meyer", "[1,5]", ErrorCode::E_DATA_01, {}},
        {"empty heard", "  ", "Meyer", "[1]", ErrorCode::E_EDIT_01, {}},
        {"empty corrected", "maier", "", "[1]", ErrorCode::E_EDIT_01, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        storage::testing::reset_diagnostics_writer();
        fs::remove_all(root() / storage::kDiagnosticsFolder);
        fs::create_directories(root() / storage::kDiagnosticsFolder);
        // With a summary, so that each successful case can check that it went stale.
        const Vorgang v = transcript(true);
        const std::string before = file_bytes(record_file(v.id));
        const auto answer = call("entry_replace_all", "{\"id\":" + testing::json_string(v.id) +
                                                           ",\"heard\":" + testing::json_string(c.heard) +
                                                           ",\"corrected\":" + testing::json_string(c.corrected) +
                                                           ",\"indices\":" + c.indices + "}");
        EXPECT_EQ(ui_actions(), Strings{"vocab.replace_all"});
        if (c.error) {
            EXPECT_EQ(answer, error(*c.error));
            // In the list [1,5] index 1 is valid, but the bad one refuses the whole call; no
            // segment is replaced halfway.
            EXPECT_EQ(file_bytes(record_file(v.id)), before);
            continue;
        }
        EXPECT_EQ(answer, testing::resolved(record_json(v.id)));
        // Holds for the change of case too, where no segment gets a correction: the record is
        // written anyway.
        EXPECT_NE(file_bytes(record_file(v.id)), before) << "saved";
        const Vorgang after = stored(v.id);
        std::vector<std::optional<std::string>> edited;
        for (const auto& s : after.segments) edited.push_back(s.edited);
        EXPECT_EQ(edited, c.edited);
        EXPECT_TRUE(after.summaryStale);
    }
    // Replacing in a transcript does not create a vocabulary profile; learning is switched off in
    // this fixture.
    EXPECT_FALSE(fs::exists(text::profile_path()));    EXPECT_EQ(events(), Strings{});
}

// ---- speakers -----------------------------------------------------------------------

class transcript_edit_speakers : public transcript_edit_commands {
protected:
    // Builds one recording with two speakers, two known people and one stored voice vector. The id
    // is kept first, because the vector is filed under it.
    void SetUp() override {
        transcript_edit_commands::SetUp();
        // Anna starts with 2 recordings and Bert with 0, so a count that changes shows whose it
        // was.
        ASSERT_TRUE(save_people(std::vector<Person>{person("p-anna", "Anna", 2, 5), person("p-bert", "Bert", 0, 0)}));
        Vorgang v = dictation("a b c d");
        // Speaker 0 (suggested: Anna) says 0 and 2, speaker 1 says 1, 3 has none.
        v.segments = {segment("a", "A.", 0u, "p-anna"), segment("b", "B.", 1u), segment("c", "C.", 0u),
                      segment("d", "D.")};
        // The suggestion comes with an earlier rejection. p-carl is not in the people list, and
        // the entry must survive both assigning and rejecting.
        SpeakerInfo zero = speaker_info(0, "p-anna", {"p-carl"});
        // Values other than the defaults, so that clearing the suggestion can be seen in these
        // fields as well.
        zero.probability = 0.8f;
        zero.level = SpeakerLevel::Likely;
        v.speakers = {zero, speaker_info(1)};
        v.summary = summary("T");
        ASSERT_TRUE(save_vorgang(v));
        id_ = v.id;
        // Only speaker 0 has a vector stored for this recording.
        asr::Store store;
        // The length of (3, 4) is 5, so a normalised print must read (0.6, 0.8); a vector stored
        // unscaled would be noticed.
        store.recordings[id_].speakers[0] = {3.0f, 4.0f};
        ASSERT_TRUE(asr::save_dediv_store(store));
    }

    // Takes the remaining members without braces and puts the recording's id in front, since id_
    // is not known when the case texts are written.
    std::string args(std::string_view rest) const {
        return "{\"id\":" + testing::json_string(id_) + "," + std::string(rest) + "}";
    }
    // One entry per segment in transcript order, with an empty one where nobody is assigned.
    static std::vector<std::optional<std::string>> persons_of(const Vorgang& v) {
        std::vector<std::optional<std::string>> out;
        for (const auto& s : v.segments) out.push_back(s.personId);
        return out;
    }
    static std::optional<Person> find_person(std::string_view id) {
        auto p = get_person_by_id(id);
        return p ? std::optional<Person>(*p) : std::nullopt;
    }
    // A person without prints gives an empty list. So does a store that fails to load, but that
    // also fails the test.
    static std::vector<asr::Print> prints_of(std::string_view person) {
        auto store = asr::load_dediv_store();
        EXPECT_TRUE(store.has_value());
        if (!store) return {};
        const auto it = store->prints.find(std::string(person));
        return it == store->prints.end() ? std::vector<asr::Print>{} : it->second;
    }

    std::string id_;
};

using Persons = std::vector<std::optional<std::string>>;

// Checks what an assignment changes in four places: the segments, the speaker's suggestion, the
// voice prints and the person's count.
TEST_F(transcript_edit_speakers, AssignCases) {
    const std::optional<std::string> anna = "p-anna", bert = "p-bert", none;
    struct Case {
        std::string name;
        bool voices;
        std::string args;
        Persons persons;
        bool suggestion_cleared;
        std::size_t prints;    // Bert's prints afterwards
        std::uint32_t counted; // Bert's recordings afterwards
    };
    // Without a list, or with null, the speaker's segments 0 and 2 are changed; a list changes
    // exactly its segments, and 9 is passed over. A missing person clears the assignment.
    // Remembering counts for a whole speaker with a person, and a print also needs voices on and a
    // stored vector.
    const Case cases[] = {
        {"whole speaker", true, R"("speaker":0,"personId":"p-bert","remember":false)", {bert, none, bert, none}, true,
         0, 0},
        {"listed segments", true, R"("speaker":0,"segments":[1,3,9],"personId":"p-bert","remember":true)",
         {anna, bert, none, bert}, false, 0, 0},
        {"null list and no person", true, R"("speaker":0,"segments":null,"personId":null,"remember":true)",
         {none, none, none, none}, true, 0, 0},
        {"remembered", true, R"("speaker":0,"personId":"p-bert","remember":true)", {bert, none, bert, none}, true, 1,
         1},
        {"remembered, voices off", false, R"("speaker":0,"personId":"p-bert","remember":true)",
         {bert, none, bert, none}, true, 0, 1},
        {"remembered, no vector", true, R"("speaker":1,"personId":"p-bert","remember":true)",
         {anna, bert, none, none}, false, 0, 1},
    };
    // The starting record, saved back before each case so that no assignment carries over.
    const Vorgang original = stored(id_);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        storage::testing::reset_diagnostics_writer();
        fs::remove_all(root() / storage::kDiagnosticsFolder);
        fs::create_directories(root() / storage::kDiagnosticsFolder);
        ASSERT_TRUE(save_vorgang(original));
        ASSERT_TRUE(save_people(std::vector<Person>{person("p-anna", "Anna", 2, 5), person("p-bert", "Bert", 0, 0)}));
        // Clears the prints but keeps the recording's vector, without which the "remembered" case
        // would have nothing to store.
        ASSERT_TRUE(asr::update_dediv_store([](asr::Store& s) -> Result<bool> {
            s.prints.clear();
            return true;
        }));
        set_learning(false, c.voices);
        // Taken from the real clock right before the call; the last-seen time is then checked as
        // not earlier than this, as its exact value is not known.
        const std::uint64_t before_ms = system_clock().now_ms();

        const auto answer = call("entry_speaker_assign", args(c.args));
        ASSERT_EQ(answer, testing::resolved(record_json(id_)));
        EXPECT_EQ(ui_actions(), Strings{"entry.speaker_assign"});
        const Vorgang after = stored(id_);
        EXPECT_EQ(persons_of(after), c.persons);
        EXPECT_TRUE(after.summaryStale);
        const SpeakerInfo& zero = after.speakers[0];
        if (c.suggestion_cleared) {
            // The suggestion, its probability and its level are gone, while the rejected list
            // stays. This happens when speaker 0 as a whole is assigned, even to nobody.
            EXPECT_EQ(zero, speaker_info(0, std::nullopt, {"p-carl"}));
        } else {
            EXPECT_EQ(zero, original.speakers[0]);
        }
        EXPECT_EQ(after.speakers[1], original.speakers[1]);

        const auto prints = prints_of("p-bert");
        ASSERT_EQ(prints.size(), c.prints);
        if (!prints.empty()) {
            EXPECT_EQ(prints[0].weight, 1u);
            ASSERT_EQ(prints[0].vector.size(), 2u);
            // 3/5 and 4/5: the vector is scaled to length 1. A first print has weight 1.
            EXPECT_NEAR(prints[0].vector[0], 0.6f, 1e-6);
            EXPECT_NEAR(prints[0].vector[1], 0.8f, 1e-6);
        }
        const auto bert_now = find_person("p-bert");
        ASSERT_TRUE(bert_now);
        EXPECT_EQ(bert_now->recordings, c.counted);
        if (c.counted > 0) {
            EXPECT_GE(bert_now->lastSeenMs, before_ms);
        }
        // Anna loses her segments to Bert in some cases, but her count is not taken back.
        EXPECT_EQ(find_person("p-anna")->recordings, 2u);
    }    EXPECT_EQ(events(), Strings{});
}

// Each call is well formed but names something that is not there. All of them answer E_DATA_01,
// log their action and leave the record's bytes alone.
TEST_F(transcript_edit_speakers, FailuresLeaveTheRecordAlone) {
    struct Case {
        std::string command;
        std::string args;
        CommandAnswer answer;
        Strings actions;
    };
    // Speaker 1 exists but has no suggestion to confirm, and speaker 7 does not exist. A confirm
    // that fails like this logs no assign action, unlike one that succeeds.
    const Case cases[] = {
        {"entry_speaker_assign", args(R"("speaker":0,"personId":"p-nobody","remember":true)"),
         error(ErrorCode::E_DATA_01), {"entry.speaker_assign"}},
        {"entry_speaker_confirm", args(R"("speaker":1)"), error(ErrorCode::E_DATA_01), {"entry.speaker_confirm"}},
        {"entry_speaker_confirm", args(R"("speaker":7)"), error(ErrorCode::E_DATA_01), {"entry.speaker_confirm"}},
        {"entry_speaker_reject", R"({"id":"0193a000-0000-7000-8000-00000000dead","speaker":0})",
         error(ErrorCode::E_DATA_01), {"entry.speaker_reject"}},
    };
    const std::string before = file_bytes(record_file(id_));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        storage::testing::reset_diagnostics_writer();
        fs::remove_all(root() / storage::kDiagnosticsFolder);
        fs::create_directories(root() / storage::kDiagnosticsFolder);
        EXPECT_EQ(call(c.command, c.args), c.answer);
        EXPECT_EQ(ui_actions(), c.actions);
        EXPECT_EQ(file_bytes(record_file(id_)), before);
    }
    EXPECT_EQ(find_person("p-anna")->recordings, 2u);
}

// Confirming works as an assignment of the suggested person with remembering on, which is why a
// second action is logged after the first.
TEST_F(transcript_edit_speakers, ConfirmTakesTheSuggestionAndRemembersIt) {
    // Voices are switched on, as otherwise no print would be stored for Anna.
    set_learning(false, true);
    const auto answer = call("entry_speaker_confirm", args(R"("speaker":0)"));
    ASSERT_EQ(answer, testing::resolved(record_json(id_)));
    EXPECT_EQ(ui_actions(), (Strings{"entry.speaker_confirm", "entry.speaker_assign"}));
    const Vorgang after = stored(id_);
    EXPECT_EQ(persons_of(after), (Persons{"p-anna", std::nullopt, "p-anna", std::nullopt}));
    EXPECT_EQ(after.speakers[0], speaker_info(0, std::nullopt, {"p-carl"}));
    EXPECT_EQ(prints_of("p-anna").size(), 1u);
    // Her 2 recordings plus this one. The repeated confirm below fails and must not count it
    // again.
    EXPECT_EQ(find_person("p-anna")->recordings, 3u);
    // Taken once, the suggestion is gone.
    EXPECT_EQ(call("entry_speaker_confirm", args(R"("speaker":0)")), error(ErrorCode::E_DATA_01));
    EXPECT_EQ(find_person("p-anna")->recordings, 3u);
}

TEST_F(transcript_edit_speakers, RejectTwiceSavesBothTimes) {
    const std::string before = file_bytes(record_file(id_));
    const auto first_answer = call("entry_speaker_reject", args(R"("speaker":0)"));
    ASSERT_EQ(first_answer, testing::resolved(record_json(id_)));
    const Vorgang first = stored(id_);
    // The refused person is appended behind p-carl, and the suggestion goes together with its
    // probability and level.
    EXPECT_EQ(first.speakers[0], speaker_info(0, std::nullopt, {"p-carl", "p-anna"}));
    // Round brackets make four empty entries; curly ones would make a list from the two values.
    // Speaker 0's segments lose Anna, the other two had nobody.
    EXPECT_EQ(persons_of(first), (Persons(4, std::nullopt)));
    const std::string once = file_bytes(record_file(id_));
    EXPECT_NE(once, before);

    const auto second_answer = call("entry_speaker_reject", args(R"("speaker":0)"));
    ASSERT_EQ(second_answer, testing::resolved(record_json(id_)));
    // The second time there is no suggestion left: the record reads back equal and p-anna is not
    // entered twice.
    EXPECT_EQ(stored(id_), first);
    // The bytes differ although the content is the same, which is how the test sees that the file
    // was written again.
    EXPECT_NE(file_bytes(record_file(id_)), once) << "saved again";
    EXPECT_EQ(ui_actions(), (Strings{"entry.speaker_reject", "entry.speaker_reject"}));
}

// ---- closed folders -----------------------------------------------------------------

TEST_F(transcript_edit_commands, ClosedFolderRefusesEveryIdCommand) {
    // A folder with a lock hash counts as closed until it is marked as unlocked, and SetUp has
    // cleared all unlocked folders. Returning Save makes modify_folders keep the new entry.
    ASSERT_TRUE(modify_folders([](std::vector<StoredFolder>& folders) -> Result<ListChange> {
        StoredFolder f;
        f.id = "closed";
        f.name = "Closed";
        f.lockHash = "$argon2id$v=19$m=8,t=1,p=1$c2FsdHNhbHQ$aGFzaGhhc2hoYQ";
        folders.push_back(std::move(f));
        return ListChange::Save;
    }));
    Vorgang v = dictation("a");
    v.folderId = "closed";
    v.segments = {segment("a", "A."), segment("b", "B.")};
    // A suggestion is present, so that confirm and reject are turned away by the lock and not for
    // lack of one.
    v.speakers = {speaker_info(0, "p-x")};
    ASSERT_TRUE(save_vorgang(v));
    const std::string before = file_bytes(record_file(v.id));
    const std::string id = testing::json_string(v.id);
    // The six commands that take a recording's id. Their order matters twice: the logged actions
    // are compared in sequence, and the call at index 5 is used again below. The options are given
    // as an array here, while the next test gives them as an object.
    const std::pair<std::string, std::string> calls[] = {
        {"entry_segment_update", "{\"id\":" + id + ",\"index\":0,\"text\":\"x\"}"},
        {"entry_replace_all", "{\"id\":" + id + ",\"heard\":\"a\",\"corrected\":\"b\",\"indices\":[0]}"},
        {"entry_speaker_assign", "{\"id\":" + id + ",\"speaker\":0,\"remember\":false}"},
        {"entry_speaker_confirm", "{\"id\":" + id + ",\"speaker\":0}"},
        {"entry_speaker_reject", "{\"id\":" + id + ",\"speaker\":0}"},
        {"transcript_text", "{\"id\":" + id + ",\"options\":[\"txt\",false,false]}"},
    };
    // The detail "folder" is part of the expected answer.
    const auto closed = testing::rejected(serialize_app_error(app_error_with_detail(ErrorCode::E_LOCK_01, "folder")));
    for (const auto& [command, arguments] : calls) {
        SCOPED_TRACE(command);
        EXPECT_EQ(call(command, arguments), closed);
        EXPECT_EQ(file_bytes(record_file(v.id)), before);
    }
    // The refusal comes after the action is logged, so each of the six calls leaves its entry.
    EXPECT_EQ(ui_actions(), (Strings{"entry.segment_edit", "vocab.replace_all", "entry.speaker_assign",
                                     "entry.speaker_confirm", "entry.speaker_reject", "entry.transcript_copy"}));
    // Sets the in-memory state directly, with no password involved; the same call as before must
    // now succeed.
    mark_folder_unlocked("closed");
    // Once open: the text as the transcript shows it, from the segments.
    EXPECT_EQ(call("transcript_text", calls[5].second), testing::resolved("\"A. B.\""));
}

// ---- transcript_text and transcript_hint_dismiss -------------------------------------

TEST_F(transcript_edit_commands, TextAnswersTheRenderedTranscript) {
    // Anna is needed by name: the segment holds just her id, and the rendered text looks the name
    // up in the people list.
    ASSERT_TRUE(save_people(std::vector<Person>{person("p-anna", "Anna", 1, 1)}));
    Vorgang v = dictation("a");
    v.segments = {segment("hallo", "Hallo.", 0u, "p-anna"), segment("ja", "Ja.", 1u)};
    // Subtitles need times, so the two segments get spans that meet at 1.5 seconds.
    v.segments[0].end = 1.5;
    v.segments[1].start = 1.5;
    v.segments[1].end = 3;
    ASSERT_TRUE(save_vorgang(v));
    const std::string args = "{\"id\":" + testing::json_string(v.id) + ",\"options\":{\"format\":\"srt\","
                             "\"timestamps\":false,\"speakers\":true}}";
    auto people = load_people();
    ASSERT_TRUE(people);
    // The expected text comes from the same renderer and the stored record. The test therefore
    // checks that the command passes record, people and options on, not the subtitle format
    // itself.
    const std::string srt = processing::render_transcript(
        stored(v.id), *people, {.format = processing::TranscriptFormat::Srt, .timestamps = false, .speakers = true});
    // Guards the comparison below, which would also hold if the name were missing on both sides.
    EXPECT_NE(srt.find("Anna"), std::string::npos) << srt;
    EXPECT_EQ(call("transcript_text", args), testing::resolved(testing::json_string(srt)));

    // An unreadable people file is the answer.
    { std::ofstream(people_path(), std::ios::binary | std::ios::trunc) << "not sealed"; }
    // The expected error is taken from load_people itself, so the command must pass it on
    // unchanged.
    const auto unreadable = load_people();
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(call("transcript_text", args), testing::rejected(serialize_app_error(unreadable.error())));
    EXPECT_EQ(ui_actions(), (Strings{"entry.transcript_copy", "entry.transcript_copy"}));
}

TEST_F(transcript_edit_commands, HintDismissSavesTheSetting) {
    // Makes sure the flag starts out unset; otherwise the test would pass without the command
    // doing anything.
    ASSERT_FALSE(storage::get_current_settings().editHintShown);
    const auto answer = call("transcript_hint_dismiss", "{}");
    const storage::Settings now = storage::get_current_settings();
    EXPECT_TRUE(now.editHintShown);
    // SetUp has set this switch to false, so a command that saved settings built from scratch
    // could lose it.
    EXPECT_FALSE(now.learnFromEdits) << "the rest stays";
    EXPECT_EQ(answer, testing::resolved(storage::settings_to_json(now)));
    // Looks into the settings file as well, since a value that was merely published would be gone
    // after a restart.
    EXPECT_NE(file_bytes(root() / storage::kSettingsFileName).find("\"editHintShown\": true"), std::string::npos);
    EXPECT_EQ(ui_actions(), Strings{"entry.edit_hint"});
}

// ---- original_trash -------------------------------------------------------------------

// GLib reads XDG_DATA_HOME once per process, so every test of this binary
// shares one Trash; each test empties it.
class transcript_edit_trash : public transcript_edit_commands {
protected:
    // Runs once before the suite's first test and points XDG_DATA_HOME at a private folder, so the
    // tests do not fill the user's own Trash. This has to happen before GLib first asks for the
    // variable.
    static void SetUpTestSuite() {
        static const fs::path home = [] {
            std::string tmpl = (fs::temp_directory_path() / "dovar-trash-home-XXXXXX").string();
            // mkdtemp replaces the X characters in the buffer itself, so the string holds the real
            // folder name afterwards.
            EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
            return fs::path(tmpl);
        }();
        ::setenv("XDG_DATA_HOME", home.c_str(), 1);
        home_ = home;
    }
    static void TearDownTestSuite() { fs::remove_all(home_); }
    void SetUp() override {
        transcript_edit_commands::SetUp();
        // The Trash is shared by the suite, and a leftover file of the same name would make GLib
        // pick another name for the next one.
        fs::remove_all(home_ / "Trash");
        // The set of imported files outlives a test, so it is emptied here and again in TearDown.
        imported_source_files().clear();
        // A sibling of the library folder, named after it: the originals lie outside the store, as
        // files a user imports would.
        sources_ = root().parent_path() / (root().filename().string() + "-sources");
        fs::create_directories(sources_);
        Vorgang v = dictation("a");
        ASSERT_TRUE(save_vorgang(v));
        id_ = v.id;
    }
    void TearDown() override {
        imported_source_files().clear();
        fs::remove_all(sources_);
        fs::remove_all(home_ / "Trash");
        transcript_edit_commands::TearDown();
    }
    // The temporary stream is destroyed at the end of its statement, so the content is on disk
    // before the path is returned.
    fs::path source(std::string_view name) {
        const fs::path p = sources_ / name;
        std::ofstream(p, std::ios::binary) << "RIFF audio";
        return p;
    }
    CommandAnswer trash(const fs::path& p) {
        return call("original_trash", "{\"path\":" + testing::json_string(p.string()) + "}");
    }
    static std::string trashinfo_path(std::string_view name) {
        const std::string info = file_bytes(home_ / "Trash" / "info" / (std::string(name) + ".trashinfo"));
        const auto at = info.find("Path=");
        if (at == std::string::npos) return "<none>";
        return info.substr(at + 5, info.find('\n', at) - at - 5);
    }

    static inline fs::path home_;
    fs::path sources_;
    std::string id_;
};

TEST_F(transcript_edit_trash, AnImportedFileGoesToTheTrashOnce) {
    const fs::path file = source("diktat.wav");
    // Importing is what enters the file in the set that original_trash consults; without it the
    // path would be refused.
    ASSERT_TRUE(store_original_file(id_, file));
    EXPECT_EQ(trash(file), testing::resolved("null"));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(file_bytes(home_ / "Trash" / "files" / "diktat.wav"), "RIFF audio");
    // The folder is made canonical and the name appended, because the file itself is gone and
    // fs::canonical fails for a path that does not exist.
    EXPECT_EQ(trashinfo_path("diktat.wav"), fs::canonical(sources_).string() + "/diktat.wav");
    // Once trashed, the path leaves the set. A new file at the same place is therefore a stranger,
    // as the next step shows.
    EXPECT_FALSE(imported_source_files().contains(fs::canonical(sources_) / "diktat.wav"));

    // The same name again, now a file never imported: refused and left alone.
    const fs::path again = source("diktat.wav");
    EXPECT_EQ(trash(again), error(ErrorCode::E_DATA_01));
    EXPECT_TRUE(fs::exists(again));
    EXPECT_EQ(ui_actions(), (Strings{"file.trash_original", "file.trash_original"}));
}

TEST_F(transcript_edit_trash, RefusedPaths) {
    const fs::path deleted = source("weg.wav");
    ASSERT_TRUE(store_original_file(id_, deleted));
    // Has to be taken while the file still exists; fs::canonical would throw after the removal.
    const fs::path canonical_deleted = fs::canonical(deleted);
    fs::remove(deleted);
    const fs::path stranger = source("fremd.wav");
    // Four ways to be refused: imported but deleted since, present but never imported, an empty
    // path, and a path that is neither there nor known.
    for (const fs::path& p : {deleted, stranger, fs::path(""), sources_ / "nie.wav"}) {
        SCOPED_TRACE(p);
        EXPECT_EQ(trash(p), error(ErrorCode::E_DATA_01));
    }
    EXPECT_TRUE(fs::exists(stranger));
    EXPECT_TRUE(imported_source_files().contains(canonical_deleted)) << "the set is unchanged";
    // SetUp removed the Trash, so a files folder would mean that something had been moved after
    // all.
    EXPECT_FALSE(fs::exists(home_ / "Trash" / "files"));
}

TEST_F(transcript_edit_trash, AFailingTrashKeepsFileAndSet) {
    const fs::path file = source("bleibt.wav");
    ASSERT_TRUE(store_original_file(id_, file));
    // A plain file takes the place of the Trash folder, so GLib cannot create its subfolders and
    // the move fails.
    std::ofstream(home_ / "Trash") << "no folder";
    EXPECT_EQ(trash(file), testing::rejected(serialize_app_error(app_error_with_detail(ErrorCode::E_APP_02, "trash"))));
    EXPECT_EQ(file_bytes(file), "RIFF audio");
    // The path stays in the set, so trashing can be tried again once the cause is gone.
    EXPECT_TRUE(imported_source_files().contains(fs::canonical(file)));
}

TEST_F(transcript_edit_trash, ALinkTrashesTheRealFileAndStays) {
    const fs::path real = source("echt.wav");
    const fs::path link = sources_ / "verweis.wav";
    fs::create_symlink(real, link);
    // The import and the later command both get the link's path, so the link has to be resolved to
    // the real file on the way.
    ASSERT_TRUE(store_original_file(id_, link));
    EXPECT_EQ(trash(link), testing::resolved("null"));
    EXPECT_FALSE(fs::exists(real));
    // The link now points to nothing. is_symlink looks at the link itself, whereas fs::exists
    // would follow it and say no.
    EXPECT_TRUE(fs::is_symlink(link));
    // The item carries the real file's name, echt.wav, and its info entry the real location, so
    // restoring it would make the link work again.
    EXPECT_EQ(file_bytes(home_ / "Trash" / "files" / "echt.wav"), "RIFF audio");
    EXPECT_EQ(trashinfo_path("echt.wav"), fs::canonical(sources_).string() + "/echt.wav");
}

}  // namespace
}  // namespace dovar::commands
