/*
 * Runs the capture threads for dictation, the mic test and enrolment against a scripted audio
 * source and a fake clock, and checks what reaches their channels, sinks and shared buffer. A test
 * describes a device as a list of chunks, fills in a start struct and hands it with a thread body
 * to start_capture_thread, which returns a session or an error. Expected dictation audio comes
 * from running the same levelling and resampling functions in a plain loop. What callbacks on the
 * capture thread collect is read under the mutex that guards it, and audio messages are drained
 * after stop_capture.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <numbers>
#include <thread>

#include "dovar/audio/capture.hpp"
#include "dovar/audio/resampler.hpp"
#include "dovar/platform/audio_input_scripted.hpp"
#include "../support/waits.h"

namespace dovar {
namespace {

using namespace std::chrono_literals;

AppError mic_error() { return app_error(ErrorCode::E_MIC_01); }

// Mono float chunks of `frames` frames of a 440 Hz tone at -26 dBFS, `count` of them.
std::vector<std::vector<float>> tone_chunks(std::uint32_t rate, std::size_t frames, std::size_t count,
                                            float amplitude = 0.07f) {
    std::vector<std::vector<float>> chunks(count, std::vector<float>(frames));
    // The sample counter runs on across chunks, so the tone has no phase jump at a chunk border.
    // With the default amplitude the peak is 0.07 and the rms 0.07 / sqrt 2 = 0.0495, which is the
    // -26 dBFS named above.
    std::size_t n = 0;
    for (auto& chunk : chunks) {
        for (float& x : chunk) {
            x = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(n++) / rate));
        }
    }
    return chunks;
}

ScriptedDevice mic(std::uint32_t rate, const std::vector<std::vector<float>>& chunks) {
    ScriptedDevice d;
    d.name = "Mic";
    d.format = InputFormat{rate, 1, SampleFormat::F32};
    // One scripted chunk per inner vector, empty ones included, so the chunk borders a test
    // chooses are the ones the capture thread sees.
    for (const auto& c : chunks) d.chunks.push_back(ScriptedChunk::f32(c));
    return d;
}

// The dictation chain as it must come out: levelled chunk by chunk, converted
// in steps of 480, the rest zero-padded at the end.
std::vector<std::vector<float>> expected_dictation(std::uint32_t rate, std::vector<std::vector<float>> chunks) {
    // The chunks come in by value because level_chunk changes them in place; the caller's copy
    // stays raw for the scripted device.
    std::vector<std::vector<float>> out;
    // The gain is carried from one chunk to the next, so the result depends on where the device's
    // chunk borders lie as well as on the samples.
    float gain = 1.0f;
    std::vector<float> pending;
    // At 16 kHz nothing is converted, so there are no steps and no padding: each chunk gives one
    // message of its own length, even when it is empty.
    if (rate == 16000) {
        for (auto& c : chunks) {
            level_chunk(c, gain);
            out.push_back(c);
        }
        return out;
    }
    auto r = make_resampler_16k(rate, kCaptureStep);
    for (auto& c : chunks) {
        // Levelling comes before the samples are gathered into steps, so the gain moves per device
        // chunk. Levelling after the regrouping would give other values.
        level_chunk(c, gain);
        pending.insert(pending.end(), c.begin(), c.end());
        // Chunks rarely match the step. With chunks of 512 frames the first leaves 32 pending, the
        // second makes that 544, and one more step of 480 goes out with 64 left.
        while (pending.size() >= kCaptureStep) {
            out.push_back(*resample_chunk(*r, pending));
            pending.erase(pending.begin(), pending.begin() + kCaptureStep);
        }
    }
    // An exact multiple of the step leaves nothing pending and so gives no tail message.
    if (!pending.empty()) out.push_back(*resample_tail(*r, pending));
    return out;
}

// Drains without waiting and ends at the first Empty or Closed. While the capture thread still
// sends, that could cut the result short, so the session has to be stopped first.
std::vector<std::vector<float>> received_samples(Receiver<LiveAudioMessage>& live) {
    std::vector<std::vector<float>> out;
    while (auto message = live.try_recv()) {
        auto* samples = std::get_if<LiveAudioMessage::Samples>(&message->content);
        EXPECT_NE(samples, nullptr) << "the capture thread never sends Finish";
        if (samples != nullptr) out.push_back(std::move(samples->samples));
    }
    return out;
}

// Level reports with the fake time at which each was made.
struct Reports {
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::pair<MonotonicTime, CaptureLevel>> levels;
    std::vector<std::pair<std::string, std::string>> events;
    std::vector<MonotonicTime> event_times;

    bool wait_for(std::size_t n) {
        std::unique_lock lock(mutex);
        // Counts levels and events together, as a run fills only one of the two. The predicate is
        // checked before the first wait, so reports that arrived earlier are not missed. The
        // timeout is real time, not the fake clock's.
        return arrived.wait_for(lock, ::test_support::kOtherThreadWait, [&] { return levels.size() + events.size() >= n; });
    }
};

// The level sink keeps a pointer to this object, and the thread runs on its clock, so the object
// must stay in place until the thread has ended.
struct DictationRun {
    FakeClock clock;
    Reports reports;
    Receiver<LiveAudioMessage> live;
    // Starts out as an error, so the destructor has nothing to stop when start was never called or
    // failed.
    Result<CaptureSession> session = fail(ErrorCode::E_APP_01);

    // A check that returned early would leave the thread running on this clock.
    ~DictationRun() {
        // After a test has moved the CaptureSession out, the Result still holds a value, so having
        // one does not show that a thread is left. Hence the second question to running().
        if (session && session->running()) stop_capture(std::move(*session));
    }

    void start(ScriptedAudioSource& source, bool keep_receiver = true) {
        auto [tx, rx] = make_channel<LiveAudioMessage>();
        // Without keep_receiver, rx is destroyed when start returns and live stays unconnected,
        // which leaves the thread sending into a channel with no receiver.
        if (keep_receiver) live = std::move(rx);
        DictationCaptureStart start;
        start.backend = &source;
        start.time = fake_capture_time(clock);
        start.live_audio = std::move(tx);
        start.level_sink = [this](const CaptureLevel& level) {
            std::lock_guard lock(reports.mutex);
            // The time is read inside the sink, on the capture thread, so it is the fake time of
            // the report and not of its later inspection.
            reports.levels.emplace_back(clock.monotonic(), level);
            reports.arrived.notify_all();
        };
        session = start_capture_thread(&capture_dictation_audio, std::move(start));
    }
};

TEST(audio_dictation_capture, ConvertsEveryStepAtTheDeviceRate) {
    struct Case {
        std::uint32_t rate;
        std::size_t frames;
        std::size_t count;
    };
    // 938 chunks of 512 frames are 1000 full steps and a tail.
    const Case cases[] = {{48000, 512, 200}, {44100, 512, 938}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        const auto chunks = tone_chunks(c.rate, c.frames, c.count);
        // The script has to be used up before the stop, which wait_delivered ensures, or the
        // number of messages would depend on timing.
        ScriptedAudioSource source({mic(c.rate, chunks)}, 0, ScriptedPace::AsConsumed);
        DictationRun run;
        run.start(source);
        ASSERT_TRUE(run.session.has_value());
        ASSERT_TRUE(source.wait_delivered(::test_support::kOtherThreadWait));
        stop_capture(std::move(*run.session));

        const auto got = received_samples(run.live);
        EXPECT_EQ(got, expected_dictation(c.rate, chunks));
        // Integer division gives the full steps. At 48 kHz 512 * 200 = 102400 frames are 213 steps
        // and 160 frames over; at 44.1 kHz 480256 frames are 1000 steps and 256 over. Both leave a
        // rest, so there is one padded tail message.
        const std::size_t steps = c.frames * c.count / kCaptureStep;
        ASSERT_EQ(got.size(), steps + 1);  // and the padded tail
        if (c.rate == 48000) {
            // 480 frames at 48 kHz are 160 at 16 kHz. The tail has the same size because it is
            // padded to a full step before conversion.
            for (const auto& s : got) EXPECT_EQ(s.size(), 160u);
        } else {
            std::size_t total = 0;
            bool varies = false;
            // Just the 1000 full steps, without the tail at index 1000. A step ideally gives 480 *
            // 16000 / 44100 = 174.15 samples, which is no whole number, so message sizes must vary
            // while their mean stays near it.
            for (std::size_t i = 0; i < 1000; ++i) {
                total += got[i].size();
                varies |= got[i].size() != got[0].size();
            }
            EXPECT_TRUE(varies);
            EXPECT_NEAR(static_cast<double>(total) / 1000.0, 174.1, 0.5);
        }
        EXPECT_EQ(source.streams_open(), 0u);
    }
}

// The chunks are of uneven length on purpose: 317 samples, none, a single one, then five of 1000
// at a higher amplitude, which also makes the gain move. Eight messages are expected, the empty
// one among them.
TEST(audio_dictation_capture, At16kHzChunksGoOutOneForOne) {
    std::vector<std::vector<float>> chunks = tone_chunks(16000, 317, 1);
    chunks.push_back({});
    chunks.push_back({0.3f});
    for (auto& c : tone_chunks(16000, 1000, 5, 0.5f)) chunks.push_back(c);
    // The pace matters here. Chunks queued all at once may be drained together and leave as one
    // message, which the stop test below allows for.
    ScriptedAudioSource source({mic(16000, chunks)}, 0, ScriptedPace::AsConsumed);
    DictationRun run;
    run.start(source);
    ASSERT_TRUE(run.session.has_value());
    ASSERT_TRUE(source.wait_delivered(::test_support::kOtherThreadWait));
    stop_capture(std::move(*run.session));
    EXPECT_EQ(received_samples(run.live), expected_dictation(16000, chunks));
}

// 37 chunks of 333 frames are 12321 frames, which is 25 steps and a rest of 321, so at the
// converted rates both a full drain and a padded tail are needed to pass.
TEST(audio_dictation_capture, StopWhileAudioFlowsSendsEverythingQueuedAndTheTail) {
    for (std::uint32_t rate : {48000u, 44100u, 16000u}) {
        SCOPED_TRACE(rate);
        const auto chunks = tone_chunks(rate, 333, 37);
        // Every chunk is queued before the thread's first cycle.
        ScriptedAudioSource source({mic(rate, chunks)}, 0, ScriptedPace::AtOnce);
        DictationRun run;
        run.start(source);
        ASSERT_TRUE(run.session.has_value());
        stop_capture(std::move(*run.session));

        const auto got = received_samples(run.live);
        const auto expected = expected_dictation(rate, chunks);
        // Without a converter the drained chunks go out as one message.
        if (rate != 16000) {
            EXPECT_EQ(got, expected);
        }
        // Joins the messages so that the samples can be compared without regard to message
        // borders. This is the check that holds at 16 kHz too, where the borders may differ.
        auto joined = [](const std::vector<std::vector<float>>& parts) {
            std::vector<float> all;
            for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
            return all;
        };
        EXPECT_EQ(joined(got), joined(expected));
        std::size_t total = 0;
        for (const auto& s : got) total += s.size();
        // The allowance covers the padding of the tail. At 48 kHz the ideal is 12321 / 3 = 4107
        // samples, while 26 messages of 160 make 4160, which is 53 over and within 80. At 16 kHz
        // nothing is padded and the total is 12321.
        const double ideal = 333.0 * 37 * 16000 / rate;
        const double block = rate == 16000 ? 333 : (rate == 48000 ? 80 : 160);
        EXPECT_LE(std::fabs(static_cast<double>(total) - ideal), block);
    }
}

TEST(audio_dictation_capture, StartFailuresReportMicErrorAndSendNothing) {
    struct Case {
        const char* what;
        bool fail_open;
        bool fail_start;
        // Index of the default device in the source's list; nullopt means that there is a device
        // but no default.
        std::optional<std::size_t> default_index;
    };
    const Case cases[] = {
        {"cannot be opened", true, false, 0},
        {"cannot be started", false, true, 0},
        {"no default device", false, false, std::nullopt},
    };
    // Three different causes must end in the same error. The chunks are there in each case, so an
    // empty channel shows that nothing was sent and not that there was nothing to send.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedDevice d = mic(48000, tone_chunks(48000, 480, 10));
        d.fail_open = c.fail_open;
        d.fail_start = c.fail_start;
        ScriptedAudioSource source({d}, c.default_index, ScriptedPace::AtOnce);
        DictationRun run;
        run.start(source);
        ASSERT_FALSE(run.session.has_value());
        EXPECT_EQ(run.session.error(), mic_error());
        // The thread has ended or ends on its own; its live sender goes with it.
        EXPECT_EQ(run.live.recv_until(std::chrono::steady_clock::now() + 5s).error(), RecvError::Closed);
        std::lock_guard lock(run.reports.mutex);
        EXPECT_TRUE(run.reports.levels.empty());
        EXPECT_EQ(source.streams_open(), 0u);
    }
}

TEST(audio_dictation_capture, LostDeviceKeepsReportingSilenceAndStillStops) {
    ScriptedDevice d = mic(48000, tone_chunks(48000, 480, 20));
    // Five of the twenty chunks arrive. They are 2400 frames, exactly five steps, so five messages
    // and no tail are expected at the end.
    d.lost_after = 5;
    ScriptedAudioSource source({d}, 0, ScriptedPace::AtOnce);

    FakeClock clock;
    // The sink needs the session, but the session exists only once start_capture_thread has
    // returned, and by then the thread may already be reporting. The pointer is therefore handed
    // over through an atomic.
    std::atomic<CaptureSession*> session{nullptr};
    std::mutex mutex;
    std::condition_variable stopped_cv;
    std::vector<std::pair<MonotonicTime, CaptureLevel>> levels;
    MonotonicTime stop_sent{};
    bool stop_requested = false;

    auto [tx, rx] = make_channel<LiveAudioMessage>();
    DictationCaptureStart start;
    start.backend = &source;
    start.time = fake_capture_time(clock);
    start.live_audio = std::move(tx);
    // The eighth report asks for the stop from inside the thread, so the
    // fake time of the request is exact.
    start.level_sink = [&](const CaptureLevel& level) {
        std::lock_guard lock(mutex);
        levels.emplace_back(clock.monotonic(), level);
        if (levels.size() == 8) {
            CaptureSession* s = nullptr;
            const auto give_up = std::chrono::steady_clock::now() + ::test_support::kOtherThreadWait;
            // Waits for the pointer while holding the mutex. The test thread stores it without
            // taking that mutex, so the two do not block each other, and the deadline keeps a
            // failed start from hanging the thread here.
            while ((s = session.load()) == nullptr && std::chrono::steady_clock::now() < give_up) {
                std::this_thread::yield();
            }
            if (s != nullptr) s->request_stop();
            // Read on the thread that moves the fake clock, right after the request, so no cycle
            // lies between the two.
            stop_sent = clock.monotonic();
            stop_requested = true;
            stopped_cv.notify_all();
        }
    };
    auto started = start_capture_thread(&capture_dictation_audio, std::move(start));
    ASSERT_TRUE(started.has_value());
    session.store(&*started);
    {
        // The session must stay put until the thread has used it.
        std::unique_lock lock(mutex);
        // Moving started into stop_capture earlier would leave the sink with a pointer to a
        // moved-from session.
        ASSERT_TRUE(stopped_cv.wait_for(lock, ::test_support::kOtherThreadWait, [&] { return stop_requested; }));
    }
    stop_capture(std::move(*started));

    std::lock_guard lock(mutex);
    ASSERT_GE(levels.size(), 8u);
    EXPECT_GT(levels[0].second.rms_dbfs, -40.0f);  // the audio before the loss
    // From the second report on there is only silence: both levels at the floor of -120 and an
    // empty meter. The gaps show that the reporting rhythm goes on without a device.
    for (std::size_t i = 1; i < levels.size(); ++i) {
        EXPECT_EQ(levels[i].second, (CaptureLevel{-120.0f, -120.0f, 0.0f})) << "report " << i;
        const auto gap = levels[i].first - levels[i - 1].first;
        EXPECT_GE(gap, 50ms);
        EXPECT_LE(gap, 70ms);
    }
    // Within two cycles of the request.
    EXPECT_LE(clock.monotonic() - stop_sent, 40ms);
    EXPECT_EQ(received_samples(rx).size(), 5u);
}

TEST(audio_dictation_capture, GoesOnWhenTheRecogniserHasGone) {
    ScriptedAudioSource source({mic(48000, tone_chunks(48000, 480, 50))}, 0, ScriptedPace::AtOnce);
    DictationRun run;
    run.start(source, false);  // the receiving end is dropped at once
    ASSERT_TRUE(run.session.has_value());
    // Three reports prove that the thread outlived its failed sends; a thread that ended at the
    // first one would not get that far.
    ASSERT_TRUE(run.reports.wait_for(3));
    stop_capture(std::move(*run.session));
    std::lock_guard lock(run.reports.mutex);
    EXPECT_GT(run.reports.levels.front().second.meter, 0.0f);
}

// Uses a small thread body of its own in place of a real capture, so the four blocks test the
// starter alone: success, a reported error, an end without a report, and a released session.
TEST(audio_capture_thread, StarterReturnsTheReportAndNamesTheThread) {
    // Shared between the test and the thread by shared_ptr, so it stays valid whichever of them
    // ends last.
    struct Probe {
        std::mutex mutex;
        std::string name;
        bool saw_stop = false;
    };
    struct ProbeStart : CaptureControl {
        std::shared_ptr<Probe> probe;
        std::optional<AppError> report;  // none: end without a report
        bool report_success = true;
    };
    // The plus sign turns the lambda into a plain function pointer. It can capture nothing, so
    // whatever the body needs travels in ProbeStart, which it owns by value; returning drops the
    // channel ends in it.
    auto body = +[](ProbeStart start) {
        // 13 characters and the terminator fit the 16 bytes that Linux allows for a thread name.
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        {
            std::lock_guard lock(start.probe->mutex);
            start.probe->name = name;
        }
        if (start.report) {
            start.start_report.send(std::unexpected(*start.report));
            return;
        }
        if (!start.report_success) return;
        start.start_report.send(Status{});
        // Blocks until the session asks for the stop or its sender is gone. Either counts as being
        // told to stop.
        auto stop = start.stop.recv();
        std::lock_guard lock(start.probe->mutex);
        start.probe->saw_stop = stop.has_value() || stop.error() == RecvError::Closed;
    };

    {
        ProbeStart start;
        start.probe = std::make_shared<Probe>();
        // A second reference, taken before start is moved into the thread.
        auto probe = start.probe;
        auto session = start_capture_thread(body, std::move(start));
        ASSERT_TRUE(session.has_value());
        EXPECT_TRUE(session->running());
        stop_capture(std::move(*session));
        std::lock_guard lock(probe->mutex);
        EXPECT_EQ(probe->name, "dovar-capture");
        EXPECT_TRUE(probe->saw_stop);
    }
    {
        ProbeStart start;
        start.probe = std::make_shared<Probe>();
        start.report = app_error(ErrorCode::E_AUDIO_01);
        auto session = start_capture_thread(body, std::move(start));
        ASSERT_FALSE(session.has_value());
        EXPECT_EQ(session.error(), app_error(ErrorCode::E_AUDIO_01));  // returned as it is
    }
    {
        ProbeStart start;
        start.probe = std::make_shared<Probe>();
        start.report_success = false;  // ends without a report: the channel closes
        auto session = start_capture_thread(body, std::move(start));
        ASSERT_FALSE(session.has_value());
        EXPECT_EQ(session.error(), mic_error());
    }
    {
        // A released session's thread is told to stop and ends on its own.
        ProbeStart start;
        start.probe = std::make_shared<Probe>();
        auto probe = start.probe;
        auto session = start_capture_thread(body, std::move(start));
        ASSERT_TRUE(session.has_value());
        release_capture_session(std::move(*session));
        const auto deadline = std::chrono::steady_clock::now() + ::test_support::kOtherThreadWait;
        // There is no session left to wait on, so the flag is polled. The inner block releases the
        // mutex before the sleep, as the body needs it to set the flag, and the deadline turns a
        // thread that never stops into a failure.
        for (;;) {
            {
                std::lock_guard lock(probe->mutex);
                if (probe->saw_stop) break;
            }
            ASSERT_LT(std::chrono::steady_clock::now(), deadline);
            std::this_thread::sleep_for(1ms);
        }
    }
}

TEST(audio_capture_thread, NoReportWithinFiveSecondsIsMicError) {
    struct SlowStart : CaptureControl {};
    // The body holds its start struct while it waits, so the report channel stays open. That sets
    // this apart from the thread that ends without a report: here only the starter's own timeout
    // can end the wait.
    auto body = +[](SlowStart start) { (void)start.stop.recv(); };  // never reports
    const auto began = std::chrono::steady_clock::now();
    auto session = start_capture_thread(body, SlowStart{});
    ASSERT_FALSE(session.has_value());
    EXPECT_EQ(session.error(), mic_error());
    // Measured on the real clock, so this test takes at least five seconds.
    EXPECT_GE(std::chrono::steady_clock::now() - began, 5s);
}

// As in DictationRun, the sink points back to this object, which must outlive the thread that
// calls it.
struct EventRun {
    FakeClock clock;
    Reports reports;

    EventSink sink() {
        return [this](std::string_view event, std::string_view payload) {
            // The views are copied into strings, as they need not stay valid after the call.
            std::lock_guard lock(reports.mutex);
            reports.events.emplace_back(std::string(event), std::string(payload));
            reports.event_times.push_back(clock.monotonic());
            reports.arrived.notify_all();
        };
    }

    // The mic test on `source` until `events` level events have come, then stopped.
    ::testing::AssertionResult mic_test(ScriptedAudioSource& source, std::size_t events) {
        MicTestStart start;
        start.backend = &source;
        start.time = fake_capture_time(clock);
        start.emit = sink();
        auto session = start_capture_thread(&capture_mic_test_audio, std::move(start));
        if (!session) return ::testing::AssertionFailure() << "the mic test did not start";
        const bool came = reports.wait_for(events);
        // The stop comes before came is looked at, so a run with too few events does not leave the
        // thread behind. More events than asked for may arrive until then.
        stop_capture(std::move(*session));
        if (!came) return ::testing::AssertionFailure() << "fewer than " << events << " level events";
        return ::testing::AssertionSuccess();
    }
};

TEST(audio_mic_test_capture, EmitsLevelEventsWithTheZone) {
    struct Case {
        const char* what;
        std::vector<std::vector<float>> chunks;
        // The whole payload of the first event, or empty when only parts of it are checked.
        std::string first_event;
    };
    const std::vector<Case> cases = {
        {"silence", {std::vector<float>(480, 0.0f)},
         R"({"meter":0.0,"zone":"red","rmsDbfs":-120.0,"peakDbfs":-120.0})"},
        {"clipping", {std::vector<float>(480, 1.0f)}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedAudioSource source({mic(48000, c.chunks)}, 0, ScriptedPace::AtOnce);
        EventRun run;
        ASSERT_TRUE(run.mic_test(source, 5));

        std::lock_guard lock(run.reports.mutex);
        const auto silent = R"({"meter":0.0,"zone":"red","rmsDbfs":-120.0,"peakDbfs":-120.0})";
        for (std::size_t i = 0; i < run.reports.events.size(); ++i) {
            EXPECT_EQ(run.reports.events[i].first, "mic-level");
            if (i == 0 && !c.first_event.empty()) {
                EXPECT_EQ(run.reports.events[i].second, c.first_event);
            }
            if (i == 0 && c.first_event.empty()) {
                // Full scale is a peak of 0 dBFS, and it shares the red zone with silence: the
                // zone marks a bad level in both directions.
                EXPECT_NE(run.reports.events[i].second.find(R"("zone":"red")"), std::string::npos);
                EXPECT_NE(run.reports.events[i].second.find(R"("peakDbfs":0.0)"), std::string::npos);
            }
            if (i > 0) {
                EXPECT_EQ(run.reports.events[i].second, silent);
                EXPECT_GE(run.reports.event_times[i] - run.reports.event_times[i - 1], 50ms);
                EXPECT_LE(run.reports.event_times[i] - run.reports.event_times[i - 1], 70ms);
            }
        }
    }
}

TEST(audio_mic_test_capture, ZoneFollowsTheRawLevelNotTheGain) {
    struct Case {
        float amplitude;  // of a sine: rms is amplitude / sqrt 2
        const char* zone;
    };
    // The rms values are 0.1, 0.01 and about 0.00007, that is -20, -40 and -83 dBFS. If the zone
    // were taken after levelling, the quiet tones could be lifted into a better one.
    const Case cases[] = {{0.1414f, "green"}, {0.01414f, "orange"}, {0.0001f, "red"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.zone);
        ScriptedAudioSource source({mic(48000, tone_chunks(48000, 480, 20, c.amplitude))}, 0, ScriptedPace::AtOnce);
        EventRun run;
        ASSERT_TRUE(run.mic_test(source, 1));
        std::lock_guard lock(run.reports.mutex);
        // Only the first event is judged, since the 200 ms of tone run out and later events may
        // report silence.
        EXPECT_NE(run.reports.events.front().second.find(std::string(R"("zone":")") + c.zone + "\""),
                  std::string::npos)
            << run.reports.events.front().second;
    }
}

// The limits are for the number of 16 kHz samples in the buffer at the end, both inclusive.
struct EnrolmentCase {
    const char* what;
    std::uint32_t rate;
    std::size_t frames;
    std::size_t count;
    std::size_t min_size;
    std::size_t max_size;
};

TEST(audio_enrolment_capture, FillsTheSharedBufferUpToTheCap) {
    // The cap is 480,000 samples, 30 s at 16 kHz. With chunks of 1024 it lies inside the 469th,
    // since 468 make 479,232, and keeping that chunk whole gives 480,256.
    const EnrolmentCase cases[] = {
        // 35 s: 3000 blocks of 160 reach the cap exactly, the rest is dropped.
        {"48 kHz past the cap", 48000, 480, 3500, 480'000, 480'000},
        // Whole chunks: the last one kept carries the buffer past the cap.
        {"16 kHz past the cap", 16000, 1024, 550, 480'001, 480'000 + 1023},
        {"stopped after 8 s", 48000, 480, 800, 128'000 - 160, 128'000 + 160},
        // 352,000 frames: 733 steps and a padded rest; 127,710 samples ideally.
        {"stopped near 8 s with a tail", 44100, 440, 800, 127'710 - 320, 127'710 + 320},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedAudioSource source({mic(c.rate, tone_chunks(c.rate, c.frames, c.count))}, 0,
                                   ScriptedPace::AsConsumed);
        EventRun run;
        // The test keeps its own reference, because start and the one inside it are moved into the
        // thread.
        auto buffer = std::make_shared<EnrolmentBuffer>();
        EnrolmentCaptureStart start;
        start.backend = &source;
        start.time = fake_capture_time(run.clock);
        start.buffer = buffer;
        start.emit = run.sink();
        auto session = start_capture_thread(&capture_enrolment_audio, std::move(start));
        ASSERT_TRUE(session.has_value());
        // Each chunk has to be consumed first, or the stop could come before the cap is reached.
        ASSERT_TRUE(source.wait_delivered(::test_support::kOtherThreadWait));
        ASSERT_TRUE(run.reports.wait_for(2));  // the meter keeps going after the cap
        stop_capture(std::move(*session));

        std::lock_guard lock(buffer->mutex);
        EXPECT_GE(buffer->samples.size(), c.min_size);
        EXPECT_LE(buffer->samples.size(), c.max_size);
        std::lock_guard events(run.reports.mutex);
        for (const auto& [name, payload] : run.reports.events) {
            EXPECT_EQ(name, "dediv-enroll-level");
            EXPECT_FALSE(payload.empty());
        }
    }
}

TEST(audio_enrolment_capture, FailedStartLeavesTheBufferEmpty) {
    ScriptedDevice d = mic(48000, tone_chunks(48000, 480, 10));
    d.fail_start = true;
    ScriptedAudioSource source({d}, 0, ScriptedPace::AtOnce);
    auto buffer = std::make_shared<EnrolmentBuffer>();
    EnrolmentCaptureStart start;
    start.backend = &source;
    start.buffer = buffer;
    // The failure must come back through the session as in dictation, and the buffer the test
    // still holds must not have been touched by the ten scripted chunks.
    auto session = start_capture_thread(&capture_enrolment_audio, std::move(start));
    ASSERT_FALSE(session.has_value());
    EXPECT_EQ(session.error(), mic_error());
    std::lock_guard lock(buffer->mutex);
    EXPECT_TRUE(buffer->samples.empty());
}

}  // namespace
}  // namespace dovar
