#pragma once
// Calls made the way the shell makes them, with answers caught for checking.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dovar/commands/dispatch.hpp"
#include "dovar/common/json_writer.hpp"

namespace dovar::commands::testing {

using platform::CommandAnswer;

// What the front-end's promise would see; "not found" when no handler took it.
struct Seen {
    bool taken = false;
    std::optional<CommandAnswer> answer;
};

// Collects answers from any thread.
class Answers {
public:
    platform::CommandResolver resolver_for(std::size_t slot) {
        {
            std::lock_guard lock(mutex_);
            if (answers_.size() <= slot) answers_.resize(slot + 1);
        }
        return platform::CommandResolver([this, slot](CommandAnswer a) {
            {
                std::lock_guard lock(mutex_);
                answers_[slot] = std::move(a);
                order_.push_back(slot);
            }
            cv_.notify_all();
        });
    }

    std::optional<CommandAnswer> wait(std::size_t slot, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, timeout, [&] { return slot < answers_.size() && answers_[slot].has_value(); });
        return slot < answers_.size() ? answers_[slot] : std::nullopt;
    }

    std::optional<CommandAnswer> peek(std::size_t slot) {
        std::lock_guard lock(mutex_);
        return slot < answers_.size() ? answers_[slot] : std::nullopt;
    }

    std::vector<std::size_t> order() {
        std::lock_guard lock(mutex_);
        return order_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::optional<CommandAnswer>> answers_;
    std::vector<std::size_t> order_;
};

inline CommandCall make_call(std::string name, std::string label, std::string args, platform::CommandResolver r) {
    CommandCall call;
    call.name = std::move(name);
    call.window_label = std::move(label);
    call.args_json.assign(args);
    call.resolver = std::move(r);
    return call;
}

// Dispatches the call from "main" and waits for its answer; a call nobody
// takes, or one that is never answered, fails the test.
inline CommandAnswer answer_of(Dispatcher& d, std::string name, std::string args) {
    Answers answers;
    auto c = make_call(std::move(name), "main", std::move(args), answers.resolver_for(0));
    EXPECT_TRUE(d.dispatch(c));
    auto a = answers.wait(0);
    EXPECT_TRUE(a.has_value());
    return a.value_or(CommandAnswer{});
}

inline CommandAnswer resolved(std::string json) { return {CommandAnswer::Kind::Json, std::move(json), {}}; }
inline CommandAnswer rejected(std::string json) { return {CommandAnswer::Kind::Rejected, std::move(json), {}}; }

inline std::string json_string(std::string_view s) {
    std::string out;
    json::Writer w(out);
    w.string(s);
    return out;
}

inline std::string error_json(ErrorCode code) { return serialize_app_error(app_error(code)); }

// What a registration left in `d`: exactly these commands, each with the
// table's kind and these argument specs; with `ui_actions`, also the UI
// action each writes before its body ("" for those not named there).
inline void expect_registered(const Dispatcher& d,
                              const std::map<std::string_view, std::vector<ArgInfo>>& expected,
                              const std::optional<std::map<std::string_view, std::string_view>>& ui_actions = {}) {
    EXPECT_EQ(d.registered_count(), expected.size());
    for (const auto& [name, specs] : expected) {
        SCOPED_TRACE(name);
        const auto index = find_command(name);
        ASSERT_TRUE(index);
        EXPECT_EQ(d.registered_kind(name), command_table()[*index].kind);
        const auto args = d.registered_args(name);
        EXPECT_EQ(std::vector<ArgInfo>(args.begin(), args.end()), specs);
        if (!ui_actions) continue;
        const auto action = ui_actions->find(name);
        EXPECT_EQ(d.registered_ui_action(name), action == ui_actions->end() ? "" : action->second);
    }
}

}  // namespace dovar::commands::testing
