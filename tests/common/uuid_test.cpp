/*
 * Checks how UUIDs are made, written and parsed. Parsing accepts just the written forms named by
 * the caller, and the tests try each form both allowed and not allowed. For version 7 the order
 * matters as much as uniqueness: ids must keep rising within one millisecond, when the clock steps
 * back, and on each of several threads that share the process-wide source. A FakeClock fixes the
 * time wherever the leading digits are compared.
 */
#include "dovar/common/uuid.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace dovar {
namespace {

bool is_lower_hyphenated(const std::string& s) {
    if (s.size() != 36) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
        const char c = s[i];
        // Which test applies depends on the position: a hyphen at 8, 13, 18 and 23, elsewhere a
        // digit or a to f. Capitals fail, so this also checks that output is in lower case.
        if (hyphen_place ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// The top two bits of byte 8 must be 1 and 0, so the byte lies between 0x80 and 0xBF.
bool has_rfc_variant(const Uuid& u) { return (u.bytes[8] & 0xC0) == 0x80; }

TEST(Uuid, V4IsRandomWithVersionAndVariant) {
    const Uuid a = uuid_v4();
    const Uuid b = uuid_v4();
    EXPECT_NE(a, b);
    for (const Uuid& u : {a, b}) {
        EXPECT_EQ(u.version(), 4u);
        EXPECT_TRUE(has_rfc_variant(u));
        const std::string text = u.to_string();
        EXPECT_TRUE(is_lower_hyphenated(text)) << text;
        // Two groups with their hyphens fill 8 + 1 + 4 + 1 = 14 places, so index 14 holds the
        // version digit.
        EXPECT_EQ(text[14], '4');
        EXPECT_EQ(parse_uuid(text, UuidForm::Hyphenated), u);
    }
}

TEST(Uuid, ParsesTheFourStandardForms) {
    const auto expected = parse_uuid("0189b7e4-5f3a-7c2d-9e1f-a0b1c2d3e4f5", UuidForm::Hyphenated);
    ASSERT_TRUE(expected.has_value());
    EXPECT_EQ(expected->to_string(), "0189b7e4-5f3a-7c2d-9e1f-a0b1c2d3e4f5");
    // Letter case is ignored in the digits and in the urn prefix, even when mixed. Every spelling
    // must give the same value as the hyphenated one parsed above.
    for (std::string_view text : {
             "0189b7e4-5f3a-7c2d-9e1f-a0b1c2d3e4f5",
             "0189B7E4-5F3A-7C2D-9E1F-A0B1C2D3E4F5",
             "0189b7e45f3a7c2d9e1fa0b1c2d3e4f5",
             "{0189b7e4-5f3a-7c2d-9e1f-a0b1c2d3e4f5}",
             "urn:uuid:0189b7e4-5f3a-7c2d-9e1f-a0b1c2d3e4f5",
             "URN:UUID:0189B7E4-5F3A-7C2D-9E1F-A0B1C2D3E4F5",
             "Urn:Uuid:0189b7e4-5f3a-7c2d-9e1f-A0B1C2D3E4F5",
         }) {
        EXPECT_EQ(parse_uuid(text, UuidForms::all()), expected) << text;
    }
}

TEST(Uuid, RefusesEverythingElse) {
    // Braces and the urn prefix go with the hyphenated form only, not with the 32 bare digits and
    // not with each other. Several entries have the right length and fail by a single character.
    for (std::string_view text : {
             "",
             "../index",
             "index",
             "0189b7e4-5f3a-7c2d-9e1f-a0b1c2d3e4f",    // 35
             "0189b7e4-5f3a-7c2d-9e1f-a0b1c2d3e4f5a",  // 37
             "0189b7e45-f3a-7c2d-9e1f-a0b1c2d3e4f5",   // hyphen moved
             "0189b7e4-5f3a-7c2d-9e1f-a0b1c2d3e4g5",   // not hex
             "0189b7e4+5f3a+7c2d+9e1f+a0b1c2d3e4f5",
             " 189b7e4-5f3a-7c2d-9e1f-a0b1c2d3e4f5",
             "0189b7e45f3a7c2d9e1fa0b1c2d3e4f",  // 31
             "0189b7e45f3a7c2d9e1fa0b1c2d3e4f5a",
             "{0189b7e4-5f3a-7c2d-9e1f-a0b1c2d3e4f5",
             "(0189b7e4-5f3a-7c2d-9e1f-a0b1c2d3e4f5)",
             "{0189b7e45f3a7c2d9e1fa0b1c2d3e4f5}",
             "urn:uuid:0189b7e45f3a7c2d9e1fa0b1c2d3e4f5",
             "urn:uuid:{0189b7e4-5f3a-7c2d-9e1f-a0b1c2d3e4f5}",
             "urn-uuid:0189b7e4-5f3a-7c2d-9e1f-a0b1c2d3e4f5",
             "../../../../../../../../etc/passwd.1234567",
         }) {
        EXPECT_FALSE(parse_uuid(text, UuidForms::all()).has_value()) << text;
    }
}

TEST(Uuid, OnlyTheFormsTheCallerNamesAreAccepted) {
    const std::string_view hyphenated = "0189b7e4-5f3a-7c2d-9e1f-a0b1c2d3e4f5";
    const std::string_view simple = "0189b7e45f3a7c2d9e1fa0b1c2d3e4f5";
    const std::string_view braced = "{0189b7e4-5f3a-7c2d-9e1f-a0b1c2d3e4f5}";
    const std::string_view urn = "urn:uuid:0189b7e4-5f3a-7c2d-9e1f-a0b1c2d3e4f5";

    EXPECT_TRUE(parse_uuid(hyphenated, UuidForm::Hyphenated));
    EXPECT_FALSE(parse_uuid(simple, UuidForm::Hyphenated));
    EXPECT_FALSE(parse_uuid(braced, UuidForm::Hyphenated));
    EXPECT_FALSE(parse_uuid(urn, UuidForm::Hyphenated));

    // Forms combine with |, and a set holds nothing beyond what was named: the hyphenated form is
    // refused here although it is the usual one. An empty set accepts nothing.
    const UuidForms two = UuidForm::Simple | UuidForm::Urn;
    EXPECT_FALSE(parse_uuid(hyphenated, two));
    EXPECT_TRUE(parse_uuid(simple, two));
    EXPECT_FALSE(parse_uuid(braced, two));
    EXPECT_TRUE(parse_uuid(urn, two));

    EXPECT_FALSE(parse_uuid(hyphenated, UuidForms()));
}

TEST(UuidV7, TenThousandIdsInOneMillisecondStrictlyIncrease) {
    // A version 7 id begins with 48 bits of milliseconds, which are the first 12 hex digits, or 13
    // characters with the hyphen. The 10,000 ids are more than the 4,096 values of the 12 bits
    // after the version, so a counter kept in those bits alone would run out, and the time in
    // front must not move to make room.
    const std::uint64_t ms = 0x0123456789AB;
    FakeClock clock(ms);
    UuidV7Generator gen(clock);
    std::string previous;
    for (int i = 0; i < 10'000; ++i) {
        const Uuid u = gen.next();
        ASSERT_EQ(u.version(), 7u);
        ASSERT_TRUE(has_rfc_variant(u));
        const std::string text = u.to_string();
        ASSERT_EQ(text.substr(0, 13), "01234567-89ab") << "the clock's millisecond leads the id";
        // Comparing the texts is enough: with fixed width, fixed hyphens and lower-case hex, their
        // order is the order of the bytes.
        ASSERT_GT(text, previous) << "id " << i;
        previous = text;
    }
}

TEST(UuidV7, StaysIncreasingWhenTheClockGoesBack) {
    FakeClock clock(1'700'000'000'000);
    UuidV7Generator gen(clock);
    const Uuid first = gen.next();
    // The clock drops far back, yet the second id keeps the millisecond of the first and still
    // rises. Once the clock passes that value, the third id takes the new time.
    clock.set_ms(1'600'000'000'000);
    const Uuid second = gen.next();
    EXPECT_GT(second, first);
    EXPECT_EQ(second.to_string().substr(0, 13), first.to_string().substr(0, 13));
    clock.set_ms(1'700'000'000'001);
    const Uuid third = gen.next();
    EXPECT_GT(third, second);
    EXPECT_EQ(third.to_string().substr(0, 13), "018bcfe5-6801");
}

TEST(UuidV7, ProcessWideIdsIncreaseAcrossThreads) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 2'000;
    // The outer vector gets its full size before a thread starts and is not resized later, so each
    // thread can append to its own inner vector without a lock.
    std::vector<std::vector<Uuid>> made(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while earlier threads are already
        // running.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) made[t].push_back(uuid_v7());
        });
    }
    for (auto& th : threads) th.join();

    std::set<Uuid> all;
    for (const auto& ids : made) {
        // Order is checked within each thread only, as nothing fixes how the threads interleave.
        // Uniqueness across them follows from the size of the set: 4 × 2,000 = 8,000 ids, with
        // none lost as a duplicate.
        for (std::size_t i = 1; i < ids.size(); ++i) ASSERT_LT(ids[i - 1], ids[i]) << "id " << i;
        all.insert(ids.begin(), ids.end());
    }
    EXPECT_EQ(all.size(), std::size_t{kThreads * kPerThread});
}

}  // namespace
}  // namespace dovar
