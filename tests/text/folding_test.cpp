// The comparison form of names.

#include "dovar/text/folding.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dovar::text {
namespace {

// Case is folded, umlauts and sharp s become two letters, and punctuation splits words. Listed
// titles are then dropped one after another as long as a word remains: "Herr Dr. Müller" becomes
// herr, dr, mueller and loses the first two, while "Dr. Dr." keeps its last "dr".
TEST(Folding, FoldsNamesForMatching) {
    struct Case {
        std::string in, out;
    };
    const std::vector<Case> cases = {
        {"Herr Dr. Müller", "mueller"},
        {"MUELLER", "mueller"},
        {"MÜLLER", "mueller"},
        {"Mu\u0308ller", "mueller"},  // decomposed umlaut
        {"Frau Prof. Dr. Weber-Groß", "weber gross"},
        {"WEBER-GROẞ", "weber gross"},  // capital sharp s
        {"ﬁnanzamt", "finanzamt"},
        {"Herr", "herr"},             // the last word always stays
        {"Dr. Dr.", "dr"},
        {"Dipl.-Ing. Meier", "ing meier"},  // only the listed words go
        {"Mrs  Smith", "smith"},
        {"Hr. Fr. Dr. Mr. Ms. Lee", "lee"},
        {"Doktor Schiwago", "doktor schiwago"},
        {"Raum 3.14", "raum 3 14"},
        {"Cafe\u0301 Öl", "café oel"},  // other accents stay, composed
        {"  José   García!! ", "josé garcía"},
        {"東京 Büro", "東京 buero"},
        {"Zimmer ²", "zimmer 2"},
        {"#@!?", ""},
        {"", ""},
        {" \t\u00A0\u3000 ", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(fold_german_for_matching(c.in), c.out) << c.in;
}

// A broken byte acts like punctuation, so it splits "Mül" from "ler" and leaves nothing when it
// stands alone.
TEST(Folding, IllFormedBytesSeparateWords) {
    EXPECT_EQ(fold_german_for_matching("Mül\xffler"), "muel ler");
    EXPECT_EQ(fold_german_for_matching("\xc3"), "");
    // The cut-short sequence parts the title from the name, so the title is still recognised and
    // dropped.
    EXPECT_EQ(fold_german_for_matching("Dr.\xe2\x82Meier"), "meier");
}

}  // namespace
}  // namespace dovar::text
