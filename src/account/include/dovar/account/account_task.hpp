#pragma once
// The account task: delivers the activity entries recorded while signed in
// to the cloud account, signed with the installation key, and keeps the
// cloud profile and device list fresh.

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "dovar/common/clock.hpp"
#include "dovar/common/error.hpp"
#include "dovar/storage/activity.hpp"

namespace dovar::account {

// 11 ASCII characters, agreed with the cloud service (beside the request
// and refresh labels).
inline constexpr std::string_view kEventSigningLabel = "dovar-event";

inline constexpr std::size_t kReportBatch = 500;
inline constexpr std::chrono::seconds kAccountTaskPeriod{300};
inline constexpr std::chrono::seconds kReportSettle{3};
inline constexpr std::chrono::seconds kDeviceRefreshPeriod{1800};

inline constexpr std::string_view kReportMutation =
    "mutation($batch: [ReportEventInput!]!) { reportEvents(batch: $batch) { accepted duplicates rejected } }";

// Label, id, occurredMs, kind name, "1" or "0"; joined by "\n".
std::string event_signing_text(const storage::ActivityEntry& entry);

// Sends the due entries in batches of 500 and marks each batch sent before
// the next; stops at the first failure.
asio::awaitable<void> report_activity();

struct AccountTaskEnvironment {
    const Clock* clock = nullptr;  // null: the system clock
    // Waits up to the time for a wake-up; true when one ended the wait.
    std::function<asio::awaitable<bool>(std::chrono::milliseconds)> wait_for_wake;
    std::function<asio::awaitable<void>(std::chrono::milliseconds)> sleep;
};

// What the task keeps between passes.
struct AccountTaskState {
    bool profileFetched = false;
    std::optional<MonotonicTime> lastDeviceRefresh;
};

// One pass: account check, profile, report, device refresh.
asio::awaitable<void> account_task_pass(AccountTaskState& state, const Clock& clock);

// Passes and waits; `passes` none runs for ever.
asio::awaitable<void> run_account_task(AccountTaskEnvironment environment,
                                       std::optional<std::size_t> passes = std::nullopt);

// The program's task: the system clock, the activity wake-up and real sleeps
// on the blocking pool.
asio::awaitable<void> run_account_task();

}  // namespace dovar::account
