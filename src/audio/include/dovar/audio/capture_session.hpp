#pragma once
// A running capture thread ("dovar-capture") as its owner holds it, and the
// one way such a thread is started.

#include <concepts>
#include <functional>
#include <thread>

#include "dovar/common/channel.hpp"
#include "dovar/common/error.hpp"

namespace dovar {

// The stop message; it carries nothing.
struct CaptureStop {};

class CaptureSession {
public:
    CaptureSession() = default;
    CaptureSession(Sender<CaptureStop> stop, std::thread thread) noexcept;
    CaptureSession(CaptureSession&&) noexcept = default;
    CaptureSession& operator=(CaptureSession&& other) noexcept;
    CaptureSession(const CaptureSession&) = delete;
    CaptureSession& operator=(const CaptureSession&) = delete;
    // A session dropped while its thread runs is released, never joined here.
    ~CaptureSession();

    bool running() const noexcept { return thread_.joinable(); }

    // Sends the stop message without waiting.
    void request_stop() const;

private:
    friend void stop_capture(CaptureSession session);
    friend void release_capture_session(CaptureSession session);
    void release() noexcept;

    Sender<CaptureStop> stop_;
    std::thread thread_;
};

// Sends the stop message, joins the thread and releases the stop channel.
void stop_capture(CaptureSession session);
// Sends the stop message, releases the stop channel and detaches the thread.
void release_capture_session(CaptureSession session);

// Every start record carries these; start_capture_thread fills the two channel ends.
struct CaptureControl {
    Receiver<CaptureStop> stop;
    Sender<Status> start_report;
};

namespace detail {
using CaptureBody = std::move_only_function<void(Receiver<CaptureStop>, Sender<Status>)>;
Result<CaptureSession> start_capture_thread_erased(CaptureBody body);
}  // namespace detail

// Spawns "dovar-capture" running `body` with the record and waits up to 5 s
// for its start report. An error report is returned as it is; no report, a
// closed channel or a failed spawn give "E-MIC-01". On failure the channels
// are released and the thread is detached.
template <class Start>
    requires std::derived_from<Start, CaptureControl>
Result<CaptureSession> start_capture_thread(void (*body)(Start), Start start) {
    return detail::start_capture_thread_erased(
        [body, start = std::move(start)](Receiver<CaptureStop> stop, Sender<Status> report) mutable {
            start.stop = std::move(stop);
            start.start_report = std::move(report);
            body(std::move(start));
        });
}

}  // namespace dovar
