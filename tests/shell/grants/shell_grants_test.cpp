// Which shell operations a page may call, from which window, and where
// open_url may go: the program's real context and the run-time grant.

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "dovar/platform/headless_shell.hpp"
#include "dovar/platform/shell_grants.hpp"
#include "dovar/shell/app.hpp"

namespace dovar::shell {
namespace {

using platform::ShellCall;
namespace op = platform::shell_op;

// Checks the grants that decide whether a page's shell call goes through, judged by operation,
// window label, local or remote page and, for open_url, the address. The tests take the grants
// from the real app context, so a change to the shipped hosts or windows shows up here. The
// cloud-base tests then build a further grant from a resolver's answer and add it to those grants
// at run time. The last test pins fixed values of the same context.
std::string production_host() { return web_app_hosts().at(0); }

// The defaults describe a local page that passes no address, so a test names just the part it
// varies. The reason for a refusal is dropped here; a test that needs it calls check() itself.
bool allowed(const platform::ShellGrants& grants, std::string_view operation, std::string_view label,
             std::string_view url = {}, bool local = true) {
    return grants.check(ShellCall{operation, label, local, url}).has_value();
}

TEST(ShellGrants, OpenUrlScopeOfTheStaticGrant) {
    const auto grants = build_app_context().grants;
    const std::string prod = production_host();
    const std::string test = web_app_hosts().at(1);
    struct Case {
        std::string url;
        bool ok;
    };
    // Scheme and host match whatever their case, and a bare host counts like one with a slash. The
    // refused addresses each differ in one respect, such as another scheme, a user part, a port,
    // or a granted host that is only part of a longer name. The backslash case matters because URL
    // parsers disagree on where its host ends.
    const std::vector<Case> cases{
        {"https://" + prod + "/", true},
        {"https://" + prod, true},
        {"https://" + prod + "/account/devices?x=1#top", true},
        {"https://" + test + "/anything", true},
        {"HTTPS://" + [&] {
             std::string up = prod;
             for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             return up;
         }() + "/Path",
         true},
        {"https://example.org/account", false},
        {"http://" + prod + "/account", false},
        {"mailto:someone@" + prod, false},
        {"tel:+49301234", false},
        {"https://user@" + prod + "/", false},
        {"https://" + prod + ":8443/", false},
        {"https://" + prod + ".example.org/", false},
        {"https://evil" + prod + "/", false},
        {"https://" + prod + "\\@example.org/", false},
        {"https:///" + prod + "/", false},
        {"//" + prod + "/", false},
        {"", false},
    };
    // Both windows must give the same answer for each address, so the 17 cases make 34 checks.
    for (const std::string label : {"main", "pill"}) {
        for (const Case& c : cases) {
            EXPECT_EQ(allowed(grants, op::kOpenUrl, label, c.url), c.ok) << label << " " << c.url;
        }
    }
}

TEST(ShellGrants, WindowsAndPagesOutsideTheGrantGetNothing) {
    const auto grants = build_app_context().grants;
    const std::string url = "https://" + production_host() + "/";
    for (const std::string& operation : platform::page_shell_operations()) {
        // Only open_url is judged by an address here. It gets a granted one, so that a refusal
        // below can only come from the label or from the page being remote.
        const std::string_view u = operation == op::kOpenUrl ? std::string_view(url) : std::string_view{};
        EXPECT_TRUE(allowed(grants, operation, "main", u)) << operation;
        EXPECT_TRUE(allowed(grants, operation, "pill", u)) << operation;
        EXPECT_FALSE(allowed(grants, operation, "other", u)) << operation;
        EXPECT_FALSE(allowed(grants, operation, "", u)) << operation;
        // Labels are compared exactly, so `Main` is not `main`.
        EXPECT_FALSE(allowed(grants, operation, "Main", u)) << operation;
        // A remote page in a granted window gets nothing either.
        EXPECT_FALSE(allowed(grants, operation, "main", u, false)) << operation;
    }
    // Window changes, the login item, the deep-link query and opening files do not exist.
    for (const std::string_view operation : {"window.show", "window.hide", "window.set_position", "window.close",
                                             "autostart.enable", "deep_link.get_current", "opener.open_path",
                                             "opener.reveal_item_in_dir", "event.emit", ""}) {
        // Label and page are ones that are granted elsewhere, which leaves the operation name as
        // the reason for the refusal. The empty name is refused like an unknown one.
        EXPECT_FALSE(allowed(grants, operation, "main")) << operation;
        EXPECT_FALSE(allowed(grants, operation, "pill")) << operation;
    }
    // The refusal names the operation, so that a log or a page can tell which call was turned
    // down.
    const auto refused = grants.check(ShellCall{op::kPopupMenu, "other", true, {}});
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("menu.popup"), std::string::npos);
}

TEST(ShellGrants, CloudBaseGrantReachesOnlyTheMainWindow) {
    // The result has two layers: the outer one fails when the address cannot be used, the inner
    // one is empty when there is nothing to grant. Both must be checked before the grant is read.
    auto grant = cloud_base_grant(
        [] { return Result<CloudBase>(CloudBase{.webApp = "https://app.kunde.example/", .api = "https://api.kunde.example"}); });
    ASSERT_TRUE(grant);
    ASSERT_TRUE(grant->has_value());
    EXPECT_EQ((*grant)->id, "cloud-base");
    EXPECT_EQ((*grant)->url_patterns, std::vector<std::string>{"https://app.kunde.example/*"});

    auto grants = build_app_context().grants;
    // Refused before add() and allowed after it, which shows that the new grant and not a static
    // host opens this address.
    EXPECT_FALSE(allowed(grants, op::kOpenUrl, "main", "https://app.kunde.example/devices"));
    grants.add(**grant);
    EXPECT_TRUE(allowed(grants, op::kOpenUrl, "main", "https://app.kunde.example/devices"));
    EXPECT_TRUE(allowed(grants, op::kOpenUrl, "main", "https://app.kunde.example"));
    EXPECT_FALSE(allowed(grants, op::kOpenUrl, "pill", "https://app.kunde.example/devices"));
    EXPECT_FALSE(allowed(grants, op::kOpenUrl, "other", "https://app.kunde.example/devices"));
    EXPECT_FALSE(allowed(grants, op::kOpenUrl, "main", "https://api.kunde.example/devices"));
    // It opens nothing else: only open_url, and the static hosts stay.
    EXPECT_FALSE(grants.check(ShellCall{op::kPopupMenu, "other", true, {}}));
    EXPECT_TRUE(allowed(grants, op::kOpenUrl, "pill", "https://" + production_host() + "/x"));
}

TEST(ShellGrants, CloudBaseGrantOverPlainHttpOnlyOnThisMachine) {
    auto grant = cloud_base_grant(
        [] { return Result<CloudBase>(CloudBase{.webApp = "http://127.0.0.1:8080", .api = "http://127.0.0.1:8080"}); });
    ASSERT_TRUE(grant);
    ASSERT_TRUE(grant->has_value());
    // The port stays in the pattern, and an address given without a trailing slash gets one before
    // the star.
    EXPECT_EQ((*grant)->url_patterns, std::vector<std::string>{"http://127.0.0.1:8080/*"});
    auto grants = build_app_context().grants;
    grants.add(**grant);
    EXPECT_TRUE(allowed(grants, op::kOpenUrl, "main", "http://127.0.0.1:8080/devices"));
    // Scheme and port must both match: https on 8080 and http on 8081 are refused although the
    // host is the same.
    EXPECT_FALSE(allowed(grants, op::kOpenUrl, "main", "https://127.0.0.1:8080/devices"));
    EXPECT_FALSE(allowed(grants, op::kOpenUrl, "main", "http://127.0.0.1:8081/devices"));
    // Plain http for the loopback address does not loosen the static hosts, which still need
    // https.
    EXPECT_FALSE(allowed(grants, op::kOpenUrl, "main", "http://" + production_host() + "/x"));
}

TEST(ShellGrants, NoCloudBaseGrantWithoutAUsableAddress) {
    struct Case {
        std::function<Result<CloudBase>()> resolve;
        bool error;
    };
    // A null resolver means there is no cloud base to grant and is no error. A resolver that
    // fails, plain http to another machine, an empty address and one with a user part are errors.
    const std::vector<Case> cases{
        {nullptr, false},
        {[] { return Result<CloudBase>(fail(ErrorCode::E_ACCOUNT_07)); }, true},
        {[] { return Result<CloudBase>(CloudBase{.webApp = "http://app.kunde.example", .api = "http://api.kunde.example"}); }, true},
        {[] { return Result<CloudBase>(CloudBase{"", ""}); }, true},
        {[] { return Result<CloudBase>(CloudBase{.webApp = "https://user@app.kunde.example", .api = "x"}); }, true},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto grant = cloud_base_grant(cases[i].resolve);
        // `!grant` is true on an error. Where there is none, the inner value must be empty, so
        // success without a grant stays distinct from failure.
        EXPECT_EQ(!grant, cases[i].error) << i;
        if (grant) {
            EXPECT_FALSE(grant->has_value()) << i;
        }
        // The step adds nothing on any of these (the shell's default grants nothing either way).
        platform::HeadlessShell shell;
        EXPECT_EQ(!add_cloud_base_grant(shell, cases[i].resolve), cases[i].error) << i;
    }
}

TEST(ShellGrants, ContextValues) {
    const auto c = build_app_context();
    // Sizes count bytes, not characters: the description has 54 characters, but the dash takes
    // three bytes and the umlaut two, which makes 57.
    EXPECT_EQ(c.package.description.size(), 57u);
    EXPECT_EQ(c.package.description, "Dovar Ziror \xE2\x80\x93 offline-first Diktat f\xC3\xBCr Mac und Windows");
    EXPECT_EQ(c.package.authors, "Kelpwerk");
    EXPECT_EQ(c.security_policy.size(), 281u);
    EXPECT_EQ(c.default_window_icon.rgba.size(), 4096u);
    // The context declares `main` alone, and hidden, although its grants also cover the label
    // `pill`.
    ASSERT_EQ(c.windows.size(), 1u);
    EXPECT_EQ(c.windows[0].label, "main");
    EXPECT_FALSE(c.windows[0].visible);
}

}  // namespace
}  // namespace dovar::shell
