// The program's dictation-device library: dss-codec behind the decoder's
// small interface.

#include <mutex>

#include "dovar/audio/decode.hpp"
#include "dovar/dss/dss.hpp"

namespace dovar {
namespace {

// Adapts the dss decoder to the DictationDeviceLibrary interface and holds the process-wide choice
// of which implementation callers get. Calls pass straight through, while results and errors are
// copied field by field into the interface's own types, with enums cast to a byte. Failures
// convert in both directions, so one returned by a decode can later be turned into text. A library
// installed through the setter takes precedence over the built-in adapter.
dss::DssError to_dss_error(const DssFailure& failure) {
    dss::DssError e;
    e.kind = static_cast<dss::DssErrorKind>(failure.kind);
    e.text = failure.text;
    e.io = failure.io;
    e.number = failure.number;
    e.available = failure.available;
    return e;
}

DssFailure from_dss_error(dss::DssError error) {
    return DssFailure{static_cast<std::uint8_t>(error.kind), std::move(error.text), error.io, error.number,
                      error.available};
}

class DssCodecLibrary final : public DictationDeviceLibrary {
public:
    std::uint8_t dss_detect_format(std::span<const std::uint8_t> bytes) const noexcept override {
        return static_cast<std::uint8_t>(dss::dss_detect_format(bytes));
    }

    std::expected<DssDecodedAudio, DssFailure> dss_decode_file(
        const std::filesystem::path& path, std::optional<std::span<const std::uint8_t>> password) const override {
        auto decoded = dss::dss_decode_file(path, password);
        if (!decoded) return std::unexpected(from_dss_error(decoded.error()));
        DssDecodedAudio out{std::move(decoded->samples), decoded->sample_rate,
                            static_cast<std::uint8_t>(decoded->format), {}};
        out.damaged.reserve(decoded->damaged.size());
        for (const dss::DamagedSpan& span : decoded->damaged) out.damaged.push_back({span.first_sample, span.samples});
        return out;
    }

    std::string fmt_dss_error(const DssFailure& failure) const override {
        return dss::fmt_dss_error(to_dss_error(failure));
    }
};

std::mutex g_library_mutex;
std::shared_ptr<const DictationDeviceLibrary> g_library;

}  // namespace

std::shared_ptr<const DictationDeviceLibrary> real_dictation_device_library() {
    // Built on the first call; the language makes this initialisation thread-safe, so
    // g_library_mutex is not involved.
    static const auto library = std::make_shared<const DssCodecLibrary>();
    return library;
}

std::shared_ptr<const DictationDeviceLibrary> dictation_device_library() {
    {
        // The lock covers only the check and the pointer copy. The returned shared_ptr keeps the
        // library alive for its caller even if another thread replaces it meanwhile.
        std::lock_guard lock(g_library_mutex);
        if (g_library) return g_library;
    }
    return real_dictation_device_library();
}

// Passing null removes the replacement, after which the getter falls back to the built-in adapter.
void set_dictation_device_library(std::shared_ptr<const DictationDeviceLibrary> library) {
    std::lock_guard lock(g_library_mutex);
    g_library = std::move(library);
}

}  // namespace dovar
