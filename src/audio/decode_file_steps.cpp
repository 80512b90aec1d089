// The two steps after decoding a file: one loudness correction for the whole
// file, and the sealed copy of the original.

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <algorithm>
#include <cmath>
#include <optional>

#include "dovar/audio/decode.hpp"
#include "dovar/audio/level.hpp"
#include "dovar/storage/blob.hpp"

namespace dovar {
namespace {

// Measures the loudness of a whole file, applies a single gain to it, and copies the source file
// into blob storage. The measurement averages the energy of the frames above a threshold, so
// pauses do not pull the level down and inflate the gain. A source that was copied completely is
// entered in a mutex-guarded, process-wide set of paths that other code can query and edit.
constexpr std::size_t kLoudnessFrame = 1600;  // 0.1 s at 16 kHz
constexpr double kKeepAboveDb = -55.0;
constexpr double kTargetDb = -20.0;
constexpr float kMinFileGain = 0.5f;
constexpr float kMaxFileGain = 10.0f;
constexpr std::size_t kOriginalReadSize = 8192;

// Closes the descriptor on every return path; copying is deleted because two owners would close it
// twice.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const noexcept { return fd_; }

private:
    int fd_;
};

// The one gain of a file; none when no frame is loud enough to count.
std::optional<float> loudness_gain(std::span<const float> samples) noexcept {
    double kept_sum = 0.0;
    std::size_t kept = 0;
    for (std::size_t at = 0; at < samples.size(); at += kLoudnessFrame) {
        const auto frame = samples.subspan(at, std::min(kLoudnessFrame, samples.size() - at));
        double sum = 0.0;
        for (float x : frame) sum += static_cast<double>(x) * x;
        const double ms = sum / static_cast<double>(frame.size());
        // The negated comparisons also skip a NaN mean, and testing ms first keeps log10 away from
        // zero.
        if (!(ms > 0.0) || !(10.0 * std::log10(ms) > kKeepAboveDb)) continue;
        // Adds the frame's energy, not its mean, so a shorter last frame weighs only as much as
        // its length.
        kept_sum += sum;
        kept += frame.size();
    }
    if (kept == 0) return std::nullopt;
    const double ms = kept_sum / static_cast<double>(kept);
    const double level = ms > 0.0 ? 10.0 * std::log10(ms) : -120.0;
    // Amplitude gain, hence the division by 20: a level of -30 dB gives 10^(10/20), about 3.16. At
    // -50 dB the result is about 31.6 and is clamped to 10; at -10 dB it is about 0.32 and is
    // raised to 0.5.
    const auto gain = static_cast<float>(std::pow(10.0, (kTargetDb - level) / 20.0));
    return std::clamp(gain, kMinFileGain, kMaxFileGain);
}

}  // namespace

float file_loudness_gain(std::span<const float> samples) noexcept { return loudness_gain(samples).value_or(1.0f); }

void normalize_file_loudness(std::span<float> samples) noexcept {
    const auto gain = loudness_gain(samples);
    if (!gain) return;  // silence keeps its samples exactly
    // The gain can push peaks past full scale, for example 0.5 times 3.16 is 1.58, so each product
    // goes through the limiter.
    for (float& x : samples) x = soft_limit(*gain * x);
}

Status store_original_file(std::string_view recording_id, const std::filesystem::path& source) {
    const std::string extension = storage::audio_file_extension(source.string());
    const std::string_view mime = storage::audio_mime_for_extension(extension);
    auto folder = storage::stored_blob_dir(storage::BlobKind::Original, recording_id);
    if (!folder) return std::unexpected(folder.error());
    auto writer = storage::blob_writer_create(*folder, storage::BlobKind::Original, recording_id, mime, extension);
    if (!writer) return std::unexpected(writer.error());

    FileDescriptor fd(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(app_error_from_errno());
    std::array<std::uint8_t, kOriginalReadSize> piece{};
    for (;;) {
        const ssize_t got = ::read(fd.get(), piece.data(), piece.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            // Taken before the wipe, so that no later call can change errno first.
            auto error = app_error_from_errno();
            secure_zero(piece.data(), piece.size());
            return std::unexpected(error);
        }
        if (got == 0) break;
        if (auto written = storage::blob_writer_write(*writer, ByteSpan(piece.data(), static_cast<std::size_t>(got)));
            !written) {
            secure_zero(piece.data(), piece.size());
            return std::unexpected(written.error());
        }
    }
    // The buffer still holds audio from the last reads, so it is wiped here as on the error
    // returns.
    secure_zero(piece.data(), piece.size());
    auto finished = storage::blob_writer_finish(std::move(*writer), {});
    if (!finished) return std::unexpected(finished.error());
    // Reached only once the blob is finished, so a source whose copy failed is not listed.
    imported_source_files().add(canonical_or_given(source));
    return {};
}

void ImportedSourceFiles::add(const std::filesystem::path& path) {
    std::lock_guard lock(mutex_);
    paths_.insert(path);
}

bool ImportedSourceFiles::contains(const std::filesystem::path& path) const {
    std::lock_guard lock(mutex_);
    return paths_.contains(path);
}

bool ImportedSourceFiles::remove(const std::filesystem::path& path) {
    std::lock_guard lock(mutex_);
    return paths_.erase(path) > 0;
}

// Returns a copy, so callers can iterate without holding the lock while others add or remove
// paths.
std::vector<std::filesystem::path> ImportedSourceFiles::snapshot() const {
    std::lock_guard lock(mutex_);
    return {paths_.begin(), paths_.end()};
}

void ImportedSourceFiles::clear() {
    std::lock_guard lock(mutex_);
    paths_.clear();
}

ImportedSourceFiles& imported_source_files() {
    static ImportedSourceFiles files;
    return files;
}

// Resolution fails for a path that does not exist, for example; the path then comes back unchanged
// instead of raising an error. The set compares paths as passed in, so lookups need the same form
// that was added.
std::filesystem::path canonical_or_given(const std::filesystem::path& path) {
    std::error_code ec;
    auto resolved = std::filesystem::canonical(path, ec);
    return ec ? path : resolved;
}

}  // namespace dovar
