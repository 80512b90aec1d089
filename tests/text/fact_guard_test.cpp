// Facts of a model's output that its input does not hold.

#include "dovar/text/fact_guard.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dovar::text {
namespace {

using K = FactKind;

TEST(ExtractFactTokens, KindsTrimmingAndOverlaps) {
    struct Case {
        std::string text;
        std::vector<FactToken> facts;
    };
    const std::vector<Case> cases = {
        {"Ruf an: 030 1234567.", {{"030 1234567", "0301234567", K::Phone}}},
        {"kurz 01 23 45 und lang 01 23 456", {{"01 23 456", "0123456", K::Phone}}},  // 6 digits are no fact
        {"Siehe https://WWW.Example.com/Pfad/, dann", {{"https://WWW.Example.com/Pfad", "example.com/pfad", K::Url}}},
        {"www.www.a.de:", {{"www.www.a.de", "a.de", K::Url}}},
        {"https://x.de/kontakt?mail=info@x.de", {{"https://x.de/kontakt?mail=info@x.de", "x.de/kontakt?mail=info@x.de", K::Url}}},
        {"Max.Muster@Firma.DE schreibt", {{"Max.Muster@Firma.DE", "max.muster@firma.de", K::Email}}},
        // Order of kinds, not of the text; the IBAN is no phone number.
        {"+49 170 1234567, DE89 3704 0044 0532 0130 00, a@b.de",
         {{"a@b.de", "a@b.de", K::Email},
          {"DE89 3704 0044 0532 0130 00", "DE89370400440532013000", K::Iban},
          {"+49 170 1234567", "491701234567", K::Phone}}},
        {"Kein Fakt: 2024, 12.05., de89 3704 0044", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(extract_fact_tokens(c.text), c.facts) << c.text;
}

TEST(FindInventedTokens, ComparesFormsAndSourceText) {
    struct Case {
        std::string source;
        std::string output;
        std::vector<std::string> invented;
    };
    const std::vector<Case> cases = {
        // International in the source, national in the output: a different fact.
        {"Erreichbar unter +49 170 1234567.", "Erreichbar unter 0170 1234567.", {"0170 1234567"}},
        {"Erreichbar unter 0170/1234567.", "Erreichbar unter 0170 123 45 67.", {}},
        {"Seite www.example.com/ lesen", "Seite https://example.com lesen", {}},
        {"Auf example.com/preise steht es", "Siehe https://example.com", {}},  // in the source text, no fact there
        {"IBAN DE89370400440532013000", "IBAN DE89 3704 0044 0532 0130 00", {}},
        {"Kontonummer DE89 3704 0044 0532 0130 00", "IBAN DE89370400440532013000", {}},
        {"Mail an Info@Example.com", "Mail an info@example.com", {}},
        {"Nichts hier", "Ruf 030 1234567 oder mail x@y.de, www.z.de",
         {"www.z.de", "x@y.de", "030 1234567"}},
        {"Alles voller Fakten: 030 1234567, x@y.de", "Nur Text", {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> texts;
        for (const FactToken& t : find_invented_tokens(c.source, c.output)) texts.push_back(t.text);
        EXPECT_EQ(texts, c.invented) << c.output;
    }
}

// Digits and word boundaries follow the Unicode classes; the digit count of a
// phone number only counts ASCII digits.
TEST(fact_guard, UnicodeDigitsAndLettersFollowTheUnicodeClasses) {
    struct Case {
        std::string text;
        std::vector<FactToken> facts;
    };
    const std::vector<Case> cases = {
        {"Ruf \u0660\u0663\u0660 \u0661\u0662\u0663\u0664\u0665\u0666\u0667 an", {}},
        {"Ruf 030 1234 \u0665\u0666\u0667 an", {{"030 1234 \u0665\u0666\u0667", "0301234", K::Phone}}},
        {"Grüße von \u00e4www.example.de", {}},  // no word boundary after a letter
        {"Grüße von www.example.de", {{"www.example.de", "example.de", K::Url}}},
    };
    for (const Case& c : cases) EXPECT_EQ(extract_fact_tokens(c.text), c.facts) << c.text;
}

}  // namespace
}  // namespace dovar::text
