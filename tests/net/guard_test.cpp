/*
 * Checks which addresses the network guard lets through, and with which error code it refuses the
 * others. Each URL passes through outcome(), which turns the verdict into an empty string or a
 * code that tables can compare. The verdict also depends on shared state that the tests set first:
 * the strict offline switch, the catalog URLs and the alias groups. The last tests look at what a
 * refusal leaves behind, a logged event and a message.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dovar/net/guard.hpp"
#include "net_fixture.h"

namespace dovar::net {
namespace {

using testing_support::NetTest;

class Guard : public NetTest {};

// "" for a pass, else the error code.
std::string outcome(std::string_view url, NetPurpose purpose) {
    auto r = check_net_allowed(url, purpose);
    return r ? "" : std::string(r.error().code);
}

TEST(LoopbackHost, NamesAndAddresses) {
    const std::vector<std::pair<std::string_view, bool>> cases{
        {"127.0.0.1", true},          {"127.9.9.9", true},       {"127.255.255.255", true},
        {"localhost", true},          {"LocalHost", true},       {"[::1]", true},
        {"[[::1]]", true},            {"::1", true},             {"[0:0:0:0:0:0:0:1]", true},
        {"0.0.0.0", false},           {"[::]", false},           {"[::2]", false},
        {"localhost.", false},        {"localhost.localdomain", false},
        {"[::ffff:127.0.0.1]", false}, {"128.0.0.1", false},     {"127.0.0.01", false},
        {"127.1", false},             {"", false},               {"example.test", false},
    };
    for (const auto& [host, loopback] : cases) EXPECT_EQ(is_loopback_host(host), loopback) << host;
}

TEST_F(Guard, StrictOfflineLetsOnlyLoopbackThrough) {
    set_strict_offline(true);
    const std::vector<std::pair<std::string_view, std::string_view>> cases{
        {"http://127.0.0.1/", ""},
        {"https://127.9.9.9:8443/x", ""},
        {"ftp://LocalHost:21/", ""},
        {"ws://[::1]:1/", ""},
        {"http://user:pw@127.0.0.1:9/", ""},
        {"https://0.0.0.0/", "E-NET-01"},
        {"https://[::2]/", "E-NET-01"},
        {"https://[::ffff:127.0.0.1]/", "E-NET-01"},
        {"https://localhost./", "E-NET-01"},
        {"https://localhost.localdomain/", "E-NET-01"},
        {"https://example.test/", "E-NET-01"},
        {"https://127.0.0.1@example.test/", "E-NET-01"},
    };
    // Both purposes must give the same codes, which shows that the offline rule comes before the
    // rules of the purpose. With strict offline off and no catalog, a model download to
    // example.test would get E-NET-02.
    for (NetPurpose purpose : {NetPurpose::Cloud, NetPurpose::ModelDownload}) {
        for (const auto& [url, code] : cases) EXPECT_EQ(outcome(url, purpose), code) << url;
    }
}

TEST_F(Guard, CloudTakesAnyHttpsAddress) {
    const std::vector<std::pair<std::string_view, std::string_view>> cases{
        {"https://api.example.test/graphql", ""},
        {"https://93.184.216.34:8443/", ""},
        {"http://127.0.0.1:8123/", ""},
        {"http://[::1]:8123/", ""},
        {"http://api.example.test/", "E-NET-02"},
        {"ws://api.example.test/", "E-NET-02"},
        {"http://0.0.0.0/", "E-NET-02"},
    };
    for (const auto& [url, code] : cases) EXPECT_EQ(outcome(url, NetPurpose::Cloud), code) << url;
}

TEST_F(Guard, ModelDownloadsReachOnlyCatalogHosts) {
    // Four entries leave one host: the name is lowered to small letters, the text that is no URL
    // and the mailto address give no host, and the last entry repeats the first.
    set_catalog_urls({"https://Models.Example.test/m/file.bin", "not a url", "mailto:x@y",
                      "https://models.example.test/other.bin"});
    EXPECT_EQ(model_host_allow_list(), std::vector<std::string>{"models.example.test"});
    // A listed host does not cover its subdomains, so the cdn name is refused, and it has to be
    // reached by https. Loopback passes without being listed.
    const std::vector<std::pair<std::string_view, std::string_view>> cases{
        {"https://models.example.test/a", ""},
        {"https://MODELS.EXAMPLE.TEST/a", ""},
        {"http://models.example.test/a", "E-NET-02"},
        {"https://cdn.models.example.test/a", "E-NET-02"},
        {"https://elsewhere.test/a", "E-NET-02"},
        {"http://127.0.0.1:9/a", ""},
    };
    for (const auto& [url, code] : cases) EXPECT_EQ(outcome(url, NetPurpose::ModelDownload), code) << url;
}

TEST_F(Guard, WithoutACatalogModelDownloadsReachOnlyLoopback) {
    EXPECT_TRUE(model_host_allow_list().empty());
    EXPECT_EQ(outcome("https://models.example.test/a", NetPurpose::ModelDownload), "E-NET-02");
    EXPECT_EQ(outcome("http://localhost:9/a", NetPurpose::ModelDownload), "");
}

TEST_F(Guard, AliasGroupsApplyOnlyWhileTheCatalogNamesTheirKey) {
    // The first name of a group is the catalog host that switches it on, the list holds the names
    // it then admits together with their subdomains. code.test is never in the catalog here, so
    // codefiles.test stays refused throughout.
    testing::set_host_alias_groups(std::vector<HostAliasGroup>{{"models.test", {"models.test", "mdl.test"}},
                                                               {"code.test", {"codefiles.test"}}});
    struct Case {
        std::string_view url;
        std::string_view with_key;  // the catalog names models.test
        std::string_view without;   // it names only other.test
    };
    // A suffix counts only at a dot: a.b.MDL.test belongs to mdl.test, xmdl.test does not. An
    // alias does not lift the demand for https.
    const std::vector<Case> cases{
        {"https://models.test/x", "", "E-NET-02"},
        {"https://cdn.models.test/x", "", "E-NET-02"},
        {"https://mdl.test/x", "", "E-NET-02"},
        {"https://a.b.MDL.test/x", "", "E-NET-02"},
        {"https://xmdl.test/x", "E-NET-02", "E-NET-02"},
        {"http://cdn.models.test/x", "E-NET-02", "E-NET-02"},
        {"https://codefiles.test/x", "E-NET-02", "E-NET-02"},
        {"https://other.test/x", "E-NET-02", ""},
    };
    set_catalog_urls({"https://models.test/m.bin"});
    for (const Case& c : cases) EXPECT_EQ(outcome(c.url, NetPurpose::ModelDownload), c.with_key) << c.url;
    // The new list replaces the old one, so models.test and its aliases are refused from here on
    // and other.test is admitted.
    set_catalog_urls({"https://other.test/m.bin"});
    for (const Case& c : cases) EXPECT_EQ(outcome(c.url, NetPurpose::ModelDownload), c.without) << c.url;
}

TEST(AliasGroups, BuiltInTableFollowsTheCatalogHosts) {
    const auto groups = builtin_host_alias_groups();
    ASSERT_EQ(groups.size(), 2u);
    // The hosts are handed in directly, so this test needs no published catalog.
    const std::vector<std::string> list{"github.com", "huggingface.co"};
    EXPECT_TRUE(model_host_allowed("cdn-lfs.huggingface.co", list));
    EXPECT_TRUE(model_host_allowed("cdn-lfs-us-1.hf.co", list));
    EXPECT_TRUE(model_host_allowed("hf.co", list));
    EXPECT_TRUE(model_host_allowed("objects.githubusercontent.com", list));
    // github.com is listed, yet its own subdomains are not admitted, in contrast to those of
    // huggingface.co above.
    EXPECT_FALSE(model_host_allowed("api.github.com", list));
    EXPECT_FALSE(model_host_allowed("evilhf.co", list));
    // hf.co is admitted only through huggingface.co, so a list with github.com alone does not open
    // it.
    EXPECT_FALSE(model_host_allowed("hf.co", std::vector<std::string>{"github.com"}));
    EXPECT_FALSE(model_host_allowed("huggingface.co", {}));
}

TEST_F(Guard, RefusalsAreLoggedButUnparsableTextIsNot) {
    set_strict_offline(true);
    // Text that cannot be parsed gets the general refusal even under strict offline, and leaves no
    // event.
    EXPECT_EQ(outcome("not a url", NetPurpose::Cloud), "E-NET-02");
    EXPECT_TRUE(ui_actions().empty());
    EXPECT_EQ(outcome("mailto:a@b", NetPurpose::Cloud), "E-NET-02");
    EXPECT_EQ(outcome("file:///x", NetPurpose::ModelDownload), "E-NET-02");
    EXPECT_EQ(outcome("https://example.test/", NetPurpose::Cloud), "E-NET-01");
    EXPECT_EQ(outcome("http://127.0.0.1/", NetPurpose::Cloud), "");
    // One event each for the mailto, file and https refusals. The loopback address that passed
    // adds none.
    EXPECT_EQ(ui_actions(), (std::vector<std::string>{"net.blocked", "net.blocked", "net.blocked"}));
}

TEST_F(Guard, MessagesAreTheNativeTexts) {
    set_strict_offline(true);
    auto offline = check_net_allowed("https://example.test/", NetPurpose::Cloud);
    ASSERT_FALSE(offline);
    // The escapes are the UTF-8 bytes of the curly quotation marks. Each ends where it should
    // because neither the S nor the space after it is a hex digit.
    EXPECT_EQ(offline.error().message, "\xE2\x80\x9CStrictly offline\xE2\x80\x9D is on. Dovar makes no connection.");
    // Strict offline has to be off here, or its own message would come back instead of the one for
    // a refused address.
    set_strict_offline(false);
    auto refused = check_net_allowed("http://example.test/", NetPurpose::Cloud);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "This address is not allowed.");
}

}  // namespace
}  // namespace dovar::net
