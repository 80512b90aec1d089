#pragma once
// Conversion of mono audio of any rate to 16000 Hz in fixed input steps: an
// FFT overlap-add converter (FFTW, single precision).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "dovar/common/error.hpp"

namespace dovar {

// One converter for one input rate and one step size. Keeps the input that
// did not fill a block yet and the filter overlap; never reset.
class Resampler16k {
public:
    Resampler16k(Resampler16k&&) noexcept;
    Resampler16k& operator=(Resampler16k&&) noexcept;
    Resampler16k(const Resampler16k&) = delete;
    Resampler16k& operator=(const Resampler16k&) = delete;
    ~Resampler16k();

    std::uint32_t input_rate() const noexcept;
    std::size_t step() const noexcept;
    // One internal block turns block_input() frames into block_output() samples.
    std::size_t block_input() const noexcept;
    std::size_t block_output() const noexcept;

    struct Impl;

private:
    friend Result<Resampler16k> make_resampler_16k(std::uint32_t, std::size_t);
    friend Result<std::vector<float>> resample_chunk(Resampler16k&, std::span<const float>);
    friend Result<std::vector<float>> resample_tail(Resampler16k&, std::span<const float>);
    explicit Resampler16k(std::unique_ptr<Impl> impl) noexcept;
    std::unique_ptr<Impl> impl_;
};

// Builds the plans and every buffer. Fails for a rate or step of 0.
Result<Resampler16k> make_resampler_16k(std::uint32_t input_rate, std::size_t step);

// Converts exactly one step (fewer frames fail without output, more are not
// read) and returns the 16 kHz samples this call completes: zero or more
// blocks' worth, on average step × 16000 / rate.
Result<std::vector<float>> resample_chunk(Resampler16k& resampler, std::span<const float> frames);

// The last frames, at most one step: zero-padded to one step, then converted
// like resample_chunk. Input still pending inside the converter afterwards is
// never converted.
Result<std::vector<float>> resample_tail(Resampler16k& resampler, std::span<const float> frames);

}  // namespace dovar
