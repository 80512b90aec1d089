// process_file over the real decoder and the fixture files, with a fake
// chain behind the hooks.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "processing_fixture.h"
#include "dovar/audio/decode.hpp"
#include "dovar/audio/dropped_file.hpp"
#include "dovar/library/index.hpp"
#include "dovar/llm/summary.hpp"
#include "dovar/storage/blob.hpp"
#include "dovar/storage/diagnostics_export.hpp"
#include "../support/store_traffic.h"
#include "support/test_paths.h"

namespace dovar::processing_test {
namespace {

// A dictation-device library that knows one encrypted DS2 and its password.
class OnePasswordLibrary final : public DictationDeviceLibrary {
public:
    // The size is checked before the first byte is read, so empty and very short input is reported
    // as unknown.
    std::uint8_t dss_detect_format(std::span<const std::uint8_t> bytes) const noexcept override {
        return bytes.size() >= 4 && bytes[0] == 0x03 ? 1 : kDssFormatUnknown;
    }
    // Has three outcomes: no password and a wrong password fail with different texts, and the
    // right one gives 16000 equal samples at 16 kHz mono, which is one second.
    std::expected<DssDecodedAudio, DssFailure> dss_decode_file(
        const fs::path&, std::optional<std::span<const std::uint8_t>> password) const override {
        DssFailure failure;
        if (!password) {
            failure.text = "password required";
            return std::unexpected(failure);
        }
        if (std::string_view(reinterpret_cast<const char*>(password->data()), password->size()) != kPassword) {
            failure.text = "password rejected by descriptor check";
            return std::unexpected(failure);
        }
        return DssDecodedAudio{std::vector<double>(16000, 8192.0), 16000, 1, {}};
    }
    std::string fmt_dss_error(const DssFailure& failure) const override { return failure.text; }

    // Shared by the decoder above and the test that searches the log and events for it, so both
    // mean the same text.
    static constexpr std::string_view kPassword = "geheim-4711";
};

// Opened as binary and read through stream buffer iterators, which skip no whitespace, so the
// result matches the file byte for byte.
std::vector<std::uint8_t> file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every byte of the recording's original blob.
std::vector<std::uint8_t> original_bytes(std::string_view id) {
    // A blob that cannot be opened or read gives an empty vector, which then differs from the
    // non-empty file it is compared with.
    auto reader = storage::open_stored_blob(storage::BlobKind::Original, id);
    if (!reader) return {};
    auto all = storage::blob_read_range(*reader, 0, reader->manifest().length);
    if (!all) return {};
    return {all->begin(), all->end()};
}

class process_file : public ProcessingTest {
protected:
    // The library is set for the whole process, so it is removed here to keep it from reaching the
    // next test.
    void TearDown() override {
        set_dictation_device_library(nullptr);
        ProcessingTest::TearDown();
    }

    // The fixture copied into the test's folder under `name`.
    fs::path speech(const std::string& name) const {
        // Overwriting lets a test ask for the same name twice. The returned path is the copy, so
        // changing its time leaves the shared fixture alone.
        const fs::path to = root_ / "in" / name;
        fs::create_directories(to.parent_path());
        fs::copy_file(fs::path(DOVAR_AUDIO_FIXTURES_DIR) / "en.mp3", to, fs::copy_options::overwrite_existing);
        return to;
    }
    fs::path text_file(const std::string& name, const std::string& content) const {
        const fs::path to = root_ / "in" / name;
        fs::create_directories(to.parent_path());
        std::ofstream(to) << content;
        return to;
    }

    // touch reads a written date with fractions of a second and years before 1970. The path stands
    // in single quotes for the shell.
    static void set_mtime(const fs::path& path, const std::string& when) {
        const std::string command = "touch -d '" + when + "' '" + path.string() + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }

    // The password key is left out entirely when there is none, which is how a first attempt
    // without a password is made.
    CommandAnswer drop(const fs::path& path, std::optional<std::string> password = std::nullopt) {
        std::string args = R"({"path":)" + json_string(path.string());
        if (password) args += R"(,"password":)" + json_string(*password);
        return call("process_file", args + "}");
    }

    // Keeps the order in which the events were sent, repeats included, so the front is the first
    // recording announced. Each payload has to be a JSON string.
    std::vector<std::string> updated_ids() const {
        std::vector<std::string> out;
        for (const json::Value& v : events_named("vorgang-updated")) out.push_back(*v.as_string());
        return out;
    }
};

// Separates refusals, which store nothing, from a decoding failure, which leaves one record in the
// error state.
TEST_F(process_file, RefusalsAndFailuresLeaveWhatTheyShould) {
    struct Case {
        std::string name;
        // A function rather than a path, so the input file is made when its case runs and not
        // while the table is built.
        std::function<fs::path()> path;
        bool models = true;
        CommandAnswer answer;
        std::optional<std::string> record_error;  // the failed record left, if any
    };
    // The same code and detail that the fake model check returns when models_ok_ is false.
    const std::string model_missing = error_json_with(ErrorCode::E_MODEL_01, "asr");
    const std::vector<Case> cases = {
        {"directory", [&] { return root_ / "vorgaenge"; }, true, rejected(error_json(ErrorCode::E_DATA_01)), {}},
        {"missing", [&] { return root_ / "nowhere.mp3"; }, true, rejected(error_json(ErrorCode::E_DATA_01)), {}},
        {"no models", [&] { return speech("a.mp3"); }, false, rejected(model_missing), {}},
        {"text as mp3", [&] { return text_file("notes.mp3", "just some words, no audio"); }, true,
         rejected(error_json(ErrorCode::E_AUDIO_01)), "E-AUDIO-01"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what an earlier case left behind, so the records counted after the drop belong to
        // this case alone.
        for (const auto& id : stored_ids()) ASSERT_TRUE(delete_recording_data(id));
        models_ok_ = c.models;
        // The drop is logged once even when it is refused, so the count grows by exactly one in
        // all four cases.
        const std::size_t actions = ui_actions().size();

        EXPECT_EQ(drop(c.path()), c.answer);

        EXPECT_EQ(ui_actions().size(), actions + 1);
        EXPECT_EQ(ui_actions().back(), "file.drop");
        const auto ids = stored_ids();
        // Without an expected error code the drop was refused before anything was saved, so the
        // folder has to be empty.
        if (!c.record_error) {
            EXPECT_TRUE(ids.empty());
            continue;
        }
        ASSERT_EQ(ids.size(), 1u);
        const Vorgang failed = stored(ids[0]);
        EXPECT_EQ(failed.status, VorgangStatus::Error);
        EXPECT_EQ(failed.errorCode, c.record_error);
    }
    // Checked after the loop, so it covers all the cases: neither a refusal nor a failed decoding
    // hands samples to the chain.
    EXPECT_TRUE(chain_calls().empty());
}

// Follows one drop from the first event through the chain to the stored record, then drops the
// same file again.
TEST_F(process_file, AnMp3BecomesAFileRecordingWithItsOriginal) {
    const fs::path mp3 = speech("Besprechung.mp3");
    // This time is 1614834367 seconds after the epoch. With the 250 milliseconds it gives the
    // recordedMs expected below, so the fraction has to survive.
    set_mtime(mp3, "2021-03-04 05:06:07.250 UTC");

    const CommandAnswer answer = drop(mp3);

    ASSERT_EQ(answer.kind, CommandAnswer::Kind::Json) << answer.json;
    const auto updated = updated_ids();
    ASSERT_FALSE(updated.empty());
    EXPECT_EQ(answer.json, json_string(updated.front())) << "the id the library was told of first";
    // The fake chain noted its arguments before it answered, so these are the values handed over
    // and not the finished record.
    const auto calls = chain_calls();
    ASSERT_EQ(calls.size(), 1u);
    const ChainCall& c = calls[0];
    EXPECT_EQ(c.vorgang.id, updated.front());
    EXPECT_EQ(c.stored_status, VorgangStatus::Queued) << "shown as queued before the chain starts";
    EXPECT_EQ(c.vorgang.kind, VorgangKind::File);
    EXPECT_EQ(c.vorgang.origin, VorgangOrigin::File);
    EXPECT_EQ(c.vorgang.source, "Besprechung.mp3");
    EXPECT_EQ(c.vorgang.originalName, "Besprechung.mp3");
    EXPECT_EQ(c.vorgang.recordedMs, 1'614'834'367'250u);
    // recordedMs comes from the file's modification time and createdMs from the drop, so for an
    // old file the two differ.
    EXPECT_GT(c.vorgang.createdMs, c.vorgang.recordedMs);
    EXPECT_GT(c.samples.size(), 16000u * 2) << "about three seconds of speech at 16 kHz";
    // Nothing is typed into another app for a dropped file, hence no target app either, while
    // polishing and follow-ups stay on.
    EXPECT_FALSE(c.options.insert);
    EXPECT_TRUE(c.options.polish);
    EXPECT_TRUE(c.options.followUps);
    EXPECT_FALSE(c.options.targetApp.has_value());
    // The original is the MP3 itself, byte for byte, not the samples decoded from it.
    EXPECT_EQ(original_bytes(c.vorgang.id), file_bytes(mp3));
    EXPECT_EQ(stored(c.vorgang.id).status, VorgangStatus::Done);

    // The same file again is a second recording.
    const CommandAnswer again = drop(mp3);
    ASSERT_EQ(again.kind, CommandAnswer::Kind::Json);
    EXPECT_NE(again.json, answer.json);
    EXPECT_EQ(stored_ids().size(), 2u);
}

// Two separate troubles in one drop, a time before 1970 and a folder that cannot take the
// original. Neither may stop the processing.
TEST_F(process_file, AnEarlyModificationTimeAndALostOriginalStillProcess) {
    const fs::path mp3 = speech("alt.mp3");
    // 1960 would be a negative number of milliseconds since the epoch, which the unsigned
    // recordedMs cannot hold. The recording time falls back to the creation time.
    set_mtime(mp3, "1960-01-01 00:00:00 UTC");
    // The originals cannot be stored where a file stands in for their folder.
    fs::remove_all(root_ / "originale");
    std::ofstream(root_ / "originale") << "x";
    // Read before the drop as a lower bound, since the exact creation time is not known to the
    // test.
    const std::uint64_t before = system_clock().now_ms();

    ASSERT_EQ(drop(mp3).kind, CommandAnswer::Kind::Json);

    const auto calls = chain_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_GE(calls[0].vorgang.recordedMs, before);
    EXPECT_EQ(calls[0].vorgang.recordedMs, calls[0].vorgang.createdMs);
    // Without a stored original the record must not name one, neither in the chain's copy nor in
    // the saved record.
    EXPECT_EQ(calls[0].vorgang.originalName, std::nullopt);
    EXPECT_FALSE(stored(calls[0].vorgang.id).originalName.has_value());
}

// The first attempt lacks the password and the second has it. Afterwards the log and the app
// events are searched for the password.
TEST_F(process_file, AnEncryptedDictationWaitsForItsPasswordWhichNeverReachesTheLog) {
    set_dictation_device_library(std::make_shared<OnePasswordLibrary>());
    std::string ds2(400, '\0');
    // The literal is split because a hex escape takes as many hex digits as follow, and the e
    // would become part of it. The first byte makes the fake library recognise the file, and the
    // other 396 bytes stay zero.
    ds2.replace(0, 4, "\x03" "enc");
    const fs::path memo = text_file("memo.ds2", ds2);

    EXPECT_EQ(drop(memo), rejected(error_json(ErrorCode::E_AUDIO_02)));
    // The refused attempt is still a recording, so the user can see the failure. Its id is kept to
    // show that the second attempt does not reuse it.
    ASSERT_EQ(stored_ids().size(), 1u);
    const std::string failed = stored_ids()[0];
    EXPECT_EQ(stored(failed).errorCode, "E-AUDIO-02");

    const CommandAnswer answer = drop(memo, std::string(OnePasswordLibrary::kPassword));
    ASSERT_EQ(answer.kind, CommandAnswer::Kind::Json) << answer.json;
    EXPECT_NE(answer.json, json_string(failed));
    EXPECT_EQ(stored_ids().size(), 2u);
    EXPECT_EQ(stored(failed).status, VorgangStatus::Error) << "the first attempt stays";
    // One call for two drops: the attempt without a password never got as far as the chain.
    const auto calls = chain_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(stored(calls[0].vorgang.id).status, VorgangStatus::Done);

    auto log = storage::read_diagnostic_log();
    ASSERT_TRUE(log) << debug_string(log.error());
    // An empty log would let the search below pass without looking at anything.
    ASSERT_FALSE(log->empty());
    for (std::size_t i = 0; i < log->size(); ++i) {
        EXPECT_EQ((*log)[i].event.find(OnePasswordLibrary::kPassword), std::string_view::npos) << (*log)[i].event;
    }
    // Events sent to the user interface are a second way out for the text, so their payloads are
    // searched as well.
    for (const auto& [event, payload] : events_->events) {
        EXPECT_EQ(payload.find(OnePasswordLibrary::kPassword), std::string::npos) << event;
    }
}

// Wrong argument types are refused before the command starts its work, so not even the drop is
// logged as a user action.
TEST_F(process_file, ArgumentsAreCheckedFirst) {
    EXPECT_EQ(call("process_file", R"({"path":7})").kind, CommandAnswer::Kind::Rejected);
    EXPECT_EQ(call("process_file", R"({"path":"/tmp/x.mp3","password":5})").kind, CommandAnswer::Kind::Rejected);
    EXPECT_TRUE(ui_actions().empty());
}

}  // namespace
}  // namespace dovar::processing_test

namespace dovar::processing_test {
namespace {

using process_file_chain = RealChainTest;

// A 16 kHz mono WAV of `seconds` of silence.
void write_silence(const fs::path& wav, std::uint32_t seconds) {
    // Each sample takes two bytes: 4 seconds are 64000 samples and 128000 bytes of zeros after the
    // header.
    const std::uint32_t samples = 16000 * seconds;
    const auto header = wav_header(samples);
    std::ofstream out(wav, std::ios::binary);
    out.write(reinterpret_cast<const char*>(header.data()), header.size());
    const std::vector<char> silence(std::size_t{samples} * 2, '\0');
    out.write(silence.data(), static_cast<std::streamsize>(silence.size()));
}

// The same command as above, but with the real chain working on a recogniser that is told what to
// hear.
TEST_F(process_file_chain, TheRealChainFinishesADroppedFile) {
    const fs::path mp3 = root_ / "Notiz.mp3";
    fs::copy_file(fs::path(DOVAR_AUDIO_FIXTURES_DIR) / "en.mp3", mp3);
    recognise({{1600, 16000}}, "hello this is a short test");

    const CommandAnswer answer = call_real("process_file", R"({"path":)" + json_string(mp3.string()) + "}");

    ASSERT_EQ(answer.kind, CommandAnswer::Kind::Json) << answer.json;
    // The answer is a JSON string holding the id, so it is parsed to remove the quotes.
    const std::string id = *json::parse_value(answer.json)->as_string();
    const Vorgang v = stored(id);
    EXPECT_EQ(v.status, VorgangStatus::Done);
    EXPECT_EQ(v.kind, VorgangKind::File);
    EXPECT_FALSE(v.text.empty());
    EXPECT_FALSE(v.inserted);
    // This short note plans no follow-up job, unlike the forty-second recording further down.
    EXPECT_TRUE(followups_.empty());
}

// What the user does to a dropped file's recording while the file is read or
// just as the chain takes it over stands after the chain: an edit is kept, a
// deletion is not undone.
TEST_F(process_file_chain, WhatTheUserDoesWhileTheFileIsReadStands) {
    const fs::path wav = root_ / "Besprechung.wav";
    write_silence(wav, 4);
    // Decoding acts before the samples are read. ChainStarts acts when the chain already has its
    // own copy of the record, which the change then makes outdated.
    enum class When : std::uint8_t { Decoding, ChainStarts };
    // Turns an edit into an action on an id. It goes through update_vorgang, so it changes the
    // stored record and not a copy held by the running drop.
    const auto change = [](std::function<void(Vorgang&)> edit) {
        return [edit](const std::string& id) {
            EXPECT_TRUE(update_vorgang(id, [&](Vorgang& v) -> Status {
                edit(v);
                return {};
            }));
        };
    };
    struct Case {
        std::string name;
        When when;
        std::function<void(const std::string& id)> meanwhile;
        std::function<void(const Vorgang&)> kept;  // empty: the recording is deleted
    };
    const std::vector<Case> cases = {
        {"renamed and filed while decoding", When::Decoding,
         change([](Vorgang& v) {
             v.title = "Mein Titel";
             v.folderId = "ordner";
         }),
         [](const Vorgang& v) {
             EXPECT_EQ(v.title, "Mein Titel");
             EXPECT_EQ(v.folderId, std::optional<std::string>("ordner"));
         }},
        {"labelled as the chain starts", When::ChainStarts,
         change([](Vorgang& v) { v.labels = {"etikett"}; }),
         [](const Vorgang& v) {
             EXPECT_EQ(v.labels, std::vector<std::string>{"etikett"});
             // Only the labels were changed, so the title is still the chain's to set. In the
             // first case the user's title has to win.
             EXPECT_EQ(v.title, "Hello this is a short") << "the chain still names it";
         }},
        {"deleted as the chain starts", When::ChainStarts,
         [](const std::string& id) { ASSERT_TRUE(delete_recording_data(id)); }, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        recognise({{1600, 16000 * 3}}, "hello this is a short test");
        // A new scope for each case, so its marks count this case's store traffic alone.
        test_support::StoreTrafficScope traffic;
        std::string id;
        std::size_t acted_at = 0;
        // The mark is taken after the change, so the change's own writes are not counted among the
        // later ones. The zero it replaces shows whether the action ran at all.
        const auto act = [&] {
            c.meanwhile(id);
            acted_at = traffic->mark();
        };
        DroppedFileSteps steps;
        // Catches the id at the first save. The action needs it during decoding, long before
        // process_dropped_file returns it.
        steps.after_first_save = [&](const Vorgang& v) { id = v.id; };
        // Makes the change first and then decodes as usual, so the recording is altered while its
        // file is still waiting to be read.
        steps.decode = [&](const fs::path& p, const SecureString* pw) -> Result<std::vector<float>> {
            if (c.when == When::Decoding) act();
            return decode_audio_file(p, pw);
        };
        ProcessingHooks hooks = real_hooks();
        // The real chain is copied into the capture before the hook is replaced, so the wrapper
        // calls the real chain and not itself. The record passed on is the one from before the
        // change.
        hooks.process_vorgang = [&, chain = hooks.process_vorgang](Vorgang v, std::vector<float> samples,
                                                                   ProcessOptions options) {
            if (c.when == When::ChainStarts) act();
            return chain(std::move(v), std::move(samples), options);
        };

        // Called directly, because the command used by the other tests takes no steps from the
        // caller.
        const Result<std::string> done = process_dropped_file(wav.string(), std::nullopt, hooks, steps);

        ASSERT_NE(acted_at, 0u);
        ASSERT_TRUE(done.has_value()) << debug_string(done.error());
        // Even the drop whose recording was deleted midway ends without an error and returns its
        // id.
        EXPECT_EQ(*done, id);
        const auto rows = load_index();
        ASSERT_TRUE(rows.has_value());
        // The index is looked up apart from the record, since a late write could bring back the
        // entry without the record or the other way round.
        const bool listed = std::any_of(rows->begin(), rows->end(), [&](const IndexEntry& r) { return r.id == id; });
        if (c.kept) {
            const Vorgang v = stored(id);
            EXPECT_EQ(v.status, VorgangStatus::Done);
            // The text shows that the chain's results were written too: the user's edit is merged
            // with them and does not replace them.
            EXPECT_EQ(v.rawText, "hello this is a short test");
            EXPECT_TRUE(v.hasAudio);
            EXPECT_TRUE(listed);
            c.kept(v);
            ASSERT_TRUE(delete_recording_data(id));
        } else {
            // After a deletion the record, its index entry and both its blob folders have to be
            // gone, and no later write may name the id.
            EXPECT_FALSE(load_vorgang(id).has_value());
            EXPECT_FALSE(listed);
            EXPECT_TRUE(traffic->about(id, acted_at).empty()) << "nothing queued or journalled after the deletion";
            EXPECT_FALSE(fs::exists(*storage::stored_blob_dir(storage::BlobKind::Audio, id, false)));
            EXPECT_FALSE(fs::exists(*storage::stored_blob_dir(storage::BlobKind::Original, id, false)));
            // The dropped write is not silent: the log holds a failed step for this id with the
            // code E-DATA-01.
            const auto steps_logged = finished_steps();
            EXPECT_TRUE(std::any_of(steps_logged.begin(), steps_logged.end(), [&](const llm_test::FinishedStep& s) {
                return s.op == id && s.name == "vorgang" && !s.ok && s.code == "E-DATA-01";
            })) << "the diagnostics say the write was dropped";
        }
    }
}

// The old recording's summary job, still running when the user deletes the
// recording and drops its file again, ends without touching the new one.
TEST_F(process_file_chain, AFileDroppedAgainAfterADeletionIsANewRecordingTheOldJobLeavesAlone) {
    install("fast");
    install("quality");
    llm::set_generator(generator_);
    // Forty seconds: long enough to be summarised, not a dictation.
    const fs::path wav = root_ / "Besprechung.wav";
    write_silence(wav, 40);
    // Builds thirty numbered words, from first1 to first30 for "first", so the texts of the two
    // recordings cannot be mistaken for each other.
    const auto said = [](const char* word) {
        std::string text;
        for (int i = 1; i <= 30; ++i) text += std::string(i > 1 ? " " : "") + word + std::to_string(i);
        return text;
    };
    // Gives the recogniser a new text before dropping the same file, so the two recordings differ
    // in text though their audio is equal.
    const auto drop = [&](const char* word) {
        recognise({{16000, 16000 * 38}}, said(word));
        const CommandAnswer answer = call_real("process_file", R"({"path":)" + json_string(wav.string()) + "}");
        EXPECT_EQ(answer.kind, CommandAnswer::Kind::Json) << answer.json;
        return *json::parse_value(answer.json)->as_string();
    };

    // The fixture keeps the follow-up job instead of running it, which stands for a summary still
    // waiting while the user goes on.
    const std::string old_id = drop("first");
    ASSERT_EQ(followups_.size(), 1u);
    ASSERT_TRUE(followups_[0].summarize) << "a summary is planned";
    test_support::StoreTrafficScope traffic;
    ASSERT_TRUE(delete_recording_data(old_id));
    // Taken between the deletion and the second drop, so anything later that names the old id came
    // after its deletion.
    const std::size_t deleted_at = traffic->mark();
    const std::string new_id = drop("second");
    ASSERT_EQ(followups_.size(), 2u);
    EXPECT_NE(new_id, old_id);

    // The reply belongs to the old job and has its own wording, so it could be recognised if it
    // reached the new recording.
    generator().push(llm::ScriptedGenerator::reply(R"({"title": "Alt", "summary": "Vom alten Auftrag."})"));
    llm::run_followup_job(std::move(followups_[0]));

    EXPECT_FALSE(load_vorgang(old_id).has_value()) << "the old recording stays deleted";
    EXPECT_TRUE(traffic->about(old_id, deleted_at).empty()) << "nothing queued or journalled for the old id";
    const auto rows = load_index();
    ASSERT_TRUE(rows);
    // Just the new recording is listed: the old job has not brought its entry back.
    EXPECT_EQ(rows->size(), 1u);
    Vorgang fresh = stored(new_id);
    EXPECT_EQ(fresh.rawText, said("second"));
    EXPECT_FALSE(fresh.summary) << "the old job wrote nothing into the new recording";
    EXPECT_TRUE(storage::open_stored_blob(storage::BlobKind::Original, new_id).has_value())
        << "the new recording keeps its original";

    // The counterpart: the new recording's own job does write its summary, so the missing one
    // above is due to the deletion and not to a job that does nothing.
    generator().push(llm::ScriptedGenerator::reply(R"({"title": "Neu", "summary": "Vom neuen Auftrag."})"));
    llm::run_followup_job(std::move(followups_[1]));
    fresh = stored(new_id);
    ASSERT_TRUE(fresh.summary);
    EXPECT_EQ(fresh.summary->summary, "Vom neuen Auftrag.");
    EXPECT_EQ(fresh.status, VorgangStatus::Done);
    // The generator is set for the whole process while the fixture owns it, so it is taken out
    // before the test ends.
    llm::set_generator(nullptr);
}

}  // namespace
}  // namespace dovar::processing_test
