#pragma once
// The account commands: sign-in and sign-out, the account view and its
// notices, the device list and its mutations, the web app's pages.

#include "dovar/account/account_state.hpp"
#include "dovar/commands/dispatch.hpp"
#include "dovar/common/error.hpp"

namespace dovar::commands {

// The pages of the web app that `account_open_web` opens.
inline constexpr std::string_view kAccountWebPages[] = {"data", "activity", "security", "devices", "profile"};

// The answer of a command that ends with the account view: the view's JSON,
// or the error unchanged.
Outcome respond_account_status(Result<account::AccountStatus> result);

Status register_account_commands(Dispatcher& dispatcher);

}  // namespace dovar::commands
