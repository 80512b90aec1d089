/*
 * Runs a capture body on its own thread and ties it to a session made of a stop sender and the
 * thread handle. The start waits up to five seconds for the body's Status and hands out a session
 * only on success. After that stop_capture sends the stop and joins, while releasing or destroying
 * a session sends it and detaches.
 */
#include "dovar/audio/capture_session.hpp"

#include <pthread.h>

#include <chrono>

namespace dovar {

CaptureSession::CaptureSession(Sender<CaptureStop> stop, std::thread thread) noexcept
    : stop_(std::move(stop)), thread_(std::move(thread)) {}

CaptureSession& CaptureSession::operator=(CaptureSession&& other) noexcept {
    if (this != &other) {
        // The old thread must be let go first: assigning to a std::thread that is still joinable
        // ends the process.
        release();
        stop_ = std::move(other.stop_);
        thread_ = std::move(other.thread_);
    }
    return *this;
}

CaptureSession::~CaptureSession() { release(); }

void CaptureSession::request_stop() const { stop_.send(CaptureStop{}); }

void CaptureSession::release() noexcept {
    stop_.send(CaptureStop{});
    stop_.reset();
    if (thread_.joinable()) thread_.detach();
}

void stop_capture(CaptureSession session) {
    session.stop_.send(CaptureStop{});
    if (session.thread_.joinable()) session.thread_.join();
    session.stop_.reset();
}

void release_capture_session(CaptureSession session) { session.release(); }

namespace detail {

Result<CaptureSession> start_capture_thread_erased(CaptureBody body) {
    auto [stop_tx, stop_rx] = make_channel<CaptureStop>();
    auto [report_tx, report_rx] = make_channel<Status>();

    std::thread thread;
    try {
        thread = std::thread([body = std::move(body), stop = std::move(stop_rx), report = std::move(report_tx)]() mutable {
            pthread_setname_np(pthread_self(), "dovar-capture");
            try {
                body(std::move(stop), std::move(report));
            } catch (...) {
                // Out of memory inside the thread: it ends; an owner still waiting sees no report.
            }
        });
    } catch (...) {
        return fail(ErrorCode::E_MIC_01);
    }

    auto report = report_rx.recv_until(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    if (report && *report) return CaptureSession(std::move(stop_tx), std::move(thread));

    // Dropping the sender closes the stop channel, which run_cycles takes as a stop, so a thread
    // that starts late still ends.
    stop_tx.reset();
    report_rx.reset();
    thread.detach();
    if (report) return std::unexpected(report->error());
    return fail(ErrorCode::E_MIC_01);
}

}  // namespace detail
}  // namespace dovar
