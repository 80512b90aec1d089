#pragma once
// The ask commands: ask_send, ask_stop, ask_status and the conversation
// commands ask_conversations, ask_conversation, ask_delete and ask_rate. The
// bodies live in the ask area; only ask_stop runs synchronously.

#include "dovar/common/error.hpp"

namespace dovar::commands {

class Dispatcher;

Status register_ask_commands(Dispatcher& dispatcher);

}  // namespace dovar::commands
