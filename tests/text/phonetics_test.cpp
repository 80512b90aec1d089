#include "dovar/text/phonetics.hpp"

#include <gtest/gtest.h>

namespace dovar::text {
namespace {

TEST(CologneCode, Values) {
    struct Case {
        const char* text;
        const char* code;
    } cases[] = {
        {"Müller-Lüdenscheidt", "65752682"},
        {"Wikipedia", "3412"},
        {"Breschnew", "17863"},
        {"Maier", "67"},
        {"Meyer", "67"},
        {"Schulz", "858"},
        {"Straße", "8278"},  // ß reads as SS
        {"Äpfel", "0135"},   // a vowel code stays at the start; Ä reads as A
        {"Chor", "47"},      // C first, before H
        {"Cäsar", "487"},
        {"Celle", "85"},     // C first, before E
        {"Xaver", "4837"},   // X gives 48
        {"Hexe", "048"},    // H gives no code, so the vowel starts it
        {"Fuchs", "348"},    // CH after a vowel
        {"Phase", "38"},     // PH
        {"Stadt", "822"},    // D before T and the T collapse
        {"A4", "0"},         // digits are dropped
        {"", ""},
        {"123 -", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(cologne_phonetic(c.text), c.code) << c.text;
}

TEST(DoubleMetaphone, ReferenceCodes) {
    struct Case {
        const char* text;
        const char* primary;
        const char* alternate;
    } cases[] = {
        {"Smith", "SM0", "XMT"},
        {"Schmidt", "XMT", "SMT"},
        {"Thompson", "TMPSN", "TMPSN"},
        {"Thomas", "TMS", "TMS"},
        {"Michael", "MKL", "MXL"},
        {"Xavier", "SF", "SFR"},
        {"Caesar", "SSR", "SSR"},
        {"Arnow", "ARN", "ARNF"},
        {"Filipowicz", "FLPTS", "FLPFX"},
        {"Jankelowicz", "JNKLTS", "ANKLFX"},
        {"Schneider", "XNTR", "SNTR"},
        {"Knight", "NT", "NT"},
        {"Jose", "HS", "HS"},
        {"Laugh", "LF", "LF"},
        {"Edge", "AJ", "AJ"},
        {"Bacchus", "PKS", "PKS"},
        {"Dumb", "TM", "TM"},
        {"Maier", "MR", "MR"},
        {"Washington", "AXNKTN", "FXNKTN"},  // no length limit
        {"their", "0R", "TR"},
        {"there", "0R", "TR"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        const PhoneticKey key = double_metaphone(c.text);
        EXPECT_EQ(key.primary, c.primary) << c.text;
        EXPECT_EQ(key.alternate, c.alternate) << c.text;
    }
}

TEST(PhoneticWordKey, GermanUsesTheCologneCodeOthersDoubleMetaphone) {
    EXPECT_EQ(phonetic_word_key("Maier", RecordingLanguage::De), (PhoneticKey{"67", "67"}));
    EXPECT_EQ(phonetic_word_key("Smith", RecordingLanguage::En), (PhoneticKey{"SM0", "XMT"}));
    EXPECT_EQ(phonetic_word_key("Smith", RecordingLanguage::Fr), (PhoneticKey{"SM0", "XMT"}));
    // Only the letters count, lower case included.
    EXPECT_EQ(phonetic_word_key("smith, 4.", RecordingLanguage::Other), (PhoneticKey{"SM0", "XMT"}));
    EXPECT_EQ(phonetic_word_key("Hoffmann Mayr", RecordingLanguage::De).primary, cologne_phonetic("HoffmannMayr"));
}

}  // namespace
}  // namespace dovar::text
