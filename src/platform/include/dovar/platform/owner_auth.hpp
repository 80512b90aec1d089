#pragma once
// Owner authentication for the app lock: the user's own login password,
// asked for by a native dialog of the shell and checked through PAM. The
// password never passes through the web view or a command argument.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dovar/common/clock.hpp"
#include "dovar/common/error.hpp"
#include "dovar/common/secure.hpp"

namespace dovar::platform {

// The PAM service; without a file of that name Debian falls back to
// "/etc/pam.d/other".
inline constexpr std::string_view kOwnerAuthService = "dovar-voice";
// How long one prompt waits for its answer.
inline constexpr std::chrono::seconds kOwnerAuthTimeout{180};

// The shell's modal password dialog.
class PasswordPrompt {
public:
    // The entered password, or nothing when the user cancelled.
    using Reply = std::function<void(std::optional<SecureString>)>;

    virtual ~PasswordPrompt() = default;

    // Shows the dialog with `reason` and returns at once; `reply` is called
    // at most once, from any thread. The dialog closes itself when `deadline`
    // (monotonic) has passed; a reply made after that goes nowhere.
    virtual void ask(std::string_view reason, MonotonicTime deadline, Reply reply) = 0;
};

void install_password_prompt(std::shared_ptr<PasswordPrompt> prompt);
std::shared_ptr<PasswordPrompt> password_prompt();

class OwnerAuth {
public:
    virtual ~OwnerAuth() = default;

    // Authentication can be asked for now.
    virtual bool available() = 0;
    // One attempt: nothing on success; E-LOCK-03 when not available;
    // E-LOCK-02 when the owner cancelled, gave a wrong password or did not
    // answer before `deadline` (monotonic). Blocks until then.
    virtual Status authenticate(std::string_view reason, MonotonicTime deadline) = 0;
};

// Asks `prompt` and waits for its reply until `deadline` on `clock`: the
// password, or nothing after a cancel, a dropped reply or the deadline.
std::optional<SecureString> ask_password(PasswordPrompt& prompt, std::string_view reason, MonotonicTime deadline,
                                         const Clock& clock = system_clock());

// The name of the process's own account from the password database
// (getpwuid(getuid())), never from the environment.
std::optional<std::string> own_user_name();

struct PamOwnerAuthOptions {
    std::string service = std::string(kOwnerAuthService);
    const Clock* clock = &system_clock();  // the deadline's clock
};

// Available when a prompt is installed and pam_start succeeds for the
// service and the process's own user; runs pam_authenticate, then
// pam_acct_mgmt, answering the module's one hidden prompt with the password.
std::shared_ptr<OwnerAuth> make_pam_owner_auth(PamOwnerAuthOptions options = {});

// The process-wide authentication: the PAM one unless another was installed
// before first use (tests, or nullptr to go back to PAM).
std::shared_ptr<OwnerAuth> owner_auth();
void install_owner_auth(std::shared_ptr<OwnerAuth> auth);

}  // namespace dovar::platform
