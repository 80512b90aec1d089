// Manual check of the real microphone: prints the input devices, then five
// seconds of level reports from the default device through the dictation
// capture chain.

#include <chrono>
#include <cstdio>
#include <thread>

#include "dovar/audio/capture.hpp"
#include "dovar/platform/audio_input.hpp"

// Level lines come from the callback while main only sleeps; the audio itself waits in the live
// channel and is counted after the capture has been stopped. A failed start ends the run with exit
// code 1 before any waiting.
int main() {
    using namespace dovar;

    const auto devices = list_input_devices();
    std::printf("%zu input device(s)\n", devices.size());
    for (const auto& device : devices) {
        std::printf("  %s%s\n", device.name.c_str(), device.is_default ? "  (default)" : "");
    }

    auto [live_tx, live_rx] = make_channel<LiveAudioMessage>();
    DictationCaptureStart start;
    start.live_audio = std::move(live_tx);
    start.level_sink = [](const CaptureLevel& level) {
        // The zone is wrapped in a std::string because %s needs a terminated C string; the
        // temporary lives until printf returns.
        std::printf("rms %7.1f dBFS  peak %7.1f dBFS  meter %.2f  %s\n", level.rms_dbfs, level.peak_dbfs,
                    level.meter, std::string(mic_level_zone(level.rms_dbfs, level.peak_dbfs)).c_str());
        // Without the flush, piped output could sit in the buffer instead of appearing live.
        std::fflush(stdout);
    };

    auto session = start_capture_thread(&capture_dictation_audio, std::move(start));
    if (!session) {
        std::printf("%s: %s\n", std::string(session.error().code).c_str(), session.error().message.c_str());
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(5));
    stop_capture(std::move(*session));

    std::size_t samples = 0;
    // The first empty result ends the count, so this runs after stop_capture; messages holding
    // something other than Samples add nothing.
    while (auto message = live_rx.try_recv()) {
        if (const auto* s = std::get_if<LiveAudioMessage::Samples>(&message->content)) samples += s->samples.size();
    }
    // For example, 80000 samples / 16000.0 prints 5.00 s.
    std::printf("%zu samples at 16 kHz (%.2f s)\n", samples, static_cast<double>(samples) / 16000.0);
    return 0;
}
