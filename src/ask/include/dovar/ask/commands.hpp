#pragma once
// The bodies of the ask commands: sending a question, stopping an answer and
// the chat's status. The command layer registers them (ask_commands).

#include <cstdint>
#include <optional>
#include <string>

#include "dovar/ask/store.hpp"
#include "dovar/common/clock.hpp"
#include "dovar/common/error.hpp"

namespace dovar::ask {

inline constexpr std::size_t kQuestionMaxChars = 2000;
inline constexpr std::size_t kTitleMaxChars = 60;

struct SendRequest {
    std::optional<std::string> conversationId;  // none: a new conversation
    std::string text;
    Scope scope;
};

struct SendReply {
    std::string conversationId;
    std::string messageId;
};

// Line breaks normalised, trimmed, at most 2000 characters.
std::string clean_question(std::string_view text);
// Line feeds as spaces, cut to 60 characters at a word boundary.
std::string conversation_title(std::string_view question);

// Stores the question and starts the answer; the busy check and the
// registration are one step, and every later failure takes the entry back.
Result<SendReply> send_question(const SendRequest& request, const Clock& clock = system_clock());
// Raises the conversation's cancel flag when an answer runs there.
void stop_answer(std::string_view conversation_id);

struct UnlockModel {
    std::string id;
    std::string name;
    std::uint64_t sizeBytes = 0;
    bool installed = false;
};

struct AskStatus {
    std::optional<std::string> modelId;
    std::optional<std::string> modelName;
    std::optional<UnlockModel> unlockModel;
    bool strictOffline = false;
    Feedback feedback;
};

AskStatus ask_status();

std::string write_send_reply_json(const SendReply& reply);
// {"available","modelId","modelName","unlockModel","strictOffline","feedback"}
std::string write_ask_status_json(const AskStatus& status);

}  // namespace dovar::ask
