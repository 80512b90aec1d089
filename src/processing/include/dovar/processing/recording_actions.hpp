#pragma once
// What the commands that act on one existing recording do besides waiting:
// reprocessing from the stored audio, the summary, and the pieces of the two
// anonymisation runs (the subject, the model pass, the save, the progress
// event). The command tasks order them and put the slow parts on the
// blocking pool.

#include <string>
#include <string_view>
#include <vector>

#include "dovar/audio/processing_hooks.hpp"
#include "dovar/common/error.hpp"
#include "dovar/library/vorgang.hpp"
#include "dovar/text/anonymize.hpp"

namespace dovar::processing {

// E-LOCK-01 "folder" when the recording lies in a folder closed now. The
// front-end hides such recordings, but their ids are known.
Status refuse_closed_folder(std::string_view id);

// The closed-folder check, then the stored audio run through the chain again
// (reprocess_recording_audio): unreadable or empty audio marks the record
// failed with E-DATA-01, which is also the answer; else the chain's outcome.
Status reprocess_vorgang(std::string_view id, const ProcessingHooks& hooks);

// The checks before a summary, in their order: a language model (E-MODEL-01
// "llm", before anything is read), the closed folder, the load.
Result<Vorgang> summary_subject(std::string_view id);

// ---- Anonymisation ------------------------------------------------------------------

// What both runs work from: the text and language as first loaded.
struct AnonymizeSubject {
    std::string text;
    std::string language;  // its code
};

// The closed-folder check, then the load.
Result<AnonymizeSubject> anonymize_subject(std::string_view id);

// The findings the user marked, each with the source "manual".
std::vector<text::Finding> manual_findings(std::vector<text::Finding> findings);

// The model pass over the subject (find_model_entities). Slow: run it off
// the command's thread; its failure is dropped by join_model_findings.
Result<std::vector<text::Finding>> model_findings(std::string_view id, const AnonymizeSubject& subject);

// The record as loaded now with only `anonymized` replaced, saved under the
// store lock, so edits made during the model pass stay. Sends no
// "vorgang-updated".
Result<Vorgang> store_anonymized(std::string_view id, Anonymized result);

// {"id", "stage", "result", "withModel"}; the result as the record stores it.
std::string anonymize_progress_json(std::string_view id, std::string_view stage, const Anonymized& result,
                                    bool with_model);

// "anonymize-progress" to every window; nothing before the shell has
// installed its handle. `stage` is "model" (a model pass follows) or "done".
void emit_anonymize_progress(std::string_view id, std::string_view stage, const Anonymized& result,
                             bool with_model);

}  // namespace dovar::processing
