#pragma once

#include <string_view>
#include <utility>

#include <asio/awaitable.hpp>

#include "dovar/storage/activity.hpp"

namespace dovar::commands {

// Awaits an export task and records its activity entry whichever way it ends:
// a task that throws is a failed export, and the exception still reaches the
// dispatcher, which answers with the command's abnormal-end code.
template <class Done>
asio::awaitable<Done> with_export_activity(asio::awaitable<Done> work, std::string_view detail) {
    bool ended_normally = false;
    try {
        Done done = co_await std::move(work);
        ended_normally = true;
        storage::record_activity(storage::ActivityKind::export_created, done.has_value(), detail);
        co_return done;
    } catch (...) {
        if (!ended_normally) storage::record_activity(storage::ActivityKind::export_created, false, detail);
        throw;
    }
}

}  // namespace dovar::commands
