/*
 * Keeps the account state in a sealed file with a copy in memory, and builds from it the status
 * that is sent to the webviews. The first successful read fills the cache; a save writes the file
 * and then replaces the cache. Loading, saving, modifying and dropping the cache share one mutex,
 * so a change based on the current state belongs in modify_account_state, not in a load followed
 * by a save.
 */
#include "dovar/account/account_state.hpp"

#include <filesystem>
#include <mutex>
#include <system_error>

#include "dovar/account/cloud_base.hpp"
#include "dovar/account/device_code.hpp"
#include "dovar/account/session.hpp"
#include "dovar/account/slots.hpp"
#include "dovar/common/bytes.hpp"
#include "dovar/common/json_writer.hpp"
#include "dovar/platform/app_handle.hpp"
#include "dovar/platform/data_folder.hpp"
#include "dovar/platform/hardware.hpp"
#include "dovar/platform/secret_store.hpp"
#include "dovar/storage/keychain.hpp"
#include "dovar/storage/damaged.hpp"
#include "dovar/storage/sealed.hpp"
#include "dovar/storage/signing_key.hpp"
#include "store_labels.h"

namespace dovar::account {

namespace fs = std::filesystem;

namespace {

// Guards the cache, and is held from a first read through its caching and
// from a save's write through its caching.
std::mutex& account_mutex() {
    static std::mutex m;
    return m;
}

std::optional<AccountState>& account_cache() {
    static std::optional<AccountState> cache;
    return cache;
}

fs::path account_path() { return data_path("profil/konto.bin"); }

// The stored state; "E-APP-03" for a file that does not open or parse, the
// reader's error otherwise. Readers go on signed out and leave the file; the
// first write keeps a damaged one aside.
Result<AccountState> read_account_file() {
    const fs::path path = account_path();
    std::error_code ec;
    // A missing file is no error: it reads as the default state, which the callers then cache.
    if (!fs::is_regular_file(path, ec)) return AccountState{};
    auto plain = storage::read_sealed_file(path, storage::labels::kAccount);
    // The default state is a placeholder on the success path, replaced below by the parsed state
    // or by E_APP_03.
    Result<AccountState> read = plain ? Result<AccountState>(AccountState{}) : std::unexpected(plain.error());
    if (plain) {
        const std::string_view text(reinterpret_cast<const char*>(plain->data()), plain->size());
        if (auto state = parse_account_state(text)) read = std::move(*state);
        else read = fail(ErrorCode::E_APP_03);
    }
    return read;
}

// The caller must hold account_mutex. The cache is replaced last, so a failed write leaves it as
// it was.
Status write_account_file_locked(const AccountState& state) {
    SecureBytes text;
    json::write_json(text, state);
    const fs::path path = account_path();
    std::error_code ec;
    // The return value is false for a folder that already exists, so the error code decides.
    fs::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(app_error_from_io(ec));
    if (auto written = storage::write_sealed_file(path, text, storage::labels::kAccount); !written) return written;
    account_cache() = state;
    return {};
}

}  // namespace

std::string write_account_state(const AccountState& state) { return json::to_json(state); }

std::string write_account_status(const AccountStatus& status) { return json::to_json(status); }

std::optional<AccountState> parse_account_state(std::string_view text) {
    auto state = json::from_text<AccountState>(text);
    if (!state) return std::nullopt;
    return std::move(*state);
}

AccountState load_account_state() {
    const std::lock_guard lock(account_mutex());
    auto& cache = account_cache();
    if (!cache) {
        auto read = read_account_file();
        // Not cached: the next look asks the file again.
        if (!read) return {};
        cache = std::move(*read);
    }
    // Returns a copy; changes to it reach neither the cache nor the file.
    return *cache;
}

Status save_account_state(const AccountState& state) {
    const std::lock_guard lock(account_mutex());
    // The callback tests whether the opened contents still parse as an account state. If setting
    // the old file aside fails, the new state is not written.
    if (auto kept = storage::set_aside_before_write(
            account_path(), storage::labels::kAccount, "account",
            [](std::span<const std::uint8_t> plain) { return parse_account_state(as_text(plain)).has_value(); });
        !kept) {
        return kept;
    }
    return write_account_file_locked(state);
}

// Runs change under the account mutex, so no other save can fall between reading and writing. The
// mutex is not recursive: change must not call load_account_state, build_account_status or
// anything else here that locks it.
Status modify_account_state(const std::function<void(AccountState&)>& change) {
    const std::lock_guard lock(account_mutex());
    auto& cache = account_cache();
    if (!cache) {
        auto read = storage::recover_damaged(read_account_file(), account_path(), "account");
        if (!read) return std::unexpected(std::move(read.error()));
        cache = std::move(*read);
    }
    // Works on a copy, so the cache keeps the old state if change throws or the write fails.
    AccountState next = *cache;
    change(next);
    return write_account_file_locked(next);
}

// The next load or modify reads the file again.
void drop_account_state_cache() {
    const std::lock_guard lock(account_mutex());
    account_cache().reset();
}

AccountStatus build_account_status() {
    AccountState state = load_account_state();
    AccountStatus view;
    // Without a cloud base, cloud and customCloud keep their defaults; the status is still built.
    if (auto base = resolve_cloud_base()) {
        view.cloud = base->webApp;
        view.customCloud = base->webApp != builtin_cloud_base().webApp;
    }
    if (auto key = storage::load_installation_signing_key()) view.device.fingerprint = device_code(key->public_key());
    {
        // The block ends this lock early. The account mutex was already released when
        // load_account_state returned, so the two are not held together here.
        SignInSlot& pending = pending_sign_in();
        const std::lock_guard lock(pending.mutex);
        view.pending = pending.active;
    }
    const platform::DeviceDescription device = platform::describe_device();
    view.device.name = device.name;
    view.device.model = device.model;
    view.device.osVersion = device.os_version;
    // The device id alone decides this; a stored user without one counts as signed out.
    view.signedIn = state.deviceId.has_value();
    view.user = std::move(state.user);
    view.blocked = state.blocked;
    view.wiped = state.wiped;
    view.newDevices = std::move(state.newDevices);
    return view;
}

void emit_account_changed() {
    // Checked first, so that without an app handle neither the state nor the signing key is
    // loaded.
    if (!platform::app_handle()) return;
    platform::emit_to_all_webviews("account-changed", write_account_status(build_account_status()));
}

// True means an item was deleted, false that the call succeeded with another outcome. The account
// state and its cache are not touched.
Result<bool> delete_cloud_session() {
    auto deleted = storage::delete_keychain_item(storage::KeychainItem::CloudSession);
    if (!deleted) return std::unexpected(std::move(deleted.error()));
    return *deleted == storage::KeychainDeletion::deleted;
}

}  // namespace dovar::account
