// The probe's commands: who this device is, its sync timing and switches,
// enabling, joining and wrapping keys, rounds and the service, edits of
// local records through their stores, dumps of what sync sees, and front-end
// commands through the lock gate and the dispatcher.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "dovar/account/session.hpp"
#include "dovar/commands/dispatch.hpp"
#include "dovar/common/base64.hpp"
#include "dovar/common/hex.hpp"
#include "dovar/common/json_number.hpp"
#include "dovar/common/json_writer.hpp"
#include "dovar/library/folders.hpp"
#include "dovar/library/people.hpp"
#include "dovar/library/record_store.hpp"
#include "dovar/platform/data_folder.hpp"
#include "dovar/platform/export_target.hpp"
#include "dovar/storage/app_lock.hpp"
#include "dovar/storage/settings.hpp"
#include "dovar/storage/signing_key.hpp"
#include "dovar/storage/sync_hook.hpp"
#include "dovar/sync/client/keys_answer.hpp"
#include "dovar/sync/crypto/primitives.hpp"
#include "dovar/sync/crypto/wrap.hpp"
#include "dovar/sync/enable.hpp"
#include "dovar/sync/fields.hpp"
#include "dovar/sync/journal.hpp"
#include "dovar/sync/keys.hpp"
#include "dovar/sync/objects.hpp"
#include "dovar/sync/rekey.hpp"
#include "dovar/sync/round.hpp"
#include "dovar/sync/service.hpp"
#include "dovar/sync/state.hpp"
#include "dovar/text/profile.hpp"
#include "../../support/diagnostics_events.h"
#include "probe.h"

namespace dovar::sync_probe {

// Each handler takes one parsed JSON line, calls into the sync, storage, library or command layer,
// and gives back a JSON value or an error. The readers at the top decide how strict a member is:
// text_arg makes its absence a bad command, while the opt_ readers return nullopt so that a
// default or the stored value stays. Sync work written as coroutines is run through run_task
// before the handler answers. People and folders share PutOrDrop, which is read from the line
// first and then applied to a whole list. No state is kept here between calls; probe_commands ties
// the handlers to their names.
json::Value string_value(std::string_view s) { return json::Value(std::string(s)); }

// Text that does not parse gives a default-constructed value, not an error, so a caller that must
// tell the two apart has to parse for itself, as enable does.
json::Value parsed(std::string_view json_text) {
    auto v = json::parse_value(json_text);
    return v ? std::move(*v) : json::Value();
}

// Built on opt_text_arg, so a member of another type is reported as missing too. An empty string
// counts as given.
Result<std::string> text_arg(const json::Value& line, std::string_view key) {
    if (auto t = opt_text_arg(line, key)) return *t;
    return bad_command("missing text \"" + std::string(key) + "\"");
}

// An absent member and one that is not a string look the same to the caller: a number is not
// converted to text.
std::optional<std::string> opt_text_arg(const json::Value& line, std::string_view key) {
    const json::Value* v = line.find(key);
    if (v == nullptr || v->as_string() == nullptr) return std::nullopt;
    return *v->as_string();
}

std::optional<bool> opt_bool_arg(const json::Value& line, std::string_view key) {
    const json::Value* v = line.find(key);
    if (v == nullptr || v->as_bool() == nullptr) return std::nullopt;
    return *v->as_bool();
}

std::optional<std::uint64_t> opt_number_arg(const json::Value& line, std::string_view key) {
    const json::Value* v = line.find(key);
    if (v == nullptr || v->as_number() == nullptr) return std::nullopt;
    const json::Number& n = *v->as_number();
    if (n.kind == json::NumberKind::Unsigned) return n.u;
    // Other kinds are read through the floating-point member: 2.7 is cut to 2, and -1.5 becomes 0
    // because a negative value must not be cast to an unsigned type.
    return n.f >= 0 ? static_cast<std::uint64_t>(n.f) : 0;
}

namespace {

using storage::ObjectKind;

// ---- who and how -------------------------------------------------------------------------

Answer whoami(const json::Value&) {
    json::Object o;
    o.emplace("code", string_value(sync::this_device_code()));
    o.emplace("device", string_value(sync::current_device_id()));
    o.emplace("dataFolder", string_value(data_folder().string()));
    // Either key can fail to load, and that error then replaces the whole answer, so a successful
    // one has all five members. Of the signing key only the public half is given out.
    auto signing = storage::load_installation_signing_key();
    if (!signing) return std::unexpected(signing.error());
    o.emplace("signingKey", string_value(hex_encode(signing->public_key())));
    auto sync_key = sync::device_public_key_text();
    if (!sync_key) return std::unexpected(sync_key.error());
    o.emplace("syncPublicKey", string_value(*sync_key));
    return json::Value(std::move(o));
}

// Delays in milliseconds; members left out keep their value.
Answer timing(const json::Value& line) {
    sync::SyncTiming t = sync::sync_timing();
    // A negative number reaches the field as 0 ms through opt_number_arg, and a member that is not
    // a number leaves the field alone.
    auto set = [&](std::string_view key, std::chrono::milliseconds& field) {
        if (auto n = opt_number_arg(line, key)) field = std::chrono::milliseconds(*n);
    };
    set("debounce", t.debounce);
    set("interval", t.interval);
    set("idlePoll", t.idle_poll);
    set("backoffFirst", t.backoff_first);
    set("backoffCap", t.backoff_cap);
    sync::testing::set_sync_timing(t);
    return nothing();
}

// The content switches of the settings' sync record.
Answer sync_prefs(const json::Value& line) {
    auto saved = storage::update_settings([&](storage::Settings& s) {
        // The pairs hold pointers into the Settings object handed to the callback, so the writes
        // land in the record being updated, and the pointers must not leave the callback. A line
        // with only {"audio": false} changes that one switch.
        for (auto [key, field] : {std::pair{"recordings", &s.sync.recordings}, std::pair{"library", &s.sync.library},
                                  std::pair{"audio", &s.sync.audio}, std::pair{"knowledge", &s.sync.knowledge},
                                  std::pair{"documents", &s.sync.documents}, std::pair{"chats", &s.sync.chats}}) {
            if (auto b = opt_bool_arg(line, key)) *field = *b;
        }
    });
    if (!saved) return std::unexpected(saved.error());
    return nothing();
}

// ---- vault --------------------------------------------------------------------------------

Answer enable(const json::Value&) {
    auto r = run_task(sync::enable_sync());
    if (!r) return std::unexpected(r.error());
    auto answer = json::parse_value(sync::write_enable_result(*r));
    // The result has to be written to JSON before its words are wiped, or the text would be made
    // from wiped words. The wipe also comes before the check of the parsed answer, so it happens
    // even when that check fails.
    if (r->words) {
        for (auto& w : *r->words) zeroize_free_bytes(w);
    }
    if (!answer) return std::unexpected(app_error(ErrorCode::E_APP_01));
    return std::move(*answer);
}

// With the key another member wrapped for this device already on the server.
Answer join(const json::Value&) {
    // A failed fetch ends the command before finish_vault_join is called. The nullopt leaves its
    // second argument empty, so the join works from the fetched answer alone.
    auto answer = run_task(sync::fetch_sync_keys());
    if (!answer) return std::unexpected(answer.error());
    return from_status(sync::finish_vault_join(*answer, std::nullopt));
}

// The vault's current key wrapped for another device's sync public key.
Answer wrap(const json::Value& line) {
    auto public_text = text_arg(line, "publicKey");
    if (!public_text) return std::unexpected(public_text.error());
    auto public_bytes = sync::decode_sync_base64(*public_text);
    // The length has to be checked before the copy below, which reads exactly 32 bytes and would
    // run past the end of a shorter key.
    if (!public_bytes || public_bytes->size() != 32) return bad_command("publicKey");
    sync::PublicKey32 recipient{};
    std::copy_n(public_bytes->begin(), 32, recipient.begin());
    auto keys = sync::load_sync_keys();
    if (!keys) return std::unexpected(keys.error());
    // No stored keys and stored keys without an epoch are answered alike. The second test also
    // guards rbegin, which may not be dereferenced on an empty container.
    if (!*keys || (*keys)->epochs.empty()) return fail(ErrorCode::E_SYNC_06);
    // The last entry counts as the current one: with epochs 1, 2 and 3, the key of epoch 3 is
    // wrapped. Both names refer into keys, which must stay alive until the answer is built.
    const auto& [epoch, key] = *(*keys)->epochs.rbegin();
    // The epoch and vault id that go into the wrap are the same ones put in the answer, so whoever
    // passes the wrapped key on has the matching pair.
    auto wrapped = sync::wrap_key_for_holder(key, epoch, as_bytes(std::string_view((*keys)->vaultId)), recipient);
    if (!wrapped) return std::unexpected(wrapped.error());
    json::Object o;
    o.emplace("vaultId", string_value((*keys)->vaultId));
    o.emplace("epoch", json::unsigned_number(epoch));
    o.emplace("wrapped", string_value(sync::encode_sync_base64(*wrapped)));
    return json::Value(std::move(o));
}

// The round's own status becomes the answer, so a failed round shows up as this command's error.
Answer round(const json::Value&) { return from_status(run_task(sync::run_sync_round())); }

// The start call reports no result, so this answer says nothing about whether the service runs;
// the service command tells that.
Answer start(const json::Value&) {
    sync::start_sync_service();
    return nothing();
}

// The three values are read one after another, not as one snapshot, so a round that ends in
// between may show in one and not in another.
Answer service(const json::Value&) {
    json::Object o;
    o.emplace("started", json::Value(sync::sync_service_started()));
    o.emplace("active", json::Value(storage::sync_active()));
    o.emplace("workerRounds", json::unsigned_number(sync::testing::worker_rounds()));
    return json::Value(std::move(o));
}

Answer sign_out(const json::Value&) { return from_status(account::clear_local_session(false)); }

// ---- local edits, through the stores' own writers --------------------------------------------

// A finished dictation, or changes to one: "title", "text", "folderId".
Answer recording_put(const json::Value& line) {
    // Shared by the new and the existing case, so both take the same members. An empty string
    // overwrites; only an absent member keeps the old text.
    auto apply = [&](Vorgang& v) {
        if (auto t = opt_text_arg(line, "title")) v.title = *t;
        if (auto t = opt_text_arg(line, "text")) v.text = *t;
        if (auto t = opt_text_arg(line, "folderId")) v.folderId = *t;
    };
    // An id means changing a recording that exists; without one a new recording is made, and its
    // generated id is the answer.
    if (auto id = opt_text_arg(line, "id")) {
        auto saved = update_vorgang(*id, [&](Vorgang& v) -> Status {
            apply(v);
            return {};
        });
        if (!saved) return std::unexpected(saved.error());
        return string_value(saved->id);
    }
    Vorgang v = new_vorgang(VorgangKind::Dictation, VorgangOrigin::Hotkey, "microphone");
    v.status = VorgangStatus::Done;
    v.text = "Text";
    v.title = "Titel";
    // Runs after the defaults so that the line wins: {"title": "A"} gives the title "A" and keeps
    // the text "Text".
    apply(v);
    if (auto s = save_vorgang(v); !s) return std::unexpected(s.error());
    return string_value(v.id);
}

Answer recording_delete(const json::Value& line) {
    auto id = text_arg(line, "id");
    if (!id) return std::unexpected(id.error());
    return from_status(delete_recording_data(*id));
}

// A list record replaced or added by id ("value"), or removed ("id" alone).
template <class T>
Result<T> read_record(const json::Value& v) {
    auto read = json::from_value<T>(v);
    // A record its codec refuses becomes a bad command that carries the codec's message.
    if (!read) return bad_command(read.error().message);
    return std::move(*read);
}

// The folder list has no JSON codec of its own: id, name, parentId, color.
template <>
Result<StoredFolder> read_record(const json::Value& v) {
    StoredFolder f;
    auto id = opt_text_arg(v, "id");
    if (!id) return bad_command("folder id");
    f.id = *id;
    // Only the id is required. As a put replaces the whole folder, members left out are not taken
    // from the stored one: {"id": "f1", "color": "red"} also sets the name to "f1", clears the
    // parent and sets createdMs to 0.
    f.name = opt_text_arg(v, "name").value_or(f.id);
    f.parentId = opt_text_arg(v, "parentId");
    f.color = opt_text_arg(v, "color").value_or(f.color);
    f.createdMs = opt_number_arg(v, "createdMs").value_or(0);
    return f;
}

// A line's "value" (a whole record to put) or "id" (the record to drop).
template <class T>
struct PutOrDrop {
    // Filled in both cases; for a put it is the record's own id.
    std::string id;
    // Empty means drop, and this is the only mark that tells the two cases apart.
    std::optional<T> record;
};

template <class T>
Result<PutOrDrop<T>> read_put_or_drop(const json::Value& line) {
    PutOrDrop<T> out;
    // "value" wins when both members are present, and a faulty one is an error; it does not fall
    // back to "id".
    if (const json::Value* v = line.find("value")) {
        auto read = read_record<T>(*v);
        if (!read) return std::unexpected(read.error());
        // The id must be copied before the next line moves the record away.
        out.id = read->id;
        out.record = std::move(*read);
    } else {
        auto given = text_arg(line, "id");
        if (!given) return std::unexpected(given.error());
        out.id = *given;
    }
    return out;
}

// False when nothing changed (a drop of a record that is not there).
template <class T>
bool apply_put_or_drop(std::vector<T>& list, PutOrDrop<T>& change) {
    // Only the first entry with the id is touched. For a list of a and b, putting b replaces it in
    // its place, putting c appends it, dropping a erases it, and dropping c returns false.
    auto at = std::ranges::find(list, change.id, &T::id);
    if (change.record && at != list.end()) {
        *at = std::move(*change.record);
    } else if (change.record) {
        // A put moves the record out of the change, so one change can be applied only once.
        list.push_back(std::move(*change.record));
    } else if (at != list.end()) {
        list.erase(at);
    } else {
        return false;
    }
    return true;
}

template <class T>
Answer put_or_drop(const json::Value& line, Result<std::vector<T>> (*load)(), Status (*save)(std::span<const T>)) {
    // The line is read after the load but before anything is altered, so a bad line leaves the
    // stored list as it was.
    auto list = load();
    if (!list) return std::unexpected(list.error());
    auto change = read_put_or_drop<T>(line);
    if (!change) return std::unexpected(change.error());
    (void)apply_put_or_drop(*list, *change);
    // The whole list is saved even when a drop found nothing, as the result of apply_put_or_drop
    // is ignored here; folder uses it.
    return from_status(save(*list));
}

Answer person(const json::Value& line) { return put_or_drop<Person>(line, &load_people, &save_people); }
// Through modify_folders, as the folder commands change the list: it journals the change.
Answer folder(const json::Value& line) {
    // Read before modify_folders is called, so a bad line never gets as far as the list.
    auto change = read_put_or_drop<StoredFolder>(line);
    if (!change) return std::unexpected(change.error());
    return from_status(modify_folders([&](std::vector<StoredFolder>& list) -> Result<ListChange> {
        // Dropping an unknown folder yields Keep, so the list is not reported as changed.
        return apply_put_or_drop(list, *change) ? ListChange::Save : ListChange::Keep;
    }));
}

// The profile's texts given.
Answer profile(const json::Value& line) {
    auto saved = text::update_profile([&](text::Profile& p) -> Result<bool> {
        for (auto [key, field] : {std::pair{"firstName", &p.firstName}, std::pair{"lastName", &p.lastName},
                                  std::pair{"jobTitle", &p.jobTitle}, std::pair{"company", &p.company}}) {
            if (auto t = opt_text_arg(line, key)) *field = *t;
        }
        // Reports a change even when the line gave none of the four texts.
        return true;
    });
    if (!saved) return std::unexpected(saved.error());
    return nothing();
}

// ---- what sync sees ------------------------------------------------------------------------

// {"state": "present" | "absent" | "not_ready", "value"}.
Answer object(const json::Value& line) {
    auto kind_name = text_arg(line, "kind");
    if (!kind_name) return std::unexpected(kind_name.error());
    const auto kind = storage::object_kind_from_name(*kind_name);
    if (!kind) return bad_command("kind");
    // A missing id is passed on as an empty string, not refused as a missing kind is.
    auto read = sync::read_local_object_fields(*kind, opt_text_arg(line, "id").value_or(""));
    if (!read) return std::unexpected(read.error());
    // Indexed by the numeric value of the read state, so the names must stay in the order of that
    // enum, and a state added there needs a name here or the lookup leaves the array.
    static constexpr std::string_view kStates[] = {"present", "absent", "not_ready"};
    json::Object o;
    o.emplace("state", string_value(kStates[static_cast<std::size_t>(read->state)]));
    o.emplace("value", std::move(read->value));
    return json::Value(std::move(o));
}

Answer shadows(const json::Value&) {
    // The access object lives until the return expression has been worked out, so the map is
    // serialized while the store is still held.
    auto access = sync::lock_shadow_store();
    if (!access) return std::unexpected(access.error());
    return parsed(sync::serialize_shadow_store(access->map()));
}

Answer state(const json::Value&) {
    // Stays "null" if the callback is not run, which makes the answer a JSON null. The state is
    // turned into text inside the callback, as its reference is only lent for that call.
    std::string out = "null";
    sync::view_sync_state([&](const sync::SyncState& s) { out = sync::write_sync_state(s); });
    return parsed(out);
}

// Entries keep the order of the snapshot, and an empty journal gives an empty array, not an error.
Answer journal(const json::Value&) {
    json::Array list;
    for (const auto& e : sync::snapshot_sync_journal()) {
        json::Object o;
        o.emplace("kind", string_value(storage::object_kind_name(e.kind)));
        o.emplace("object", string_value(e.object));
        o.emplace("hlc", string_value(e.hlc));
        list.emplace_back(std::move(o));
    }
    return json::Value(std::move(list));
}

// How often each action of the diagnostics log was recorded.
Answer diagnostics(const json::Value&) {
    std::map<std::string, std::uint64_t> counts;
    // A new action starts at 0 in the map, so the actions a, b, a give {"a": 2, "b": 1}. An action
    // that was not recorded is absent, not 0.
    for (auto& a : test_support::ui_actions(data_folder() / "diagnose")) ++counts[a];
    json::Object o;
    for (const auto& [action, n] : counts) o.emplace(action, json::unsigned_number(n));
    return json::Value(std::move(o));
}

// ---- the front-end's road ---------------------------------------------------------------------

// {"name", "args"}: the command through the lock gate and the dispatcher as
// the main window would call it; its answer is "ok", its rejection "error".
Answer invoke(const json::Value& line) {
    auto name = text_arg(line, "name");
    if (!name) return std::unexpected(name.error());
    std::string args = "{}";
    if (const json::Value* a = line.find("args"); a != nullptr && !a->is_null()) {
        // The writer puts its output into this string, so the default "{}" has to go first or it
        // would stand before the real arguments.
        args.clear();
        json::Writer w(args);
        w.value(*a);
    }
    // Carries the answer from whichever thread resolves the call to the one waiting here; the
    // mutex guards the answer, and an empty optional means none has come yet.
    struct Slot {
        std::mutex mutex;
        std::condition_variable cv;
        std::optional<platform::CommandAnswer> answer;
    };
    // Shared with the resolver because invoke can give up and return first; a late answer then
    // still writes into a live slot and not into a dead stack frame.
    auto slot = std::make_shared<Slot>();
    platform::CommandCall call;
    call.name = *name;
    call.window_label = "main";
    call.args_json.assign(args);
    call.resolver = platform::CommandResolver([slot](platform::CommandAnswer a) {
        {
            std::lock_guard lock(slot->mutex);
            slot->answer = std::move(a);
        }
        // Notified after the lock is released, so the woken waiter does not run straight into a
        // held mutex.
        slot->cv.notify_all();
    });
    const bool taken = commands::lock_gate(
        call, [](platform::CommandCall& c) { return commands::dispatch_command(c); },
        [] { return storage::is_app_locked(); });
    // Checked before the wait, so a name that nobody takes is answered at once and does not sit
    // out the 120 seconds.
    if (!taken) return bad_command("no command " + *name);
    std::unique_lock lock(slot->mutex);
    // The predicate covers an answer that arrived before the wait began, as when a command
    // resolves during the lock_gate call, and it also filters spurious wake-ups.
    if (!slot->cv.wait_for(lock, std::chrono::seconds(120), [&] { return slot->answer.has_value(); })) {
        return fail(ErrorCode::E_APP_01, "no answer from " + *name);
    }
    platform::CommandAnswer& a = *slot->answer;
    switch (a.kind) {
    case platform::CommandAnswer::Kind::Json: return parsed(a.json);
    case platform::CommandAnswer::Kind::Bytes: {
        // Raw bytes have no JSON form, so they travel as base64 in an object: the bytes 1, 2, 3
        // become {"bytes": "AQID"}.
        json::Object o;
        o.emplace("bytes", string_value(base64_encode(Base64::Standard, a.bytes)));
        return json::Value(std::move(o));
    }
    case platform::CommandAnswer::Kind::Rejected: break;
    }
    // The rejection's own object, as the page would see it.
    const json::Value error = parsed(a.json);
    const json::Value* code = error.find("code");
    const json::Value* message = error.find("message");
    // Kept when the rejection has no code, a code that is not text, or one not in the list.
    AppError e = app_error(ErrorCode::E_APP_01);
    if (code && code->as_string()) {
        const auto texts = all_error_code_texts();
        const auto at = std::ranges::find(texts, std::string_view(*code->as_string()));
        // A text's position in the list is taken as the enum's value, so the entry at index 5
        // becomes the ErrorCode with value 5. This holds only while both are in the same order
        // without gaps.
        if (at != texts.end()) e = app_error(static_cast<ErrorCode>(at - texts.begin()));
    }
    // Without a message of its own the rejection's raw JSON becomes the message, so nothing it
    // said is lost.
    e.message = message && message->as_string() ? *message->as_string() : a.json;
    return std::unexpected(std::move(e));
}

// {"path"}: as a save dialog of this process that returned the path.
Answer grant(const json::Value& line) {
    auto path = text_arg(line, "path");
    if (!path) return std::unexpected(path.error());
    // The path is handed over exactly as given; whether it exists is not looked at here.
    platform::grant_dialog_answer(platform::DialogKind::Files, *path);
    return nothing();
}

}  // namespace

// The handlers have internal linkage, so one left out of this table cannot be reached from
// outside. The name in the table is what counts, and it may differ from the function's:
// "recording" runs recording_put.
std::vector<ProbeCommand> probe_commands() {
    return {
        {"whoami", whoami},
        {"timing", timing},
        {"sync_prefs", sync_prefs},
        {"enable", enable},
        {"join", join},
        {"wrap", wrap},
        {"round", round},
        {"start", start},
        {"service", service},
        {"sign_out", sign_out},
        {"recording", recording_put},
        {"recording_delete", recording_delete},
        {"person", person},
        {"folder", folder},
        {"profile", profile},
        {"object", object},
        {"shadows", shadows},
        {"state", state},
        {"journal", journal},
        {"diagnostics", diagnostics},
        {"invoke", invoke},
        {"grant", grant},
    };
}

}  // namespace dovar::sync_probe
