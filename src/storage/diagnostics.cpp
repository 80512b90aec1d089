#include "dovar/storage/diagnostics.hpp"
#include "dovar/storage/diagnostics_batch.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <functional>
#include <mutex>

#include "diagnostics_internal.h"
#include "dovar/common/json_writer.hpp"
#include "dovar/common/time_text.hpp"
#include "dovar/platform/data_folder.hpp"
#include "dovar/storage/diagnostics_testing.hpp"
#include "file_io.h"

namespace dovar::storage {
namespace {

using Out = std::string;
using W = json::Writer<Out>;

// ---- Event JSON ---------------------------------------------------------------

void fields(W& w, const AppStartedEvent& e) {
    w.key("version");
    w.string(e.version);
    w.key("os");
    w.string(e.os);
    w.key("arch");
    w.string(e.arch);
    w.key("os_version");
    w.string(e.os_version);
    w.key("cpu_cores");
    w.u64(e.cpu_cores);
    w.key("ram_gb");
    w.f64(e.ram_gb);
    w.key("locale");
    w.string(e.locale);
}
void fields(W& w, const AppStoppedEvent& e) {
    w.key("uptime_s");
    w.u64(e.uptime_s);
}
// The members that name a step, first in both step events.
void step_fields(W& w, std::string_view op, std::string_view name, std::string_view step) {
    w.key("op");
    w.string(op);
    w.key("name");
    w.string(name);
    w.key("step");
    w.string(step);
}
void fields(W& w, const StepStartedEvent& e) { step_fields(w, e.op, e.name, e.step); }
void fields(W& w, const StepFinishedEvent& e) {
    step_fields(w, e.op, e.name, e.step);
    w.key("ok");
    w.boolean(e.ok);
    w.key("ms");
    w.u64(e.ms);
    w.key("code");
    e.code ? w.string(*e.code) : w.null();
    w.key("metrics");
    w.begin_array();
    for (const auto& [name, value] : e.metrics) {
        w.begin_array();
        w.string(name);
        w.f64(value);
        w.end_array();
    }
    w.end_array();
}
void fields(W& w, const UiEvent& e) {
    w.key("action");
    w.string(e.action);
}
void fields(W& w, const PermissionEvent& e) {
    w.key("kind");
    w.string(e.kind);
    w.key("granted");
    w.boolean(e.granted);
}
void fields(W& w, const NetworkEvent& e) {
    w.key("op");
    w.string(e.op);
    w.key("route");
    w.string(e.route);
    w.key("status");
    w.u64(e.status);
    w.key("ms");
    w.u64(e.ms);
}
void fields(W& w, const SilenceEvent& e) {
    w.key("kind");
    w.string(e.kind);
    w.key("seconds");
    w.f64(e.seconds);
}
void fields(W& w, const ModelChangedEvent& e) {
    w.key("task");
    w.string(e.task);
    w.key("model");
    w.string(e.model);
    w.key("action");
    w.string(e.action);
}
void fields(W& w, const PanicEvent& e) {
    w.key("location");
    w.string(e.location);
}
void fields(W& w, const ExportEvent& e) {
    w.key("kind");
    w.string(e.kind);
}

constexpr std::array<std::string_view, std::variant_size_v<DiagnosticEvent>> kTypes = {
    "app_started", "app_stopped", "step_started",  "step_finished", "ui",     "permission",
    "network",     "silence",     "model_changed", "panic",         "export",
};

void write_event(W& w, const DiagnosticEvent& event) {
    w.begin_object();
    w.key("type");
    w.string(kTypes[event.index()]);
    std::visit([&](const auto& e) { fields(w, e); }, event);
    w.end_object();
}

// ---- Writer state ---------------------------------------------------------------

struct WriterState {
    std::string day;  // empty: the next event resumes its day file
    std::string prev{kDiagnosticsGenesis};
    std::uint64_t seq = 0;
    diag::ChainHasher hasher;
    // Test faults.
    std::function<void()> locked_hook;
    std::optional<std::size_t> append_fault;
};

std::mutex g_writer_mutex;
thread_local bool t_writer_held = false;
std::atomic<std::uint64_t> g_network_events{0};

// Created on the first event, under the lock.
WriterState& writer_state() {
    static WriterState state;
    return state;
}

// The lock with this thread's mark set while it is held.
class WriterLock {
public:
    WriterLock() : lock_(g_writer_mutex) { t_writer_held = true; }
    ~WriterLock() { t_writer_held = false; }
    WriterLock(const WriterLock&) = delete;
    WriterLock& operator=(const WriterLock&) = delete;

private:
    std::lock_guard<std::mutex> lock_;
};

// The next event resumes its day file, or starts a new chain without one.
void forget_chain(WriterState& s) {
    s.day.clear();
    s.prev.assign(kDiagnosticsGenesis);
    s.seq = 0;
}

std::filesystem::path day_file_path(std::uint64_t now_ms) {
    return data_path(kDiagnosticsFolder) / diagnostics_day_file_name(now_ms);
}

// Picks up the chain where the day file ends, so that a restart continues
// it. A torn last line (crash, failed append) is cut off first so that the
// next line starts on a line of its own. Any damage starts a new chain.
void resume(WriterState& s, const std::filesystem::path& path) {
    s.seq = 0;
    s.prev.assign(kDiagnosticsGenesis);
    auto bytes = detail::read_whole_file(path);
    if (!bytes) return;
    const std::size_t complete = diag::complete_lines_size(*bytes);
    if (complete < bytes->size()) (void)::truncate(path.c_str(), static_cast<off_t>(complete));

    std::string chain(kDiagnosticsGenesis);
    std::uint64_t seq = 0;
    bool usable = true;
    std::optional<AesGcmCipher> cipher;
    diag::RecordFields f;
    const auto walked = diag::for_each_sealed_line(ByteSpan(*bytes).first(complete), cipher, [&](ByteSpan plain) {
        if (!diag::parse_record(as_text(plain), {}, f) || !f.is_object || !f.seq) {
            usable = false;
            return false;
        }
        s.hasher.advance(chain, plain);
        seq = *f.seq;
        return true;
    });
    if (!walked || !usable) return;
    s.seq = seq;
    s.prev = std::move(chain);
}

Status append_line(WriterState& s, const std::filesystem::path& path, std::string_view line) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return std::unexpected(app_error_from_errno());
    std::size_t size = line.size();
    bool faulted = false;
    if (s.append_fault) {
        size = std::min(size, *s.append_fault);
        s.append_fault.reset();
        faulted = true;
    }
    const bool written = write_all_to_fd(fd, line.data(), size);
    const int err = written ? (faulted ? EIO : 0) : errno;
    ::close(fd);
    if (err != 0) return std::unexpected(app_error_from_io(std::error_code(err, std::system_category())));
    return {};
}

}  // namespace

std::string_view diagnostic_event_type(const DiagnosticEvent& event) noexcept { return kTypes[event.index()]; }

std::string diagnostic_event_json(const DiagnosticEvent& event) {
    std::string out;
    W w(out);
    write_event(w, event);
    return out;
}

double diagnostics_ram_gb(std::uint64_t bytes) noexcept {
    const double gib = static_cast<double>(bytes) / 1073741824.0;
    return std::round(gib * 10.0) / 10.0;
}

std::string diagnostics_day_file_name(std::uint64_t epoch_ms) {
    std::string name = "diagnose-";
    name += format_day_key(epoch_ms);
    name += ".log";
    return name;
}

bool diagnostics_writer_held_by_this_thread() noexcept { return t_writer_held; }

std::uint64_t network_event_count() noexcept { return g_network_events.load(std::memory_order_relaxed); }

namespace {

// The record of one event for the current day's chain, sealed and as its line.
// Advances seq; `next`, the chain value before the record, becomes the one
// after it once the record is sealed.
Result<std::string> make_line(WriterState& s, const DiagnosticEvent& event, std::uint64_t ts, AesGcmCipher& cipher,
                              std::string& next) {
    const std::uint64_t seq = ++s.seq;
    std::string record;
    record.reserve(192);
    {
        W w(record);
        w.begin_object();
        w.key("seq");
        w.u64(seq);
        w.key("ts");
        w.u64(ts);
        w.key("prev");
        w.string(next);
        w.key("event");
        write_event(w, event);
        w.end_object();
    }
    std::string after = next;
    s.hasher.advance(after, as_bytes(record));
    auto sealed = cipher.seal(as_bytes(record), as_bytes(labels::kDiagnosticsLog));
    if (!sealed) return std::unexpected(std::move(sealed.error()));
    std::string line = base64_encode(Base64::Standard, *sealed);
    line.push_back('\n');
    next = std::move(after);
    return line;
}

// Writes events of one thread in order under one hold of the writer lock:
// the day files are resumed, size-checked and appended to as for single
// events, but the key is fetched once and each day's lines go out in one append.
Status write_events(std::span<const TimedDiagnosticEvent> events) {
    if (events.empty()) return {};
    for (const auto& e : events) {
        if (std::holds_alternative<NetworkEvent>(e.event)) g_network_events.fetch_add(1, std::memory_order_relaxed);
    }
    // A panic inside the writer must not wait for the lock its own thread holds.
    if (t_writer_held) return fail(ErrorCode::E_APP_01);

    // Before the writer lock, as every key user takes them.
    const KeyUse key_use;
    WriterLock lock;
    WriterState& s = writer_state();
    std::optional<AesGcmCipher> cipher;
    Status outcome;
    std::size_t i = 0;
    while (i < events.size()) {
        // The run of events of one day: one reading of the clock served each
        // event's day and "ts", so a record never lands in the file of another day.
        std::string day = format_day_key(events[i].ts);
        const std::filesystem::path path = day_file_path(events[i].ts);
        std::size_t end = i + 1;
        while (end < events.size() && format_day_key(events[end].ts) == day) ++end;
        if (day != s.day) {
            resume(s, path);
            s.day = std::move(day);
        }
        struct stat st {};
        std::uint64_t size = ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
        std::string lines;
        std::string next = s.prev;
        Status run;
        for (; i < end; ++i) {
            // The line that crosses the limit is still written; later ones are dropped.
            if (size > kDiagnosticsDayFileLimit) continue;
            if (!cipher) {
                auto made = data_key_cipher();
                if (!made) {
                    // No key: this run's events are lost, their seq numbers skipped.
                    for (; i < end; ++i) ++s.seq;
                    run = std::unexpected(std::move(made.error()));
                    break;
                }
                cipher.emplace(std::move(*made));
            }
            auto line = make_line(s, events[i].event, events[i].ts, *cipher, next);
            if (!line) {
                run = std::unexpected(std::move(line.error()));
                // The chain stays at the last record that is written.
                continue;
            }
            size += line->size();
            lines += *line;
        }
        i = end;
        if (!lines.empty()) {
            if (s.locked_hook) s.locked_hook();
            auto appended = append_line(s, path, lines);
            if (!appended) {
                // A part of the lines may have reached the file: the next event resumes and cuts it.
                s.day.clear();
                run = std::move(appended);
            } else {
                s.prev = std::move(next);
            }
        }
        if (!run && outcome) outcome = std::move(run);
    }
    return outcome;
}

}  // namespace

Status log_diagnostic_event(const DiagnosticEvent& event, const Clock& clock) {
    const TimedDiagnosticEvent timed{event, clock.now_ms()};
    return write_events(std::span(&timed, 1));
}

Status log_diagnostic_events(std::span<const TimedDiagnosticEvent> events) { return write_events(events); }

void prune_diagnostic_logs(const Clock& clock) {
    const std::int64_t now_ms = static_cast<std::int64_t>(clock.now_ms());
    const std::int64_t cutoff_ms = now_ms - static_cast<std::int64_t>(kDiagnosticsRetentionSeconds) * 1000;
    const std::filesystem::path folder = data_path(kDiagnosticsFolder);
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return;
    const int dfd = ::dirfd(dir);
    while (const dirent* e = ::readdir(dir)) {
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        // The cutoff is whole milliseconds, so the time's whole milliseconds
        // decide whether it lies before it.
        const std::int64_t mtime_ms =
            static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
        if (mtime_ms < cutoff_ms) (void)::unlinkat(dfd, e->d_name, 0);
    }
    ::closedir(dir);
}

namespace {

StepFinishedEvent finished_event(DiagStepTimer timer, const AppError* failure) {
    const Clock& clock = timer.clock != nullptr ? *timer.clock : system_clock();
    const auto elapsed = clock.monotonic() - timer.started;
    const auto ms = elapsed.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    StepFinishedEvent e;
    e.op = std::move(timer.op);
    e.name = std::move(timer.name);
    e.step = std::move(timer.step);
    e.ok = failure == nullptr;
    e.ms = static_cast<std::uint64_t>(ms);
    if (failure != nullptr) e.code = std::string(failure->code);
    e.metrics = std::move(timer.metrics);
    return e;
}

}  // namespace

DiagStepTimer start_diag_step(std::string_view op, std::string_view name, std::string_view step, const Clock& clock) {
    (void)log_diagnostic_event(StepStartedEvent{std::string(op), std::string(name), std::string(step)}, clock);
    DiagStepTimer timer;
    timer.op.assign(op);
    timer.name.assign(name);
    timer.step.assign(step);
    timer.started = clock.monotonic();
    timer.clock = &clock;
    return timer;
}

namespace detail {

void finish_diag_step_with(DiagStepTimer timer, const AppError* failure) {
    const Clock& clock = timer.clock != nullptr ? *timer.clock : system_clock();
    (void)log_diagnostic_event(finished_event(std::move(timer), failure), clock);
}

}  // namespace detail

DiagStepTimer DiagEventBatch::start_step(std::string_view op, std::string_view name, std::string_view step) {
    DiagStepTimer timer;
    timer.op.assign(op);
    timer.name.assign(name);
    timer.step.assign(step);
    timer.clock = clock_;
    events_.push_back({StepStartedEvent{timer.op, timer.name, timer.step}, clock_->now_ms()});
    timer.started = clock_->monotonic();
    return timer;
}

void DiagEventBatch::finish_step(DiagStepTimer timer, const Status& outcome) {
    events_.push_back({finished_event(std::move(timer), outcome ? nullptr : &outcome.error()), clock_->now_ms()});
}

void DiagEventBatch::flush() noexcept {
    if (events_.empty()) return;
    try {
        (void)write_events(events_);
    } catch (...) {
        // Writing an event never fails towards its caller.
    }
    events_.clear();
}

void restart_diagnostics_chain() {
    WriterLock lock;
    forget_chain(writer_state());
}

namespace testing {

void reset_diagnostics_writer() {
    WriterLock lock;
    WriterState& s = writer_state();
    forget_chain(s);
    s.locked_hook = nullptr;
    s.append_fault.reset();
}

void set_diagnostics_locked_hook(std::function<void()> hook) {
    WriterLock lock;
    writer_state().locked_hook = std::move(hook);
}

void fail_next_diagnostics_append(std::size_t bytes_written) {
    WriterLock lock;
    writer_state().append_fault = bytes_written;
}

}  // namespace testing

}  // namespace dovar::storage
