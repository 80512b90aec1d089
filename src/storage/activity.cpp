#include "dovar/storage/activity.hpp"
#include "dovar/storage/damaged.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <utility>

#include "dovar/common/clock.hpp"
#include "dovar/common/secure.hpp"
#include "dovar/common/time_text.hpp"
#include "dovar/common/utf8.hpp"
#include "dovar/common/uuid.hpp"
#include "dovar/platform/data_folder.hpp"
#include "dovar/storage/activity_testing.hpp"
#include "dovar/storage/diagnostics.hpp"
#include "dovar/storage/sealed.hpp"
#include "dovar/storage/signing_key.hpp"
#include "file_io.h"
#include "store_labels.h"

namespace dovar::storage {
namespace {

constexpr std::array<std::string_view, kActivityKindCount> kKindNames = {
    "app_opened",   "app_closed",      "app_locked",    "app_unlocked",   "unlock_failed",    "sign_in",
    "sign_out",     "token_refreshed", "device_paired", "device_blocked", "device_unblocked", "export_created",
    "sync_enabled", "sync_disabled",   "brain_enabled", "brain_deleted",
};

// The file as stored: {"entries": [...]}, or [[...]] on reading.
struct LogFile {
    std::vector<ActivityEntry> entries;
};

constexpr auto json_record(std::type_identity<LogFile>) {
    return json::record("Log", json::field("entries", &LogFile::entries));
}

// ---- JSON -------------------------------------------------------------------

// The codec's bytes for one entry, written straight: the whole log is written
// on every recorded entry, and the generic writer's dispatch per field would
// cost more than sealing the result.
template <class Out>
void put_string(Out& out, std::string_view text) {
    const char* end = text.data() + text.size();
    if (json::detail::scan_plain(text.data(), end) == end) {
        out.push_back('"');
        out.append(text.data(), text.size());
        out.push_back('"');
        return;
    }
    json::Writer<Out> w(out);  // escapes and repairs exactly as everywhere else
    w.string(text);
}

template <class Out>
void put_literal(Out& out, std::string_view text) {
    out.append(text.data(), text.size());
}

template <class Out>
void put_entry(Out& out, const ActivityEntry& e) {
    put_literal(out, "{\"id\":");
    put_string(out, e.id);
    put_literal(out, ",\"kind\":");
    const std::string_view kind = activity_kind_name(e.kind);
    kind.empty() ? put_literal(out, "null") : put_string(out, kind);
    put_literal(out, e.success ? ",\"success\":true,\"occurredMs\":" : ",\"success\":false,\"occurredMs\":");
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, e.occurredMs).ptr;
    out.append(digits, static_cast<std::size_t>(end - digits));
    put_literal(out, ",\"detail\":");
    e.detail ? put_string(out, *e.detail) : put_literal(out, "null");
    put_literal(out, e.account ? ",\"account\":true" : ",\"account\":false");
    put_literal(out, e.sent ? ",\"sent\":true}" : ",\"sent\":false}");
}

template <class Out>
void put_entries(Out& out, std::span<const ActivityEntry> entries) {
    out.push_back('[');
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i != 0) out.push_back(',');
        put_entry(out, entries[i]);
    }
    out.push_back(']');
}

// The file's plaintext, kept in step with the cached entries so that a
// recorded entry costs one appended entry text instead of the whole log.
// Layout: dead bytes (at least the 12 of the head), then the live entry texts
// joined by ','. The head is written into the dead bytes just before the
// first live entry, the tail appended for the moment of sealing. Every byte
// that leaves use is zeroed.
class LogText {
public:
    static constexpr std::string_view kHead = "{\"entries\":[";
    static constexpr std::string_view kTail = "]}";

    LogText() = default;
    LogText(const LogText&) = delete;
    LogText& operator=(const LogText&) = delete;
    ~LogText() { release(); }

    bool valid() const noexcept { return valid_; }
    std::size_t count() const noexcept { return starts_.size(); }

    void invalidate() noexcept {
        if (data_) secure_zero(data_.get(), size_);
        starts_.clear();
        size_ = base_ = 0;
        valid_ = false;
    }
    template <class List>
    void rebuild(const List& entries) {
        clear();
        for (const ActivityEntry& e : entries) add(e);
        valid_ = true;
    }
    void add(const ActivityEntry& e) {
        if (!starts_.empty()) push_back(',');
        starts_.push_back(size_);
        put_entry(*this, e);
    }
    // Forgets the first `n` entries.
    void drop_front(std::size_t n) {
        if (n == 0) return;
        if (n >= starts_.size()) return clear();
        const std::size_t next = starts_[n];
        secure_zero(data_.get() + base_, next - base_);
        base_ = next;
        starts_.erase(starts_.begin(), starts_.begin() + static_cast<std::ptrdiff_t>(n));
        if (base_ - kHead.size() > (size_ - base_) && base_ > (std::size_t{1} << 16)) compact();
    }

    // The whole plaintext; `end_plaintext` must follow before any change.
    ByteSpan plaintext() {
        append(kTail.data(), kTail.size());
        std::memcpy(data_.get() + base_ - kHead.size(), kHead.data(), kHead.size());
        const std::size_t from = base_ - kHead.size();
        return {reinterpret_cast<const std::uint8_t*>(data_.get()) + from, size_ - from};
    }
    void end_plaintext() noexcept { size_ -= kTail.size(); }

    void release() noexcept {
        if (data_) secure_zero(data_.get(), cap_);
        data_.reset();
        starts_ = {};
        size_ = base_ = cap_ = 0;
        valid_ = false;
    }

    // The sink interface of the JSON writer.
    void append(const char* p, std::size_t n) {
        if (n > cap_ - size_) make_room(n);
        std::memcpy(data_.get() + size_, p, n);
        size_ += n;
    }
    void push_back(char c) {
        if (size_ == cap_) make_room(1);
        data_[size_++] = c;
    }

private:
    void clear() {
        invalidate();
        if (cap_ < kHead.size()) grow(kHead.size());
        size_ = base_ = kHead.size();
    }
    // Reuses the dead bytes when they are plenty, else grows.
    void make_room(std::size_t n) {
        const std::size_t dead = base_ > kHead.size() ? base_ - kHead.size() : 0;
        if (dead >= n && dead >= (std::size_t{1} << 16)) {
            compact();
        } else {
            grow(size_ + n);
        }
    }
    void grow(std::size_t need) {
        const std::size_t cap = std::max({need, cap_ * 2, std::size_t{4096}});
        auto next = std::make_unique_for_overwrite<char[]>(cap);
        if (size_ != 0) std::memcpy(next.get(), data_.get(), size_);
        if (data_) secure_zero(data_.get(), cap_);
        data_ = std::move(next);
        cap_ = cap;
    }
    // Moves the live texts back to just after the head's room.
    void compact() noexcept {
        const std::size_t live = size_ - base_;
        const std::size_t shift = base_ - kHead.size();
        std::memmove(data_.get() + kHead.size(), data_.get() + base_, live);
        for (std::size_t& at : starts_) at -= shift;
        base_ = kHead.size();
        secure_zero(data_.get() + base_ + live, size_ - (base_ + live));
        size_ = base_ + live;
    }

    std::unique_ptr<char[]> data_;
    std::vector<std::size_t> starts_;  // offset of each live entry's text
    std::size_t size_ = 0;
    std::size_t base_ = 0;  // where the live texts begin
    std::size_t cap_ = 0;
    bool valid_ = false;
};

struct LogState {
    std::mutex mutex;
    bool loaded = false;
    ActivityLogEntries entries;
    // Recorded while the file could not be read; joined after the file's
    // entries once it can, so that a passing fault never costs the history.
    std::vector<ActivityEntry> pending;
    LogText text;  // valid only while it matches `entries`
};

LogState& state() {
    static LogState s;
    return s;
}

// Set while this thread holds the activity lock: only then may it save.
thread_local bool t_holds_lock = false;

class HeldLock {
public:
    explicit HeldLock(std::mutex& m) : lock_(m) { t_holds_lock = true; }
    ~HeldLock() { t_holds_lock = false; }
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;

private:
    std::unique_lock<std::mutex> lock_;
};

// ---- test hooks -------------------------------------------------------------

std::atomic<const Clock*> g_clock{nullptr};
std::mutex g_hooks_mutex;
std::unique_ptr<UuidV7Generator> g_ids;  // only with a clock of a test
std::optional<AppError> g_read_fault;

const Clock& clock() {
    const Clock* c = g_clock.load(std::memory_order_acquire);
    return c != nullptr ? *c : system_clock();
}

std::string new_entry_id() {
    {
        std::lock_guard lock(g_hooks_mutex);
        if (g_ids) return g_ids->next().to_string();
    }
    return new_uuid_v7_text();
}

std::optional<AppError> read_fault() {
    std::lock_guard lock(g_hooks_mutex);
    return g_read_fault;
}

// ---- recording helpers ------------------------------------------------------

// Control characters go, and the text stops after 80 kept characters.
std::string clean_detail(std::string_view text) {
    std::string out;
    out.reserve(std::min<std::size_t>(text.size(), kActivityDetailMaxChars * 4));
    std::size_t kept = 0;
    for (std::size_t pos = 0; pos < text.size() && kept < kActivityDetailMaxChars;) {
        const Utf8Step step = utf8_decode_step(text, pos);
        pos += step.length;
        if (is_control_char(step.scalar)) continue;
        if (step.valid) {
            out.append(text.substr(pos - step.length, step.length));
        } else {
            utf8_append(out, kReplacementChar);
        }
        ++kept;
    }
    return out;
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

std::int64_t local_day(std::uint64_t occurred_ms, std::int32_t offset) noexcept {
    return floor_div(static_cast<std::int64_t>(occurred_ms / 1000) + offset, 86'400);
}

// A successful renewal already recorded on the new entry's local day. Walks
// back from the newest entry and stops at the first one of an earlier day.
template <class List>
bool renewed_today(const List& entries, const ActivityEntry& entry, std::int32_t offset) {
    const std::int64_t today = local_day(entry.occurredMs, offset);
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        const std::int64_t day = local_day(it->occurredMs, offset);
        if (day < today) return false;
        if (day == today && it->kind == ActivityKind::token_refreshed && it->success) return true;
    }
    return false;
}

bool wakes_account_task(const ActivityEntry& e) noexcept {
    return e.account && !e.sent && is_reported_activity_kind(e.kind);
}

void push_pending(LogState& s, ActivityEntry entry) {
    s.pending.push_back(std::move(entry));
    if (s.pending.size() > kActivityMaxPending) {
        s.pending.erase(s.pending.begin(),
                        s.pending.begin() + static_cast<std::ptrdiff_t>(s.pending.size() - kActivityMaxPending));
    }
}

// ---- file -------------------------------------------------------------------

// The file's entries; nullopt when it reads as empty.
Result<std::optional<std::vector<ActivityEntry>>> read_file_entries() {
    using Out = std::optional<std::vector<ActivityEntry>>;
    if (auto fault = read_fault()) return std::unexpected(std::move(*fault));
    // The read, its opening and a set-aside see one key.
    const KeyUse key_use;
    const auto path = activity_log_path();
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return Out{};
        return std::unexpected(app_error_from_errno());
    }
    if (!S_ISREG(st.st_mode)) return Out{};
    auto bytes = detail::read_whole_file(path);
    if (!bytes) {
        // Removed between the two looks.
        if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return Out{};
        return std::unexpected(std::move(bytes.error()));
    }
    // Another key or a damaged file is unreadable for good: it is kept aside
    // and the log starts again. A keychain or cipher failure may pass and
    // must not cost the history; neither may a copy that cannot be kept.
    auto set_aside = [&]() -> Result<Out> {
        if (auto kept = set_aside_damaged_file(path, "activity"); !kept) return std::unexpected(std::move(kept.error()));
        return Out{};
    };
    auto plain = open_sealed(*bytes, labels::kActivityLog);
    if (!plain) {
        if (is_damage_error(plain.error())) return set_aside();
        return std::unexpected(std::move(plain.error()));
    }
    json::TextReader reader(std::span<const std::uint8_t>(plain->data(), plain->size()));
    LogFile file;
    if (!json::read(reader, file) || !reader.finish()) return set_aside();
    return Out(std::move(file.entries));
}

struct LoadResult {
    bool merged = false;        // waiting entries were joined
    bool merged_wakes = false;  // ... and one of them is due for a report
};

// With the lock held.
Result<LoadResult> ensure_loaded(LogState& s) {
    if (s.loaded) return LoadResult{};
    auto read = read_file_entries();
    if (!read) return std::unexpected(std::move(read.error()));
    ActivityLogEntries().swap(s.entries);
    if (read->has_value()) {
        s.entries.insert(s.entries.end(), std::make_move_iterator((*read)->begin()),
                         std::make_move_iterator((*read)->end()));
    }
    s.text.invalidate();
    s.loaded = true;
    LoadResult r;
    if (!s.pending.empty()) {
        r.merged = true;
        r.merged_wakes = std::any_of(s.pending.begin(), s.pending.end(), wakes_account_task);
        s.entries.insert(s.entries.end(), std::make_move_iterator(s.pending.begin()),
                         std::make_move_iterator(s.pending.end()));
        std::vector<ActivityEntry>().swap(s.pending);
    }
    return r;
}

// Whether pruning at `now` removes only entries at the front of the list.
bool prunes_only_front(const ActivityLogEntries& entries, std::uint64_t now) {
    const std::uint64_t cutoff = now > kActivityMaxAgeMs ? now - kActivityMaxAgeMs : 0;
    auto it = std::find_if(entries.begin(), entries.end(),
                           [cutoff](const ActivityEntry& e) { return e.occurredMs >= cutoff; });
    return std::none_of(it, entries.end(), [cutoff](const ActivityEntry& e) { return e.occurredMs < cutoff; });
}

// With the lock held and the cache loaded.
Status save_locked(LogState& s) {
    const std::uint64_t now = clock().now_ms();
    const std::size_t before = s.entries.size();
    const bool follow = s.text.valid() && s.text.count() == before && prunes_only_front(s.entries, now);
    prune_activity_log(s.entries, now);
    if (follow) {
        s.text.drop_front(before - s.entries.size());
    } else {
        s.text.rebuild(s.entries);
    }
    auto written = write_sealed_file(activity_log_path(), s.text.plaintext(), labels::kActivityLog);
    s.text.end_plaintext();
    return written;
}

void note_write_failed() { (void)log_diagnostic_event(UiEvent{"activity.write_failed"}, clock()); }

}  // namespace

std::string_view activity_kind_name(ActivityKind kind) noexcept {
    const auto i = static_cast<std::size_t>(kind);
    return i < kKindNames.size() ? kKindNames[i] : std::string_view{};
}

std::optional<ActivityKind> activity_kind_from_name(std::string_view name) noexcept {
    for (std::size_t i = 0; i < kKindNames.size(); ++i) {
        if (kKindNames[i] == name) return static_cast<ActivityKind>(i);
    }
    return std::nullopt;
}

const Clock& activity_log_clock() { return clock(); }

std::filesystem::path activity_log_path() { return data_path("profil/aktivitaet.bin"); }

void record_activity(ActivityKind kind, bool success, std::optional<std::string_view> detail) {
    // Everything that needs no lock is taken first.
    ActivityEntry entry;
    entry.id = new_entry_id();
    entry.kind = kind;
    entry.success = success;
    entry.occurredMs = clock().now_ms();
    if (detail) entry.detail = clean_detail(*detail);
    entry.account = cloud_signed_in.load();
    const bool limited = kind == ActivityKind::token_refreshed && success;
    const std::int32_t offset = limited ? local_utc_offset_seconds(clock()).value_or(0) : 0;

    LogState& s = state();
    bool saved = false;
    bool wake = false;
    {
        HeldLock lock(s.mutex);
        auto loaded = ensure_loaded(s);
        if (!loaded) {
            if (limited && renewed_today(s.pending, entry, offset)) return;
            push_pending(s, std::move(entry));
        } else {
            const bool record = !(limited && renewed_today(s.entries, entry, offset));
            if (!record && !loaded->merged) return;
            const bool entry_wakes = record && wakes_account_task(entry);
            if (record) {
                s.entries.push_back(std::move(entry));
                if (s.text.valid()) s.text.add(s.entries.back());
            }
            saved = save_locked(s).has_value();
            wake = saved && (entry_wakes || loaded->merged_wakes);
        }
    }
    if (!saved) {
        note_write_failed();
        return;
    }
    if (wake) activity_report_wake().raise();
}

namespace {

// Runs `use` on the loaded log under its lock; the report is woken once the
// lock is free.
template <class Use>
Status with_loaded_log(const Use& use) {
    LogState& s = state();
    bool wake = false;
    {
        HeldLock lock(s.mutex);
        auto loaded = ensure_loaded(s);
        if (!loaded) return std::unexpected(std::move(loaded.error()));
        // Waiting entries go to the file as soon as it can be read.
        if (loaded->merged) wake = save_locked(s).has_value() && loaded->merged_wakes;
        use(s);
    }
    if (wake) activity_report_wake().raise();
    return {};
}

}  // namespace

Status load_activity_log_cached(const std::function<void(ActivityLogEntries&)>& action) {
    return with_loaded_log([&](LogState& s) {
        // The action may change entries, save, and change more.
        s.text.invalidate();
        action(s.entries);
        s.text.invalidate();
    });
}

Status view_activity_log_cached(const std::function<void(const ActivityLogEntries&)>& action) {
    return with_loaded_log([&](const LogState& s) { action(s.entries); });
}

Status save_activity_log() {
    LogState& s = state();
    if (!t_holds_lock || !s.loaded) return fail(ErrorCode::E_APP_01);
    return save_locked(s);
}

void prune_activity_log(ActivityLogEntries& entries, std::uint64_t now) {
    const std::uint64_t cutoff = now > kActivityMaxAgeMs ? now - kActivityMaxAgeMs : 0;
    auto old = [cutoff](const ActivityEntry& e) { return e.occurredMs < cutoff; };
    // Old entries are nearly always at the front; the rest only after a clock change.
    while (!entries.empty() && old(entries.front())) entries.pop_front();
    if (std::any_of(entries.begin(), entries.end(), old)) std::erase_if(entries, old);
    while (entries.size() > kActivityMaxEntries) entries.pop_front();
}

std::string write_activity_log_json(std::span<const ActivityEntry> entries) {
    std::string out;
    out.reserve(entries.size() * 140 + 2);
    put_entries(out, entries);
    return out;
}

Result<std::vector<ActivityEntry>> read_activity_log_file() {
    auto read = read_file_entries();
    if (!read) return std::unexpected(std::move(read.error()));
    return read->has_value() ? std::move(**read) : std::vector<ActivityEntry>{};
}

Status release_unsent_account_entries() {
    LogState& s = state();
    HeldLock lock(s.mutex);
    auto release = [](auto& list) {
        bool changed = false;
        for (ActivityEntry& e : list) {
            if (e.account && !e.sent) {
                e.account = false;
                changed = true;
            }
        }
        return changed;
    };
    // Entries still waiting for the file are released as well.
    release(s.pending);
    auto loaded = ensure_loaded(s);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    if (!release(s.entries) && !loaded->merged) return {};
    s.text.invalidate();
    return save_locked(s);
}

void drop_activity_log_cache() {
    LogState& s = state();
    HeldLock lock(s.mutex);
    ActivityLogEntries().swap(s.entries);
    s.text.release();
    s.loaded = false;
}

void drop_pending_activity_entries() {
    LogState& s = state();
    HeldLock lock(s.mutex);
    std::vector<ActivityEntry>().swap(s.pending);
}

void ActivityReportWake::raise() {
    {
        std::lock_guard lock(mutex_);
        raised_ = true;
    }
    cv_.notify_one();
}

bool ActivityReportWake::wait_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, timeout, [this] { return raised_; });
    return std::exchange(raised_, false);
}

bool ActivityReportWake::take() {
    std::lock_guard lock(mutex_);
    return std::exchange(raised_, false);
}

ActivityReportWake& activity_report_wake() {
    static ActivityReportWake wake;
    return wake;
}

namespace testing {

void set_activity_clock(const Clock* c) {
    std::lock_guard lock(g_hooks_mutex);
    g_clock.store(c, std::memory_order_release);
    g_ids = c != nullptr ? std::make_unique<UuidV7Generator>(*c) : nullptr;
}

void set_activity_read_fault(std::optional<AppError> error) {
    std::lock_guard lock(g_hooks_mutex);
    g_read_fault = std::move(error);
}

void reset_activity_log() {
    {
        LogState& s = state();
        HeldLock lock(s.mutex);
        ActivityLogEntries().swap(s.entries);
        std::vector<ActivityEntry>().swap(s.pending);
        s.loaded = false;
        s.text.release();
    }
    activity_report_wake().take();
    set_activity_clock(nullptr);
    set_activity_read_fault(std::nullopt);
}

}  // namespace testing

}  // namespace dovar::storage
