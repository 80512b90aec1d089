#pragma once
// Memory for secrets: every buffer that held key material or decrypted content
// is overwritten with zeros before it goes back to the heap.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dovar {

// Zeros that the optimiser may not drop (explicit_bzero).
void secure_zero(void* data, std::size_t size) noexcept;

// Compares in time that depends only on the lengths, not on the contents.
bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept;

// Zeros the whole allocation, used part and spare capacity alike, before the
// inner allocator releases it.
template <class T, class Inner = std::allocator<T>>
struct ZeroingAllocator {
    using value_type = T;
    template <class U>
    struct rebind {
        using other = ZeroingAllocator<U, typename std::allocator_traits<Inner>::template rebind_alloc<U>>;
    };

    ZeroingAllocator() noexcept = default;
    template <class U, class I>
    ZeroingAllocator(const ZeroingAllocator<U, I>& other) noexcept : inner(other.inner) {}

    T* allocate(std::size_t n) { return std::allocator_traits<Inner>::allocate(inner, n); }
    void deallocate(T* p, std::size_t n) noexcept {
        secure_zero(p, n * sizeof(T));
        std::allocator_traits<Inner>::deallocate(inner, p, n);
    }

    template <class U, class I>
    bool operator==(const ZeroingAllocator<U, I>& other) const noexcept {
        return inner == other.inner;
    }

    [[no_unique_address]] Inner inner;
};

using SecureBytes = std::vector<std::uint8_t, ZeroingAllocator<std::uint8_t>>;

inline SecureBytes to_secure_bytes(std::span<const std::uint8_t> bytes) {
    return SecureBytes(bytes.begin(), bytes.end());
}

// Text that holds a secret (a password, a key as base64). Kept in a vector, not
// a std::basic_string, because a short string lives inside the object itself
// where no allocator ever sees it; the vector keeps every byte on the heap.
// Always NUL-terminated so that c_str() can go to C interfaces.
class SecureString {
public:
    SecureString() = default;
    explicit SecureString(std::string_view text) { assign(text); }
    SecureString(const SecureString& other) { assign(other.view()); }
    SecureString(SecureString&& other) noexcept = default;  // the vector's buffer moves
    SecureString& operator=(const SecureString& other) {
        if (this != &other) assign(other.view());
        return *this;
    }
    SecureString& operator=(SecureString&& other) noexcept = default;
    ~SecureString() = default;

    std::string_view view() const noexcept {
        return buf_.empty() ? std::string_view{} : std::string_view(buf_.data(), buf_.size() - 1);
    }
    operator std::string_view() const noexcept { return view(); }
    const char* c_str() const noexcept { return buf_.empty() ? "" : buf_.data(); }
    const char* data() const noexcept { return c_str(); }
    char* data() noexcept { return buf_.empty() ? nullptr : buf_.data(); }
    std::size_t size() const noexcept { return buf_.empty() ? 0 : buf_.size() - 1; }
    bool empty() const noexcept { return size() == 0; }

    void assign(std::string_view text);
    void append(std::string_view text);
    void push_back(char c) { append(std::string_view(&c, 1)); }
    void reserve(std::size_t size) { buf_.reserve(size + 1); }
    // Zeros the text; the allocation stays for reuse.
    void clear() noexcept;
    // New chars are zero.
    void resize(std::size_t size);

    bool operator==(const SecureString& other) const noexcept { return view() == other.view(); }
    bool operator==(std::string_view other) const noexcept { return view() == other; }

private:
    friend void zeroize_free_bytes(SecureString& buffer) noexcept;
    std::vector<char, ZeroingAllocator<char>> buf_;  // text then NUL, or empty
};

// A 32-byte key. Zeroed when destroyed and when moved from; copies are
// explicit owners of their own bytes and are zeroed likewise.
class Key32 {
public:
    static constexpr std::size_t kSize = 32;

    Key32() noexcept = default;
    explicit Key32(std::span<const std::uint8_t, kSize> bytes) noexcept;
    Key32(const Key32& other) noexcept = default;
    Key32& operator=(const Key32& other) noexcept = default;
    Key32(Key32&& other) noexcept;
    Key32& operator=(Key32&& other) noexcept;
    ~Key32();

    std::span<const std::uint8_t, kSize> bytes() const noexcept { return bytes_; }
    std::span<std::uint8_t, kSize> bytes() noexcept { return bytes_; }
    const std::uint8_t* data() const noexcept { return bytes_.data(); }
    std::uint8_t* data() noexcept { return bytes_.data(); }
    static constexpr std::size_t size() noexcept { return kSize; }
    bool is_zero() const noexcept;

    // Constant time.
    bool operator==(const Key32& other) const noexcept;

private:
    std::array<std::uint8_t, kSize> bytes_{};
};

// Overwrites a 32-byte key in place with zeros.
void zeroize_key32(Key32& key) noexcept;
void zeroize_key32(std::span<std::uint8_t, 32> key) noexcept;

// Overwrites the used bytes and the spare capacity with zeros, sets the length
// to zero and releases the memory.
template <class Alloc>
void zeroize_free_bytes(std::vector<std::uint8_t, Alloc>& buffer) noexcept {
    secure_zero(buffer.data(), buffer.capacity());
    buffer.clear();
    std::vector<std::uint8_t, Alloc>().swap(buffer);
}
void zeroize_free_bytes(std::string& buffer) noexcept;
void zeroize_free_bytes(SecureString& buffer) noexcept;

}  // namespace dovar
