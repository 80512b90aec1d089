// Message lookup, placeholder filling and the choice of interface language.

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "dovar/common/json_value.hpp"
#include "dovar/common/locale.hpp"
#include "dovar/common/texts.hpp"
#include "texts_support.h"

namespace dovar {
namespace {

using TrTest = testing_support::UiLanguageTest;

// Switching the language between calls makes each step of the fallback visible. The key
// "native.menu.nope" comes back unchanged under de, en and fr, so a missing text shows up as its
// key and not as an empty string.
TEST_F(TrTest, UsesTheInterfaceLanguageThenEnglishThenTheKey) {
    set_ui_language("de");
    EXPECT_EQ(tr("native.menu.quit"), "Dovar Ziror beenden");
    EXPECT_EQ(tr("native.menu.nope"), "native.menu.nope");
    set_ui_language("en");
    EXPECT_EQ(tr("native.menu.quit"), "Quit Dovar Ziror");
    // A language without a bundle finds nothing of its own and falls back.
    set_ui_language("fr");
    // The direct lookup finds nothing for fr, so the English text on the next line must come from
    // the fallback in tr and not from the lookup itself.
    EXPECT_EQ(lookup_native_message("fr", "native.menu.quit"), std::nullopt);
    EXPECT_EQ(tr("native.menu.quit"), "Quit Dovar Ziror");
    EXPECT_EQ(tr("native.menu.nope"), "native.menu.nope");
}

// Short keys that begin with "native." may stand for a text kept deeper in a feature section,
// while a key with the full path must reach the same text. That is why the lock text appears
// twice, once as native.lock.reason_unlock and once with "security." in front.
TEST_F(TrTest, FindsCoreTextsOfFeatureSections) {
    struct Case {
        std::string_view key, en, de;
    };
    const Case cases[] = {
        // Stands at security.native.lock; the root "native" has no "lock".
        {"native.lock.reason_unlock", "unlock Dovar Ziror", "Dovar Ziror entsperren"},
        {"security.native.lock.reason_unlock", "unlock Dovar Ziror", "Dovar Ziror entsperren"},
        {"native.cloud.callback_ok_title", "Signed in", "Angemeldet"},
        // Stands at sync.errors.
        {"native.errors.E-SYNC-04", "The pairing has expired or was declined.",
         "Die Kopplung ist abgelaufen oder wurde abgelehnt."},
        // Stands at security.native.errors, reached through the section walk.
        {"native.errors.E-LOCK-02", "Unlocking did not work. Please try again.",
         "Entsperren hat nicht geklappt. Versuche es noch einmal."},
        {"native.errors.E-APP-01", "Something went wrong inside the app.", "In der App ist etwas schiefgelaufen."},
        {"intake.errors.E-FILE-02", "The file is too large (4 GB or more).", "Die Datei ist zu groß (ab 4 GB)."},
    };
    // The two expected texts differ in every row. A text that is missing in German would therefore
    // fail here instead of passing unnoticed through the English fallback.
    for (const Case& c : cases) {
        set_ui_language("en");
        EXPECT_EQ(tr(c.key), c.en) << c.key;
        set_ui_language("de");
        EXPECT_EQ(tr(c.key), c.de) << c.key;
    }
}

// A key must lead to a text, not merely to a place in the bundle: "native.menu" stops at an
// object, "native.menu." asks for a member with an empty name, and a dot too many after a real
// error code spoils the match.
TEST_F(TrTest, KeysThatNameNoTextGiveTheKey) {
    const std::string_view keys[] = {
        "native.menu.", "native.menu", "native", "native.", "native..quit", "", ".",
        "native.errors.", "native.errors.E-NONE-01", "security.native", "native.lock", "format.mail",
        "native.errors.E-SYNC-04.",
    };
    for (const std::string_view language : {"en", "de"}) {
        set_ui_language(std::string(language));
        for (const std::string_view key : keys) {
            // The lookup is checked apart from tr because tr hands back the key on a miss, which
            // alone would not show that the bundle had no entry.
            EXPECT_EQ(lookup_native_message(language, key), std::nullopt) << language << " '" << key << "'";
            EXPECT_EQ(tr(key), key) << language;
        }
    }
}

// The pairs are applied one after the other, each to the text the earlier ones left behind, so
// their order can change the result.
TEST_F(TrTest, FillsPlaceholdersInOrder) {
    struct Case {
        std::string_view language;
        std::string_view key;
        std::vector<TrArg> args;
        std::string_view expected;
    };
    // Trace for name "{position}/{name}" with position 2 and total 5: after the first pair the
    // text is "{position}/{name} ({position} of {total})", after the second "2/{name} (2 of
    // {total})", after the third "2/{name} (2 of 5)". With total filled before name, a "{total}"
    // brought in by name stays as it is. Doubled braces are no escape: in "{{position}}" the inner
    // pattern is replaced and one pair of braces remains.
    const Case cases[] = {
        {"en", "intake.native.started_batch", {{"name", "memo.dss"}, {"position", "2"}, {"total", "5"}},
         "memo.dss (2 of 5)"},
        {"de", "intake.native.started_batch", {{"name", "memo.dss"}, {"position", "2"}, {"total", "5"}},
         "memo.dss (2 von 5)"},
        {"en", "intake.native.started_batch", {{"name", "memo.dss"}}, "memo.dss ({position} of {total})"},
        {"de", "intake.native.started_batch", {}, "{name} ({position} von {total})"},
        // A value is searched by the later patterns, never by its own.
        {"en", "intake.native.started_batch", {{"name", "{position}/{name}"}, {"position", "2"}, {"total", "5"}},
         "2/{name} (2 of 5)"},
        {"en", "intake.native.started_batch", {{"total", "5"}, {"name", "{total}"}}, "{total} ({position} of 5)"},
        // A pair without its pattern changes nothing; an unknown key is filled as the text.
        {"en", "native.menu.quit", {{"name", "x"}}, "Quit Dovar Ziror"},
        {"en", "{{position}}", {{"position", "3"}}, "{3}"},
        {"en", "{n}, {n}, {n-1}", {{"n", "7"}}, "7, 7, {n-1}"},
        {"de", "knowledge.native.reason.duplicate_similar", {{"base", "Notiz"}, {"percent", "92"}},
         "Doppelt – Basis: »Notiz« (92 % gleich)"},
    };
    for (const Case& c : cases) {
        set_ui_language(std::string(c.language));
        // The vector in each row is passed as a span, which allows rows with no pairs at all; the
        // call after the loop passes a braced list instead.
        EXPECT_EQ(tr(c.key, std::span<const TrArg>(c.args)), c.expected) << c.language << " " << c.key;
    }
    set_ui_language("en");
    const std::string detail = "entity not found";
    EXPECT_EQ(tr("native.errors.E-APP-02", {{"detail", detail}}),
              "A file could not be read or written (entity not found).");
}

// Run alone (as CTest does) this is the first use of the bundles and of the
// interface language, which then happen on several threads at once.
TEST(NativeBundles, FirstUseFromManyThreads) {
    struct Seen {
        std::optional<std::string> text;
        std::string language;
    };
    // One slot for each thread: a thread writes only to its own element, so the results need no
    // lock.
    std::array<Seen, 8> seen;
    std::vector<std::thread> threads;
    for (Seen& s : seen) {
        // The capture refers to the array element that s is bound to, not to the loop variable's
        // turn, so it stays usable after the loop has moved on.
        threads.emplace_back([&s] {
            s.text = lookup_native_message("de", "native.errors.E-SYNC-08");
            s.language = current_ui_language();
        });
    }
    // The joins must come before the checks, since they guarantee that the writes of each thread
    // are finished and visible here.
    for (std::thread& thread : threads) thread.join();
    for (const Seen& s : seen) {
        // The raw lookup leaves {detail} standing; only tr fills placeholders.
        EXPECT_EQ(s.text, "Die Synchronisierung hat abgelehnt: {detail}");
        // Which language comes out may depend on the environment of the run, so the test asks only
        // that the threads agree.
        EXPECT_EQ(s.language, seen.front().language);
    }
}

// Wraps the finished object in a Value again, so calls can be nested and the documents below read
// much like the JSON they describe.
json::Value object(std::initializer_list<std::pair<const std::string, json::Value>> members) {
    return json::Value(json::Object(members));
}

// The path is cut at its dots and each piece must equal a member name exactly, including upper and
// lower case. Empty pieces count as names: "a." means the member "" of "a". A member called "x.y"
// can therefore not be reached, and a path gives a result only when it ends at a string.
TEST(LookupBundlePath, WalksExactNames) {
    json::Number number;
    number.u = 3;
    const json::Value root = object({
        {"a", object({{"b", "text"}, {"", "empty name"}, {"n", json::Value(number)}, {"z", nullptr}})},
        {"", object({{"c", "below an empty name"}})},
        {"x.y", "dotted member"},
        {"A", "upper"},
    });
    EXPECT_EQ(lookup_bundle_path(root, "a.b"), "text");
    EXPECT_EQ(lookup_bundle_path(root, "a."), "empty name");
    EXPECT_EQ(lookup_bundle_path(root, ".c"), "below an empty name");
    EXPECT_EQ(lookup_bundle_path(root, "A"), "upper");
    EXPECT_EQ(lookup_bundle_path(root, "a"), std::nullopt);    // an object
    EXPECT_EQ(lookup_bundle_path(root, "a.n"), std::nullopt);  // a number
    EXPECT_EQ(lookup_bundle_path(root, "a.z"), std::nullopt);  // null
    // "a.b" is already a string, so there is no member to step down to.
    EXPECT_EQ(lookup_bundle_path(root, "a.b.c"), std::nullopt);
    EXPECT_EQ(lookup_bundle_path(root, "x.y"), std::nullopt);  // names never contain dots
    EXPECT_EQ(lookup_bundle_path(root, "B"), std::nullopt);
    // A root that is itself a string is not handed out for the empty path, and a null root has
    // nothing to find.
    EXPECT_EQ(lookup_bundle_path(json::Value("text"), ""), std::nullopt);
    EXPECT_EQ(lookup_bundle_path(json::Value(), "a"), std::nullopt);
}

// The same name is planted in several places so that the result shows which place wins. E-A-01
// stands in the root's native.errors and again under "d", and the root must answer. E-D-01 stands
// only under d.native.errors and is found by the walk through the sections, while E-B-01 needs the
// last step, the errors groups of the sections.
TEST(LookupInBundle, SearchesRootThenSectionsThenErrorGroups) {
    const json::Value bundle = object({
        {"native", object({{"x", "root"}, {"errors", object({{"E-A-01", "root error"}})}})},
        {"b", object({{"native", object({{"y", "from b"}, {"", "empty"}})},
                      {"errors", object({{"E-B-01", "b error"}, {"E-C-01", object({})}})}})},
        {"a", object({{"native", object({{"y", "from a"}})}, {"errors", "not an object"}})},
        {"Z", object({{"native", object({{"w", "from Z"}})}})},
        {"c", object({{"errors", object({{"E-C-01", "c error"}, {"E.D.01", "dotted code"}})}})},
        {"d", object({{"native", object({{"errors", object({{"E-A-01", "shadowed"}, {"E-D-01", "d error"}})}})}})},
    });
    struct Case {
        std::string_view key;
        std::optional<std::string_view> expected;
    };
    // A find that is no string does not end the search: for E-C-01 the object under "b" is passed
    // over and "c" answers, and the string in place of a's errors group does no harm. In
    // "native.errors.E.D.01" the rest after "native.errors." is taken as one member name, dots
    // included. The search through the groups needs that prefix, so "errors.E-B-01" finds nothing.
    const Case cases[] = {
        {"native.x", "root"},
        {"native.y", "from a"},  // sections in byte order: "Z", "a", "b", ...
        {"native.w", "from Z"},
        {"native.", "empty"},
        {"native.errors.E-A-01", "root error"},
        {"native.errors.E-D-01", "d error"},
        {"native.errors.E-B-01", "b error"},
        {"native.errors.E-C-01", "c error"},  // "b" holds an object under that name
        {"native.errors.E.D.01", "dotted code"},
        {"b.errors.E-B-01", "b error"},
        {"errors.E-B-01", std::nullopt},
        {"other.y", std::nullopt},
        {"native.errors.", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(lookup_in_bundle(bundle, c.key), c.expected) << c.key;
    }
    // A bundle whose base could not be read is null, and a lookup in it has to end quietly with no
    // result.
    EXPECT_EQ(lookup_in_bundle(json::Value(), "native.x"), std::nullopt);
}

// Documents are applied in order and a later one wins, so "c" ends with z "2". An unreadable
// document is left out without stopping the others.
TEST(BuildBundle, MergesFeatureDocumentsByTopLevelName) {
    // Three of the unusable documents mention "d". If one of them were accepted even in part, a
    // section "d" would appear in the result.
    const std::string_view features[] = {
        R"({"a": {"x": "feature"}, "c": {"z": "1"}})",
        R"({"c": {"z": "2"}})",
        R"({"d": {"z": "broken")",         // does not parse
        R"({"d": {"z": "1", "z": "2"}})",  // repeated key: does not parse
        R"(["d"])",                        // not an object
        "",
    };
    const json::Value bundle = build_bundle(R"({"a": {"x": "base", "y": "base"}, "b": {"x": "base"}})", features);
    // A section is replaced whole, not merged member by member.
    EXPECT_EQ(bundle, object({{"a", object({{"x", "feature"}})},
                              {"b", object({{"x", "base"}})},
                              {"c", object({{"z", "2"}})}}));
}

// The features are added only to a base that is an object. A base that does not parse gives null
// even though the feature is fine, and an array comes back as parsed, with nothing added.
TEST(BuildBundle, BaseThatIsNoObject) {
    const std::string_view features[] = {R"({"a": {"x": "feature"}})"};
    EXPECT_TRUE(build_bundle(R"({"a": )", features).is_null());
    EXPECT_TRUE(build_bundle("", features).is_null());
    EXPECT_EQ(build_bundle(R"(["a"])", features), json::Value(json::Array{json::Value("a")}));
}

TEST(NativeBundles, EnglishFirstThenGerman) {
    const auto& bundles = load_native_bundles();
    // Fatal on purpose: the lines below index both elements.
    ASSERT_EQ(bundles.size(), 2u);
    EXPECT_EQ(bundles[0].language, "en");
    EXPECT_EQ(bundles[1].language, "de");
    EXPECT_TRUE(bundles[0].root.is_object());
    EXPECT_TRUE(bundles[1].root.is_object());
    // Equal addresses show that a second call returns the same container and not a fresh copy.
    EXPECT_EQ(&load_native_bundles(), &bundles);
}

// Sets the locale variables for one test and puts them back afterwards.
class LocaleEnvironment : public ::testing::Test {
protected:
    // Rows of the tables, saved_ and set_all use this order for their positions, so a change here
    // must be made in the tables too.
    static constexpr std::array<const char*, 4> kNames = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};

    // getenv returns null for an unset variable, and this is kept as nullopt so that unset and
    // empty can be told apart on restoring. The value is copied because a later setenv may change
    // the memory behind the pointer.
    void SetUp() override {
        for (std::size_t i = 0; i < kNames.size(); ++i) {
            const char* value = std::getenv(kNames[i]);
            saved_[i] = value ? std::optional<std::string>(value) : std::nullopt;
        }
        saved_language_ = current_ui_language();
    }
    // Runs even after a fatal failure in the test body, so changed variables and the process-wide
    // interface language do not leak into the next test.
    void TearDown() override {
        for (std::size_t i = 0; i < kNames.size(); ++i) put(kNames[i], saved_[i]);
        set_ui_language(saved_language_);
    }
    // Each value in the order of kNames; nullopt unsets the variable.
    static void set_all(const std::array<std::optional<std::string>, 4>& values) {
        for (std::size_t i = 0; i < kNames.size(); ++i) put(kNames[i], values[i]);
    }

private:
    static void put(const char* name, const std::optional<std::string>& value) {
        if (value) {
            // The 1 asks setenv to overwrite; with 0 a variable that already exists would keep its
            // old value.
            setenv(name, value->c_str(), 1);
        } else {
            unsetenv(name);
        }
    }
    std::array<std::optional<std::string>, 4> saved_;
    std::string saved_language_;
};

using Env = std::array<std::optional<std::string>, 4>;  // LANGUAGE, LC_ALL, LC_MESSAGES, LANG
// Lets the tables tell an unset variable from one set to "".
constexpr std::nullopt_t unset = std::nullopt;

// LANGUAGE is a list split at colons whose first non-empty entry wins: "::en_GB::de" gives en_GB,
// and ":" counts as empty. Then come LC_ALL, LC_MESSAGES and LANG, with empty values skipped.
// Encoding and modifier are cut off, so "de_DE.UTF-8@euro" becomes de_DE. C and POSIX end the
// search without a language, even when a later variable names one.
TEST_F(LocaleEnvironment, PreferredLanguage) {
    struct Case {
        Env env;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {{unset, unset, unset, unset}, std::nullopt},
        {{"", "", "", ""}, std::nullopt},
        {{"de_AT:en", unset, unset, "fr_FR.UTF-8"}, "de_AT"},
        {{"::en_GB::de", unset, unset, unset}, "en_GB"},
        {{":", unset, unset, "de_CH.UTF-8"}, "de_CH"},
        {{unset, "pt_BR.UTF-8", "de_DE.UTF-8", "fr_FR.UTF-8"}, "pt_BR"},
        {{unset, "", "de_DE.UTF-8", "fr_FR.UTF-8"}, "de_DE"},
        {{unset, unset, "", "de_DE.UTF-8@euro"}, "de_DE"},
        {{unset, unset, unset, "sr_RS@latin"}, "sr_RS"},
        {{unset, unset, unset, "de"}, "de"},
        {{unset, unset, unset, "C"}, std::nullopt},
        {{unset, unset, unset, "C.UTF-8"}, std::nullopt},
        {{unset, "POSIX", unset, "de_DE.UTF-8"}, std::nullopt},
        {{"C", unset, unset, "de_DE.UTF-8"}, std::nullopt},
    };
    for (const Case& c : cases) {
        set_all(c.env);
        EXPECT_EQ(preferred_language(), c.expected)
            << "LANGUAGE=" << c.env[0].value_or("(unset)") << " LC_ALL=" << c.env[1].value_or("(unset)")
            << " LC_MESSAGES=" << c.env[2].value_or("(unset)") << " LANG=" << c.env[3].value_or("(unset)");
    }
}

// Only the language part counts, in either case and with "-" or "_" behind it. French in LANGUAGE
// leads to English although LANG asks for German: the preferred language decides alone, and the
// later variables are not tried for one that has a bundle.
TEST_F(LocaleEnvironment, DetectUiLanguage) {
    struct Case {
        Env env;
        std::string_view expected;
    };
    const Case cases[] = {
        {{"de-AT", unset, unset, unset}, "de"},
        {{"DE", unset, unset, unset}, "de"},
        {{unset, unset, unset, "de_DE.UTF-8"}, "de"},
        {{"fr-FR", unset, unset, "de_DE.UTF-8"}, "en"},
        {{unset, unset, unset, "pt_BR"}, "en"},
        {{unset, unset, unset, "C.UTF-8"}, "en"},
        {{unset, unset, unset, unset}, "en"},
        {{"en_GB", unset, unset, unset}, "en"},
    };
    for (const Case& c : cases) {
        set_all(c.env);
        // LC_ALL and LC_MESSAGES are unset in every row, so the message names only the other two.
        EXPECT_EQ(detect_ui_language(), c.expected) << c.env[0].value_or("") << " " << c.env[3].value_or("");
    }
}

// The environment is changed after the language was stored, and the stored value must win. Texts
// therefore do not switch in a running program unless set_ui_language is called again.
TEST_F(LocaleEnvironment, LanguageHoldsUntilSetAgain) {
    set_all({unset, unset, unset, "de_DE.UTF-8"});
    set_ui_language(detect_ui_language());
    set_all({unset, unset, unset, "en_GB.UTF-8"});
    EXPECT_EQ(current_ui_language(), "de");
    EXPECT_EQ(tr("native.menu.quit"), "Dovar Ziror beenden");
}

}  // namespace
}  // namespace dovar
