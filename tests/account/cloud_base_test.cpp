/*
 * Pins how a piece of text becomes the pair of cloud origins, one for the web app and one for the
 * API. A bare domain is spread over an app. and an api. host under https, while a full address
 * stands for both origins at once. The fixture tests go through the environment variable and the
 * published settings, which are process-wide state, so resolve sets both before it asks. The table
 * over cloud_base_from_text needs neither and runs without the fixture.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

#include "../support/temp_data_folder.h"
#include "dovar/account/cloud_base.hpp"
#include "dovar/storage/settings.hpp"

namespace dovar::account {
namespace {

class CloudBaseTest : public ::testing::Test {
protected:
    // Clears a value inherited from the shell that started the tests; the destructor clears it
    // again, so no later test in the process resolves against a leftover.
    CloudBaseTest() : folder_("dovar-cloud-base") { ::unsetenv("DOVAR_CLOUD_BASE"); }
    ~CloudBaseTest() override { ::unsetenv("DOVAR_CLOUD_BASE"); }

    // Runs resolve_cloud_base with the variable (none: unset) and the setting.
    Result<CloudBase> resolve(std::optional<std::string> env, std::optional<std::string> setting) {
        // Published settings outlive one call, so the cell is reset and filled from the defaults
        // each time; otherwise a table row could see the setting of the row before it.
        storage::testing::reset_settings_cell();
        storage::Settings s = storage::default_settings();
        s.cloudBase = std::move(setting);
        storage::publish_settings(s);
        // An empty string is set as an empty variable, which is a different state from an unset
        // one; the table covers both.
        if (env) {
            ::setenv("DOVAR_CLOUD_BASE", env->c_str(), 1);
        } else {
            ::unsetenv("DOVAR_CLOUD_BASE");
        }
        return resolve_cloud_base();
    }

    test_support::TempDataFolder folder_;
};

const CloudBase kBuiltin{"https://app.dovar-ziror.de", "https://api.dovar-ziror.de"};

// For full addresses, where one origin fills both roles.
CloudBase same(std::string origin) { return CloudBase{origin, origin}; }

TEST_F(CloudBaseTest, ChoosesTheVariableThenTheSettingThenTheBuiltInDomain) {
    struct Case {
        std::optional<std::string> env;
        std::optional<std::string> setting;
        CloudBase expected;
    };
    // Blank means more than ASCII space here: the rows with U+3000 and U+2028 fall through to the
    // next source as well. A variable that is not valid UTF-8 is passed over in favour of the
    // setting. Its literal is split after \xFE because the b that follows would be read as one
    // more hex digit.
    const std::vector<Case> cases{
        {"  Kunde.Example.TEST.\t\n", std::nullopt, {"https://app.kunde.example.test", "https://api.kunde.example.test"}},
        {"kunde.test...", "other.test", {"https://app.kunde.test", "https://api.kunde.test"}},
        {" \t ", "setting.example.test", {"https://app.setting.example.test", "https://api.setting.example.test"}},
        {" \xE3\x80\x80 ", std::nullopt, kBuiltin},
        {std::nullopt, " \xE2\x80\xA8 ", kBuiltin},
        {"\xFF\xFE" "bad.test", "setting.test", {"https://app.setting.test", "https://api.setting.test"}},
        {std::nullopt, std::nullopt, kBuiltin},
        {"", "", kBuiltin},
    };
    for (const Case& c : cases) {
        auto base = resolve(c.env, c.setting);
        ASSERT_TRUE(base) << c.env.value_or("<unset>") << " / " << c.setting.value_or("<none>");
        EXPECT_EQ(*base, c.expected) << c.env.value_or("<unset>");
    }
    EXPECT_EQ(builtin_cloud_base(), kBuiltin);
}

TEST(CloudBaseText, FullAddressesAndBareDomains) {
    // The limit counts the bare domain alone: 195 + 5 = 200 bytes pass, although the app. host
    // built from them has 204.
    const std::string long_label = std::string(195, 'a') + ".test";  // 200 bytes, one long label
    const std::string too_long = std::string(196, 'a') + ".test";    // 201 bytes
    struct Case {
        std::string text;
        std::optional<CloudBase> expected;  // none: E-ACCOUNT-07
    };
    // An empty user part before @ is accepted, but an empty query after ? is refused, and so are
    // the paths /api and //. Addresses are normalised before they are compared, so [0:0::1] comes
    // out as [::1].
    const std::vector<Case> cases{
        // http only on this machine, any port, with or without "/".
        {"http://localhost:8123", same("http://localhost:8123")},
        {"http://LOCALHOST/", same("http://localhost")},
        {"http://127.0.0.1:8123/", same("http://127.0.0.1:8123")},
        {"http://[::1]:9", same("http://[::1]:9")},
        {"http://[0:0::1]/", same("http://[::1]")},
        {"http://example.test", std::nullopt},
        {"http://127.0.0.2:8123", std::nullopt},
        {"http://0.0.0.0/", std::nullopt},
        {"http://localhost./", std::nullopt},
        // https anywhere; the default port leaves the origin, another stays.
        {"https://EXAMPLE.test:443/", same("https://example.test")},
        {"https://example.test:8443", same("https://example.test:8443")},
        {"https://@example.test/", same("https://example.test")},
        {"https://example.test/api", std::nullopt},
        {"https://example.test//", std::nullopt},
        {"https://user@example.test/", std::nullopt},
        {"https://:secret@example.test/", std::nullopt},
        {"https://example.test/?q=1", std::nullopt},
        {"https://example.test/?", std::nullopt},
        {"https://example.test/#top", std::nullopt},
        {"https://", std::nullopt},
        {"ftp://example.test/", std::nullopt},
        {"file:///x", std::nullopt},
        // Bare domains.
        {"Example.TEST.", CloudBase{"https://app.example.test", "https://api.example.test"}},
        {"a-b.c1.test", CloudBase{"https://app.a-b.c1.test", "https://api.a-b.c1.test"}},
        {long_label, CloudBase{"https://app." + long_label, "https://api." + long_label}},
        {too_long, std::nullopt},
        {"localhost", std::nullopt},
        {"...", std::nullopt},
        {"a..test", std::nullopt},
        {".a.test", std::nullopt},
        {"-a.test", std::nullopt},
        {"a-.test", std::nullopt},
        {"a_b.test", std::nullopt},
        {"b\xC3\xBC" "cher.test", std::nullopt},
        {"example.test/path", std::nullopt},
        {"example.test:443", std::nullopt},
    };
    for (const Case& c : cases) {
        auto base = cloud_base_from_text(c.text);
        if (c.expected) {
            ASSERT_TRUE(base) << c.text;
            EXPECT_EQ(*base, *c.expected) << c.text;
        } else {
            // The streamed text is evaluated only when the assertion fails, that is when base
            // holds a value, so reading webApp here is valid.
            ASSERT_FALSE(base) << c.text << " gave " << base->webApp;
            EXPECT_EQ(base.error().code, "E-ACCOUNT-07") << c.text;
        }
    }
}

// The built-in domain steps in for a blank setting, not for one that has content but cannot be
// used. The message is compared in full, so rewording it breaks this test.
TEST_F(CloudBaseTest, AnUnusableSettingIsAnErrorNotAFallback) {
    auto base = resolve(std::nullopt, "https://example.test/path");
    ASSERT_FALSE(base);
    EXPECT_EQ(base.error().code, "E-ACCOUNT-07");
    EXPECT_EQ(base.error().message, "The Dovar Cloud address is invalid.");
}

}  // namespace
}  // namespace dovar::account
