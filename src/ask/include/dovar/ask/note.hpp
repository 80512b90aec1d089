#pragma once
// An answer kept as a knowledge document: a Markdown note with the question
// as heading, the answer, its sources and the AI mark.

#include <string>
#include <string_view>

#include "dovar/ask/store.hpp"
#include "dovar/common/error.hpp"
#include "dovar/knowledge/source_status.hpp"

namespace dovar::ask {

inline constexpr std::size_t kNoteHeadingMaxChars = 120;

// ", " and the start as h:mm:ss from an hour on, else mm:ss (whole seconds,
// negative and NaN as 0); else ", " and the heading; else nothing.
std::string note_source_detail(const AskSource& source);

// The note's Markdown for the answer and the question it answers.
std::string build_note_body(std::string_view question, const Message& answer);

// Saves the answer `message_id` of the conversation as a document, or finds
// the imported document with the same content; queued for the worker while
// it is on; "knowledge-changed" either way. E-DATA-01 for a missing,
// failed, locked or user message.
Result<knowledge::DocumentListItem> save_answer_note(std::string_view conversation_id, std::string_view message_id);

}  // namespace dovar::ask
