/*
 * Starts POSIX threads with a chosen stack size, either detached or joined before returning. The
 * body and name travel to the new thread in a heap-allocated Start, which thread_entry takes over
 * and frees. Failures to set up or create the thread come back as a Status.
 */
#include <pthread.h>

#include <cerrno>
#include <memory>
#include <string>
#include <system_error>

#include "dovar/shell/app.hpp"

namespace dovar::shell {

std::string_view thread_job_name(ThreadJob job) noexcept {
    switch (job) {
    case ThreadJob::IdleLockWatcher: return "idle_lock_watcher";
    case ThreadJob::ResumeRecordings: return "resume_unfinished_recordings";
    case ThreadJob::BlobMigration: return "migrate_legacy_blobs";
    case ThreadJob::TrashWatcher: return "watch_app_trashed";
    case ThreadJob::ModelWarmUp: return "warm_up_models";
    case ThreadJob::ExtensionRegistration: return "register_app_extensions";
    case ThreadJob::StoredAudioRequest: return "serve_stored_audio";
    case ThreadJob::QuitSequence: return "quit_after_pending_work";
    }
    // Reached only by a value outside the listed jobs.
    return "thread";
}

namespace {

struct Start {
    std::function<void()> body;
    std::string name;  // at most 15 bytes: what the kernel keeps
};

extern "C" void* thread_entry(void* arg) {
    std::unique_ptr<Start> start(static_cast<Start*>(arg));
    if (!start->name.empty()) (void)pthread_setname_np(pthread_self(), start->name.c_str());
    // An exception leaving a thread body is a panic: it ends in std::terminate.
    start->body();
    return nullptr;
}

Status start_thread(std::function<void()> body, std::size_t stack_bytes, std::string_view name, bool join) {
    pthread_attr_t attr;
    if (const int init = pthread_attr_init(&attr); init != 0) {
        return std::unexpected(app_error_from_io(std::error_code(init, std::generic_category())));
    }
    // pthread calls return their error code instead of setting errno. rc keeps the first failure
    // and the later calls are skipped.
    int rc = pthread_attr_setstacksize(&attr, stack_bytes);
    if (rc == 0 && !join) rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // Linux refuses longer names outright, so "resume_unfinished_recordings" is cut to
    // "resume_unfinish".
    auto start = std::make_unique<Start>(Start{std::move(body), std::string(name.substr(0, 15))});
    pthread_t thread{};
    // Passes get(), not release(), so Start is still freed here if no thread was created.
    if (rc == 0) rc = pthread_create(&thread, &attr, thread_entry, start.get());
    pthread_attr_destroy(&attr);
    if (rc != 0) return std::unexpected(app_error_from_io(std::error_code(rc, std::generic_category())));
    start.release();  // the thread owns it now
    // Blocks until the body has returned, so a joined body may refer to the caller's locals.
    if (join) pthread_join(thread, nullptr);
    return {};
}

}  // namespace

// The job is ignored, and the empty name makes thread_entry skip the naming.
Status start_unnamed_thread(ThreadJob, std::function<void()> body) {
    return start_thread(std::move(body), kDefaultThreadStackBytes, {}, false);
}

Status run_thread_and_join(std::function<void()> body, std::size_t stack_bytes, std::string_view name) {
    return start_thread(std::move(body), stack_bytes, name, true);
}

}  // namespace dovar::shell
