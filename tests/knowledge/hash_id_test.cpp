// The stable id hash, checked against b3sum over the same length-prefixed bytes.

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "dovar/knowledge/hash_id.hpp"

namespace dovar::knowledge {
namespace {

TEST(KnowledgeHashId, LengthPrefixesKeepPartListsApart) {
    struct Case {
        std::vector<std::string_view> parts;
        std::string_view expected;
    };
    const Case cases[] = {
        {{}, "af1349b9f5f9a1a6a0404dea36dcc949"},  // the digest of empty input
        {{""}, "71e0a99173564931c0b8acc52d2685a8"},  // one empty part is not an empty list
        {{"ab", "c"}, "a0968c014f3fc7bd1a7d9a8d1ad1177e"},
        {{"a", "bc"}, "405e183e2494cdbe2df89349cc0ffa5b"},
    };
    for (const Case& c : cases) EXPECT_EQ(hash_id_parts(c.parts), c.expected);
}

}  // namespace
}  // namespace dovar::knowledge
