#include "dovar/account/form.hpp"

namespace dovar::account {

namespace {

bool kept_as_is(unsigned char c) noexcept {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '*' || c == '-' ||
           c == '.' || c == '_';
}

}  // namespace

void append_form_component(SecureBytes& out, std::string_view bytes) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if (kept_as_is(c)) {
            out.push_back(c);
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(static_cast<std::uint8_t>(kHex[c >> 4]));
            out.push_back(static_cast<std::uint8_t>(kHex[c & 0x0f]));
        }
    }
}

SecureBytes encode_form(std::span<const FormField> fields) {
    std::size_t estimate = 0;
    for (const auto& [name, value] : fields) estimate += 3 * (name.size() + value.size()) + 2;
    SecureBytes out;
    // One allocation up front, so no partly written copy is left behind unzeroed
    // by a growth step (the allocator zeroes, but fewer copies is still better).
    out.reserve(estimate);
    bool first = true;
    for (const auto& [name, value] : fields) {
        if (!first) out.push_back('&');
        first = false;
        append_form_component(out, name);
        out.push_back('=');
        append_form_component(out, value);
    }
    return out;
}

}  // namespace dovar::account
