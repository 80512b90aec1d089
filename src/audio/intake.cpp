/*
 * Checks the given paths, turns each usable one into a job in a shared queue, and has one detached
 * worker take the jobs from the front and run each to a finished recording. Requests and worker
 * share one state object under one lock; the worker is started by whichever request finds the
 * running flag clear, and the worker clears it in the same locked step in which it finds the queue
 * empty. Encrypted dictation files leave the queue for the parked list and come back with a
 * password. File checks, decoding and calls to the shell happen outside the lock. The services are
 * read as a shared snapshot, so they can be replaced while a job is under way.
 */
#include "dovar/audio/intake.hpp"

#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "dovar/audio/decode.hpp"
#include "dovar/audio/dropped_file.hpp"
#include "dovar/common/json_writer.hpp"
#include "dovar/common/texts.hpp"
#include "dovar/common/utf8.hpp"
#include "dovar/common/uuid.hpp"
#include "dovar/library/record_store.hpp"
#include "dovar/storage/diagnostics.hpp"

namespace dovar {
namespace fs = std::filesystem;

namespace {

// Linux allows 15 characters in a thread name; this one has 12.
constexpr std::string_view kWorkerThreadName = "dovar-intake";

// One row serves the lookups in both directions, from source to word or action and from word to
// source.
struct SourceRow {
    IntakeSource source;
    std::string_view word;
    std::string_view action;
};

constexpr SourceRow kSources[] = {
    {IntakeSource::open_with, "open_with", "intake.open_with"},
    {IntakeSource::quick_action, "quick_action", "intake.quick_action"},
    {IntakeSource::share, "share", "intake.share"},
    {IntakeSource::dock, "dock", "intake.dock"},
    {IntakeSource::context_menu, "context_menu", "intake.context_menu"},
    {IntakeSource::send_to, "send_to", "intake.send_to"},
    {IntakeSource::window, "window", "intake.window"},
};

// ---- State ---------------------------------------------------------------------------

struct IntakeState {
    // Filled at the back by requests and unlocks, emptied at the front by the worker.
    std::deque<IntakeJob> queue;
    std::vector<ParkedIntakeJob> parked;
    // A single slot: a later recording replaces an id nobody has taken yet.
    std::optional<std::string> pending_open;
    // Canonical path and the time it was accepted. Expired entries are removed when the next
    // candidate is examined, not by a timer.
    std::map<fs::path, MonotonicTime> recent_submissions;  // path order is component-wise
    // Jobs taken since the worker was last idle; total counts the jobs added in the same stretch.
    // Three files give 1 of 3 to 3 of 3. If one of them was parked and is unlocked while the
    // worker still runs, it counts again as 4 of 4.
    std::uint64_t position = 0;
    std::uint64_t total = 0;
    // Set by the request before the thread exists, so that two requests in quick succession cannot
    // start two workers.
    bool running = false;
};

// The state's mutex, which also knows its holder so that tests can show that
// nothing slow runs under it.
class StateLock {
public:
    // Relaxed order is enough for the owner: a thread compares it only with its own id, which no
    // other thread stores, and it sees its own writes in order.
    void lock() {
        mutex_.lock();
        owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    }
    void unlock() {
        // The owner is cleared before the mutex is released. The other way round, this store could
        // wipe out the id the next holder has just written.
        owner_.store(std::thread::id(), std::memory_order_relaxed);
        mutex_.unlock();
    }
    bool held_by_this_thread() const noexcept {
        return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
    }

private:
    std::mutex mutex_;
    std::atomic<std::thread::id> owner_{};
};

StateLock g_state_lock;
IntakeState g_state;

// Guards the pointer only. The object behind it is const and is replaced, not edited.
std::mutex g_services_mutex;
std::shared_ptr<const IntakeServices> g_services = std::make_shared<const IntakeServices>();

// Worker bodies that have begun and not yet ended (tests wait on it).
std::mutex g_live_mutex;
std::condition_variable g_live_cv;
// Kept apart from the running flag, which is already false while the worker still sends its last
// queue event.
std::size_t g_live_workers = 0;

// The returned copy keeps the snapshot alive for its user even if another one is installed
// meanwhile.
std::shared_ptr<const IntakeServices> services() {
    std::lock_guard lock(g_services_mutex);
    return g_services;
}

// Copies the current services, changes the copy and publishes it. The lock covers all three steps,
// as otherwise two changes at once could each start from the same copy and one would be lost.
template <class F>
void change_services(F&& change) {
    std::lock_guard lock(g_services_mutex);
    auto next = std::make_shared<IntakeServices>(*g_services);
    change(*next);
    g_services = std::move(next);
}

// ---- The user's side -----------------------------------------------------------------

void emit(const IntakeServices& s, std::string_view event, std::string_view payload) {
    if (s.shell != nullptr) (void)s.shell->emit_all(event, payload);
}

void notify(const IntakeServices& s, std::string_view title, std::string_view body) {
    if (s.shell != nullptr) (void)s.shell->show_notification(title, body);
}

void show_main(const IntakeServices& s) {
    if (s.shell != nullptr) platform::show_main_window(*s.shell);
}

// Without a shell the window counts as hidden, which leads to the notification path, where the
// null shell drops the message.
bool main_shown(const IntakeServices& s) { return s.shell != nullptr && is_main_window_shown(*s.shell); }

void emit_intake_queue(const IntakeServices& s, std::uint64_t position, std::uint64_t total) {
    std::string payload;
    json::Writer w(payload);
    w.begin_object();
    w.key("position");
    w.u64(position);
    w.key("total");
    w.u64(total);
    w.end_object();
    emit(s, "intake-queue", payload);
}

void emit_intake_notice(const IntakeServices& s, std::string_view tone, std::string_view text) {
    std::string payload;
    json::Writer w(payload);
    w.begin_object();
    w.key("tone");
    w.string(tone);
    w.key("text");
    w.string(text);
    w.end_object();
    emit(s, "intake-notice", payload);
}

std::string bad_notice_text(std::string_view name, std::string_view message, std::string_view code) {
    std::string text;
    text.append(name).append(": ").append(message).append(" (").append(code).append(")");
    return text;
}

// The event text carries name, message and code; the notification has the name in its title and
// only the message as its body.
void report_intake_failure(const IntakeServices& s, bool shown, std::string_view name, const AppError& error) {
    if (shown) {
        emit_intake_notice(s, "bad", bad_notice_text(name, error.message, error.code));
    } else {
        notify(s, tr("intake.native.failed_title", {{"name", name}}), error.message);
    }
}

// The outcome of logging is dropped, so a failing log does not hold up the intake.
void log_action(std::string_view action) { (void)storage::log_diagnostic_event(storage::UiEvent{std::string(action)}); }

// ---- Paths ---------------------------------------------------------------------------

// The last component as bytes: trailing "/" and "." components are skipped.
std::optional<std::string_view> last_component(std::string_view path) noexcept {
    // Works from the end on the text alone, without the file system. "/a/b.mp3/./" loses its last
    // slash, then the "." component, then the next slash, and yields "b.mp3". "/" shrinks to
    // nothing and ".." is refused, both giving no component; a lone "." ends the loop with an
    // empty path.
    while (!path.empty()) {
        while (!path.empty() && path.back() == '/') path.remove_suffix(1);
        const auto slash = path.rfind('/');
        const std::string_view part = slash == std::string_view::npos ? path : path.substr(slash + 1);
        if (part == ".") {
            path = slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash);
            continue;
        }
        if (part.empty() || part == "..") return std::nullopt;
        return part;
    }
    return std::nullopt;
}

// Folds A to Z only and ignores the locale; bytes outside ASCII must match exactly.
bool ascii_iequal(std::string_view a, std::string_view b) noexcept {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

bool is_dictation_extension(std::string_view path) noexcept {
    const auto ext = intake_extension(path);
    return ext && (ascii_iequal(*ext, "dss") || ascii_iequal(*ext, "ds2"));
}

AppError intake_error(ErrorCode code) {
    const std::string_view text = error_code_text(code);
    std::string key = "intake.errors.";
    key.append(text);
    return AppError{text, tr(key)};
}

// The canonical path identifies the file for the duplicate check and the job; the name keeps the
// spelling the user gave.
struct Candidate {
    fs::path canonical;
    std::string name;
};

// The checks of one path, in their order; the first failure refuses it.
Result<Candidate> check_path(const std::string& path) {
    struct stat st{};
    // lstat does not follow a link in the last component, so a symbolic link is refused below as
    // not being a regular file, just like a directory called "x.mp3".
    if (::lstat(path.c_str(), &st) != 0) return fail(ErrorCode::E_DATA_01);
    if (!S_ISREG(st.st_mode)) return std::unexpected(intake_error(ErrorCode::E_FILE_03));
    const auto ext = intake_extension(path);
    if (!ext || !intake_extension_accepted(*ext)) return std::unexpected(intake_error(ErrorCode::E_FILE_01));
    // The limit itself is refused: 4294967295 bytes pass, 4294967296 do not.
    if (static_cast<std::uint64_t>(st.st_size) >= kIntakeMaxFileBytes) {
        return std::unexpected(intake_error(ErrorCode::E_FILE_02));
    }
    std::error_code ec;
    // Resolves linked directories, so that two routes to one file give the same key. It can still
    // fail after the checks above, for instance when the file has just been deleted.
    fs::path canonical = fs::canonical(path, ec);
    if (ec) return std::unexpected(app_error_from_io(ec));
    return Candidate{std::move(canonical), intake_display_name(path)};
}

// True for empty text as well, so a recording without a title is announced under its file name.
bool blank(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    });
}

// ---- The worker ------------------------------------------------------------------------

void run_intake_worker();

bool start_thread(const IntakeServices& s, std::function<void()> body) {
    if (s.start_worker) return s.start_worker(std::move(body));
    // std::thread throws system_error when no thread can be made; this becomes false so that the
    // caller can undo the queueing. The name is set inside the new thread because it is applied to
    // pthread_self().
    try {
        std::thread thread([body = std::move(body)] {
            (void)pthread_setname_np(pthread_self(), std::string(kWorkerThreadName).c_str());
            body();
        });
        thread.detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

// Call it with the running flag already set and without holding g_state_lock, which the failure
// path takes itself.
void start_intake_worker() {
    const auto s = services();
    const bool started = start_thread(*s, [] {
        {
            // Until this count goes up, the running flag is what keeps wait_for_intake_idle
            // waiting; the count must therefore rise before the worker body can clear the flag.
            std::lock_guard lock(g_live_mutex);
            ++g_live_workers;
        }
        run_intake_worker();
        {
            std::lock_guard lock(g_live_mutex);
            --g_live_workers;
        }
        g_live_cv.notify_all();
    });
    if (started) return;
    {
        // No worker will come for these jobs, so the queue is emptied, and clearing the flag lets
        // the next accepted file try a new thread. Parked jobs stay.
        std::lock_guard lock(g_state_lock);
        g_state.queue.clear();
        g_state.position = 0;
        g_state.total = 0;
        g_state.running = false;
    }
    // Somebody may be waiting for the running flag, which was cleared here without a worker.
    g_live_cv.notify_all();
    emit_intake_notice(*s, "bad", app_error(ErrorCode::E_APP_01).message);
}

Result<bool> check_encrypted(const IntakeServices& s, const fs::path& path) {
    return s.check_encrypted ? s.check_encrypted(path) : check_dictation_file_encrypted(path);
}

Result<std::vector<float>> decode(const IntakeServices& s, const fs::path& path, const SecureString* password) {
    return s.decode ? s.decode(path, password) : decode_audio_file(path, password);
}

Status store_original(const IntakeServices& s, std::string_view id, const fs::path& path) {
    return s.store_original ? s.store_original(id, path) : store_original_file(id, path);
}

// One job, from the model check to the done announcement.
void process_job(const IntakeServices& s, IntakeJob job, std::uint64_t position, std::uint64_t total) {
    // Asked once per job, so that start, failure and completion are reported the same way even if
    // the window is hidden or shown during a long decode.
    const bool shown = main_shown(s);

    DroppedFileSteps steps;
    steps.clock = s.clock;
    // These callbacks hold references to the services and locals of this call; they are valid
    // because the steps are used only within it.
    steps.decode = [&s](const fs::path& path, const SecureString* password) { return decode(s, path, password); };
    steps.store_original = [&s](std::string_view id, const fs::path& path) { return store_original(s, id, path); };
    steps.after_first_save = [&](const Vorgang& vorgang) {
        // With the window hidden the start is announced by notification: just the file name for a
        // single job, name with position and total from two jobs on.
        if (!shown) {
            const std::string body =
                total < 2 ? job.name
                          : tr("intake.native.started_batch", {{"name", job.name},
                                                               {"position", std::to_string(position)},
                                                               {"total", std::to_string(total)}});
            // Only the first job of a stretch opens its recording by itself, and only if it came
            // from outside the window; later ones would pull the user away from what is open.
            notify(s, tr("intake.native.started_title"), body);
        } else if (job.source != IntakeSource::window && position == 1) {
            {
                std::lock_guard lock(g_state_lock);
                // Stored before the event goes out: the event carries no id, and a front-end
                // answering it at once must find the id in take_pending_open.
                g_state.pending_open = vorgang.id;
            }
            show_main(s);
            emit(s, "intake-open", "null");
        }
    };
    const ProcessingHooks hooks{s.resolve_asr_models, s.process_vorgang};
    // Must live on this thread around the call below, since decodes note their findings in the
    // scopes of their own thread. It is read only after the call has returned.
    DecodeReportScope report;
    // exchange hands the password over and leaves the job without one, so it does not linger here
    // until the job ends.
    auto processed = process_dropped_file(job.path, std::exchange(job.password, std::nullopt), hooks, steps);
    if (!processed) return report_intake_failure(s, shown, job.name, processed.error());
    // The recording keeps what was decoded; the user learns where the file ended.
    if (const auto ended = report.ended_early_ms()) {
        const std::uint64_t seconds = *ended / 1000;
        // Minutes are not folded into hours: 125900 ms become 125 s and "2:05", 3725000 ms become
        // "62:05".
        const std::string time = std::to_string(seconds / 60) + ":" + (seconds % 60 < 10 ? "0" : "") +
                                 std::to_string(seconds % 60);
        emit_intake_notice(s, "warn", tr("intake.native.ended_early", {{"name", job.name}, {"time", time}}));
    }
    // A visible window needs no completion notice. For a hidden one the id is left waiting, so
    // that the front-end can open the recording later.
    if (shown) return;

    const std::string& id = *processed;
    {
        std::lock_guard lock(g_state_lock);
        g_state.pending_open = id;
    }
    std::string title = job.name;
    // If the record cannot be loaded or its title is blank, the file name stands in.
    if (auto loaded = load_vorgang(id); loaded && !blank(loaded->title)) title = loaded->title;
    notify(s, tr("intake.native.done_title", {{"title", title}}), tr("intake.native.done_body"));
}

void run_intake_worker() {
    for (;;) {
        // Each pass sees the services of its moment (the shell may arrive late).
        const auto s = services();
        IntakeJob job;
        // Stays 0 only when no job was taken, because the counter is raised before it is copied;
        // the check after the locked block relies on this.
        std::uint64_t position = 0;
        std::uint64_t total = 0;
        {
            std::lock_guard lock(g_state_lock);
            // Seeing the empty queue and clearing the flag are one locked step. A request either
            // adds its job before it, and the job is taken here, or comes after it, finds the flag
            // clear and starts a new worker. Split in two, a job could be queued with no worker
            // left to take it.
            if (g_state.queue.empty()) {
                g_state.position = 0;
                g_state.total = 0;
                g_state.running = false;
            } else {
                job = std::move(g_state.queue.front());
                g_state.queue.pop_front();
                position = ++g_state.position;
                // A snapshot: files added later raise the total shown for the next job, not for
                // this one.
                total = g_state.total;
            }
        }
        if (position == 0) {
            // Position 0 of 0 tells the front-end that the queue has drained.
            emit_intake_queue(*s, 0, 0);
            return;
        }
        emit_intake_queue(*s, position, total);

        // A job that already has a password skips the check, so an unlocked file goes straight to
        // processing and is never parked a second time; a wrong password ends as a reported
        // failure.
        if (!job.password && is_dictation_extension(job.path)) {
            auto encrypted = check_encrypted(*s, job.path);
            // A damaged file that is not recognised as encrypted fails in decoding.
            if (encrypted && *encrypted) {
                // The job is moved away here, hence the continue below. Its random key is what the
                // front-end names when it unlocks or dismisses the entry.
                ParkedIntakeJob parked{uuid_v4().to_string(), std::move(job)};
                {
                    std::lock_guard lock(g_state_lock);
                    // Parked before the event is sent, because the event holds no data and its
                    // receiver has to find the entry in the list.
                    g_state.parked.push_back(std::move(parked));
                }
                show_main(*s);
                emit(*s, "intake-password", "null");
                continue;
            }
        }
        process_job(*s, std::move(job), position, total);
    }
}

}  // namespace

// ---- Names and words -------------------------------------------------------------------

std::string_view intake_source_word(IntakeSource source) noexcept {
    for (const SourceRow& row : kSources) {
        if (row.source == source) return row.word;
    }
    // Reached only for a value that is none of the enumerators, as each of them has a row.
    return "open_with";
}

std::string_view intake_source_action(IntakeSource source) noexcept {
    for (const SourceRow& row : kSources) {
        if (row.source == source) return row.action;
    }
    return "intake.open_with";
}

std::optional<IntakeSource> intake_source_from_word(std::string_view word) noexcept {
    for (const SourceRow& row : kSources) {
        // An exact match: "Window" with a capital gives nothing.
        if (row.word == word) return row.source;
    }
    return std::nullopt;
}

std::string intake_display_name(std::string_view path) {
    const auto part = last_component(path);
    return part ? utf8_lossy(*part) : std::string();
}

std::optional<std::string_view> intake_extension(std::string_view path) noexcept {
    const auto part = last_component(path);
    if (!part) return std::nullopt;
    // The last dot counts, so "a.tar.gz" gives "gz". "song." gives an empty extension rather than
    // none, which intake_extension_accepted then refuses.
    const auto dot = part->rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return part->substr(dot + 1);
}

bool intake_extension_accepted(std::string_view extension) noexcept {
    constexpr std::string_view kAccepted[] = {"mp3", "mp4", "m4a", "aac", "wav", "flac", "ogg", "opus", "dss", "ds2"};
    return std::any_of(std::begin(kAccepted), std::end(kAccepted),
                       [&](std::string_view e) { return ascii_iequal(e, extension); });
}

// ---- Services --------------------------------------------------------------------------

void install_intake_services(IntakeServices s) {
    // Clock, model check and processing are called without a test, so empty ones are filled in
    // here. The shell and the audio steps may stay empty because they are tested at each use.
    if (s.clock == nullptr) s.clock = &system_clock();
    if (!s.resolve_asr_models) s.resolve_asr_models = stand_in_resolve_asr_models;
    if (!s.process_vorgang) s.process_vorgang = stand_in_process_vorgang;
    std::lock_guard lock(g_services_mutex);
    g_services = std::make_shared<const IntakeServices>(std::move(s));
}

// The pointer is not owned. A job under way keeps the snapshot with the former shell, so that
// shell has to outlive the job.
void set_intake_shell(platform::Shell* shell) {
    change_services([&](IntakeServices& s) { s.shell = shell; });
}

void set_intake_processing(ProcessingHooks hooks) {
    change_services([&](IntakeServices& s) {
        s.resolve_asr_models = hooks.resolve_asr_models ? std::move(hooks.resolve_asr_models)
                                                        : ResolveAsrModelsFn(stand_in_resolve_asr_models);
        s.process_vorgang =
            hooks.process_vorgang ? std::move(hooks.process_vorgang) : ProcessVorgangFn(stand_in_process_vorgang);
    });
}

bool is_main_window_shown(platform::Shell& shell) {
    if (!shell.has_window("main")) return false;
    const auto visible = shell.window_visible("main");
    if (!visible || !*visible) return false;
    // This differs from the visibility query above: an error here still counts as shown.
    const auto minimized = shell.window_minimized("main");
    return !minimized || !*minimized;
}

// ---- Requests --------------------------------------------------------------------------

IntakeResult enqueue_intake_files(const std::vector<std::string>& paths, IntakeSource source) {
    const auto s = services();
    log_action(intake_source_action(source));

    IntakeResult result;
    std::vector<Candidate> candidates;
    for (const std::string& path : paths) {
        // The file checks run before the lock is taken, so a slow disk does not block the worker
        // or other requests.
        auto checked = check_path(path);
        if (checked) {
            candidates.push_back(std::move(*checked));
        } else {
            result.rejected.push_back(
                {intake_display_name(path), std::string(checked.error().code), std::move(checked.error().message)});
        }
    }

    if (!candidates.empty()) {
        // Asked only if at least one file passed. On failure all candidates are refused with the
        // same error before the state is touched, so they are not remembered as submitted and can
        // be sent again at once after the models are installed.
        if (auto models = s->resolve_asr_models(); !models) {
            for (const Candidate& c : candidates) {
                result.rejected.push_back({c.name, std::string(models.error().code), models.error().message});
            }
            log_action("intake.models_missing");
            show_main(*s);
            if (s->shell != nullptr) (void)platform::emit_string_event(*s->shell, "navigate", "models");
            emit_intake_notice(*s, "neutral", tr("intake.models_missing"));
            return result;
        }
    }

    bool start = false;
    if (!candidates.empty()) {
        std::lock_guard lock(g_state_lock);
        // One time for the whole request, so a file listed twice in it has age 0 at the second
        // look and counts as a duplicate.
        const MonotonicTime now = s->clock->monotonic();
        for (Candidate& c : candidates) {
            // An entry expires at exactly ten seconds. Accepted at second 100, a file is a
            // duplicate at 109 and accepted again at 110; the duplicate at 109 does not renew the
            // time.
            std::erase_if(g_state.recent_submissions,
                          [&](const auto& entry) { return now - entry.second >= kIntakeDuplicateWindow; });
            if (g_state.recent_submissions.contains(c.canonical)) {
                ++result.duplicates;
                continue;
            }
            g_state.recent_submissions.emplace(c.canonical, now);
            g_state.queue.push_back(IntakeJob{c.canonical.string(), std::move(c.name), std::nullopt, source});
            ++g_state.total;
            ++result.accepted;
            // Only the first file accepted while idle asks for a worker; the next one already
            // finds the flag set.
            if (!g_state.running) start = true;
            g_state.running = true;
        }
    }

    if (result.duplicates > 0) log_action("intake.duplicate");
    if (!result.rejected.empty()) {
        log_action("intake.rejected");
        // A hidden window gets one notification with the count and the first refusal, a visible
        // one a notice for each refusal.
        if (!main_shown(*s)) {
            const IntakeRejection& first = result.rejected.front();
            notify(*s, tr("intake.native.rejected_title", {{"count", std::to_string(result.rejected.size())}}),
                   first.name + ": " + first.message);
        } else {
            for (const IntakeRejection& r : result.rejected) {
                emit_intake_notice(*s, "bad", bad_notice_text(r.name, r.message, r.code));
            }
        }
    }
    // Started after the locked block has ended, because a failed start takes g_state_lock again.
    if (start) start_intake_worker();
    return result;
}

std::optional<std::string> take_pending_open() {
    std::lock_guard lock(g_state_lock);
    // Reading and clearing under one lock gives each id to one caller only.
    return std::exchange(g_state.pending_open, std::nullopt);
}

bool intake_open_waiting() {
    std::lock_guard lock(g_state_lock);
    return g_state.pending_open.has_value();
}

std::vector<ParkedIntakeEntry> list_parked_intake_jobs() {
    std::lock_guard lock(g_state_lock);
    std::vector<ParkedIntakeEntry> out;
    out.reserve(g_state.parked.size());
    // Only key and name leave the state; the path stays inside.
    for (const ParkedIntakeJob& p : g_state.parked) out.push_back({p.key, p.job.name});
    return out;
}

Status unlock_parked_intake_job(std::string_view key, SecureString password) {
    // Tested before the key is looked up, so an empty password leaves the parked job where it is.
    if (password.empty()) return fail(ErrorCode::E_AUDIO_02);
    bool start = false;
    {
        std::lock_guard lock(g_state_lock);
        auto it = std::find_if(g_state.parked.begin(), g_state.parked.end(),
                               [&](const ParkedIntakeJob& p) { return p.key == key; });
        if (it == g_state.parked.end()) return fail(ErrorCode::E_DATA_01);
        // Moved out before the erase, which invalidates the iterator. From here the job has left
        // the parked list and its old key is no longer known.
        IntakeJob job = std::move(it->job);
        g_state.parked.erase(it);
        job.password = std::move(password);
        g_state.queue.push_back(std::move(job));
        // The job was counted once when first queued and is counted again here, matching the
        // second time the worker takes it.
        ++g_state.total;
        start = !g_state.running;
        g_state.running = true;
    }
    if (start) start_intake_worker();
    return {};
}

void dismiss_parked_intake_job(std::string_view key) {
    std::lock_guard lock(g_state_lock);
    // The job is destroyed without touching the counters, since the worker had already counted it
    // as taken.
    std::erase_if(g_state.parked, [&](const ParkedIntakeJob& p) { return p.key == key; });
}

// ---- Tests -------------------------------------------------------------------------------

namespace testing {

void reset_intake() {
    {
        std::lock_guard lock(g_state_lock);
        // Also forgets the recent submissions, so the same file is accepted again at once. The two
        // locks are taken one after the other, not nested.
        g_state = IntakeState{};
    }
    install_intake_services({});
}

bool intake_lock_held_by_this_thread() noexcept { return g_state_lock.held_by_this_thread(); }

bool wait_for_intake_idle(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(g_live_mutex);
    // Both conditions are needed: the count alone is 0 before a new thread has begun, and the flag
    // alone is false while the worker is still finishing. The state lock is taken inside
    // g_live_mutex here, so code holding g_state_lock must not take g_live_mutex, or the two could
    // deadlock.
    return g_live_cv.wait_until(lock, deadline, [] {
        if (g_live_workers != 0) return false;
        std::lock_guard state(g_state_lock);
        return !g_state.running;
    });
}

std::size_t queued_intake_jobs() {
    std::lock_guard lock(g_state_lock);
    return g_state.queue.size();
}

IntakeCounters intake_counters() {
    std::lock_guard lock(g_state_lock);
    return {g_state.position, g_state.total, g_state.running};
}

}  // namespace testing

}  // namespace dovar
