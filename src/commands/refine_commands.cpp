/*
 * Rewrites a recording's text with a language model and a chosen template, and stores the result
 * in the record's refined list. The command runs refine_vorgang_job in a blocking task; each piece
 * from the model goes through stream_refine_piece to the front-end while the job goes on. The
 * reply is the full record as saved.
 */
#include "dovar/commands/refine_commands.hpp"

#include <string>
#include <utility>

#include "dovar/library/record_store.hpp"
#include "dovar/llm/refine.hpp"
#include "dovar/llm/refine_context.hpp"
#include "dovar/llm/templates.hpp"
#include "dovar/llm/vorgang_token.hpp"
#include "dovar/models/selection.hpp"

namespace dovar::commands {

// Each event carries the whole text so far, not just the new piece: "Hel" and then "lo" send "Hel"
// and "Hello". A receiver can replace its text and need not join pieces.
void stream_refine_piece(RefineStreamState& state, std::string_view piece) {
    state.text.append(piece);
    llm::emit_vorgang_token(state.recording_id, llm::kRefinedField, state.text);
}

// Recording, template and model path are resolved first, so a missing one fails before any text is
// streamed. state is captured by reference and must outlive the call.
Result<Vorgang> refine_vorgang_job(std::string_view id, std::string_view template_id, RefineStreamState& state,
                                   const Clock& clock) {
    auto recording = load_vorgang(id);
    if (!recording) return std::unexpected(std::move(recording.error()));
    auto tmpl = llm::find_template_by_id(template_id);
    if (!tmpl) return std::unexpected(std::move(tmpl.error()));
    const llm::RefineContext context = llm::build_refine_context(&*recording, clock);
    auto model = models::resolve_llm_model_path("llm-quality");
    if (!model) return std::unexpected(std::move(model.error()));

    state.recording_id = recording->id;
    auto refined = llm::refine_text_streaming(*model, recording->id, recording->text, *tmpl, context,
                                              [&state](std::string_view piece) { stream_refine_piece(state, piece); });
    if (!refined) return std::unexpected(std::move(refined.error()));

    // Edits made while the model wrote stay: only the refined list of the
    // record as it is now changes, under the store lock.
    Refined entry = llm::make_refined_entry(*tmpl, std::move(*refined), clock);
    // The callback moves entry away, so it can do its work only once.
    return update_vorgang(id, [&](Vorgang& latest) -> Status {
        llm::put_refined_entry(latest.refined, std::move(entry));
        return {};
    });
}

Outcome vorgang_json_response(const Vorgang& vorgang) {
    std::string out;
    write_vorgang_json(vorgang, out);
    return Reply::json_text(std::move(out));
}

Status register_refine_commands(Dispatcher& d) {
    return d.register_async(
        "vorgang_refine", args(Arg<std::string>{"id"}, Arg<std::string>{"templateId"}),
        [](std::string id, std::string template_id) -> asio::awaitable<Outcome> {
            // The ids are copied into the closure because the job takes them as string views,
            // which need an owner while it runs. The stream state is local to the task, so
            // parallel calls never mix their text.
            auto work = run_blocking([id, template_id] {
                RefineStreamState state{id, {}};
                return refine_vorgang_job(id, template_id, state);
            });
            auto saved = co_await std::move(work);
            if (!saved) co_return std::unexpected(std::move(saved.error()));
            co_return vorgang_json_response(*saved);
        },
        {.ui_action = "entry.refine", .abnormal_end = ErrorCode::E_APP_01});
}

}  // namespace dovar::commands
