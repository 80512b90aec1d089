#pragma once
// The commands behind the pill's buttons, the interrupted recordings left by
// a cut-off capture, and the library's list, read, edit, delete and play of
// one recording.

#include "dovar/common/error.hpp"

namespace dovar::commands {

class Dispatcher;

// pill_hold, pill_copy, pill_dismiss, pill_load_models, recording_discard,
// recording_discard_all, recordings_interrupted, vorgaenge_list, vorgang_get,
// vorgang_update, vorgang_delete, vorgang_audio, vorgang_audio_info,
// vorgang_delete_confirmed.
Status register_pill_commands(Dispatcher& dispatcher);

}  // namespace dovar::commands
