#include "dovar/text/language_guess.hpp"

#include <gtest/gtest.h>

namespace dovar::text {
namespace {

using L = RecordingLanguage;

struct Case {
    const char* text;
    const char* hint;
    L expected;
};

TEST(GuessTextLanguage, AUsableHintWinsOverTheWords) {
    constexpr const char* kFrench = "le chat est dans la maison et je suis là";
    const Case cases[] = {
        {kFrench, "de_DE", L::De}, {kFrench, "EN", L::En},   {kFrench, "pt-BR", L::Pt},
        {kFrench, " tr\n", L::Tr}, {kFrench, "Nl-be", L::Nl}, {"", "it", L::It},
        // Two leading ASCII letters make a code; an unknown one is Other.
        {kFrench, "zh", L::Other}, {kFrench, "deu", L::Other}, {kFrench, "en_", L::En},
        {kFrench, "xx-fr", L::Other},
        // Anything else is no hint: the words decide.
        {kFrench, "e", L::Fr},     {kFrench, "12", L::Fr},     {kFrench, "", L::Fr},
        {kFrench, " ", L::Fr},     {kFrench, "1de", L::Fr},    {kFrench, "\xc3\xa9s", L::Fr},
    };
    for (const Case& c : cases) EXPECT_EQ(guess_text_language(c.text, c.hint), c.expected) << c.hint;
}

TEST(GuessTextLanguage, FunctionWordCounts) {
    const Case cases[] = {
        // A candidate needs 3 words and more than 1.5 times the German or English count.
        {"le chat et le chien und", "", L::Fr},      // 3 fr, 1 de: 6 > 3
        {"le chat et le chien und der", "", L::De},  // 3 fr, 2 de: 6 is not > 6
        {"le chat et", "", L::De},                   // 2 fr only
        {"para ella para él para todos", "", L::Pt},  // es and pt tie: the later wins
        {"el perro y el gato", "", L::Es},
        {"to jest to nie", "", L::Pl},  // "to" counts for pl and en
        {"il gatto è per me", "", L::It},
        {"ik heb het niet", "", L::Nl},
        {"bir için ile", "", L::Tr},
        {"bu çok güzel the", "", L::En},  // 2 tr words: English wins over German's 0
        {"the cat is on the mat und", "", L::En},
        {"the und", "", L::De},  // a tie goes to German
        // Case and surrounding punctuation do not matter; inner apostrophes do.
        {"the cat Für, für, DER", "", L::De},
        {"LE CHAT EST DANS", "", L::Fr},
        {"(le) «les» ¡et!", "", L::Fr},
        {"L'ami et les amis", "", L::De},  // "l'ami" is no "le"
        // Nothing to count.
        {"", "", L::De},
        {" \n\t\u3000", "", L::De},
        {"… – !!!", "", L::De},
        {"東京に行く", "", L::De},
        {"\xff\xfe le et les \xc3", "", L::Fr},
    };
    for (const Case& c : cases) EXPECT_EQ(guess_text_language(c.text, c.hint), c.expected) << c.text;
}

}  // namespace
}  // namespace dovar::text
