#include "dovar/common/uuid.hpp"

#include "dovar/common/random.hpp"

namespace dovar {
namespace {

int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// 32 hex digits, with hyphens at the four fixed places when hyphenated.
std::optional<Uuid> parse_digits(std::string_view s, bool hyphenated) noexcept {
    if (s.size() != (hyphenated ? 36u : 32u)) return std::nullopt;
    Uuid u;
    std::size_t pos = 0;
    for (std::size_t i = 0; i < 16; ++i) {
        if (hyphenated && (i == 4 || i == 6 || i == 8 || i == 10)) {
            if (s[pos] != '-') return std::nullopt;
            ++pos;
        }
        const int hi = hex_value(s[pos]);
        const int lo = hex_value(s[pos + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        u.bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
        pos += 2;
    }
    return u;
}

bool iequals_ascii(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != b[i]) return false;
    }
    return true;
}

void set_version_and_variant(Uuid& u, unsigned version) noexcept {
    u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0F) | (version << 4));
    u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3F) | 0x80);
}

constexpr unsigned kCounterBits = 42;
constexpr std::uint64_t kCounterLimit = std::uint64_t{1} << kCounterBits;
constexpr std::uint64_t kTimestampMask = (std::uint64_t{1} << 48) - 1;

// The top counter bit starts clear so that a fresh millisecond leaves room
// for at least 2^41 further ids before it rolls over.
std::uint64_t fresh_counter() noexcept { return random_u64() & ((kCounterLimit >> 1) - 1); }

}  // namespace

std::string Uuid::to_string() const {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(kDigits[bytes[i] >> 4]);
        out.push_back(kDigits[bytes[i] & 0x0F]);
    }
    return out;
}

bool same_record_id(std::string_view stored, std::string_view wanted) noexcept {
    const auto a = parse_uuid(stored, UuidForms::all());
    const auto b = parse_uuid(wanted, UuidForms::all());
    if (a && b) return *a == *b;
    return !a && !b && stored == wanted;
}

std::optional<Uuid> parse_uuid(std::string_view s, UuidForms accepted) noexcept {
    switch (s.size()) {
        case 32:
            if (accepted.has(UuidForm::Simple)) return parse_digits(s, false);
            break;
        case 36:
            if (accepted.has(UuidForm::Hyphenated)) return parse_digits(s, true);
            break;
        case 38:
            if (accepted.has(UuidForm::Braced) && s.front() == '{' && s.back() == '}') {
                return parse_digits(s.substr(1, 36), true);
            }
            break;
        case 45:
            if (accepted.has(UuidForm::Urn) && iequals_ascii(s.substr(0, 9), "urn:uuid:")) {
                return parse_digits(s.substr(9), true);
            }
            break;
        default:
            break;
    }
    return std::nullopt;
}

Uuid uuid_v4() noexcept {
    Uuid u;
    random_bytes(std::span<std::uint8_t>(u.bytes));
    set_version_and_variant(u, 4);
    return u;
}

Uuid UuidV7Generator::next() {
    const std::uint64_t now = clock_->now_ms() & kTimestampMask;
    std::uint64_t ms;
    std::uint64_t counter;
    {
        std::lock_guard lock(mutex_);
        if (!started_ || now > last_ms_) {
            started_ = true;
            last_ms_ = now;
            counter_ = fresh_counter();
        } else if (++counter_ == kCounterLimit) {
            last_ms_ = (last_ms_ + 1) & kTimestampMask;
            counter_ = fresh_counter();
        }
        ms = last_ms_;
        counter = counter_;
    }

    Uuid u;
    for (int i = 0; i < 6; ++i) u.bytes[i] = static_cast<std::uint8_t>(ms >> (40 - 8 * i));
    // 12 counter bits in rand_a, the other 30 at the top of rand_b.
    u.bytes[6] = static_cast<std::uint8_t>(counter >> 38);
    u.bytes[7] = static_cast<std::uint8_t>(counter >> 30);
    u.bytes[8] = static_cast<std::uint8_t>(counter >> 24);
    u.bytes[9] = static_cast<std::uint8_t>(counter >> 16);
    u.bytes[10] = static_cast<std::uint8_t>(counter >> 8);
    u.bytes[11] = static_cast<std::uint8_t>(counter);
    const std::uint32_t tail = random_u32();
    for (int i = 0; i < 4; ++i) u.bytes[12 + i] = static_cast<std::uint8_t>(tail >> (24 - 8 * i));
    set_version_and_variant(u, 7);
    return u;
}

Uuid uuid_v7() {
    static UuidV7Generator generator;
    return generator.next();
}

}  // namespace dovar
