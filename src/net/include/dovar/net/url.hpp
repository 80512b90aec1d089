#pragma once
// URLs as browsers read them: the part of the WHATWG URL Standard that the
// network guard, the redirects and the cloud address need. One parser serves
// the guard and the connection, so the host that was judged is the host that
// is reached.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dovar::net {

struct Url {
    std::string scheme;    // lower-case, without ":"
    std::string username;  // percent-encoded, empty when none
    std::string password;  // percent-encoded, empty when none
    // The serialised host: a lower-case ASCII domain, dotted-decimal IPv4,
    // "[…]" IPv6 or an opaque host; "" for an empty host, none without one.
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;  // none when absent or the scheme's default
    std::string path;                   // "/a/b", or the opaque path ("a@b" of "mailto:a@b")
    bool opaque_path = false;
    std::optional<std::string> query;     // without "?"; "" differs from none
    std::optional<std::string> fragment;  // without "#"

    bool special() const noexcept;
    // The port in effect: the explicit one, else the scheme's default, else none.
    std::optional<std::uint16_t> effective_port() const noexcept;
    std::string href() const;
    // The same without the fragment: what goes on the wire.
    std::string href_without_fragment() const;
    // "scheme://host[:port]" for http, https, ws, wss and ftp; "null" otherwise.
    std::string origin() const;
    // The path and query as an HTTP request target ("/a?b").
    std::string path_and_query() const;

    bool operator==(const Url&) const = default;
};

// The default port of a special scheme ("http" 80 …), none for others.
std::optional<std::uint16_t> default_port(std::string_view scheme) noexcept;

// Parses `input` on its own (base none) or against `base` (a relative
// Location). None when the standard's parser returns failure.
std::optional<Url> parse_url(std::string_view input, const Url* base = nullptr);

}  // namespace dovar::net
