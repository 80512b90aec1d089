#pragma once
// A stand-in for the cloud service on the loopback test server: the token
// and revoke endpoints with default answers, any API route a test scripts,
// and checks of the request signatures and refresh proofs against the
// installation key kept in the in-memory secret store.
//
// While it lives, DOVAR_CLOUD_BASE points at it and the proxy variables are
// unset; both are restored when it goes.

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "loopback_server.h"

namespace dovar::test_support {

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// An application/x-www-form-urlencoded text as its pairs, in order, decoded.
FormPairs parse_form(std::string_view body);
// The first value of a name, if any.
std::optional<std::string> form_value(const FormPairs& form, std::string_view name);

class FakeCloud {
public:
    // `set_environment` false: another fake (a redirect target) that leaves
    // DOVAR_CLOUD_BASE alone.
    // `options`: the server's (more threads for long-lived streams).
    explicit FakeCloud(bool set_environment = true, LoopbackServerOptions options = {});
    ~FakeCloud();
    FakeCloud(const FakeCloud&) = delete;
    FakeCloud& operator=(const FakeCloud&) = delete;

    LoopbackServer& server() noexcept { return server_; }
    std::string base_url() const { return server_.base_url(); }

    // The default "/oauth/token" answers a refresh grant whose proof
    // verifies with "access-<n>", "refresh-<n>" (n counting from 1), this
    // device id and scope, and 3600 s; any other form gets 400 invalid_grant.
    // Scripting the route through server() replaces it.
    void use_default_token_route();
    std::string device_id = "device-1";
    std::string scope = "sync profile";
    std::uint64_t expires_in = 3600;

    std::vector<LoggedRequest> requests() const { return server_.requests(); }
    std::size_t count(std::string_view path) const;

    // The installation's Ed25519 public key, from the seed in the secret store.
    std::optional<std::array<std::uint8_t, 32>> public_key() const;
    // The text is signed by the installation key (signature base64url).
    bool verify(std::string_view text, std::string_view signature) const;
    // The request's x-dovar-signature over its method, raw target, body and
    // x-dovar-timestamp.
    bool verify_request(const LoggedRequest& request) const;
    // A refresh form's device_proof over its refresh_token and device_proof_ts.
    bool verify_refresh_proof(const FormPairs& form) const;

private:
    LoopbackServer server_;
    bool set_environment_;
    std::optional<std::string> saved_base_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_proxies_;
    std::atomic<int> issued_{0};
};

}  // namespace dovar::test_support
