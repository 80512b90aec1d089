/*
 * Gates work on a recording before it is processed again, summarised or anonymised, and passes
 * anonymisation results on. A recording in a locked folder is refused before its record is loaded
 * or its audio is touched. What passes the gate yields a loaded record, or just its text and
 * language code. A finished result goes into the record store, while progress goes to the webviews
 * as JSON.
 */
#include "dovar/processing/recording_actions.hpp"

#include <utility>

#include "dovar/audio/recording_audio.hpp"
#include "dovar/common/json_record.hpp"
#include "dovar/common/json_writer.hpp"
#include "dovar/library/folder_lock.hpp"
#include "dovar/library/record_store.hpp"
#include "dovar/models/selection.hpp"
#include "dovar/platform/app_handle.hpp"

namespace dovar::processing {

Status refuse_closed_folder(std::string_view id) {
    if (job_in_locked_folder(id)) return fail(ErrorCode::E_LOCK_01, "folder");
    return {};
}

Status reprocess_vorgang(std::string_view id, const ProcessingHooks& hooks) {
    if (auto open = refuse_closed_folder(id); !open) return open;
    return reprocess_recording_audio(id, hooks.process_vorgang ? hooks.process_vorgang
                                                               : ProcessVorgangFn(stand_in_process_vorgang));
}

Result<Vorgang> summary_subject(std::string_view id) {
    // The model is checked first, so with no model available the caller gets E_MODEL_01 even for a
    // recording in a locked folder.
    if (!models::llm_available()) return fail(ErrorCode::E_MODEL_01, "llm");
    if (auto open = refuse_closed_folder(id); !open) return std::unexpected(std::move(open.error()));
    return load_vorgang(id);
}

Result<AnonymizeSubject> anonymize_subject(std::string_view id) {
    if (auto open = refuse_closed_folder(id); !open) return std::unexpected(std::move(open.error()));
    auto loaded = load_vorgang(id);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    return AnonymizeSubject{std::move(loaded->text), std::string(recording_language_code(loaded->language))};
}

std::vector<text::Finding> manual_findings(std::vector<text::Finding> findings) {
    // Overwrites whatever source the caller sent, so findings from this path are all marked as
    // manual.
    for (text::Finding& f : findings) f.source = std::string(text::kFindingSourceManual);
    return findings;
}

Result<std::vector<text::Finding>> model_findings(std::string_view id, const AnonymizeSubject& subject) {
    return text::find_model_entities(id, subject.text, subject.language);
}

Result<Vorgang> store_anonymized(std::string_view id, Anonymized result) {
    return update_vorgang(id, [&](Vorgang& v) -> Status {
        // The result is moved into the record here, so the callback can fill it just once.
        v.anonymized = std::move(result);
        return {};
    });
}

std::string anonymize_progress_json(std::string_view id, std::string_view stage, const Anonymized& result,
                                    bool with_model) {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("id");
    w.string(id);
    w.key("stage");
    w.string(stage);
    w.key("result");
    json::Codec<Anonymized>::write(w, result);
    w.key("withModel");
    w.boolean(with_model);
    w.end_object();
    return out;
}

void emit_anonymize_progress(std::string_view id, std::string_view stage, const Anonymized& result,
                             bool with_model) {
    // Without an app handle this returns before any JSON is built.
    if (!platform::app_handle()) return;
    platform::emit_to_all_webviews("anonymize-progress", anonymize_progress_json(id, stage, result, with_model));
}

}  // namespace dovar::processing
