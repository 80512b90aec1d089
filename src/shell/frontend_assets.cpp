/*
 * Answers page requests from a table of brotli-compressed front-end files held in memory.
 * frontend_scheme_response() cuts the path out of the address, serve_frontend_asset() finds and
 * unpacks the entry, and HTML pages also get a content security policy with their script hashes
 * added. The lookups are binary searches and need the table sorted by path, which
 * check_frontend_assets() tests along with the number of script hashes.
 */
#include "dovar/shell/frontend_assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <string>

namespace dovar::shell {

namespace {

constexpr std::string_view kSchemePrefix = "dovar-app://";

bool ends_with_html(std::string_view path) { return path.ends_with(".html"); }

}  // namespace

const platform::FrontendAsset* find_frontend_asset(const platform::FrontendAssets& assets, std::string_view key) {
    // lower_bound() gives the first path not less than the key, so an exact match still has to be
    // tested; "/b" would otherwise be answered with "/c".
    const auto it = std::lower_bound(assets.entries.begin(), assets.entries.end(), key,
                                     [](const platform::FrontendAsset& a, std::string_view k) { return a.path < k; });
    if (it != assets.entries.end() && it->path == key) return &*it;
    return nullptr;
}

// For "/settings?x=1" the keys tried are "/settings", "/settings.html" and "/settings/index.html",
// then kFrontendPage, so an unknown path still gets the main page. The result is null only when
// the table lacks that page too.
const platform::FrontendAsset* lookup_frontend_asset(const platform::FrontendAssets& assets,
                                                     std::string_view request_path) {
    std::string_view rest = request_path.substr(0, request_path.find_first_of("?#"));
    if (rest.starts_with('/')) rest.remove_prefix(1);
    std::string key;
    key.reserve(rest.size() + 12);
    key.append("/").append(rest.empty() ? std::string_view("index.html") : rest);
    if (const auto* a = find_frontend_asset(assets, key)) return a;
    const std::size_t base = key.size();
    key.append(".html");
    if (const auto* a = find_frontend_asset(assets, key)) return a;
    // Back to the plain key, or the next try would look for "/settings.html/index.html".
    key.resize(base);
    key.append("/index.html");
    if (const auto* a = find_frontend_asset(assets, key)) return a;
    return find_frontend_asset(assets, kFrontendPage);
}

std::optional<std::string_view> frontend_request_path(std::string_view uri) {
    if (!uri.starts_with(kSchemePrefix)) return std::nullopt;
    uri.remove_prefix(kSchemePrefix.size());
    const std::size_t slash = uri.find_first_of("/?#");
    if (slash == std::string_view::npos) return std::string_view{};
    return uri.substr(slash);
}

std::string_view frontend_content_type(std::string_view path) {
    if (path.ends_with(".html")) return "text/html; charset=utf-8";
    if (path.ends_with(".js")) return "text/javascript";
    if (path.ends_with(".css")) return "text/css";
    if (path.ends_with(".png")) return "image/png";
    return {};
}

// The shared script hashes come first, then those listed for this one page.
std::vector<std::string_view> frontend_page_hashes(const platform::FrontendAssets& assets, std::string_view page) {
    std::vector<std::string_view> out(assets.script_hashes.begin(), assets.script_hashes.end());
    for (const platform::FrontendPageHashes& p : assets.page_hashes) {
        if (p.page == page) out.insert(out.end(), p.hashes.begin(), p.hashes.end());
    }
    return out;
}

// With one hash H, "script-src 'self'; img-src *" becomes "script-src 'self' H; img-src *". A
// policy without a script-src directive comes back unchanged, as does one for a page without
// hashes.
std::string frontend_page_policy(std::string_view policy, const platform::FrontendAssets& assets,
                                 std::string_view page) {
    std::string out(policy);
    const std::vector<std::string_view> hashes = frontend_page_hashes(assets, page);
    if (hashes.empty()) return out;
    // The directive ends at the next ";" (or the end of the string).
    std::size_t at = out.find("script-src");
    if (at == std::string::npos) return out;
    at = out.find(';', at);
    if (at == std::string::npos) at = out.size();
    std::string added;
    for (std::string_view h : hashes) added.append(" ").append(h);
    out.insert(at, added);
    return out;
}

Result<std::vector<std::uint8_t>> decompress_frontend_asset(const platform::FrontendAsset& asset) {
    // One spare byte: a stream longer than it claims to be shows up as a
    // filled buffer instead of passing silently.
    std::vector<std::uint8_t> out(asset.served_size + 1);
    std::size_t size = out.size();
    const BrotliDecoderResult r = BrotliDecoderDecompress(asset.stored.size(), asset.stored.data(), &size, out.data());
    // The size is compared as well, since a stream shorter than served_size also decodes with
    // success.
    if (r != BROTLI_DECODER_RESULT_SUCCESS || size != asset.served_size) {
        return fail(ErrorCode::E_APP_03, std::string(asset.path));
    }
    out.resize(size);
    return out;
}

Result<std::optional<ServedFrontendAsset>> serve_frontend_asset(std::string_view policy,
                                                                const platform::FrontendAssets& assets,
                                                                std::string_view request_path) {
    const platform::FrontendAsset* asset = lookup_frontend_asset(assets, request_path);
    if (asset == nullptr) return std::optional<ServedFrontendAsset>{};
    auto body = decompress_frontend_asset(*asset);
    // A table entry that cannot be unpacked is an error and becomes status 500, while an empty
    // optional means no entry and becomes 404.
    if (!body) return std::unexpected(body.error());
    ServedFrontendAsset served;
    served.path = asset->path;
    served.content_type = frontend_content_type(asset->path);
    if (ends_with_html(asset->path)) served.policy = frontend_page_policy(policy, assets, asset->path);
    served.body = std::move(*body);
    return std::optional<ServedFrontendAsset>(std::move(served));
}

platform::SchemeResponse frontend_scheme_response(std::string_view policy, const platform::FrontendAssets& assets,
                                                  std::string_view uri) {
    platform::SchemeResponse response;
    const auto path = frontend_request_path(uri);
    if (!path) {
        response.status = 404;
        return response;
    }
    auto served = serve_frontend_asset(policy, assets, *path);
    if (!served) {
        response.status = 500;
        return response;
    }
    if (!*served) {
        response.status = 404;
        return response;
    }
    ServedFrontendAsset& s = **served;
    response.headers.emplace_back("Content-Type", std::string(s.content_type));
    if (!s.policy.empty()) response.headers.emplace_back("Content-Security-Policy", std::move(s.policy));
    response.body = std::move(s.body);
    return response;
}

Status check_frontend_assets(const platform::FrontendAssets& assets) {
    if (find_frontend_asset(assets, kFrontendPage) == nullptr) {
        return fail(ErrorCode::E_APP_01, "the front-end table has no /index.html");
    }
    if (!std::is_sorted(assets.entries.begin(), assets.entries.end(),
                        [](const platform::FrontendAsset& a, const platform::FrontendAsset& b) { return a.path < b.path; })) {
        return fail(ErrorCode::E_APP_01, "the front-end table is not sorted");
    }
    // The table must hold one shared script hash for each ".js" entry; a module without a hash
    // would be missing from the policy.
    const auto modules = std::count_if(assets.entries.begin(), assets.entries.end(),
                                       [](const platform::FrontendAsset& a) { return a.path.ends_with(".js"); });
    if (static_cast<std::size_t>(modules) != assets.script_hashes.size()) {
        return fail(ErrorCode::E_APP_01, "the front-end table has " + std::to_string(assets.script_hashes.size()) +
                                             " script hashes for " + std::to_string(modules) + " modules");
    }
    return {};
}

}  // namespace dovar::shell
