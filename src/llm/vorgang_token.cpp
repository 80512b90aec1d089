/*
 * Sends the growing text of a Vorgang field to the app as JSON events. A stream collects pieces
 * and passes the whole text so far to emit_vorgang_token, at most once per interval.
 */
#include "dovar/llm/vorgang_token.hpp"

#include <utility>

#include "dovar/common/json_writer.hpp"

namespace dovar::llm {

std::string vorgang_token_payload(std::string_view id, std::string_view field, std::string_view text) {
    std::string payload;
    json::Writer<std::string> w(payload);
    w.begin_object();
    w.key("id");
    w.string(id);
    w.key("field");
    w.string(field);
    w.key("text");
    w.string(text);
    w.end_object();
    return payload;
}

void emit_vorgang_token(platform::AppHandle& app, std::string_view id, std::string_view field,
                        std::string_view text) {
    app.emit_all(kVorgangTokenEvent, vorgang_token_payload(id, field, text));
}

void emit_vorgang_token(std::string_view id, std::string_view field, std::string_view text) {
    // Without an app handle the event is dropped silently.
    if (const auto app = platform::app_handle()) emit_vorgang_token(*app, id, field, text);
}

// The clock is held by pointer and must outlive the stream. The interval starts at construction,
// so an early first piece is held back.
VorgangTokenStream::VorgangTokenStream(std::string recording_id, std::string field, const Clock& clock)
    : recording_id_(std::move(recording_id)),
      field_(std::move(field)),
      clock_(&clock),
      last_emission_(clock.monotonic()) {}

void VorgangTokenStream::on_piece(std::string_view piece) {
    text_.append(piece);
    const MonotonicTime now = clock_->monotonic();
    // A piece inside the interval stays in text_ and goes out with a later emission.
    if (now < last_emission_ || now - last_emission_ <= kVorgangTokenInterval) return;
    // Without a handle nothing is sent, but the interval still restarts.
    emit_vorgang_token(recording_id_, field_, text_);
    last_emission_ = now;
}

void stream_summary_piece(VorgangTokenStream& stream, std::string_view piece) { stream.on_piece(piece); }

}  // namespace dovar::llm
