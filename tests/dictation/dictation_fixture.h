/*
 * Keeps a dictation test off the real desktop and the real clock. make_ui() connects the dictation
 * code to a recording shell and a fake clock, and holds timer bodies back until run_timers() runs
 * them one by one; the clock they move also stamps the emitted events. A test therefore acts
 * first, runs the timers, and then reads the recorded payloads and their times. SetUp resets state
 * that lives outside the fixture, such as the platform flags and the settings, so that one test
 * does not see the leftovers of another.
 */
#pragma once
// A private data folder with an in-memory keychain, fresh settings and pill
// state, a fake clock, and a shell that only records what the dictation code
// asks of the desktop. Timer threads are queued and run on demand, their
// sleeps moving the fake clock.

#include <optional>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "dovar/common/clock.hpp"
#include "dovar/dictation/pill_state.hpp"
#include "dovar/dictation/start.hpp"
#include "dovar/platform/data_folder.hpp"
#include "dovar/platform/secret_store.hpp"
#include "dovar/platform/shell.hpp"
#include "dovar/platform/shell_state.hpp"
#include "dovar/storage/keychain.hpp"
#include "dovar/storage/settings.hpp"
#include "dovar/storage/settings_testing.hpp"
#include "../support/stub_shell.h"
#include "../support/temp_data_folder.h"

namespace dovar::dictation::test {

// Thread-safe: the pill timers may call it from their own threads.
class RecordingShell final : public test_support::StubShell {
public:
    struct Emitted {
        std::string target;  // "" for every web view
        std::string event;
        std::string payload;
        MonotonicTime at{};  // the clock's reading when it was emitted
    };

    // Stamps every emitted event when set.
    const Clock* clock = nullptr;

    // ---- Scripted state ----
    void set_window(std::string_view label, bool visible) {
        std::lock_guard lock(mutex_);
        // This is how a label becomes known; show and hide change known labels but do not add one.
        windows_[std::string(label)] = visible;
    }
    void set_monitors(std::vector<platform::MonitorInfo> monitors) {
        std::lock_guard lock(mutex_);
        monitors_ = std::move(monitors);
    }
    void set_pointer(std::optional<platform::PointerPosition> pointer) {
        std::lock_guard lock(mutex_);
        pointer_ = pointer;
    }

    // ---- What was asked ----
    std::vector<Emitted> emitted() const {
        // Returned by value under the lock, so the caller can walk the list while timers go on
        // emitting.
        std::lock_guard lock(mutex_);
        return emitted_;
    }
    std::vector<std::string> payloads(std::string_view event) const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& e : emitted_) {
            if (e.event == event) out.push_back(e.payload);
        }
        return out;
    }
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::vector<platform::WindowPosition> moves() const {
        std::lock_guard lock(mutex_);
        return moves_;
    }
    std::optional<bool> window(std::string_view label) const {
        std::lock_guard lock(mutex_);
        const auto it = windows_.find(std::string(label));
        // An empty result tells an unknown label from a known but hidden window.
        if (it == windows_.end()) return std::nullopt;
        return it->second;
    }
    void clear() {
        // Windows, monitors and pointer keep their scripted values; just the records go.
        std::lock_guard lock(mutex_);
        emitted_.clear();
        calls_.clear();
        moves_.clear();
    }

    // ---- platform::Shell ----
    Status emit_all(std::string_view event, std::string_view payload) override {
        std::lock_guard lock(mutex_);
        emitted_.push_back({"", std::string(event), std::string(payload), stamp()});
        return {};
    }
    Status emit_to(std::string_view label, std::string_view event, std::string_view payload) override {
        std::lock_guard lock(mutex_);
        emitted_.push_back({std::string(label), std::string(event), std::string(payload), stamp()});
        return {};
    }
    bool has_window(std::string_view label) override {
        std::lock_guard lock(mutex_);
        return windows_.contains(std::string(label));
    }
    Status show_window(std::string_view label) override { return set_visible(label, true, "show"); }
    Status hide_window(std::string_view label) override { return set_visible(label, false, "hide"); }
    Result<bool> window_visible(std::string_view label) override {
        std::lock_guard lock(mutex_);
        const auto it = windows_.find(std::string(label));
        // A label that was not set fails rather than reading as hidden.
        if (it == windows_.end()) return fail(ErrorCode::E_APP_01);
        return it->second;
    }
    Status set_window_position(std::string_view, platform::WindowPosition p) override {
        std::lock_guard lock(mutex_);
        moves_.push_back(p);
        return {};
    }
    Result<platform::PointerPosition> pointer_position() override {
        std::lock_guard lock(mutex_);
        if (!pointer_) return fail(ErrorCode::E_APP_01);
        return *pointer_;
    }
    Result<std::vector<platform::MonitorInfo>> monitors() override {
        std::lock_guard lock(mutex_);
        return monitors_;
    }
    Result<std::optional<platform::MonitorInfo>> monitor_at(double x, double y) override {
        std::lock_guard lock(mutex_);
        for (const auto& m : monitors_) {
            const auto& f = m.frame;
            // The right and bottom edges are outside: with x 0 and width 1920, 1919.5 matches and
            // 1920 belongs to a neighbour starting there.
            if (x >= f.x && y >= f.y && x < f.x + double(f.width) && y < f.y + double(f.height)) return m;
        }
        // A point outside the monitors is a success holding no monitor, not an error.
        return std::optional<platform::MonitorInfo>{};
    }

private:
    MonotonicTime stamp() const { return clock ? clock->monotonic() : MonotonicTime{}; }
    Status set_visible(std::string_view label, bool visible, std::string_view what) {
        std::lock_guard lock(mutex_);
        // The call is noted, as in "show:pill", even when the label is unknown and nothing
        // changes.
        calls_.push_back(std::string(what) + ":" + std::string(label));
        if (auto it = windows_.find(std::string(label)); it != windows_.end()) it->second = visible;
        return {};
    }

    mutable std::mutex mutex_;
    std::map<std::string, bool> windows_;
    std::vector<platform::MonitorInfo> monitors_;
    std::optional<platform::PointerPosition> pointer_;
    std::vector<Emitted> emitted_;
    std::vector<std::string> calls_;
    std::vector<platform::WindowPosition> moves_;
};

// The value of a top-level string key in a compact JSON object ("" when absent or null).
inline std::string json_field(std::string_view json, std::string_view key) {
    // A plain text search, not a parser: the first match wins, so a key of the same name nested
    // earlier would be found instead.
    const std::string needle = "\"" + std::string(key) + "\":";
    const auto at = json.find(needle);
    if (at == std::string_view::npos) return "";
    std::string_view rest = json.substr(at + needle.size());
    // For {"state":"idle"} the text between the two quotes after the colon, idle, is returned. An
    // escaped quote inside the value would end it early.
    if (rest.starts_with("\"")) return std::string(rest.substr(1, rest.find('"', 1) - 1));
    // Numbers, booleans and null come back as their raw text, cut at the next comma or brace; null
    // gives the word null.
    return std::string(rest.substr(0, rest.find_first_of(",}")));
}

class DictationTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The folder comes first: root_ and the directory created below depend on it.
        folder_.emplace("dovar-dictation");
        ASSERT_FALSE(folder_->root().empty());
        root_ = folder_->root();
        std::filesystem::create_directories(root_ / "aufnahmen");
        storage::publish_settings(storage::default_settings());
        testing::reset_pill_state();
        platform::recording_active = false;
        platform::finish_jobs_running = 0;
        platform::main_window_in_front = false;
        platform::pill_move_guard = false;
        shell_.clock = &clock_;
        // Known but hidden, so that showing the pill has an entry to change.
        shell_.set_window("pill", false);
        install_dictation_ui(make_ui());
    }

    void TearDown() override {
        // Queued bodies may use the shell, clock and folder, so they run while these still exist.
        run_timers();
        testing::reset_pill_state();
        platform::recording_active = false;
        platform::finish_jobs_running = 0;
        // These ids live outside the fixture and would show up in the next test.
        for (const auto& id : recordings_in_progress()) forget_active_recording(id);
        folder_.reset();
    }

    DictationUi make_ui() {
        DictationUi ui;
        ui.shell = &shell_;
        ui.clock = &clock_;
        // A sleep returns at once and just moves the monotonic reading, so delays can be compared
        // exactly.
        ui.sleep = [this](std::chrono::nanoseconds d) { clock_.advance_monotonic(d); };
        ui.start_thread = [this](std::function<void()> body) {
            std::lock_guard lock(timers_mutex_);
            // Queued rather than run, so a test can look at the state before a timer fires.
            timers_.push_back(std::move(body));
            return true;
        };
        ui.pill_hold = &pill_hold_;
        return ui;
    }

    // Runs the queued timers (and those they queue) one after another.
    void run_timers() {
        for (;;) {
            std::function<void()> body;
            {
                std::lock_guard lock(timers_mutex_);
                if (timers_.empty()) return;
                // The body is moved out and the lock released before it runs, because it may queue
                // another timer through start_thread, which takes the same non-recursive mutex.
                body = std::move(timers_.front());
                timers_.pop_front();
            }
            body();
        }
    }
    std::size_t queued_timers() {
        std::lock_guard lock(timers_mutex_);
        return timers_.size();
    }

    // The "state" of every posted pill state, in order.
    std::vector<std::string> pill_states() const {
        std::vector<std::string> out;
        for (const auto& p : shell_.payloads("pill-state")) out.push_back(json_field(p, "state"));
        return out;
    }

    static void set_settings(const std::function<void(storage::Settings&)>& change) {
        ASSERT_TRUE(storage::update_settings(change).has_value());
    }

    const std::filesystem::path& root() const { return root_; }

    FakeClock clock_{1'700'000'000'000};
    RecordingShell shell_;
    std::atomic<bool> pill_hold_{false};

private:
    std::optional<test_support::TempDataFolder> folder_;
    std::filesystem::path root_;
    std::mutex timers_mutex_;
    // Timers run in the order they were queued, not by delay, so a short sleep queued second
    // starts after a long one has ended.
    std::deque<std::function<void()>> timers_;
};

}  // namespace dovar::dictation::test
