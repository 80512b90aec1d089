#pragma once
// Stored recording audio for the web view's player: one request of the
// program's audio scheme answered with the decrypted bytes of the recording's
// audio blob, by byte range and at most 2 MiB at a time.

#include <cstdint>
#include <optional>
#include <string_view>

#include "dovar/platform/shell.hpp"

namespace dovar {

inline constexpr std::uint64_t kStoredAudioWindowBytes = 2'097'152;

// Answers one request: `path` is the URI path (the recording id is its first
// segment, taken undecoded), `range` the value of the "range" header when the
// request has one, `webview_label` the label of the requesting web view.
// Never fails; every problem is a status (404, 416, 423 or 500) with
// "Cache-Control: no-store" and an empty body. Decrypts only the chunks the
// answered range touches.
platform::SchemeResponse serve_stored_audio(std::string_view path, std::optional<std::string_view> range,
                                            std::string_view webview_label);

// The same for a request as the shell hands it over: the path of its URI and
// its "range" header (name compared without case).
platform::SchemeResponse serve_stored_audio(const platform::SchemeRequest& request, std::string_view webview_label);

// The path of a URI: after the scheme and any authority, without query or
// fragment. "didad-arori://localhost/abc?x" → "/abc".
std::string_view uri_path(std::string_view uri) noexcept;

}  // namespace dovar
