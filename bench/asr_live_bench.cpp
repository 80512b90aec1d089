// The live worker's own cost: ten minutes of fixture speech in 480-sample
// chunks through live_asr_worker (chunk files on, the real silero detector, a
// recogniser that answers at once), against the bare detector calls over the
// same audio. Counter "overhead_pct": (worker − bare detector) / audio
// duration × 100; the target is at most 0.5. With DOVAR_TEST_MODELS naming a
// folder of installed models, one more benchmark per model reports "rtf".

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "dovar/asr/engine.hpp"
#include "dovar/asr/live.hpp"
#include "dovar/asr/session.hpp"
#include "dovar/platform/data_folder.hpp"
#include "dovar/platform/secret_store.hpp"
#include "dovar/storage/keychain.hpp"
#include "bench_data_folder.h"

#if DOVAR_HAVE_SHERPA
#include "dovar/asr/sherpa_engines.hpp"
#endif

namespace {

namespace fs = std::filesystem;
using namespace dovar;
using Clock = std::chrono::steady_clock;

#if DOVAR_HAVE_SHERPA

// Compares the live worker with the bare speech detector on the same audio, and measures real
// models where a folder of them is given. Samples come from fixture files that a script prepares
// on first use; a file that cannot be opened yields an empty vector, which both benchmarks report
// as an error. Times are taken by hand, so set-up and the comparison run stay out of the reported
// figure. A build without the recognition library keeps just a placeholder that reports why
// nothing was measured.
std::vector<float> read_f32(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<float> samples;
    if (!in) return samples;
    in.seekg(0, std::ios::end);
    const auto bytes = static_cast<std::size_t>(in.tellg());
    in.seekg(0);
    samples.resize(bytes / sizeof(float));
    in.read(reinterpret_cast<char*>(samples.data()), static_cast<std::streamsize>(samples.size() * sizeof(float)));
    return samples;
}

// The fixtures of the recognition tests, with the ten-minute file.
const fs::path& fixture_dir() {
    // The static makes the script run once per process, at the first request for a path. Its exit
    // status is not looked at; a missing file shows up later as empty samples. The single quotes
    // keep paths with blanks in one piece for the shell.
    static const fs::path dir = [] {
        const std::string command = std::string("sh '") + DOVAR_ASR_FIXTURE_SCRIPT + "' '" + DOVAR_ASR_FIXTURE_DIR +
                                    "' '" + DOVAR_SILERO_VAD_MODEL + "' --long >/dev/null";
        (void)std::system(command.c_str());
        return fs::path(DOVAR_ASR_FIXTURE_DIR);
    }();
    return dir;
}

std::string vad_model() { return (fixture_dir() / "modelle" / "silero-vad" / "silero_vad.onnx").string(); }

// Gives the same two words for any samples, so recognition adds almost nothing and the worker's
// time consists of session, detector and chunk file work.
class InstantRecognizer final : public asr::Recognizer {
public:
    Result<std::string> decode(std::span<const float>) override {
        return std::string(R"({"text":"eins zwei","tokens":["▁eins","▁zwei"],"timestamps":[0.1,0.5],"lang":"de"})");
    }
};

void BM_LiveWorkerOverhead(benchmark::State& state) {
    // Static, so the long file is read once even if the library calls this function again.
    static const std::vector<float> audio = read_f32(fixture_dir() / "speech_10min.f32");
    if (audio.empty()) {
        state.SkipWithError("no ten-minute fixture (tools/make-asr-fixtures.sh --long)");
        return;
    }
    const auto engines = asr::make_sherpa_engine_factory();
    asr::set_engine_factory(engines);
    // A data folder with a data key in memory, for the sealed chunk files.
    bench_support::BenchDataFolder scratch("dovar-asr-bench");
    const double audio_s = static_cast<double>(audio.size()) / asr::kSampleRate;
    double overhead_sum = 0;
    int runs = 0;
    for (auto _ : state) {
        // The bare detector over the same windows, taking each segment as the session does.
        auto detector = engines->create_detector(vad_model());
        if (!detector) {
            state.SkipWithError("the silero detector cannot be created");
            return;
        }
        const auto bare_start = Clock::now();
        std::size_t segments = 0;
        // Feeds whole windows only; a remainder shorter than one window is left out of the bare
        // run.
        for (std::size_t pos = 0; pos + asr::kVadWindowSamples <= audio.size(); pos += asr::kVadWindowSamples) {
            detector->accept_window(std::span(audio).subspan(pos, asr::kVadWindowSamples));
            // Finished segments are drained after each window, and front has to be read before pop
            // removes the segment.
            while (detector->has_segment()) {
                benchmark::DoNotOptimize(detector->front());
                detector->pop();
                ++segments;
            }
        }
        // Speech that is still open at the end becomes a segment only through the flush. Segments
        // drained after it are not part of the "segments" counter.
        detector->flush();
        while (detector->has_segment()) {
            benchmark::DoNotOptimize(detector->front());
            detector->pop();
        }
        const double bare = std::chrono::duration<double>(Clock::now() - bare_start).count();

        auto handle = std::make_shared<asr::RecognizerHandle>();
        handle->model_id = "instant";
        handle->vad_model_path = vad_model();
        handle->recognizer = std::make_unique<InstantRecognizer>();
        auto session = asr::create_asr_session(handle);
        if (!session) {
            state.SkipWithError("no session");
            return;
        }
        // Each round writes into its own folder, run-0, run-1 and so on, and deletes it at the
        // end, so no round meets chunk files of another.
        const fs::path folder = scratch.root() / "aufnahmen" / ("run-" + std::to_string(runs));
        fs::create_directories(folder);
        auto [tx, rx] = make_channel<LiveAudioMessage>();
        auto [reply_tx, reply_rx] = make_channel<LiveAsrResult>();
        // The whole recording is queued before the worker starts, so the measured time contains no
        // waiting for audio. The last chunk takes what is left: 1000 samples would give 480, 480
        // and 40.
        for (std::size_t pos = 0; pos < audio.size(); pos += 480) {
            const auto n = std::min<std::size_t>(480, audio.size() - pos);
            tx.send(LiveAudioMessage{LiveAudioMessage::Samples{std::vector<float>(audio.begin() + pos, audio.begin() + pos + n)}});
        }
        // Has to be queued last and before the call below: the worker runs on this same thread, so
        // nothing could send the end message once it has started.
        tx.send(LiveAudioMessage{LiveAudioMessage::Finish{std::move(reply_tx)}});
        const auto worker_start = Clock::now();
        live_asr_worker(*session, make_live_chunk_writer(folder), rx);
        const double worker = std::chrono::duration<double>(Clock::now() - worker_start).count();
        // The worker has already returned, so there is no need to wait for the reply.
        benchmark::DoNotOptimize(reply_rx.try_recv());
        // Only the worker's time is reported. The bare detector run and the queueing are part of
        // the loop but not of this figure.
        state.SetIterationTime(worker);
        // With 600 s of audio, a worker time of 5 s and a bare time of 4 s give 1 / 600 × 100,
        // about 0.17 percent.
        overhead_sum += (worker - bare) / audio_s * 100.0;
        ++runs;
        state.counters["segments"] = static_cast<double>(segments);
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
    // The lower bound of 1 avoids a division by zero when no round was completed.
    state.counters["overhead_pct"] = overhead_sum / std::max(runs, 1);
    state.counters["audio_s"] = audio_s;
    asr::set_engine_factory(nullptr);
}
BENCHMARK(BM_LiveWorkerOverhead)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// The family by the files a model folder holds.
std::optional<asr::RecognizerConfig> config_of(const fs::path& folder) {
    const auto file = [&](const char* name) { return (folder / name).string(); };
    asr::RecognizerConfig c;
    c.tokens = file("tokens.txt");
    c.num_threads = 4;
    if (fs::exists(folder / "model.int8.onnx")) {
        c.family = asr::ModelFamily::SenseVoice;
        c.model = file("model.int8.onnx");
    } else if (fs::exists(folder / "joiner.int8.onnx")) {
        // Must be tested before the encoder alone: a transducer folder holds an encoder and a
        // decoder too and would otherwise be taken for Whisper.
        c.family = asr::ModelFamily::Transducer;
        c.encoder = file("encoder.int8.onnx");
        c.decoder = file("decoder.int8.onnx");
        c.joiner = file("joiner.int8.onnx");
    } else if (fs::exists(folder / "encoder.int8.onnx")) {
        c.family = asr::ModelFamily::Whisper;
        c.encoder = file("encoder.int8.onnx");
        c.decoder = file("decoder.int8.onnx");
    } else {
        return std::nullopt;
    }
    // Every family needs the token table, so a folder without it gives no configuration and no
    // benchmark.
    if (!fs::exists(c.tokens)) return std::nullopt;
    return c;
}

void BM_ModelRtf(benchmark::State& state, asr::RecognizerConfig config) {
    static const std::vector<float> speech = read_f32(fixture_dir() / "speech_5s.f32");
    const auto engines = asr::make_sherpa_engine_factory();
    asr::set_engine_factory(engines);
    auto recognizer = engines->create_recognizer(config);
    if (!recognizer || speech.empty()) {
        state.SkipWithError("model or fixture unusable");
        return;
    }
    auto handle = std::make_shared<asr::RecognizerHandle>();
    handle->vad_model_path = vad_model();
    // The loaded model moves into the shared handle. Each round below opens a new session on it,
    // so loading is not timed and no session state carries over.
    handle->recognizer = std::move(recognizer);
    double rtf = 0;
    for (auto _ : state) {
        auto session = asr::create_asr_session(handle);
        if (!session) {
            state.SkipWithError("no session");
            return;
        }
        const auto start = Clock::now();
        // The speech goes in as one block. Finishing is timed as well, since recognition of the
        // remaining audio may fall there.
        benchmark::DoNotOptimize(asr::feed_asr_session(*session, speech));
        benchmark::DoNotOptimize(asr::finish_asr_session(*session));
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(seconds);
        // Processing time divided by audio time: 0.5 s for 5 s of speech gives 0.1. Each round
        // overwrites the value, so the counter shows the last one.
        rtf = seconds / (static_cast<double>(speech.size()) / asr::kSampleRate);
    }
    state.counters["rtf"] = rtf;
    asr::set_engine_factory(nullptr);
}

// Registers the model benchmarks while static objects are initialised, before main runs, so that
// the library already knows them when it selects what to run. Without the variable nothing is
// added.
const int registered_models = [] {
    const char* root = std::getenv("DOVAR_TEST_MODELS");
    if (!root) return 0;
    int n = 0;
    std::error_code ec;
    // A folder that cannot be opened sets ec and gives an empty range, so the program still
    // starts.
    for (const auto& entry : fs::directory_iterator(root, ec)) {
        if (auto config = config_of(entry.path())) {
            benchmark::RegisterBenchmark(("BM_ModelRtf/" + entry.path().filename().string()).c_str(), BM_ModelRtf,
                                         *config)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond)
                ->Iterations(2);
            ++n;
        }
    }
    return n;
}();

#else

void BM_LiveWorkerOverhead(benchmark::State& state) {
    // The loop below makes no pass after this call; the run lists the benchmark with the message
    // instead of a time.
    state.SkipWithError("built without the recognition library");
    for (auto _ : state) {
    }
}
BENCHMARK(BM_LiveWorkerOverhead);

#endif

}  // namespace
