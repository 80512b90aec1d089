#pragma once
// The knowledge commands: "knowledge_related".

#include "dovar/commands/dispatch.hpp"
#include "dovar/common/error.hpp"

namespace dovar::commands {

Status register_knowledge_commands(Dispatcher& d);

}  // namespace dovar::commands
