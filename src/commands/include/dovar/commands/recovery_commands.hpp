#pragma once
// Showing, confirming and printing the recovery words; joining the vault
// with them and renewing them.

#include <cstdint>
#include <functional>
#include <vector>
#include <string>

#include "dovar/commands/dispatch.hpp"
#include "dovar/common/json_record.hpp"
#include "dovar/common/json_secure.hpp"

namespace dovar::commands {

// One typed word of the confirmation, at its 1-based position.
struct RecoveryAnswer {
    std::uint64_t index = 0;
    SecureString word;
};
constexpr auto json_record(std::type_identity<RecoveryAnswer>) {
    using namespace dovar::json;
    return record("RecoveryAnswer", field("index", &RecoveryAnswer::index), field("word", &RecoveryAnswer::word));
}

// The words of the stored recovery key, or null.
Outcome sync_recovery_words();
// True when every answer matches (or no recovery key is stored); a match
// removes the recovery key from this device.
Outcome sync_recovery_check(const std::vector<RecoveryAnswer>& answers);

// Run after a confirmation changed the keys; the status event, once sync
// status exists.
void set_recovery_confirmed_hook(std::function<void()> hook);

Status register_recovery_commands(Dispatcher& dispatcher);

}  // namespace dovar::commands
