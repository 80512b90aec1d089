/*
 * Answers the commands for people, voice prints, speaker enrolment, speaker counts and recording
 * categories, and registers them with the dispatcher. A handler calls into the library, asr or
 * storage layer, returns early with that layer's error and turns success into a reply. Enrolment
 * is the part with state: start puts a running capture into one global slot, stop takes it out,
 * joins it and hands its samples to the enrolment. Work that reads, diarises or rewrites
 * recordings is registered as async and moved into run_blocking together with its own copies of
 * the arguments.
 */
#include "dovar/commands/people_commands.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dovar/asr/speaker_embedding.hpp"
#include "dovar/asr/voice_prints.hpp"
#include "dovar/audio/capture_session.hpp"
#include "dovar/audio/recording_audio.hpp"
#include "dovar/commands/dispatch.hpp"
#include "dovar/commands/vorgang_answer.hpp"
#include "dovar/common/json_writer.hpp"
#include "dovar/library/folder_lock.hpp"
#include "dovar/library/follow_ups.hpp"
#include "dovar/library/people.hpp"
#include "dovar/library/people_routines.hpp"
#include "dovar/library/record_store.hpp"
#include "dovar/library/type_actions.hpp"
#include "dovar/llm/summary.hpp"
#include "dovar/platform/app_handle.hpp"
#include "dovar/platform/shell_state.hpp"
#include "dovar/storage/settings.hpp"

namespace dovar::commands {
namespace {

// Upper bound for a requested speaker count, checked in "entry_speakers_count" before any audio is
// read.
inline constexpr std::uint32_t kMaxSpeakerCount = 12;
// 10 s at 16 kHz.
inline constexpr std::size_t kMinEnrolmentSamples = 160'000;

// ---- answers ---------------------------------------------------------------------

Outcome person_answer(const Result<Person>& person) {
    if (!person) return std::unexpected(person.error());
    std::string out;
    write_person_json(*person, out);
    return Reply::json_text(std::move(out));
}

// Call this only once the change itself has succeeded, as rename, delete and merge do; a failed
// change leaves nothing to reindex.
void queue_people_reindex(std::vector<std::string> ids) { library_follow_ups()->queue_people_reindex(ids); }

// ---- people and voices -----------------------------------------------------------

Outcome people_list() {
    auto people = load_people();
    if (!people) return std::unexpected(std::move(people.error()));
    // Sorts the loaded list in place for this reply; the order is not written back here.
    sort_people_for_list(*people);
    return Reply::json_text(people_json(*people));
}

Outcome person_create(const std::string& first, const std::string& last) {
    return person_answer(find_or_create_person(first, last));
}

Outcome person_rename(const std::string& id, const std::string& first, const std::string& last) {
    auto renamed = rename_person(id, first, last);
    // A failed rename skips the queue and reaches the caller as an error through person_answer.
    if (renamed) queue_people_reindex({id});
    return person_answer(renamed);
}

Status person_set_me(const std::string& id) {
    // The lookup comes first so that an unknown id ends with the lookup's error and set_me_person
    // is not reached.
    if (auto known = get_person_by_id(id); !known) return std::unexpected(std::move(known.error()));
    return set_me_person(id);
}

// The prints are removed only when recognition is switched off and the deletion is asked for as
// well: enabled = true with delete_prints = true saves the setting and deletes nothing. The reply
// is the complete settings as saved, not just the changed flag.
Outcome dediv_recognition_set(bool enabled, bool delete_prints) {
    auto saved = storage::update_settings([&](storage::Settings& s) { s.dedivRecognition = enabled; });
    if (!saved) return std::unexpected(std::move(saved.error()));
    // The settings stay saved when the file cannot be removed.
    if (!enabled && delete_prints) {
        if (auto removed = asr::remove_dediv_store_file(); !removed) return std::unexpected(std::move(removed.error()));
    }
    return Reply::json_text(storage::settings_to_json(*saved));
}

Outcome voices_list() {
    auto store = asr::load_dediv_store();
    if (!store) return std::unexpected(std::move(store.error()));
    std::string out;
    json::Writer<std::string> w(out);
    w.begin_array();
    // The map's order is the byte order of the ids.
    for (const auto& [person, prints] : store->prints) {
        std::uint64_t confirmations = 0;
        // The sum of the weights, not the number of prints: two prints with weights 3 and 2 give
        // prints 2 and confirmations 5.
        for (const auto& p : prints) confirmations += p.weight;
        w.begin_object();
        w.key("personId");
        w.string(person);
        w.key("prints");
        w.u64(prints.size());
        w.key("confirmations");
        w.u64(confirmations);
        w.end_object();
    }
    w.end_array();
    return Reply::json_text(std::move(out));
}

// The order matters. Recordings let go of the person first, then the voice prints go, and the
// person's own entry goes last. Each failure stops the chain, so the person is still listed and
// the deletion can be asked for again. If forgetting the prints fails, for example, the recordings
// are already reassigned but the entry remains, and no reindex is queued.
Status person_delete(const std::string& id) {
    if (auto moved = reassign_person_in_recordings(id, std::nullopt); !moved) return moved;
    if (auto forgotten = asr::forget_dediv_prints(id); !forgotten) return forgotten;
    if (auto removed = remove_person(id); !removed) return removed;
    queue_people_reindex({id});
    return {};
}

Result<Person> person_merge(const std::string& keep, const std::string& remove) {
    auto kept = asr::merge_people(keep, remove);
    // Both ids are queued because the merge affects the person that stays as well as the one that
    // goes.
    if (kept) queue_people_reindex({keep, remove});
    return kept;
}

// ---- enrolment -------------------------------------------------------------------

struct EnrollmentSession {
    CaptureSession capture;
    // Shared with the capture thread, which received the same pointer in its start data. The
    // samples are accessed under the buffer's own mutex, not under the slot mutex.
    std::shared_ptr<EnrolmentBuffer> buffer;
};

// Guards g_slot. Hold it just for the swap or the test, not while a capture is being joined.
std::mutex g_slot_mutex;
// Empty means that no enrolment is running; one slot allows one session at a time.
std::optional<EnrollmentSession> g_slot;

// Guards g_capture, which the testing functions set and each start reads.
std::mutex g_capture_mutex;
std::optional<testing::EnrolmentCapture> g_capture;

// Reads and empties the slot under one lock, so of two stops arriving together one gets the
// session and the other gets nothing. From then on the caller owns the capture and has to stop it.
std::optional<EnrollmentSession> take_session() {
    std::lock_guard lock(g_slot_mutex);
    return std::exchange(g_slot, std::nullopt);
}

Status dediv_enroll_start() {
    // One snapshot serves both the recognition check and the choice of the input device, so a
    // settings change in between cannot mix the two.
    const storage::Settings settings = storage::get_current_settings();
    if (!settings.dedivRecognition) return fail(ErrorCode::E_DEDIV_01);
    // The print of the sample needs the diarisation model's extractor.
    if (!asr::diarization_model_dir()) return fail(ErrorCode::E_MODEL_01, asr::kDiarizationTask);
    // A dictation holds the microphone; it is not opened a second time.
    if (platform::recording_active.load()) return fail(ErrorCode::E_MIC_01);

    EnrolmentCaptureStart start;
    start.device = settings.inputDevice;
    start.buffer = std::make_shared<EnrolmentBuffer>();
    start.cap = kEnrolmentCap;
    // The callback captures nothing, so it stays valid on the capture thread after this function
    // has returned.
    start.emit = [](std::string_view event, std::string_view payload) {
        platform::emit_to_all_webviews(event, payload);
    };
    {
        // Without an override the backend and time keep the defaults of EnrolmentCaptureStart.
        std::lock_guard lock(g_capture_mutex);
        if (g_capture) {
            start.backend = g_capture->backend;
            start.time = g_capture->time;
        }
    }
    // The second pointer is taken before start is moved into the thread; afterwards start.buffer
    // could no longer be used to reach the samples.
    auto buffer = start.buffer;
    // A start without a report in 5 s is released by the starter: the thread
    // sees its stop channel closed and lets the microphone go.
    auto capture = start_capture_thread(&capture_enrolment_audio, std::move(start));
    // A failed start returns before the slot is touched, so a session that was already running
    // stays in place.
    if (!capture) return std::unexpected(std::move(capture.error()));

    // Declared outside the locked block so that a displaced session outlives the lock. Its samples
    // are dropped, because it does not pass through finish_enrolment.
    std::optional<EnrollmentSession> replaced;
    {
        std::lock_guard lock(g_slot_mutex);
        replaced = std::exchange(g_slot, EnrollmentSession{std::move(*capture), std::move(buffer)});
    }
    // Joined outside the slot lock: a stop can take a capture cycle.
    if (replaced) stop_capture(std::move(replaced->capture));
    return {};
}

// The capture is joined before the samples are taken, so nothing is appended after.
Result<std::optional<Person>> finish_enrolment(EnrollmentSession session, bool save, const std::string& first,
                                               const std::string& last) {
    stop_capture(std::move(session.capture));
    // The capture has been stopped by now in either case. Declining to save is no error: the empty
    // optional becomes a null reply in dediv_enroll_stop.
    if (!save) return std::nullopt;
    std::vector<float> samples;
    {
        std::lock_guard lock(session.buffer->mutex);
        samples = std::exchange(session.buffer->samples, {});
    }
    // Exactly 160,000 samples are enough and 159,999 are not. The check stands before
    // enroll_dediv, so a sample that is too short creates no person.
    if (samples.size() < kMinEnrolmentSamples) return fail(ErrorCode::E_DEDIV_02);
    auto person = asr::enroll_dediv(samples, first, last);
    if (!person) return std::unexpected(std::move(person.error()));
    return std::optional<Person>(std::move(*person));
}

asio::awaitable<Outcome> dediv_enroll_stop(bool save, std::string first, std::string last) {
    // The slot is emptied before the blocking work begins. A second stop therefore answers null at
    // once, and enrollment_session_running already reports false while the capture is still being
    // joined.
    auto session = take_session();
    if (!session) co_return Reply::null();
    // The shared pointer keeps the closure copyable even if the session itself can only be moved.
    auto work = run_blocking([session = std::make_shared<EnrollmentSession>(std::move(*session)), save,
                              first = std::move(first), last = std::move(last)]() mutable {
        return finish_enrolment(std::move(*session), save, first, last);
    });
    auto person = co_await std::move(work);
    if (!person) co_return std::unexpected(std::move(person.error()));
    // Two levels are unpacked here: the outer result holds an error, the inner optional is empty
    // when the sample was not to be saved.
    if (!*person) co_return Reply::null();
    co_return person_answer(**person);
}

// ---- recordings ------------------------------------------------------------------

// The record is diarised as a copy and saved only when its segments did not
// change meanwhile; an edit made during the diarisation is diarised once more
// instead of being overwritten.
Result<Vorgang> rediarise(const std::string& id, std::optional<std::uint32_t> count) {
    if (job_in_locked_folder(id)) return fail(ErrorCode::E_LOCK_01, "folder");
    // Read and decoded once, outside the loop, since both attempts diarise the same samples.
    auto audio = read_recording_audio(id);
    if (!audio) return std::unexpected(std::move(audio.error()));
    auto samples = decode_stored_wav(std::move(*audio));
    if (!samples) return std::unexpected(std::move(samples.error()));

    // If segments change during the first attempt, the second starts from a freshly loaded record.
    // If they change again, the loop ends and the caller gets E_APP_01, with the newer edit kept.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto copy = load_vorgang(id);
        if (!copy) return std::unexpected(std::move(copy.error()));
        // Copied before the diarisation step, which works on the loaded record; the copy is what
        // the stored segments are compared with later.
        const std::vector<Segment> before = copy->segments;
        if (auto step = llm::run_diarization_step(*copy, *samples, count); !step) {
            return std::unexpected(std::move(step.error()));
        }
        // Tells an edit apart from a storage error, as both leave saved without a value. Only the
        // edit leads to another attempt.
        bool edited_meanwhile = false;
        auto saved = update_vorgang(id, [&](Vorgang& v) -> Status {
            if (v.segments != before) {
                edited_meanwhile = true;
                return fail(ErrorCode::E_APP_01);
            }
            // Only the results of the diarisation are carried over, so a title changed in the
            // meantime survives.
            v.segments = copy->segments;
            v.speakers = copy->speakers;
            v.speakerCount = copy->speakerCount;
            // An existing summary was written for the old segments and is marked stale; without a
            // summary there is nothing to mark.
            v.summaryStale = v.summary.has_value();
            return {};
        });
        if (edited_meanwhile) continue;
        if (!saved) return saved;
        notify_vorgang_updated(id);
        return saved;
    }
    return fail(ErrorCode::E_APP_01);
}

Result<Vorgang> set_category(const std::string& id, const std::string& category) {
    if (job_in_locked_folder(id)) return fail(ErrorCode::E_LOCK_01, "folder");
    // Emits "vorgang-updated" itself.
    return confirm_type_for_recording(id, category);
}

// ---- registration ----------------------------------------------------------------

class Registrar {
public:
    // Keeps a reference, so the dispatcher has to outlive the registrar.
    explicit Registrar(Dispatcher& d) : d_(d) {}

    // After the first failed registration the later calls do nothing and that first error is kept.
    // An empty action is passed on for commands registered without one.
    template <class Body, class... A>
    Registrar& sync(std::string_view name, ArgList<A...> list, Body body, std::string_view action = {}) {
        if (status_) status_ = d_.register_sync(name, list, std::move(body), {.ui_action = action});
        return *this;
    }
    template <class Body, class... A>
    Registrar& async(std::string_view name, ArgList<A...> list, Body body, std::string_view action = {}) {
        if (status_) status_ = d_.register_async(name, list, std::move(body), {.ui_action = action});
        return *this;
    }
    Status status() const { return status_; }

private:
    Dispatcher& d_;
    Status status_;
};

}  // namespace

bool enrollment_session_running() {
    std::lock_guard lock(g_slot_mutex);
    return g_slot.has_value();
}

namespace testing {

// Takes effect at the next start; a capture that is already running keeps the backend it was
// started with.
void set_enrolment_capture(std::optional<EnrolmentCapture> capture) {
    std::lock_guard lock(g_capture_mutex);
    g_capture = std::move(capture);
}

// Stops a running capture and discards its samples; with an empty slot it does nothing.
void end_enrollment_session() {
    if (auto session = take_session()) stop_capture(std::move(session->capture));
}

}  // namespace testing

Status register_people_commands(Dispatcher& d) {
    using Text = std::string;
    Registrar r(d);
    r.sync("people_list", no_args, [] { return people_list(); });
    r.sync("person_create", args(Arg<Text>{"firstName"}, Arg<Text>{"lastName"}), person_create, "people.create");
    r.sync("person_rename", args(Arg<Text>{"id"}, Arg<Text>{"firstName"}, Arg<Text>{"lastName"}), person_rename,
           "people.rename");
    r.sync("person_set_me", args(Arg<Text>{"id"}), person_set_me, "people.me");
    r.sync("dediv_recognition_set", args(Arg<bool>{"enabled"}, Arg<bool>{"delete"}), dediv_recognition_set,
           "dediv.toggle");
    r.sync("voices_list", no_args, [] { return voices_list(); });
    r.sync("dediv_delete", args(Arg<Text>{"personId"}),
           [](const Text& id) { return asr::forget_dediv_prints(id); }, "dediv.delete");
    r.sync("dediv_enroll_start", no_args, [] { return dediv_enroll_start(); }, "dediv.enroll");

    // The async handlers take their arguments by value, because a reference could be dangling once
    // the coroutine resumes. They capture nothing either, since a coroutine does not keep its
    // lambda object alive.
    r.async(
        "person_delete", args(Arg<Text>{"id"}),
        [](Text id) -> asio::awaitable<Outcome> {
            auto work = run_blocking([id = std::move(id)] { return person_delete(id); });
            Status done = co_await std::move(work);
            co_return detail::to_outcome(std::move(done));
        },
        "people.delete");
    r.async(
        "person_merge", args(Arg<Text>{"keep"}, Arg<Text>{"remove"}),
        [](Text keep, Text remove) -> asio::awaitable<Outcome> {
            auto work = run_blocking([keep = std::move(keep), remove = std::move(remove)] {
                return person_merge(keep, remove);
            });
            auto kept = co_await std::move(work);
            co_return person_answer(kept);
        },
        "people.merge");
    r.async("dediv_enroll_stop", args(Arg<bool>{"save"}, Arg<Text>{"firstName"}, Arg<Text>{"lastName"}),
            dediv_enroll_stop);
    r.async(
        "entry_speakers_count", args(Arg<Text>{"id"}, OptArg<std::uint32_t>{"count"}),
        [](Text id, std::optional<std::uint32_t> count) -> asio::awaitable<Outcome> {
            // 1 to 12 pass, while 0 and 13 end with E_APP_03 before any work is queued. A missing
            // count is allowed and reaches the diarisation step as an empty optional.
            if (count && (*count == 0 || *count > kMaxSpeakerCount)) co_return std::unexpected(app_error(ErrorCode::E_APP_03));
            auto work = run_blocking([id = std::move(id), count] { return rediarise(id, count); });
            auto saved = co_await std::move(work);
            co_return respond_with_vorgang(saved);
        },
        "entry.speakers_count");
    r.async(
        "entry_category_set", args(Arg<Text>{"id"}, Arg<Text>{"category"}),
        [](Text id, Text category) -> asio::awaitable<Outcome> {
            auto work = run_blocking([id = std::move(id), category = std::move(category)] {
                return set_category(id, category);
            });
            auto changed = co_await std::move(work);
            co_return respond_with_vorgang(changed);
        },
        "entry.category");
    // Success, or the error of the first registration that failed.
    return r.status();
}

}  // namespace dovar::commands
