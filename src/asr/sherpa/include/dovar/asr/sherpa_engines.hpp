#pragma once
// The engines on the recognition library: silero detector, offline
// recognisers of the three families and the spoken-language identifier.
// The composition root installs make_sherpa_engine_factory() with
// set_engine_factory at start-up.

#include <memory>
#include <string_view>

#include "dovar/asr/engine.hpp"

namespace dovar::asr {

// The only library version our declarations describe; with any other every
// create refuses, because the library would read our structs wrongly.
inline constexpr std::string_view kSherpaLibraryVersion = "1.13.4";

// What the loaded library reports ("" when it reports nothing).
std::string_view loaded_sherpa_version();

std::shared_ptr<EngineFactory> make_sherpa_engine_factory();

}  // namespace dovar::asr
