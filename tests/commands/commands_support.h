#pragma once
// Calls made the way the shell makes them, with answers caught for checking.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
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

    std::optional<CommandAnswer> wait(std::size_t slot, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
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
    call.args_json = std::move(args);
    call.resolver = std::move(r);
    return call;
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

}  // namespace dovar::commands::testing
