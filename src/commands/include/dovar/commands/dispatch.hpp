#pragma once
// The one road of every front-end command: the lock gate, the selection by
// name, the argument readers, the body (on the calling thread or as a task on
// the async runtime) and the answer encodings.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "dovar/commands/command_table.hpp"
#include "dovar/common/runtime.hpp"
#include "dovar/common/error.hpp"
#include "dovar/common/json.hpp"
#include "dovar/platform/shell_command.hpp"

namespace dovar::commands {

using platform::CommandCall;

// ---- Answers --------------------------------------------------------------------

// A body's successful answer: a JSON text (null by default, never "{}" for
// "nothing") or raw bytes.
class Reply {
public:
    Reply() = default;
    static Reply null() { return {}; }
    static Reply json_text(std::string text) {
        Reply r;
        r.json_ = std::move(text);
        return r;
    }
    template <class T, class C = json::Codec<T>>
    static Reply value(const T& v) {
        return json_text(json::to_json<T, C>(v));
    }
    static Reply bytes(std::vector<std::uint8_t> data) {
        Reply r;
        r.is_bytes_ = true;
        r.bytes_ = std::move(data);
        return r;
    }

    bool is_bytes() const noexcept { return is_bytes_; }
    const std::string& json() const noexcept { return json_; }
    const std::vector<std::uint8_t>& data() const noexcept { return bytes_; }
    std::vector<std::uint8_t> take_data() { return std::move(bytes_); }

private:
    std::string json_ = "null";
    std::vector<std::uint8_t> bytes_;
    bool is_bytes_ = false;
};

using Outcome = Result<Reply>;

// A JSON text from a step that may fail, as the answer: the text, or its error.
inline Outcome json_text_answer(Result<std::string> text) {
    if (!text) return std::unexpected(std::move(text.error()));
    return Reply::json_text(std::move(*text));
}

// An optional text as JSON: null when absent (never ""), else a JSON string.
std::string optional_text_to_json(const std::optional<std::string>& text);
// The answer of a command whose result is an optional path, or its error.
Outcome respond_with_path(Result<std::optional<std::string>> path);

// The error answer of every failing command: {"code": …, "message": …}.
std::string serialize_app_error(AppError error);

// Answers the call with the outcome: the reply, or the error object.
void answer_outcome(platform::CommandResolver& resolver, Outcome outcome);

// ---- Arguments ----------------------------------------------------------------

enum class ArgPresence : std::uint8_t { Required, Optional };

struct ArgInfo {
    std::string_view key;
    ArgPresence presence;
    bool operator==(const ArgInfo&) const = default;
};

// A required argument read as T with the project codec.
template <class T>
struct Arg {
    using value_type = T;
    static constexpr ArgPresence presence = ArgPresence::Required;
    std::string_view key;
};

// An argument that may be absent or null (none then).
template <class T>
struct OptArg {
    using value_type = std::optional<T>;
    static constexpr ArgPresence presence = ArgPresence::Optional;
    std::string_view key;
};

// Arguments read from the call's own text rather than the parsed tree of all
// arguments, so that a key given twice inside the value is seen (the tree
// keeps only the last of repeated keys).
template <class T>
struct TextArg {
    using value_type = T;
    static constexpr ArgPresence presence = ArgPresence::Required;
    std::string_view key;
};

template <class T>
struct OptTextArg {
    using value_type = std::optional<T>;
    static constexpr ArgPresence presence = ArgPresence::Optional;
    std::string_view key;
};

template <class... A>
struct ArgList {
    std::tuple<A...> specs;
};

template <class... A>
constexpr ArgList<A...> args(A... specs) {
    return {{specs...}};
}

inline constexpr ArgList<> no_args{};

// "invalid args `{key}` for command `{name}`: {reason}"
std::string invalid_args_message(std::string_view command, std::string_view key, std::string_view reason);
// "command {name} missing required key {key}"
std::string missing_key_reason(std::string_view command, std::string_view key);
// "command {name} expected a value for key {key} but the IPC call used a bytes payload"
std::string bytes_payload_reason(std::string_view command, std::string_view key);

namespace detail {
// Zeros every text in the tree (moved-from ones included): arguments may be
// passwords or recovery words.
void zero_arg_texts(json::Value& value) noexcept;

// The value as a T, read in place so that no copy of its texts outlives
// the caller's zeroing.
template <class T>
std::expected<T, json::ReadError> read_arg_value(json::Value& value) {
    json::TreeReader reader(value);
    T out{};
    if (!json::Codec<T>::read(reader, out)) return std::unexpected(std::move(reader.error()));
    return out;
}
}  // namespace detail

// Reads the arguments of one call: the text is parsed once, on the first
// read, and each value converted when its key is read. Each key is read once.
class ArgReader {
public:
    ArgReader(std::string_view command, const CommandCall& call) noexcept;
    // The parsed arguments may hold secrets: their texts are zeroed.
    ~ArgReader();
    ArgReader(const ArgReader&) = delete;
    ArgReader& operator=(const ArgReader&) = delete;

    // None when the read failed; failure() then holds the message.
    template <class T>
    std::optional<T> read(const Arg<T>& spec) {
        json::Value value;
        if (!take(spec.key, value, false)) return std::nullopt;
        auto out = detail::read_arg_value<T>(value);
        detail::zero_arg_texts(value);
        if (!out) return fail(spec.key, out.error().message), std::nullopt;
        return std::optional<T>(std::move(*out));
    }

    template <class T>
    std::optional<std::optional<T>> read(const OptArg<T>& spec) {
        json::Value value;
        if (!take(spec.key, value, true)) return std::nullopt;
        if (value.is_null()) return std::optional<std::optional<T>>(std::in_place);
        auto out = detail::read_arg_value<T>(value);
        detail::zero_arg_texts(value);
        if (!out) return fail(spec.key, out.error().message), std::nullopt;
        return std::optional<std::optional<T>>(std::in_place, std::move(*out));
    }

    template <class T>
    std::optional<T> read(const TextArg<T>& spec) {
        std::string_view text;
        if (!take_text(spec.key, text)) return std::nullopt;
        if (text.empty()) return fail(spec.key, missing_key_reason(command_, spec.key)), std::nullopt;
        auto out = json::from_text<T>(text);
        if (!out) return fail(spec.key, out.error().message), std::nullopt;
        return std::optional<T>(std::move(*out));
    }

    template <class T>
    std::optional<std::optional<T>> read(const OptTextArg<T>& spec) {
        std::string_view text;
        if (!take_text(spec.key, text)) return std::nullopt;
        if (text.empty() || text == "null") return std::optional<std::optional<T>>(std::in_place);
        auto out = json::from_text<T>(text);
        if (!out) return fail(spec.key, out.error().message), std::nullopt;
        return std::optional<std::optional<T>>(std::in_place, std::move(*out));
    }

    // The invalid-args message of the failed read.
    const std::string& failure() const noexcept { return failure_; }

private:
    // The value under key, moved out; an absent optional key gives null.
    bool take(std::string_view key, json::Value& out, bool optional);
    // The text of the last value under key in the call's arguments; empty
    // when the key is absent.
    bool take_text(std::string_view key, std::string_view& out);
    void fail(std::string_view key, std::string_view reason);

    std::string_view command_;
    std::string_view text_;
    bool raw_;
    bool parsed_ = false;
    json::Value root_;
    std::string failure_;
};

// What a body may learn of its call besides the arguments.
struct CallContext {
    std::string command;
    std::string window_label;
};

namespace detail {

template <class... A>
std::optional<std::tuple<typename A::value_type...>> read_all(ArgReader& reader, const ArgList<A...>& list) {
    std::tuple<std::optional<typename A::value_type>...> read;
    const bool ok = [&]<std::size_t... I>(std::index_sequence<I...>) {
        return ((std::get<I>(read) = reader.read(std::get<I>(list.specs)), std::get<I>(read).has_value()) && ...);
    }(std::index_sequence_for<A...>{});
    if (!ok) return std::nullopt;
    return std::apply([](auto&... v) { return std::tuple<typename A::value_type...>(std::move(*v)...); }, read);
}

template <class... A>
std::vector<ArgInfo> arg_infos(const ArgList<A...>& list) {
    return std::apply([](const auto&... s) { return std::vector<ArgInfo>{ArgInfo{s.key, s.presence}...}; },
                      list.specs);
}

// Bodies may take the call context first.
template <class Body, class... V>
decltype(auto) invoke_body(const Body& body, const CallContext& context, V&&... values) {
    if constexpr (std::is_invocable_v<const Body&, const CallContext&, V...>) {
        return std::invoke(body, context, std::forward<V>(values)...);
    } else {
        return std::invoke(body, std::forward<V>(values)...);
    }
}

inline Outcome to_outcome(Outcome o) { return o; }
inline Outcome to_outcome(Status s) {
    if (!s) return std::unexpected(std::move(s.error()));
    return Reply::null();
}

void write_ui_action(std::string_view action);
std::string json_string(std::string_view text);
CallContext context_of(const CommandCall& call);

}  // namespace detail

// ---- Registration and dispatch ---------------------------------------------------

struct CommandOptions {
    std::string_view ui_action;               // empty, or an id of known_ui_actions
    ErrorCode abnormal_end = ErrorCode::E_APP_01;  // an exception or cancellation in the body
};

// The registered bodies by table index. Every registration is made before the
// first call is dispatched; dispatching itself takes no lock.
class Dispatcher {
public:
    Dispatcher();
    ~Dispatcher();
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    // A sync (or inline) command: body(args...) or body(context, args...)
    // returns Outcome or Status. Fails for a name outside the table, an async
    // name, a second registration or an unknown action id.
    template <class Body, class... A>
    Status register_sync(std::string_view name, ArgList<A...> list, Body body, CommandOptions options = {});

    // An async command: body(...) returns asio::awaitable<Outcome> (or
    // awaitable<Status>); it runs on the async runtime and may await
    // run_blocking.
    template <class Body, class... A>
    Status register_async(std::string_view name, ArgList<A...> list, Body body, CommandOptions options = {});

    // Selects the command by name and runs it. False (call untouched) when the
    // name is no table command or none is registered under it.
    bool dispatch(CommandCall& call);

    std::optional<CommandKind> registered_kind(std::string_view name) const noexcept;
    std::span<const ArgInfo> registered_args(std::string_view name) const noexcept;
    std::string_view registered_ui_action(std::string_view name) const noexcept;
    std::size_t registered_count() const noexcept;

private:
    struct Entry {
        CommandKind kind = CommandKind::Sync;
        std::vector<ArgInfo> args;
        std::string_view ui_action;
        ErrorCode abnormal_end = ErrorCode::E_APP_01;
        std::function<void(CommandCall&)> run;
    };

    Status add(std::string_view name, bool async, std::unique_ptr<Entry> entry);
    const Entry* entry(std::string_view name) const noexcept;

    std::array<std::unique_ptr<Entry>, kCommandCount> entries_;
};

// The program's dispatcher, filled at start-up.
Dispatcher& command_dispatcher();

// dispatch() of the program's dispatcher.
bool dispatch_command(CommandCall& call);

// ---- Lock gate --------------------------------------------------------------------

// The names that pass whatever the lock state, and the pill window's prefixes.
bool gate_exempt(std::string_view name, std::string_view window_label) noexcept;

// The exempt names, then the pill rule, then the lock check (asked only then).
template <class IsLocked>
bool gate_allows(std::string_view name, std::string_view window_label, IsLocked&& is_locked) {
    return gate_exempt(name, window_label) || !is_locked();
}

// Answers the call with E-LOCK-01.
void reject_locked(CommandCall& call);

// The shell's command handler: passes the call to `inner` when the gate allows
// it and returns inner's result; otherwise answers E-LOCK-01 and returns true.
template <class Inner, class IsLocked>
bool lock_gate(CommandCall& call, Inner&& inner, IsLocked&& is_locked) {
    if (gate_allows(call.name, call.window_label, is_locked)) return std::forward<Inner>(inner)(call);
    reject_locked(call);
    return true;
}

// ---- Templates ----------------------------------------------------------------------

template <class Body, class... A>
Status Dispatcher::register_sync(std::string_view name, ArgList<A...> list, Body body, CommandOptions options) {
    auto e = std::make_unique<Entry>();
    e->kind = CommandKind::Sync;
    e->args = detail::arg_infos(list);
    e->ui_action = options.ui_action;
    e->abnormal_end = options.abnormal_end;
    const ErrorCode abnormal = options.abnormal_end;
    const std::string_view action = options.ui_action;
    e->run = [list, body = std::move(body), abnormal, action](CommandCall& call) {
        ArgReader reader(call.name, call);
        auto values = detail::read_all(reader, list);
        if (!values) return call.resolver.reject(detail::json_string(reader.failure()));
        if (!action.empty()) detail::write_ui_action(action);
        Outcome outcome = std::unexpected(app_error(abnormal));
        try {
            const CallContext context = detail::context_of(call);
            outcome = std::apply(
                [&](auto&... v) { return detail::to_outcome(detail::invoke_body(body, context, std::move(v)...)); },
                *values);
        } catch (...) {
            outcome = std::unexpected(app_error(abnormal));
        }
        answer_outcome(call.resolver, std::move(outcome));
    };
    return add(name, false, std::move(e));
}

namespace detail {

template <class Body, class... A>
struct AsyncCommand {
    ArgList<A...> list;
    Body body;
    ErrorCode abnormal;
    std::string_view action;
};

template <class Body, class... A>
asio::awaitable<void> run_async_call(std::shared_ptr<const AsyncCommand<Body, A...>> command, CommandCall call) {
    Outcome outcome = std::unexpected(app_error(command->abnormal));
    try {
        ArgReader reader(call.name, call);
        auto values = read_all(reader, command->list);
        if (!values) {
            call.resolver.reject(json_string(reader.failure()));
            co_return;
        }
        if (!command->action.empty()) write_ui_action(command->action);
        const CallContext context = context_of(call);
        auto task = std::apply(
            [&](auto&... v) { return invoke_body(command->body, context, std::move(v)...); }, *values);
        auto result = co_await std::move(task);
        outcome = to_outcome(std::move(result));
    } catch (...) {
        outcome = std::unexpected(app_error(command->abnormal));
    }
    answer_outcome(call.resolver, std::move(outcome));
}

}  // namespace detail

template <class Body, class... A>
Status Dispatcher::register_async(std::string_view name, ArgList<A...> list, Body body, CommandOptions options) {
    auto e = std::make_unique<Entry>();
    e->kind = CommandKind::Async;
    e->args = detail::arg_infos(list);
    e->ui_action = options.ui_action;
    e->abnormal_end = options.abnormal_end;
    auto command = std::make_shared<const detail::AsyncCommand<Body, A...>>(
        detail::AsyncCommand<Body, A...>{list, std::move(body), options.abnormal_end, options.ui_action});
    e->run = [command](CommandCall& call) {
        try {
            asio::co_spawn(async_runtime(), detail::run_async_call(command, std::move(call)),
                           [](std::exception_ptr) {});
        } catch (...) {
            // Nothing was spawned when co_spawn itself fails; the call is still ours.
            answer_outcome(call.resolver, std::unexpected(app_error(command->abnormal)));
        }
    };
    return add(name, true, std::move(e));
}

}  // namespace dovar::commands
