// The snapshot body read piece by piece as its chunks open: whatever the
// cuts, each element arrives as the whole text's parse has it, and a body
// that is not one fails as a whole.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dovar/common/json_value.hpp"
#include "dovar/common/json_writer.hpp"
#include "dovar/sync/engine/snapshot_reader.hpp"

namespace dovar::sync_test {
namespace {

// Elements are held as written-out text in order of arrival, so the pieces can be compared
// directly with the whole parse.
struct Seen {
    std::vector<std::string> objects;
    std::vector<std::string> pending;
};

std::string text_of(const json::Value& v) {
    std::string out;
    json::Writer w(out);
    w.value(v);
    return out;
}

// The body fed in pieces of `cut` bytes (all at once for 0).
Status read_body(std::string_view body, std::size_t cut, Seen& seen, bool hinted = false) {
    sync::SnapshotBodyReader reader(
        [&](std::size_t index, json::Value v) -> Status {
            // The index must equal the number already delivered, so each list counts from 0 on its
            // own, without gaps or repeats.
            EXPECT_EQ(index, seen.objects.size());
            seen.objects.push_back(text_of(v));
            return {};
        },
        [&](std::size_t index, json::Value v) -> Status {
            EXPECT_EQ(index, seen.pending.size());
            seen.pending.push_back(text_of(v));
            return {};
        });
    // The scan goes over the whole body first, because the reader needs the lengths before its
    // first piece. A cut of 0 is raised to 1 here, as a step of 0 would never end the loop.
    if (hinted) {
        sync::StringLengthScan scan;
        for (std::size_t at = 0; at < body.size(); at += std::max<std::size_t>(cut, 1)) {
            scan.feed(body.substr(at, std::max<std::size_t>(cut, 1)));
        }
        reader.expect_lengths(scan.take());
    }
    if (cut == 0) cut = body.size();
    for (std::size_t at = 0; at < body.size(); at += cut) {
        // The first failure is returned at once, and finish is then not called.
        if (auto s = reader.feed(body.substr(at, cut)); !s) return s;
    }
    // Only here can a body that merely stops too early be told from one still arriving.
    return reader.finish();
}

// What the whole text's parse holds in a list of the body.
std::vector<std::string> list_of(std::string_view body, std::string_view key) {
    std::vector<std::string> out;
    auto tree = json::parse_value(body);
    // A missing list, or a member that is no array, gives an empty result, the same as an empty
    // list.
    const json::Value* list = tree ? tree->find(key) : nullptr;
    if (list != nullptr && list->as_array() != nullptr) {
        for (const json::Value& v : *list->as_array()) out.push_back(text_of(v));
    }
    return out;
}

TEST(SnapshotBodyReader, EveryCutGivesTheElementsOfTheWholeText) {
    const std::string body =
        " {\"v\":1,\"extra\":{\"a\":[1,2,{}]},\"objects\":[{\"v\":1,\"kind\":\"person\",\"id\":\"p\\u00e41\","
        "\"fields\":{\"n\":{\"h\":\"x\",\"v\":[-12,3.5e2,true,false,null,\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"]}}},"
        "{\"emoji\":\"\\ud83d\\ude00 \xc3\xa4\"},[],\"plain\",7],\n"
        "\"pending\":[{\"folderId\":\"f\",\"payload\":{\"k\":\"v\"}}]} ";
    const auto objects = list_of(body, "objects");
    const auto pending = list_of(body, "pending");
    // Guards the comparisons below: if the whole parse failed, both sides could be empty and
    // agree. The five elements are two objects, an empty array, a string and a number.
    ASSERT_EQ(objects.size(), 5u);
    // These cuts fall at changing places inside escapes, the surrogate pair, two-byte characters,
    // numbers and literals. The hints must make no difference to what is delivered.
    for (std::size_t cut = 0; cut <= 17; ++cut) {
        for (const bool hinted : {false, true}) {
            Seen seen;
            ASSERT_TRUE(read_body(body, cut, seen, hinted)) << "cut " << cut;
            EXPECT_EQ(seen.objects, objects) << "cut " << cut;
            EXPECT_EQ(seen.pending, pending) << "cut " << cut;
        }
    }
}

TEST(SnapshotBodyReader, ALongStringGetsItsRoomAtOnce) {
    const std::string value(3u << 20, 'Q');
    // The null in place of the pending list is accepted and delivers no elements.
    const std::string body = R"({"v":1,"objects":[{"wav":")" + value + R"("}],"pending":null})";
    sync::StringLengthScan scan;
    for (std::size_t at = 0; at < body.size(); at += 65536) scan.feed(std::string_view(body).substr(at, 65536));
    const auto lengths = scan.take();
    // Four strings are scanned but one is noted, so short strings get no entry.
    ASSERT_EQ(lengths.size(), 1u);
    EXPECT_EQ(lengths.begin()->first, 3u) << "the fourth string: v, objects, wav, then the value";
    EXPECT_EQ(lengths.begin()->second, value.size());
    std::size_t capacity = 0;
    sync::SnapshotBodyReader reader(
        [&](std::size_t, json::Value v) -> Status {
            // Read inside the callback, since the value is gone when it returns.
            capacity = v.find("wav")->as_string()->capacity();
            return {};
        },
        [](std::size_t, json::Value) -> Status { return {}; });
    // Has to come before the first feed, or the string would already be growing.
    reader.expect_lengths(lengths);
    for (std::size_t at = 0; at < body.size(); at += 65536) {
        ASSERT_TRUE(reader.feed(std::string_view(body).substr(at, 65536)));
    }
    ASSERT_TRUE(reader.finish());
    // The string arrives in pieces of 65536 bytes. Growing step by step would normally leave spare
    // capacity, so equality means the room was set aside once.
    EXPECT_EQ(capacity, value.size());
}

TEST(SnapshotBodyReader, WhatIsNoBodyFails) {
    const struct {
        const char* name;
        std::string body;
    } cases[] = {
        {"no v", R"({"objects":[]})"},
        {"v not a number", R"({"v":"1","objects":[]})"},
        {"no objects", R"({"v":1})"},
        {"objects not a list", R"({"v":1,"objects":{}})"},
        {"a list, not an object", R"([{"v":1,"objects":[]}])"},
        {"cut short", R"({"v":1,"objects":[{"a":1})"},
        {"text after the body", R"({"v":1,"objects":[]} x)"},
        {"a repeated member", R"({"v":1,"objects":[{"a":1,"a":2}]})"},
        {"two object lists", R"({"v":1,"objects":[],"objects":[]})"},
        {"a lone surrogate", R"({"v":1,"objects":["\ud83d"]})"},
        {"a bad escape", R"({"v":1,"objects":["\q"]})"},
        {"a control character", "{\"v\":1,\"objects\":[\"a\x01\"]}"},
        {"invalid UTF-8", "{\"v\":1,\"objects\":[\"\xc3\"]}"},
        {"a bad literal", R"({"v":1,"objects":[nul]})"},
        {"a missing comma", R"({"v":1,"objects":[1 2]})"},
        {"a wrong bracket", R"({"v":1,"objects":[1}})"},
        {"too deep", R"({"v":1,"objects":[)" + std::string(200, '[') + std::string(200, ']') + "]}"},
    };
    for (const auto& c : cases) {
        // A fault must fail alike whether it lies inside one piece or across several, and whether
        // feed or finish notices it.
        for (const std::size_t cut : {0u, 1u, 3u}) {
            Seen seen;
            auto read = read_body(c.body, cut, seen);
            ASSERT_FALSE(read) << c.name << ", cut " << cut;
            // Every kind of malformed body gives this one code. What seen holds is not checked, as
            // elements ahead of the fault may already have been delivered.
            EXPECT_EQ(read.error().code, "E-APP-03") << c.name;
        }
    }
}

TEST(SnapshotBodyReader, AnElementsErrorEndsTheReadAsItCame) {
    sync::SnapshotBodyReader reader(
        [](std::size_t index, json::Value) -> Status {
            // The first element is accepted and the second fails. Its own code must come out of
            // feed, not the E-APP-03 of a malformed body.
            if (index == 1) return fail(ErrorCode::E_APP_02, "disk");
            return {};
        },
        [](std::size_t, json::Value) -> Status { return {}; });
    auto read = reader.feed(R"({"v":1,"objects":[1,2,3]})");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().code, "E-APP-02");
    // The failure sticks: further pieces and the finish are refused too, so a caller cannot end up
    // with a read that looks complete.
    EXPECT_FALSE(reader.feed("x"));
    EXPECT_FALSE(reader.finish());
}

}  // namespace
}  // namespace dovar::sync_test
