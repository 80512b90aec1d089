#pragma once
// The recording view's transcript editor: correcting a segment (with
// learning from the correction), replacing a heard word in chosen segments,
// the person behind a speaker, copying the transcript as text, the edit hint,
// and moving an imported source file to the Trash.

#include "dovar/common/error.hpp"

namespace dovar::commands {

class Dispatcher;

// entry_segment_update, entry_replace_all, entry_speaker_assign,
// entry_speaker_confirm, entry_speaker_reject, transcript_text,
// transcript_hint_dismiss, original_trash.
Status register_transcript_commands(Dispatcher& dispatcher);

}  // namespace dovar::commands
