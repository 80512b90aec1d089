#pragma once
// The embedded front-end as the application context carries it: a table of
// brotli streams keyed by absolute path, the script hashes for the policy and
// the inline hashes of each page. Plain views: the generated table is static
// data, and a test's fixture table must outlive the context that holds it.
// Lookup, serving and the policy live in dovar/shell/frontend_assets.hpp.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace dovar::platform {

struct FrontendAsset {
    std::string_view path;                 // absolute, case-sensitive: "/index.html"
    std::span<const std::uint8_t> stored;  // one complete brotli stream
    std::size_t served_size = 0;           // its decompressed size
};

struct FrontendPageHashes {
    std::string_view page;                     // "/index.html"
    std::span<const std::string_view> hashes;  // 'sha256-…' of inline scripts; empty when none
};

struct FrontendAssets {
    std::span<const FrontendAsset> entries;           // sorted by path
    std::span<const std::string_view> script_hashes;  // one per .js entry, ascending
    std::span<const FrontendPageHashes> page_hashes;
};

}  // namespace dovar::platform
