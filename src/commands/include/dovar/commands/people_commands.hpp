#pragma once
// The people and voice commands of the settings, voice enrolment with its
// one running session, and the recording view's speaker count and category.

#include <optional>

#include "dovar/audio/capture.hpp"
#include "dovar/common/error.hpp"

namespace dovar::commands {

class Dispatcher;

// sync: people_list, person_create, person_rename, person_set_me,
// dediv_recognition_set, voices_list, dediv_delete, dediv_enroll_start;
// async: person_delete, person_merge, dediv_enroll_stop,
// entry_speakers_count, entry_category_set.
Status register_people_commands(Dispatcher& dispatcher);

// An enrolment session is running.
bool enrollment_session_running();

namespace testing {

// The microphone and clock of the next enrolment captures; none: the real ones.
struct EnrolmentCapture {
    AudioInputBackend* backend = nullptr;
    CaptureTime time;
};
void set_enrolment_capture(std::optional<EnrolmentCapture> capture);

// Stops and drops a running session, as a program end would.
void end_enrollment_session();

}  // namespace testing
}  // namespace dovar::commands
