#pragma once
// One answer of the chat, on its own "dovar-ask" thread: the follow-up
// rewrite, the dossier overview, retrieval of up to 8 numbered passages
// within the conversation's scope, the prompt, the streamed generation
// ("ask-token" events), the checks of the answer, and storing it.
// Generation goes through llm::generator() and retrieval through
// search::search(), so tests can script both.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dovar/ask/store.hpp"
#include "dovar/common/clock.hpp"
#include "dovar/common/error.hpp"
#include "dovar/search/hybrid.hpp"

namespace dovar::ask {

struct AskJob {
    std::string conversation_id;
    std::string message_id;
    std::filesystem::path model_path;
    std::vector<Message> history;  // before this question, locked answers marked
    std::string question;
    Scope scope;
    CancelFlag cancel;
};

struct AnswerOutcome {
    std::string text;
    std::vector<AskSource> sources;
    MessageState state = MessageState::Done;
};

// Called with the whole answer text so far after every generated piece.
using TokenSink = std::function<void(std::string_view)>;

// The fixed texts of one language.
struct AskTexts {
    std::string_view nothing_found;
    std::string_view no_citation_note;
    std::string_view instruction_notice;  // "{}" takes the flagged numbers
    std::string_view request_label;
    std::string_view user_label;
    std::string_view answer_label;
    std::string_view sources_header;
    std::string_view time_prefix;
    std::string_view speaker_label;
    std::string_view rewrite_system;
    std::string_view rewrite_question;  // "{}" takes the question
    std::string_view answer_system;     // "{}" takes the nothing-found text
    std::string_view question_line;     // "{}" takes the question
    std::string_view question_rule;
    std::string_view overview_header;  // "{}" takes the node's label
};
const AskTexts& ask_texts(bool german);

// The rewrite of a follow-up question, or the question as asked. `clock`
// gives the 20-second deadline.
std::string rewrite_question(const std::filesystem::path& model_path, const std::vector<Message>& history,
                             std::string_view question, bool german, const CancelFlag& cancel,
                             const Clock& clock = system_clock());

// "[n] »title« · date · at 4:05 · heading · Speaker: name", dates in local time.
std::string source_header(std::size_t number, const search::SearchHit& hit, bool german);

// Steps 1 to 6 of an answer: everything before storing it.
Result<AnswerOutcome> answer_question(const std::filesystem::path& model_path, const std::vector<Message>& history,
                                      std::string_view question, const Scope& scope, bool german,
                                      const CancelFlag& cancel, const TokenSink& sink,
                                      const Clock& clock = system_clock());

// "ask-token" to every window, unless the app is locked.
void emit_ask_token(std::string_view conversation_id, std::string_view message_id, std::string_view text, bool done,
                    const std::vector<AskSource>& sources, MessageState state);

// The body of "dovar-ask": the answer, its diagnostics step, storing it and
// the final event. The registry entry goes once the answer is stored.
void run_answer_thread(AskJob job, const Clock& clock = system_clock());

// Starts "dovar-ask" detached; false when no thread could be made.
bool start_answer_thread(AskJob job, const Clock& clock = system_clock());

}  // namespace dovar::ask
