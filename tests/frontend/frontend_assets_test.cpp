// The generated front-end table against the build's dist folder and the
// tools Debian ships (brotli, openssl); the scheme's lookup and policy; the
// pack's refusals. Nothing here pins a file name, a size or the module count.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include "../shell/frontend_fixture.h"
#include "dovar/shell/app.hpp"
#include "dovar/shell/frontend_assets.hpp"
#include "support/test_paths.h"

namespace fs = std::filesystem;
using dovar::shell::frontend_scheme_response;
using dovar::shell::generated_frontend_assets;
using dovar::shell::lookup_frontend_asset;
using dovar::shell::testing::FixtureAssets;

namespace {

const std::string_view kPolicy = dovar::shell::kSecurityPolicy;

// A file that cannot be opened gives an empty string, not an error, so a caller that depends on
// the file has to check for that.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Returns the command's standard output byte for byte. A tool that fails is not reported: its exit
// status is dropped, and the caller's comparison has to notice the missing output.
std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[65536];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
    return out;
}

// Cuts only the end, enough for the newline that base64 prints; the page test removes leading
// blanks itself. isspace is undefined for negative values other than EOF, hence the cast.
std::string trim(std::string s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
    return s;
}

std::string as_text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// The marker covers both an error and an empty answer. It is not an empty string, so a missing
// asset cannot pass for an empty file.
std::string served(const dovar::platform::FrontendAssets& assets, std::string_view path) {
    auto s = dovar::shell::serve_frontend_asset(kPolicy, assets, path);
    if (!s || !*s) return "<none>";
    return as_text((*s)->body);
}

// Owns a fresh folder for one scope and removes it with all its contents at the end.
class TempDir {
public:
    TempDir() {
        // mkdtemp replaces the six X in place, so it needs a writable buffer.
        std::string tmpl = (fs::temp_directory_path() / "dovar-assets-XXXXXX").string();
        path_ = mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code overload reports a failure without throwing, which matters in a
        // destructor.
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// ---- The generated table and the dist folder ---------------------------------------

TEST(FrontendTable, EveryDistFileIsStoredAsABrotliStreamOfItsBytes) {
    // Unpacks each stored stream with the brotli tool instead of the program's own decoder, so a
    // mistake shared by pack and decoder cannot hide. Comparing the key sets catches a file
    // missing from the table as well as an entry without a file.
    const auto& assets = generated_frontend_assets();
    std::set<std::string> dist_keys;
    for (const auto& e : fs::recursive_directory_iterator(DOVAR_FRONTEND_DIST)) {
        // Table keys are paths below dist with a leading slash: assets/a.js becomes /assets/a.js.
        if (e.is_regular_file()) dist_keys.insert("/" + e.path().lexically_relative(DOVAR_FRONTEND_DIST).generic_string());
    }
    std::set<std::string> table_keys;
    TempDir tmp;
    for (const auto& entry : assets.entries) {
        table_keys.insert(std::string(entry.path));
        const fs::path stream = tmp.path() / "stream.br";
        {
            // The inner block closes the file, and so flushes it, before brotli opens it. Each
            // entry overwrites the stream of the one before.
            std::ofstream out(stream, std::ios::binary);
            out.write(reinterpret_cast<const char*>(entry.stored.data()), static_cast<std::streamsize>(entry.stored.size()));
        }
        // The leading slash must go: joining a path with an absolute one drops the left side, and
        // the read would miss the dist folder.
        const std::string want = read_file(fs::path(DOVAR_FRONTEND_DIST) / std::string(entry.path).substr(1));
        EXPECT_EQ(run("brotli -d -c '" + stream.string() + "'"), want) << entry.path;
        EXPECT_EQ(entry.served_size, want.size()) << entry.path;
    }
    EXPECT_EQ(table_keys, dist_keys);
    EXPECT_TRUE(std::is_sorted(assets.entries.begin(), assets.entries.end(),
                               [](const auto& a, const auto& b) { return a.path < b.path; }));
    EXPECT_TRUE(dovar::shell::check_frontend_assets(assets));
}

// Each expected entry is the base64 text of the raw SHA-256 digest in the quoted form that a
// script-src directive takes. Directory iteration has no fixed order, so the list is sorted before
// it is compared with the table.
TEST(FrontendTable, ScriptHashesAreOpensslDigestsOfTheModulesInAscendingOrder) {
    const auto& assets = generated_frontend_assets();
    std::vector<std::string> want;
    for (const auto& e : fs::recursive_directory_iterator(DOVAR_FRONTEND_DIST)) {
        if (e.path().extension() != ".js") continue;
        want.push_back("'sha256-" + trim(run("openssl dgst -sha256 -binary '" + e.path().string() + "' | base64")) + "'");
    }
    ASSERT_FALSE(want.empty());
    std::sort(want.begin(), want.end());
    const std::vector<std::string> got(assets.script_hashes.begin(), assets.script_hashes.end());
    EXPECT_EQ(got, want);
    // The page's own list is empty, so its hashes are the global ones.
    const auto page = dovar::shell::frontend_page_hashes(assets, "/index.html");
    EXPECT_EQ(std::vector<std::string>(page.begin(), page.end()), want);
}

TEST(FrontendTable, TheIconIsTheCommittedPng) {
    EXPECT_EQ(served(generated_frontend_assets(), "/app-icon.png"), read_file(DOVAR_APP_ICON));
}

// The page holds exactly: doctype, html lang=en, head (charset, viewport,
// title, module script, style sheet), body with one empty #root.
TEST(FrontendTable, ThePageHoldsExactlyItsNodes) {
    const auto& assets = generated_frontend_assets();
    const std::string page = served(assets, "/index.html");
    struct Node {
        std::string tag;
        std::map<std::string, std::string> attrs;
        std::string text;  // text before the tag, trimmed
    };
    std::vector<Node> nodes;
    // A small scanner, not an HTML parser: each turn takes the text up to the next opening bracket
    // and the tag up to the next closing one, so no attribute value may contain a closing bracket.
    // A node's text is what stands before its tag, which is why the title is found on /title.
    std::size_t at = 0;
    while (true) {
        const std::size_t open = page.find('<', at);
        if (open == std::string::npos) {
            EXPECT_EQ(trim(page.substr(at)), "");
            break;
        }
        Node n;
        n.text = page.substr(at, open - at);
        // For text made only of blanks find_first_not_of gives npos, and erase then clears the
        // whole string.
        n.text.erase(0, n.text.find_first_not_of(" \t\r\n"));
        n.text = trim(n.text);
        const std::size_t close = page.find('>', open);
        ASSERT_NE(close, std::string::npos);
        std::string inner = page.substr(open + 1, close - open - 1);
        if (!inner.empty() && inner.back() == '/') inner.pop_back();
        std::size_t p = inner.find_first_of(" \t\n");
        n.tag = inner.substr(0, p);
        std::transform(n.tag.begin(), n.tag.end(), n.tag.begin(), [](unsigned char c) { return std::tolower(c); });
        while (p != std::string::npos && p < inner.size()) {
            p = inner.find_first_not_of(" \t\n", p);
            if (p == std::string::npos) break;
            const std::size_t name_end = inner.find_first_of("= \t\n", p);
            std::string name = inner.substr(p, name_end - p);
            // Stays empty for an attribute without an equals sign. That is how a bare crossorigin
            // and the html of the doctype come out.
            std::string value;
            p = name_end;
            if (p != std::string::npos && inner[p] == '=') {
                const char quote = inner[p + 1];
                if (quote == '"' || quote == '\'') {
                    const std::size_t end = inner.find(quote, p + 2);
                    value = inner.substr(p + 2, end - p - 2);
                    p = end + 1;
                } else {
                    const std::size_t end = inner.find_first_of(" \t\n", p + 1);
                    value = inner.substr(p + 1, end - p - 1);
                    p = end;
                }
            }
            n.attrs[name] = value;
        }
        nodes.push_back(std::move(n));
        at = close + 1;
    }
    const std::vector<std::string> tags = {"!doctype", "html",  "head", "meta",  "meta", "title",
                                           "/title",   "script", "/script", "link", "/head", "body",
                                           "div",      "/div",  "/body", "/html"};
    std::vector<std::string> got_tags;
    for (const Node& n : nodes) got_tags.push_back(n.tag);
    ASSERT_EQ(got_tags, tags) << page;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        // Text is allowed in the title alone, which also shows that the script tag has no inline
        // code.
        if (nodes[i].tag != "/title") {
            EXPECT_EQ(nodes[i].text, "") << nodes[i].tag;
        }
    }
    EXPECT_EQ(nodes[0].attrs, (std::map<std::string, std::string>{{"html", ""}}));
    EXPECT_EQ(nodes[1].attrs, (std::map<std::string, std::string>{{"lang", "en"}}));
    EXPECT_EQ(nodes[3].attrs, (std::map<std::string, std::string>{{"charset", "utf-8"}}));
    EXPECT_EQ(nodes[4].attrs,
              (std::map<std::string, std::string>{{"name", "viewport"}, {"content", "width=device-width, initial-scale=1"}}));
    EXPECT_EQ(nodes[6].text, "Dovar Ziror");
    // The size is checked first because operator[] adds a missing key with an empty value. For
    // crossorigin, whose right value is empty, contains has to be asked before the lookup.
    EXPECT_EQ(nodes[7].attrs.size(), 3u);
    EXPECT_EQ(nodes[7].attrs["type"], "module");
    EXPECT_TRUE(nodes[7].attrs.contains("crossorigin"));
    EXPECT_EQ(nodes[7].attrs["crossorigin"], "");
    EXPECT_EQ(nodes[9].attrs.size(), 3u);
    EXPECT_EQ(nodes[9].attrs["rel"], "stylesheet");
    EXPECT_EQ(nodes[9].attrs["crossorigin"], "");
    EXPECT_EQ(nodes[12].attrs, (std::map<std::string, std::string>{{"id", "root"}}));
    // What the page names is in the table: the module and the style sheet.
    const auto* module = dovar::shell::find_frontend_asset(assets, nodes[7].attrs["src"]);
    ASSERT_NE(module, nullptr) << nodes[7].attrs["src"];
    EXPECT_TRUE(module->path.ends_with(".js"));
    const auto* sheet = dovar::shell::find_frontend_asset(assets, nodes[9].attrs["href"]);
    ASSERT_NE(sheet, nullptr) << nodes[9].attrs["href"];
    EXPECT_TRUE(sheet->path.ends_with(".css"));
}

// The graph libraries are the largest part of the page: the start module and
// everything it imports statically must leave them to the lazy modules.
TEST(FrontendTable, TheStartModuleAndItsStaticImportsCarryNoWebGlRenderer) {
    const fs::path dist = DOVAR_FRONTEND_DIST;
    const std::string page = read_file(dist / "index.html");
    std::smatch entry;
    ASSERT_TRUE(std::regex_search(page, entry, std::regex(R"re(<script type="module"[^>]*src="/?([^"]+\.js)")re"))) << page;
    // Matches from "./x.js" and import "./x.js" but not import("./x.js"), where a parenthesis
    // stands between the word and the quote. That keeps modules loaded on demand out of the walk.
    const std::regex static_import(R"re((?:from|import)\s*"\./([^"]+\.js)")re");
    std::set<std::string> seen;
    // Files still to visit. The set above keeps a module that is imported twice, or in a cycle,
    // from being read again.
    std::vector<std::string> todo{fs::path(entry[1].str()).generic_string()};
    while (!todo.empty()) {
        const std::string file = todo.back();
        todo.pop_back();
        if (!seen.insert(file).second) continue;
        const std::string text = read_file(dist / file);
        // A wrongly resolved import reads as an empty string, so it fails here instead of passing
        // the search below.
        ASSERT_FALSE(text.empty()) << file;
        EXPECT_EQ(text.find("WebGLRenderer"), std::string::npos) << file;
        const std::string folder = fs::path(file).parent_path().generic_string();
        for (auto it = std::sregex_iterator(text.begin(), text.end(), static_import); it != std::sregex_iterator(); ++it) {
            // Imports are relative to the importing file: ./b.js in assets/a.js becomes
            // assets/b.js.
            todo.push_back((fs::path(folder) / (*it)[1].str()).lexically_normal().generic_string());
        }
    }
    // Some lazy module does carry it, so the check above looks at real output.
    bool lazy_has_it = false;
    for (const auto& e : fs::recursive_directory_iterator(dist)) {
        if (e.path().extension() != ".js") continue;
        const std::string key = e.path().lexically_relative(dist).generic_string();
        if (!seen.contains(key) && read_file(e.path()).find("WebGLRenderer") != std::string::npos) lazy_has_it = true;
    }
    EXPECT_TRUE(lazy_has_it);
}

// ---- Lookup through the scheme -----------------------------------------------------

// The main module's key, whatever the build named it.
std::string main_module(const dovar::platform::FrontendAssets& assets) {
    // Takes the value of the first src in the page, 5 being the length of src and its equals sign
    // and quote. It relies on the module's src being the first one and double-quoted.
    const std::string page = served(assets, "/index.html");
    const std::size_t src = page.find("src=\"");
    return page.substr(src + 5, page.find('"', src + 5) - src - 5);
}

// A path without an entry is not an error but answers with the page. Matching is case-sensitive,
// so the module's name ending in .JS gets the page too. A query is cut off before the lookup, and
// a missing leading slash is made up for.
TEST(FrontendLookup, PagePathsQueriesAndUnknownPathsAnswerThePage) {
    const auto& assets = generated_frontend_assets();
    const std::string page = served(assets, "/index.html");
    const std::string module = main_module(assets);
    std::string capitals = module;
    capitals.replace(capitals.size() - 3, 3, ".JS");
    for (const std::string& path : std::vector<std::string>{"", "/", "index.html", "index.html?view=pill", "/index.html", "/?view=pill", "/index", "/assets/", "/x/y",
          "/index.html#top", capitals}) {
        const auto* a = lookup_frontend_asset(assets, path);
        ASSERT_NE(a, nullptr) << path;
        EXPECT_EQ(a->path, "/index.html") << path;
        EXPECT_EQ(served(assets, path), page) << path;
    }
    // A query on a module's path still finds the module; no percent-decoding.
    EXPECT_EQ(lookup_frontend_asset(assets, module + "?v=1")->path, module);
    EXPECT_EQ(lookup_frontend_asset(assets, module.substr(1))->path, module);
    std::string encoded = module;
    // Encodes the slash behind the first folder, so /assets/m.js becomes /assets%2Fm.js. The
    // module has to lie in a subfolder, or replace throws.
    encoded.replace(encoded.find('/', 1), 1, "%2F");
    EXPECT_EQ(lookup_frontend_asset(assets, encoded)->path, "/index.html");
}

TEST(FrontendLookup, SchemeAnswersCarryTypesAndThePagePolicy) {
    const auto& assets = generated_frontend_assets();
    const std::string module = main_module(assets);
    std::string page_policy(kPolicy);
    std::string hashes;
    for (std::string_view h : assets.script_hashes) hashes += " " + std::string(h);
    // 17 is the length of script-src 'self', so the hashes go in right behind it; each brings its
    // own leading space.
    page_policy.insert(page_policy.find("script-src 'self'") + 17, hashes);

    struct Case {
        std::string uri;
        int status;
        std::string type;
        std::string policy;  // empty: no policy header
    };
    // The page carries the policy, the module and the image do not. An unknown path still answers
    // 200 with the page, while another scheme gets 404.
    const std::vector<Case> cases = {
        {"dovar-app://localhost/index.html?view=pill", 200, "text/html; charset=utf-8", page_policy},
        {"dovar-app://localhost", 200, "text/html; charset=utf-8", page_policy},
        {"dovar-app://localhost/nothing/here", 200, "text/html; charset=utf-8", page_policy},
        {"dovar-app://localhost" + module, 200, "text/javascript", ""},
        {"dovar-app://localhost/app-icon.png", 200, "image/png", ""},
        {"https://localhost/index.html", 404, "", ""},
    };
    for (const Case& c : cases) {
        const auto r = frontend_scheme_response(kPolicy, assets, c.uri);
        EXPECT_EQ(r.status, c.status) << c.uri;
        std::map<std::string, std::string> headers(r.headers.begin(), r.headers.end());
        // A missing header reads as an empty string through operator[], which is what the 404 case
        // expects. That lookup also adds the key, so the policy is tested with contains before it
        // is read.
        EXPECT_EQ(headers["Content-Type"], c.type) << c.uri;
        EXPECT_EQ(headers.contains("Content-Security-Policy"), !c.policy.empty()) << c.uri;
        if (!c.policy.empty()) {
            EXPECT_EQ(headers["Content-Security-Policy"], c.policy) << c.uri;
        }
    }
    const auto css = std::find_if(assets.entries.begin(), assets.entries.end(),
                                  [](const auto& e) { return e.path.ends_with(".css"); });
    ASSERT_NE(css, assets.entries.end());
    EXPECT_EQ(dovar::shell::frontend_content_type(css->path), "text/css");
    // Only script-src grows: the rest of the policy is unchanged.
    EXPECT_EQ(page_policy.size(), kPolicy.size() + hashes.size());
}

// ---- Fixture tables: shapes the real build does not have ------------------------

TEST(FrontendFixture, OneModuleBuildAndEmptyTables) {
    FixtureAssets one;
    one.add("/index.html", "<!doctype html><script type=\"module\" src=\"/m.js\"></script>").add("/m.js", "1");
    EXPECT_TRUE(dovar::shell::check_frontend_assets(one.assets()));
    // The policy is the page's second header, hence at(1). The expected text puts the module's
    // hash behind 'self' and takes the rest from kPolicy, starting at the semicolon that ends
    // script-src.
    EXPECT_EQ(frontend_scheme_response(kPolicy, one.assets(), "dovar-app://localhost/").headers.at(1).second,
              "default-src 'self'; script-src 'self' " + FixtureAssets::hash_of("1") +
                  std::string(kPolicy.substr(kPolicy.find(';', kPolicy.find("script-src")))));

    FixtureAssets empty;
    // The fallback to the page needs a page in the table: with no entries the lookup gives null
    // and the scheme answers 404.
    EXPECT_EQ(lookup_frontend_asset(empty.assets(), "/"), nullptr);
    EXPECT_EQ(frontend_scheme_response(kPolicy, empty.assets(), "dovar-app://localhost/").status, 404);
    EXPECT_FALSE(dovar::shell::check_frontend_assets(empty.assets()));
}

// The first table has a module but no /index.html. The second has its page, but two modules stand
// against a hash list that is one short.
TEST(FrontendFixture, TheContextCheckRefusesAMissingPageOrAWrongHashCount) {
    FixtureAssets no_page;
    no_page.add("/main.html", "<p>").add("/a.js", "a");
    EXPECT_FALSE(dovar::shell::check_frontend_assets(no_page.assets()));

    FixtureAssets short_hashes;
    short_hashes.add("/index.html", "<p>").add("/a.js", "a").add("/b.js", "b").drop_hash();
    const auto r = dovar::shell::check_frontend_assets(short_hashes.assets());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "E-APP-01");
}

TEST(FrontendFixture, ABrokenStreamIsAServerErrorNotATruncatedFile) {
    FixtureAssets broken;
    broken.add("/index.html", std::string(1000, 'x'));
    // A valid stream of other bytes: right format, wrong size.
    FixtureAssets other;
    other.add("/index.html", "short");
    std::vector<std::uint8_t> other_stream(other.assets().entries[0].stored.begin(), other.assets().entries[0].stored.end());
    // The entry still expects 1000 bytes while its stream is swapped for junk, for nothing, and
    // for a valid stream that unpacks to 5 bytes. The last one shows that the size is checked and
    // not only the format.
    for (const auto& stored : {std::vector<std::uint8_t>{1, 2, 3}, std::vector<std::uint8_t>{}, other_stream}) {
        broken.corrupt("/index.html", stored);
        EXPECT_EQ(frontend_scheme_response(kPolicy, broken.assets(), "dovar-app://localhost/").status, 500);
        const auto d = dovar::shell::decompress_frontend_asset(broken.assets().entries[0]);
        ASSERT_FALSE(d);
        EXPECT_EQ(d.error().code, "E-APP-03");
    }
}

// ---- The pack ---------------------------------------------------------------------

int pack(const fs::path& dist, const fs::path& out) {
    // Refusals are expected, so their messages are thrown away and only the status counts, 0
    // meaning success.
    const std::string command = std::string(DOVAR_ASSET_PACK) + " '" + dist.string() + "' '" + out.string() + "' 2>/dev/null";
    return std::system(command.c_str());
}

// The folder packs without the case's file, so that file alone decides the outcome. Script tags
// are found in capitals too, and one that loads its code through src is allowed.
TEST(AssetPack, RefusesFilesWithoutAContentTypeAndPagesWithInlineScript) {
    struct Case {
        std::string name;
        std::string content;
        bool packs;
    };
    const std::vector<Case> cases = {
        {"assets/logo.svg", "<svg/>", false},
        {"assets/data.json", "{}", false},
        {"assets/noext", "x", false},
        {"other.html", "<script>alert(1)</script>", false},
        {"other.html", "<SCRIPT type=module>x</SCRIPT>", false},
        {"other.html", "<script type=\"module\" src=\"/a.js\"></script>", true},
        {"assets/a.css", "p{}", true},
    };
    for (const Case& c : cases) {
        TempDir tmp;
        fs::create_directories(tmp.path() / "dist/assets");
        // Each temporary stream closes at the end of its statement, so the files are complete
        // before the pack reads them.
        std::ofstream(tmp.path() / "dist/index.html") << "<!doctype html>";
        std::ofstream(tmp.path() / "dist/assets/a.js") << "export {}";
        std::ofstream(tmp.path() / "dist" / c.name) << c.content;
        const fs::path out = tmp.path() / "table.cpp";
        EXPECT_EQ(pack(tmp.path() / "dist", out) == 0, c.packs) << c.name;
        // A refusal must leave no output file behind, not even a partial one.
        EXPECT_EQ(fs::exists(out), c.packs) << c.name;
    }
}

}  // namespace
