/*
 * Connects the account commands of the dispatcher to the account layer. The handlers call an
 * account function, pass its error on unchanged and turn a success into a JSON value, a status
 * text or null. Handlers that change or refresh the signed-in state answer with the whole account
 * status through respond_account_status, so the caller gets the new state without a second
 * request. Work that may wait runs as coroutines, while short state changes are synchronous.
 * register_account_commands ties names, arguments and handlers together.
 */
#include "dovar/commands/account_commands.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "dovar/account/account_api.hpp"
#include "dovar/account/sign_in.hpp"
#include "dovar/common/json_writer.hpp"
#include "dovar/net/guard.hpp"
#include "dovar/platform/desktop_open.hpp"

namespace dovar::commands {

namespace {

// Shared by block and rename, which both answer with the changed device.
Outcome device_answer(Result<account::DeviceView> device) {
    if (!device) return std::unexpected(std::move(device.error()));
    return Reply::value(*device);
}

asio::awaitable<Outcome> sign_in(bool register_account) {
    auto flow = account::account_sign_in(register_account);
    co_return respond_account_status(co_await std::move(flow));
}

asio::awaitable<Outcome> sign_out() {
    auto flow = account::sign_out();
    co_return respond_account_status(co_await std::move(flow));
}

// The profile is refreshed before the devices, and the first failure ends the sync with its error.
// The status is built only after both have succeeded, and through run_blocking, so building it
// does not hold up the coroutine's thread.
asio::awaitable<Outcome> sync_account() {
    auto profile_refresh = account::refresh_profile();
    if (auto profile = co_await std::move(profile_refresh); !profile) co_return std::unexpected(std::move(profile.error()));
    auto device_refresh = account::refresh_devices();
    if (auto devices = co_await std::move(device_refresh); !devices) co_return std::unexpected(std::move(devices.error()));
    auto view = run_blocking([] { return account::build_account_status(); });
    co_return respond_account_status(co_await std::move(view));
}

asio::awaitable<Outcome> list_devices() {
    auto fetching = account::fetch_device_list();
    auto devices = co_await std::move(fetching);
    if (!devices) co_return std::unexpected(std::move(devices.error()));
    co_return Reply::value(*devices);
}

// The id is taken by value because the coroutine can outlive its caller's variables once it
// suspends. The same holds for the strings of unblock and rename.
asio::awaitable<Outcome> block(std::string id, bool wipe, bool not_me) {
    auto mutation = account::block_device(std::move(id), wipe, not_me);
    co_return device_answer(co_await std::move(mutation));
}

asio::awaitable<Outcome> unblock(std::string id) {
    auto mutation = account::unblock_device(std::move(id));
    auto device = co_await std::move(mutation);
    if (!device) co_return std::unexpected(std::move(device.error()));
    // Two levels are unpacked here: the outer one is failure, the inner one says whether there is
    // a device to return. Success without a device is answered with null, not with an error.
    if (!*device) co_return Reply::null();
    co_return Reply::value(**device);
}

asio::awaitable<Outcome> rename(std::string id, std::string name) {
    auto mutation = account::rename_device(std::move(id), std::move(name));
    co_return device_answer(co_await std::move(mutation));
}

Outcome account_status() { return respond_account_status(account::build_account_status()); }

Outcome sign_in_cancel() {
    account::cancel_sign_in();
    return Reply::null();
}

// Removes the entries with this id from the list of new devices. An id that is not in the list
// changes nothing and still gets the current status, so repeating the call does no harm.
Outcome new_device_dismiss(const std::string& id) {
    auto saved = account::modify_account_state([&](account::AccountState& state) {
        std::erase_if(state.newDevices, [&](const account::DeviceView& d) { return d.id == id; });
    });
    if (!saved) return std::unexpected(std::move(saved.error()));
    return respond_account_status(account::build_account_status());
}

// Both flags are cleared in one modification, so they are not saved as two separate steps. If
// saving fails, the error is returned and no status is built.
Outcome blocked_dismiss() {
    auto saved = account::modify_account_state([](account::AccountState& state) {
        state.blocked = false;
        state.wiped = false;
    });
    if (!saved) return std::unexpected(std::move(saved.error()));
    return respond_account_status(account::build_account_status());
}

Outcome open_web(const std::string& page) {
    // The page becomes part of the address, so it must equal a listed name exactly. This test
    // stands before the address is built and keeps extra path or query text out of it.
    if (std::ranges::find(kAccountWebPages, page) == std::end(kAccountWebPages)) return fail(ErrorCode::E_APP_03);
    auto base = account::resolve_cloud_base();
    if (!base) return std::unexpected(std::move(base.error()));
    const std::string address = base->webApp + "/app/" + page;
    // The finished address has to pass the network check before the desktop is asked to open it.
    // Once handed over, the request is out of this program's control.
    if (auto allowed = net::check_net_allowed(address, net::NetPurpose::Cloud); !allowed) {
        return std::unexpected(std::move(allowed.error()));
    }
    if (!platform::open_uri(address)) return fail(ErrorCode::E_ACCOUNT_02);
    return Reply::null();
}

}  // namespace

Outcome respond_account_status(Result<account::AccountStatus> result) {
    if (!result) return std::unexpected(std::move(result.error()));
    return Reply::json_text(account::write_account_status(*result));
}

// The first failed registration is returned at once and the remaining commands are not registered.
// The handlers take their arguments by position, so the order in args must follow the parameter
// list.
Status register_account_commands(Dispatcher& d) {
    if (auto s = d.register_async("account_sign_in", args(Arg<bool>{"register"}), sign_in); !s) return s;
    if (auto s = d.register_async("account_sign_out", no_args, sign_out); !s) return s;
    if (auto s = d.register_async("account_sync", no_args, sync_account); !s) return s;
    if (auto s = d.register_async("account_devices", no_args, list_devices); !s) return s;
    // wipe and notMe are both bool, so swapping them here would still compile and would silently
    // exchange their meaning in block.
    if (auto s = d.register_async("account_device_block",
                                  args(Arg<std::string>{"id"}, Arg<bool>{"wipe"}, Arg<bool>{"notMe"}), block,
                                  {.ui_action = "account.device_block"});
        !s)
        return s;
    if (auto s = d.register_async("account_device_unblock", args(Arg<std::string>{"id"}), unblock,
                                  {.ui_action = "account.device_unblock"});
        !s)
        return s;
    if (auto s = d.register_async("account_device_rename", args(Arg<std::string>{"id"}, Arg<std::string>{"name"}),
                                  rename, {.ui_action = "account.device_rename"});
        !s)
        return s;
    if (auto s = d.register_sync("account_status", no_args, account_status); !s) return s;
    if (auto s = d.register_sync("account_sign_in_cancel", no_args, sign_in_cancel); !s) return s;
    if (auto s = d.register_sync("account_new_device_dismiss", args(Arg<std::string>{"id"}), new_device_dismiss); !s)
        return s;
    if (auto s = d.register_sync("account_blocked_dismiss", no_args, blocked_dismiss); !s) return s;
    return d.register_sync("account_open_web", args(Arg<std::string>{"page"}), open_web);
}

}  // namespace dovar::commands
