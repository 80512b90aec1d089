#pragma once
// UUIDs: random (version 4) and time-ordered (version 7) ids, their
// lower-case hyphenated text, and a parser of the standard text forms.

#include <array>
#include <compare>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "dovar/common/clock.hpp"

namespace dovar {

struct Uuid {
    std::array<std::uint8_t, 16> bytes{};

    unsigned version() const noexcept { return bytes[6] >> 4; }
    // 36 characters, lower case, hyphens after digits 8, 12, 16 and 20.
    std::string to_string() const;

    auto operator<=>(const Uuid&) const = default;
};

// The text forms a parser may accept; combine with |.
enum class UuidForm : std::uint8_t {
    Hyphenated = 1 << 0,  // 8-4-4-4-12, 36 characters
    Simple = 1 << 1,      // 32 hex digits
    Braced = 1 << 2,      // "{" hyphenated "}", 38 characters
    Urn = 1 << 3,         // "urn:uuid:" hyphenated, 45 characters, prefix in any case
};

class UuidForms {
public:
    constexpr UuidForms() noexcept = default;
    constexpr UuidForms(UuidForm f) noexcept : bits_(static_cast<std::uint8_t>(f)) {}
    constexpr bool has(UuidForm f) const noexcept { return (bits_ & static_cast<std::uint8_t>(f)) != 0; }
    constexpr UuidForms operator|(UuidForms o) const noexcept { return from_bits(bits_ | o.bits_); }
    static constexpr UuidForms all() noexcept { return from_bits(0x0F); }

private:
    static constexpr UuidForms from_bits(unsigned b) noexcept {
        UuidForms f;
        f.bits_ = static_cast<std::uint8_t>(b);
        return f;
    }
    std::uint8_t bits_ = 0;
};

constexpr UuidForms operator|(UuidForm a, UuidForm b) noexcept { return UuidForms(a) | UuidForms(b); }

// Hex digits in either case; none for anything that is not one of the
// accepted forms exactly.
std::optional<Uuid> parse_uuid(std::string_view text, UuidForms accepted) noexcept;

// Whether an id found inside a stored record names the record it was looked
// up by: two UUID texts (any standard form, either case) compare as their
// canonical lower-case texts, anything else byte for byte.
bool same_record_id(std::string_view stored, std::string_view wanted) noexcept;

// Version 4: 122 random bits.
Uuid uuid_v4() noexcept;

// Version 7: 48 bits of Unix milliseconds, then a 42-bit counter that starts
// at a random value each new millisecond and keeps ids strictly increasing
// among those made by one generator, then 32 random bits. When the clock
// stands still or goes back, the last millisecond is kept and the counter
// goes on; when the counter runs out, the millisecond moves on by one.
class UuidV7Generator {
public:
    explicit UuidV7Generator(const Clock& clock = system_clock()) noexcept : clock_(&clock) {}
    Uuid next();

private:
    const Clock* clock_;
    std::mutex mutex_;
    std::uint64_t last_ms_ = 0;
    std::uint64_t counter_ = 0;
    bool started_ = false;
};

// From the process-wide generator on the system clock: strictly increasing
// across all threads of the process.
Uuid uuid_v7();

inline std::string new_uuid_v4_text() { return uuid_v4().to_string(); }
inline std::string new_uuid_v7_text() { return uuid_v7().to_string(); }

}  // namespace dovar
