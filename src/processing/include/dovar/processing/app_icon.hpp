#pragma once
// The icon of an installed program by its desktop-entry id, as a 64-pixel
// PNG data URL, rendered once and then served from "cache/icons/<id>.png".

#include <optional>
#include <string>
#include <string_view>

namespace dovar::processing {

inline constexpr int kAppIconSize = 64;

// Not empty, and only ASCII letters, digits, ".", "-" and "_".
bool valid_app_icon_id(std::string_view id) noexcept;

// "data:image/png;base64,…", or none for any failure (nothing is logged):
// an invalid id, an unreadable cache file, no entry or no Icon, no renderer
// or a failed rendering, a cache that cannot be written.
std::optional<std::string> load_app_icon(std::string_view id);

}  // namespace dovar::processing
