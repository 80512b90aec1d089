#pragma once
// Links of the program's own scheme ("rozadezovu://settings") open the main
// window at a view of the front-end; "uninstall" opens the uninstall flow.

#include <optional>
#include <string_view>

#include "dovar/common/error.hpp"
#include "dovar/platform/shell.hpp"

namespace dovar::shell {

inline constexpr std::string_view kDeepLinkPrefix = "rozadezovu:";
inline constexpr std::string_view kDeepLinkEvent = "deep-link://new-url";

// The route of a link: the text after every leading "rozadezovu://" and every
// leading "/" that follow, up to the first "/" or "?". None for a text that
// is shorter than 11 bytes or of another scheme.
std::optional<std::string_view> deep_link_route(std::string_view url) noexcept;

// The front-end view a route opens (exact, case-sensitive; "overview" for
// anything unknown); none for "uninstall".
std::optional<std::string_view> deep_link_view(std::string_view route) noexcept;

// Sets the pending uninstall reason "uninstall", brings the main window
// forward and emits "uninstall-request" with "uninstall".
void request_uninstall_view(platform::Shell& shell);

// One opened link: foreign links are ignored without a trace; others log
// "deeplink.open" (never the link) and open their view or the uninstall flow.
void handle_deep_link(platform::Shell& shell, std::string_view url);

// One "deep-link://new-url" payload: a JSON list of URL texts, handled in
// order. Anything else is ignored.
void handle_deep_link_payload(platform::Shell& shell, std::string_view payload_json);

// Start-up step: subscribes to the shell's deep links for the life of the
// process, then handles the links the program was launched with. Never fails.
Status setup_deep_links(platform::Shell& shell);

}  // namespace dovar::shell
