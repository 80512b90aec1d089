#pragma once
// A front-end table made in the test: files added by path and content,
// compressed as the pack compresses them, with the script hashes the pack
// writes. The object owns everything its assets() view points into, so it
// must outlive any context holding that view. Link PkgConfig::BROTLIENC and
// OpenSSL::Crypto.

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "dovar/platform/frontend_assets.hpp"

namespace dovar::shell::testing {

class FixtureAssets {
public:
    FixtureAssets() = default;
    // A copy builds its own views on first use.
    FixtureAssets(const FixtureAssets& other)
        : files_(other.files_), hashes_(other.hashes_), pages_(other.pages_), dirty_(true) {}
    FixtureAssets& operator=(const FixtureAssets& other) {
        if (this != &other) {
            files_ = other.files_;
            hashes_ = other.hashes_;
            pages_ = other.pages_;
            dirty_ = true;
        }
        return *this;
    }

    // `path` is the key ("/index.html"); a ".js" file gets a script hash.
    FixtureAssets& add(std::string path, std::string_view content) {
        File f;
        f.path = std::move(path);
        f.served_size = content.size();
        std::size_t size = BrotliEncoderMaxCompressedSize(content.size());
        f.stored.resize(size);
        BrotliEncoderCompress(11, 22, BROTLI_MODE_GENERIC, content.size(),
                              reinterpret_cast<const std::uint8_t*>(content.data()), &size, f.stored.data());
        f.stored.resize(size);
        if (f.path.ends_with(".js")) hashes_.push_back(hash_of(content));
        if (f.path.ends_with(".html")) pages_.push_back(f.path);
        files_.push_back(std::move(f));
        dirty_ = true;
        return *this;
    }

    // Replaces the stored stream of `path` (broken-stream cases).
    FixtureAssets& corrupt(std::string_view path, std::vector<std::uint8_t> stored) {
        for (File& f : files_) {
            if (f.path == path) f.stored = std::move(stored);
        }
        dirty_ = true;
        return *this;
    }

    // Drops the last script hash (hash-count cases).
    FixtureAssets& drop_hash() {
        if (!hashes_.empty()) hashes_.pop_back();
        dirty_ = true;
        return *this;
    }

    const platform::FrontendAssets& assets() {
        if (dirty_) rebuild();
        return assets_;
    }

    static std::string hash_of(std::string_view content) {
        unsigned char digest[SHA256_DIGEST_LENGTH];
        SHA256(reinterpret_cast<const unsigned char*>(content.data()), content.size(), digest);
        unsigned char b64[45];
        const int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
        return "'sha256-" + std::string(reinterpret_cast<const char*>(b64), static_cast<std::size_t>(n)) + "'";
    }

private:
    struct File {
        std::string path;
        std::vector<std::uint8_t> stored;
        std::size_t served_size = 0;
    };

    void rebuild() {
        std::sort(files_.begin(), files_.end(), [](const File& a, const File& b) { return a.path < b.path; });
        entries_.clear();
        for (const File& f : files_) entries_.push_back({f.path, f.stored, f.served_size});
        hash_views_.assign(hashes_.begin(), hashes_.end());
        std::sort(hash_views_.begin(), hash_views_.end());
        page_views_.clear();
        for (const std::string& p : pages_) page_views_.push_back({p, {}});
        assets_ = platform::FrontendAssets{entries_, hash_views_, page_views_};
        dirty_ = false;
    }

    std::deque<File> files_;  // stable addresses for the views
    std::deque<std::string> hashes_;
    std::deque<std::string> pages_;
    std::vector<platform::FrontendAsset> entries_;
    std::vector<std::string_view> hash_views_;
    std::vector<platform::FrontendPageHashes> page_views_;
    platform::FrontendAssets assets_;
    bool dirty_ = true;
};

}  // namespace dovar::shell::testing
