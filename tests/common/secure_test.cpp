/*
 * Checks that secret memory is wiped before it is released, along with the byte comparison,
 * joining and random helpers. Freed memory cannot be read afterwards, so an inspecting allocator
 * placed beneath the containers counts the nonzero bytes of each buffer on its way back to the
 * heap. The counts live in static members shared by the tests, and a test that reads them has to
 * reset them first. Keys are checked differently, by building one in a local array and reading
 * that array after the destructor has run.
 */
#include "dovar/common/secure.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <new>
#include <vector>

#include "dovar/common/bytes.hpp"
#include "dovar/common/random.hpp"

namespace dovar {
namespace {

// Looks at every buffer as it is handed back, before the heap gets it.
struct ReleaseLog {
    // Static because containers copy and rebind their allocators, so counts kept in one allocator
    // object could not be read from the test.
    static inline std::size_t releases = 0;
    static inline std::size_t bytes_seen = 0;
    static inline std::size_t nonzero_bytes = 0;
    static void reset() { releases = bytes_seen = nonzero_bytes = 0; }
};

template <class T>
struct InspectingAllocator {
    using value_type = T;
    InspectingAllocator() = default;
    // Containers and wrapping allocators convert between element types, which the allocator rules
    // require to be possible.
    template <class U>
    InspectingAllocator(const InspectingAllocator<U>&) {}
    T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
    // n is the count that was allocated, so the scan covers the whole capacity and not just the
    // elements in use. It has to come before the real deallocate, after which the bytes may not be
    // read.
    void deallocate(T* p, std::size_t n) {
        const auto* b = reinterpret_cast<const unsigned char*>(p);
        ++ReleaseLog::releases;
        ReleaseLog::bytes_seen += n * sizeof(T);
        for (std::size_t i = 0; i < n * sizeof(T); ++i) ReleaseLog::nonzero_bytes += b[i] != 0;
        std::allocator<T>{}.deallocate(p, n);
    }
    // There is no state per object, so memory from one allocator may be released through another.
    bool operator==(const InspectingAllocator&) const { return true; }
};

using InspectedSecureBytes =
    std::vector<std::uint8_t, ZeroingAllocator<std::uint8_t, InspectingAllocator<std::uint8_t>>>;

TEST(ZeroingAllocator, ZerosTheWholeCapacityOnRelease) {
    ReleaseLog::reset();
    {
        InspectedSecureBytes v;
        // Reserving first means a single allocation, which the exact counts of 1 release and 64
        // bytes below rely on.
        v.reserve(64);
        v.resize(64, 0xAA);
        v.resize(10);  // 54 secret bytes now lie in the spare capacity
        ASSERT_EQ(v.capacity(), 64u);
    }
    EXPECT_EQ(ReleaseLog::releases, 1u);
    EXPECT_EQ(ReleaseLog::bytes_seen, 64u);
    EXPECT_EQ(ReleaseLog::nonzero_bytes, 0u);
}

TEST(ZeroingAllocator, ZerosTheOldBufferWhenGrowing) {
    ReleaseLog::reset();
    {
        InspectedSecureBytes v(16, 0x55);
        const std::size_t first = v.capacity();
        for (int i = 0; i < 100; ++i) v.push_back(0x77);
        ASSERT_GT(v.capacity(), first);
    }
    // At least one release while growing and one at the end of the scope; the exact number depends
    // on the library's growth factor.
    EXPECT_GE(ReleaseLog::releases, 2u);
    EXPECT_EQ(ReleaseLog::nonzero_bytes, 0u);
}

TEST(ZeroizeFreeBytes, ZerosThenReleasesEvenWithAPlainAllocator) {
    ReleaseLog::reset();
    // This allocator does not zero anything itself, so any zeros it sees were written by
    // zeroize_free_bytes.
    std::vector<std::uint8_t, InspectingAllocator<std::uint8_t>> v(40, 0xCD);
    v.resize(8);
    zeroize_free_bytes(v);
    EXPECT_TRUE(v.empty());
    EXPECT_EQ(v.capacity(), 0u);
    EXPECT_EQ(ReleaseLog::releases, 1u);
    // 40 and not 8: the bytes cut off by resize are wiped too.
    EXPECT_EQ(ReleaseLog::bytes_seen, 40u);
    EXPECT_EQ(ReleaseLog::nonzero_bytes, 0u);

    std::vector<std::uint8_t> plain(100, 1);
    zeroize_free_bytes(plain);
    EXPECT_EQ(plain.capacity(), 0u);

    std::string text(200, 'k');
    zeroize_free_bytes(text);
    EXPECT_TRUE(text.empty());
    // A std::string may keep a small buffer inside the object, so its capacity need not drop to 0.
    EXPECT_LT(text.capacity(), 200u);

    SecureString secret("correct horse battery staple");
    zeroize_free_bytes(secret);
    EXPECT_TRUE(secret.empty());
    EXPECT_STREQ(secret.c_str(), "");
}

TEST(Key32, ZeroedOnDestructionAndWhenMovedFrom) {
    std::array<std::uint8_t, 32> raw;
    raw.fill(0x5A);

    alignas(Key32) unsigned char storage[sizeof(Key32)];
    // Placement new puts the key into storage that outlives it, so its bytes can be examined after
    // the explicit destructor call.
    auto* key = new (storage) Key32(raw);
    EXPECT_FALSE(key->is_zero());
    key->~Key32();
    EXPECT_TRUE(std::all_of(std::begin(storage), std::end(storage), [](unsigned char c) { return c == 0; }));

    Key32 a(raw);
    Key32 b(std::move(a));
    // Moving copies the 32 bytes and must then wipe the source, or a second copy of the key would
    // stay behind.
    EXPECT_TRUE(a.is_zero());
    EXPECT_EQ(b, Key32(raw));

    Key32 c;
    c = std::move(b);
    EXPECT_TRUE(b.is_zero());
    EXPECT_EQ(c, Key32(raw));

    Key32 copy = c;  // an owner of its own bytes
    zeroize_key32(c);
    EXPECT_TRUE(c.is_zero());
    EXPECT_FALSE(copy.is_zero());
    EXPECT_NE(copy, c);

    zeroize_key32(std::span<std::uint8_t, 32>(raw));
    EXPECT_TRUE(std::all_of(raw.begin(), raw.end(), [](std::uint8_t x) { return x == 0; }));
}

TEST(SecureString, BehavesLikeATextAndKeepsEveryByteOnTheHeap) {
    SecureString s("pin");
    EXPECT_EQ(s.view(), "pin");
    EXPECT_EQ(s.size(), 3u);
    EXPECT_STREQ(s.c_str(), "pin");
    // A short text must not sit inside the object, where no allocator zeros it.
    const auto* self = reinterpret_cast<const char*>(&s);
    EXPECT_TRUE(s.data() < self || s.data() >= self + sizeof(s));

    s.append("-1234");
    s.push_back('!');
    EXPECT_EQ(s, std::string_view("pin-1234!"));
    EXPECT_STREQ(s.c_str(), "pin-1234!");
    s.resize(3);
    EXPECT_EQ(s.view(), "pin");
    s.resize(5);
    // The length is given because the view would otherwise end at the first zero byte; growing
    // fills with zeros.
    EXPECT_EQ(s.view(), std::string_view("pin\0\0", 5));

    SecureString copy = s;
    SecureString moved = std::move(s);
    // A moved-from text must remain usable as an empty one, including a valid c_str().
    EXPECT_TRUE(s.empty());
    EXPECT_STREQ(s.c_str(), "");
    EXPECT_EQ(moved, copy);

    moved.clear();
    EXPECT_TRUE(moved.empty());
    EXPECT_STREQ(moved.c_str(), "");
    EXPECT_TRUE(SecureString().empty());
    EXPECT_STREQ(SecureString().c_str(), "");
}

TEST(ConstantTimeEqual, ComparesContentAndLength) {
    const std::vector<std::uint8_t> a{1, 2, 3, 4};
    EXPECT_TRUE(constant_time_equal(a, std::vector<std::uint8_t>{1, 2, 3, 4}));
    EXPECT_FALSE(constant_time_equal(a, std::vector<std::uint8_t>{1, 2, 3, 5}));
    EXPECT_FALSE(constant_time_equal(a, std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_TRUE(constant_time_equal({}, {}));
}

TEST(ConcatByteSlices, JoinsInOrder) {
    const std::vector<std::uint8_t> a{1, 2};
    const std::vector<std::uint8_t> empty;
    const std::array<std::uint8_t, 3> c{3, 4, 5};
    // An empty slice between others adds nothing and does not disturb the order.
    EXPECT_EQ(concat_byte_slices({a, empty, c, as_bytes("z")}), (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 'z'}));
    EXPECT_EQ(concat_byte_slices({a, a}), (std::vector<std::uint8_t>{1, 2, 1, 2}));
    EXPECT_TRUE(concat_byte_slices({empty, empty}).empty());
}

TEST(Random, FillsLargeBuffersAndStaysInRange) {
    // More than one getrandom call may return for a buffer this size.
    std::vector<std::uint8_t> big = random_vector(1 << 20);
    std::array<std::size_t, 256> seen{};
    for (auto b : big) ++seen[b];
    // 1048576 bytes over 256 values average 4096 each, with a standard deviation of about 64, so
    // chance alone practically never leaves these bounds.
    EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](std::size_t n) { return n > 3000 && n < 5200; }));
    EXPECT_NE(random_vector(32), random_vector(32));
    EXPECT_NE(random_u64(), random_u64());

    // No number lies below 0, so a bound of 0 is defined to give 0.
    EXPECT_EQ(random_below(0), 0u);
    EXPECT_EQ(random_below(1), 0u);
    std::array<int, 3> hits{};
    for (int i = 0; i < 3000; ++i) {
        const auto r = random_below(3);
        ASSERT_LT(r, 3u);
        ++hits[r];
    }
    // Each value is expected about 1000 times in 3000 draws; 800 is more than seven standard
    // deviations lower.
    EXPECT_TRUE(std::all_of(hits.begin(), hits.end(), [](int n) { return n > 800; }));
    EXPECT_FALSE(random_key32().is_zero());
}

}  // namespace
}  // namespace dovar
