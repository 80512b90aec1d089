// Talk release to finish job: from the release of a held talk key until the
// finish job holds the recording and the live reply. The microphone is a
// scripted source delivering 10 ms chunks in real time through the real
// capture thread; the live recogniser answers the finish request at once.
//
// Talk release to insertion: a 10-second dictation from the release until
// the processing chain hands the text to the insertion, and the finish job's
// own share of it (from the job's start). The microphone delivers 10 ms
// chunks in real time (each iteration lasts the 10 s), the recogniser answers
// at once, no language model is installed, and the insertion only notes the
// instant.
//
// The same with a language model installed while another generation (a
// summary of minutes) holds the model: the polish gives up at its 1.5 s
// limit and the rule-cleaned text is inserted; release to insertion stays
// under 1.6 s.

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "dovar/dictation/controller.hpp"
#include "dovar/dictation/finish.hpp"
#include "dovar/dictation/start.hpp"
#include "dovar/llm/runtime.hpp"
#include "dovar/models/catalog.hpp"
#include "dovar/platform/audio_input_scripted.hpp"
#include "dovar/platform/data_folder.hpp"
#include "dovar/platform/secret_store.hpp"
#include "dovar/platform/shell_state.hpp"
#include "dovar/shell/app.hpp"
#include "dovar/storage/keychain.hpp"
#include "dovar/storage/settings.hpp"
#include "dovar/storage/settings_testing.hpp"
#include "bench_data_folder.h"
#include "catalog_model.h"
#include "fake_live_worker.h"

namespace {

using namespace dovar;
using namespace dovar::dictation;
using namespace std::chrono_literals;

// Answers the finish request with the audio and no words.
void answering_live_worker(Receiver<LiveAudioMessage> input, LiveChunkWriter writer) {
    test_support::answer_live_finish(std::move(input), std::move(writer),
                                     [](double) { return std::optional(LiveAsrResult{}); });
}

ScriptedDevice ten_ms_microphone() {
    ScriptedDevice d;
    d.name = "Bench mic";
    d.format = InputFormat{48000, 1, SampleFormat::F32};
    d.chunks.assign(3000, ScriptedChunk::f32(std::vector<float>(480, 0.05f)));  // 30 s
    return d;
}

// The controller over the scripted source, with a recogniser that is never
// asked and a live worker that answers at once; no shell, so no pill work.
ControllerEnv bench_env(FakeClock& clock, ScriptedAudioSource& source,
                        void (*worker)(Receiver<LiveAudioMessage>, LiveChunkWriter)) {
    ControllerEnv env;
    env.clock = &clock;
    env.ui = std::make_shared<const DictationUi>();
    env.log = [](const storage::DiagnosticEvent&) {};
    env.start.clock = &clock;
    env.start.resolve_asr_models = [] { return Result<models::AsrModels>(models::AsrModels{"bench", {}, {}}); };
    env.start.get_recognizer = [](const models::AsrModels&) {
        return Result<std::shared_ptr<asr::RecognizerHandle>>(std::shared_ptr<asr::RecognizerHandle>());
    };
    env.start.create_asr_session = [](std::shared_ptr<asr::RecognizerHandle>) {
        return Result<asr::AsrSession>(asr::AsrSession{});
    };
    env.start.spawn_live_thread = [worker](asr::AsrSession, LiveChunkWriter writer, Receiver<LiveAudioMessage> input) {
        return Result<std::thread>(std::thread(worker, std::move(input), std::move(writer)));
    };
    env.start.audio_backend = &source;
    env.start.level_sink = [](const CaptureLevel&) {};
    env.start.detect_target = [] { return TargetApp{}; };
    env.start.capture_selection = [] { return std::optional<std::string>(); };
    env.start.resume_paused_players = [] {};
    env.start.log = [](const storage::DiagnosticEvent&) {};
    return env;
}

void BM_TalkReleaseToFinishJob(benchmark::State& state) {
    const bench_support::BenchDataFolder folder("dovar-bench", {"aufnahmen"});
    if (!folder.ok()) {
        state.SkipWithError("no temporary folder");
        return;
    }

    ScriptedAudioSource source({ten_ms_microphone()}, 0, ScriptedPace::RealTime);
    FakeClock clock(1'700'000'000'000);

    std::mutex mutex;
    std::condition_variable handed_over;
    bool finished = false;
    std::chrono::steady_clock::time_point finished_at;

    ControllerEnv env = bench_env(clock, source, answering_live_worker);
    env.start.settings = [] { return storage::default_settings(); };
    env.finish = [&](ActiveRecording recording, LiveReply reply) {
        const auto at = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(reply.samples.data());
        (void)remove_recording_dir(recording.id);
        forget_active_recording(recording.id);
        {
            std::lock_guard lock(mutex);
            finished_at = at;
            finished = true;
            handed_over.notify_all();
        }
        // The last touch of shared state: the bench waits for it before it ends.
        platform::finish_jobs_running.fetch_sub(1);
    };

    DictationController controller(std::move(env));
    constexpr std::uint32_t kTalk = 1;
    controller.state().talk = {true, kTalk};

    std::vector<double> ms;
    for (auto _ : state) {
        controller.handle_shortcut({kTalk, platform::ShortcutState::Pressed, {}});
        if (!controller.state().active) {
            state.SkipWithError("start failed");
            break;
        }
        std::this_thread::sleep_for(60ms);  // audio flows
        clock.advance(400ms);               // a hold, on the controller's clock
        {
            std::lock_guard lock(mutex);
            finished = false;
        }
        const auto released = std::chrono::steady_clock::now();
        controller.handle_shortcut({kTalk, platform::ShortcutState::Released, {}});
        std::unique_lock lock(mutex);
        handed_over.wait(lock, [&] { return finished; });
        const double elapsed = std::chrono::duration<double>(finished_at - released).count();
        state.SetIterationTime(elapsed);
        ms.push_back(elapsed * 1000.0);
    }
    while (platform::finish_jobs_running.load() != 0) std::this_thread::sleep_for(1ms);
    if (!ms.empty()) {
        std::sort(ms.begin(), ms.end());
        state.counters["median_ms"] = ms[ms.size() / 2];
        state.counters["max_ms"] = ms.back();
    }
}
BENCHMARK(BM_TalkReleaseToFinishJob)->UseManualTime()->Iterations(40)->Unit(benchmark::kMillisecond);

// The recogniser of a dictation: one segment over the speech of the audio.
void sentence_live_worker(Receiver<LiveAudioMessage> input, LiveChunkWriter writer) {
    test_support::answer_live_finish(std::move(input), std::move(writer), [](double seconds) {
        return std::optional(test_support::one_segment_reply(
            0.5, std::max(0.6, seconds - 0.5),
            "so I wanted to let you know that the meeting moves to Thursday at ten and "
            "please bring the draft of the report with you"));
    });
}

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

// An installed "llm-fast" model that serves English; its file is never read
// while the model is held.
void install_language_model(const std::filesystem::path& root) {
    models::CatalogModel model =
        test_support::catalog_model("bench-llm", "llm", models::ModelEngine::LlamaGguf, true, {"llm-fast"});
    model.file = models::SingleFile{"https://example.invalid/bench-llm", "00", "bench-llm.gguf", 0};
    model.languageQuality = {{"en", 3}, {"de", 3}};
    models::publish_model_catalog({model});
    const auto folder = root / "modelle" / "bench-llm";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "installed.json") << "{}";
    std::ofstream(folder / "bench-llm.gguf") << "x";
}

// A generation of minutes: holds the model until it is told to end.
class LongGeneration {
public:
    LongGeneration() {
        std::promise<void> holding;
        auto held = holding.get_future();
        thread_ = std::thread([this, &holding] {
            llm::ModelUseScope use("llm");
            holding.set_value();
            end_.get_future().wait();
        });
        held.wait();
    }
    ~LongGeneration() {
        end_.set_value();
        thread_.join();
    }
    LongGeneration(const LongGeneration&) = delete;
    LongGeneration& operator=(const LongGeneration&) = delete;

private:
    std::promise<void> end_;
    std::thread thread_;
};

void release_to_insertion(benchmark::State& state, bool model_held) {
    const bench_support::BenchDataFolder folder("dovar-bench", shell::kDataSubfolders);
    if (!folder.ok()) {
        state.SkipWithError("no temporary folder");
        return;
    }
    storage::testing::reset_settings_cell();
    storage::publish_settings(storage::default_settings());
    std::optional<LongGeneration> summary;
    if (model_held) {
        install_language_model(folder.root());
        summary.emplace();
    }

    // 10 ms chunks in real time; the microphone is still delivering at the
    // release, as a real one is.
    ScriptedAudioSource source({ten_ms_microphone()}, 0, ScriptedPace::RealTime);
    FakeClock clock(1'700'000'000'000);

    std::mutex mutex;
    std::condition_variable inserted;
    bool done = false;
    std::chrono::steady_clock::time_point job_started_at;
    std::chrono::steady_clock::time_point inserted_at;

    FinishServices finish;
    finish.insert = [&](std::string_view text, std::optional<std::int32_t>) -> Result<InsertionReport> {
        const auto at = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(text.data());
        std::lock_guard lock(mutex);
        inserted_at = at;
        done = true;
        inserted.notify_all();
        return InsertionReport{};
    };

    ControllerEnv env = bench_env(clock, source, sentence_live_worker);
    // The capture's end and the live reply, timed apart from the job.
    std::vector<double> take_ms;
    env.take = [&take_ms, start = env.start](ControllerState& s) {
        const auto before = std::chrono::steady_clock::now();
        auto taken = take_active_recording(s, start);
        take_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - before).count());
        return taken;
    };
    env.finish = [&](ActiveRecording recording, LiveReply reply) {
        {
            std::lock_guard lock(mutex);
            job_started_at = std::chrono::steady_clock::now();
        }
        run_dictation_finish_job(std::move(recording), std::move(reply), finish);
    };

    DictationController controller(std::move(env));
    constexpr std::uint32_t kTalk = 1;
    controller.state().talk = {true, kTalk};

    std::vector<double> release_ms;
    std::vector<double> job_ms;
    for (auto _ : state) {
        controller.handle_shortcut({kTalk, platform::ShortcutState::Pressed, {}});
        if (!controller.state().active) {
            state.SkipWithError("start failed");
            break;
        }
        std::this_thread::sleep_for(10s);  // the dictation
        clock.advance(10s);
        {
            std::lock_guard lock(mutex);
            done = false;
        }
        const auto released = std::chrono::steady_clock::now();
        controller.handle_shortcut({kTalk, platform::ShortcutState::Released, {}});
        {
            std::unique_lock lock(mutex);
            if (!inserted.wait_for(lock, 10s, [&] { return done; })) {
                state.SkipWithError("nothing was inserted");
                break;
            }
            const double elapsed = std::chrono::duration<double>(inserted_at - released).count();
            state.SetIterationTime(elapsed);
            release_ms.push_back(elapsed * 1000.0);
            job_ms.push_back(std::chrono::duration<double, std::milli>(inserted_at - job_started_at).count());
        }
        // The rest of the job (audio, save) ends before the next dictation.
        while (platform::finish_jobs_running.load() != 0) std::this_thread::sleep_for(1ms);
    }
    while (platform::finish_jobs_running.load() != 0) std::this_thread::sleep_for(1ms);
    if (!release_ms.empty()) {
        state.counters["median_ms"] = percentile(release_ms, 0.5);
        state.counters["p99_ms"] = percentile(release_ms, 0.99);
        state.counters["job_median_ms"] = percentile(job_ms, 0.5);
        state.counters["job_p99_ms"] = percentile(job_ms, 0.99);
        state.counters["take_median_ms"] = percentile(take_ms, 0.5);
    }
    summary.reset();
    if (model_held) models::publish_model_catalog({});
    storage::testing::reset_settings_cell();
}

void BM_TalkReleaseToInsertion(benchmark::State& state) { release_to_insertion(state, false); }
BENCHMARK(BM_TalkReleaseToInsertion)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_TalkReleaseToInsertionWhileTheModelIsHeld(benchmark::State& state) { release_to_insertion(state, true); }
BENCHMARK(BM_TalkReleaseToInsertionWhileTheModelIsHeld)
    ->UseManualTime()
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);

}  // namespace
