/*
 * Drives the live recognition worker through its message channel with a scripted detector and
 * recogniser, and checks both the reply it sends back and the sealed chunk files it leaves on
 * disk. Sample messages go in, a Finish message carries the sender for the reply, and dropping the
 * last sender ends the worker without a reply. Some tests queue everything first and run the
 * worker on the test thread, which makes the order of events fixed; others spawn the real thread
 * and poll the folder for files. A full chunk is 160000 samples, 10 s at 16 kHz, stored as 320000
 * bytes.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "asr_fixture.h"
#include "dovar/asr/live.hpp"
#include "dovar/storage/sealed.hpp"
#include "store_labels.h"

namespace dovar::asr_test {
namespace {

namespace fs = std::filesystem;
using Message = LiveAudioMessage;

Message samples_message(std::vector<float> samples) { return Message{Message::Samples{std::move(samples)}}; }

// Common ground for the worker tests: one installed recogniser, a speech detector model and an
// empty folder for chunk files. The detector reports the segments given to plan(), so the audio
// values need not resemble speech.
class LiveWorker : public AsrTest {
public:
    void SetUp() override {
        AsrTest::SetUp();
        install_parakeet();
        install_silero();
        folder_ = root() / "aufnahmen" / "rec";
        fs::create_directories(folder_);
        *factory().script = [](const std::string&, std::span<const float> samples) -> Result<std::string> {
            // The text carries the number of samples handed to the recogniser, which lets a test
            // see the segment length including its padding. A planned segment of 32000 samples
            // arrives as 36800, because 4800 samples (0.3 s) are added before decoding.
            return R"({"text":"seg )" + std::to_string(samples.size()) + R"(","tokens":[],"lang":"de"})";
        };
    }

    asr::AsrSession session() {
        auto handle = asr::get_recognizer(key("parakeet"));
        EXPECT_TRUE(handle);
        auto s = asr::create_asr_session(std::move(*handle));
        EXPECT_TRUE(s);
        return std::move(*s);
    }

    // Set the plan before the session is created. The lock is needed because detectors can run on
    // the worker thread while the test thread touches the same state.
    void plan(std::vector<Planned> p) {
        std::lock_guard lock(factory().detectors->mutex);
        factory().detectors->plan = std::move(p);
    }

    // Plain sizes of the chunk files, by name order.
    std::vector<std::size_t> chunk_sizes() const {
        std::vector<fs::path> files;
        std::error_code ec;
        // With the error code a folder that cannot be opened gives an empty list instead of an
        // exception.
        for (const auto& e : fs::directory_iterator(folder_, ec)) files.push_back(e.path());
        // Directory order is unspecified. The zero-padded names make name order equal chunk order
        // for the few chunks written here.
        std::sort(files.begin(), files.end());
        std::vector<std::size_t> sizes;
        for (const auto& f : files) {
            auto plain = storage::read_sealed_file(f, storage::labels::kLiveChunk);
            EXPECT_TRUE(plain) << f;
            // An unreadable file fails the test but still takes a place in the list, so the sizes
            // after it stay at their index.
            sizes.push_back(plain ? plain->size() : 0);
        }
        return sizes;
    }

    std::vector<std::uint8_t> chunk_plain(std::uint64_t n) const {
        auto plain = storage::read_sealed_file(folder_ / live_chunk_file_name(n), storage::labels::kLiveChunk);
        EXPECT_TRUE(plain);
        return plain ? std::vector<std::uint8_t>(plain->begin(), plain->end()) : std::vector<std::uint8_t>{};
    }

    // Runs the worker on this thread over what is queued (then the senders are gone).
    std::optional<LiveAsrResult> run_queued(std::vector<Message> messages, bool with_folder = true,
                                           bool finish = true) {
        auto [tx, rx] = make_channel<Message>();
        auto [reply_tx, reply_rx] = make_channel<LiveAsrResult>();
        // Everything is queued before the worker starts on this same thread, so these sends must
        // not depend on a receiver running at the same time.
        for (auto& m : messages) tx.send(std::move(m));
        if (finish) tx.send(Message{Message::Finish{std::move(reply_tx)}});
        // Without a Finish message this is the last sender for the reply; dropping it lets
        // try_recv report the missing reply as an error. After the move above there is nothing
        // left to give up.
        reply_tx.reset();
        // The worker would wait for further messages if this sender lived on, and the call below
        // would not return when no Finish is queued.
        tx.reset();
        auto s = session();
        live_asr_worker(s, make_live_chunk_writer(with_folder ? std::optional(folder_) : std::nullopt), rx);
        // The worker has already returned, so the reply is either waiting here or will not come,
        // and there is no need to block.
        auto reply = reply_rx.try_recv();
        if (!reply) return std::nullopt;
        return std::move(*reply);
    }

    static std::vector<Message> pieces(std::size_t total, std::size_t piece, float level = 0.25F) {
        std::vector<Message> out;
        for (std::size_t pos = 0; pos < total; pos += piece) {
            // The last piece is whatever remains: 200000 samples in pieces of 480 end with one of
            // 320.
            out.push_back(samples_message(std::vector<float>(std::min(piece, total - pos), level)));
        }
        return out;
    }

    fs::path folder_;
};

// Samples are clamped to -1..1, multiplied by 32767 and cut towards zero. 0.5 gives 16383.5 and
// becomes 16383, and -2.0 becomes -32767, so -32768 does not occur. NaN is written as silence.
TEST(LiveChunkBytes, ClampScaleAndTruncate) {
    const std::vector<std::pair<float, std::int16_t>> cases = {
        {1.5F, 32767}, {-2.0F, -32767}, {0.5F, 16383}, {-0.5F, -16383}, {1.0F, 32767},
        {0.0F, 0},     {-0.00001F, 0},  {0.0001F, 3},  {std::nanf(""), 0},
    };
    std::vector<float> in;
    for (const auto& c : cases) in.push_back(c.first);
    const auto bytes = live_chunk_bytes(in);
    ASSERT_EQ(bytes.size(), 2 * cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // The low byte comes first, two bytes per sample.
        const auto value = static_cast<std::int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
        EXPECT_EQ(value, cases[i].second) << cases[i].first;
    }
    // Six digits are a minimum width, not a limit; a larger number keeps all its digits.
    EXPECT_EQ(live_chunk_file_name(0), "000000.bin");
    EXPECT_EQ(live_chunk_file_name(1234567), "1234567.bin");
}

TEST_F(LiveWorker, TwentyFiveSecondsInSmallChunks) {
    // The first segment starts at 1 s and lasts 2 s; the second starts at 200000 / 16000 = 12.5 s.
    plan({{16000, 32000}, {200000, 48000}});
    auto [tx, rx] = make_channel<Message>();
    auto worker = spawn_live_asr_thread(session(), make_live_chunk_writer(folder_), std::move(rx));
    ASSERT_TRUE(worker);
    std::vector<float> sent;
    for (std::size_t pos = 0; pos < 400000; pos += 480) {
        std::vector<float> chunk(std::min<std::size_t>(480, 400000 - pos));
        // A ramp from -1.0 to just below 1.0 that repeats after 1000 samples, so lost or swapped
        // samples show up when the input and the reply are compared.
        for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<float>((pos + i) % 1000) / 500.0F - 1.0F;
        // The first three samples are replaced by two values that need clamping and one that needs
        // truncation. The reply must still hold them unclamped, since only the files are
        // converted.
        if (pos == 0) {
            chunk[0] = 1.5F;
            chunk[1] = -2.0F;
            chunk[2] = 0.5F;
        }
        sent.insert(sent.end(), chunk.begin(), chunk.end());
        ASSERT_TRUE(tx.send(samples_message(std::move(chunk))));
    }
    // Both full chunks are written while the dictation still runs.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The deadline keeps a worker that writes nothing from hanging the test; the size check below
    // then reports the failure.
    while (!fs::exists(folder_ / "000001.bin") && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // 320000 samples fill two chunks. The other 80000 stay in the buffer until Finish writes them
    // as a third file of 160000 bytes.
    EXPECT_EQ(chunk_sizes(), (std::vector<std::size_t>{320000, 320000}));

    auto [reply_tx, reply_rx] = make_channel<LiveAsrResult>();
    ASSERT_TRUE(tx.send(Message{Message::Finish{std::move(reply_tx)}}));
    auto reply = reply_rx.recv();
    worker->join();
    ASSERT_TRUE(reply);
    EXPECT_EQ(chunk_sizes(), (std::vector<std::size_t>{320000, 320000, 160000}));
    // The reply holds the whole recording as floats, independent of how it was cut into messages
    // or files.
    EXPECT_EQ(reply->samples, sent);
    ASSERT_EQ(reply->segments.size(), 2U);
    EXPECT_EQ(reply->segments[0].text, "seg 36800");
    EXPECT_DOUBLE_EQ(reply->segments[1].start, 12.5);
    EXPECT_EQ(reply->language, "de");
    EXPECT_EQ(reply->chunk_writer.chunks, 3U);
    EXPECT_TRUE(reply->chunk_writer.buffer.empty());
    EXPECT_EQ(reply->chunk_writer.folder, folder_);
    // The plain bytes are the converted input.
    const auto first = chunk_plain(0);
    const auto expected = live_chunk_bytes(std::span(sent).first(160000));
    EXPECT_EQ(first, expected);
    EXPECT_EQ(chunk_plain(2), live_chunk_bytes(std::span(sent).subspan(320000)));
    const auto sample_at = [&](std::size_t i) { return static_cast<std::int16_t>(first[2 * i] | (first[2 * i + 1] << 8)); };
    EXPECT_EQ(sample_at(0), 32767);
    EXPECT_EQ(sample_at(1), -32767);
    EXPECT_EQ(sample_at(2), 16383);
}

// Message borders must not affect the files: chunks are cut at 160000 samples, whether one message
// crosses the border or several fill it. 330000 samples in one message give two full files and one
// of 10000 samples, 20000 bytes.
TEST_F(LiveWorker, ChunkFilesByMessageSizes) {
    struct Case {
        const char* what;
        std::vector<std::size_t> messages;
        bool finish;
        std::vector<std::size_t> files;
    };
    const std::vector<Case> cases = {
        {"exactly one chunk at an empty buffer", {160000}, false, {320000}},
        {"one sample more stays buffered", {160001}, true, {320000, 2}},
        {"filled by the second message", {159999, 1}, true, {320000}},
        {"two chunks in one message", {330000}, true, {320000, 320000, 20000}},
        {"closed channel: the partial chunk is not written", {170000}, false, {320000}},
        {"nothing full and no finish", {100}, false, {}},
        {"empty messages", {0, 0}, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A file left by the previous case would be counted in this one.
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        std::vector<Message> messages;
        for (const auto n : c.messages) messages.push_back(samples_message(std::vector<float>(n, 0.1F)));
        const auto reply = run_queued(std::move(messages), true, c.finish);
        EXPECT_EQ(reply.has_value(), c.finish);
        EXPECT_EQ(chunk_sizes(), c.files);
        if (reply) {
            // The writer's counter includes the partial chunk written at Finish.
            EXPECT_EQ(reply->chunk_writer.chunks, c.files.size());
        }
    }
}

TEST_F(LiveWorker, WithoutAFolderTheReplyIsTheSame) {
    plan({{8000, 24000}});
    const auto with = run_queued(pieces(200000, 480));
    // The first run left its files here; the folder has to be empty again to show that the second
    // run writes nothing.
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    const auto without = run_queued(pieces(200000, 480), false);
    ASSERT_TRUE(with && without);
    EXPECT_TRUE(chunk_sizes().empty());
    EXPECT_EQ(without->samples, with->samples);
    EXPECT_EQ(without->segments, with->segments);
    EXPECT_EQ(without->language, with->language);
    EXPECT_EQ(without->chunk_writer.chunks, 0U);
    EXPECT_FALSE(without->chunk_writer.folder);
}

// After the first Finish the worker still takes in the samples that are already queued, up to a
// second Finish. 150000 + 30000 samples are recognised, and the segment lying wholly in the later
// part appears at 9.375 s.
TEST_F(LiveWorker, ChunksQueuedBehindFinishAreRecognisedButNotWritten) {
    plan({{150000, 20000}});
    auto [tx, rx] = make_channel<Message>();
    auto [reply_tx, reply_rx] = make_channel<LiveAsrResult>();
    auto [second_tx, second_rx] = make_channel<LiveAsrResult>();
    tx.send(samples_message(std::vector<float>(150000, 0.1F)));
    tx.send(Message{Message::Finish{std::move(reply_tx)}});
    tx.send(samples_message(std::vector<float>(30000, 0.2F)));
    tx.send(Message{Message::Finish{std::move(second_tx)}});
    tx.send(samples_message(std::vector<float>(5000, 0.3F)));  // after the second request: not drained
    auto s = session();
    live_asr_worker(s, make_live_chunk_writer(folder_), rx);
    const auto reply = reply_rx.try_recv();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->samples.size(), 180000U);
    EXPECT_EQ(reply->samples.back(), 0.2F);
    ASSERT_EQ(reply->segments.size(), 1U);
    EXPECT_DOUBLE_EQ(reply->segments[0].start, 150000 / 16000.0);
    EXPECT_EQ(chunk_sizes(), (std::vector<std::size_t>{300000}));  // the last chunk holds only what came before Finish
    // The second requester gets no reply: its sender is dropped, and the receiver sees a closed
    // channel.
    EXPECT_EQ(second_rx.try_recv().error(), RecvError::Closed);
}

TEST_F(LiveWorker, FailingSegmentsAreRetriedAndThenSkipped) {
    // Segment 2 fails every time; it closes only with the final flush, together with segment 3.
    plan({{1000, 8000}, {20000, 8000}, {29000, 2000}});
    *factory().script = [](const std::string&, std::span<const float> samples) -> Result<std::string> {
        // Segments 1 and 2 both arrive with 12800 samples, so the length alone cannot tell them
        // apart. The level of the first sample can: 0.1 in segment 1, 0.2 in segment 2.
        if (samples.size() == 8000 + 4800 && samples.front() == 0.2F) return fail(ErrorCode::E_APP_01);
        return R"({"text":"ok )" + std::to_string(samples.size()) + R"(","tokens":[],"lang":""})";
    };
    std::vector<Message> messages;
    messages.push_back(samples_message(std::vector<float>(20000, 0.1F)));
    messages.push_back(samples_message(std::vector<float>(11000, 0.2F)));
    const auto reply = run_queued(std::move(messages), false);
    ASSERT_TRUE(reply);
    std::vector<std::string> texts;
    for (const auto& seg : reply->segments) texts.push_back(seg.text);
    // 8000 + 4800 and 2000 + 4800 samples: segment 3 comes through although segment 2 before it
    // was given up.
    EXPECT_EQ(texts, (std::vector<std::string>{"ok 12800", "ok 6800"}));
}

TEST_F(LiveWorker, ClosedChannelSendsNothing) {
    plan({{0, 16000}});
    auto [reply_tx, reply_rx] = make_channel<LiveAsrResult>();
    {
        auto [tx, rx] = make_channel<Message>();
        tx.send(samples_message(std::vector<float>(170000, 0.1F)));
        // This sender shares the block with the worker call, so it has to be dropped by hand;
        // otherwise the worker would keep waiting.
        tx.reset();
        auto s = session();
        live_asr_worker(s, make_live_chunk_writer(folder_), rx);
    }
    // 170000 samples fill one chunk. The remaining 10000 are not written, because that takes a
    // Finish.
    EXPECT_EQ(chunk_sizes(), (std::vector<std::size_t>{320000}));
}

TEST_F(LiveWorker, RemovedFolderCostsOnlyChunkFiles) {
    plan({{100000, 32000}, {300000, 32000}});
    auto [tx, rx] = make_channel<Message>();
    auto worker = spawn_live_asr_thread(session(), make_live_chunk_writer(folder_), std::move(rx));
    ASSERT_TRUE(worker);
    for (auto& m : pieces(170000, 480)) tx.send(std::move(m));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The folder may be removed only after the first chunk is on disk, or the count of one chunk
    // below would depend on timing.
    while (!fs::exists(folder_ / "000000.bin") && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(fs::exists(folder_ / "000000.bin"));
    fs::remove_all(folder_);
    // The second chunk fills at 320000 samples, when its folder is already gone. Recognition goes
    // on over all 420000 samples.
    for (auto& m : pieces(250000, 480)) tx.send(std::move(m));
    auto [reply_tx, reply_rx] = make_channel<LiveAsrResult>();
    tx.send(Message{Message::Finish{std::move(reply_tx)}});
    auto reply = reply_rx.recv();
    worker->join();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->samples.size(), 420000U);
    EXPECT_EQ(reply->segments.size(), 2U);
    // Failed writes are not counted, and the writer must not bring the folder back.
    EXPECT_EQ(reply->chunk_writer.chunks, 1U);
    EXPECT_FALSE(fs::exists(folder_));
}

TEST_F(LiveWorker, ThreadCarriesItsName) {
    auto [tx, rx] = make_channel<Message>();
    auto worker = spawn_live_asr_thread(session(), make_live_chunk_writer(std::nullopt), std::move(rx));
    ASSERT_TRUE(worker);
    bool seen = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!seen && std::chrono::steady_clock::now() < deadline) {
        std::error_code ec;
        // Linux lists each thread of the process here, with its name in comm. The kernel keeps at
        // most 15 characters, and this name has 14.
        for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
            std::ifstream comm(task.path() / "comm");
            std::string name;
            std::getline(comm, name);
            seen = seen || name == "dovar-live-asr";
        }
        // A new thread can be visible before it has set its name, hence the repeated look.
        if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(seen);
    // Closing the channel is what ends the worker; joining first would block for good.
    tx.reset();
    worker->join();
}

}  // namespace
}  // namespace dovar::asr_test
