#pragma once
// sync-probe: one installation per process for the tests with several
// devices. Each command is one JSON object on a line of its own, its name
// under "cmd"; each answer is one line, {"ok": value} or {"error": {"code",
// "message"}}.

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../../support/run_task.h"
#include "dovar/common/error.hpp"
#include "dovar/common/json_value.hpp"
#include "dovar/common/runtime.hpp"

namespace dovar::sync_probe {

using Answer = Result<json::Value>;
// `line` is the whole command object.
using Handler = std::function<Answer(const json::Value& line)>;

struct ProbeCommand {
    std::string_view name;
    Handler run;
};

// Every command the probe knows: the one table to extend. A set of commands
// of another area goes into a file of its own and is appended there.
std::vector<ProbeCommand> probe_commands();
// Key rotation, snapshots, members, the clock and object digests.
std::vector<ProbeCommand> vault_probe_commands();
// Segments, labels, audio, replacements, templates, knowledge notes; the
// events and notifications a desktop would have shown.
std::vector<ProbeCommand> content_probe_commands();
// Payloads pushed as they stand, float audio, queued recordings, a new
// installation key, the snapshot size limit.
std::vector<ProbeCommand> kept_probe_commands();

// ---- helpers for command bodies ----------------------------------------------------------

json::Value string_value(std::string_view s);
// A JSON text of a writer as a value (null when it does not parse).
json::Value parsed(std::string_view json_text);

// Members of the command line; E-APP-03 naming the key when a required one
// is missing or has the wrong type.
Result<std::string> text_arg(const json::Value& line, std::string_view key);
std::optional<std::string> opt_text_arg(const json::Value& line, std::string_view key);
std::optional<bool> opt_bool_arg(const json::Value& line, std::string_view key);
std::optional<std::uint64_t> opt_number_arg(const json::Value& line, std::string_view key);

// E-APP-03 with the probe's own message (a bad command line).
inline std::unexpected<AppError> bad_command(std::string message) {
    AppError e = app_error(ErrorCode::E_APP_03);
    e.message = std::move(message);
    return std::unexpected(std::move(e));
}

inline Answer nothing() { return json::Value(); }
inline Answer from_status(const Status& s) {
    if (!s) return std::unexpected(s.error());
    return json::Value();
}

using test_support::optional_task;
using test_support::run_task;

}  // namespace dovar::sync_probe
