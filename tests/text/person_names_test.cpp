/*
 * Checks how person names are cleaned, shortened to initials and joined for display, by comparing
 * small tables of inputs with exact results.
 */
#include <gtest/gtest.h>

#include <string>

#include "dovar/text/person_names.hpp"

namespace dovar {
namespace {

// A control character goes without a space in its place, so "Anna\tMaria" closes up, while a
// no-break space turns into an ordinary one.
TEST(people_names, clean_name_part_cases) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"  Anna   Maria  ", "Anna Maria"},
        {"Anna\tMaria", "AnnaMaria"},
        {"Anna\nMaria", "AnnaMaria"},
        {"Anna\u00a0Maria", "Anna Maria"},
        {" \t\x01 ", ""},
        {std::string(70, 'x'), std::string(60, 'x')},
    };
    for (const auto& c : cases) EXPECT_EQ(text::clean_person_name(c.in), c.out) << c.in;
    // Characters, not bytes.
    std::string umlauts;
    for (int i = 0; i < 70; ++i) umlauts += "ä";
    // "ä" takes two bytes, so the 60 characters that are kept measure 120.
    EXPECT_EQ(text::clean_name_part(umlauts).size(), 120u);
}

TEST(people_names, initials) {
    EXPECT_EQ(text::person_initials_from_name("anna", "berg"), "AB");
    EXPECT_EQ(text::person_initials_from_name("émile", ""), "É");
    // Upper-casing "ß" gives "SS", so one name can add two letters.
    EXPECT_EQ(text::person_initials_from_name("ßimon", "öz"), "SSÖ");
}

TEST(people_names, format_person_name) {
    struct Case {
        const char* first;
        const char* last;
        const char* out;
    } cases[] = {
        {"Anna", "Berg", "Anna Berg"},
        {"Anna", "", "Anna"},
        {"", "Berg", "Berg"},
        {" Anna ", "\tBerg\n", "Anna  \tBerg"},  // trimmed at the ends only
        {"", "", ""},
    };
    for (const auto& c : cases) {
        Person p;
        p.firstName = c.first;
        p.lastName = c.last;
        EXPECT_EQ(text::format_person_name(p), c.out) << c.first << "|" << c.last;
    }
}

}  // namespace
}  // namespace dovar
