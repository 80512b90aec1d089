#include <algorithm>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

#include "dovar/common/json_reader.hpp"
#include "dovar/common/json_writer.hpp"
#include "dovar/platform/data_folder.hpp"
#include "dovar/storage/damaged.hpp"
#include "dovar/storage/sealed.hpp"
#include "dovar/sync/fields.hpp"
#include "store_labels.h"

namespace dovar::sync {
namespace {

namespace fs = std::filesystem;

}  // namespace

// In key order, as the map; an object's text stands until it is changed.
struct ShadowTexts {
    std::vector<std::pair<std::string, std::string>> by_key;
};

namespace {

struct ShadowCache {
    std::mutex mutex;
    ShadowMap map;
    ShadowTexts texts;
    bool loaded = false;
    // The text of the last save, kept so that the next save writes into
    // memory already mapped instead of fresh pages of the same size.
    std::string text;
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
    ShadowMap out;
    // The secure buffer zeroes its whole capacity when it goes.
    if (plain && read_shadow_map(as_text(*plain), out)) return out;
    AppError error = plain ? app_error(ErrorCode::E_APP_03) : std::move(plain.error());
    // Refused and left in place: every merge compares with what it holds.
    if (storage::is_damage_error(error)) storage::report_refused_damage(path, "sync_shadow");
    return std::unexpected(std::move(error));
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

namespace {

// One object: its key and its record, without the comma between objects.
void write_shadow_entry(std::string_view key, const Shadow& shadow, std::string& out) {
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

std::size_t entry_size_guess(std::string_view key, const Shadow& shadow) {
    std::size_t size = key.size() + 40 + (shadow.deleted ? shadow.deleted->size() : 0);
    for (const auto& [path, mark] : shadow.fields) size += path.size() + mark.hlc.size() + mark.hash.size() + 24;
    return size;
}

void write_shadow_text(const ShadowMap& shadows, std::string& out) {
    // One pass to size the text, so that it is never copied while it grows.
    std::size_t size = 2;
    for (const auto& [key, shadow] : shadows) size += entry_size_guess(key, shadow);
    out.clear();
    out.reserve(size);
    out.push_back('{');
    bool first_key = true;
    for (const auto& [key, shadow] : shadows) {
        if (!first_key) out.push_back(',');
        first_key = false;
        write_shadow_entry(key, shadow, out);
    }
    out.push_back('}');
}

// The same text as `write_shadow_text`, from the kept texts of the objects
// that did not change; walking 50 marks per object costs far more than
// copying the object's text.
void write_shadow_text_kept(const ShadowMap& shadows, ShadowTexts& texts, std::vector<std::string>& touched,
                            bool whole_map, std::string& out) {
    std::ranges::sort(touched);
    std::vector<std::pair<std::string, std::string>> next;
    next.reserve(shadows.size());
    auto old = texts.by_key.begin();
    const auto old_end = texts.by_key.end();
    std::size_t size = 2;
    for (const auto& [key, shadow] : shadows) {
        while (old != old_end && old->first < key) ++old;
        const bool kept = !whole_map && old != old_end && old->first == key && !old->second.empty() &&
                          !std::ranges::binary_search(touched, key);
        if (kept) {
            next.emplace_back(std::move(old->first), std::move(old->second));
        } else {
            std::string text;
            text.reserve(entry_size_guess(key, shadow));
            write_shadow_entry(key, shadow, text);
            next.emplace_back(key, std::move(text));
        }
        size += next.back().second.size() + 1;
    }
    texts.by_key = std::move(next);
    out.clear();
    out.reserve(size);
    out.push_back('{');
    bool first_key = true;
    for (const auto& entry : texts.by_key) {
        if (!first_key) out.push_back(',');
        first_key = false;
        out.append(entry.second);
    }
    out.push_back('}');
}

}  // namespace

std::string serialize_shadow_store(const ShadowMap& shadows) {
    std::string out;
    write_shadow_text(shadows, out);
    return out;
}

Status ShadowAccess::save() {
    const fs::path path = shadow_store_path();
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(app_error_from_io(ec));
    std::string& text = shadow_cache().text;  // under the cache lock that this access holds
    write_shadow_text_kept(*map_, *texts_, touched_, whole_map_, text);
    return storage::write_sealed_file(path, as_bytes(text), storage::labels::kSyncShadow);
}

ShadowAccess::ShadowAccess(ShadowAccess&& other) noexcept
    : lock_(std::move(other.lock_)),
      map_(other.map_),
      texts_(std::exchange(other.texts_, nullptr)),
      touched_(std::move(other.touched_)),
      whole_map_(other.whole_map_) {}

ShadowAccess::~ShadowAccess() {
    if (texts_ == nullptr) return;
    auto& kept = texts_->by_key;
    if (whole_map_) {
        kept.clear();
        return;
    }
    for (const std::string& key : touched_) {
        const auto it = std::ranges::lower_bound(kept, key, {}, &std::pair<std::string, std::string>::first);
        if (it != kept.end() && it->first == key) std::string().swap(it->second);  // no text: written anew
    }
}

ShadowMap& ShadowAccess::map() noexcept {
    whole_map_ = true;
    return *map_;
}

Shadow& ShadowAccess::entry(const std::string& key, bool* inserted) {
    // Kept for every later save of this access: the caller may change the
    // shadow again after a save.
    if (std::find(touched_.begin(), touched_.end(), key) == touched_.end()) touched_.push_back(key);
    auto [at, made] = map_->try_emplace(key);
    if (inserted != nullptr) *inserted = made;
    return at->second;
}

void ShadowAccess::erase(const std::string& key) {
    if (std::find(touched_.begin(), touched_.end(), key) == touched_.end()) touched_.push_back(key);
    if (auto it = map_->find(key); it != map_->end()) map_->erase(it);
}

Result<ShadowAccess> lock_shadow_store() {
    ShadowCache& c = shadow_cache();
    std::unique_lock lock(c.mutex);
    if (!c.loaded) {
        auto loaded = load_shadow_store(shadow_store_path());
        if (!loaded) return std::unexpected(std::move(loaded.error()));
        c.map = std::move(*loaded);
        c.texts.by_key.clear();
        c.loaded = true;
    }
    return ShadowAccess(std::move(lock), c.map, c.texts);
}

void drop_shadow_cache(bool delete_file) {
    ShadowCache& c = shadow_cache();
    std::lock_guard lock(c.mutex);
    c.map.clear();
    c.texts.by_key.clear();
    std::string().swap(c.text);
    c.loaded = false;
    if (delete_file) {
        std::error_code ec;
        fs::remove(shadow_store_path(), ec);
    }
}

}  // namespace dovar::sync
