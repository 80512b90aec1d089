/*
 * Turns an audio file into mono float samples at 16 kHz. decode_audio_file checks type and size,
 * then the extension picks the route: dss and ds2 go to the dictation library, the rest to FFmpeg.
 * On the FFmpeg route FrameToMono averages the channels of decoded frames, and MonoSink counts the
 * samples against the cap and hands them in batches to Converter, whose helper thread resamples
 * while the caller decodes on. The dictation route decodes in one call and resamples afterwards.
 * Findings such as an early end travel through the thread's chain of DecodeReportScope objects,
 * not through the result.
 */
#include "dovar/audio/decode.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <limits>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

#include <dlfcn.h>
#include <sys/mman.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include "dovar/audio/resampler.hpp"
#include "dovar/common/bytes.hpp"

namespace dovar {
namespace {

constexpr std::uint32_t kTargetRate = 16000;

// Only the containers the decoder is meant for: a playlist or concat list
// under an audio name must not lead FFmpeg to other files or the network.
constexpr const char* kFormatWhitelist = "mp3,aac,wav,flac,ogg,mov,mp4,m4a,matroska,webm";

AppError audio_error() { return app_error(ErrorCode::E_AUDIO_01); }

bool rate_usable(std::uint64_t rate) noexcept { return rate >= kDecodeMinRate && rate <= kDecodeMaxRate; }

// The cap in source samples: 10 seconds at 44100 Hz give 441000. The negated test also catches
// NaN, and products near 2^64 saturate, because converting an out-of-range double to an integer is
// undefined.
std::uint64_t cap_samples(std::uint32_t rate, double cap_seconds) noexcept {
    const double product = static_cast<double>(rate) * cap_seconds;
    if (!(product > 0.0)) return 0;
    if (product >= 1.8e19) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(product);
}

// The text after the last "." of the final component; empty without one.
std::string extension_of(const std::filesystem::path& path) {
    // Works on the name itself, so a file called just ".dss" has the extension "dss", where
    // std::filesystem would see none. A name ending in a dot gives an empty text.
    const std::string name = path.filename().string();
    const auto dot = name.rfind('.');
    return dot == std::string::npos ? std::string{} : name.substr(dot + 1);
}

bool is_dictation_extension(const std::filesystem::path& path) {
    std::string ext = extension_of(path);
    // Lowers ASCII letters only, so the result does not depend on the locale: "DS2" becomes "ds2".
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return ext == "dss" || ext == "ds2";
}

// The demuxers and decoders, with the hundred-odd codec libraries behind
// them, are opened on the first decode instead of at process start: loading
// them cost every start tens of milliseconds before main.
struct Demuxing {
    // Taking each type from the header's declaration keeps the pointers in step with the headers.
    // Functions of libavutil and libswresample are not in the table; they are called by their
    // plain names.
    decltype(&::avformat_alloc_context) avformat_alloc_context = nullptr;
    decltype(&::avformat_open_input) avformat_open_input = nullptr;
    decltype(&::avformat_find_stream_info) avformat_find_stream_info = nullptr;
    decltype(&::avformat_close_input) avformat_close_input = nullptr;
    decltype(&::av_find_best_stream) av_find_best_stream = nullptr;
    decltype(&::av_read_frame) av_read_frame = nullptr;
    decltype(&::avcodec_alloc_context3) avcodec_alloc_context3 = nullptr;
    decltype(&::avcodec_parameters_to_context) avcodec_parameters_to_context = nullptr;
    decltype(&::avcodec_open2) avcodec_open2 = nullptr;
    decltype(&::avcodec_send_packet) avcodec_send_packet = nullptr;
    decltype(&::avcodec_receive_frame) avcodec_receive_frame = nullptr;
    decltype(&::avcodec_free_context) avcodec_free_context = nullptr;
    decltype(&::av_packet_alloc) av_packet_alloc = nullptr;
    decltype(&::av_packet_unref) av_packet_unref = nullptr;
    decltype(&::av_packet_free) av_packet_free = nullptr;
};

// Null when the libraries of the version built against cannot be opened.
const Demuxing* demuxing() {
    // The static initialiser runs once, even with several threads decoding. A failure is
    // remembered too, so later decodes in the same process get null without another try. The
    // libraries are not closed again after success, which keeps the pointers valid.
    static const Demuxing* const loaded = []() -> const Demuxing* {
        // The major version in the name has to match the headers, since the code reads fields of
        // FFmpeg's structs directly and their layout may change between major versions.
        void* format = ::dlopen("libavformat.so." AV_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR), RTLD_NOW | RTLD_LOCAL);
        void* codec = ::dlopen("libavcodec.so." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR), RTLD_NOW | RTLD_LOCAL);
        if (format == nullptr || codec == nullptr) return nullptr;
        static Demuxing d;
        bool complete = true;
        auto take = [&complete](auto& fn, void* library, const char* name) {
            // One missing symbol makes the whole table unusable, so callers test the table pointer
            // once and not each function.
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(library, name));
            complete = complete && fn != nullptr;
        };
        take(d.avformat_alloc_context, format, "avformat_alloc_context");
        take(d.avformat_open_input, format, "avformat_open_input");
        take(d.avformat_find_stream_info, format, "avformat_find_stream_info");
        take(d.avformat_close_input, format, "avformat_close_input");
        take(d.av_find_best_stream, format, "av_find_best_stream");
        take(d.av_read_frame, format, "av_read_frame");
        take(d.avcodec_alloc_context3, codec, "avcodec_alloc_context3");
        take(d.avcodec_parameters_to_context, codec, "avcodec_parameters_to_context");
        take(d.avcodec_open2, codec, "avcodec_open2");
        take(d.avcodec_send_packet, codec, "avcodec_send_packet");
        take(d.avcodec_receive_frame, codec, "avcodec_receive_frame");
        take(d.avcodec_free_context, codec, "avcodec_free_context");
        take(d.av_packet_alloc, codec, "av_packet_alloc");
        take(d.av_packet_unref, codec, "av_packet_unref");
        take(d.av_packet_free, codec, "av_packet_free");
        return complete ? &d : nullptr;
    }();
    return loaded;
}

void silence_ffmpeg() {
    // The log level is global to FFmpeg, so this affects its other users in the process as well.
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

// These deleters let unique_ptr own FFmpeg objects. The free functions want the address of a
// pointer, which they set to null; here that is the by-value parameter. The ones that go through
// demuxing() do not test it, because such an object can only exist after the table was loaded.
struct FormatCloser {
    void operator()(AVFormatContext* c) const noexcept { demuxing()->avformat_close_input(&c); }
};
struct CodecCloser {
    void operator()(AVCodecContext* c) const noexcept { demuxing()->avcodec_free_context(&c); }
};
struct PacketCloser {
    void operator()(AVPacket* p) const noexcept { demuxing()->av_packet_free(&p); }
};
struct FrameCloser {
    void operator()(AVFrame* f) const noexcept { av_frame_free(&f); }
};
struct SwrCloser {
    void operator()(SwrContext* s) const noexcept { swr_free(&s); }
};
struct DictCloser {
    void operator()(AVDictionary* d) const noexcept { av_dict_free(&d); }
};

// Room for the whole result at once. Hours of audio are hundreds of MiB
// written once; on huge pages that costs a fraction of the page faults.
void reserve_result(std::vector<float>& out, std::size_t samples) {
    if (samples == 0) return;
    out.reserve(samples);
    // Only whole 2 MiB pages inside the buffer can be huge, so the start is rounded up and the end
    // down. A buffer from 1 MiB to 6 MiB gets the advice for 2 to 6 MiB; one from 1 MiB to 1.5 MiB
    // has no whole page and is left alone. The advice comes before the first write, when the pages
    // are not yet touched. Its result is ignored, as the buffer works without it.
    constexpr std::uintptr_t kHuge = 2u << 20;
    const auto begin = reinterpret_cast<std::uintptr_t>(out.data());
    const std::uintptr_t end = begin + samples * sizeof(float);
    const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
    const std::uintptr_t last = end & ~(kHuge - 1);
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

// Converts mono batches to 16 kHz on a helper thread while the caller keeps
// decoding: the converter costs about as much as decoding an MP3, so running
// the two side by side nearly halves the time of a long file. At most a few
// batches wait, so memory stays at the 16 kHz result plus those. Batches are
// converted in order, exactly as one thread would.
class Converter {
public:
    // Must stay a multiple of the step: convert() handles a remainder only in the last batch and
    // would lose it in the others.
    static constexpr std::size_t kBatch = 16 * kDecodeResampleStep;
    static constexpr std::size_t kMaxWaiting = 8;

    Converter(Resampler16k resampler, std::size_t reserve) : resampler_(std::move(resampler)) {
        reserve_result(out_, reserve);
        // Started last, when the members that run() uses are in place. From here until the join,
        // out_ and resampler_ belong to the helper.
        thread_ = std::thread([this] { run(); });
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;
    ~Converter() {
        {
            std::lock_guard lock(mutex_);
            // Reached with a running helper when the decode gives up early. closed_ wakes a helper
            // that waits on an empty queue, and abandoned_ makes it leave without converting what
            // is still queued. A conversion already under way finishes before the join returns.
            abandoned_ = true;
            closed_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

    // Full steps only, except for the last batch. False once conversion failed.
    bool submit(std::vector<float> batch, bool last) {
        std::unique_lock lock(mutex_);
        // Holds the decoding thread back while kMaxWaiting batches are queued. The failed_ part is
        // needed because a helper that failed no longer empties the queue, and the caller would
        // wait for ever.
        changed_.wait(lock, [&] { return waiting_.size() < kMaxWaiting || failed_; });
        if (failed_) return false;
        waiting_.push_back(std::move(batch));
        // Set under the same lock as the push, so the helper cannot see the final batch without
        // also seeing that it is the last. Nothing may be submitted after it.
        if (last) closed_ = true;
        lock.unlock();
        changed_.notify_all();
        return true;
    }

    // An empty batch with room for kBatch frames, a spent one when there is
    // one: fresh 64 KiB buffers per batch kept the allocator trimming and
    // re-faulting its heap.
    std::vector<float> empty_batch() {
        std::vector<float> batch;
        {
            std::lock_guard lock(mutex_);
            if (!spare_.empty()) {
                batch = std::move(spare_.back());
                spare_.pop_back();
            }
        }
        // Clearing keeps the capacity, so for a spent batch the reserve below does not allocate.
        batch.clear();
        batch.reserve(kBatch);
        return batch;
    }

    Result<std::vector<float>> finish() {
        // The join makes it possible to read failed_ and out_ without the lock. The last batch
        // must have been submitted before, or the helper never ends. The result is moved out, so
        // this works once.
        thread_.join();
        if (failed_) return std::unexpected(audio_error());
        return std::move(out_);
    }

private:
    void run() {
        for (;;) {
            std::vector<float> batch;
            bool last = false;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return !waiting_.empty() || closed_; });
                // Tested before taking a batch, so an abandoned queue is dropped. An empty queue
                // here means closed_ was set.
                if (abandoned_ || waiting_.empty()) return;
                batch = std::move(waiting_.front());
                waiting_.pop_front();
                // With three batches queued and closed_ set, the first two pops leave something
                // waiting and give false; the third empties the queue and gives true, which brings
                // in the tail step.
                last = closed_ && waiting_.empty();
            }
            // A submit() may be waiting for the slot just freed. The conversion that follows runs
            // without the lock, so the decoder can go on queueing.
            changed_.notify_all();
            if (!convert(batch, last)) {
                std::lock_guard lock(mutex_);
                failed_ = true;
                changed_.notify_all();
                return;
            }
            if (last) return;
            std::lock_guard lock(mutex_);
            // The batch goes back for empty_batch() to reuse. The limit keeps the store of spent
            // buffers from growing.
            if (spare_.size() < kMaxWaiting) spare_.push_back(std::move(batch));
        }
    }

    // Cuts the batch into steps of the size the resampler was made for. With a step of 1024, a
    // last batch of 2500 frames gives two steps and a tail of 452. The tail call is made even when
    // nothing is left over. Any failure ends the whole conversion, as a missing piece would shift
    // all later audio.
    bool convert(std::span<const float> batch, bool last) {
        std::size_t at = 0;
        for (; at + kDecodeResampleStep <= batch.size(); at += kDecodeResampleStep) {
            auto part = resample_chunk(resampler_, batch.subspan(at, kDecodeResampleStep));
            if (!part) return false;
            append(*part);
        }
        if (last) {
            auto part = resample_tail(resampler_, batch.subspan(at));
            if (!part) return false;
            append(*part);
        }
        return true;
    }

    void append(const std::vector<float>& part) {
        // Grow in eighths rather than doubling: the result is the one large
        // allocation of a decode.
        if (out_.size() + part.size() > out_.capacity()) {
            // A full buffer of 8000000 samples grows to 9065536: an eighth more plus 65536. The
            // max covers a part that is larger than that growth, and the fixed amount gets an
            // empty buffer going.
            out_.reserve(std::max(out_.size() + part.size(), out_.capacity() + out_.capacity() / 8 + 65536));
        }
        out_.insert(out_.end(), part.begin(), part.end());
    }

    Resampler16k resampler_;
    std::vector<float> out_;  // the helper's until finish()
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::vector<float>> waiting_;
    std::vector<std::vector<float>> spare_;
    bool closed_ = false;
    bool abandoned_ = false;
    bool failed_ = false;
    std::thread thread_;
};

// Mono samples at the source rate on their way to 16 kHz, counted against
// the cap as they arrive.
class MonoSink {
public:
    MonoSink(std::uint32_t rate, std::uint64_t cap) : rate_(rate), cap_(cap) {}

    // Must be called once before add(), since it decides whether a converter exists. An expected
    // count of 0 means unknown and reserves nothing.
    Status start(std::uint64_t expected_source_samples) {
        std::size_t reserve = 0;
        if (expected_source_samples > 0) {
            const std::uint64_t n = std::min(expected_source_samples, cap_);
            // The expected output plus 2 percent and four steps of slack. With a step of 1024, one
            // minute at 48000 Hz is 2880000 samples in, 960000 out, and 983296 reserved. A size of
            // 4.0e9 or more is taken as no guess at all, so a wild duration in a header cannot ask
            // for a giant block.
            const double out = static_cast<double>(n) * kTargetRate / rate_ * 1.02 + 4 * kDecodeResampleStep;
            if (out < 4.0e9) reserve = static_cast<std::size_t>(out);
        }
        // Audio already at the target rate needs neither a resampler nor a helper thread; add()
        // then writes straight to out_.
        if (rate_ == kTargetRate) {
            reserve_result(out_, reserve);
            return {};
        }
        auto made = make_resampler_16k(rate_, kDecodeResampleStep);
        if (!made) return std::unexpected(audio_error());
        converter_.emplace(std::move(*made), reserve);
        batch_.reserve(Converter::kBatch);
        return {};
    }

    bool full() const noexcept { return taken_ >= cap_; }
    std::uint64_t taken() const noexcept { return taken_; }

    // Appends what fits under the cap.
    Status add(std::span<const float> mono) {
        // taken_ never passes cap_, so this cannot wrap. With a cap of 441000 and 440000 taken, a
        // frame of 1152 adds 1000 samples and full() turns true. The cap counts source samples,
        // not 16 kHz ones.
        const std::uint64_t room = cap_ - taken_;
        if (mono.size() > room) mono = mono.first(static_cast<std::size_t>(room));
        taken_ += mono.size();
        if (!converter_) {
            out_.insert(out_.end(), mono.begin(), mono.end());
            return {};
        }
        while (!mono.empty()) {
            // Frames and batches do not line up. With 16000 of 16384 places filled, a frame of
            // 1152 gives 384 to this batch, which is submitted, and the other 768 start the next
            // one.
            const std::size_t take = std::min(Converter::kBatch - batch_.size(), mono.size());
            batch_.insert(batch_.end(), mono.begin(), mono.begin() + static_cast<std::ptrdiff_t>(take));
            mono = mono.subspan(take);
            if (batch_.size() == Converter::kBatch) {
                // The exchange puts a recycled buffer in batch_ before the full one is handed
                // over, so batch_ stays usable. submit() may block here until the helper catches
                // up.
                if (!converter_->submit(std::exchange(batch_, converter_->empty_batch()), false)) {
                    return std::unexpected(audio_error());
                }
            }
        }
        return {};
    }

    Result<std::vector<float>> finish() {
        if (!converter_) return std::move(out_);
        // The rest: its full steps, then the 0..1023 frames of the tail.
        if (!converter_->submit(std::move(batch_), true)) return std::unexpected(audio_error());
        return converter_->finish();
    }

private:
    std::uint32_t rate_;
    std::uint64_t cap_;
    std::uint64_t taken_ = 0;
    std::optional<Converter> converter_;
    std::vector<float> batch_;
    std::vector<float> out_;  // 16 kHz sources only
};

// Converts one decoded frame to interleaved floats in its own layout and
// averages the channels.
class FrameToMono {
public:
    Status convert(const AVFrame& frame, std::vector<float>& mono) {
        // A frame that states no channels is read as mono, which also keeps the mean from dividing
        // by zero.
        const int channels = std::max(frame.ch_layout.nb_channels, 1);
        // Float samples need no conversion: the same mean straight from the
        // frame, without the interleaving copy.
        if (frame.format == AV_SAMPLE_FMT_FLTP || frame.format == AV_SAMPLE_FMT_FLT) {
            mean_of_floats(frame, channels, mono);
            return {};
        }
        // The converter is kept from frame to frame and rebuilt when the sample format, rate or
        // layout changes within the stream.
        if (!swr_ || frame.format != in_format_ || frame.sample_rate != in_rate_ ||
            av_channel_layout_compare(&frame.ch_layout, &in_layout_) != 0) {
            if (!reset(frame)) return std::unexpected(audio_error());
        }
        const auto count = static_cast<std::size_t>(frame.nb_samples);
        interleaved_.resize(count * static_cast<std::size_t>(channels));
        auto* out = reinterpret_cast<std::uint8_t*>(interleaved_.data());
        // Input and output rates are equal, so the output needs no more than nb_samples per
        // channel. extended_data is used because the fixed data array has no room for planar audio
        // with more than eight channels.
        const int got = swr_convert(swr_.get(), &out, frame.nb_samples,
                                    const_cast<const std::uint8_t**>(frame.extended_data), frame.nb_samples);
        if (got < 0) return std::unexpected(audio_error());
        const auto frames = static_cast<std::size_t>(got);
        mono.resize(frames);
        const float* x = interleaved_.data();
        if (channels == 1) {
            std::copy_n(x, frames, mono.data());
        } else {
            const auto n = static_cast<float>(channels);
            for (std::size_t i = 0; i < frames; ++i) {
                float sum = 0.0f;
                for (int c = 0; c < channels; ++c) sum += x[c];
                mono[i] = sum / n;
                x += channels;
            }
        }
        return {};
    }

    // A custom channel layout can own heap memory, which a plain destructor would leak.
    ~FrameToMono() { av_channel_layout_uninit(&in_layout_); }

private:
    // Packed samples (FLT) lie interleaved in plane 0, while planar ones (FLTP) have one plane per
    // channel. Channels of 0.25, 0.5, 0.5 and 0.75 give 2.0 / 4 = 0.5. A negative sample count
    // gives an empty result.
    static void mean_of_floats(const AVFrame& frame, int channels, std::vector<float>& mono) {
        const auto frames = static_cast<std::size_t>(std::max(frame.nb_samples, 0));
        mono.resize(frames);
        float* dst = mono.data();
        if (frame.format == AV_SAMPLE_FMT_FLT) {
            const auto* x = reinterpret_cast<const float*>(frame.extended_data[0]);
            if (channels == 1) {
                std::copy_n(x, frames, dst);
                return;
            }
            const auto n = static_cast<float>(channels);
            for (std::size_t i = 0; i < frames; ++i) {
                float sum = 0.0f;
                for (int c = 0; c < channels; ++c) sum += x[c];
                dst[i] = sum / n;
                x += channels;
            }
            return;
        }
        const auto* first = reinterpret_cast<const float*>(frame.extended_data[0]);
        if (channels == 1) {
            std::copy_n(first, frames, dst);
            return;
        }
        // The sums come out in the same order as over interleaved samples
        // (from 0, as there). Halving is exact, so stereo multiplies.
        if (channels == 2) {
            const auto* second = reinterpret_cast<const float*>(frame.extended_data[1]);
            for (std::size_t i = 0; i < frames; ++i) dst[i] = (0.0f + first[i] + second[i]) * 0.5f;
            return;
        }
        // Goes plane by plane, which reads memory in order, yet still adds the channels of each
        // sample from first to last, so the rounding matches the interleaved loop. Starting with
        // 0.0f turns a negative zero into a plain one, as that loop does.
        for (std::size_t i = 0; i < frames; ++i) dst[i] = 0.0f + first[i];
        for (int c = 1; c < channels; ++c) {
            const auto* x = reinterpret_cast<const float*>(frame.extended_data[c]);
            for (std::size_t i = 0; i < frames; ++i) dst[i] += x[i];
        }
        const auto n = static_cast<float>(channels);
        for (std::size_t i = 0; i < frames; ++i) dst[i] /= n;
    }

    bool reset(const AVFrame& frame) {
        // Dropped first, so after a failure swr_ is null and the next frame tries again instead of
        // using a converter for the old format.
        swr_.reset();
        av_channel_layout_uninit(&in_layout_);
        if (av_channel_layout_copy(&in_layout_, &frame.ch_layout) < 0) return false;
        if (in_layout_.nb_channels <= 0) av_channel_layout_default(&in_layout_, 1);
        SwrContext* raw = nullptr;
        // Output in the same layout and rate: only the sample format changes,
        // so no downmix matrix is involved.
        if (swr_alloc_set_opts2(&raw, &in_layout_, AV_SAMPLE_FMT_FLT, frame.sample_rate, &in_layout_,
                                static_cast<AVSampleFormat>(frame.format), frame.sample_rate, 0, nullptr) < 0) {
            return false;
        }
        // Owned before swr_init, so a failed init frees it. The remembered format and rate change
        // only after success.
        swr_.reset(raw);
        if (swr_init(raw) < 0) {
            swr_.reset();
            return false;
        }
        in_format_ = frame.format;
        in_rate_ = frame.sample_rate;
        return true;
    }

    std::unique_ptr<SwrContext, SwrCloser> swr_;
    AVChannelLayout in_layout_{};
    int in_format_ = -1;
    int in_rate_ = 0;
    std::vector<float> interleaved_;
};

// The innermost scope of this thread; outer_ links lead to the enclosing ones. The notes must
// therefore be made on the thread that asked for the decode, not on the resampling helper.
thread_local DecodeReportScope* t_report = nullptr;

}  // namespace

void note_ended_early(std::uint64_t ms) {
    // Walks outwards so nested scopes all learn of it, and does nothing without a scope. A later
    // early end replaces the earlier value, while damaged spans add up.
    for (DecodeReportScope* r = t_report; r != nullptr; r = r->outer_) r->ended_early_ms_ = ms;
}

void note_damaged_audio(DecodedSpan span) {
    for (DecodeReportScope* r = t_report; r != nullptr; r = r->outer_) r->damaged_.push_back(span);
}

void note_qp_mode() {
    for (DecodeReportScope* r = t_report; r != nullptr; r = r->outer_) r->qp_mode_ = true;
}

namespace {

Result<std::vector<float>> decode_media_file(const std::filesystem::path& path, const DecodeSetup& setup) {
    // Step 8: the file must open for reading before FFmpeg sees it.
    {
        std::ifstream probe(path, std::ios::binary);
        if (!probe) {
            // Read at once, before another call can change it. If the stream left no errno, EIO
            // stands in, since a code of 0 would read as success.
            const int err = errno;
            return std::unexpected(app_error_from_io(std::error_code(err != 0 ? err : EIO, std::generic_category())));
        }
    }
    const Demuxing* const lib = demuxing();
    if (lib == nullptr) return std::unexpected(audio_error());
    silence_ffmpeg();

    AVDictionary* raw_options = nullptr;
    av_dict_set(&raw_options, "protocol_whitelist", "file", 0);
    av_dict_set(&raw_options, "format_whitelist", kFormatWhitelist, 0);
    std::unique_ptr<AVDictionary, DictCloser> options(raw_options);

    // "file:" keeps a name with a colon from being read as another protocol.
    const std::string url = "file:" + path.string();
    AVFormatContext* raw_format = lib->avformat_alloc_context();
    if (raw_format == nullptr) return std::unexpected(audio_error());
    // avformat_open_input takes the entries it knows and puts a new dictionary with the leftovers
    // in the pointer. Ownership is given up for the call and taken back after it, on failure too.
    raw_options = options.release();
    const int opened = lib->avformat_open_input(&raw_format, url.c_str(), nullptr, &raw_options);
    options.reset(raw_options);
    if (opened < 0) return std::unexpected(audio_error());  // frees the context itself
    std::unique_ptr<AVFormatContext, FormatCloser> format(raw_format);

    if (lib->avformat_find_stream_info(format.get(), nullptr) < 0) return std::unexpected(audio_error());

    const AVCodec* codec = nullptr;
    // Also picks the decoder for the chosen track. The index is needed later to skip packets of
    // other tracks, such as video.
    const int track = lib->av_find_best_stream(format.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    if (track < 0) return std::unexpected(audio_error());
    const AVStream* stream = format->streams[track];
    const AVCodecParameters* par = stream->codecpar;
    if (par->sample_rate <= 0 || !rate_usable(static_cast<std::uint64_t>(par->sample_rate))) {
        return std::unexpected(audio_error());
    }
    const int stated_channels = par->ch_layout.nb_channels;
    // A count of 0 passes here; drain() checks the channels again on each decoded frame.
    if (stated_channels < 0 || stated_channels > kDecodeMaxChannels) return std::unexpected(audio_error());
    const auto rate = static_cast<std::uint32_t>(par->sample_rate);

    if (codec == nullptr) return std::unexpected(audio_error());
    std::unique_ptr<AVCodecContext, CodecCloser> decoder(lib->avcodec_alloc_context3(codec));
    // The parameters have to be copied before the open, as many decoders set themselves up from
    // the header data they carry.
    if (!decoder || lib->avcodec_parameters_to_context(decoder.get(), par) < 0 ||
        lib->avcodec_open2(decoder.get(), codec, nullptr) < 0) {
        return std::unexpected(audio_error());
    }

    // For the reservation of the result; a wrong guess only costs a regrowth.
    std::uint64_t expected = 0;
    // The stream's duration counts in time_base units: 10000 units of 1/1000 s at 44100 Hz are
    // 441000 samples. Failing that, the container's duration in microseconds serves. An unknown
    // duration is negative in FFmpeg and fails both tests, which leaves 0. The figure is used
    // again for the ended-early test below.
    if (stream->duration > 0 && stream->time_base.den > 0) {
        expected = static_cast<std::uint64_t>(static_cast<double>(stream->duration) * av_q2d(stream->time_base) * rate);
    } else if (format->duration > 0) {
        expected = static_cast<std::uint64_t>(static_cast<double>(format->duration) / AV_TIME_BASE * rate);
    }

    MonoSink sink(rate, cap_samples(rate, setup.cap_seconds));
    if (auto started = sink.start(expected); !started) return std::unexpected(started.error());

    std::unique_ptr<AVPacket, PacketCloser> packet(lib->av_packet_alloc());
    std::unique_ptr<AVFrame, FrameCloser> frame(av_frame_alloc());
    if (!packet || !frame) return std::unexpected(audio_error());
    FrameToMono to_mono;
    std::vector<float> mono;

    // Takes every frame the decoder has ready. False: stop reading.
    std::optional<AppError> fatal;
    bool decoder_failed = false;
    auto drain = [&]() -> bool {
        for (;;) {
            const int r = lib->avcodec_receive_frame(decoder.get(), frame.get());
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
            // Damaged data ends this round only; the caller goes on with the next packet.
            if (r == AVERROR_INVALIDDATA) return true;
            if (r < 0) {
                decoder_failed = true;
                return false;
            }
            // The converter, the cap and the times are all set up for one rate, so a change of
            // rate within the file cannot be carried on.
            const bool bad = frame->ch_layout.nb_channels > kDecodeMaxChannels || frame->sample_rate != par->sample_rate;
            if (bad) {
                fatal = audio_error();
                av_frame_unref(frame.get());
                return false;
            }
            auto converted = to_mono.convert(*frame, mono);
            av_frame_unref(frame.get());
            if (!converted) {
                fatal = converted.error();
                return false;
            }
            if (auto added = sink.add(mono); !added) {
                fatal = added.error();
                return false;
            }
            if (sink.full()) return false;
        }
    };

    bool reading = true;
    bool read_failed = false;
    while (reading) {
        if (const int r = lib->av_read_frame(format.get(), packet.get()); r < 0) {
            // The end of the file is the normal way out. Other read errors are remembered, but the
            // decoder is still flushed below.
            read_failed = r != AVERROR_EOF;
            break;
        }
        if (packet->stream_index != track) {
            lib->av_packet_unref(packet.get());
            continue;
        }
        const int sent = lib->avcodec_send_packet(decoder.get(), packet.get());
        // The packet can go at once whatever the outcome, because the decoder keeps its own
        // reference to the data. Without this, packets would pile up.
        lib->av_packet_unref(packet.get());
        if (sent == AVERROR_INVALIDDATA) continue;  // a damaged packet costs only itself
        if (sent < 0 && sent != AVERROR(EAGAIN)) {
            decoder_failed = true;  // keep what was decoded so far
            break;
        }
        reading = drain();
    }
    if (fatal) return std::unexpected(*fatal);
    // A null packet tells the decoder that no more input comes, and it then releases the frames it
    // held back. This is skipped when the cap is reached, as they would be cut off anyway.
    if (!sink.full() && !decoder_failed && lib->avcodec_send_packet(decoder.get(), nullptr) >= 0) {
        drain();
        if (fatal) return std::unexpected(*fatal);
    }
    if (sink.taken() == 0) return std::unexpected(audio_error());
    // Ended early: the decoder or the reader gave up, or the audio falls
    // short of what the container states, by more than a packet's worth.
    if (!sink.full()) {
        // The allowed shortfall is a quarter second or 2 percent, whichever is larger. One minute
        // at 44100 Hz expects 2646000 samples and allows 52920; five seconds expect 220500 and
        // allow 11025. Reaching the cap is a wanted stop and is not reported.
        const std::uint64_t slack = std::max<std::uint64_t>(rate / 4, expected / 50);
        if (decoder_failed || read_failed || (expected > 0 && sink.taken() + slack < expected)) {
            note_ended_early(sink.taken() * 1000 / rate);
        }
    }
    return sink.finish();
}

Result<std::vector<float>> decode_dictation_file(const std::filesystem::path& path, const SecureString* password,
                                                 const DictationDeviceLibrary& device, const DecodeSetup& setup) {
    // Asked before decoding, so an encrypted file without a password gets its own error code,
    // E_AUDIO_02, and the library is not tried.
    auto encrypted = check_dictation_file_encrypted(path, device);
    if (!encrypted) return std::unexpected(encrypted.error());
    if (*encrypted && (password == nullptr || password->empty())) return fail(ErrorCode::E_AUDIO_02);

    std::optional<std::span<const std::uint8_t>> bytes;
    if (password != nullptr) bytes = as_bytes(password->view());
    auto decoded = device.dss_decode_file(path, bytes);
    if (!decoded) {
        std::string text = device.fmt_dss_error(decoded.error());
        std::transform(text.begin(), text.end(), text.begin(),
                       [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
        // The message text is what tells a password problem from other failures here, so this
        // depends on the library's wording. The text is wiped before it is released.
        const bool password_problem = text.find("password") != std::string::npos;
        zeroize_free_bytes(text);
        return fail(password_problem ? ErrorCode::E_AUDIO_03 : ErrorCode::E_AUDIO_01);
    }
    if (!rate_usable(decoded->sample_rate)) return fail(ErrorCode::E_AUDIO_01);
    const std::uint64_t cap = cap_samples(decoded->sample_rate, setup.cap_seconds);
    // The cap is applied before resampling, in source samples. The damaged spans below are cut to
    // this same count.
    const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(decoded->samples.size(), cap));
    std::vector<float> samples(count);
    // The library's samples are on the 16-bit scale.
    for (std::size_t i = 0; i < count; ++i) samples[i] = static_cast<float>(decoded->samples[i] / 32768.0);
    decoded->samples = {};
    auto resampled = resample_to_16k(samples, decoded->sample_rate);
    if (!resampled) return resampled;
    // Notes are made only after resampling worked, so a failed decode leaves none from here.
    if (decoded->format == kDssFormatQp || decoded->format == kDssFormatQpFormat7) note_qp_mode();
    const double rate = decoded->sample_rate;
    for (const DssSampleSpan& span : decoded->damaged) {
        // Only what the cap kept.
        if (span.first_sample >= count) break;
        // With 160000 samples kept at 16000 Hz, a span of 16000 from sample 152000 is cut to 8000
        // and reported as starting at 9.5 s and lasting 0.5 s.
        const std::uint64_t length = std::min<std::uint64_t>(span.samples, count - span.first_sample);
        note_damaged_audio({static_cast<double>(span.first_sample) / rate, static_cast<double>(length) / rate});
    }
    return resampled;
}

}  // namespace

// Scopes form a stack per thread, so they must end in reverse order on the thread that made them.
DecodeReportScope::DecodeReportScope() : outer_(t_report) { t_report = this; }
DecodeReportScope::~DecodeReportScope() { t_report = outer_; }

Result<std::vector<float>> decode_audio_file(const std::filesystem::path& path, const SecureString* password) {
    return decode_audio_file(path, password, DecodeSetup{});
}

Result<std::vector<float>> decode_audio_file(const std::filesystem::path& path, const SecureString* password,
                                             const DecodeSetup& setup) {
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (ec) return std::unexpected(app_error_from_io(ec));
    // A folder or device has no audio to give.
    if (!std::filesystem::is_regular_file(status)) return fail(ErrorCode::E_AUDIO_01);
    // Checked before any content is read, because the dictation route loads the whole file into
    // memory.
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    if (ec) return std::unexpected(app_error_from_io(ec));
    if (size > kDecodeMaxFileBytes) return fail(ErrorCode::E_AUDIO_01);

    if (is_dictation_extension(path)) {
        if (setup.device != nullptr) return decode_dictation_file(path, password, *setup.device, setup);
        const auto device = dictation_device_library();
        return decode_dictation_file(path, password, *device, setup);
    }
    return decode_media_file(path, setup);
}

Result<std::vector<float>> resample_to_16k(std::span<const float> samples, std::uint32_t rate) {
    if (rate == kTargetRate) return std::vector<float>(samples.begin(), samples.end());
    auto made = make_resampler_16k(rate, kDecodeResampleStep);
    if (!made) return fail(ErrorCode::E_AUDIO_01);
    std::vector<float> out;
    // The product is formed in 64 bits: 441000 samples at 44100 Hz times 16000 is about 7.1e9, too
    // much for 32 bits, and gives 160000. The extra step leaves room for the tail.
    out.reserve(static_cast<std::size_t>(static_cast<std::uint64_t>(samples.size()) * kTargetRate / rate) +
                kDecodeResampleStep);
    std::size_t at = 0;
    for (; at + kDecodeResampleStep <= samples.size(); at += kDecodeResampleStep) {
        auto part = resample_chunk(*made, samples.subspan(at, kDecodeResampleStep));
        if (!part) return fail(ErrorCode::E_AUDIO_01);
        out.insert(out.end(), part->begin(), part->end());
    }
    // What is left is shorter than one step and may be empty; the tail call is made either way.
    auto tail = resample_tail(*made, samples.subspan(at));
    if (!tail) return fail(ErrorCode::E_AUDIO_01);
    out.insert(out.end(), tail->begin(), tail->end());
    return out;
}

Result<bool> check_dictation_file_encrypted(const std::filesystem::path& path) {
    return check_dictation_file_encrypted(path, *dictation_device_library());
}

Result<bool> check_dictation_file_encrypted(const std::filesystem::path& path, const DictationDeviceLibrary& device) {
    // Other kinds of file are answered without being opened.
    if (!is_dictation_extension(path)) return false;
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(ErrorCode::E_AUDIO_01);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return fail(ErrorCode::E_AUDIO_01);
    // A file the library does not recognise is an error, not a plain "not encrypted".
    if (device.dss_detect_format(bytes) == kDssFormatUnknown) return fail(ErrorCode::E_AUDIO_01);
    const bool magic = bytes.size() >= 4 && bytes[0] == 0x03 && bytes[1] == 'e' && bytes[2] == 'n' && bytes[3] == 'c';
    if (!magic) return false;
    // Any key-mode word (offset 326) means encrypted, but it must be there.
    if (bytes.size() < 328) return fail(ErrorCode::E_AUDIO_01);
    return true;
}

}  // namespace dovar
