#pragma once
// The answer of every command that returns a recording: the whole record as
// the record file holds it, or the error.

#include "dovar/commands/dispatch.hpp"
#include "dovar/library/vorgang.hpp"

namespace dovar::commands {

Outcome respond_with_vorgang(const Result<Vorgang>& vorgang);

}  // namespace dovar::commands
