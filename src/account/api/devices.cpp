/*
 * Fetches the account's device list, announces newly seen desktops, and blocks, unblocks or
 * renames devices through GraphQL mutations. A refresh compares the fetched list with the ids kept
 * in the account state, saves the updated state, and then shows notifications for what was new.
 * The three mutations share one helper that builds the document and reads the device out of the
 * answer. Server calls are awaited first; local state, the activity log and change events follow
 * once the server has answered.
 */
#include <algorithm>
#include <utility>

#include "dovar/account/account_api.hpp"
#include "dovar/common/json_writer.hpp"
#include "dovar/common/runtime.hpp"
#include "dovar/common/texts.hpp"
#include "dovar/platform/app_handle.hpp"
#include "dovar/platform/hardware.hpp"
#include "dovar/storage/activity.hpp"
#include "dovar/text/markup_render.hpp"
#include "dovar/text/unicode.hpp"

namespace dovar::account {

namespace {

// Device names shown in a notification: the same limit as this device's own name.
constexpr std::size_t kNotifiedNameChars = 120;

// The creation time must be strictly later than the sign-in: signed in at 1000, a device created
// at 1000 is not announced, one created at 1001 is. A creation time that couldn't be read is 0 and
// so never passes, and an unknown sign-in time rules out every device.
bool announces(const DeviceView& device, const std::optional<std::uint64_t>& signed_in_ms) {
    return device.kind == "desktop" && !device.current && !device.blocked && signed_in_ms &&
           *signed_in_ms < device.createdMs;
}

// The two channels are independent: the webviews get the full device as JSON, the notification
// just its cleaned name. A missing app handle or shell skips its own channel.
void announce(const DeviceView& device) {
    if (platform::app_handle()) platform::emit_to_all_webviews("account-new-device", json::to_json(device));
    if (platform::Shell* shell = account_shell()) {
        // Notification servers render markup in the body.
        const std::string name = text::escape_html(platform::clean_text(device.name, kNotifiedNameChars), true);
        (void)shell->show_notification(tr("account.native.cloud.new_device_title"),
                                       tr("account.native.cloud.new_device_body", {{"device", name}}));
    }
}

}  // namespace

asio::awaitable<Result<std::vector<DeviceView>>> refresh_devices() {
    auto fetching = fetch_device_list();
    auto devices = co_await std::move(fetching);
    if (!devices) co_return std::unexpected(std::move(devices.error()));
    auto work = run_blocking([list = std::move(*devices)]() -> Result<std::vector<DeviceView>> {
        std::vector<DeviceView> announced;
        auto saved = modify_account_state([&](AccountState& state) {
            // Starts from an empty list on each run of the callback, so announced holds what the
            // latest run found.
            announced.clear();
            for (const DeviceView& device : list) {
                // The id is added to knownDevices below, so an id appearing twice in one list is
                // handled once.
                if (std::ranges::find(state.knownDevices, device.id) != state.knownDevices.end()) continue;
                if (announces(device, state.signedInMs)) {
                    state.newDevices.push_back(device);
                    announced.push_back(device);
                }
                // Devices that aren't announced are remembered too. A device is thus judged at
                // first sight: one that was blocked then stays unannounced after it is unblocked.
                state.knownDevices.push_back(device.id);
            }
        });
        // Announcing waits for the save. If it fails, no notification appears, and the devices are
        // still unknown at the next refresh.
        if (!saved) return std::unexpected(std::move(saved.error()));
        for (const DeviceView& device : announced) announce(device);
        if (!announced.empty()) emit_account_changed();
        return announced;
    });
    co_return co_await std::move(work);
}

// The operation name serves twice, as the field in the document and as the key looked up in the
// answer. An empty optional means the server answered without a device; an error means the call
// failed or the device couldn't be read.
asio::awaitable<Result<std::optional<DeviceView>>> run_device_mutation(std::string operation,
                                                                       std::string declarations,
                                                                       std::string arguments,
                                                                       std::string variables) {
    // For unblockDevice this builds mutation($id: ID!) { unblockDevice(id: $id) { fields } }.
    // Values travel in the variables and are not pasted into the document.
    std::string document = "mutation(" + declarations + ") { " + operation + "(" + arguments + ") { ";
    document += kDeviceFieldList;
    document += " } }";
    auto call = account_graphql(std::move(document), std::move(variables));
    auto data = co_await std::move(call);
    if (!data) co_return std::unexpected(std::move(data.error()));
    const json::Value* value = data->is_object() ? data->find(operation) : nullptr;
    if (value == nullptr || value->is_null()) co_return std::optional<DeviceView>();
    auto device = json::from_value<RemoteDevice>(*value);
    if (!device) co_return fail(ErrorCode::E_ACCOUNT_01);
    co_return std::optional<DeviceView>(device_view_from_remote(*device));
}

asio::awaitable<Result<DeviceView>> block_device(std::string id, bool wipe, bool not_me) {
    std::string variables;
    json::Writer w(variables);
    w.begin_object();
    w.key("id");
    w.string(id);
    w.key("wipe");
    w.boolean(wipe);
    w.key("reason");
    w.string(not_me ? "not_me" : "user");
    w.end_object();
    auto mutation = run_device_mutation("blockDevice", "$id: ID!, $wipe: Boolean, $reason: BlockReason",
                                        "id: $id, wipe: $wipe, reason: $reason", std::move(variables));
    auto answer = co_await std::move(mutation);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    // Blocking needs a device in the answer, unlike unblocking, because the caller gets it back.
    if (!*answer) co_return fail(ErrorCode::E_DATA_01);
    DeviceView device = std::move(**answer);
    // The name is copied into the lambda, as device itself is still returned at the end.
    auto finish = run_blocking([id = std::move(id), name = device.name]() -> Status {
        // Recorded before the state is saved: the server has already blocked the device, so the
        // log entry stands even if the save fails.
        storage::record_activity(storage::ActivityKind::device_blocked, true, name);
        auto saved = modify_account_state([&](AccountState& state) {
            // Takes the device off the list of new ones. Its id stays in knownDevices, so a later
            // refresh doesn't announce it again.
            std::erase_if(state.newDevices, [&](const DeviceView& d) { return d.id == id; });
        });
        if (!saved) return saved;
        emit_account_changed();
        return {};
    });
    auto finished = co_await std::move(finish);
    if (!finished) co_return std::unexpected(std::move(finished.error()));
    co_return device;
}

// An answer without a device still counts as success; the activity is then recorded without a
// name.
asio::awaitable<Result<std::optional<DeviceView>>> unblock_device(std::string id) {
    std::string variables;
    json::Writer w(variables);
    w.begin_object();
    w.key("id");
    w.string(id);
    w.end_object();
    auto mutation = run_device_mutation("unblockDevice", "$id: ID!", "id: $id", std::move(variables));
    auto answer = co_await std::move(mutation);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    std::optional<std::string> detail;
    if (*answer) detail = (*answer)->name;
    auto record = run_blocking([detail] {
        // The view points into the lambda's own copy of detail, which lives for the whole of this
        // call.
        storage::record_activity(storage::ActivityKind::device_unblocked, true,
                                 detail ? std::optional<std::string_view>(*detail) : std::nullopt);
    });
    co_await std::move(record);
    co_return std::move(*answer);
}


// Returns the device as the server reports it after the rename. No activity is recorded and the
// local account state isn't touched. A name made of white space alone is trimmed to an empty one
// and sent as such.
asio::awaitable<Result<DeviceView>> rename_device(std::string id, std::string name) {
    std::string variables;
    json::Writer w(variables);
    w.begin_object();
    w.key("id");
    w.string(id);
    w.key("name");
    w.string(std::string(text::trim_white_space(name)));
    w.end_object();
    auto mutation = run_device_mutation("renameDevice", "$id: ID!, $name: String!", "id: $id, name: $name",
                                        std::move(variables));
    auto answer = co_await std::move(mutation);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    if (!*answer) co_return fail(ErrorCode::E_DATA_01);
    co_return std::move(**answer);
}

}  // namespace dovar::account
