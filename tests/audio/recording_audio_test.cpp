/*
 * Covers stored recordings from blob to processing: decoding WAV bytes, reading audio back,
 * reprocessing one recording and resuming the unfinished ones. The fixture gives each test its own
 * data folder, in which records and audio are stored separately, so a record can exist with
 * missing or unusable audio. Reprocessing receives its processing function as an argument; the
 * tests pass recorder, which logs each call in calls_ and returns a chosen outcome. Results are
 * checked in up to three places: the returned status, the logged calls and the record loaded again
 * from disk.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dovar/audio/processing_hooks.hpp"
#include "dovar/audio/recording_audio.hpp"
#include "dovar/library/index.hpp"
#include "dovar/library/record_store.hpp"
#include "dovar/platform/data_folder.hpp"
#include "dovar/platform/secret_store.hpp"
#include "dovar/storage/blob.hpp"
#include "dovar/storage/keychain.hpp"
#include "dovar/storage/settings_testing.hpp"
#include "../support/temp_data_folder.h"
#include "../support/wav_bytes.h"

namespace dovar {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// A PCM WAV file whose data chunk claims `declared` bytes and holds `data`.
Bytes wav_file(std::uint16_t bits, std::uint16_t channels, const Bytes& data, std::uint32_t declared) {
    // The sample rate is fixed at 16000 Hz; `declared` is passed separately so a test can make the
    // header disagree with the data.
    return test_support::pcm_wav(bits, channels, 16000, data, declared);
}

Bytes pcm16(std::initializer_list<std::int16_t> samples) { return test_support::pcm16_bytes(samples); }

TEST(recording_audio_decode, SamplesAreDividedBy32767UpToWhatTheFileHolds) {
    const float k = 32767.0F;
    struct Case {
        const char* name;
        Bytes file;
        std::vector<float> samples;
    };
    const Bytes four = pcm16({32767, -32768, 0, 16384});
    // Expected values use the same float division as the decoder's scale, so they can be compared
    // exactly. Eight-bit samples are unsigned around 128: 255 becomes (255 - 128) * 256 = 32512
    // and 0 becomes -32768. An overlong declared size ends at the real data without an error, and
    // in the three-byte case ff 7f gives 32767, or 1.0, while the odd last byte is dropped.
    const Case cases[] = {
        {"16-bit extremes", wav_file(16, 1, four, 8), {1.0F, -32768 / k, 0.0F, 16384 / k}},
        {"data chunk claims more than there is", wav_file(16, 1, four, 4000), {1.0F, -32768 / k, 0.0F, 16384 / k}},
        {"half a sample at the end", wav_file(16, 1, Bytes{0xff, 0x7f, 0x01}, 3), {1.0F}},
        {"stereo comes interleaved", wav_file(16, 2, pcm16({100, -100}), 4), {100 / k, -100 / k}},
        {"8-bit is re-centred to the 16-bit scale", wav_file(8, 1, Bytes{255, 0, 128}, 3), {32512 / k, -32768 / k, 0.0F}},
        {"header without samples", wav_file(16, 1, {}, 0), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto samples = decode_stored_wav(to_secure_bytes(c.file));
        ASSERT_TRUE(samples) << debug_string(samples.error());
        EXPECT_EQ(*samples, c.samples);
    }
    // The one value below -1.
    EXPECT_NEAR(-32768 / k, -1.00003F, 1e-6F);
}

TEST(recording_audio_decode, BytesThatAreNotWavAreAnAudioError) {
    // The 44 zero bytes are as long as a plain PCM WAV header, so length alone must not be enough
    // to be accepted.
    const Bytes cases[] = {{}, {'n', 'o', 't', ' ', 'w', 'a', 'v'}, Bytes(44, 0)};
    for (const Bytes& bytes : cases) {
        auto samples = decode_stored_wav(to_secure_bytes(bytes));
        ASSERT_FALSE(samples);
        EXPECT_EQ(samples.error().code, "E-AUDIO-01");
    }
}

TEST(recording_audio_hooks, StandInsAnswerWithTheFailuresCallersHandle) {
    // A default-constructed ProcessingHooks must return errors rather than crash on an empty
    // function. The first error is compared whole, including its detail "asr"; the second only by
    // code.
    const Status models = ProcessingHooks{}.resolve_asr_models();
    ASSERT_FALSE(models);
    EXPECT_EQ(models.error(), app_error_with_detail(ErrorCode::E_MODEL_01, "asr"));
    const Status processed = ProcessingHooks{}.process_vorgang(Vorgang{}, {0.5F}, ProcessOptions{});
    ASSERT_FALSE(processed);
    EXPECT_EQ(processed.error().code, "E-APP-01");
}

// A private data folder with the record and blob folders and a key store.
class RecordingAudio : public ::testing::Test {
protected:
    // Holds the arguments by value, so they stay readable after the processing function has
    // returned.
    struct Call {
        Vorgang vorgang;
        std::vector<float> samples;
        ProcessOptions options;
    };

    void SetUp() override {
        folder_.emplace("dovar-reaudio");
        // A fatal failure in SetUp makes the framework skip the test body, so no test runs without
        // its temporary folder.
        ASSERT_FALSE(folder_->root().empty());
        root_ = folder_->root();
        for (const char* folder : {"vorgaenge", "audio", "originale", "profil"}) fs::create_directories(root_ / folder);
    }

    // Ends the temporary folder's lifetime here, before the fixture object itself is destroyed.
    void TearDown() override { folder_.reset(); }

    // A saved recording of kind "file" in that status.
    static Vorgang saved(VorgangStatus status) {
        Vorgang v = new_file_vorgang("Talk.mp3");
        v.status = status;
        // A non-fatal check, because the fatal ASSERT macros return without a value and cannot be
        // used in a function that returns a Vorgang.
        EXPECT_TRUE(save_vorgang(v));
        return v;
    }

    // Writes bytes directly through the blob writer instead of store_recording_audio, so a test
    // can store content that is not a usable recording. The writer is moved into the finish call
    // and must not be used afterwards. A failed ASSERT leaves only this helper, not the calling
    // test.
    static void put_blob(std::string_view id, const Bytes& content) {
        auto dir = storage::stored_blob_dir(storage::BlobKind::Audio, id);
        ASSERT_TRUE(dir);
        auto w = storage::blob_writer_create(*dir, storage::BlobKind::Audio, id, "audio/wav", "wav");
        ASSERT_TRUE(w);
        ASSERT_TRUE(storage::blob_writer_write(*w, content));
        ASSERT_TRUE(storage::blob_writer_finish(std::move(*w), {}));
    }

    // A processing function that notes its calls and answers `outcome`.
    ProcessVorgangFn recorder(Status outcome = {}) {
        // Captures the fixture by pointer and the outcome by copy, so the returned function must
        // not outlive the running test.
        return [this, outcome](Vorgang v, std::vector<float> samples, ProcessOptions options) {
            calls_.push_back(Call{std::move(v), std::move(samples), options});
            return outcome;
        };
    }

    std::optional<test_support::TempDataFolder> folder_;
    fs::path root_;
    std::vector<Call> calls_;
};

TEST_F(RecordingAudio, ReadsBackEverySampleTheRecordStoreWrote) {
    const Vorgang v = saved(VorgangStatus::Done);
    // Past the first chunk boundary of the blob, with the extremes and a clamp.
    std::vector<float> written(200'000);
    for (std::size_t i = 0; i < written.size(); ++i) written[i] = 0.8F * std::sin(0.01F * static_cast<float>(i));
    // Full scale in both directions, then a value beyond it; the final comparison sends each
    // through wav_sample_from_float, so clamping is expected to match that function.
    written[1] = 1.0F;
    written[2] = -1.0F;
    written[3] = 1.7F;
    ASSERT_TRUE(store_recording_audio(v.id, written));

    auto bytes = read_recording_audio(v.id);
    ASSERT_TRUE(bytes) << debug_string(bytes.error());
    // Two bytes per sample: 200,000 samples give 400,000 bytes after the header.
    ASSERT_EQ(bytes->size(), kWavHeaderSize + 2 * written.size());
    const auto header = wav_header(static_cast<std::uint32_t>(written.size()));
    EXPECT_TRUE(std::equal(header.begin(), header.end(), bytes->begin()));

    auto samples = decode_stored_wav(std::move(*bytes));
    ASSERT_TRUE(samples);
    ASSERT_EQ(samples->size(), written.size());
    for (std::size_t i = 0; i < written.size(); ++i) {
        // The original floats cannot come back exactly, because storing rounds them to 16 bits.
        // The comparison is therefore with the quantised value divided by 32767, and must be
        // exact.
        ASSERT_EQ((*samples)[i], static_cast<float>(wav_sample_from_float(written[i])) / 32767.0F) << i;
    }
}

TEST_F(RecordingAudio, ReadingWithoutStoredAudioIsNotFound) {
    // A well-formed id without audio, an id that points outside its folder and an empty id must
    // all end in the same error.
    for (const std::string_view id : {std::string_view("2f1e0d9c-8b7a-4655-a443-3b2a19081726"), std::string_view("../index"), std::string_view()}) {
        auto bytes = read_recording_audio(id);
        ASSERT_FALSE(bytes) << id;
        EXPECT_EQ(bytes.error().code, "E-DATA-01");
    }
}

TEST_F(RecordingAudio, UnusableAudioMarksTheRecordingFailed) {
    struct Case {
        const char* name;
        VorgangStatus status;
        std::optional<Bytes> blob;  // none: no audio stored
    };
    // A header without samples decodes successfully to an empty list in the decoder test, yet here
    // it counts as unusable, so reprocessing has to check for emptiness as well as for decode
    // errors.
    const Case cases[] = {
        {"missing blob", VorgangStatus::Queued, std::nullopt},
        {"header without samples", VorgangStatus::Processing, wav_file(16, 1, {}, 0)},
        {"float samples the reader does not deliver", VorgangStatus::Queued,
         [] {
             Bytes b = wav_file(32, 1, Bytes(8, 0), 8);
             // Byte 20 is the low byte of the little-endian format tag in the WAV header, so the
             // file stays well formed and only its sample type changes.
             b[20] = 3;  // IEEE float
             return b;
         }()},
        {"not WAV", VorgangStatus::Processing, Bytes{'I', 'D', '3', 4, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Vorgang v = saved(c.status);
        if (c.blob) put_blob(v.id, *c.blob);
        const Status s = reprocess_recording_audio(v.id, recorder());
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().code, "E-DATA-01");
        // Loaded again from disk, because the returned error alone would not show that the record
        // left Queued or Processing.
        auto stored = load_vorgang(v.id);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->status, VorgangStatus::Error);
        EXPECT_EQ(stored->errorCode, "E-DATA-01");
    }
    // The log spans all the cases, so one call for any unusable recording would fail here.
    EXPECT_TRUE(calls_.empty());
}

TEST_F(RecordingAudio, ReprocessingHandsACleanRecordToTheChainAndAnswersItsOutcome) {
    // Carries leftovers of an earlier failed run, an error code and a summary, beside a title that
    // has to survive.
    Vorgang v = new_file_vorgang("Talk.mp3");
    v.status = VorgangStatus::Error;
    v.errorCode = "E-ASR-02";
    v.summary = Summary{};
    v.summary->title = "old";
    v.title = "kept";
    ASSERT_TRUE(save_vorgang(v));
    ASSERT_TRUE(store_recording_audio(v.id, std::vector<float>{0.5F, -0.25F}));

    // The failure comes from the processing function itself, so it must be returned unchanged and
    // not be turned into the E-DATA-01 used for unusable audio.
    const Status s = reprocess_recording_audio(v.id, recorder(fail(ErrorCode::E_ASR_02)));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().code, "E-ASR-02");
    ASSERT_EQ(calls_.size(), 1u);
    const Call& call = calls_[0];
    EXPECT_EQ(call.vorgang.id, v.id);
    EXPECT_EQ(call.vorgang.title, "kept");
    EXPECT_FALSE(call.vorgang.errorCode);
    EXPECT_FALSE(call.vorgang.summary);
    // Storing truncates towards zero: 0.5 * 32767 = 16383.5 becomes 16383, and -0.25 * 32767 =
    // -8191.75 becomes -8191.
    EXPECT_THAT(call.samples, ElementsAre(16383 / 32767.0F, -8191 / 32767.0F));
    // Reprocessing has no target application and inserts nothing, but still polishes the text and
    // produces follow-ups.
    EXPECT_EQ(call.options.targetApp, std::nullopt);
    EXPECT_FALSE(call.options.insert);
    EXPECT_TRUE(call.options.polish);
    EXPECT_TRUE(call.options.followUps);
}

TEST_F(RecordingAudio, ReprocessingAnUnknownRecordingCreatesNothing) {
    const std::string id = "2f1e0d9c-8b7a-4655-a443-3b2a19081726";
    const Status s = reprocess_recording_audio(id, recorder());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().code, "E-DATA-01");
    // The error code is the same as for missing audio, but marking the failure must not save a new
    // record under an unknown id.
    EXPECT_FALSE(load_vorgang(id));
    EXPECT_TRUE(calls_.empty());
}

TEST_F(RecordingAudio, TheResumePassTakesEachUnfinishedRecordingOnceInOrder) {
    const Vorgang queued = saved(VorgangStatus::Queued);
    const Vorgang done = saved(VorgangStatus::Done);
    const Vorgang processing = saved(VorgangStatus::Processing);
    const Vorgang failed = saved(VorgangStatus::Error);
    const Vorgang silent = saved(VorgangStatus::Queued);  // no audio
    for (const Vorgang* v : {&queued, &done, &processing, &failed}) {
        ASSERT_TRUE(store_recording_audio(v->id, std::vector<float>{0.1F}));
    }

    const std::vector<std::string> ids = unfinished_recording_ids();
    // Only Queued and Processing count as unfinished. The recording without audio is listed too,
    // since its audio is first looked at when it is resumed. The match ignores order because the
    // listing order is not what this test fixes.
    EXPECT_THAT(ids, UnorderedElementsAre(queued.id, processing.id, silent.id));

    // The given order is kept; failures of one do not stop the others.
    const std::vector<std::string> order = {silent.id, processing.id, "not-an-id", queued.id};
    resume_queued_recordings(order, recorder(fail(ErrorCode::E_APP_01)));
    // Four ids lead to two calls: the silent recording fails before processing and the malformed
    // id is passed over. The recorder fails each time, yet the second recording is still reached.
    ASSERT_EQ(calls_.size(), 2u);
    EXPECT_EQ(calls_[0].vorgang.id, processing.id);
    EXPECT_EQ(calls_[1].vorgang.id, queued.id);
    auto s = load_vorgang(silent.id);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->status, VorgangStatus::Error);
    EXPECT_EQ(s->errorCode, "E-DATA-01");
}

TEST_F(RecordingAudio, NoReadableIndexMeansNothingToResume) {
    // The folder is new, so no recording has been saved yet; that gives an empty list, not an
    // error.
    EXPECT_TRUE(unfinished_recording_ids().empty());
    saved(VorgangStatus::Queued);
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // next read. The queued record still exists, but the listing does not fall back to it when the
    // index is unreadable.
    std::ofstream(index_path(), std::ios::trunc) << "not sealed";
    EXPECT_TRUE(unfinished_recording_ids().empty());
}

}  // namespace
}  // namespace dovar
