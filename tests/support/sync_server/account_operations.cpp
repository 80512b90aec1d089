// The test sync server's account operations, by the documents the account
// area sends: the signed-in user, the device list with the caller's device
// marked current, renaming, blocking and unblocking a device, and the
// activity report.

#include <utility>

#include "dovar/account/account_api.hpp"
#include "dovar/account/account_task.hpp"
#include "operation_values.h"
#include "sync_server.h"

namespace dovar::test_support {
namespace {

// A missing text becomes a default json::Value and not a dropped member, so an answer keeps the
// same set of names whatever the device lacks.
json::Value opt(const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(); }

// The caller is passed in because one stored device reads differently to different callers. The
// other members are copied from the record as they stand.
json::Value device_value(const AccountDevice& d, const SyncCaller& caller) {
    json::Object o;
    o.emplace("id", json::Value(d.id));
    o.emplace("kind", json::Value(d.kind));
    o.emplace("name", json::Value(d.name));
    o.emplace("platform", opt(d.platform));
    o.emplace("appVersion", opt(d.appVersion));
    o.emplace("model", opt(d.model));
    o.emplace("osVersion", opt(d.osVersion));
    o.emplace("fingerprint", opt(d.fingerprint));
    o.emplace("createdAt", json::Value(d.createdAt));
    o.emplace("lastSeenAt", json::Value(d.lastSeenAt));
    o.emplace("lastLocation", opt(d.lastLocation));
    o.emplace("blocked", json::Value(d.blocked));
    o.emplace("blockedReason", opt(d.blockedReason));
    o.emplace("wipeRequestedAt", opt(d.wipeRequestedAt));
    // Worked out for each request and not stored: with devices "a" and "b", a caller on "b" sees
    // true on "b" and false on "a".
    o.emplace("current", json::Value(d.id == caller.device));
    return json::Value(std::move(o));
}

// The document run_device_mutation sends for an operation.
std::string device_mutation(std::string_view operation, std::string_view declarations, std::string_view arguments) {
    // The result serves as a key of operations_, which graphql() looks up by exact text, so each
    // space and brace counts. For unblockDevice it reads "mutation($id: ID!) { unblockDevice(id:
    // $id) { ", then the field list, then " } }".
    std::string text = "mutation(" + std::string(declarations) + ") { " + std::string(operation) + "(" +
                       std::string(arguments) + ") { ";
    text += account::kDeviceFieldList;
    text += " } }";
    return text;
}

}  // namespace

// Nothing is refused here: a member that is absent or no text takes its default, so a test can
// name just the members it cares about.
AccountDevice AccountDevice::from_json(const json::Value& v) {
    AccountDevice d;
    d.id = text_of(v, "id").value_or("");
    d.kind = text_of(v, "kind").value_or("desktop");
    // Falls back to the id, which therefore has to be read first.
    d.name = text_of(v, "name").value_or(d.id);
    d.platform = text_of(v, "platform");
    d.appVersion = text_of(v, "appVersion");
    d.model = text_of(v, "model");
    d.osVersion = text_of(v, "osVersion");
    d.fingerprint = text_of(v, "fingerprint");
    d.createdAt = text_of(v, "createdAt").value_or("2026-01-05T09:00:00Z");
    // Relies on createdAt being settled on the line before: a device given no times was last seen
    // at the moment it was created.
    d.lastSeenAt = text_of(v, "lastSeenAt").value_or(d.createdAt);
    d.lastLocation = text_of(v, "lastLocation");
    // A "blocked" that is missing or no boolean leaves the value the record was constructed with.
    if (const json::Value* b = v.find("blocked"); b && b->as_bool()) d.blocked = *b->as_bool();
    d.blockedReason = text_of(v, "blockedReason");
    d.wipeRequestedAt = text_of(v, "wipeRequestedAt");
    return d;
}

void SyncServer::put_account_device(const std::string& account, AccountDevice device) {
    // with_account holds mutex_ during the change and creates the account when it is new. A device
    // with a known id is replaced in place, so the list keeps its order and holds no second entry
    // for that id.
    with_account(account, [&](SyncAccount& a) {
        for (AccountDevice& d : a.devices) {
            if (d.id == device.id) {
                d = std::move(device);
                // Leaves the lambda, and so skips the append below.
                return;
            }
        }
        a.devices.push_back(std::move(device));
    });
}

void SyncServer::set_account_user(const std::string& account, AccountUser user) {
    with_account(account, [&](SyncAccount& a) { a.user = std::move(user); });
}

void SyncServer::install_account_operations() {
    // The handlers run inside graphql(), which already holds mutex_. They reach the account
    // through account_locked and must not call with_account or another method that takes that
    // lock.
    operations_[std::string(account::kMeQuery)] = [](SyncServer& self, const SyncCaller& caller, const json::Value&) {
        const SyncAccount& a = self.account_locked(caller.account);
        json::Object me;
        me.emplace("id", json::Value(caller.account));
        me.emplace("email", json::Value(a.user.email));
        me.emplace("name", json::Value(a.user.name));
        me.emplace("avatarUrl", json::Value());
        me.emplace("hasCustomAvatar", json::Value(false));
        me.emplace("locale", json::Value());
        me.emplace("twoFactorEnabled", json::Value(false));
        return GraphqlAnswer::ok(data_with("me", json::Value(std::move(me))));
    };

    operations_[std::string(account::kDevicesQuery)] = [](SyncServer& self, const SyncCaller& caller,
                                                          const json::Value&) {
        const SyncAccount& a = self.account_locked(caller.account);
        json::Array list;
        for (const AccountDevice& d : a.devices) list.push_back(device_value(d, caller));
        return GraphqlAnswer::ok(data_with("devices", json::Value(std::move(list))));
    };

    // One device mutation: the change applied to the named device, which is answered.
    const auto mutation = [](std::string operation, std::function<void(AccountDevice&, const json::Value&)> change) {
        // The returned handler owns both the name and the change, since it is stored in
        // operations_ and outlives this call.
        return [operation = std::move(operation), change = std::move(change)](
                   SyncServer& self, const SyncCaller& caller, const json::Value& variables) {
            SyncAccount& a = self.account_locked(caller.account);
            const auto id = text_of(variables, "id");
            for (AccountDevice& d : a.devices) {
                // Without an id no device matches, so the request ends in NOT_FOUND like one for
                // an unknown id.
                if (!id || d.id != *id) continue;
                // The change comes before device_value, so the answer shows the device as it is
                // afterwards.
                change(d, variables);
                return GraphqlAnswer::ok(data_with(operation, device_value(d, caller)));
            }
            return GraphqlAnswer::fail("NOT_FOUND", "no such device");
        };
    };
    operations_[device_mutation("renameDevice", "$id: ID!, $name: String!", "id: $id, name: $name")] =
        mutation("renameDevice", [](AccountDevice& d, const json::Value& v) { d.name = text_of(v, "name").value_or(d.name); });
    operations_[device_mutation("unblockDevice", "$id: ID!", "id: $id")] =
        mutation("unblockDevice", [](AccountDevice& d, const json::Value&) {
            // Blocking details go together with the flag; otherwise an unblocked device would
            // still show a reason or a wipe request.
            d.blocked = false;
            d.blockedReason.reset();
            d.wipeRequestedAt.reset();
        });
    operations_[device_mutation("blockDevice", "$id: ID!, $wipe: Boolean, $reason: BlockReason",
                                "id: $id, wipe: $wipe, reason: $reason")] =
        mutation("blockDevice", [](AccountDevice& d, const json::Value& v) {
            d.blocked = true;
            // Taken from this request alone: blocking again without a reason clears the earlier
            // one.
            d.blockedReason = text_of(v, "reason");
            // Needs a true boolean. Blocking again without it leaves an earlier wipe request in
            // place.
            if (const json::Value* wipe = v.find("wipe"); wipe && wipe->as_bool() && *wipe->as_bool()) {
                d.wipeRequestedAt = "2026-01-05T09:00:00Z";
            }
        });

    // Counts the batch and stores nothing: three events answer accepted 3, duplicates 0, rejected
    // 0. A missing batch, or one that is no array, counts as 0.
    operations_[std::string(account::kReportMutation)] = [](SyncServer&, const SyncCaller&, const json::Value& variables) {
        std::uint64_t count = 0;
        if (const json::Value* batch = variables.find("batch"); batch && batch->as_array()) count = batch->as_array()->size();
        json::Object answer;
        json::Number n;
        // Both forms of the number are set, so the integer and the floating value agree.
        n.u = count;
        n.f = static_cast<double>(count);
        answer.emplace("accepted", json::Value(std::move(n)));
        json::Number zero;
        answer.emplace("duplicates", json::Value(zero));
        answer.emplace("rejected", json::Value(zero));
        return GraphqlAnswer::ok(data_with("reportEvents", json::Value(std::move(answer))));
    };
}

}  // namespace dovar::test_support
