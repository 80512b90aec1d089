#pragma once
// Process-wide values of the running program that the shell reads and lower
// areas write (or the other way round); plain atomics, read without locks.

#include <atomic>
#include <cstdint>
#include <optional>

#include "dovar/common/clock.hpp"

namespace dovar::platform {

// A dictation is recording; written by the dictation controller. An exit
// request is held back and the quit waits while it is set.
extern std::atomic<bool> recording_active;

// Finished dictations whose processing job still runs: raised before a job
// starts, lowered when it ends. The quit waits while it is above 0.
extern std::atomic<std::uint32_t> finish_jobs_running;

// Processing chains that run now, with or without a finish job (file intake
// runs them too): raised for the whole chain. The knowledge worker gives way
// while it is above 0.
extern std::atomic<std::uint32_t> processing_chains_running;

// Set at exit: no new embedding worker starts after it.
extern std::atomic<bool> shutting_down;

// The main window has the focus, is visible and is not minimised.
extern std::atomic<bool> main_window_in_front;

// True while the program itself moves the pill window.
extern std::atomic<bool> pill_move_guard;

// The last move of the pill window that the program did not make.
std::optional<MonotonicTime> pill_last_user_move();
void set_pill_last_user_move(std::optional<MonotonicTime> when);

}  // namespace dovar::platform
