/*
 * Turns text into a Url with a state machine that works byte by byte, and writes a Url back as
 * text. parse_url cleans the input with preprocess, then walks it, collecting bytes in a buffer
 * until a delimiter tells which component they form. parse_host gives IPv4, IPv6 and domain hosts
 * one canonical spelling, so different spellings of one address compare equal. Path segments stay
 * in a list inside Parts while dots are resolved, and are joined into Url::path at the end. A base
 * must itself come from parse_url, because its components are copied without another check.
 */
#include "dovar/net/url.hpp"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>
#include <vector>

#include "dovar/common/utf8.hpp"

namespace dovar::net {
namespace {

// ---- Code point classes and percent-encode sets ----------------------------------------

bool is_ascii_alpha(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) noexcept { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char c) noexcept {
    return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
char lower_ascii(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
// Expects a byte that is_ascii_hex has accepted; other bytes give a meaningless number. 'F' is
// lowered to 'f' and gives 5 + 10 = 15.
int hex_value(char c) noexcept {
    if (is_ascii_digit(c)) return c - '0';
    return lower_ascii(c) - 'a' + 10;
}

// Which printable bytes need escaping depends on the component, since each ends at different
// delimiters. '%' is in none of the sets, so escapes already in the input pass through: "%2F"
// stays "%2F" and does not become "%252F".
enum class EncodeSet : std::uint8_t { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

// Bytes >= 0x80 are the UTF-8 bytes of non-ASCII code points: always encoded.
bool in_set(unsigned char c, EncodeSet set) noexcept {
    // Controls and DEL are settled here for every set, so the cases below deal with 0x20 to 0x7E
    // only.
    if (c < 0x20 || c > 0x7E) return true;
    switch (set) {
        case EncodeSet::C0:
            return false;
        case EncodeSet::Fragment:
            return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
        case EncodeSet::Query:
            return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
        case EncodeSet::SpecialQuery:
            return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
        case EncodeSet::Path:
            return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '^' || c == '`' ||
                   c == '{' || c == '}';
        case EncodeSet::Userinfo:
            // Adds the bytes that would split or end the credentials if the URL were parsed again,
            // such as '@', ':' and '/'. The range from '[' to '^' also takes in the backslash and
            // ']'.
            return in_set(c, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
                   (c >= '[' && c <= '^') || c == '|';
    }
    return true;
}

// Works on single bytes, so a character of several UTF-8 bytes gets one escape for each: C3 A9
// becomes "%C3%A9". The parameter has to be unsigned, or the shift could give a negative index
// into kHex.
void append_encoded(std::string& out, unsigned char c, EncodeSet set) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    if (in_set(c, set)) {
        out.push_back('%');
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0x0F]);
    } else {
        out.push_back(static_cast<char>(c));
    }
}

std::string encode(std::string_view in, EncodeSet set) {
    std::string out;
    out.reserve(in.size());
    for (unsigned char c : in) append_encoded(out, c, set);
    return out;
}

// Decodes once, not repeatedly: "%2541" gives "%41", not "A". The result can hold any byte, NUL
// and delimiters included, so it has to be checked after decoding, as parse_host does.
std::string percent_decode(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        // A '%' that two hex digits do not follow is kept as it stands, so "%zz" and a final "%4"
        // come out unchanged.
        if (in[i] == '%' && i + 2 < in.size() && is_ascii_hex(in[i + 1]) && is_ascii_hex(in[i + 2])) {
            out.push_back(static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2])));
            i += 2;
        } else {
            out.push_back(in[i]);
        }
    }
    return out;
}

// Bytes that would make a serialised URL split in another place if a host contained them. '%' is
// left to is_forbidden_domain_char, because an opaque host may carry escapes.
bool is_forbidden_host_char(unsigned char c) noexcept {
    switch (c) {
        case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':': case '<':
        case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
            return true;
        default:
            return false;
    }
}
// Meant for a domain that is already percent-decoded. A '%' still present there was itself
// escaped, as in "a%25b", and makes the host invalid.
bool is_forbidden_domain_char(unsigned char c) noexcept {
    return is_forbidden_host_char(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// These schemes read a backslash as '/', put their hosts through the domain and IPv4 rules, and
// end up with a path of at least "/". "file" is one of them although default_port has no port for
// it.
bool is_special_scheme(std::string_view s) noexcept {
    return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// ---- IPv4 --------------------------------------------------------------------------------

// One part of an IPv4 address in any of the standard's number forms; none on failure.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view in) {
    // An empty part is an error, which is what refuses "1..2".
    if (in.empty()) return std::nullopt;
    int radix = 10;
    if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
        in.remove_prefix(2);
        radix = 16;
    } else if (in.size() >= 2 && in[0] == '0') {
        in.remove_prefix(1);
        // A leading zero means octal: "010" is 8, while "08" fails in the loop below because 8 is
        // no octal digit.
        radix = 8;
    }
    // Only a bare "0x" or "0X" gets here with nothing left, and it counts as zero. A lone "0"
    // stays decimal, since the octal branch needs two characters.
    if (in.empty()) return 0;
    std::uint64_t value = 0;
    for (char c : in) {
        int digit = -1;
        if (radix == 16 && is_ascii_hex(c)) digit = hex_value(c);
        if (radix == 10 && is_ascii_digit(c)) digit = c - '0';
        if (radix == 8 && c >= '0' && c <= '7') digit = c - '0';
        if (digit < 0) return std::nullopt;
        value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
        if (value > 0xFFFFFFFFFFull) value = 0xFFFFFFFFFFull;  // stays too large without overflowing
    }
    return value;
}

// Returns at least one part, so callers may use back() without a check: "" gives one empty part,
// and "a." gives "a" and "". The views point into the caller's text, which must outlive them.
std::vector<std::string_view> split_dots(std::string_view in) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = in.find('.', start);
        parts.push_back(in.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts;
}

bool ends_in_a_number(std::string_view in) {
    auto parts = split_dots(in);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    // Digits alone are enough, even when they form no valid number: "foo.09" must reach parse_ipv4
    // and fail there. The call below adds the hexadecimal forms such as "0x7f".
    if (!last.empty() && std::ranges::all_of(last, is_ascii_digit)) return true;
    return parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view in) {
    auto parts = split_dots(in);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (std::string_view part : parts) {
        auto n = parse_ipv4_number(part);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return std::nullopt;
    }
    const std::size_t n = numbers.size();
    // The last part covers 5 - n bytes: below 256 with four parts, below 2^24 with two, below 2^32
    // with one. The split guarantees n >= 1 and the check above n <= 4, so the shift stays between
    // 8 and 32 and needs the 64-bit type.
    if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - n)))) return std::nullopt;
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < n; ++i) address += numbers[i] << (8 * (3 - i));
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        if (!out.empty()) out.push_back('.');
        out += std::to_string((address >> shift) & 0xFF);
    }
    return out;
}

// ---- IPv6 --------------------------------------------------------------------------------

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in) {
    std::array<std::uint16_t, 8> address{};
    // `piece` is the next slot to fill. A "::" takes one slot itself, and `compress` remembers the
    // slot after it, or -1 while none was seen. Pieces behind the "::" are first stored right
    // after it and moved to the end once their number is known.
    int piece = 0;
    int compress = -1;
    std::size_t p = 0;
    auto at = [&](std::size_t i) -> char { return i < in.size() ? in[i] : '\0'; };
    const auto eof = [&] { return p >= in.size(); };
    if (at(p) == ':') {
        if (at(p + 1) != ':') return std::nullopt;
        p += 2;
        compress = ++piece;
    }
    while (!eof()) {
        // Keeps the writes below inside the array: with eight slots used and input left, as in
        // "1:2:3:4:5:6:7:8:9", the address is too long.
        if (piece == 8) return std::nullopt;
        if (at(p) == ':') {
            // The ':' that ends a piece was consumed with that piece, so another one here
            // completes a "::". A second "::" would leave the lengths of both gaps open, so it
            // fails.
            if (compress != -1) return std::nullopt;
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        while (length < 4 && !eof() && is_ascii_hex(at(p))) {
            value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
            ++p;
            ++length;
        }
        if (!eof() && at(p) == '.') {
            if (length == 0) return std::nullopt;
            p -= static_cast<std::size_t>(length);
            if (piece > 6) return std::nullopt;
            int numbers_seen = 0;
            while (!eof()) {
                int ipv4_piece = -1;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4) {
                        ++p;
                    } else {
                        return std::nullopt;
                    }
                }
                if (eof() || !is_ascii_digit(at(p))) return std::nullopt;
                while (!eof() && is_ascii_digit(at(p))) {
                    const int number = at(p) - '0';
                    if (ipv4_piece == -1) {
                        ipv4_piece = number;
                    } else if (ipv4_piece == 0) {
                        // No digit may follow a leading zero, so "01" is refused here, although
                        // parse_ipv4 would read it as octal.
                        return std::nullopt;
                    } else {
                        ipv4_piece = ipv4_piece * 10 + number;
                    }
                    if (ipv4_piece > 255) return std::nullopt;
                    ++p;
                }
                // Two decimal numbers share one slot: 127 and then 0 give 0x7F00. That is why
                // `piece` moves on after the second and the fourth number.
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return std::nullopt;
            break;
        }
        if (!eof() && at(p) == ':') {
            ++p;
            // An address may not end in a single ':', as "1:" does. "1::" passes, because its
            // second colon is still unread here and starts the compression in the next round.
            if (eof()) return std::nullopt;
        } else if (!eof()) {
            return std::nullopt;
        }
        address[piece] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    if (compress != -1) {
        // Moves the pieces behind the "::" to the end, last one first, which keeps their order.
        // "1::2" is stored as 1 in slot 0 and 2 in slot 2, with compress 2 and piece 3. That makes
        // one swap, of slots 7 and 2, and zeros fill the middle.
        int swaps = piece - compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        // Without a "::" all eight slots must have been given, so an empty address fails here too.
        return std::nullopt;
    }
    return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& a) {
    // The first longest run of two or more zero pieces is compressed.
    int best = -1, best_len = 1;
    for (int i = 0; i < 8;) {
        if (a[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && a[j] == 0) ++j;
        // The strict comparison keeps the first of two equally long runs, and the start value of 1
        // keeps a single zero from being compressed.
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "[";
    bool ignore0 = false;
    for (int i = 0; i < 8; ++i) {
        if (ignore0 && a[i] == 0) continue;
        ignore0 = false;
        if (i == best) {
            // A piece before the run has already written its own ':', so one more completes the
            // "::". At index 0 nothing stands before it and both are needed.
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        std::string piece;
        unsigned v = a[i];
        do {
            piece.insert(piece.begin(), kHex[v & 0xF]);
            v >>= 4;
        } while (v != 0);
        out += piece;
        if (i != 7) out.push_back(':');
    }
    out.push_back(']');
    return out;
}

// ---- Hosts -------------------------------------------------------------------------------

struct IdnaDeleter {
    void operator()(UIDNA* p) const noexcept { uidna_close(p); }
};

// UTS #46 with the standard's options: no hyphen checks, no DNS length
// checks, non-transitional, bidi and joiner rules checked, STD3 rules off.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
    const bool ascii = std::ranges::all_of(domain, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    // Pure ASCII names only need lower-casing, so ICU is left out. An "xn--" label in any letter
    // case takes the long way, because its Punycode has to be validated.
    if (ascii) {
        bool punycode = false;
        for (std::string_view label : split_dots(domain)) {
            if (label.size() >= 4 && lower_ascii(label[0]) == 'x' && lower_ascii(label[1]) == 'n' && label[2] == '-' &&
                label[3] == '-') {
                punycode = true;
            }
        }
        if (!punycode) {
            std::string out = domain;
            for (char& c : out) c = lower_ascii(c);
            return out;
        }
    }
    // Opened once in each thread and closed when the thread ends. If opening fails, the null
    // pointer stays for the life of the thread: names that need ICU fail, while plain ASCII names
    // still work.
    thread_local std::unique_ptr<UIDNA, IdnaDeleter> idna = [] {
        UErrorCode status = U_ZERO_ERROR;
        UIDNA* p = uidna_openUTS46(
            UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
            &status);
        return std::unique_ptr<UIDNA, IdnaDeleter>(U_SUCCESS(status) ? p : nullptr);
    }();
    if (!idna) return std::nullopt;
    std::string out(domain.size() * 4 + 64, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        const int32_t n = uidna_nameToASCII_UTF8(idna.get(), domain.data(), static_cast<int32_t>(domain.size()),
                                                 out.data(), static_cast<int32_t>(out.size()), &info, &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            // On overflow ICU returns the length it needs, so the second and last attempt runs
            // with a buffer of that size.
            out.assign(static_cast<std::size_t>(n) + 1, '\0');
            continue;
        }
        if (U_FAILURE(status)) return std::nullopt;
        // ICU reports faults in the name through info.errors while status still shows success, so
        // both must be checked. The length, hyphen and empty-label errors are masked out to match
        // the options above; whatever remains, such as a bidi or joiner error, rejects the name.
        constexpr std::uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                           UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                           UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
        if ((info.errors & ~kIgnored) != 0) return std::nullopt;
        out.resize(static_cast<std::size_t>(n));
        // Mapping can remove every character, for example from a name made of soft hyphens. This
        // stops such a name from passing as an empty host.
        if (out.empty()) return std::nullopt;
        return out;
    }
    return std::nullopt;
}

std::optional<std::string> parse_opaque_host(std::string_view in) {
    for (unsigned char c : in) {
        if (c != '%' && is_forbidden_host_char(c)) return std::nullopt;
    }
    return encode(in, EncodeSet::C0);
}

std::optional<std::string> parse_host(std::string_view in, bool not_special) {
    if (!in.empty() && in.front() == '[') {
        // A lone "[" ends here as well, since its last byte is not ']'. So the substr below has
        // two brackets to remove.
        if (in.back() != ']') return std::nullopt;
        auto address = parse_ipv6(in.substr(1, in.size() - 2));
        if (!address) return std::nullopt;
        return serialize_ipv6(*address);
    }
    if (not_special) return parse_opaque_host(in);
    const std::string domain = utf8_lossy(percent_decode(in));
    auto ascii = domain_to_ascii(domain);
    if (!ascii) return std::nullopt;
    for (unsigned char c : *ascii) {
        if (is_forbidden_domain_char(c)) return std::nullopt;
    }
    if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
    return ascii;
}

// ---- Paths -------------------------------------------------------------------------------

bool is_windows_drive_letter(std::string_view s, bool normalized) noexcept {
    // With `normalized` set only "C:" counts; otherwise "C|" is accepted as well.
    return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || (!normalized && s[1] == '|'));
}

bool starts_with_windows_drive_letter(std::string_view s) noexcept {
    if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2), false)) return false;
    if (s.size() == 2) return true;
    // The letter must fill a whole segment: "C:/x" and "C|?q" match, "C:x" does not.
    const char c = s[2];
    return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool is_single_dot(std::string_view s) noexcept {
    return s == "." || s == "%2e" || s == "%2E";
}
bool is_double_dot(std::string_view s) noexcept {
    if (s == "..") return true;
    // Only ".%2e", "%2e." and "%2e%2e" are left to match, so a segment of any other length is not
    // copied.
    if (s.size() != 4 && s.size() != 6) return false;
    std::string l(s);
    for (char& c : l) c = lower_ascii(c);
    return l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// While `segments` is in use, url.path stays empty until parse_url joins the list. An opaque path
// is written straight into url.path instead.
struct Parts {
    Url url;
    std::vector<std::string> segments;  // unless opaque
};

void shorten_path(Parts& u) {
    if (u.url.scheme == "file" && u.segments.size() == 1 && is_windows_drive_letter(u.segments[0], true)) return;
    if (!u.segments.empty()) u.segments.pop_back();
}

// Reverses the joining at the end of parse_url: "/a/b/" gives "a", "b" and "". The first character
// is dropped without a look, so a path that is not opaque must be empty or begin with '/'.
std::vector<std::string> split_path(const Url& url) {
    std::vector<std::string> segments;
    if (url.opaque_path || url.path.empty()) return segments;
    std::string_view p = url.path;
    p.remove_prefix(1);
    for (;;) {
        const std::size_t slash = p.find('/');
        segments.emplace_back(p.substr(0, slash));
        if (slash == std::string_view::npos) break;
        p.remove_prefix(slash + 1);
    }
    return segments;
}

enum class State : std::uint8_t {
    SchemeStart,
    Scheme,
    NoScheme,
    SpecialRelativeOrAuthority,
    PathOrAuthority,
    Relative,
    RelativeSlash,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    Authority,
    Host,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
};

// Leading and trailing C0 controls and spaces go; tabs and line breaks
// anywhere go.
std::string preprocess(std::string_view input) {
    std::size_t b = 0, e = input.size();
    while (b < e && static_cast<unsigned char>(input[b]) <= 0x20) ++b;
    while (e > b && static_cast<unsigned char>(input[e - 1]) <= 0x20) --e;
    std::string out;
    out.reserve(e - b);
    for (std::size_t i = b; i < e; ++i) {
        const char c = input[i];
        // Because these bytes go before parsing starts, a scheme broken across two lines is still
        // recognised, and no state has to deal with them.
        if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
    }
    return utf8_lossy(out);
}

}  // namespace

// parse_url also uses this to drop a redundant port: 443 disappears from an https URL but stays in
// an http one.
std::optional<std::uint16_t> default_port(std::string_view scheme) noexcept {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

bool Url::special() const noexcept { return is_special_scheme(scheme); }

std::optional<std::uint16_t> Url::effective_port() const noexcept { return port ? port : default_port(scheme); }

std::string Url::href_without_fragment() const {
    std::string out = scheme + ":";
    if (host) {
        out += "//";
        // A password without a user name still needs this part, written as ":pw@".
        if (!username.empty() || !password.empty()) {
            out += username;
            if (!password.empty()) out += ":" + password;
            out += "@";
        }
        out += *host;
        if (port) out += ":" + std::to_string(*port);
    } else if (!opaque_path && path.size() > 1 && path[0] == '/' && path[1] == '/') {
        // Without a host, a path such as "//x" would be read back as an authority. "foo:/.//x"
        // parses to the path "//x" again, since the "." segment is dropped.
        out += "/.";
    }
    out += path;
    if (query) out += "?" + *query;
    return out;
}

std::string Url::href() const {
    std::string out = href_without_fragment();
    if (fragment) out += "#" + *fragment;
    return out;
}

std::string Url::origin() const {
    // "file" is special but has no origin of its own here, so it shares "null" with the schemes
    // that are not special.
    if (!(scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp") || !host) {
        return "null";
    }
    std::string out = scheme + "://" + *host;
    if (port) out += ":" + std::to_string(*port);
    return out;
}

std::string Url::path_and_query() const {
    // A request target must begin with '/', so an empty path with the query "b" gives "/?b".
    std::string out = path.empty() ? "/" : path;
    if (query) out += "?" + *query;
    return out;
}

std::optional<Url> parse_url(std::string_view raw, const Url* base) {
    const std::string in = preprocess(raw);
    Parts u;
    State state = State::SchemeStart;
    std::string buffer;
    bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
    // Signed, because `p` drops to -1 when a state steps back from the first byte or starts over.
    const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(in.size());
    const auto remaining_starts = [&](std::ptrdiff_t p, char c) { return p + 1 < n && in[p + 1] == c; };
    const auto copy_base_authority = [&] {
        u.url.username = base->username;
        u.url.password = base->password;
        u.url.host = base->host;
        u.url.port = base->port;
    };

    // A state that decides on a byte without consuming it does --p, which the ++p here cancels, so
    // the next state sees the same byte. The end of input is a round of its own, with p == n and c
    // == '\0', in which a state finishes its component. `eof` tells it apart from a NUL byte in
    // the input.
    for (std::ptrdiff_t p = 0;; ++p) {
        const bool eof = p >= n;
        const char c = eof ? '\0' : in[p];
        // Worked out before the state runs, so a state that sets the scheme has to ask again, as
        // Relative does.
        const bool special = is_special_scheme(u.url.scheme);
        switch (state) {
            case State::SchemeStart:
                if (!eof && is_ascii_alpha(c)) {
                    buffer.push_back(lower_ascii(c));
                    state = State::Scheme;
                } else {
                    state = State::NoScheme;
                    --p;
                }
                break;
            case State::Scheme:
                if (!eof && (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.')) {
                    buffer.push_back(lower_ascii(c));
                } else if (!eof && c == ':') {
                    u.url.scheme = buffer;
                    buffer.clear();
                    if (u.url.scheme == "file") {
                        state = State::File;
                    } else if (is_special_scheme(u.url.scheme) && base && base->scheme == u.url.scheme) {
                        state = State::SpecialRelativeOrAuthority;
                    } else if (is_special_scheme(u.url.scheme)) {
                        state = State::SpecialAuthoritySlashes;
                    } else if (remaining_starts(p, '/')) {
                        state = State::PathOrAuthority;
                        ++p;
                    } else {
                        u.url.opaque_path = true;
                        state = State::OpaquePath;
                    }
                } else {
                    buffer.clear();
                    state = State::NoScheme;
                    // There was no scheme after all, as in "a/b:c", so parsing starts over at
                    // index 0 after the loop's ++p.
                    p = -1;
                }
                break;
            case State::NoScheme:
                // Without a base, input lacking a scheme ends here, which is why Relative and
                // RelativeSlash may use `base` without a null check. An opaque base has no
                // segments to resolve against, so only a fragment can be added to it.
                if (!base || (base->opaque_path && c != '#')) return std::nullopt;
                if (base->opaque_path && c == '#') {
                    u.url = *base;
                    u.url.fragment = "";
                    state = State::Fragment;
                } else if (base->scheme != "file") {
                    state = State::Relative;
                    --p;
                } else {
                    state = State::File;
                    --p;
                }
                break;
            case State::SpecialRelativeOrAuthority:
                if (c == '/' && remaining_starts(p, '/')) {
                    state = State::SpecialAuthorityIgnoreSlashes;
                    ++p;
                } else {
                    state = State::Relative;
                    --p;
                }
                break;
            case State::PathOrAuthority:
                if (c == '/') {
                    state = State::Authority;
                } else {
                    state = State::Path;
                    --p;
                }
                break;
            case State::Relative:
                u.url.scheme = base->scheme;
                if (c == '/' || (is_special_scheme(u.url.scheme) && c == '\\')) {
                    state = State::RelativeSlash;
                } else {
                    copy_base_authority();
                    u.segments = split_path(*base);
                    // An empty reference keeps the base's path and query, and "?x" keeps the path.
                    // Any other text drops the query and the last segment below. The base's
                    // fragment is not taken over.
                    u.url.query = base->query;
                    if (c == '?') {
                        u.url.query = "";
                        state = State::Query;
                    } else if (c == '#') {
                        u.url.fragment = "";
                        state = State::Fragment;
                    } else if (!eof) {
                        u.url.query.reset();
                        shorten_path(u);
                        state = State::Path;
                        --p;
                    }
                }
                break;
            case State::RelativeSlash:
                if (special && (c == '/' || c == '\\')) {
                    state = State::SpecialAuthorityIgnoreSlashes;
                } else if (c == '/') {
                    state = State::Authority;
                } else {
                    copy_base_authority();
                    state = State::Path;
                    --p;
                }
                break;
            case State::SpecialAuthoritySlashes:
                state = State::SpecialAuthorityIgnoreSlashes;
                if (c == '/' && remaining_starts(p, '/')) {
                    ++p;
                } else {
                    --p;
                }
                break;
            case State::SpecialAuthorityIgnoreSlashes:
                if (c != '/' && c != '\\') {
                    state = State::Authority;
                    --p;
                }
                break;
            case State::Authority:
                if (!eof && c == '@') {
                    if (at_sign_seen) buffer.insert(0, "%40");
                    at_sign_seen = true;
                    for (unsigned char b : buffer) {
                        if (b == ':' && !password_token_seen) {
                            password_token_seen = true;
                            continue;
                        }
                        append_encoded(password_token_seen ? u.url.password : u.url.username, b, EncodeSet::Userinfo);
                    }
                    buffer.clear();
                } else if (eof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                    if (at_sign_seen && buffer.empty()) return std::nullopt;
                    // The buffer holds host and port, read so far only to find an '@'. Stepping
                    // back over it, plus one for the loop's ++p, lets Host read them from their
                    // first byte.
                    p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
                    buffer.clear();
                    state = State::Host;
                } else {
                    buffer.push_back(c);
                }
                break;
            case State::Host:
                // Colons between brackets belong to an IPv6 address, so "[::1]:80" is split at the
                // last one.
                if (!eof && c == ':' && !inside_brackets) {
                    if (buffer.empty()) return std::nullopt;
                    auto host = parse_host(buffer, !special);
                    if (!host) return std::nullopt;
                    u.url.host = std::move(*host);
                    buffer.clear();
                    state = State::Port;
                } else if (eof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                    --p;
                    if (special && buffer.empty()) return std::nullopt;
                    auto host = parse_host(buffer, !special);
                    if (!host) return std::nullopt;
                    u.url.host = std::move(*host);
                    buffer.clear();
                    state = State::PathStart;
                } else {
                    if (c == '[') inside_brackets = true;
                    if (c == ']') inside_brackets = false;
                    buffer.push_back(c);
                }
                break;
            case State::Port:
                if (!eof && is_ascii_digit(c)) {
                    buffer.push_back(c);
                } else if (eof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                    if (!buffer.empty()) {
                        std::uint32_t port = 0;
                        for (char d : buffer) {
                            port = port * 10 + static_cast<std::uint32_t>(d - '0');
                            // Checked after each digit, so a long run of digits cannot overflow
                            // the 32-bit value. Leading zeros do no harm: "00080" is 80.
                            if (port > 65535) return std::nullopt;
                        }
                        const auto def = default_port(u.url.scheme);
                        if (def && *def == port) {
                            u.url.port.reset();
                        } else {
                            u.url.port = static_cast<std::uint16_t>(port);
                        }
                        buffer.clear();
                    }
                    state = State::PathStart;
                    --p;
                } else {
                    return std::nullopt;
                }
                break;
            case State::File:
                u.url.scheme = "file";
                u.url.host = "";
                if (c == '/' || c == '\\') {
                    state = State::FileSlash;
                } else if (base && base->scheme == "file") {
                    u.url.host = base->host;
                    u.segments = split_path(*base);
                    u.url.query = base->query;
                    if (c == '?') {
                        u.url.query = "";
                        state = State::Query;
                    } else if (c == '#') {
                        u.url.fragment = "";
                        state = State::Fragment;
                    } else if (!eof) {
                        u.url.query.reset();
                        // A reference that starts with a drive letter replaces the whole base
                        // path; other text replaces just its last segment.
                        if (!starts_with_windows_drive_letter(std::string_view(in).substr(static_cast<std::size_t>(p)))) {
                            shorten_path(u);
                        } else {
                            u.segments.clear();
                        }
                        state = State::Path;
                        --p;
                    }
                } else {
                    state = State::Path;
                    --p;
                }
                break;
            case State::FileSlash:
                if (c == '/' || c == '\\') {
                    state = State::FileHost;
                } else {
                    if (base && base->scheme == "file") {
                        u.url.host = base->host;
                        const auto base_segments = split_path(*base);
                        if (!starts_with_windows_drive_letter(std::string_view(in).substr(static_cast<std::size_t>(p))) &&
                            !base_segments.empty() && is_windows_drive_letter(base_segments[0], true)) {
                            u.segments.push_back(base_segments[0]);
                        }
                    }
                    state = State::Path;
                    --p;
                }
                break;
            case State::FileHost:
                if (eof || c == '/' || c == '\\' || c == '?' || c == '#') {
                    --p;
                    if (is_windows_drive_letter(buffer, false)) {
                        state = State::Path;  // the buffer becomes the first segment
                    } else if (buffer.empty()) {
                        u.url.host = "";
                        state = State::PathStart;
                    } else {
                        auto host = parse_host(buffer, false);
                        if (!host) return std::nullopt;
                        u.url.host = *host == "localhost" ? std::string() : std::move(*host);
                        buffer.clear();
                        state = State::PathStart;
                    }
                } else {
                    buffer.push_back(c);
                }
                break;
            case State::PathStart:
                if (special) {
                    state = State::Path;
                    if (c != '/' && c != '\\') --p;
                } else if (c == '?') {
                    u.url.query = "";
                    state = State::Query;
                } else if (c == '#') {
                    u.url.fragment = "";
                    state = State::Fragment;
                } else if (!eof) {
                    state = State::Path;
                    if (c != '/') --p;
                }
                break;
            case State::Path:
                if (eof || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
                    const bool slash = c == '/' || (special && c == '\\');
                    if (is_double_dot(buffer)) {
                        shorten_path(u);
                        // A dot segment at the end of the path leaves an empty segment behind to
                        // keep the final slash: "/a/b/.." becomes "/a/". If a slash follows, the
                        // next segment supplies it.
                        if (!slash) u.segments.emplace_back();
                    } else if (is_single_dot(buffer) && !slash) {
                        u.segments.emplace_back();
                    } else if (!is_single_dot(buffer)) {
                        if (u.url.scheme == "file" && u.segments.empty() && is_windows_drive_letter(buffer, false)) {
                            if (u.url.host && !u.url.host->empty()) u.url.host = "";
                            // Turns "C|" into "C:", the form that shorten_path and FileSlash look
                            // for.
                            buffer[1] = ':';
                        }
                        u.segments.push_back(buffer);
                    }
                    buffer.clear();
                    if (c == '?') {
                        u.url.query = "";
                        state = State::Query;
                    } else if (c == '#') {
                        u.url.fragment = "";
                        state = State::Fragment;
                    }
                } else {
                    // Bytes are encoded on the way into the buffer, but an escape from the input
                    // stays as it was, so the dot checks above have to recognise "%2e" too.
                    append_encoded(buffer, static_cast<unsigned char>(c), EncodeSet::Path);
                }
                break;
            case State::OpaquePath:
                if (c == '?') {
                    u.url.query = "";
                    state = State::Query;
                } else if (c == '#') {
                    u.url.fragment = "";
                    state = State::Fragment;
                } else if (!eof) {
                    append_encoded(u.url.path, static_cast<unsigned char>(c), EncodeSet::C0);
                }
                break;
            case State::Query:
                if (eof || c == '#') {
                    *u.url.query += encode(buffer, special ? EncodeSet::SpecialQuery : EncodeSet::Query);
                    buffer.clear();
                    if (c == '#') {
                        u.url.fragment = "";
                        state = State::Fragment;
                    }
                } else {
                    buffer.push_back(c);
                }
                break;
            case State::Fragment:
                // A further '#' is plain text here: "#a#b" gives the fragment "a#b".
                if (!eof) append_encoded(*u.url.fragment, static_cast<unsigned char>(c), EncodeSet::Fragment);
                break;
        }
        // Tested after the state and not in the loop header: a state that did --p at the end of
        // input gives its successor one more round there.
        if (p >= n) break;
    }

    // Each segment brings its own '/', so one empty segment gives "/" and an empty list gives "".
    // An opaque path is already complete and must not be cleared.
    if (!u.url.opaque_path) {
        u.url.path.clear();
        for (const std::string& s : u.segments) u.url.path += "/" + s;
    }
    return u.url;
}

}  // namespace dovar::net
