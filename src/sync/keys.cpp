/*
 * Keeps this device's sync keys in a sealed file with a copy in memory, turns them into JSON and
 * back, and derives the entity key from the key of epoch 1. A change runs as load, change and save
 * under one mutation lock, so two changes cannot overwrite each other. Each cache has its own
 * mutex, taken after the mutation lock where both are needed. The folder key functions at the end
 * change only the SyncKeys handed to them; nothing lasts until the caller saves, usually by
 * calling them inside modify_sync_keys.
 */
#include "dovar/sync/keys.hpp"

#include <algorithm>
#include <charconv>
#include <mutex>
#include <system_error>

#include "dovar/common/json_record.hpp"
#include "dovar/common/json_secure.hpp"
#include "dovar/common/json_writer.hpp"
#include "dovar/platform/data_folder.hpp"
#include "dovar/storage/keychain.hpp"
#include "dovar/storage/damaged.hpp"
#include "dovar/storage/sealed.hpp"
#include "dovar/sync/crypto/primitives.hpp"
#include "dovar/sync/journal.hpp"
#include "store_labels.h"

namespace dovar::sync {
namespace key_file {

// A key text, kept only in zeroing memory (an escaped one too).
struct KeyText {
    template <class Src>
    static bool read(Src& src, SecureString& out) {
        return json::Codec<SecureString>::read(src, out);
    }
    template <class W>
    static void write(W& w, const SecureString& v) {
        w.string(v.view());
    }
};

// The JSON shape before checking: epochs are still text, as JSON names are strings, and keys are
// still base64. read_sync_keys_json turns it into SyncKeys.
struct File {
    std::string vaultId;
    std::map<std::string, SecureString> epochs;
    std::map<std::string, SecureString> folders;
    std::optional<SecureString> recovery;
    std::map<std::string, std::vector<SecureString>> formerFolders;
};

constexpr auto json_record(std::type_identity<File>) {
    using namespace json;
    return record("SyncKeys", field("vaultId", &File::vaultId, defaulted),
                  field<MapOf<KeyText>>("epochs", &File::epochs, defaulted),
                  field<MapOf<KeyText>>("folders", &File::folders, defaulted),
                  field<OptionalOf<KeyText>>("recovery", &File::recovery, defaulted),
                  field<MapOf<ListOf<KeyText>>>("formerFolders", &File::formerFolders, defaulted));
}

// "1", "2", … "4294967295": plain decimal without sign or leading zero.
std::optional<std::uint32_t> epoch_of(std::string_view name) {
    // The size test lets a lone "0" through while "01" is refused.
    if (name.empty() || (name.size() > 1 && name.front() == '0')) return std::nullopt;
    for (char c : name) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint32_t v = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), v);
    // "4294967296" consists of digits only but is one too large for 32 bits, so from_chars reports
    // an error and the name is refused.
    if (ec != std::errc{} || end != name.data() + name.size()) return std::nullopt;
    return v;
}

}  // namespace key_file

namespace {

// An empty cache means not read yet, dropped, or no file; the absence of a file is not remembered,
// so load_sync_keys looks again each time.
struct KeyCache {
    std::mutex mutex;
    std::optional<SyncKeys> cached;
};

struct EntityCache {
    std::mutex mutex;
    std::optional<Key32> cached;
};

KeyCache& key_cache() {
    static KeyCache c;
    return c;
}

EntityCache& entity_cache() {
    static EntityCache c;
    return c;
}

// Held from the load to the end of the write. The mutex is not recursive, so a change function
// passed to modify_sync_keys must not call modify_sync_keys or save_sync_keys itself;
// load_sync_keys takes only the cache mutex and may be called there.
std::mutex& mutation_lock() {
    static std::mutex m;
    return m;
}

// With the mutation lock held.
Status save_locked(const SyncKeys& keys) {
    if (auto made = ensure_sync_folder(); !made) return made;
    // A key file that does not read is never written over: its bytes may be
    // the only copy of keys the vault still needs.
    if (auto kept = storage::set_aside_before_write(
            sync_keys_path(), storage::labels::kSyncKeys, "sync_keys",
            [](std::span<const std::uint8_t> plain) { return read_sync_keys_json(as_text(plain)).has_value(); });
        !kept) {
        return kept;
    }
    {
        // The inner scope ends the life of the plain key text as soon as the sealed file is
        // written.
        const SecureString text = write_sync_keys_json(keys);
        if (auto written = storage::write_sealed_file(sync_keys_path(), as_bytes(text.view()),
                                                      storage::labels::kSyncKeys);
            !written)
            return written;
    }
    // The entity key hangs on epoch 1 alone, so later rotations do not change it. A set without
    // epoch 1 leaves the entity file as it is.
    if (const auto first = keys.epochs.find(1); first != keys.epochs.end()) {
        auto entity = derive_entity_key(first->second);
        if (!entity) return std::unexpected(std::move(entity.error()));
        auto& e = entity_cache();
        std::lock_guard lock(e.mutex);
        // An equal cached key was read from or written to the file before, so adding epoch 2
        // beside an unchanged epoch 1 writes nothing here. After drop_entity_key_cache the file is
        // written once more.
        if (!e.cached || !(*e.cached == *entity)) {
            if (auto kept = storage::set_aside_before_write(
                    entity_key_path(), storage::labels::kSyncEntity, "sync_keys",
                    [](std::span<const std::uint8_t> plain) { return plain.size() == 32; });
                !kept) {
                return kept;
            }
            if (auto written = storage::write_sealed_file(entity_key_path(), entity->bytes(),
                                                          storage::labels::kSyncEntity);
                !written)
                return written;
            // Set only after the write, because a cached key makes the next save skip the file.
            e.cached = *entity;
        }
    }
    auto& c = key_cache();
    std::lock_guard lock(c.mutex);
    c.cached = keys;
    return {};
}

}  // namespace

std::filesystem::path sync_keys_path() { return data_path("sync/schluessel.bin"); }
std::filesystem::path entity_key_path() { return data_path("sync/entitaet.bin"); }

SecureString write_sync_keys_json(const SyncKeys& keys) {
    SecureString out;
    // A starting size to spare regrowth: two epochs and one folder reserve 96 + 64 * 3 = 288
    // bytes. Former folder keys are not counted and may make the text grow.
    out.reserve(96 + 64 * (keys.epochs.size() + keys.folders.size()));
    json::Writer<SecureString> w(out);
    w.begin_object();
    w.key("vaultId");
    w.string(keys.vaultId);
    w.key("epochs");
    w.begin_object();
    for (const auto& [epoch, key] : keys.epochs) {
        w.key(std::to_string(epoch));
        w.string(encode_key32_base64(key).view());
    }
    w.end_object();
    w.key("folders");
    w.begin_object();
    for (const auto& [id, key] : keys.folders) {
        w.key(id);
        w.string(encode_key32_base64(key).view());
    }
    w.end_object();
    w.key("recovery");
    if (keys.recovery) {
        w.string(encode_key32_base64(*keys.recovery).view());
    } else {
        w.null();
    }
    // Written only when there are former keys; the record above marks the field as defaulted for
    // reading.
    if (!keys.formerFolders.empty()) {
        w.key("formerFolders");
        w.begin_object();
        for (const auto& [id, list] : keys.formerFolders) {
            w.key(id);
            w.begin_array();
            for (const Key32& key : list) w.string(encode_key32_base64(key).view());
            w.end_array();
        }
        w.end_object();
    }
    w.end_object();
    return out;
}

// All or nothing: one bad epoch name or key text refuses the whole file, so no caller works with
// part of the keys. save_locked uses the same reading to decide whether the existing file may be
// written over.
Result<SyncKeys> read_sync_keys_json(std::string_view text) {
    auto file = json::from_text<key_file::File>(text);
    if (!file) return fail(ErrorCode::E_APP_03);
    SyncKeys keys;
    keys.vaultId = std::move(file->vaultId);
    if (file->recovery) {
        auto key = decode_key32_base64(file->recovery->view());
        if (!key) return std::unexpected(std::move(key.error()));
        keys.recovery = std::move(*key);
    }
    for (const auto& [name, text_key] : file->epochs) {
        const auto epoch = key_file::epoch_of(name);
        if (!epoch) return fail(ErrorCode::E_APP_03);
        auto key = decode_key32_base64(text_key.view());
        if (!key) return std::unexpected(std::move(key.error()));
        // "1" and "01" would name one epoch twice.
        if (!keys.epochs.emplace(*epoch, std::move(*key)).second) return fail(ErrorCode::E_APP_03);
    }
    for (const auto& [id, text_key] : file->folders) {
        auto key = decode_key32_base64(text_key.view());
        if (!key) return std::unexpected(std::move(key.error()));
        keys.folders.emplace(id, std::move(*key));
    }
    for (const auto& [id, list] : file->formerFolders) {
        for (const SecureString& text_key : list) {
            auto key = decode_key32_base64(text_key.view());
            if (!key) return std::unexpected(std::move(key.error()));
            // The map entry comes into being with its first key, so an empty list in the file
            // leaves no entry behind.
            keys.formerFolders[id].push_back(std::move(*key));
        }
    }
    return keys;
}

// Three outcomes: an error when the file does not read, an empty optional when there is none, else
// the keys. The caller gets its own copy, so changing it does not touch the cache. The mutex stays
// held while reading, so that callers arriving together read the file once.
Result<std::optional<SyncKeys>> load_sync_keys() {
    auto& c = key_cache();
    std::lock_guard lock(c.mutex);
    if (c.cached) return std::optional<SyncKeys>(*c.cached);
    const auto path = sync_keys_path();
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec) || ec) return std::optional<SyncKeys>{};
    auto plain = storage::read_sealed_file(path, storage::labels::kSyncKeys);
    if (!plain) return std::unexpected(std::move(plain.error()));
    auto keys = read_sync_keys_json(as_text(*plain));
    if (!keys) return std::unexpected(std::move(keys.error()));
    c.cached = *keys;
    return std::optional<SyncKeys>(std::move(*keys));
}

// Refreshes only the folder keys of a set held for longer, for instance across a network call;
// vault id, epochs and recovery key stay the caller's. Without stored keys it fails with E_SYNC_06
// and changes nothing.
Status take_stored_folder_keys(SyncKeys& keys) {
    auto stored = load_sync_keys();
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (!*stored) return fail(ErrorCode::E_SYNC_06);
    keys.folders = std::move((*stored)->folders);
    keys.formerFolders = std::move((*stored)->formerFolders);
    return {};
}

Status modify_sync_keys(const SyncKeysChange& change) {
    std::lock_guard lock(mutation_lock());
    auto current = load_sync_keys();
    if (!current) return std::unexpected(std::move(current.error()));
    // The change works on a copy. An error or Keep discards whatever it altered there, so a
    // function that wants its changes to last has to answer Save.
    auto asked = change(*current);
    if (!asked) return std::unexpected(std::move(asked.error()));
    if (*asked == KeysChange::Keep || !*current) return {};
    return save_locked(**current);
}

// Stores the given set as a whole without looking at the stored one. Where another change may have
// come in between, modify_sync_keys is the way.
Status save_sync_keys(const SyncKeys& keys) {
    std::lock_guard lock(mutation_lock());
    return save_locked(keys);
}

// A missing file, one that does not open and one that holds no valid key all give nullopt; callers
// cannot tell them apart.
std::optional<Key32> load_entity_key() {
    auto& e = entity_cache();
    std::lock_guard lock(e.mutex);
    if (e.cached) return *e.cached;
    const auto path = entity_key_path();
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec) || ec) return std::nullopt;
    auto plain = storage::read_sealed_file(path, storage::labels::kSyncEntity);
    if (!plain) return std::nullopt;
    auto key = key32_from_bytes(*plain);
    if (!key) return std::nullopt;
    e.cached = *key;
    return std::move(*key);
}

void insert_folder_key(std::map<std::string, Key32>& folders, std::string_view folder_id, const Key32& key) {
    // Assigning over a Key32 overwrites its bytes in place.
    folders.insert_or_assign(std::string(folder_id), key);
}

bool remove_folder_key_entry(std::map<std::string, Key32>& folders, std::string_view folder_id) {
    const auto it = folders.find(std::string(folder_id));
    if (it == folders.end()) return false;
    // Zeroed before the erase, while the key's memory still belongs to the map.
    zeroize_key32(it->second);
    folders.erase(it);
    return true;
}

// The answer speaks of the current key only: a folder with nothing but former keys loses them and
// still gives false.
bool drop_folder_key(SyncKeys& keys, std::string_view folder_id) {
    if (auto former = keys.formerFolders.find(std::string(folder_id)); former != keys.formerFolders.end()) {
        for (Key32& k : former->second) zeroize_key32(k);
        keys.formerFolders.erase(former);
    }
    return remove_folder_key_entry(keys.folders, folder_id);
}

bool replace_folder_key(SyncKeys& keys, std::string_view folder_id, const Key32& key) {
    const std::string id(folder_id);
    if (auto former = keys.formerFolders.find(id); former != keys.formerFolders.end()) {
        // A key is never current and former at once. With current A and former B, making B current
        // takes B off the list here, adds A to it below and stores B.
        std::erase_if(former->second, [&](Key32& k) {
            if (!(k == key)) return false;
            zeroize_key32(k);
            return true;
        });
        if (former->second.empty()) keys.formerFolders.erase(former);
    }
    const auto current = keys.folders.find(id);
    if (current != keys.folders.end() && current->second == key) return false;
    // The old key is copied to the list first, since insert_folder_key overwrites its bytes in
    // place.
    if (current != keys.folders.end()) keys.formerFolders[id].push_back(current->second);
    insert_folder_key(keys.folders, id, key);
    return true;
}

bool add_former_folder_key(SyncKeys& keys, std::string_view folder_id, const Key32& key) {
    const std::string id(folder_id);
    if (auto current = keys.folders.find(id); current != keys.folders.end() && current->second == key) return false;
    // This may create an empty list, but then the search finds nothing and the key is added, so no
    // empty list remains.
    std::vector<Key32>& list = keys.formerFolders[id];
    if (std::ranges::find(list, key) != list.end()) return false;
    list.push_back(key);
    return true;
}

Result<Key32> load_sync_device_key() { return storage::keychain_secret_32(storage::KeychainItem::SyncDeviceKey); }

// The next load_sync_keys reads the file again; the file itself stays.
void drop_sync_key_cache() {
    auto& c = key_cache();
    std::lock_guard lock(c.mutex);
    c.cached.reset();  // every Key32 zeroes itself as it goes
}

void drop_entity_key_cache() {
    auto& e = entity_cache();
    std::lock_guard lock(e.mutex);
    if (e.cached) zeroize_key32(*e.cached);
    e.cached.reset();
}

}  // namespace dovar::sync
