#pragma once
// The asynchronous commands that make or remake a recording: a dropped file,
// reprocessing, the summary, the two anonymisation runs and the recovery of
// an interrupted recording. Their slow work runs on the blocking pool.

#include "dovar/audio/processing_hooks.hpp"
#include "dovar/common/error.hpp"

namespace dovar::commands {

class Dispatcher;

// process_file, vorgang_reprocess, vorgang_summarize, vorgang_anonymize,
// anonymize_run, recording_recover; the chain and the model check through
// `hooks`.
Status register_processing_commands(Dispatcher& dispatcher, ProcessingHooks hooks);

}  // namespace dovar::commands
