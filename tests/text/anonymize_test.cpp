// Anonymisation: findings, the rule table, exclusions and the model pass
// interface.

#include "dovar/text/anonymize.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace dovar::text {
namespace {

Finding manual(std::string text, std::string category) { return {std::move(text), std::move(category), "manual"}; }

// Flattens the entries to "token=original" in their stored order. Category and source are left
// out, so tests that care about the source look at the entries themselves.
std::vector<std::string> tokens_of(const Anonymized& a) {
    std::vector<std::string> out;
    for (const Entry& e : a.entries) out.push_back(e.token + "=" + e.original);
    return out;
}

TEST(AnonymizationRules, TableCompilesInOrder) {
    std::vector<std::string> categories;
    for (const AnonymizationRule& rule : anonymization_rules()) categories.push_back(rule.category);
    // The order is part of the contract, as a text replaced by one rule is no longer there for the
    // next. Moving a rule can change which category a text gets.
    EXPECT_EQ(categories, (std::vector<std::string>{"EMAIL", "IBAN", "STEUERID", "TELEFON", "GEBURTSDATUM",
                                                    "AKTENZEICHEN", "URNR", "GRUNDBUCH", "ADRESSE", "ORT",
                                                    "PERSON"}));
    // The same address twice: the table is built once and handed out by reference.
    EXPECT_EQ(&anonymization_rules(), &anonymization_rules());
}

TEST(AnonymizeWithRules, RuleExamples) {
    struct Case {
        std::string text;
        std::string out;
        std::vector<std::string> entries;
    };
    // The cue in front stays and only the value goes: "Az. 12 O 345/21" becomes "Az.
    // [AKTENZEICHEN_1]". Other limits shown here are three name parts at most after a title, so
    // "Jones" remains, a full stop that is not part of the mail address, and a date that is left
    // alone without a word for birth before it.
    const std::vector<Case> cases = {
        {"Frau Schmitt kommt", "Frau [PERSON_1] kommt", {"[PERSON_1]=Schmitt"}},
        {"Dr. Meier", "Dr. [PERSON_1]", {"[PERSON_1]=Meier"}},
        // A chain of titles stays in front of the name.
        {"Herr Dr. Meier", "Herr Dr. [PERSON_1]", {"[PERSON_1]=Meier"}},
        {"Frau Prof. Dr. Weber-Groß", "Frau Prof. Dr. [PERSON_1]", {"[PERSON_1]=Weber-Groß"}},
        {"Mr. John Ronald Smith Jones", "Mr. [PERSON_1] Jones", {"[PERSON_1]=John Ronald Smith"}},
        {"Steuer-ID: 12 345 678 901", "Steuer-ID: [STEUERID_1]", {"[STEUERID_1]=12 345 678 901"}},
        {"geb. 3. Mai 1980", "geb. [GEBURTSDATUM_1]", {"[GEBURTSDATUM_1]=3. Mai 1980"}},
        {"geboren am 03.05.1980", "geboren am [GEBURTSDATUM_1]", {"[GEBURTSDATUM_1]=03.05.1980"}},
        {"DE89 3704 0044 0532 0130 00", "[IBAN_1]", {"[IBAN_1]=DE89 3704 0044 0532 0130 00"}},
        {"gb29 nwbk 6016 1331 9268 19", "gb29 nwbk 6016 1331 9268 19", {}},  // IBANs are upper case
        {"GB29 NWBK 6016 1331 9268 19", "[IBAN_1]", {"[IBAN_1]=GB29 NWBK 6016 1331 9268 19"}},
        {"Mail an max.muster@example.org.", "Mail an [EMAIL_1].", {"[EMAIL_1]=max.muster@example.org"}},
        {"Tel. 030 1234567 oder +4930123456", "Tel. [TELEFON_1] oder [TELEFON_2]",
         {"[TELEFON_1]=030 1234567", "[TELEFON_2]=+4930123456"}},
        {"Az. 12 O 345/21 liegt vor", "Az. [AKTENZEICHEN_1] liegt vor", {"[AKTENZEICHEN_1]=12 O 345/21"}},
        {"UR-Nr. 1234/2023 B", "UR-Nr. [URNR_1]", {"[URNR_1]=1234/2023 B"}},
        {"Blatt 4711 und Flurstück 12/3", "Blatt [GRUNDBUCH_1] und Flurstück [GRUNDBUCH_2]",
         {"[GRUNDBUCH_1]=4711", "[GRUNDBUCH_2]=12/3"}},
        {"10115 Berlin", "[ORT_1]", {"[ORT_1]=10115 Berlin"}},
        {"Hauptstraße 12, Goethe-str. 5", "[ADRESSE_1], [ADRESSE_2]",
         {"[ADRESSE_1]=Hauptstraße 12", "[ADRESSE_2]=Goethe-str. 5"}},
        {"Hauptstrasse 12a", "[ADRESSE_1]", {"[ADRESSE_1]=Hauptstrasse 12a"}},
        {"Am 3. Mai kam niemand.", "Am 3. Mai kam niemand.", {}},
    };
    for (const Case& c : cases) {
        // No findings are passed, so every replacement in these cases comes from the rule table.
        const Anonymized a = anonymize_with_rules(c.text, {});
        EXPECT_EQ(a.text, c.out) << c.text;
        EXPECT_EQ(tokens_of(a), c.entries) << c.text;
        EXPECT_TRUE(a.excluded.empty());
    }
}

TEST(AnonymizeWithRules, RepeatedTextsShareOneToken) {
    const Anonymized a = anonymize_with_rules(
        "Zahlung auf DE89 3704 0044 0532 0130 00, erneut DE89\t3704 0044 0532 0130 00; Frau Meier und Frau Schmidt "
        "sowie Herr Meier.",
        {});
    // The second IBAN has a tab where the first has a space and still gets the same token. Names
    // are numbered by first appearance: Meier 1, Schmidt 2, then Meier is 1 again.
    EXPECT_EQ(a.text, "Zahlung auf [IBAN_1], erneut [IBAN_1]; Frau [PERSON_1] und Frau [PERSON_2] sowie Herr [PERSON_1].");
    // Five replacements but three entries, since a repeated text reuses its entry. The entry keeps
    // the spelling found first, the one without the tab.
    ASSERT_EQ(a.entries.size(), 3u);
    EXPECT_EQ(a.entries[0], (Entry{.token = "[IBAN_1]", .category = "IBAN",
                                   .original = "DE89 3704 0044 0532 0130 00", .source = "rule"}));
}

TEST(AnonymizeWithRules, TokensAreNeverReplacedAgain) {
    const std::string text =
        "Frau Dr. Weber, Hauptstraße 12, 10115 Berlin, Tel. 030 1234567, Mail info@example.org, "
        "IBAN DE89 3704 0044 0532 0130 00, Az. 12 O 345/21, Blatt 4711.";
    // Weber is given by hand and the rest is left to the rules, so the rule for names meets a
    // token behind "Frau Dr." and must not wrap it again.
    const Anonymized once = anonymize_with_rules(text, std::vector<Finding>{manual("Weber", "PERSON")});
    EXPECT_EQ(once.text,
              "Frau Dr. [PERSON_1], [ADRESSE_1], [ORT_1], Tel. [TELEFON_1], Mail [EMAIL_1], IBAN [IBAN_1], "
              "Az. [AKTENZEICHEN_1], Blatt [GRUNDBUCH_1].");
    // Run again over its own output: the tokens are left as they are.
    const Anonymized twice = anonymize_with_rules(once.text, {});
    EXPECT_EQ(twice.text, once.text);
    // Entries describe the replacements of one run only. The second run makes none, so the
    // originals have to be taken from the first result.
    EXPECT_TRUE(twice.entries.empty());
    // A later finding that would match inside an earlier token leaves it alone.
    const Anonymized guarded = anonymize_with_rules(
        "Die Anwaltskanzlei Meier", std::vector<Finding>{manual("Anwaltskanzlei Meier", "FIRMA"), manual("FIRMA_1", "NUMMER")});
    // The longer finding goes first and puts "[FIRMA_1]" into the text. "FIRMA_1" would now match
    // inside it and give "[[NUMMER_1]]", after which the original could no longer be put back by
    // its token.
    EXPECT_EQ(guarded.text, "Die [FIRMA_1]");
    EXPECT_EQ(tokens_of(guarded), (std::vector<std::string>{"[FIRMA_1]=Anwaltskanzlei Meier"}));
}

TEST(AnonymizeWithRules, ManualFindings) {
    struct Case {
        std::string name;
        std::string text;
        // The order of the findings counts where two of them have the same length or the same
        // text.
        std::vector<Finding> findings;
        std::string out;
        std::vector<std::string> entries;
    };
    // Findings are applied from longest to shortest in UTF-8 bytes. "Jörg" has 5 bytes and "Hans"
    // and "Lena" have 4, so Jörg becomes PERSON_1 though it stands second in the text, and the
    // other two keep the order of the list. With "Adler" given twice, the first finding replaces
    // both places; the second finds nothing left and makes no entry.
    const std::vector<Case> cases = {
        {"letter case and spacing ignored",
         "Meier, meier und MEIER, nicht Meiersberg",
         {manual("  Meier ", "PERSON")},
         "[PERSON_1], [PERSON_1] und [PERSON_1], nicht Meiersberg",
         {"[PERSON_1]=Meier"}},
        {"one character and absent findings make no entry",
         "A und B",
         {manual("A", "X"), manual(" B ", "X"), manual("Zorro", "PERSON")},
         "A und B",
         {}},
        {"longest first",
         "Die Anwaltskanzlei Meier vertritt Frau Meier.",
         {manual("Meier", "PERSON"), manual("Anwaltskanzlei Meier", "FIRMA")},
         "Die [FIRMA_1] vertritt Frau [PERSON_1].",
         {"[FIRMA_1]=Anwaltskanzlei Meier", "[PERSON_1]=Meier"}},
        {"by length in bytes, stable",
         "Hans, Jörg, Lena",
         {manual("Hans", "PERSON"), manual("Lena", "PERSON"), manual("Jörg", "PERSON")},
         "[PERSON_2], [PERSON_1], [PERSON_3]",
         {"[PERSON_1]=Jörg", "[PERSON_2]=Hans", "[PERSON_3]=Lena"}},
        // Non-word edges carry no "\b": found at the start and after a space.
        {"edge that is not a word character",
         "+49 170 1234567 privat, dienstlich +49 170 1234567.",
         {manual("+49 170 1234567", "TELEFON")},
         "[TELEFON_1] privat, dienstlich [TELEFON_1].",
         {"[TELEFON_1]=+49 170 1234567"}},
        {"brackets at both edges",
         "(Akte 12) und Siehe (Akte 12)",
         {manual("(Akte 12)", "AKTENZEICHEN")},
         "[AKTENZEICHEN_1] und Siehe [AKTENZEICHEN_1]",
         {"[AKTENZEICHEN_1]=(Akte 12)"}},
        {"word edge keeps its boundary",
         "Akte 12 und Akte 123",
         {manual("Akte 12", "AKTENZEICHEN")},
         "[AKTENZEICHEN_1] und Akte 123",
         {"[AKTENZEICHEN_1]=Akte 12"}},
        {"pattern characters are literal",
         "a.b*c und axbbc",
         {manual("a.b*c", "NUMMER")},
         "[NUMMER_1] und axbbc",
         {"[NUMMER_1]=a.b*c"}},
        {"same text under two categories",
         "Adler und Adler",
         {manual("Adler", "PERSON"), manual("Adler", "FIRMA")},
         "[PERSON_1] und [PERSON_1]",
         {"[PERSON_1]=Adler"}},
    };
    for (const Case& c : cases) {
        // The rules run after the findings here too, so the expected text is the outcome of both.
        const Anonymized a = anonymize_with_rules(c.text, c.findings);
        EXPECT_EQ(a.text, c.out) << c.name;
        EXPECT_EQ(tokens_of(a), c.entries) << c.name;
    }
}

TEST(PlaceholderFor, OneTokenPerCategoryAndNormalisedText) {
    // Holds the entries given out so far. Passing the same run to each call is what makes tokens
    // repeat and numbers go on; a new run would start at 1 again.
    AnonymizationRun run;
    EXPECT_EQ(placeholder_for(run, "PERSON", "Meier", "manual"), "[PERSON_1]");
    EXPECT_EQ(placeholder_for(run, "PERSON", "Schmidt", "manual"), "[PERSON_2]");
    // Outer spaces and letter case are ignored in the lookup, so " MEIER " finds the entry made
    // for "Meier".
    EXPECT_EQ(placeholder_for(run, "PERSON", " MEIER ", "rule"), "[PERSON_1]");
    // The category belongs to the lookup and has its own counter: the same name as FIRMA is a new
    // entry and starts at 1.
    EXPECT_EQ(placeholder_for(run, "FIRMA", "Meier", "model"), "[FIRMA_1]");
    EXPECT_EQ(placeholder_for(run, "PERSON", "Hans \t Peter", "manual"), "[PERSON_3]");
    // Any run of white space counts as one space, so "Hans \t Peter" and "hans\npeter" are both
    // looked up as "hans peter".
    EXPECT_EQ(placeholder_for(run, "PERSON", "hans\npeter", "manual"), "[PERSON_3]");
    // Six calls, four entries: the third and the sixth call found an existing one. Entries stand
    // in the order they were made, across categories.
    ASSERT_EQ(run.entries.size(), 4u);
    EXPECT_EQ(run.entries[0].source, "manual");  // the first source stays
    EXPECT_EQ(run.entries[2], (Entry{.token = "[FIRMA_1]", .category = "FIRMA", .original = "Meier", .source = "model"}));
    // The normalised form serves the lookup only; the entry keeps the text as it was first passed,
    // inner white space included.
    EXPECT_EQ(run.entries[3].original, "Hans \t Peter");
}

TEST(ApplyAnonymizationExclusions, PutsExcludedTextsBack) {
    const Anonymized a = anonymize_with_rules("Frau Meier ruft Herrn Schmidt an; Meier zahlt.",
                                              std::vector<Finding>{manual("Meier", "PERSON")});
    // Meier was given by hand and Schmidt was found by the rule after "Herrn", so the exclusion
    // below works on a mix of both sources.
    ASSERT_EQ(a.text, "Frau [PERSON_1] ruft Herrn [PERSON_2] an; [PERSON_1] zahlt.");

    // " meier " has to match in spite of its spaces and letter case. The blank texts and the
    // unknown name must have no effect on the text.
    const std::vector<std::string> excluded = {" meier ", "", "  ", "Niemand"};
    const Anonymized b = apply_anonymization_exclusions(a, excluded);
    // Both places get the original "Meier" back, not the spelling used in the exclusion. Schmidt
    // stays PERSON_2: tokens are not renumbered, so they still agree with the earlier result.
    EXPECT_EQ(b.text, "Frau Meier ruft Herrn [PERSON_2] an; Meier zahlt.");
    EXPECT_EQ(tokens_of(b), (std::vector<std::string>{"[PERSON_2]=Schmidt"}));
    // The list is kept as given, with blanks and texts that matched nothing.
    EXPECT_EQ(b.excluded, excluded);

    // An empty list changes neither the text nor the entries.
    const Anonymized none = apply_anonymization_exclusions(a, {});
    EXPECT_EQ(none.text, a.text);
    EXPECT_EQ(none.entries, a.entries);
}

TEST(ParseManualFindings, ObjectsArraysAndErrors) {
    const auto parse = [](std::string_view text) {
        auto value = json::parse_value(text);
        EXPECT_TRUE(value.has_value()) << text;
        // A text that is not JSON is reported by the EXPECT above, and a default value is passed
        // on so that the helper still returns a result.
        return parse_manual_findings(value ? std::move(*value) : json::Value());
    };
    // A finding may be an object or an array of three in the order text, category, source. The
    // source is taken over as it stands, here "x".
    const auto read = parse(R"([{"text": "Meier", "category": "PERSON", "source": "x"}, ["Adler", "FIRMA", "manual"]])");
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ(*read, (std::vector<Finding>{{"Meier", "PERSON", "x"}, {"Adler", "FIRMA", "manual"}}));
    EXPECT_EQ(parse("[]").value(), std::vector<Finding>{});

    // Refused in turn: an object without a source, an array of two, a number as text, and an
    // object where the list should be. One bad item fails the whole list.
    for (const std::string_view bad : {R"([{"text": "Meier", "category": "PERSON"}])", R"([["Meier", "PERSON"]])",
                                       R"([{"text": 1, "category": "PERSON", "source": "manual"}])", R"({})"}) {
        EXPECT_FALSE(parse(bad).has_value()) << bad;
    }
    // Reads straight from text into the findings type: a key given twice is an error, and neither
    // "a" nor "b" is chosen.
    const auto repeated = json::from_text<std::vector<Finding>>(
        R"([{"text": "a", "text": "b", "category": "PERSON", "source": "manual"}])");
    EXPECT_FALSE(repeated.has_value());
}

// The finder is set for the whole process. Resetting it in TearDown also works after a failed
// ASSERT, so no test passes its finder on to the next.
class EntityFinderTest : public ::testing::Test {
protected:
    void TearDown() override { set_entity_finder({}); }
};

TEST_F(EntityFinderTest, StandInAnswersMissingModel) {
    // No finder has been set, and the call answers with an error and not with an empty list, so
    // callers can tell "no model" from "nothing found".
    const auto found = find_model_entities("id", "Text", "de");
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error().code, "E-MODEL-01");
    EXPECT_NE(found.error().message.find("llm"), std::string::npos);
}

TEST_F(EntityFinderTest, ScriptedFindingsApplyLikeManualOnes) {
    std::string seen;
    // Captures a local by reference, so it may be called only while this test body runs; TearDown
    // then drops it.
    set_entity_finder([&](std::string_view id, std::string_view text, std::string_view language) {
        seen = std::string(id) + "|" + std::string(text) + "|" + std::string(language);
        return Result<std::vector<Finding>>(std::vector<Finding>{{"Kanzlei Adler", "FIRMA", "whatever"}});
    });
    const std::string text = "Frau Meier von der Kanzlei Adler, 10115 Berlin.";
    const auto model = find_model_entities("rec-1", text, "de");
    EXPECT_EQ(seen, "rec-1|" + text + "|de");
    ASSERT_TRUE(model.has_value());
    // The finder said "whatever", but the result says "model": the source is set by
    // find_model_entities, whatever the finder claims.
    EXPECT_EQ(*model, (std::vector<Finding>{{"Kanzlei Adler", "FIRMA", "model"}}));

    const std::vector<Finding> manual_findings = {manual("Meier", "PERSON")};
    const Anonymized a =
        anonymize_with_rules(text, join_model_findings(manual_findings, model, ModelFindingsPlace::AfterManual));
    EXPECT_EQ(a.text, "Frau [PERSON_1] von der [FIRMA_1], [ORT_1].");
    ASSERT_EQ(a.entries.size(), 3u);
    // The model's finding was placed after the manual one and still comes first, because "Kanzlei
    // Adler" is longer than "Meier". The position in the list only settles ties.
    EXPECT_EQ(a.entries[0].token, "[FIRMA_1]");  // the longer model finding goes first
    EXPECT_EQ(a.entries[0].source, "model");
}

TEST_F(EntityFinderTest, FailedPassLeavesRuleAndManualResults) {
    const std::string text = "Frau Meier, 10115 Berlin.";
    const std::vector<Finding> manual_findings = {manual("Meier", "PERSON")};
    // The yardstick: the same text with rules and manual findings, before any model has been
    // asked.
    const Anonymized expected = anonymize_with_rules(text, manual_findings);

    set_entity_finder([](std::string_view, std::string_view, std::string_view) -> Result<std::vector<Finding>> {
        return fail(ErrorCode::E_LLM_01);
    });
    const auto failed = find_model_entities("rec-1", text, "de");
    ASSERT_FALSE(failed.has_value());
    // An error returned by the finder reaches the caller with its code unchanged.
    EXPECT_EQ(failed.error().code, "E-LLM-01");

    set_entity_finder([](std::string_view, std::string_view, std::string_view) -> Result<std::vector<Finding>> {
        // An exception must not escape from find_model_entities; it arrives as an ordinary error
        // with the general application code.
        throw std::runtime_error("boom");
    });
    const auto thrown = find_model_entities("rec-1", text, "de");
    ASSERT_FALSE(thrown.has_value());
    EXPECT_EQ(thrown.error().code, "E-APP-01");

    // Both kinds of failure are tried in both places. A failed pass adds nothing to the list, so
    // the final result equals the one without a model.
    for (const auto& model : {failed, thrown}) {
        for (const ModelFindingsPlace place : {ModelFindingsPlace::AfterManual, ModelFindingsPlace::BeforeManual}) {
            const std::vector<Finding> all = join_model_findings(manual_findings, model, place);
            EXPECT_EQ(all, manual_findings);
            EXPECT_EQ(anonymize_with_rules(text, all), expected);
        }
    }
    // Spelled out once, because the comparisons above would also hold if both sides had replaced
    // nothing.
    EXPECT_EQ(expected.text, "Frau [PERSON_1], [ORT_1].");
}

TEST(JoinModelFindings, PlacesModelFindings) {
    const std::vector<Finding> manual_findings = {manual("a", "X"), manual("b", "X")};
    // The texts are single letters because only the order in the joined list is examined; no text
    // is anonymised here.
    const Result<std::vector<Finding>> model = std::vector<Finding>{{"m", "Y", "model"}};
    const auto texts = [](const std::vector<Finding>& all) {
        std::string out;
        for (const Finding& f : all) out += f.text;
        return out;
    };
    // The manual findings keep their own order in both places. The place matters for texts of
    // equal length, where the earlier finding is applied first.
    EXPECT_EQ(texts(join_model_findings(manual_findings, model, ModelFindingsPlace::AfterManual)), "abm");
    EXPECT_EQ(texts(join_model_findings(manual_findings, model, ModelFindingsPlace::BeforeManual)), "mab");
}

}  // namespace
}  // namespace dovar::text
