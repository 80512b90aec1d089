#include <security/pam_appl.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "dovar/common/channel.hpp"
#include "dovar/platform/owner_auth.hpp"
#include "password_entry.h"

namespace dovar::platform {
namespace {

std::mutex g_mutex;
std::shared_ptr<PasswordPrompt> g_prompt;
std::shared_ptr<OwnerAuth> g_auth;

// What the conversation answers: the one password, once.
struct Conversation {
    const SecureString* password = nullptr;
    bool used = false;
};

void free_responses(pam_response* responses, int count) {
    if (responses == nullptr) return;
    for (int i = 0; i < count; ++i) {
        if (char* text = responses[i].resp) {
            secure_zero(text, std::strlen(text));
            std::free(text);
        }
    }
    std::free(responses);
}

// PAM frees the responses with free(); the copy of the password handed over
// here becomes PAM's, which zeroes it when it drops the reply.
int converse(int count, const pam_message** messages, pam_response** out, void* data) {
    auto* conversation = static_cast<Conversation*>(data);
    if (count <= 0 || count > PAM_MAX_NUM_MSG || conversation == nullptr) return PAM_CONV_ERR;
    auto* responses = static_cast<pam_response*>(std::calloc(static_cast<std::size_t>(count), sizeof(pam_response)));
    if (responses == nullptr) return PAM_BUF_ERR;
    for (int i = 0; i < count; ++i) {
        switch (messages[i]->msg_style) {
        case PAM_PROMPT_ECHO_OFF:
            // One attempt per prompt: a second hidden question is not answered.
            if (conversation->used || conversation->password == nullptr) {
                free_responses(responses, count);
                return PAM_CONV_ERR;
            }
            conversation->used = true;
            responses[i].resp = strdup(conversation->password->c_str());
            if (responses[i].resp == nullptr) {
                free_responses(responses, count);
                return PAM_BUF_ERR;
            }
            break;
        case PAM_ERROR_MSG:
        case PAM_TEXT_INFO:
            break;
        default:  // the user is known; nothing is typed in the clear
            free_responses(responses, count);
            return PAM_CONV_ERR;
        }
    }
    *out = responses;
    return PAM_SUCCESS;
}

class PamOwnerAuth final : public OwnerAuth {
public:
    explicit PamOwnerAuth(PamOwnerAuthOptions options) : options_(std::move(options)) {
        if (options_.clock == nullptr) options_.clock = &system_clock();
    }

    bool available() override {
        if (!password_prompt()) return false;
        const auto user = own_user_name();
        if (!user) return false;
        Conversation conversation;
        const pam_conv conv{converse, &conversation};
        pam_handle_t* handle = nullptr;
        const int rc = pam_start(options_.service.c_str(), user->c_str(), &conv, &handle);
        if (handle != nullptr) pam_end(handle, rc);
        return rc == PAM_SUCCESS;
    }

    Status authenticate(std::string_view reason, MonotonicTime deadline) override {
        const auto prompt = password_prompt();
        const auto user = own_user_name();
        if (!prompt || !user) return fail(ErrorCode::E_LOCK_03);
        Conversation conversation;
        const pam_conv conv{converse, &conversation};
        pam_handle_t* handle = nullptr;
        int rc = pam_start(options_.service.c_str(), user->c_str(), &conv, &handle);
        if (rc != PAM_SUCCESS) {
            if (handle != nullptr) pam_end(handle, rc);
            return fail(ErrorCode::E_LOCK_03);
        }

        auto password = ask_password(*prompt, reason, deadline, *options_.clock);
        if (!password) {
            pam_end(handle, PAM_ABORT);
            return fail(ErrorCode::E_LOCK_02);
        }
        conversation.password = &*password;
        rc = pam_authenticate(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
        if (rc == PAM_SUCCESS) rc = pam_acct_mgmt(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
        pam_end(handle, rc);
        conversation.password = nullptr;
        password->clear();
        if (rc != PAM_SUCCESS) return fail(ErrorCode::E_LOCK_02);
        return {};
    }

private:
    PamOwnerAuthOptions options_;
};

}  // namespace

void install_password_prompt(std::shared_ptr<PasswordPrompt> prompt) {
    std::lock_guard lock(g_mutex);
    g_prompt = std::move(prompt);
}

std::shared_ptr<PasswordPrompt> password_prompt() {
    std::lock_guard lock(g_mutex);
    return g_prompt;
}

std::optional<SecureString> ask_password(PasswordPrompt& prompt, std::string_view reason, MonotonicTime deadline,
                                         const Clock& clock) {
    auto [tx, rx] = make_channel<std::optional<SecureString>>();
    prompt.ask(reason, deadline, [tx = std::move(tx)](std::optional<SecureString> password) {
        tx.send(std::move(password));
    });
    // On the system clock the deadline is a steady_clock instant and can be
    // waited for directly; another clock is followed in short slices.
    const bool steady = dynamic_cast<const SystemClock*>(&clock) != nullptr;
    for (;;) {
        const MonotonicTime now = clock.monotonic();
        if (now >= deadline) {
            auto late = rx.try_recv();
            if (late) return std::move(*late);
            return std::nullopt;
        }
        auto wait = deadline - now;
        if (!steady) wait = std::min<decltype(wait)>(wait, std::chrono::milliseconds(2));
        auto reply = rx.recv_until(std::chrono::steady_clock::now() + wait);
        if (reply) return std::move(*reply);
        if (reply.error() == RecvError::Closed) return std::nullopt;
    }
}

std::optional<std::string> own_user_name() {
    auto entry = detail::own_password_entry();
    if (!entry || entry->name.empty()) return std::nullopt;
    return std::move(entry->name);
}

std::shared_ptr<OwnerAuth> make_pam_owner_auth(PamOwnerAuthOptions options) {
    return std::make_shared<PamOwnerAuth>(std::move(options));
}

std::shared_ptr<OwnerAuth> owner_auth() {
    std::lock_guard lock(g_mutex);
    if (!g_auth) g_auth = make_pam_owner_auth();
    return g_auth;
}

void install_owner_auth(std::shared_ptr<OwnerAuth> auth) {
    std::lock_guard lock(g_mutex);
    g_auth = std::move(auth);
}

}  // namespace dovar::platform
