#pragma once
// application/x-www-form-urlencoded bodies and queries, as the URL Standard
// serialises them. The token and revoke forms carry a refresh token, so the
// buffer zeroes itself.

#include <string_view>
#include <utility>
#include <span>

#include "dovar/common/secure.hpp"

namespace dovar::account {

using FormField = std::pair<std::string_view, std::string_view>;

// ASCII alphanumerics and "*-._" stay, a space becomes "+", every other byte
// is "%XX" in upper-case hex.
void append_form_component(SecureBytes& out, std::string_view bytes);

// name=value pairs joined by "&", in the order given.
SecureBytes encode_form(std::span<const FormField> fields);

}  // namespace dovar::account
