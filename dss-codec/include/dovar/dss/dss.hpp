#pragma once
// Decoding of dictation-device files (DSS SP, DS2 SP, DS2 QP in both layouts,
// Grundig SP, password-protected DS2) into mono samples on the 16-bit scale.
// No third-party types in this header: the library also builds
// with clang 14 against libstdc++ 12, where <expected> is not available, so it
// carries a small result type of its own.

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

namespace dovar::dss {

enum class DssFormat : std::uint8_t {
    DssSp = 0,
    Ds2Sp = 1,
    Ds2Qp = 2,
    Ds2QpFormat7 = 3,
    GrundigSp = 4,
    Unknown = 255,
};

// Output rate of each format, indexed by its code; `Unknown` has none.
inline constexpr std::array<std::uint16_t, 5> SAMPLE_RATES{11025, 12000, 16000, 16000, 16000};

// The rate of a format, 0 for `Unknown`.
constexpr std::uint32_t sample_rate_of(DssFormat format) noexcept {
    auto code = static_cast<std::size_t>(format);
    return code < SAMPLE_RATES.size() ? SAMPLE_RATES[code] : 0;
}

enum class DssErrorKind : std::uint8_t {
    Io,
    NotDss,
    NotDs2,
    UnsupportedFormat,
    Encrypted,
    BitstreamExhausted,
    InvalidFrame,
    Truncated,
    StreamFinished,
    WavWrite,
    Resample,
};

// Every failure of the library. Which fields carry the payload depends on
// the kind: `text` for the text variants (InvalidFrame too), `io` for Io,
// `number` for the format byte, the frame index or the bits needed,
// `available` for the bits available.
struct DssError {
    DssErrorKind kind = DssErrorKind::Io;
    std::string text;
    std::error_code io;
    std::uint64_t number = 0;
    std::uint64_t available = 0;

    static DssError io_error(std::error_code code);
    static DssError not_dss(std::string text);
    static DssError not_ds2(std::string text);
    static DssError unsupported_format(std::uint8_t first_byte);
    static DssError encrypted(std::string text);
    static DssError bitstream_exhausted(std::uint64_t needed, std::uint64_t available);
    static DssError invalid_frame(std::uint64_t frame, std::string text);
    static DssError truncated(std::string text);
    static DssError stream_finished();
    static DssError wav_write(std::string text);
    static DssError resample(std::string text);

    bool operator==(const DssError&) const = default;
};

// The display text of an error.
std::string fmt_dss_error(const DssError& error);

struct Failure {
    DssError error;
};

inline Failure fail(DssError error) { return Failure{std::move(error)}; }

// A value or a `DssError`. Reading the wrong side is a programming error and
// aborts.
template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(Failure failure) : state_(std::in_place_index<1>, std::move(failure.error)) {}

    bool has_value() const noexcept { return state_.index() == 0; }
    explicit operator bool() const noexcept { return has_value(); }

    T& value() & { return *checked_value(); }
    const T& value() const& { return *checked_value(); }
    T&& value() && { return std::move(*checked_value()); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*checked_value()); }
    T* operator->() { return checked_value(); }
    const T* operator->() const { return checked_value(); }

    const DssError& error() const {
        const DssError* e = std::get_if<1>(&state_);
        if (e == nullptr) std::abort();
        return *e;
    }

private:
    T* checked_value() {
        T* v = std::get_if<0>(&state_);
        if (v == nullptr) std::abort();
        return v;
    }
    const T* checked_value() const {
        const T* v = std::get_if<0>(&state_);
        if (v == nullptr) std::abort();
        return v;
    }

    std::variant<T, DssError> state_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Failure failure) : error_(std::move(failure.error)) {}

    bool has_value() const noexcept { return !error_.has_value(); }
    explicit operator bool() const noexcept { return has_value(); }

    const DssError& error() const {
        if (!error_) std::abort();
        return *error_;
    }

private:
    std::optional<DssError> error_;
};

// A stretch of the output that stands for damaged blocks: the frames that
// started there could not be read and come out as silence of their length.
// Positions count samples of the output.
struct DamagedSpan {
    std::uint64_t first_sample = 0;
    std::uint64_t samples = 0;

    bool operator==(const DamagedSpan&) const = default;
};

struct DssDecoded {
    std::vector<double> samples;
    std::uint32_t sample_rate = 0;
    DssFormat format = DssFormat::Unknown;
    // In order, not overlapping; empty for an intact file.
    std::vector<DamagedSpan> damaged;
};

// The format of a file from its bytes; never fails.
DssFormat dss_detect_format(std::span<const std::uint8_t> bytes) noexcept;

// Reads and decodes a whole file. An absent password and an empty one differ:
// only an absent one answers "password required". The password is not kept.
Result<DssDecoded> dss_decode_file(const std::filesystem::path& path,
                                   std::optional<std::span<const std::uint8_t>> password = std::nullopt);

// Decodes a DS2 or Grundig file that arrives in pieces.
class StreamingDecoder {
public:
    StreamingDecoder();
    ~StreamingDecoder();
    StreamingDecoder(StreamingDecoder&&) noexcept;
    StreamingDecoder& operator=(StreamingDecoder&&) noexcept;
    StreamingDecoder(const StreamingDecoder&) = delete;
    StreamingDecoder& operator=(const StreamingDecoder&) = delete;

    // The samples that became decodable with these bytes.
    Result<std::vector<double>> feed(std::span<const std::uint8_t> bytes);
    // The remaining samples; afterwards `feed` answers StreamFinished.
    Result<std::vector<double>> finish();
    // `Unknown` until the format is detected.
    DssFormat format() const noexcept;
    // The damaged spans among the samples returned so far.
    const std::vector<DamagedSpan>& damaged() const noexcept;

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace dovar::dss
