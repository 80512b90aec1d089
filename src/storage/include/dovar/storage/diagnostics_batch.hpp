#pragma once
// Diagnostics events written together: one hold of the writer lock, one key
// look-up and one append for many events of one thread.

#include <span>
#include <string_view>
#include <vector>

#include "dovar/storage/diagnostics.hpp"

namespace dovar::storage {

// An event with the epoch milliseconds at which it happened: its "ts" and the
// day whose file takes it.
struct TimedDiagnosticEvent {
    DiagnosticEvent event;
    std::uint64_t ts = 0;
};

// Appends the events in order as consecutive records, each as
// log_diagnostic_event would, under one hold of the writer lock, with one key
// look-up and one append per day file. The first failure is returned.
Status log_diagnostic_events(std::span<const TimedDiagnosticEvent> events);

// Step events of one thread kept in memory and written together by flush()
// (and by the destructor): a loop over many sources costs one append instead
// of two per source. Each event keeps the time it was made.
class DiagEventBatch {
public:
    explicit DiagEventBatch(const Clock& clock = system_clock()) : clock_(&clock) {}
    ~DiagEventBatch() { flush(); }
    DiagEventBatch(const DiagEventBatch&) = delete;
    DiagEventBatch& operator=(const DiagEventBatch&) = delete;

    // As start_diag_step and finish_diag_step, with the events held back.
    DiagStepTimer start_step(std::string_view op, std::string_view name, std::string_view step);
    void finish_step(DiagStepTimer timer, const Status& outcome);

    void flush() noexcept;

private:
    const Clock* clock_;
    std::vector<TimedDiagnosticEvent> events_;
};

}  // namespace dovar::storage
