// recording_recover over folders written as a dictation writes them: the
// sealed "meta.bin" and the live recogniser's chunk files.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "processing_fixture.h"
#include "dovar/asr/live.hpp"
#include "dovar/audio/decode.hpp"
#include "dovar/commands/pill_commands.hpp"
#include "dovar/common/bytes.hpp"
#include "dovar/dictation/recording_meta.hpp"
#include "dovar/dictation/start.hpp"
#include "dovar/processing/recovery.hpp"
#include "dovar/storage/sealed.hpp"
#include "store_labels.h"
#include "support/test_paths.h"

namespace dovar::processing_test {
namespace {

using ::testing::ElementsAre;

// Written into each meta file that has a start time and expected back as both createdMs and
// recordedMs, which shows that recovery does not use the current time.
constexpr std::uint64_t kStartedMs = 1'700'000'123'456;

// 25 s of the fixture speech, repeated, as the capture would hand it on.
const std::vector<float>& speech_25s() {
    // A local static, so the audio is decoded once and later calls return the same samples.
    static const std::vector<float> samples = [] {
        auto one = decode_audio_file(fs::path(DOVAR_AUDIO_FIXTURES_DIR) / "en_pcm16k_mono.wav");
        EXPECT_TRUE(one) << debug_string(one.error());
        std::vector<float> out;
        while (one && !one->empty() && out.size() < 25 * 16000) out.insert(out.end(), one->begin(), one->end());
        // The loop appends whole copies until there are enough samples; this cuts the surplus to
        // exactly 400000.
        out.resize(25 * 16000);
        return out;
    }();
    return samples;
}

// Fixture that lays out recording folders on disk the way an interrupted dictation leaves them,
// and then drives recovery through the commands.
class recover : public ProcessingTest {
protected:
    void SetUp() override {
        ProcessingTest::SetUp();
        ASSERT_TRUE(commands::register_pill_commands(d_));
    }
    void TearDown() override {
        // A test may leave an id marked as in progress. The marks are kept outside the fixture, so
        // they are cleared here for the tests that follow.
        for (const auto& id : dictation::recordings_in_progress()) dictation::forget_active_recording(id);
        // A file with this flag cannot be deleted, so the flag goes before the base class tears
        // down. An empty path means none was set.
        if (!immutable_.empty()) (void)std::system(("chattr -i '" + immutable_.string() + "'").c_str());
        ProcessingTest::TearDown();
    }

    // The id has to be one that recording_chunk_dir accepts, because the result is used without a
    // check.
    static fs::path folder_of(std::string_view id) { return *dictation::recording_chunk_dir(id); }

    // A recording folder with its meta file; the id is new unless given.
    static std::string make_folder(std::string id = new_uuid_v4_text()) {
        fs::create_directories(folder_of(id));
        // EXPECT, because ASSERT cannot be used in a function that returns a value.
        EXPECT_TRUE(dictation::write_recording_meta(folder_of(id), {id, kStartedMs, "recording"}));
        return id;
    }

    // The samples as chunk files of up to 10 s, written last chunk first.
    static void write_chunks(std::string_view id, std::span<const float> samples) {
        // Rounds up, so a shorter last chunk counts too: 400000 samples at 160000 a chunk give 3
        // files, the last with 80000.
        const std::size_t count = (samples.size() + kLiveChunkSamples - 1) / kLiveChunkSamples;
        LiveChunkWriter writer = make_live_chunk_writer(folder_of(id));
        // Counts from count - 1 down to 0. Testing before the decrement keeps the unsigned index
        // from passing below zero, and no samples means no files.
        for (std::size_t n = count; n-- > 0;) {
            // The writer takes the number of the next file from this field. Setting it by hand
            // makes the order of writing differ from the order of the names, so recovery cannot
            // pass by relying on the former.
            writer.chunks = n;
            const std::size_t from = n * kLiveChunkSamples;
            const std::size_t to = std::min(samples.size(), from + kLiveChunkSamples);
            ASSERT_TRUE(write_live_chunk(writer, samples.subspan(from, to - from)));
        }
    }

    CommandAnswer recover_call(std::string_view id) { return call("recording_recover", id_args(id)); }

    // The ids that recordings_interrupted offers for recovery, in the order of its answer. An
    // answer that is no list fails the test and gives an empty result.
    std::vector<std::string> listed() {
        const CommandAnswer a = call("recordings_interrupted", "{}");
        std::vector<std::string> out;
        const auto list = json::parse_value(a.json);
        EXPECT_TRUE(list && list->as_array()) << a.json;
        if (!list || !list->as_array()) return out;
        for (const json::Value& e : *list->as_array()) out.push_back(*e.find("id")->as_string());
        return out;
    }

    fs::path immutable_;
};

TEST_F(recover, FolderProblemsAnswerWithoutAnAction) {
    struct Case {
        std::string name;
        // A function, so that each folder is made only when its case runs and the fresh id can be
        // returned.
        std::function<std::string()> make;
        ErrorCode code;
    };
    // A missing meta file answers E_APP_02. One that is there but cannot be unsealed, lacks a
    // field or names another recording answers E_APP_03. A bad id and a running recording share
    // E_DATA_01.
    const std::vector<Case> cases = {
        {"not a uuid", [] { return std::string("../vorgaenge"); }, ErrorCode::E_DATA_01},
        {"no meta file",
         [] {
             const std::string id = new_uuid_v4_text();
             fs::create_directories(folder_of(id));
             return id;
         },
         ErrorCode::E_APP_02},
        {"meta under another key",
         [] {
             const std::string id = new_uuid_v4_text();
             fs::create_directories(folder_of(id));
             // The content is valid; only the label it is sealed under is wrong, so the failure
             // comes from unsealing.
             const std::string meta = dictation::recording_meta_json({id, kStartedMs, "recording"});
             EXPECT_TRUE(storage::write_sealed_file(folder_of(id) / "meta.bin", as_bytes(meta),
                                                    storage::labels::kLiveChunk));
             return id;
         },
         ErrorCode::E_APP_03},
        {"meta without a key",
         [] {
             const std::string id = new_uuid_v4_text();
             fs::create_directories(folder_of(id));
             // Sealed under the right label but without the start time, so the failure comes from
             // reading the JSON.
             const std::string meta = R"({"id":")" + id + R"(","kind":"recording"})";
             EXPECT_TRUE(storage::write_sealed_file(folder_of(id) / "meta.bin", as_bytes(meta),
                                                    storage::labels::kRecordingMeta));
             return id;
         },
         ErrorCode::E_APP_03},
        {"meta of another recording",
         [] {
             const std::string id = new_uuid_v4_text();
             fs::create_directories(folder_of(id));
             EXPECT_TRUE(dictation::write_recording_meta(folder_of(id), {new_uuid_v4_text(), kStartedMs, "recording"}));
             return id;
         },
         ErrorCode::E_APP_03},
        {"still recording",
         [] {
             const std::string id = make_folder();
             // The folder is complete, so the mark alone causes the refusal. Recovering it would
             // take the folder away from a recording that still writes to it.
             dictation::add_recording_in_progress(id);
             return id;
         },
         ErrorCode::E_DATA_01},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = c.make();
        const CommandAnswer answer = recover_call(id);
        ASSERT_EQ(answer.kind, CommandAnswer::Kind::Rejected);
        EXPECT_EQ(*json::parse_value(answer.json)->find("code")->as_string(), std::string(error_code_text(c.code)));
        // Leaves out only the first case, whose id has no folder to ask for. In the others the
        // refused folder must stay.
        if (c.code != ErrorCode::E_DATA_01 || c.name == "still recording") {
            EXPECT_TRUE(fs::exists(folder_of(id)));
        }
    }
    // None of these refusals is logged as an action, starts the chain or saves a record.
    EXPECT_TRUE(ui_actions().empty());
    EXPECT_TRUE(chain_calls().empty());
    EXPECT_TRUE(stored_ids().empty());
}

TEST_F(recover, TheChunksComeBackInOrderAndTheFolderGoes) {
    const std::string id = make_folder();
    write_chunks(id, speech_25s());
    // A subfolder is no chunk: it must not disturb the reading, and it has to disappear with the
    // rest of the folder.
    fs::create_directories(folder_of(id) / "zz-sub");
    ASSERT_THAT(listed(), ElementsAre(id));

    EXPECT_EQ(recover_call(id), resolved(json_string(id)));

    const auto calls = chain_calls();
    ASSERT_EQ(calls.size(), 1u);
    const std::vector<float>& written = speech_25s();
    ASSERT_EQ(calls[0].samples.size(), written.size());
    double worst = 0;
    for (std::size_t i = 0; i < written.size(); ++i) {
        // Clamped because the chunks hold values from -1 to 1 only. The largest deviation is kept,
        // which gives one check in place of 400000.
        worst = std::max(worst, std::abs(double(calls[0].samples[i]) - double(std::clamp(written[i], -1.0F, 1.0F))));
    }
    // One step of 16-bit audio, the precision that storing the chunks may cost.
    EXPECT_LE(worst, 1.0 / 32767.0);

    const Vorgang& v = calls[0].vorgang;
    EXPECT_EQ(v.id, id);
    EXPECT_EQ(v.createdMs, kStartedMs);
    EXPECT_EQ(v.recordedMs, kStartedMs);
    EXPECT_EQ(v.kind, VorgangKind::Recording);
    EXPECT_EQ(v.origin, VorgangOrigin::App);
    EXPECT_EQ(v.source, "microphone (recovered)");
    EXPECT_FALSE(calls[0].options.insert);
    EXPECT_TRUE(calls[0].options.polish);
    EXPECT_TRUE(calls[0].options.followUps);
    EXPECT_EQ(stored(id).status, VorgangStatus::Done);
    // The folder goes once the chain has succeeded, and the recording is then no longer offered
    // for recovery.
    EXPECT_FALSE(fs::exists(folder_of(id)));
    EXPECT_TRUE(listed().empty());
    EXPECT_THAT(ui_actions(), ElementsAre("recording.recover"));
}

TEST_F(recover, ADamagedChunkIsSkippedAndTheRestStaysInOrder) {
    const std::string id = make_folder();
    write_chunks(id, speech_25s());
    {
        // Opened for reading and writing so that the file keeps its content. Changing one byte
        // inside it is enough to make unsealing fail.
        std::fstream middle(folder_of(id) / "000001.bin", std::ios::in | std::ios::out | std::ios::binary);
        middle.seekp(100);
        middle.put('\x5a');
    }
    // A chunk with nothing sealed in it, and a file too short to be one.
    ASSERT_TRUE(storage::write_sealed_file(folder_of(id) / "000003.bin", {}, storage::labels::kLiveChunk));
    // The temporary stream closes at the end of the statement, so the bytes are on disk before
    // recovery reads them.
    std::ofstream(folder_of(id) / "000004.bin") << "short";

    ASSERT_EQ(recover_call(id), resolved(json_string(id)));

    const auto calls = chain_calls();
    ASSERT_EQ(calls.size(), 1u);
    const std::vector<float>& written = speech_25s();
    // 400000 samples less the damaged 160000 leave 240000, or 15 s. The empty and the short file
    // add nothing, and no silence fills the gap.
    ASSERT_EQ(calls[0].samples.size(), 15u * 16000);
    for (std::size_t i : {std::size_t{0}, std::size_t{159'999}}) {
        EXPECT_NEAR(calls[0].samples[i], written[i], 1.0 / 32767.0) << i;
    }
    // The third chunk follows the first directly. Index 160000 is sample 320000 of the original
    // and index 239999 is its last, 399999.
    for (std::size_t i : {std::size_t{160'000}, std::size_t{239'999}}) {
        EXPECT_NEAR(calls[0].samples[i], written[i + 160'000], 1.0 / 32767.0) << i;
    }
}

TEST_F(recover, AFailingChainKeepsTheFolder) {
    const std::string id = make_folder();
    write_chunks(id, std::vector<float>(16000, 0.5F));
    chain_ = [](Vorgang&) -> Status { return fail(ErrorCode::E_ASR_02); };

    EXPECT_EQ(recover_call(id), rejected(error_json(ErrorCode::E_ASR_02)));

    // The chunks are the only copy of the audio until the chain succeeds, so a failure leaves the
    // folder complete and still listed for another try.
    EXPECT_TRUE(fs::exists(folder_of(id) / "meta.bin"));
    EXPECT_THAT(listed(), ElementsAre(id));
}

TEST_F(recover, AFinishedRecordWithTheIdIsKept) {
    const std::string id = make_folder();
    write_chunks(id, std::vector<float>(16000, 0.5F));
    Vorgang done = saved_recording("schon fertig");
    // Saved under the id of the folder, so that recovery finds a finished record where it would
    // put its own.
    done.id = id;
    done.title = "Bearbeitet";
    ASSERT_TRUE(save_vorgang(done));
    const auto record_file = *vorgang_path(id);
    // The raw bytes are kept, because a record rewritten with equal content would not show in a
    // comparison of fields.
    std::ifstream before_in(record_file, std::ios::binary);
    const std::string before((std::istreambuf_iterator<char>(before_in)), std::istreambuf_iterator<char>());

    const CommandAnswer answer = recover_call(id);

    ASSERT_EQ(answer.kind, CommandAnswer::Kind::Json) << answer.json;
    // The recovered recording gets a new id, and the answer is the only place where the caller
    // learns it.
    const std::string fresh = *json::parse_value(answer.json)->as_string();
    EXPECT_NE(fresh, id);
    EXPECT_TRUE(parse_uuid(fresh, UuidForm::Hyphenated));
    EXPECT_EQ(stored(fresh).source, "microphone (recovered)");
    EXPECT_EQ(stored(fresh).recordedMs, kStartedMs);
    std::ifstream after_in(record_file, std::ios::binary);
    const std::string after((std::istreambuf_iterator<char>(after_in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(after, before) << "byte for byte";
    // The folder is removed here too, although the record was saved under another id.
    EXPECT_FALSE(fs::exists(folder_of(id)));

    // A record left failed is replaced.
    const std::string again = make_folder();
    write_chunks(again, std::vector<float>(16000, 0.5F));
    Vorgang failed = saved_recording("halb");
    failed.id = again;
    // The status decides: a record in Error gives up its place and the id is used again, while one
    // that is Done is kept.
    failed.status = VorgangStatus::Error;
    failed.errorCode = "E-ASR-02";
    ASSERT_TRUE(save_vorgang(failed));
    EXPECT_EQ(recover_call(again), resolved(json_string(again)));
    EXPECT_EQ(stored(again).source, "microphone (recovered)");
    EXPECT_EQ(stored(again).status, VorgangStatus::Done);
}

TEST_F(recover, AFolderThatCannotBeRemovedIsAnsweredWithTheRecordSaved) {
    const std::string id = make_folder();
    write_chunks(id, std::vector<float>(16000, 0.5F));
    // An immutable file can still be read, so recovery itself works and only the removal of the
    // folder fails.
    immutable_ = folder_of(id) / "000000.bin";
    if (std::system(("chattr +i '" + immutable_.string() + "' 2>/dev/null").c_str()) != 0) {
        // The flag was not set, so TearDown must not try to clear it. The test is skipped where
        // the system or the user's rights do not allow the flag.
        immutable_.clear();
        GTEST_SKIP() << "the file system keeps no immutable flag";
    }

    const CommandAnswer answer = recover_call(id);

    ASSERT_EQ(answer.kind, CommandAnswer::Kind::Rejected);
    EXPECT_EQ(*json::parse_value(answer.json)->find("code")->as_string(), std::string("E-APP-02"));
    // The rejection concerns the folder alone. The record is complete, so a caller must not take
    // this answer to mean that nothing was recovered.
    EXPECT_EQ(stored(id).status, VorgangStatus::Done);
}

using recover_chain = RealChainTest;

// No chunks is not an error of its own in recovery. The real chain is started with no samples and
// its E_ASR_02 is passed on.
TEST_F(recover_chain, AFolderWithoutChunksGetsTheChainsAnswerForEmptyAudio) {
    recognise({}, "");
    const std::string id = new_uuid_v4_text();
    fs::create_directories(*dictation::recording_chunk_dir(id));
    ASSERT_TRUE(dictation::write_recording_meta(*dictation::recording_chunk_dir(id), {id, kStartedMs, "dictation"}));

    EXPECT_EQ(call_real("recording_recover", R"({"id":)" + json_string(id) + "}"),
              rejected(error_json(ErrorCode::E_ASR_02)));
    // Even a folder without audio stays when the chain fails.
    EXPECT_TRUE(fs::exists(*dictation::recording_chunk_dir(id)));
}

}  // namespace
}  // namespace dovar::processing_test
