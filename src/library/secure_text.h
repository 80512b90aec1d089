#pragma once
// A growing byte buffer for plaintext that is about to be sealed: what it
// held is zeroed before it gives up an allocation. Plain memcpy growth, so that
// writing a large index costs the same in every build type.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>

#include "dovar/common/secure.hpp"

namespace dovar::library_detail {

class SecureText {
public:
    explicit SecureText(std::size_t capacity = 128) { grow(capacity); }
    SecureText(const SecureText&) = delete;
    SecureText& operator=(const SecureText&) = delete;
    ~SecureText() { release(); }

    void append(const char* p, std::size_t n) {
        if (n > cap_ - size_) grow(std::max(cap_ * 2, size_ + n));
        std::memcpy(data_.get() + size_, p, n);
        size_ += n;
    }
    void append(std::string_view s) { append(s.data(), s.size()); }
    void push_back(char c) { append(&c, 1); }
    // Empty again, keeping the storage for the next text.
    void clear() noexcept {
        if (data_) secure_zero(data_.get(), size_);
        size_ = 0;
    }

    std::span<const std::uint8_t> bytes() const noexcept {
        return {reinterpret_cast<const std::uint8_t*>(data_.get()), size_};
    }
    std::string_view view() const noexcept { return {data_.get(), size_}; }

private:
    void grow(std::size_t cap) {
        auto next = std::make_unique_for_overwrite<char[]>(cap);
        if (size_ > 0) std::memcpy(next.get(), data_.get(), size_);
        release();
        data_ = std::move(next);
        cap_ = cap;
    }
    // Only the bytes written are zeroed: the rest of the storage never held
    // any (a page never touched is not brought in to be cleared).
    void release() noexcept {
        if (data_) secure_zero(data_.get(), size_);
        data_.reset();
    }

    std::unique_ptr<char[]> data_;
    std::size_t size_ = 0;
    std::size_t cap_ = 0;
};

}  // namespace dovar::library_detail
