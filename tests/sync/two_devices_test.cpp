// Two installations in two processes against one test sync server: a vault
// made on one, joined by the other with a key wrapped for it, and changes
// carried both ways by the worker, woken through the event stream.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "../support/sync_server/sync_server.h"
#include "../support/temp_data_folder.h"
#include "probe/probe_process.h"

namespace dovar::sync_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Polls until `done` holds or the time is up; how long it took.
std::optional<Clock::duration> within(Clock::duration limit, const std::function<bool()>& done,
                                      std::chrono::milliseconds step = 100ms) {
    const auto start = Clock::now();
    while (Clock::now() - start < limit) {
        if (done()) return Clock::now() - start;
        std::this_thread::sleep_for(step);
    }
    return std::nullopt;
}

class service_two_processes : public ::testing::Test {
protected:
    // Scaled: a wake-up leads to a round after 300 ms, the stream is retried
    // after 300 ms; the 60 s interval stays, so within the checks below only
    // a wake-up can start a round.
    static constexpr std::string_view kTiming =
        R"({"cmd":"timing","debounce":300,"idlePoll":200,"backoffFirst":300,"backoffCap":1000})";

    using Device = ProbeDevice;

    Device start(std::string_view name) {
        Device d = start_probe_device(server_, folder_.root(), name);
        d.probe->ok(kTiming);
        return d;
    }

    static std::string recording_title(Device& d, const std::string& id) {
        const json::Value o = d.probe->ok(R"({"cmd":"object","kind":"recording","id":")" + id + "\"}");
        if (answer_text(o, "state") != "present") return answer_text(o, "state");
        const json::Value* value = o.find("value");
        return value ? answer_text(*value, "title") : std::string();
    }

    std::size_t stream_requests(const std::string& token) const {
        std::size_t n = 0;
        for (const auto& r : server_.requests()) {
            n += r.target.starts_with("/sync/events") && r.header("Authorization") == "Bearer " + token;
        }
        return n;
    }

    static bool journal_empty(Device& d) {
        const json::Value journal = d.probe->ok(R"({"cmd":"journal"})");
        return journal.as_array() != nullptr && journal.as_array()->empty();
    }

    static std::uint64_t worker_rounds(Device& d) {
        const json::Value service = d.probe->ok(R"({"cmd":"service"})");
        const json::Value* n = service.find("workerRounds");
        return n && n->as_number() ? n->as_number()->u : 0;
    }

    static bool no_rejections(Device& d) {
        const json::Value counts = d.probe->ok(R"({"cmd":"diagnostics"})");
        return counts.find("sync.entry_rejected") == nullptr && counts.find("sync.signature_rejected") == nullptr;
    }

    test_support::TempDataFolder folder_{"dovar-two-devices"};
    test_support::SyncServer server_;
};

TEST_F(service_two_processes, ChangesTravelBothWaysThroughTheStream) {
    Device a = start("a");
    Device b = start("b");
    ASSERT_NE(answer_text(a.who, "code"), answer_text(b.who, "code"));

    const std::string id = *a.probe->ok(R"({"cmd":"recording","title":"Erster Titel"})").as_string();
    const json::Value made = a.probe->ok(R"({"cmd":"enable"})");
    EXPECT_FALSE(*made.find("needsPairing")->as_bool());
    ASSERT_NE(made.find("words")->as_array(), nullptr);
    EXPECT_EQ(made.find("words")->as_array()->size(), 24u);
    // B sees the vault and must join; nothing changes on its side.
    const json::Value second = b.probe->ok(R"({"cmd":"enable"})");
    EXPECT_TRUE(second.find("needsPairing") && *second.find("needsPairing")->as_bool());
    EXPECT_TRUE(second.find("words") == nullptr || second.find("words")->is_null());
    EXPECT_FALSE(*b.probe->ok(R"({"cmd":"service"})").find("active")->as_bool());

    // A's first round pushes everything it marked.
    ASSERT_TRUE(within(30s, [&] { return journal_empty(a); }));

    join_probe_device(server_, b, a, "B");
    ASSERT_TRUE(within(30s, [&] { return recording_title(b, id) == "Erster Titel"; }));
    // Both readers connected, nothing of B's own left to push: from here on
    // only the stream wakes B's worker.
    ASSERT_TRUE(within(30s, [&] {
        return server_.open_streams() == 2 && journal_empty(b);
    }));

    // B is quiet: no round for longer than its debounce.
    std::uint64_t quiet = UINT64_MAX;
    ASSERT_TRUE(within(30s, [&] {
        const std::uint64_t before = worker_rounds(b);
        std::this_thread::sleep_for(1s);
        return (quiet = worker_rounds(b)) == before;
    }, 0ms));

    a.probe->ok(R"({"cmd":"recording","id":")" + id + R"(","title":"Neuer Titel"})");
    const auto seen = within(10s, [&] { return recording_title(b, id) == "Neuer Titel"; });
    ASSERT_TRUE(seen) << "B shows " << recording_title(b, id);
    EXPECT_GT(worker_rounds(b), quiet);

    // A stream that ends is opened again, and still wakes the worker.
    server_.close_streams();
    ASSERT_TRUE(within(10s, [&] { return server_.open_streams() == 2; }));
    a.probe->ok(R"({"cmd":"recording","id":")" + id + R"(","title":"Dritter Titel"})");
    ASSERT_TRUE(within(10s, [&] { return recording_title(b, id) == "Dritter Titel"; }));

    b.probe->ok(R"({"cmd":"recording_delete","id":")" + id + "\"}");
    ASSERT_TRUE(within(10s, [&] { return recording_title(a, id) == "absent"; }));

    EXPECT_TRUE(no_rejections(a));
    EXPECT_TRUE(no_rejections(b));

    // Signed out, B's reader idles without asking the server.
    b.probe->ok(R"({"cmd":"sign_out"})");
    server_.close_streams();
    ASSERT_TRUE(within(10s, [&] { return server_.open_streams() == 1; }));
    const std::size_t asked = stream_requests(b.token);
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(stream_requests(b.token), asked);
    EXPECT_EQ(server_.open_streams(), 1u);
}

}  // namespace
}  // namespace dovar::sync_test
