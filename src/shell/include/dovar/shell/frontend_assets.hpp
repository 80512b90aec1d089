#pragma once
// Serving the embedded front-end under the "dovar-app" scheme: the path
// lookup (case-sensitive, no percent-decoding, unknown paths fall back to the
// page), decompression into a buffer of the served size, content types and the
// page policy with the page's script hashes added to script-src.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dovar/common/error.hpp"
#include "dovar/platform/frontend_assets.hpp"
#include "dovar/platform/shell.hpp"

namespace dovar::shell {

inline constexpr std::string_view kFrontendPage = "/index.html";

// The entry whose key is exactly `key` ("/assets/x.js"), else null.
const platform::FrontendAsset* find_frontend_asset(const platform::FrontendAssets& assets, std::string_view key);

// The entry a request path names: the path without its query (and fragment)
// and without one leading "/", empty meaning "index.html"; then that, +".html",
// +"/index.html", "index.html", each as a key with one leading "/". Null only
// when none is present. Takes "index.html?view=pill" as well as "/x/y".
const platform::FrontendAsset* lookup_frontend_asset(const platform::FrontendAssets& assets,
                                                     std::string_view request_path);

// The request path of a "dovar-app://<host>/<path>?…" URI: everything from the
// first "/" after the host ("" when there is none); nullopt for another scheme.
std::optional<std::string_view> frontend_request_path(std::string_view uri);

// The content type of an asset path by its extension: html, js, css, png.
// Empty for anything else.
std::string_view frontend_content_type(std::string_view path);

// The global script hashes followed by the page's inline hashes.
std::vector<std::string_view> frontend_page_hashes(const platform::FrontendAssets& assets, std::string_view page);

// `policy` (the context's, kSecurityPolicy) with the page's hashes appended
// to its script-src directive, each after one space.
std::string frontend_page_policy(std::string_view policy, const platform::FrontendAssets& assets,
                                 std::string_view page);

// The served bytes of one entry. E-APP-03 when the stream is not a complete
// brotli stream of exactly served_size bytes.
Result<std::vector<std::uint8_t>> decompress_frontend_asset(const platform::FrontendAsset& asset);

struct ServedFrontendAsset {
    std::string_view path;          // the key that answered ("/index.html")
    std::string_view content_type;
    std::string policy;             // empty unless the path ends in ".html"
    std::vector<std::uint8_t> body;
};

// Lookup, decompression, content type and (for pages) the policy.
// nullopt when no entry answers; E-APP-03 for a broken stream.
Result<std::optional<ServedFrontendAsset>> serve_frontend_asset(std::string_view policy,
                                                                const platform::FrontendAssets& assets,
                                                                std::string_view request_path);

// The scheme's answer for a full "dovar-app://localhost/…" URI: 200 with
// Content-Type (and Content-Security-Policy for pages), 404 when nothing
// answers or the URI is not ours, 500 for a broken stream.
platform::SchemeResponse frontend_scheme_response(std::string_view policy, const platform::FrontendAssets& assets,
                                                  std::string_view uri);

// What the application context needs of a table: "/index.html" present and one
// script hash per ".js" entry. E-APP-01 with the reason otherwise.
Status check_frontend_assets(const platform::FrontendAssets& assets);

// The table generated from the front-end build. Defined only in the generated
// library (dovar_frontend_table), which dovar-voice and the test harness link.
const platform::FrontendAssets& generated_frontend_assets();

}  // namespace dovar::shell
