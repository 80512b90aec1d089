#pragma once
// vorgang_refine: one recording refined with one template on request, the
// text streamed to the web views while the model writes it, the entry stored
// in the recording and the whole recording answered.

#include <string>
#include <string_view>

#include "dovar/commands/dispatch.hpp"
#include "dovar/common/clock.hpp"
#include "dovar/common/error.hpp"
#include "dovar/library/vorgang.hpp"

namespace dovar::commands {

// What one call has streamed so far.
struct RefineStreamState {
    std::string recording_id;
    std::string text;  // every piece so far
};

// Appends the piece and sends "vorgang-token" {id, "refined", whole text};
// no throttle, send failures dropped.
void stream_refine_piece(RefineStreamState& state, std::string_view piece);

// Load, template, context, model file ("llm-quality", else "llm-fast"),
// streamed refinement; then the entry goes into a freshly loaded copy, which
// is saved and returned. Any failure leaves the record as it was. Blocking:
// runs on the blocking pool.
Result<Vorgang> refine_vorgang_job(std::string_view id, std::string_view template_id, RefineStreamState& state,
                                   const Clock& clock = system_clock());

// A recording's command answer: its whole JSON object.
Outcome vorgang_json_response(const Vorgang& vorgang);

Status register_refine_commands(Dispatcher& dispatcher);

}  // namespace dovar::commands
