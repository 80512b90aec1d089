/*
 * Follows sound from a device to the reader: which device is chosen, how its samples become mono
 * floats, how chunks cross between threads and how devices are listed. Scripted devices replace
 * hardware in all but the last two tests. open_input_stream picks a device and takes the sending
 * end of a channel, play() starts delivery, and the test reads from the receiving end. At the pace
 * AtOnce the chunks are queued by the time play() returns, so those tests can use try_recv without
 * waiting. The last two tests use the PortAudio back-end.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <thread>

#include "dovar/platform/audio_input.hpp"
#include "dovar/platform/audio_input_portaudio.hpp"
#include "dovar/platform/audio_input_scripted.hpp"
#include "../support/wav_bytes.h"
#include "../support/waits.h"

namespace dovar {
namespace {

// The failure tests compare the whole error with this one, not just its code.
AppError mic_error() { return app_error(ErrorCode::E_MIC_01); }

// Builds a device that delivers one chunk with a single sample, the marker. Mono F32 passes
// through unchanged, so the value that arrives tells which device was opened.
ScriptedDevice device(std::string name, float marker, InputFormat format = {48000, 1, SampleFormat::F32}) {
    ScriptedDevice d;
    d.name = std::move(name);
    d.format = format;
    d.chunks.push_back(ScriptedChunk::f32({marker}));
    return d;
}

// Keeps the stream alive next to its receiver, because destroying the stream closes the channel.
// Members are destroyed in reverse order, so the receiver goes first and the stream after it.
struct Opened {
    Result<OpenedInputStream> stream;
    ChunkReceiver chunks;
};

// The sender is moved into the stream and no copy stays behind. The channel can therefore close as
// soon as the stream is gone, which a later test relies on.
Opened open(ScriptedAudioSource& source, std::optional<std::string> name) {
    auto [tx, rx] = make_chunk_channel();
    return Opened{open_input_stream(source, name, std::move(tx)), std::move(rx)};
}

// The first sample the opened stream delivers once played.
std::optional<float> first_sample(Opened& opened) {
    // A failed open, a failed start and a missing chunk all give nullopt. That compares unequal to
    // any float, so callers can compare with the expected marker directly.
    if (!opened.stream || !opened.stream->stream.play()) return std::nullopt;
    auto chunk = opened.chunks.try_recv();
    if (!chunk || chunk->size() == 0) return std::nullopt;
    return chunk->samples()[0];
}

// The chunk holds interleaved raw samples, whereas expected holds one value per frame: two stereo
// samples give one result.
struct ConversionCase {
    const char* what;
    InputFormat format;
    ScriptedChunk chunk;
    std::vector<float> expected;
};

TEST(audio_sample_conversion, EachFormatBecomesMonoFloat) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Signed 16-bit samples are divided by 32767, so 32767 becomes exactly 1 and -32768 falls
    // slightly below -1. Unsigned ones are centred on 32768 and divided by 32768: 0 becomes -1 and
    // 65535 becomes 32767/32768. Floats are not clamped, so -3.5 and NaN pass through. Channels
    // are averaged, not summed: 32767 and -32767 cancel to 0.
    const std::vector<ConversionCase> cases = {
        {"stereo i16 symmetric pair", {48000, 2, SampleFormat::I16}, ScriptedChunk::i16({32767, -32767}), {0.0f}},
        {"stereo i16 minimum", {48000, 2, SampleFormat::I16}, ScriptedChunk::i16({-32768, -32768}),
         {-32768.0f / 32767.0f}},
        {"mono i16 full scale", {48000, 1, SampleFormat::I16}, ScriptedChunk::i16({32767, 0}), {1.0f, 0.0f}},
        {"u16 midpoint and zero", {48000, 1, SampleFormat::U16}, ScriptedChunk::u16({32768, 0, 65535}),
         {0.0f, -1.0f, 32767.0f / 32768.0f}},
        {"i32 minimum", {48000, 1, SampleFormat::I32}, ScriptedChunk::i32({std::numeric_limits<std::int32_t>::min()}),
         {-1.0f}},
        {"f32 unchanged, out of range too", {48000, 1, SampleFormat::F32},
         ScriptedChunk::f32({0.123456789f, -3.5f, nan}), {0.123456789f, -3.5f, nan}},
        {"three channels averaged", {48000, 3, SampleFormat::F32}, ScriptedChunk::f32({0.3f, 0.6f, 0.9f, 1, 1, 1}),
         {(0.3f + 0.6f + 0.9f) / 3.0f, 1.0f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedDevice d;
        d.name = "mic";
        d.format = c.format;
        d.chunks.push_back(c.chunk);
        ScriptedAudioSource source({d}, 0, ScriptedPace::AtOnce);
        auto opened = open(source, std::nullopt);
        ASSERT_TRUE(opened.stream.has_value());
        ASSERT_TRUE(opened.stream->stream.play().has_value());
        auto chunk = opened.chunks.try_recv();
        ASSERT_TRUE(chunk.has_value());
        ASSERT_EQ(chunk->size(), c.expected.size());
        // Comparing bits also lets the NaN case match, since NaN never equals itself as a float.
        for (std::size_t i = 0; i < c.expected.size(); ++i) {
            // Bit-exact: the conversions are fixed divisions.
            EXPECT_EQ(std::bit_cast<std::uint32_t>(chunk->samples()[i]), std::bit_cast<std::uint32_t>(c.expected[i]))
                << "sample " << i << ": " << chunk->samples()[i] << " vs " << c.expected[i];
        }
    }
    // Puts a number on the overshoot: a full negative 16-bit sample ends about 0.00003 below -1,
    // so readers of the chunks must not assume a range of -1 to 1.
    EXPECT_NEAR(-32768.0f / 32767.0f, -1.0000305f, 1e-7f);
}

TEST(audio_device_choice, NamesMatchByExactBytesElseTheDefault) {
    struct Case {
        const char* what;
        std::optional<std::string> name;
        float delivered;  // which device's marker arrives
        bool watched;     // chosen by name, not as the default
    };
    // Names must match byte for byte, without folding case or trimming blanks. A miss is not an
    // error but falls back to the default, "Built-in" with marker 0.75. The marker 0.5 belongs to
    // the device without input and is never expected.
    const std::vector<Case> cases = {
        {"exact name", "USB Mic", 0.25f, true},
        {"differs only in case", "usb mic", 0.75f, false},
        {"leading blank is not trimmed", " USB Mic", 0.75f, false},
        {"vanished device", "Headset", 0.75f, false},
        {"a device without input is never chosen", "Speakers", 0.75f, false},
        {"no name", std::nullopt, 0.75f, false},
        {"the default by name is still chosen by name", "Built-in", 0.75f, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedDevice speakers = device("Speakers", 0.5f);
        speakers.has_input = false;
        ScriptedAudioSource source({device("USB Mic", 0.25f), speakers, device("Built-in", 0.75f)}, 2,
                                   ScriptedPace::AtOnce);
        auto opened = open(source, c.name);
        ASSERT_TRUE(opened.stream.has_value());
        EXPECT_EQ(first_sample(opened), c.delivered);
        // For "Built-in" the marker is the same whether it was chosen by name or as the default,
        // so only this flag tells the two apart.
        EXPECT_EQ(source.last_stream_watched(), c.watched);
    }
}

TEST(audio_device_choice, FailuresAreMicErrorWithoutDetail) {
    struct Case {
        const char* what;
        std::function<void(ScriptedDevice&)> change;
        std::optional<std::size_t> default_index;
        std::optional<std::string> name;
    };
    // Each case spoils one thing about a single usable device or its selection. An unknown name
    // without a default fails because there is nothing to fall back to. The unsupported sample
    // formats are refused on opening instead of being delivered unconverted.
    const std::vector<Case> cases = {
        {"no default and no name", [](ScriptedDevice&) {}, std::nullopt, std::nullopt},
        {"no default and an unknown name", [](ScriptedDevice&) {}, std::nullopt, "Other"},
        {"24-bit format", [](ScriptedDevice& d) { d.format->format = SampleFormat::I24; }, 0, std::nullopt},
        {"8-bit format", [](ScriptedDevice& d) { d.format->format = SampleFormat::I8; }, 0, std::nullopt},
        {"unsigned 8-bit format", [](ScriptedDevice& d) { d.format->format = SampleFormat::U8; }, 0, "mic"},
        {"unknown format", [](ScriptedDevice& d) { d.format->format = SampleFormat::Other; }, 0, std::nullopt},
        {"unreadable format", [](ScriptedDevice& d) { d.format.reset(); }, 0, std::nullopt},
        {"no channels", [](ScriptedDevice& d) { d.format->channels = 0; }, 0, std::nullopt},
        {"stream cannot be built", [](ScriptedDevice& d) { d.fail_open = true; }, 0, "mic"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Built anew for each case, so one case's change does not carry over into the next.
        ScriptedDevice d = device("mic", 0.5f);
        c.change(d);
        ScriptedAudioSource source({d}, c.default_index, ScriptedPace::AtOnce);
        auto opened = open(source, c.name);
        ASSERT_FALSE(opened.stream.has_value());
        EXPECT_EQ(opened.stream.error(), mic_error());
        // A failed open must not leave a stream behind in the source.
        EXPECT_EQ(source.streams_open(), 0u);
    }
}

TEST(audio_device_choice, FailedEnumerationFallsBackToTheDefault) {
    ScriptedAudioSource source({device("USB Mic", 0.25f), device("Built-in", 0.75f)}, 1, ScriptedPace::AtOnce);
    // "USB Mic" exists, but without a device list its name cannot be matched. The default is still
    // reachable, so the marker is 0.75 and not 0.25.
    source.set_enumeration_fails(true);
    auto opened = open(source, "USB Mic");
    EXPECT_EQ(first_sample(opened), 0.75f);
}

TEST(audio_input_stream, ReportsTheDeviceRateAndAFailedStart) {
    // Uses a rate other than the helper's 48000, so a fixed value in the result would be noticed.
    ScriptedDevice cd = device("CD", 0.5f, {44100, 2, SampleFormat::I16});
    ScriptedAudioSource source({cd}, 0, ScriptedPace::AtOnce);
    auto opened = open(source, std::nullopt);
    ASSERT_TRUE(opened.stream.has_value());
    EXPECT_EQ(opened.stream->sample_rate, 44100u);

    ScriptedDevice broken = device("mic", 0.5f);
    // Unlike fail_open, this lets the open succeed, and the error appears only at play(). Callers
    // have to check both results.
    broken.fail_start = true;
    ScriptedAudioSource failing({broken}, 0, ScriptedPace::AtOnce);
    auto failed = open(failing, std::nullopt);
    ASSERT_TRUE(failed.stream.has_value());
    EXPECT_FALSE(failed.stream->stream.play().has_value());
}

TEST(audio_input_stream, DroppingTheStreamClosesTheChunkChannel) {
    ScriptedDevice d = device("mic", 0.5f);
    d.chunks.push_back(ScriptedChunk::f32({0.1f, 0.2f}));
    ScriptedAudioSource source({d}, 0, ScriptedPace::AtOnce);
    auto opened = open(source, std::nullopt);
    ASSERT_TRUE(opened.stream.has_value());
    ASSERT_TRUE(opened.stream->stream.play().has_value());
    // Assigning an error destroys the stream held in the result, and the channel's sender with it.
    opened.stream = std::unexpected(mic_error());  // drops the stream
    EXPECT_EQ(source.streams_open(), 0u);
    // Chunks queued before the close are still handed out in order: the marker chunk of one
    // sample, then the one of two samples. Closed is reported only once the queue is empty.
    EXPECT_EQ(opened.chunks.try_recv()->size(), 1u);
    EXPECT_EQ(opened.chunks.try_recv()->size(), 2u);
    EXPECT_EQ(opened.chunks.try_recv().error(), RecvError::Closed);
}

TEST(audio_input_stream, ALostDeviceJustStopsDelivering) {
    ScriptedDevice d = device("mic", 0.5f);
    // Together with the helper's marker chunk this makes ten, of which three arrive before the
    // device is lost.
    for (int i = 0; i < 9; ++i) d.chunks.push_back(ScriptedChunk::f32({0.1f}));
    d.lost_after = 3;
    // At this pace the chunks come from another thread, so the test has to wait for them instead
    // of reading at once.
    ScriptedAudioSource source({d}, 0, ScriptedPace::AsConsumed);
    auto opened = open(source, "mic");
    ASSERT_TRUE(opened.stream.has_value());
    ASSERT_TRUE(opened.stream->stream.play().has_value());
    std::size_t received = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // A wait that times out just starts the next round; the five-second deadline keeps a missing
    // chunk from hanging the test.
    while (received < 3 && std::chrono::steady_clock::now() < deadline) {
        if (opened.chunks.recv_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(50))) ++received;
    }
    EXPECT_EQ(received, 3u);
    // Wait for the source to finish first. Otherwise an empty queue could simply mean that a
    // fourth chunk was still on its way.
    ASSERT_TRUE(source.wait_delivered(::test_support::kOtherThreadWait));
    EXPECT_EQ(opened.chunks.try_recv().error(), RecvError::Empty);  // open but silent
}

TEST(audio_device_list, InPlatformOrderWithTheDefaultMarked) {
    auto nameless = device("x", 0.0f);
    nameless.name.reset();
    auto output_only = device("Speakers", 0.0f);
    output_only.has_input = false;
    struct Case {
        const char* what;
        std::vector<ScriptedDevice> devices;
        std::optional<std::size_t> default_index;
        bool enumeration_fails;
        std::vector<InputDeviceInfo> expected;
    };
    // The default is marked by comparing names, not positions, which is why both devices called
    // "Mic" are marked although the default is index 0. The index counts skipped devices too: 2
    // means "A" after the nameless and the output-only one. A failed enumeration gives an empty
    // list, not an error.
    const std::vector<Case> cases = {
        {"second is the default", {device("A", 0), device("B", 0)}, 1, false, {{"A", false}, {"B", true}}},
        {"no devices", {}, std::nullopt, false, {}},
        {"no default known", {device("A", 0), device("B", 0)}, std::nullopt, false, {{"A", false}, {"B", false}}},
        {"nameless and output-only devices skipped",
         {nameless, output_only, device("A", 0)}, 2, false, {{"A", true}}},
        {"two devices with the default's name both marked",
         {device("Mic", 0), device("Other", 0), device("Mic", 0)}, 0, false,
         {{"Mic", true}, {"Other", false}, {"Mic", true}}},
        {"names compare by bytes", {device("mic", 0), device("Mic", 0)}, 1, false, {{"mic", false}, {"Mic", true}}},
        {"enumeration fails", {device("A", 0)}, 0, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedAudioSource source(c.devices, c.default_index);
        source.set_enumeration_fails(c.enumeration_fails);
        EXPECT_EQ(list_input_devices(source), c.expected);
    }
}

TEST(audio_scripted_wav, DeliversAFileInItsOwnFormat) {
    // 3 frames of 16-bit stereo at 22050 Hz.
    const std::int16_t pcm[] = {32767, -32767, 16384, 16384, -32768, -32768};
    const auto file = test_support::pcm_wav(16, 2, 22050, test_support::pcm16_bytes(pcm));

    const std::string path = ::testing::TempDir() + "/audio_scripted.wav";
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(file.data(), 1, file.size(), f);
    std::fclose(f);

    // The last argument is the number of frames per chunk, so three frames arrive as one chunk of
    // two and one of one.
    auto d = scripted_device_from_wav(path, "File", 2);
    // Deleted before playback, so the device must already hold the samples and not go back to the
    // path.
    std::remove(path.c_str());
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(*d->format, (InputFormat{22050, 2, SampleFormat::I16}));
    ScriptedAudioSource source({*d}, 0, ScriptedPace::AtOnce);
    auto opened = open(source, "File");
    ASSERT_TRUE(opened.stream.has_value());
    ASSERT_TRUE(opened.stream->stream.play().has_value());
    auto first = opened.chunks.try_recv();
    auto second = opened.chunks.try_recv();
    ASSERT_TRUE(first && second);
    ASSERT_EQ(first->size(), 2u);
    ASSERT_EQ(second->size(), 1u);
    // The first frame averages 32767 and -32767 to 0. In the other two frames both channels are
    // equal, so the average is that same value, divided by 32767.
    EXPECT_EQ(first->samples()[0], 0.0f);
    EXPECT_FLOAT_EQ(first->samples()[1], 16384.0f / 32767.0f);
    EXPECT_FLOAT_EQ(second->samples()[0], -32768.0f / 32767.0f);
}

TEST(audio_chunk_channel, ManyProducersLoseNothingAndKeepTheirOrder) {
    auto [tx, rx] = make_chunk_channel();
    constexpr int kProducers = 4;
    constexpr int kPerProducer = 2000;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        // Each thread owns a copy of the sender, and the channel stays open until the last copy is
        // gone.
        producers.emplace_back([sender = tx, p] {
            for (int i = 0; i < kPerProducer; ++i) {
                // The chunk carries its producer and its sequence number; both are small enough
                // for a float to hold exactly.
                const float values[2] = {static_cast<float>(p), static_cast<float>(i)};
                sender.send(values);
            }
        });
    }
    // The test's own sender has to go as well. If it stayed, the channel would not close and the
    // loop would end in a timeout with Empty.
    tx.reset();
    std::vector<int> next(kProducers, 0);
    int total = 0;
    for (;;) {
        auto chunk = rx.recv_until(std::chrono::steady_clock::now() + std::chrono::seconds(5));
        if (!chunk) {
            EXPECT_EQ(chunk.error(), RecvError::Closed);
            break;
        }
        ASSERT_EQ(chunk->size(), 2u);
        const int p = static_cast<int>(chunk->samples()[0]);
        // Order is promised within one producer only. Chunks of different producers may interleave
        // freely, hence one counter for each.
        EXPECT_EQ(static_cast<int>(chunk->samples()[1]), next[p]);
        ++next[p];
        ++total;
    }
    for (auto& t : producers) t.join();
    EXPECT_EQ(total, kProducers * kPerProducer);
}

TEST(audio_chunk_channel, ClosesAfterTheQueueAndDiscardsWithoutReceiver) {
    auto [tx, rx] = make_chunk_channel();
    EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);
    const float one[] = {1.0f};
    tx.send(one);
    // An empty chunk is a message like any other: it counts in the backlog and arrives with size
    // 0, so readers must not take size 0 for the end.
    tx.send(std::span<const float>{});
    EXPECT_EQ(tx.backlog(), 2u);
    tx.reset();
    EXPECT_EQ(rx.try_recv()->size(), 1u);
    EXPECT_EQ(rx.try_recv()->size(), 0u);
    EXPECT_EQ(rx.try_recv().error(), RecvError::Closed);
    EXPECT_EQ(rx.recv_until(std::chrono::steady_clock::now() + std::chrono::seconds(5)).error(), RecvError::Closed);

    auto [tx2, rx2] = make_chunk_channel();
    tx2.send(one);
    // Dropping the receiver also discards the chunk already queued, and later sends are thrown
    // away, so the backlog below is 0 and not 2.
    rx2.reset();
    EXPECT_TRUE(tx2.receiver_gone());
    tx2.send(one);  // dropped; nothing leaks
    EXPECT_EQ(tx2.backlog(), 0u);
}

TEST(audio_chunk_channel, TimedWaitEndsEmptyOrWithTheChunk) {
    auto [tx, rx] = make_chunk_channel();
    // The sender is still alive, so a timeout reports Empty. Closed would mean that nothing more
    // can come.
    EXPECT_EQ(rx.recv_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(5)).error(),
              RecvError::Empty);
    // The short sleep makes it likely that the receiver is already waiting, so the chunk has to
    // wake it.
    std::thread late([&, sender = tx] {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const float v[] = {0.5f};
        sender.send(v);
    });
    auto chunk = rx.recv_until(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    // Join before the assertions: a failing ASSERT returns at once, and destroying a thread that
    // is still joinable ends the process.
    late.join();
    ASSERT_TRUE(chunk.has_value());
    EXPECT_EQ(chunk->samples()[0], 0.5f);
}

// Without a sound card (CI) the real back-end lists nothing and cannot open.
TEST(audio_portaudio, WithoutSoundCardListsNothingAndCannotOpen) {
    const auto devices = list_input_devices();
    // With a real device the open could succeed, so the expected failure holds only where none is
    // found.
    if (!devices.empty()) GTEST_SKIP() << "this machine has " << devices.size() << " input device(s)";
    auto [tx, rx] = make_chunk_channel();
    auto opened = open_input_stream(PortAudioBackend::instance(), std::nullopt, std::move(tx));
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), mic_error());
}

// Without a JACK server, PortAudio's probe at each initialisation is answered
// without entering libjack, whose failed client open can crash a loaded machine.
TEST(audio_portaudio, WithoutJackServerTheProbeNeverReachesLibjack) {
    ::setenv("JACK_DEFAULT_SERVER", "dovar-test-absent", 1);
    // The counters keep running across calls, so differences are compared and not absolute values.
    const auto before = testing::jack_probes();
    for (int i = 0; i < 3; ++i) (void)list_input_devices();
    const auto after = testing::jack_probes();
    ::unsetenv("JACK_DEFAULT_SERVER");
    // Three listings must bring at least three refused probes; more are allowed. The unchanged
    // passed count shows that none of them got through to libjack.
    EXPECT_GE(after.refused - before.refused, 3u) << "PortAudio's probe did not reach the program's answer";
    EXPECT_EQ(after.passed, before.passed);
}

}  // namespace
}  // namespace dovar
