/*
 * Collects what the app shows about sync and writes it as JSON. Progress, the joining note and the
 * running flag live in process-wide cells; the rest comes from the settings, the keys, the account
 * and the stored sync state. build_sync_status joins these into one value, and emit_sync_changed
 * sends it to the webviews. The setters emit nothing themselves. The conflict list takes a similar
 * path, with the present local text set beside the stored one.
 */
#include "dovar/sync/status.hpp"

#include <atomic>
#include <charconv>
#include <limits>
#include <mutex>
#include <set>
#include <utility>

#include "dovar/account/account_state.hpp"
#include "dovar/platform/app_handle.hpp"
#include "dovar/sync/crypto/sealed.hpp"
#include "dovar/sync/fields.hpp"
#include "dovar/sync/keys.hpp"
#include "dovar/sync/objects.hpp"
#include "dovar/sync/state.hpp"

namespace dovar::sync {
namespace {

struct ProgressCell {
    std::mutex mutex;
    SyncProgress progress;
};

ProgressCell& progress_cell() {
    static auto* cell = new ProgressCell();  // read by detached tasks until exit
    return *cell;
}

struct JoiningCell {
    std::mutex mutex;
    std::optional<std::string> note;
};

// Never destroyed, like the progress cell, so a task still running at exit finds a live mutex.
JoiningCell& joining_cell() {
    static auto* cell = new JoiningCell();
    return *cell;
}

// Stored with release and loaded with acquire: a thread that sees the new value also sees what the
// setting thread wrote before it.
std::atomic<bool> g_round_running{false};

// Writes an explicit null for no value, so the key already written gets its value and stays in the
// output.
template <class W>
void optional_string(W& w, const std::optional<std::string>& s) {
    if (s) {
        w.string(*s);
    } else {
        w.null();
    }
}

// A value as the text the conflict list shows.
std::string reduced_text(const json::Value& v) {
    // A plain string is taken as it is, and an object gives its "text" string. So {"text":"Hi"}
    // gives "Hi", while a number or a list gives an empty text.
    if (const std::string* s = v.as_string()) return *s;
    if (const json::Value* text = v.find("text"); text != nullptr && v.is_object()) {
        if (const std::string* s = text->as_string()) return *s;
    }
    return {};
}

// Reads the object as it is now on this device and picks the field the conflict is about. The
// result is empty when the object cannot be read, is absent, or no longer has the field, so an
// empty text does not tell these cases apart.
std::string current_text(const Conflict& c) {
    auto local = read_local_object_fields(c.objectKind, c.objectId);
    if (!local || local->state == LocalObject::State::Absent) return {};
    const FieldMap fields = split_object_fields(c.objectKind, local->value);
    const auto it = fields.find(c.field);
    return it != fields.end() ? reduced_text(it->second) : std::string();
}

}  // namespace

SyncProgress current_sync_progress() {
    auto& c = progress_cell();
    std::lock_guard lock(c.mutex);
    return c.progress;
}

void set_sync_progress(SyncProgress progress) {
    auto& c = progress_cell();
    std::lock_guard lock(c.mutex);
    c.progress = std::move(progress);
}

bool sync_round_running() noexcept { return g_round_running.load(std::memory_order_acquire); }
void set_sync_round_running(bool running) noexcept { g_round_running.store(running, std::memory_order_release); }

std::optional<std::string> sync_joining_note() {
    auto& c = joining_cell();
    std::lock_guard lock(c.mutex);
    return c.note;
}

// Passing nullopt clears the note.
void set_sync_joining_note(std::optional<std::string> note) {
    auto& c = joining_cell();
    std::lock_guard lock(c.mutex);
    c.note = std::move(note);
}

SyncStatus build_sync_status() {
    SyncStatus out;
    out.prefs = storage::get_current_settings().sync;
    out.enabled = out.prefs.enabled;
    bool has_error = false;
    // The keys are loaded before the state is viewed, so this read does not happen under the state
    // lock.
    auto keys = load_sync_keys();
    // Points into `keys`, which lives to the end of the function. Null stands for both a failed
    // load and no keys.
    const SyncKeys* held = keys && *keys ? &**keys : nullptr;
    if (held != nullptr) out.recoveryPending = held->recovery.has_value();
    // Runs at once and under the state lock, so it only copies values out. When the state cannot
    // be loaded it sees the defaults, and the counts come out as 0.
    view_sync_state([&](const SyncState& s) {
        out.setAside = s.setAside.size();
        out.snapshotTooLarge = s.snapshotTooLarge;
        out.lastSyncMs = s.lastSyncMs;
        out.error = s.lastError;
        out.epoch = s.epoch;
        out.conflicts = s.conflicts.size();
        out.pendingSealed = s.pendingSealed.size();
        has_error = s.lastError.has_value();
        if (held != nullptr) {
            for (const std::string& f : unreadable_folders(s, *held)) out.unreadableFolders.push_back(f);
        }
    });
    // The order decides: off wins over syncing, and syncing over error. During a round after a
    // failure the state reads "syncing" while `error` still carries the old message.
    if (!out.enabled) {
        out.state = "off";
    } else if (sync_round_running()) {
        out.state = "syncing";
    } else if (has_error) {
        out.state = "error";
    } else {
        out.state = "idle";
    }
    out.signedIn = account::load_account_state().deviceId.has_value();
    // These values are read under locks of their own, after the state was viewed, so the status is
    // not a picture of one single moment.
    out.progress = current_sync_progress();
    out.joining = sync_joining_note();
    return out;
}

std::string write_sync_progress(const SyncProgress& progress) {
    std::string out;
    json::Writer<std::string> w(out);
    write_sync_progress(w, progress);
    return out;
}

std::string write_sync_status(const SyncStatus& s) {
    std::string out;
    json::Writer<std::string> w(out);
    w.begin_object();
    w.key("enabled");
    w.boolean(s.enabled);
    w.key("signedIn");
    w.boolean(s.signedIn);
    w.key("state");
    w.string(s.state);
    storage::write_sync_prefs(w, "prefs", s.prefs);
    w.key("progress");
    write_sync_progress(w, s.progress);
    w.key("lastSyncMs");
    // Never synced is written as null, which keeps it apart from the time 0.
    if (s.lastSyncMs) {
        w.u64(*s.lastSyncMs);
    } else {
        w.null();
    }
    w.key("error");
    optional_string(w, s.error);
    w.key("epoch");
    w.u64(s.epoch);
    w.key("conflicts");
    w.u64(s.conflicts);
    w.key("recoveryPending");
    w.boolean(s.recoveryPending);
    w.key("pendingSealed");
    w.u64(s.pendingSealed);
    w.key("joining");
    optional_string(w, s.joining);
    w.key("setAside");
    w.u64(s.setAside);
    w.key("unreadableFolders");
    w.begin_array();
    for (const std::string& f : s.unreadableFolders) w.string(f);
    w.end_array();
    w.key("snapshotTooLarge");
    w.boolean(s.snapshotTooLarge);
    w.end_object();
    return out;
}

// Without an app handle there is no one to tell, and the status is not even built. Building it
// takes the state lock, so this must not be called from inside a view or a change of the state.
void emit_sync_changed() {
    if (platform::app_handle() == nullptr) return;
    platform::emit_to_all_webviews("sync-changed", write_sync_status(build_sync_status()));
}

// Turns the field path of a segment into a section number counted from 1: "segments/0" gives 1 and
// "segments/4" gives 5. "title", "segments/" and "segments/4/text" give none.
std::optional<std::uint64_t> conflict_section(std::string_view path) {
    constexpr std::string_view kPrefix = "segments/";
    if (path.size() < kPrefix.size() || !path.starts_with(kPrefix)) return std::nullopt;
    std::string_view rest = path.substr(kPrefix.size());
    // std::from_chars accepts no plus sign, so one is removed first. A second plus or a minus
    // still fails below.
    if (rest.starts_with('+')) rest.remove_prefix(1);
    if (rest.empty()) return std::nullopt;
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
    // The number has to reach the end of the path, or "4/text" would pass as 4.
    if (ec != std::errc{} || end != rest.data() + rest.size()) return std::nullopt;
    // One more than the largest value would wrap round to section 0.
    if (n == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
    return n + 1;
}

std::vector<SyncConflictView> list_sync_conflicts() {
    std::map<std::string, Conflict> conflicts;
    // The conflicts are copied out first, because current_text reads local objects and that should
    // not happen under the state lock. The map keeps the list in the order of the ids.
    view_sync_state([&](const SyncState& s) { conflicts = s.conflicts; });
    std::vector<SyncConflictView> out;
    out.reserve(conflicts.size());
    for (const auto& [id, c] : conflicts) {
        out.push_back({id, c.objectId, c.title, conflict_section(c.field), reduced_text(c.value), current_text(c),
                       c.createdMs});
    }
    return out;
}

std::string write_sync_conflicts(const std::vector<SyncConflictView>& list) {
    std::string out;
    json::Writer<std::string> w(out);
    w.begin_array();
    for (const SyncConflictView& c : list) {
        w.begin_object();
        w.key("id");
        w.string(c.id);
        w.key("objectId");
        w.string(c.objectId);
        w.key("title");
        w.string(c.title);
        w.key("section");
        // Null marks a conflict that does not belong to a numbered segment.
        if (c.section) {
            w.u64(*c.section);
        } else {
            w.null();
        }
        w.key("text");
        w.string(c.text);
        w.key("current");
        w.string(c.current);
        w.key("createdMs");
        w.u64(c.createdMs);
        w.end_object();
    }
    w.end_array();
    return out;
}

}  // namespace dovar::sync
