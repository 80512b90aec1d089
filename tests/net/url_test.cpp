// The URL parser against Node's URL (the standard's reference behaviour in
// this environment) over one table, in the same run.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "dovar/common/json_value.hpp"
#include "dovar/net/url.hpp"

namespace dovar::net {
namespace {

// One row: the text to parse and, if set, the URL it is resolved against. An unset base is not the
// same as an empty string; it reaches Node as null and parse_url as a null pointer.
struct Case {
    std::string input;
    std::optional<std::string> base;
};

// Rows carry no expected result, since Node supplies it at run time. Results are paired with rows
// by index, so both sides must walk this one table in the same order. A new row needs valid UTF-8,
// because the script reads the table as UTF-8, and a base that parse_url accepts by itself.
const std::vector<Case>& cases() {
    // A hex escape takes in every hex digit after it, so the literal with \xBC is split before
    // "cher"; unsplit, the c would join the escape.
    static const std::vector<Case> table{
        // Letter case, default ports, bad ports.
        {"HTTPS://EXAMPLE.COM/a", {}},
        {"http://ExAmPlE.Test:80/", {}},
        {"https://example.test:443/x", {}},
        {"https://example.test:0443/", {}},
        {"HTTP://example.test:8080", {}},
        {"http://example.test:65536/", {}},
        {"http://example.test:abc/", {}},
        {"http://example.test:/", {}},
        {"http://:80/", {}},
        // IPv4 number forms.
        {"http://0x7f.1/", {}},
        {"http://2130706433/", {}},
        {"http://0177.0.0.1/", {}},
        {"http://127.1/", {}},
        {"http://%31%32%37.0.0.1/", {}},
        {"http://1.2.3.4./", {}},
        {"http://0x100000000/", {}},
        {"http://256.0.0.1/", {}},
        {"http://1.2.3.4.5/", {}},
        {"http://1.2.3.09/", {}},
        {"http://0.0.0.0/", {}},
        // IPv6, compressed and with IPv4 inside.
        {"http://[::1]/", {}},
        {"http://[0:0:0:0:0:0:0:1]:8080/", {}},
        {"http://[::ffff:127.0.0.1]/", {}},
        {"http://[2001:DB8::1:0:0:1]/", {}},
        {"http://[1:0:0:2:0:0:0:3]/", {}},
        {"http://[::]/", {}},
        {"http://[::1/", {}},
        {"http://[::1::2]/", {}},
        {"http://[1:2:3:4:5:6:7:8:9]/", {}},
        {"http://[::1.2.3]/", {}},
        // User info.
        {"https://a@b@c/", {}},
        {"https://user:pa:ss@host.test/", {}},
        {"https://127.0.0.1@example.test/x", {}},
        {"http://@host.test/", {}},
        {"http://a:@host.test/", {}},
        {"https://@/", {}},
        // Domains: non-ASCII, percent-encoded, forbidden code points.
        {"https://b\xC3\xBC" "cher.example/", {}},
        {"https://xn--bcher-kva.example/", {}},
        {"https://EXAMPLE.test./", {}},
        {"https://localhost./", {}},
        {"https://exa%41mple.test/", {}},
        {"https://ex ample.test/", {}},
        {"https://exa<mple.test/", {}},
        {"https://exa%mple.test/", {}},
        {"https://exa%00mple.test/", {}},
        {"https://a|b.test/", {}},
        // White space, tabs and line breaks, backslashes.
        {"  https://example.test/  ", {}},
        {"https://ex\tample.test/\npa\rth", {}},
        {"https:\\\\example.test\\a\\b", {}},
        // Paths, queries, fragments.
        {"https://example.test/a/./b/../c", {}},
        {"https://example.test/%2e%2E/x/%2e", {}},
        {"https://example.test/a b?c d#e f", {}},
        {"https://example.test/?a='b'&c=\"d\"", {}},
        {"foo://example.test/?a='b'", {}},
        {"https://example.test#frag", {}},
        {"http://example.test?q", {}},
        {"https://example.test/?", {}},
        {"https://example.test/#", {}},
        {"https://example.test/caf\xC3\xA9", {}},
        // Other schemes.
        {"mailto:a@b", {}},
        {"data:text/plain,hi there", {}},
        {"file:///x", {}},
        {"file://localhost/etc", {}},
        {"file://Host.Test/share", {}},
        {"foo://Host.Example:99/p", {}},
        {"javascript:alert(1)", {}},
        {"not a url", {}},
        {"https://", {}},
        {"", {}},
        // Relative locations, as a redirect gives them.
        {"/x?y", "https://h.test/a/b"},
        {"../c", "https://h.test/a/b/"},
        {"//other.test/p", "https://h.test/"},
        {"?q", "https://h.test/a"},
        {"#f", "https://h.test/a?b"},
        {"https:rel", "https://h.test/a/b"},
        {"\\\\evil.test/x", "https://h.test/"},
        {"", "https://h.test/a?b#c"},
        {"http://[::1]:9/z", "https://h.test/"},
        {"x", "mailto:a@b"},
    };
    return table;
}

// Quotes s as a JSON string. Bytes from 0x20 up, other than the quote and backslash, pass through
// unchanged, which keeps multi-byte UTF-8 sequences whole.
std::string json_text(std::string_view s) {
    std::string out = "\"";
    // The unsigned type matters: as a signed char, 0xC3 would be negative, pass the < 0x20 test
    // and be escaped as a control character.
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Writes the script and the table into folder, which must exist, and returns what Node prints: a
// JSON array with one object per row. Returns an empty string if the pipe can't be opened; the
// caller then fails when it parses the text.
std::string run_node(const std::filesystem::path& folder) {
    // The stream is a temporary, so the script is flushed and closed at the end of this statement,
    // before Node starts.
    std::ofstream(folder / "urls.js") << R"JS(
const fs = require('fs');
const cases = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const out = cases.map(([input, base]) => {
  try {
    const u = base === null ? new URL(input) : new URL(input, base);
    return {ok: true, href: u.href, protocol: u.protocol, username: u.username, password: u.password,
            hostname: u.hostname, port: u.port, pathname: u.pathname, search: u.search, hash: u.hash,
            origin: u.origin};
  } catch (e) {
    return {ok: false};
  }
});
process.stdout.write(JSON.stringify(out));
)JS";
    std::ofstream table(folder / "urls.json");
    table << "[";
    for (std::size_t i = 0; i < cases().size(); ++i) {
        const Case& c = cases()[i];
        table << (i ? "," : "") << "[" << json_text(c.input) << "," << (c.base ? json_text(*c.base) : "null") << "]";
    }
    table << "]";
    // Unlike the script's stream, this one lives to the end of the function, so without the close
    // Node could read a truncated table.
    table.close();
    // The script is argv[1] and the table argv[2]. The single quotes hold as long as the folder
    // path contains none itself.
    const std::string command =
        std::string(DOVAR_NODE) + " '" + (folder / "urls.js").string() + "' '" + (folder / "urls.json").string() + "'";
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return {};
    std::string out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
    return out;
}

std::string field(const json::Value& v, std::string_view key) {
    const json::Value* f = v.find(key);
    return f && f->as_string() ? *f->as_string() : std::string("<none>");
}

TEST(UrlParser, AgreesWithNodeOverTheTable) {
    char tmpl[] = "/tmp/dovar-url-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::filesystem::path folder(tmpl);
    const std::string text = run_node(folder);
    // Removed before the first check on the output, because a failing ASSERT returns from the test
    // and would leave the folder behind.
    std::filesystem::remove_all(folder);
    auto parsed = json::parse_value(text);
    ASSERT_TRUE(parsed) << text;
    const json::Array* results = parsed->as_array();
    ASSERT_NE(results, nullptr);
    // Guards the indexing below.
    ASSERT_EQ(results->size(), cases().size());

    std::size_t failures = 0;
    for (std::size_t i = 0; i < cases().size(); ++i) {
        const Case& c = cases()[i];
        SCOPED_TRACE("input " + json_text(c.input) + (c.base ? " base " + *c.base : ""));
        const json::Value& node = (*results)[i];
        const json::Value* ok = node.find("ok");
        // Checks that ok is present and a boolean, not that it is true; its value is read further
        // down.
        ASSERT_TRUE(ok && ok->as_bool());
        std::optional<Url> base;
        if (c.base) {
            base = parse_url(*c.base);
            ASSERT_TRUE(base);
        }
        const auto url = parse_url(c.input, base ? &*base : nullptr);
        if (!*ok->as_bool()) {
            // The message is evaluated only when the expectation fails, that is when url holds a
            // value, so the dereference is valid.
            EXPECT_FALSE(url) << "we parsed " << url->href();
            // Counts rows Node rejects, whether or not parse_url agrees.
            failures++;
            continue;
        }
        ASSERT_TRUE(url) << "Node gave " << field(node, "href");
        EXPECT_EQ(url->href(), field(node, "href"));
        EXPECT_EQ(url->scheme + ":", field(node, "protocol"));
        EXPECT_EQ(url->username, field(node, "username"));
        EXPECT_EQ(url->password, field(node, "password"));
        // A URL with no host, such as mailto:a@b, compares as Node's empty hostname.
        EXPECT_EQ(url->host.value_or(""), field(node, "hostname"));
        EXPECT_EQ(url->port ? std::to_string(*url->port) : "", field(node, "port"));
        EXPECT_EQ(url->path, field(node, "pathname"));
        // Node's search is "" both for no query and for a bare "?", so the two are folded together
        // here, and likewise for the fragment below. The next test covers the difference.
        EXPECT_EQ(url->query && !url->query->empty() ? "?" + *url->query : "", field(node, "search"));
        EXPECT_EQ(url->fragment && !url->fragment->empty() ? "#" + *url->fragment : "", field(node, "hash"));
        EXPECT_EQ(url->origin(), field(node, "origin"));
    }
    // The table holds both kinds; neither side may have given up on all of it.
    EXPECT_GT(failures, 10u);
    // New rows that Node rejects count towards this limit, so they must stay under half of the
    // table.
    EXPECT_LT(failures, cases().size() / 2);
}

TEST(UrlParser, KeepsAnEmptyQueryAndFragmentApartFromNone) {
    const auto with = parse_url("https://h.test/?#");
    const auto without = parse_url("https://h.test/");
    ASSERT_TRUE(with && without);
    EXPECT_EQ(with->query, std::optional<std::string>(""));
    EXPECT_EQ(with->fragment, std::optional<std::string>(""));
    EXPECT_FALSE(without->query);
    EXPECT_FALSE(without->fragment);
    // Dropping the fragment must still keep the bare "?".
    EXPECT_EQ(with->href_without_fragment(), "https://h.test/?");
    EXPECT_EQ(with->path_and_query(), "/?");
}

TEST(UrlParser, EffectivePortFallsBackToTheSchemeDefault) {
    EXPECT_EQ(parse_url("https://h.test/")->effective_port(), std::optional<std::uint16_t>(443));
    EXPECT_EQ(parse_url("http://h.test:8080/")->effective_port(), std::optional<std::uint16_t>(8080));
    // An unknown scheme has no default to fall back on, so the result is empty rather than zero.
    EXPECT_FALSE(parse_url("foo://h.test/")->effective_port());
}

}  // namespace
}  // namespace dovar::net
