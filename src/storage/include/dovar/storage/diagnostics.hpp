#pragma once
// The diagnostics event log: one sealed, base64 line per event in a UTC day
// file of "diagnose", each record chained to its predecessor by SHA-256.
// Events hold identifiers, fixed words, numbers and error codes only.

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "dovar/common/clock.hpp"
#include "dovar/common/error.hpp"
#include "dovar/common/secure.hpp"

namespace dovar::storage {

inline constexpr std::string_view kDiagnosticsFolder = "diagnose";
// A day file stops taking lines once it is larger than this.
inline constexpr std::uint64_t kDiagnosticsDayFileLimit = 5'242'880;
// Day files whose modification time is older than this are pruned at start-up.
inline constexpr std::uint64_t kDiagnosticsRetentionSeconds = 2'592'000;
// The chain value before the first record of a file.
inline constexpr std::string_view kDiagnosticsGenesis =
    "0000000000000000000000000000000000000000000000000000000000000000";

// ---- Events, in the field order they are written --------------------------------

struct AppStartedEvent {
    std::string version;
    std::string os;
    std::string arch;
    std::string os_version;
    std::uint64_t cpu_cores = 1;
    double ram_gb = 0;
    std::string locale;
};

struct AppStoppedEvent {
    std::uint64_t uptime_s = 0;
};

struct StepStartedEvent {
    std::string op;
    std::string name;
    std::string step;
};

using DiagMetrics = std::vector<std::pair<std::string, double>>;

struct StepFinishedEvent {
    std::string op;
    std::string name;
    std::string step;
    bool ok = true;
    std::uint64_t ms = 0;
    std::optional<std::string> code;  // null when the step succeeded
    DiagMetrics metrics;              // [name, value]; a value that is not finite is null
};

struct UiEvent {
    std::string action;  // an id of known_ui_actions, or "unknown"
};

struct PermissionEvent {
    std::string kind;
    bool granted = false;
};

struct NetworkEvent {
    std::string op;
    std::string route;
    std::uint16_t status = 0;
    std::uint64_t ms = 0;
};

struct SilenceEvent {
    std::string kind;  // "no_signal" or "recovered"
    double seconds = 0;
};

struct ModelChangedEvent {
    std::string task;
    std::string model;
    std::string action;  // "install", "import", "activate" or "remove"
};

struct PanicEvent {
    std::string location;  // "file:line", never the message
};

struct ExportEvent {
    std::string kind;  // "diagnostics", "obsidian"
};

using DiagnosticEvent =
    std::variant<AppStartedEvent, AppStoppedEvent, StepStartedEvent, StepFinishedEvent, UiEvent, PermissionEvent,
                 NetworkEvent, SilenceEvent, ModelChangedEvent, PanicEvent, ExportEvent>;

// The event's "type" text ("app_started", …).
std::string_view diagnostic_event_type(const DiagnosticEvent& event) noexcept;
// The event as the compact JSON object a record carries.
std::string diagnostic_event_json(const DiagnosticEvent& event);

// Physical memory in GiB rounded half away from zero to one decimal place.
double diagnostics_ram_gb(std::uint64_t bytes) noexcept;

// ---- User action ids ----------------------------------------------------------

inline constexpr std::size_t kKnownUiActionCount = 237;
extern const std::array<std::string_view, kKnownUiActionCount> known_ui_actions;

// `id` itself when the table holds it byte for byte, else "unknown".
std::string_view known_ui_action(std::string_view id) noexcept;

// ---- Writing ----------------------------------------------------------------------

// Appends one record to today's UTC day file. An event past the size limit is
// dropped and still succeeds. Every caller ignores the result. A call made
// while this thread already holds the writer lock (a panic inside the writer)
// returns at once with E-APP-01 and writes nothing.
Status log_diagnostic_event(const DiagnosticEvent& event, const Clock& clock = system_clock());

// True while the calling thread holds the writer lock; the panic hook skips
// its event then.
bool diagnostics_writer_held_by_this_thread() noexcept;

// How many "network" events were logged by this process, whatever became of them.
std::uint64_t network_event_count() noexcept;

// "diagnose-YYYY-MM-DD.log" of the UTC date of the instant.
std::string diagnostics_day_file_name(std::uint64_t epoch_ms);

// Removes every entry of the folder whose modification time lies more than
// 30 days before the clock's now, whatever its name. Never fails.
void prune_diagnostic_logs(const Clock& clock = system_clock());

// Forgets where the chain stands: the next event resumes its day file as
// after a restart, and starts a new chain (seq 1, the genesis value) when
// that file is gone. The wipe calls it.
void restart_diagnostics_chain();

// ---- Steps ----------------------------------------------------------------------

// A running processing step; the step's owner appends metrics in order.
struct DiagStepTimer {
    std::string op;
    std::string name;
    std::string step;
    DiagMetrics metrics;
    MonotonicTime started{};
    const Clock* clock = &system_clock();

    void add_metric(std::string_view metric, double value) { metrics.emplace_back(std::string(metric), value); }
};

// Writes "step_started" and starts the timer on the clock's monotonic time.
DiagStepTimer start_diag_step(std::string_view op, std::string_view name, std::string_view step,
                              const Clock& clock = system_clock());

namespace detail {
// "step_finished" with "code" the failure's code, or null for a success.
void finish_diag_step_with(DiagStepTimer timer, const AppError* failure);
}  // namespace detail

// Writes "step_finished" for the outcome and releases the timer.
inline void finish_diag_step(DiagStepTimer timer, const Status& outcome) {
    detail::finish_diag_step_with(std::move(timer), outcome ? nullptr : &outcome.error());
}

// The same for a step whose result carries a value.
template <class T>
void finish_diag_step_for_result(DiagStepTimer timer, const Result<T>& result) {
    detail::finish_diag_step_with(std::move(timer), result ? nullptr : &result.error());
}

// ---- Reading one day file -------------------------------------------------------

// The plaintexts of one day file's records in file order: every line ended by
// a line feed, trimmed, blank ones skipped, base64-decoded and opened with the
// data key. A last line without its line feed is an append in progress or
// torn by a crash and is not read. Unreadable file: E-APP-02; a line that is
// not base64 or does not open: E-APP-03 (E-APP-04 without the data key).
Result<std::vector<SecureBytes>> read_day_file_records(const std::filesystem::path& path);

}  // namespace dovar::storage
