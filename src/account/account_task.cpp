/*
 * Reports unsent account activity to the cloud and keeps the profile and device list fresh while a
 * device is signed in. A pass checks sign-in, fetches the profile until that has worked once,
 * sends due log entries in signed batches, then refreshes devices if the period has run out. The
 * activity log is the shared state: a batch is copied out of it, posted, and marked sent by id
 * after the post succeeded. Failures end the current step quietly, and entries left unmarked are
 * picked up by a later pass. The outer loop waits for a wake or a timeout between passes.
 */
#include "dovar/account/account_task.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <unordered_set>
#include <utility>
#include <vector>

#include "dovar/account/account_api.hpp"
#include "dovar/common/base64.hpp"
#include "dovar/common/json_writer.hpp"
#include "dovar/common/runtime.hpp"
#include "dovar/common/time_text.hpp"
#include "dovar/storage/signing_key.hpp"

namespace dovar::account {

namespace {

bool is_due(const storage::ActivityEntry& e) {
    return e.account && !e.sent && storage::is_reported_activity_kind(e.kind);
}

// Copies the entries out, so signing and sending work on their own data after the log callback has
// returned. The load result is dropped: a log that can't be loaded looks the same as one with
// nothing due.
std::vector<storage::ActivityEntry> take_due_entries() {
    std::vector<storage::ActivityEntry> due;
    (void)storage::load_activity_log_cached([&](storage::ActivityLogEntries& entries) {
        for (const auto& e : entries) {
            if (due.size() == kReportBatch) break;
            if (is_due(e)) due.push_back(e);
        }
    });
    return due;
}

// Signs the text from event_signing_text, not the JSON written here, so key order and formatting
// don't affect the signature. A signing error goes into failure and the returned string is then
// empty; the caller must check failure before using the text.
std::string event_json(const storage::ActivityEntry& entry, const storage::InstallationSigningKey& key,
                       Status& failure) {
    const std::string text = event_signing_text(entry);
    auto signature = key.sign(as_bytes(text));
    if (!signature) {
        failure = std::unexpected(std::move(signature.error()));
        return {};
    }
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("id");
    w.string(entry.id);
    w.key("occurredAt");
    // The signature covers occurredMs as a decimal number, while this field carries the same
    // moment as RFC 3339 text. A time that can't be formatted becomes an empty string.
    w.string(format_rfc3339(entry.occurredMs).value_or(""));
    w.key("signature");
    w.string(base64_encode(Base64::Standard, ByteSpan(signature->data(), signature->size())));
    w.key("success");
    w.boolean(entry.success);
    w.key("type");
    w.string(storage::activity_kind_name(entry.kind));
    w.end_object();
    return out;
}

// The variables of one report, or the key's error.
Result<std::string> batch_variables(const std::vector<storage::ActivityEntry>& batch) {
    auto key = storage::load_installation_signing_key();
    if (!key) return std::unexpected(std::move(key.error()));
    std::string out = "{\"batch\":[";
    Status failure;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        // The comma goes before each event but the first, so two events give
        // {"batch":[{...},{...}]}.
        if (i > 0) out += ',';
        out += event_json(batch[i], *key, failure);
        // One event that can't be signed gives up the whole batch; nothing partial is returned.
        if (!failure) return std::unexpected(std::move(failure.error()));
    }
    out += "]}";
    return out;
}

// Matches by id and not by position, because the log may have gained or lost entries while the
// batch was on its way. Entries no longer in the log are passed over.
Status mark_sent(const std::vector<storage::ActivityEntry>& batch) {
    std::unordered_set<std::string> ids;
    for (const auto& e : batch) ids.insert(e.id);
    Status saved;
    auto loaded = storage::load_activity_log_cached([&](storage::ActivityLogEntries& entries) {
        bool changed = false;
        for (auto& e : entries) {
            if (!e.sent && ids.contains(e.id)) {
                e.sent = true;
                changed = true;
            }
        }
        // Saving happens inside the callback and just when a flag flipped. If nothing matched,
        // saved keeps its initial success value.
        if (changed) saved = storage::save_activity_log();
    });
    if (!loaded) return loaded;
    return saved;
}

bool signed_in_now() { return load_account_state().deviceId.has_value(); }

}  // namespace

// The exact bytes that get signed: label, id, milliseconds, kind name and 1 or 0, joined by
// newlines with none at the end. Any change to order, separator or number format changes the
// signature of the same entry.
std::string event_signing_text(const storage::ActivityEntry& entry) {
    std::string text(kEventSigningLabel);
    text += '\n';
    text += entry.id;
    text += '\n';
    text += std::to_string(entry.occurredMs);
    text += '\n';
    text += storage::activity_kind_name(entry.kind);
    text += '\n';
    text += entry.success ? '1' : '0';
    return text;
}

// Each round takes the next batch, since the previous one is marked sent by then. With a limit of
// N, 2N+1 due entries need three posts; exactly N need one post and a second round that finds
// nothing.
asio::awaitable<void> report_activity() {
    for (;;) {
        auto preparing = run_blocking([]() -> std::optional<std::pair<std::vector<storage::ActivityEntry>, std::string>> {
            auto batch = take_due_entries();
            if (batch.empty()) return std::nullopt;
            auto variables = batch_variables(batch);
            if (!variables) return std::nullopt;
            return std::pair(std::move(batch), std::move(*variables));
        });
        auto prepared = co_await std::move(preparing);
        if (!prepared) co_return;
        auto sending = account_graphql(std::string(kReportMutation), std::move(prepared->second));
        if (auto sent = co_await std::move(sending); !sent) co_return;
        // Read before the batch is moved into the marking lambda below.
        const std::size_t size = prepared->first.size();
        auto marking = run_blocking([batch = std::move(prepared->first)] { return mark_sent(batch); });
        // Stopping here matters: with the entries still unmarked, another round would take and
        // post the same batch again.
        if (auto marked = co_await std::move(marking); !marked) co_return;
        if (size < kReportBatch) co_return;
    }
}

asio::awaitable<void> account_task_pass(AccountTaskState& state, const Clock& clock) {
    auto checking = run_blocking([] { return signed_in_now(); });
    if (!co_await std::move(checking)) co_return;
    if (!state.profileFetched) {
        auto refreshing = refresh_profile();
        // Stays false after a failed refresh, so the next pass tries again; after one success the
        // profile isn't fetched again by this state.
        state.profileFetched = (co_await std::move(refreshing)).has_value();
    }
    auto reporting = report_activity();
    co_await std::move(reporting);

    const MonotonicTime now = clock.monotonic();
    if (state.lastDeviceRefresh && now - *state.lastDeviceRefresh < kDeviceRefreshPeriod) co_return;
    // Sign-in is checked a second time because the account may have signed out during the awaits
    // above.
    auto rechecking = run_blocking([] { return signed_in_now(); });
    if (!co_await std::move(rechecking)) co_return;
    // Set before the request, so a failed refresh also waits a full period before the next try.
    state.lastDeviceRefresh = now;
    auto devices = refresh_devices();
    (void)co_await std::move(devices);
}

// Without a value for passes the loop has no end; with 0 it runs no pass at all.
asio::awaitable<void> run_account_task(AccountTaskEnvironment environment, std::optional<std::size_t> passes) {
    const Clock& clock = environment.clock != nullptr ? *environment.clock : system_clock();
    AccountTaskState state;
    for (std::size_t pass = 0; !passes || pass < *passes; ++pass) {
        try {
            auto running = account_task_pass(state, clock);
            co_await std::move(running);
        } catch (...) {
            // A pass that throws ends quietly, like one that fails.
        }
        // Leaves before the wait, so a run limited to 2 passes waits once, between them.
        if (passes && pass + 1 == *passes) break;
        auto waiting = environment.wait_for_wake(std::chrono::duration_cast<std::chrono::milliseconds>(kAccountTaskPeriod));
        // A true result means a wake came, and the extra sleep lets further activity join the same
        // report. A timeout goes straight to the next pass.
        if (co_await std::move(waiting)) {
            auto settling = environment.sleep(std::chrono::duration_cast<std::chrono::milliseconds>(kReportSettle));
            co_await std::move(settling);
        }
    }
}

asio::awaitable<void> run_account_task() {
    AccountTaskEnvironment environment;
    environment.wait_for_wake = [](std::chrono::milliseconds limit) -> asio::awaitable<bool> {
        // The wait holds its thread for up to limit, so it goes through run_blocking and the
        // coroutine stays suspended meanwhile.
        co_return co_await run_blocking([limit] { return storage::activity_report_wake().wait_for(limit); });
    };
    environment.sleep = [](std::chrono::milliseconds duration) -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, duration);
        co_await timer.async_wait(asio::use_awaitable);
    };
    auto task = run_account_task(std::move(environment));
    co_await std::move(task);
}

}  // namespace dovar::account
