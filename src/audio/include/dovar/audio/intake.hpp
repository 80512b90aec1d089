#pragma once
// File intake: audio files opened with the program or dropped into its window
// are checked, de-duplicated and queued; one worker thread "dovar-intake"
// turns each into a recording of kind "file" and hands it to processing.
// Encrypted dictation files wait in a parked list for their device password.
// The user hears of it through events while the main window is shown and
// through system notifications otherwise.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "dovar/audio/processing_hooks.hpp"
#include "dovar/common/clock.hpp"
#include "dovar/common/error.hpp"
#include "dovar/common/json_record.hpp"
#include "dovar/common/secure.hpp"
#include "dovar/platform/shell.hpp"

namespace dovar {

// ---- Requests ----------------------------------------------------------------------

enum class IntakeSource : std::uint8_t { open_with, quick_action, share, dock, context_menu, send_to, window };

// "open_with", …, "window".
std::string_view intake_source_word(IntakeSource source) noexcept;
// The diagnostics action of a request from the source ("intake.open_with").
std::string_view intake_source_action(IntakeSource source) noexcept;
std::optional<IntakeSource> intake_source_from_word(std::string_view word) noexcept;

inline constexpr std::uint64_t kIntakeMaxFileBytes = 4'294'967'296ULL;  // this size and above is refused
inline constexpr std::chrono::seconds kIntakeDuplicateWindow{10};

struct IntakeJob {
    std::string path;  // canonical
    std::string name;  // display name, valid UTF-8
    std::optional<SecureString> password;
    IntakeSource source = IntakeSource::window;
};

struct ParkedIntakeJob {
    std::string key;  // UUID v4 text
    IntakeJob job;
};

struct IntakeRejection {
    std::string name;
    std::string code;
    std::string message;
    bool operator==(const IntakeRejection&) const = default;
};

struct IntakeResult {
    std::uint64_t accepted = 0;
    std::uint64_t duplicates = 0;
    std::vector<IntakeRejection> rejected;
    bool operator==(const IntakeResult&) const = default;
};

constexpr auto json_record(std::type_identity<IntakeRejection>) {
    using namespace json;
    return record("IntakeRejection", field("name", &IntakeRejection::name), field("code", &IntakeRejection::code),
                  field("message", &IntakeRejection::message));
}

constexpr auto json_record(std::type_identity<IntakeResult>) {
    using namespace json;
    return record("IntakeResult", field("accepted", &IntakeResult::accepted),
                  field("duplicates", &IntakeResult::duplicates), field("rejected", &IntakeResult::rejected));
}

// The display name: the last component of the path as given, ill-formed
// UTF-8 replaced by U+FFFD; empty when there is no last component ("/", "..").
std::string intake_display_name(std::string_view path);
// The text after the last "." of the last component; none without one, for a
// name whose only "." leads (".mp3"), for ".." and without a last component.
std::optional<std::string_view> intake_extension(std::string_view path) noexcept;
// mp3, mp4, m4a, aac, wav, flac, ogg, opus, dss, ds2 in any ASCII case.
bool intake_extension_accepted(std::string_view extension) noexcept;

// ---- What the intake uses ------------------------------------------------------------

struct IntakeServices {
    // Events and notifications go here; none are sent while it is null.
    platform::Shell* shell = nullptr;
    ResolveAsrModelsFn resolve_asr_models = stand_in_resolve_asr_models;
    ProcessVorgangFn process_vorgang = stand_in_process_vorgang;
    // The duplicate window on its monotonic time; wall times for the record.
    const Clock* clock = &system_clock();
    // Runs the worker body on a new thread; false when none can be made.
    // Empty: a detached thread named "dovar-intake".
    std::function<bool(std::function<void()> body)> start_worker;
    // The audio steps; empty ones are check_dictation_file_encrypted,
    // decode_audio_file and store_original_file.
    std::function<Result<bool>(const std::filesystem::path&)> check_encrypted;
    std::function<Result<std::vector<float>>(const std::filesystem::path&, const SecureString*)> decode;
    std::function<Status(std::string_view id, const std::filesystem::path&)> store_original;
};

// Replaces every service at once; takes effect for the next request and job.
void install_intake_services(IntakeServices services);
// Keeps the other services.
void set_intake_shell(platform::Shell* shell);
void set_intake_processing(ProcessingHooks hooks);

// The window "main" exists, is visible and is not minimised; a failing
// visibility query means hidden, a failing minimised query means shown.
bool is_main_window_shown(platform::Shell& shell);

// ---- Intake -----------------------------------------------------------------------

// Checks, de-duplicates and queues the files; starts the worker when it was
// idle. Never fails as a whole: each problem is a rejection.
IntakeResult enqueue_intake_files(const std::vector<std::string>& paths, IntakeSource source);

// The recording id the front-end should open next, taken once.
std::optional<std::string> take_pending_open();
// Whether one waits, without taking it.
bool intake_open_waiting();

struct ParkedIntakeEntry {
    std::string key;
    std::string name;
    bool operator==(const ParkedIntakeEntry&) const = default;
};

constexpr auto json_record(std::type_identity<ParkedIntakeEntry>) {
    using namespace json;
    return record("ParkedIntakeEntry", field("key", &ParkedIntakeEntry::key), field("name", &ParkedIntakeEntry::name));
}

std::vector<ParkedIntakeEntry> list_parked_intake_jobs();
// E-AUDIO-02 for an empty password, E-DATA-01 for a key that is not parked;
// otherwise the job goes to the back of the queue with the password.
Status unlock_parked_intake_job(std::string_view key, SecureString password);
// Removes every parked job with the key; an unknown key changes nothing.
void dismiss_parked_intake_job(std::string_view key);

namespace testing {

// An empty state with the worker marked idle, and the default services.
// Only while no worker runs.
void reset_intake();
// True while the calling thread holds the intake state's lock.
bool intake_lock_held_by_this_thread() noexcept;
// Waits until the worker has ended and none is marked running; false on timeout.
bool wait_for_intake_idle(std::chrono::milliseconds timeout);
// Jobs waiting in the queue, and the counters, as the state holds them now.
std::size_t queued_intake_jobs();
struct IntakeCounters {
    std::uint64_t position = 0;
    std::uint64_t total = 0;
    bool running = false;
    bool operator==(const IntakeCounters&) const = default;
};
IntakeCounters intake_counters();

}  // namespace testing

}  // namespace dovar
