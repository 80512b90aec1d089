#pragma once
// The app lock's password prompt on the desktop shell: a modal "Dovar Ziror"
// dialog with the reason text, a hidden entry, OK and Cancel.

#include <memory>
#include <string_view>

#include "dovar/platform/owner_auth.hpp"

namespace dovar::shell::gtk {

class GtkShell;

// The window role of the dialog, for window managers and checks.
inline constexpr std::string_view kPasswordDialogRole = "dovar-password";

// Shows each request on the shell's main thread, transient for the main window
// while that is visible, and closes it at the deadline. The typed text is
// moved into a zeroing buffer and the entry cleared. When the shell has gone
// or its loop no longer takes work, the reply is dropped (read as a cancel).
std::shared_ptr<platform::PasswordPrompt> make_password_prompt(std::weak_ptr<GtkShell> shell);

}  // namespace dovar::shell::gtk
