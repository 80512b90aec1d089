/*
 * Checks two edit distances, one with and one without swaps of neighbours, and the similarities
 * derived from them. One table holds both expected distances for each pair, so a case shows where
 * the two differ.
 */
#include "dovar/text/edit_distance.hpp"

#include <gtest/gtest.h>

namespace dovar::text {
namespace {

// For "ca" and "abc" the swap gives "ac" and inserting "b" gives "abc", 2 steps; without swaps it
// takes 3.
TEST(EditDistance, BothFormsOverCharacters) {
    struct Case {
        const char* a;
        const char* b;
        std::size_t levenshtein;
        std::size_t damerau;
    } cases[] = {
        {"", "", 0, 0},
        {"abc", "", 3, 3},
        {"", "ab", 2, 2},
        {"kitten", "sitting", 3, 3},
        {"ab", "ba", 2, 1},
        // Unrestricted: the transposed pair may be edited again (the
        // restricted form gives 3).
        {"ca", "abc", 3, 2},
        {"abcd", "badc", 3, 2},
        // Characters, not bytes.
        {"Müller", "Muller", 1, 1},
        {"ÄÖ", "ÖÄ", 2, 1},
        {"meier", "meier", 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(levenshtein_distance(std::string_view{c.a}, std::string_view{c.b}), c.levenshtein)
            << c.a << " / " << c.b;
        EXPECT_EQ(damerau_levenshtein_distance(std::string_view{c.a}, std::string_view{c.b}), c.damerau)
            << c.a << " / " << c.b;
        // Symmetric.
        EXPECT_EQ(damerau_levenshtein_distance(std::string_view{c.b}, std::string_view{c.a}), c.damerau)
            << c.b << " / " << c.a;
    }
}

// Similarity is 1 minus distance over the longer length in characters: one swap in "abcd" gives 1
// - 1/4 = 0.75, two replacements 0.5. Two empty texts count as equal, which avoids dividing by
// zero.
TEST(EditDistance, SimilarityIsOneLessTheShareOfTheLongerText) {
    EXPECT_DOUBLE_EQ(levenshtein_similarity("", ""), 1.0);
    EXPECT_DOUBLE_EQ(damerau_levenshtein_similarity("", "abc"), 0.0);
    EXPECT_DOUBLE_EQ(damerau_levenshtein_similarity("abcd", "abdc"), 0.75);
    EXPECT_DOUBLE_EQ(levenshtein_similarity("abcd", "abdc"), 0.5);
    EXPECT_DOUBLE_EQ(levenshtein_similarity("über", "uber"), 0.75);
}

}  // namespace
}  // namespace dovar::text
