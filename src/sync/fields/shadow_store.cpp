#include <algorithm>
#include <cstring>
#include <system_error>

#include "dovar/common/json_reader.hpp"
#include "dovar/common/json_writer.hpp"
#include "dovar/platform/data_folder.hpp"
#include "dovar/storage/sealed.hpp"
#include "dovar/sync/fields.hpp"
#include "store_labels.h"

namespace dovar::sync {
namespace {

namespace fs = std::filesystem;

struct ShadowCache {
    std::mutex mutex;
    ShadowMap map;
    bool loaded = false;
};

ShadowCache& shadow_cache() {
    static auto* cache = new ShadowCache();  // outlives every thread at exit
    return *cache;
}

// Top level: object key -> shadow; a repeated key keeps the later shadow.
bool read_shadow_map(std::string_view text, ShadowMap& out) {
    json::TextReader r(text);
    auto kind = r.peek();
    if (!kind || *kind != json::Kind::Object || !r.begin_object()) return false;
    std::string_view key;
    for (bool first = true;; first = false) {
        const json::Step step = r.next_member(first, key);
        if (step == json::Step::End) break;
        if (step == json::Step::Error) return false;
        std::string owned(key);
        auto shadow = read_shadow_json(r);
        if (!shadow) return false;
        insert_shadow_entry(out, owned, std::move(*shadow));
    }
    return r.finish();
}

}  // namespace

fs::path shadow_store_path() { return data_path("sync/schatten.bin"); }

Result<ShadowMap> load_shadow_store(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec) || ec) return ShadowMap{};
    auto plain = storage::read_sealed_file(path, storage::labels::kSyncShadow);
    if (!plain) return std::unexpected(std::move(plain.error()));
    ShadowMap out;
    const bool ok = read_shadow_map(as_text(*plain), out);
    // The secure buffer zeroes its whole capacity when it goes.
    if (!ok) return fail(ErrorCode::E_APP_03);
    return out;
}

namespace {

// A JSON string; texts that need no escape (clocks, hashes, most paths) are
// copied as they are, the rest go through the common writer.
void put_string(std::string& out, std::string_view s) {
    const char* end = s.data() + s.size();
    if (json::detail::scan_unsafe(s.data(), end) != end) {
        json::Writer<std::string> w(out);
        w.string(s);
        return;
    }
    out.push_back('"');
    out.append(s);
    out.push_back('"');
}

}  // namespace

std::string serialize_shadow_store(const ShadowMap& shadows) {
    // One pass to size the text, so that it is never copied while it grows.
    std::size_t size = 2;
    for (const auto& [key, shadow] : shadows) {
        size += key.size() + 40 + (shadow.deleted ? shadow.deleted->size() : 0);
        for (const auto& [path, mark] : shadow.fields) size += path.size() + mark.hlc.size() + mark.hash.size() + 24;
    }
    std::string out;
    out.reserve(size);
    out.push_back('{');
    bool first_key = true;
    for (const auto& [key, shadow] : shadows) {
        if (!first_key) out.push_back(',');
        first_key = false;
        put_string(out, key);
        out.append(":{\"fields\":{");
        bool first_path = true;
        for (const auto& [path, mark] : shadow.fields) {
            if (!first_path) out.push_back(',');
            first_path = false;
            put_string(out, path);
            out.append(":{\"hlc\":");
            put_string(out, mark.hlc);
            out.append(",\"hash\":");
            put_string(out, mark.hash);
            out.push_back('}');
        }
        out.append("},\"deleted\":");
        if (shadow.deleted) {
            put_string(out, *shadow.deleted);
        } else {
            out.append("null");
        }
        out.push_back('}');
    }
    out.push_back('}');
    return out;
}

Status ShadowAccess::save() {
    const fs::path path = shadow_store_path();
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(app_error_from_io(ec));
    std::string text = serialize_shadow_store(*map_);
    auto written = storage::write_sealed_file(path, as_bytes(text), storage::labels::kSyncShadow);
    return written;
}

Result<ShadowAccess> lock_shadow_store() {
    ShadowCache& c = shadow_cache();
    std::unique_lock lock(c.mutex);
    if (!c.loaded) {
        auto loaded = load_shadow_store(shadow_store_path());
        if (!loaded) return std::unexpected(std::move(loaded.error()));
        c.map = std::move(*loaded);
        c.loaded = true;
    }
    return ShadowAccess(std::move(lock), c.map);
}

void drop_shadow_cache(bool delete_file) {
    ShadowCache& c = shadow_cache();
    std::lock_guard lock(c.mutex);
    c.map.clear();
    c.loaded = false;
    if (delete_file) {
        std::error_code ec;
        fs::remove(shadow_store_path(), ec);
    }
}

}  // namespace dovar::sync
