#pragma once
// The "vorgang-token" event: the whole reply a model has written so far for
// one field of a recording ("summary" while a summary streams, "refined"
// while the refine command runs), and the throttle that keeps a fast model
// from flooding the web views. Each event carries the whole text, so a
// skipped or lost event loses nothing.

#include <chrono>
#include <string>
#include <string_view>

#include "dovar/common/clock.hpp"
#include "dovar/platform/app_handle.hpp"

namespace dovar::llm {

inline constexpr std::string_view kVorgangTokenEvent = "vorgang-token";
inline constexpr std::string_view kSummaryField = "summary";
inline constexpr std::string_view kRefinedField = "refined";
// A throttled stream sends again only when more than this has passed.
inline constexpr std::chrono::milliseconds kVorgangTokenInterval{80};

// {"id": id, "field": field, "text": text}, compact, keys in this order.
std::string vorgang_token_payload(std::string_view id, std::string_view field, std::string_view text);

// Sends the event to every web view through `app`; delivery failures are
// the shell's and are dropped.
void emit_vorgang_token(platform::AppHandle& app, std::string_view id, std::string_view field,
                        std::string_view text);
// The same through the installed application handle; nothing without one.
void emit_vorgang_token(std::string_view id, std::string_view field, std::string_view text);

// The stream state of one generation: the reply so far and when it was last
// sent. The interval starts at construction (the start of the step), so the
// first event goes out only once the interval has passed.
class VorgangTokenStream {
public:
    explicit VorgangTokenStream(std::string recording_id, std::string field = std::string(kSummaryField),
                                const Clock& clock = system_clock());

    // Appends the piece; sends the whole text when more than 80 ms have
    // passed since the last event (or the start). A clock that went back
    // counts as not measurable and sends nothing.
    void on_piece(std::string_view piece);

    const std::string& text() const noexcept { return text_; }
    const std::string& recording_id() const noexcept { return recording_id_; }

private:
    std::string recording_id_;
    std::string field_;
    std::string text_;
    const Clock* clock_;
    MonotonicTime last_emission_;
};

// The piece callback of a summary generation: `stream.on_piece(piece)`.
void stream_summary_piece(VorgangTokenStream& stream, std::string_view piece);

}  // namespace dovar::llm
