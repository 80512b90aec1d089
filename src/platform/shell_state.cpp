/*
 * Holds process-wide flags and counters, each atomic and so usable from several threads without a
 * lock. The time of the last pill move is an optional value, so a mutex guards it and callers
 * receive a copy.
 */
#include "dovar/platform/shell_state.hpp"

#include <mutex>

namespace dovar::platform {

std::atomic<bool> recording_active{false};
std::atomic<std::uint32_t> finish_jobs_running{0};
std::atomic<std::uint32_t> processing_chains_running{0};
std::atomic<bool> shutting_down{false};
std::atomic<bool> main_window_in_front{false};
std::atomic<bool> pill_move_guard{false};

namespace {
std::mutex g_pill_move_mutex;
std::optional<MonotonicTime> g_pill_last_user_move;
}  // namespace

std::optional<MonotonicTime> pill_last_user_move() {
    std::lock_guard lock(g_pill_move_mutex);
    return g_pill_last_user_move;
}

void set_pill_last_user_move(std::optional<MonotonicTime> when) {
    std::lock_guard lock(g_pill_move_mutex);
    g_pill_last_user_move = when;
}

}  // namespace dovar::platform
