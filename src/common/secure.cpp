/*
 * Wipes and compares secret bytes and implements their holders, SecureString and Key32. Shrinking,
 * clearing, moving from and destroying a holder overwrite the bytes given up through
 * secure_zero(). SecureString keeps a terminating zero as the last element of its buffer.
 */
#include "dovar/common/secure.hpp"

#include <algorithm>
#include <cstring>
#include <string.h>  // explicit_bzero

namespace dovar {

// explicit_bzero is not optimised away, as a memset on memory that is never read again may be.
void secure_zero(void* data, std::size_t size) noexcept {
    if (data != nullptr && size != 0) explicit_bzero(data, size);
}

bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
    if (a.size() != b.size()) return false;
    // Differences are gathered over the full length, so the loop does not stop at the first
    // unequal byte.
    volatile std::uint8_t diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff = diff | static_cast<std::uint8_t>(a[i] ^ b[i]);
    return diff == 0;
}

// text must not point into this string: clear() wipes the buffer before append() reads it.
void SecureString::assign(std::string_view text) {
    clear();
    append(text);
}

void SecureString::append(std::string_view text) {
    if (text.empty()) return;
    const std::size_t old = size();
    // Grow through reserve so the old buffer goes back zeroed by the allocator.
    if (old + text.size() + 1 > buf_.capacity()) buf_.reserve(std::max(buf_.capacity() * 2, old + text.size() + 1));
    // The new text starts on the old terminator: 3 characters plus 2 make 6 elements, the last
    // being zero.
    buf_.resize(old + text.size() + 1);
    std::memcpy(buf_.data() + old, text.data(), text.size());
    buf_.back() = '\0';
}

void SecureString::clear() noexcept {
    secure_zero(buf_.data(), buf_.size());
    buf_.clear();
}

void SecureString::resize(std::size_t size) {
    const std::size_t old = this->size();
    // Shrinking the buffer would leave the cut characters in memory, so they are wiped while still
    // in range.
    if (size < old) secure_zero(buf_.data() + size, old - size);
    buf_.resize(size + 1);
    buf_.back() = '\0';
}

Key32::Key32(std::span<const std::uint8_t, kSize> bytes) noexcept {
    std::memcpy(bytes_.data(), bytes.data(), kSize);
}

// The bytes are copied, then wiped in the source, so a move leaves one copy of the key.
Key32::Key32(Key32&& other) noexcept : bytes_(other.bytes_) { zeroize_key32(other); }

Key32& Key32::operator=(Key32&& other) noexcept {
    // Without this check, moving a key onto itself would erase it.
    if (this != &other) {
        bytes_ = other.bytes_;
        zeroize_key32(other);
    }
    return *this;
}

Key32::~Key32() { zeroize_key32(*this); }

bool Key32::is_zero() const noexcept {
    std::uint8_t any = 0;
    for (auto b : bytes_) any |= b;
    return any == 0;
}

bool Key32::operator==(const Key32& other) const noexcept { return constant_time_equal(bytes_, other.bytes_); }

void zeroize_key32(Key32& key) noexcept { secure_zero(key.data(), Key32::kSize); }
void zeroize_key32(std::span<std::uint8_t, 32> key) noexcept { secure_zero(key.data(), key.size()); }

void zeroize_free_bytes(std::string& buffer) noexcept {
    // capacity() excludes the terminator's slot; the short-string buffer is
    // zeroed as well as a heap one.
    secure_zero(buffer.data(), buffer.capacity() + 1);
    // The swap hands the wiped buffer to a temporary, which releases it.
    buffer.clear();
    std::string().swap(buffer);
}

void zeroize_free_bytes(SecureString& buffer) noexcept {
    secure_zero(buffer.buf_.data(), buffer.buf_.capacity());
    buffer.buf_.clear();
    decltype(buffer.buf_)().swap(buffer.buf_);
}

}  // namespace dovar
