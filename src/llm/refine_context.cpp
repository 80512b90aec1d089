/*
 * Collects what the prompt builder needs to know about a recording and runs the refinement that a
 * recording type asks for by itself. The automatic run passes a chain of conditions, builds the
 * context from a freshly loaded record, calls the model and writes the entry through the store's
 * update function. Any failure on the way ends it with false and leaves no entry.
 */
#include "dovar/llm/refine_context.hpp"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "dovar/common/texts.hpp"
#include "dovar/library/people.hpp"
#include "dovar/library/record_store.hpp"
#include "dovar/library/recording_types.hpp"
#include "dovar/llm/refine.hpp"
#include "dovar/llm/summary.hpp"
#include "dovar/llm/templates.hpp"
#include "dovar/models/selection.hpp"
#include "dovar/text/display_name.hpp"

namespace dovar::llm {
namespace {

bool has_entry_for(const Vorgang& v, std::string_view format) {
    return std::any_of(v.refined.begin(), v.refined.end(), [&](const Refined& r) { return r.format == format; });
}

}  // namespace

// Accepts a null recording: the language then comes from the user interface, and participants,
// recording time, app and text stay unset.
RefineContext build_refine_context(const Vorgang* recording, const Clock& clock) {
    RefineContext context;
    if (recording != nullptr) {
        context.language = recording->language;
        auto people = load_people();
        // If the people cannot be loaded, the context is built with an empty list instead of
        // failing.
        const std::vector<Person> known = people ? std::move(*people) : std::vector<Person>{};
        context.participants = build_summary_input(*recording, known).participants;
    } else {
        context.language = text::language_from_code(current_ui_language());
    }
    context.nowMs = clock.now_ms();
    if (recording != nullptr) context.recordedMs = recording->recordedMs;
    context.profile = text::load_profile();
    if (recording != nullptr) {
        context.targetApp = recording->targetApp;
        context.text = recording->text;
    }
    return context;
}

bool run_auto_refinement(std::string_view recording_id, const Clock& clock) {
    try {
        auto first = load_vorgang(recording_id);
        if (!first) return false;
        // Goes on only if the type was set automatically or by hand; in other states the type id
        // is not acted on.
        if (first->typeState != TypeState::Auto && first->typeState != TypeState::Manual) return false;
        if (!models::llm_available() || !first->typeId) return false;
        const auto type = find_recording_type(*first->typeId);
        if (!type || !type->autoTemplateId) return false;
        const std::string template_id = *type->autoTemplateId;
        // An existing result of this template is left alone, so repeated calls do not run the
        // model again.
        if (has_entry_for(*first, template_id)) return false;

        // Loaded anew after the checks, so that prompt and input text come from the same, most
        // recent state.
        auto fresh = load_vorgang(recording_id);
        if (!fresh) return false;
        auto tmpl = find_template_by_id(template_id);
        if (!tmpl) return false;
        const RefineContext context = build_refine_context(&*fresh, clock);
        auto model = models::resolve_llm_model_path("llm-quality");
        if (!model) return false;

        auto refined = refine_text(*model, fresh->id, fresh->text, *tmpl, context);
        if (!refined) return false;

        // The user may have edited the recording while the model wrote: the
        // entry goes into the record as it is now, under the store lock.
        Refined entry = make_refined_entry(*tmpl, std::move(*refined), clock);
        // The entry is moved into the record, so this callback can deliver it just once.
        auto saved = update_vorgang(recording_id, [&](Vorgang& latest) -> Status {
            put_refined_entry(latest.refined, std::move(entry));
            return {};
        });
        if (!saved) return false;
        // Listeners are told after the entry has been stored, so that they find it when they
        // reload.
        notify_vorgang_updated(saved->id);
        return true;
    } catch (...) {
        // A throw from below ends the step like any other failure.
        return false;
    }
}

}  // namespace dovar::llm
