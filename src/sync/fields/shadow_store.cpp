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

std::string serialize_shadow_store(const ShadowMap& shadows) {
    std::string out;
    json::Writer<std::string> w(out);
    w.begin_object();
    for (const auto& [key, shadow] : shadows) {
        w.key(key);
        w.begin_object();
        w.key("fields");
        w.begin_object();
        for (const auto& [path, mark] : shadow.fields) {
            w.key(path);
            w.begin_object();
            w.key("hlc");
            w.string(mark.hlc);
            w.key("hash");
            w.string(mark.hash);
            w.end_object();
        }
        w.end_object();
        w.key("deleted");
        if (shadow.deleted) {
            w.string(*shadow.deleted);
        } else {
            w.null();
        }
        w.end_object();
    }
    w.end_object();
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
