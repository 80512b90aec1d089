/*
 * Turns a front-end call into a run of its registered entry and the outcome back into an answer.
 * ArgReader parses the JSON arguments on first use, hands them out key by key and wipes what it
 * still holds. The Dispatcher keeps one slot for each row of the command table, filled during
 * registration and looked up by name for a call. Which commands may pass a locked app is a
 * separate question: gate_exempt decides it by name and window label, and dispatch does not ask
 * it.
 */
#include "dovar/commands/dispatch.hpp"

#include <cstring>

#include "dovar/common/secure.hpp"

#include "dovar/storage/diagnostics.hpp"

namespace dovar::commands {

std::string serialize_app_error(AppError error) { return app_error_to_json(error); }

// Settles the resolver exactly once on every path. Errors are tested first, because the outcome
// may only be dereferenced when it holds a reply.
void answer_outcome(platform::CommandResolver& resolver, Outcome outcome) {
    if (!outcome) return resolver.reject(serialize_app_error(std::move(outcome.error())));
    if (outcome->is_bytes()) return resolver.resolve_bytes(outcome->take_data());
    resolver.resolve(outcome->json());
}

// ---- Arguments ----------------------------------------------------------------

std::string invalid_args_message(std::string_view command, std::string_view key, std::string_view reason) {
    // For command copy_text and key text the message names the key first, then the command, both
    // in backquotes, and ends with the reason, such as: command copy_text missing required key
    // text.
    std::string out = "invalid args `";
    out.append(key).append("` for command `").append(command).append("`: ").append(reason);
    return out;
}

std::string missing_key_reason(std::string_view command, std::string_view key) {
    std::string out = "command ";
    out.append(command).append(" missing required key ").append(key);
    return out;
}

std::string bytes_payload_reason(std::string_view command, std::string_view key) {
    std::string out = "command ";
    out.append(command).append(" expected a value for key ").append(key).append(
        " but the IPC call used a bytes payload");
    return out;
}

// Nothing is parsed yet. The reader keeps a view of the call's argument text, so the call has to
// outlive it. A call that came with a raw body is only noted here and refused when the first key
// is asked for.
ArgReader::ArgReader(std::string_view command, const CommandCall& call) noexcept
    : command_(command), text_(call.args_json.view()), raw_(call.raw_args.has_value()) {}

// Walks arrays and objects recursively and wipes the string values. Numbers, booleans and null are
// passed over, and so are the member names.
void detail::zero_arg_texts(json::Value& v) noexcept {
    if (std::string* s = v.as_string()) {
        zeroize_free_bytes(*s);
    } else if (json::Array* a = v.as_array()) {
        for (json::Value& e : *a) zero_arg_texts(e);
    } else if (json::Object* o = v.as_object()) {
        for (auto& [key, member] : *o) zero_arg_texts(member);
    }
}

// Wipes what was never taken: keys no argument asked for, and the rest of the arguments when
// reading stopped at an error.
ArgReader::~ArgReader() { detail::zero_arg_texts(root_); }

// Moves the value out and removes the member, so a key can be taken once; a second try finds it
// missing. After success the value belongs to the caller, and the destructor's wipe no longer
// reaches it.
bool ArgReader::take(std::string_view key, json::Value& out, bool optional) {
    if (raw_) return fail(key, bytes_payload_reason(command_, key)), false;
    if (!parsed_) {
        // Set before parsing, so a malformed text is parsed once and later keys meet the same
        // empty object.
        parsed_ = true;
        // The shell hands an object; anything else reads as one without keys.
        auto parsed = json::parse_value(text_, json::Repeats::LastWins);
        if (parsed && parsed->is_object()) root_ = std::move(*parsed);
        else root_ = json::Object{};
    }
    json::Object& object = *root_.as_object();
    auto it = object.find(key);
    if (it == object.end()) {
        if (optional) return out = json::Value(), true;
        return fail(key, missing_key_reason(command_, key)), false;
    }
    out = std::move(it->second);
    // Moving a short string can leave its characters in the old inline buffer, so the moved-from
    // value is wiped before erase gives up its memory.
    detail::zero_arg_texts(it->second);
    object.erase(it);
    return true;
}

// Finds the raw JSON text of one value without building a tree. True with an empty view means that
// the key was not found or the text could not be read; false means that a failure was recorded.
// Nothing is consumed, and the view points into the call's text, so it lasts only as long as that
// does.
bool ArgReader::take_text(std::string_view key, std::string_view& out) {
    if (raw_) return fail(key, bytes_payload_reason(command_, key)), false;
    out = {};
    json::TextReader reader(text_);
    // Like take(): anything but an object reads as one without keys.
    if (reader.peek() != json::Kind::Object || !reader.begin_object()) return true;
    std::string_view member;
    // Runs on after a match, so the last of several equal keys wins, as in take().
    for (bool first = true;; first = false) {
        if (reader.next_member(first, member) != json::Step::Value) return true;
        const bool wanted = member == key;
        // skip() does not change the key's view, but the next member does.
        if (!reader.peek()) return out = {}, true;
        const std::size_t start = reader.offset();
        if (!reader.skip()) {
            // A repeated key inside the wanted value is this argument's error.
            if (wanted) return fail(key, reader.error().message), false;
            return out = {}, true;
        }
        // For the text {"a":1,"next":{"x":2}} and the key next, start is 14 and the offset after
        // skip() is 21, which gives {"x":2}.
        if (wanted) out = text_.substr(start, reader.offset() - start);
    }
}

void ArgReader::fail(std::string_view key, std::string_view reason) {
    failure_ = invalid_args_message(command_, key, reason);
}

namespace detail {

// The result of logging is ignored, so a log that cannot be written does not fail the command.
void write_ui_action(std::string_view action) {
    (void)storage::log_diagnostic_event(storage::UiEvent{std::string(action)});
}

std::string json_string(std::string_view text) {
    std::string out;
    json::Writer w(out);
    w.string(text);
    return out;
}

CallContext context_of(const CommandCall& call) { return CallContext{call.name, call.window_label}; }

}  // namespace detail

// Keeps absence and emptiness apart: no text gives null, an empty text gives a pair of quotes.
std::string optional_text_to_json(const std::optional<std::string>& text) {
    return text ? detail::json_string(*text) : std::string("null");
}

Outcome respond_with_path(Result<std::optional<std::string>> path) {
    if (!path) return std::unexpected(std::move(path.error()));
    return Reply::json_text(optional_text_to_json(*path));
}

// ---- Dispatcher -------------------------------------------------------------------

Dispatcher::Dispatcher() = default;
Dispatcher::~Dispatcher() = default;

// Refuses a name outside the command table, a kind that differs from the table's, a second
// registration and an unknown action id. All four give the same error, and the entry is dropped
// with e.
Status Dispatcher::add(std::string_view name, bool async, std::unique_ptr<Entry> e) {
    const auto index = find_command(name);
    if (!index) return fail(ErrorCode::E_APP_01);
    const CommandKind kind = command_table()[*index].kind;
    if ((kind == CommandKind::Async) != async) return fail(ErrorCode::E_APP_01);
    if (entries_[*index]) return fail(ErrorCode::E_APP_01);
    // known_ui_action returns a known id unchanged, so a difference means the id is not on the
    // list. A misspelt one is caught at registration and not at the first call.
    if (!e->ui_action.empty() && storage::known_ui_action(e->ui_action) != e->ui_action) {
        return fail(ErrorCode::E_APP_01);
    }
    e->kind = kind;
    entries_[*index] = std::move(e);
    return {};
}

// Null covers both a name that is not in the table and one that is but has no entry yet.
const Dispatcher::Entry* Dispatcher::entry(std::string_view name) const noexcept {
    const auto index = find_command(name);
    return index ? entries_[*index].get() : nullptr;
}

// True says that an entry was run, not that the command succeeded. On false the resolver has not
// been touched, so the caller still owes the answer.
bool Dispatcher::dispatch(CommandCall& call) {
    const Entry* e = entry(call.name);
    if (e == nullptr) return false;
    e->run(call);
    return true;
}

std::optional<CommandKind> Dispatcher::registered_kind(std::string_view name) const noexcept {
    const Entry* e = entry(name);
    if (e == nullptr) return std::nullopt;
    return e->kind;
}

// An empty span can mean an unregistered command or one without arguments; registered_kind tells
// the two apart.
std::span<const ArgInfo> Dispatcher::registered_args(std::string_view name) const noexcept {
    const Entry* e = entry(name);
    if (e == nullptr) return {};
    return e->args;
}

std::string_view Dispatcher::registered_ui_action(std::string_view name) const noexcept {
    const Entry* e = entry(name);
    return e == nullptr ? std::string_view() : e->ui_action;
}

std::size_t Dispatcher::registered_count() const noexcept {
    std::size_t n = 0;
    // The comparison adds 1 for a filled slot and 0 for an empty one.
    for (const auto& e : entries_) n += e != nullptr;
    return n;
}

Dispatcher& command_dispatcher() {
    // Never destroyed: tasks still running at exit may reach their entries.
    static Dispatcher* const dispatcher = new Dispatcher();
    return *dispatcher;
}

bool dispatch_command(CommandCall& call) { return command_dispatcher().dispatch(call); }

// ---- Lock gate --------------------------------------------------------------------

namespace {

// Reads n bytes of name without checking its length, so callers must compare the size first.
bool is(std::string_view name, const char* literal, std::size_t n) noexcept {
    return std::memcmp(name.data(), literal, n) == 0;
}

// The commands that pass whatever the lock state: by length, then bytes.
bool exempt(std::string_view name) noexcept {
    // A name has to stand under its exact length. lock_status has 11 characters; under any other
    // case it would never match.
    switch (name.size()) {
    case 6: return is(name, "log_ui", 6);
    case 8: return is(name, "app_info", 8) || is(name, "quit_now", 8);
    case 9: return is(name, "show_main", 9);
    case 10: return is(name, "lock_touch", 10);
    case 11: return is(name, "lock_status", 11) || is(name, "lock_unlock", 11);
    case 13: return is(name, "startup_check", 13);
    default: return false;
    }
}

// Lets the pill window keep working while locked. From the label pill, dictation_stop passes by
// its prefix; the same name from main does not, and neither does recording_start from the pill.
bool pill_rule(std::string_view name, std::string_view label) noexcept {
    if (label.size() != 4 || !is(label, "pill", 4)) return false;
    return name.starts_with("pill_") || name.starts_with("dictation_") || name.starts_with("bar_");
}

}  // namespace

bool gate_exempt(std::string_view name, std::string_view window_label) noexcept {
    return exempt(name) || pill_rule(name, window_label);
}

// Settles the call with the same JSON error form as any other failure, so it must not be
// dispatched afterwards.
void reject_locked(CommandCall& call) {
    call.resolver.reject(serialize_app_error(app_error(ErrorCode::E_LOCK_01)));
}

}  // namespace dovar::commands
