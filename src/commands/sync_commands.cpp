/*
 * Registers the sync commands: status, preferences, conflicts, switching sync on and off, single
 * rounds, device pairing, members and shared folders. The handlers leave the work to the sync
 * library and turn its results into JSON through a few respond helpers. Commands that change the
 * local sync state send a change event before they answer, so other views can follow. Where the
 * logged action depends on an argument, the body writes it instead of the registration.
 */
#include "dovar/commands/sync_commands.hpp"

#include <optional>
#include <string>
#include <utility>

#include "dovar/common/json_secure.hpp"
#include "dovar/common/runtime.hpp"
#include "dovar/storage/activity.hpp"
#include "dovar/storage/diagnostics.hpp"
#include "dovar/storage/settings.hpp"
#include "dovar/sync/client/graphql.hpp"
#include "dovar/sync/enable.hpp"
#include "dovar/sync/fields.hpp"
#include "dovar/sync/journal.hpp"
#include "dovar/sync/membership.hpp"
#include "dovar/sync/objects.hpp"
#include "dovar/sync/pairing/pairing.hpp"
#include "dovar/sync/round.hpp"
#include "dovar/sync/state.hpp"
#include "dovar/sync/state_loads.hpp"
#include "dovar/sync/wipe.hpp"

namespace dovar::commands {
namespace {

// Copies only the switches for the kinds of data. enabled is read inside the same update, so it
// belongs to exactly the settings that were saved.
Outcome set_prefs(const storage::SyncPrefs& prefs) {
    bool enabled = false;
    auto saved = storage::update_settings([&](storage::Settings& s) {
        // Sync itself and the shared folders have their own commands.
        s.sync.recordings = prefs.recordings;
        s.sync.knowledge = prefs.knowledge;
        s.sync.documents = prefs.documents;
        s.sync.library = prefs.library;
        s.sync.audio = prefs.audio;
        s.sync.chats = prefs.chats;
        enabled = s.sync.enabled;
    });
    // After a failed save nothing is marked and no event goes out.
    if (!saved) return std::unexpected(std::move(saved.error()));
    // The next round sends the kinds just switched on.
    if (enabled) sync::mark_all_kinds_for_sync();
    sync::emit_sync_changed();
    return respond_sync_status(sync::build_sync_status());
}

// Sets the conflict's field to its stored value and writes the object.
Status adopt(const sync::Conflict& c) {
    auto local = sync::read_local_object_fields(c.objectKind, c.objectId);
    if (!local) return std::unexpected(std::move(local.error()));
    // An object that is gone locally has no field to set. This counts as success, so
    // resolve_conflict goes on and removes the conflict.
    if (local->state == sync::LocalObject::State::Absent) return {};
    // Only one field changes: with title "A" and text "x", a conflict on the title with value "B"
    // gives title "B" and text "x". insert_or_assign also adds the field if the object lacks it.
    sync::FieldMap fields = sync::split_object_fields(c.objectKind, local->value);
    fields.insert_or_assign(c.field, c.value);
    json::Value rebuilt = sync::assemble_object_from_fields(c.objectKind, fields, &local->value);
    // A failed write returns before the change is recorded, so nothing is announced for sync that
    // was not written.
    if (auto written = sync::write_local_object(c.objectKind, c.objectId, std::move(rebuilt)); !written) {
        return written;
    }
    // Some writers do not journal (the knowledge graph); the change must travel.
    sync::record_sync_change(c.objectKind, c.objectId);
    return {};
}

// Adopting writes the conflict's value into the object first; discarding skips that step. Both
// then remove the conflict, record the removal and answer with the conflicts that are left. The
// action is logged at the start, so it appears even when the id is unknown.
Outcome resolve_conflict(const std::string& id, bool adopt_value) {
    (void)storage::log_diagnostic_event(
        storage::UiEvent{adopt_value ? "sync.conflict_adopt" : "sync.conflict_discard"});
    // A state that does not load may hold the conflict: its error, not "no such conflict".
    if (auto loads = sync::sync_state_loads(); !loads) return std::unexpected(std::move(loads.error()));
    // The conflict is copied out because the state reference belongs to the callback, while adopt
    // needs the value after it.
    std::optional<sync::Conflict> found;
    sync::view_sync_state([&](const sync::SyncState& s) {
        if (auto it = s.conflicts.find(id); it != s.conflicts.end()) found = it->second;
    });
    if (!found) return fail(ErrorCode::E_DATA_01);
    // Must come before the removal: if the write fails, the conflict is still there and the user
    // can choose again.
    if (adopt_value) {
        if (auto adopted = adopt(*found); !adopted) return std::unexpected(std::move(adopted.error()));
    }
    // Erasing an id that has meanwhile gone does nothing, so a second removal of the same conflict
    // does no harm.
    auto removed = sync::modify_sync_state([&](sync::SyncState& s) -> Result<sync::StateChange> {
        s.conflicts.erase(id);
        return sync::StateChange::Save;
    });
    if (!removed) {
        // The file still holds the conflict; so must the cache, so that it
        // can be resolved again.
        sync::drop_sync_state();
        return std::unexpected(std::move(removed.error()));
    }
    // The conflict is a sync object too, so its removal is recorded just like a change to the
    // object it concerns.
    sync::record_sync_change(storage::ObjectKind::Conflict, id);
    sync::emit_sync_changed();
    return respond_sync_conflicts(sync::list_sync_conflicts());
}

asio::awaitable<Outcome> enable() {
    auto enabling = sync::enable_sync();
    auto result = co_await std::move(enabling);
    if (!result) co_return std::unexpected(std::move(result.error()));
    // The reply is written before the words are zeroed, since it has to contain them.
    Reply reply = Reply::json_text(sync::write_enable_result(*result));
    // The words are optional in the result; without them there is nothing to zero.
    if (result->words) {
        for (auto& w : *result->words) zeroize_free_bytes(w);
    }
    co_return reply;
}

// The status is built after the round has ended, so it shows the state the round left behind. A
// failed round answers with its error and no status.
asio::awaitable<Outcome> sync_now() {
    auto round = sync::run_sync_round();
    if (auto done = co_await std::move(round); !done) co_return std::unexpected(std::move(done.error()));
    co_return respond_sync_status(sync::build_sync_status());
}

// Switches sync off on this device and, if asked, deletes the vault on the server first. The
// action is written before any step, so a failed attempt is logged as well. The activity entry and
// the change event follow only after the local wipe has succeeded.
asio::awaitable<Outcome> disable(bool delete_cloud) {
    detail::write_ui_action(delete_cloud ? "sync.delete_cloud" : "sync.disable");
    if (delete_cloud) {
        // Nothing local changes unless the server has deleted the vault.
        auto deleting = sync::sync_graphql(std::string(kDeleteVaultMutation), json::Value(json::Object{}));
        if (auto deleted = co_await std::move(deleting); !deleted) co_return std::unexpected(std::move(deleted.error()));
    }
    if (auto wiped = sync::wipe_local_sync_state(); !wiped) co_return std::unexpected(std::move(wiped.error()));
    // The detail tells the two cases apart: "cloud_deleted" after a server deletion, none when
    // only this device stopped.
    storage::record_activity(storage::ActivityKind::sync_disabled, true,
                             delete_cloud ? std::optional<std::string_view>("cloud_deleted") : std::nullopt);
    sync::emit_sync_changed();
    co_return respond_sync_status(sync::build_sync_status());
}

// Shared by the pairing steps that return a view, so start, poll, answer, check and approve all
// give the front-end the same JSON form.
Outcome respond_view(Result<sync::PairingView> view) {
    if (!view) return std::unexpected(std::move(view.error()));
    return Reply::json_text(sync::write_pairing_view(*view));
}

asio::awaitable<Outcome> pair_start() {
    auto starting = sync::start_pairing();
    co_return respond_view(co_await std::move(starting));
}

// The id is moved into the pairing call, so this coroutine must not use it afterwards.
asio::awaitable<Outcome> pair_poll(std::string id) {
    auto polling = sync::poll_pairing(std::move(id));
    co_return respond_view(co_await std::move(polling));
}

// Returns a list of views, so it cannot go through respond_view, which takes a single one.
asio::awaitable<Outcome> pair_requests() {
    auto listing = sync::list_pairing_requests();
    auto list = co_await std::move(listing);
    if (!list) co_return std::unexpected(std::move(list.error()));
    co_return Reply::json_text(sync::write_pairing_view_list(*list));
}

asio::awaitable<Outcome> pair_answer(std::string id) {
    auto answering = sync::answer_pairing(std::move(id));
    co_return respond_view(co_await std::move(answering));
}

asio::awaitable<Outcome> pair_check(std::string id) {
    auto checking = sync::check_pairing(std::move(id));
    co_return respond_view(co_await std::move(checking));
}

asio::awaitable<Outcome> pair_approve(std::string id) {
    auto approving = sync::approve_pairing(std::move(id));
    co_return respond_view(co_await std::move(approving));
}

// Rejecting leaves no view to show, so success is null.
asio::awaitable<Outcome> pair_reject(std::string id) {
    auto rejecting = sync::reject_pairing(std::move(id));
    if (auto rejected = co_await std::move(rejecting); !rejected) co_return std::unexpected(std::move(rejected.error()));
    co_return Reply::null();
}

// Takes the list by value because the writer consumes it.
Outcome respond_members(Result<std::vector<sync::MemberView>> list) {
    if (!list) return std::unexpected(std::move(list.error()));
    return Reply::json_text(sync::write_member_view_list(std::move(*list)));
}

asio::awaitable<Outcome> members() {
    auto listing = sync::list_sync_members();
    co_return respond_members(co_await std::move(listing));
}

// Answers with the list that the removal returns, so the caller needs no second request for the
// members.
asio::awaitable<Outcome> member_remove(std::string kind, std::string id) {
    auto removing = sync::remove_sync_member(std::move(kind), std::move(id));
    co_return respond_members(co_await std::move(removing));
}

// The password stays in a SecureString all the way and is moved into the task, so the frame keeps
// no second copy of it. Sharing and unsharing use the same path; share decides which one the
// library does.
asio::awaitable<Outcome> folder_share(std::string folder_id, SecureString password, bool share) {
    // Only the action's id reaches the log: never the folder or the password.
    detail::write_ui_action(share ? "sync.folder_share" : "sync.folder_unshare");
    auto work = run_blocking([folder_id = std::move(folder_id), password = std::move(password), share] {
        return sync::share_sync_folder(folder_id, password, share);
    });
    // The result must be declared outside the try block to be used after it, so it starts as an
    // error that the await overwrites.
    Result<sync::SyncStatus> status = std::unexpected(app_error(ErrorCode::E_APP_01));
    try {
        status = co_await std::move(work);
    } catch (...) {
        // An exception from the task becomes an ordinary error answer instead of leaving the
        // coroutine. co_return is allowed in a handler, while co_await is not.
        co_return std::unexpected(app_error(ErrorCode::E_APP_01));
    }
    if (!status) co_return std::unexpected(std::move(status.error()));
    co_return respond_sync_status(*status);
}

// Runs as the last part of register_sync_commands. Poll, requests, check and members have no
// ui_action: they are registered without an entry in the action log.
Status register_pairing_commands(Dispatcher& d) {
    Status s = d.register_async("sync_pair_start", no_args, pair_start, {.ui_action = "sync.pair_start"});
    if (s) s = d.register_async("sync_pair_poll", args(Arg<std::string>{"id"}), pair_poll);
    if (s) s = d.register_async("sync_pair_requests", no_args, pair_requests);
    if (s) {
        s = d.register_async("sync_pair_answer", args(Arg<std::string>{"id"}), pair_answer,
                             {.ui_action = "sync.pair_answer"});
    }
    if (s) s = d.register_async("sync_pair_check", args(Arg<std::string>{"id"}), pair_check);
    if (s) {
        s = d.register_async("sync_pair_approve", args(Arg<std::string>{"id"}), pair_approve,
                             {.ui_action = "sync.pair_approve"});
    }
    if (s) {
        s = d.register_async("sync_pair_reject", args(Arg<std::string>{"id"}), pair_reject,
                             {.ui_action = "sync.pair_reject"});
    }
    if (s) s = d.register_async("sync_members", no_args, members);
    if (s) {
        s = d.register_async("sync_member_remove", args(Arg<std::string>{"kind"}, Arg<std::string>{"id"}),
                             member_remove, {.ui_action = "sync.member_remove"});
    }
    // The action depends on `share`, so the body writes it.
    if (s) {
        s = d.register_async("sync_folder_share",
                             args(Arg<std::string>{"folderId"}, Arg<SecureString>{"password"}, Arg<bool>{"share"}),
                             folder_share);
    }
    return s;
}

}  // namespace

// Also used by the recovery commands, so every reply with a sync status has the same JSON form.
Outcome respond_sync_status(const sync::SyncStatus& status) { return Reply::json_text(sync::write_sync_status(status)); }

// Takes the Result itself, so callers can pass on the list call directly and a load error becomes
// the answer.
Outcome respond_sync_conflicts(Result<std::vector<sync::SyncConflictView>> list) {
    if (!list) return std::unexpected(std::move(list.error()));
    return Reply::json_text(sync::write_sync_conflicts(*list));
}

// Returns at the first failed registration. The pairing commands come last, and their status is
// the final result, so success means that all sync commands are in place.
Status register_sync_commands(Dispatcher& d) {
    if (auto s = d.register_sync("sync_status", no_args, [] { return respond_sync_status(sync::build_sync_status()); });
        !s) {
        return s;
    }
    if (auto s = d.register_sync("sync_prefs_set", args(Arg<storage::SyncPrefs>{"prefs"}), set_prefs,
                                 {.ui_action = "sync.prefs"});
        !s) {
        return s;
    }
    if (auto s = d.register_sync("sync_conflicts", no_args,
                                 []() -> Outcome {
                                     // A state that does not load hides no conflict behind "[]".
                                     if (auto loads = sync::sync_state_loads(); !loads) {
                                         return std::unexpected(std::move(loads.error()));
                                     }
                                     // Reached only after the state has loaded, so an empty list
                                     // here really means that there are no conflicts.
                                     return respond_sync_conflicts(sync::list_sync_conflicts());
                                 });
        !s) {
        return s;
    }
    // The action names the choice, so the body writes it.
    if (auto s = d.register_sync("sync_conflict_resolve", args(Arg<std::string>{"id"}, Arg<bool>{"adopt"}),
                                 resolve_conflict);
        !s) {
        return s;
    }
    if (auto s = d.register_async("sync_enable", no_args, enable, {.ui_action = "sync.enable"}); !s) return s;
    if (auto s = d.register_async("sync_now", no_args, sync_now, {.ui_action = "sync.now"}); !s) return s;
    // The action depends on the argument, so the body writes it.
    if (auto s = d.register_async("sync_disable", args(Arg<bool>{"deleteCloud"}), disable); !s) return s;
    return register_pairing_commands(d);
}

}  // namespace dovar::commands
