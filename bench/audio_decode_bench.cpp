// Decoding of imported audio, one hour of 44.1 kHz stereo MP3.
//
// Targets: decode_audio_file (decode, channel mean, streamed conversion to
// 16 kHz) runs at >= 70 % of the speed of a bare FFmpeg decode loop over the
// same file, measured in the same run ("vs_bare" >= 0.70); the peak resident
// memory grows by at most the 16 kHz output plus 64 MiB ("rss_ok" = 1).
// The file is made once by tools/make-audio-fixtures in the build folder.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include "dovar/audio/decode.hpp"

namespace {

const std::filesystem::path kHourMp3 = DOVAR_BENCH_HOUR_MP3;
const std::filesystem::path kFixtureScript = DOVAR_FIXTURE_SCRIPT;

bool ensure_hour_mp3() {
    if (std::filesystem::exists(kHourMp3)) return true;
    const std::string command = "'" + kFixtureScript.string() + "' --hour-mp3 '" + kHourMp3.string() + "'";
    return std::system(command.c_str()) == 0 && std::filesystem::exists(kHourMp3);
}

// kB figures of /proc/self/status.
long status_kb(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(key) + ":";
    while (std::getline(in, line)) {
        if (line.rfind(prefix, 0) == 0) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
    }
    return -1;
}

// Starts a new peak: the kernel sets VmHWM back to the current VmRSS.
void reset_peak_rss() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

// Every packet of the best audio stream through the decoder, frames dropped.
std::int64_t bare_decode(const std::filesystem::path& path) {
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) return -1;
    avformat_find_stream_info(format, nullptr);
    const AVCodec* codec = nullptr;
    const int track = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    AVCodecContext* decoder = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(decoder, format->streams[track]->codecpar);
    avcodec_open2(decoder, codec, nullptr);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    std::int64_t samples = 0;
    auto drain = [&] {
        while (avcodec_receive_frame(decoder, frame) == 0) {
            samples += frame->nb_samples;
            av_frame_unref(frame);
        }
    };
    while (av_read_frame(format, packet) >= 0) {
        if (packet->stream_index == track) avcodec_send_packet(decoder, packet);
        av_packet_unref(packet);
        drain();
    }
    avcodec_send_packet(decoder, nullptr);
    drain();
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&decoder);
    avformat_close_input(&format);
    return samples;
}

void BM_DecodeHourMp3(benchmark::State& state) {
    av_log_set_level(AV_LOG_QUIET);
    if (!ensure_hour_mp3()) {
        state.SkipWithError("the one-hour MP3 could not be made");
        return;
    }
    using clock = std::chrono::steady_clock;
    double bare_s = 0, ours_s = 0, growth_mib = 0, output_mib = 0;
    for (auto _ : state) {
        const auto b0 = clock::now();
        benchmark::DoNotOptimize(bare_decode(kHourMp3));
        bare_s = std::chrono::duration<double>(clock::now() - b0).count();

        reset_peak_rss();
        const long rss_before = status_kb("VmRSS");
        const auto t0 = clock::now();
        auto decoded = dovar::decode_audio_file(kHourMp3);
        ours_s = std::chrono::duration<double>(clock::now() - t0).count();
        state.SetIterationTime(ours_s);
        if (!decoded) {
            state.SkipWithError("decode failed");
            return;
        }
        growth_mib = static_cast<double>(status_kb("VmHWM") - rss_before) / 1024.0;
        output_mib = static_cast<double>(decoded->size() * sizeof(float)) / (1024.0 * 1024.0);
    }
    state.counters["bare_s"] = bare_s;
    state.counters["vs_bare"] = bare_s / ours_s;
    state.counters["output_MiB"] = output_mib;
    state.counters["rss_growth_MiB"] = growth_mib;
    state.counters["rss_ok"] = growth_mib <= output_mib + 64.0 ? 1 : 0;
}
BENCHMARK(BM_DecodeHourMp3)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
