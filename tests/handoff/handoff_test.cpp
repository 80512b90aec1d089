// AppHandoff over fakes: the request, its providers and the workspace.

#include "dovar/handoff/app_handoff.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

namespace {

using namespace dovar::handoff;

// Returns the same LoadedItem on every load, so a case fixes in advance what a provider yields: a
// URL, data or nothing.
class FakeProvider final : public ItemProvider {
public:
    // With offers false the item is still stored, but has_file_url denies it. Code that loads
    // without asking first would therefore get a usable URL, and loads would show it.
    explicit FakeProvider(LoadedItem item, bool offers = true) : item_(std::move(item)), offers_(offers) {}
    bool has_file_url() const override { return offers_; }
    LoadedItem load_file_url() override {
        ++loads;
        return item_;
    }
    int loads = 0;

private:
    LoadedItem item_;
    bool offers_;
};

// Plays the request side. Completions and cancellations are counted rather than flagged, so a
// request answered twice is visible as a 2.
class FakeContext final : public ExtensionContext {
public:
    explicit FakeContext(std::vector<ExtensionItem> items) : items_(std::move(items)) {}
    const std::vector<ExtensionItem>& input_items() const override { return items_; }
    void complete_request() override { ++completed; }
    void cancel_request(const Failure& f) override {
        ++cancelled;
        // Keeps the address, not a copy, so a test can check that the one shared Failure was
        // passed. The referenced object must outlive the call for the pointer to stay usable.
        failure = &f;
    }
    int completed = 0, cancelled = 0;
    const Failure* failure = nullptr;

private:
    std::vector<ExtensionItem> items_;
};

// The public fields script the answers, and open_calls and started log the requests in order. The
// defaults describe an instance that takes the files at once, with no program found anywhere else.
class FakeWorkspace final : public Workspace {
public:
    OpenOutcome running = OpenOutcome::Opened;
    bool beside = false;
    bool registered = false;
    bool starts = true;
    std::vector<std::vector<std::string>> open_calls;
    std::vector<std::pair<AppLocation, std::vector<std::string>>> started;

    OpenOutcome open_in_running(std::span<const std::string> uris) override {
        // The span is only a view of the caller's strings, so they are copied to remain comparable
        // after handle returns.
        open_calls.emplace_back(uris.begin(), uris.end());
        return running;
    }
    std::filesystem::path own_folder() override { return "/opt/dovar/bin"; }
    // Only one path counts as executable, and it equals own_folder plus "dovar-voice". Changing
    // the folder in one of the two methods without the other makes the beside cases fail.
    bool is_executable_file(const std::filesystem::path& path) override {
        return beside && path == "/opt/dovar/bin/dovar-voice";
    }
    std::optional<AppDesktopEntry> registered_application() override {
        if (!registered) return std::nullopt;
        return AppDesktopEntry{"org.kelpwerk.dovar-voice.desktop"};
    }
    bool start(const AppLocation& app, std::span<const std::string> uris) override {
        // The attempt is logged before the scripted result is returned, so a start that reports
        // false would still appear in started.
        started.emplace_back(app, std::vector<std::string>(uris.begin(), uris.end()));
        return starts;
    }
};

std::shared_ptr<ItemProvider> url(std::string uri) { return std::make_shared<FakeProvider>(LoadedUrl{std::move(uri)}); }
std::shared_ptr<ItemProvider> data(std::string text) { return std::make_shared<FakeProvider>(LoadedData{std::move(text)}); }
// The monostate alternative stands for a load that produced nothing.
std::shared_ptr<ItemProvider> failing() { return std::make_shared<FakeProvider>(std::monostate{}); }

ExtensionItem item(std::vector<std::shared_ptr<ItemProvider>> providers) { return ExtensionItem{std::move(providers)}; }

// One row holds the request, the state of the workspace and the expected outcome.
struct Case {
    const char* name;
    std::vector<ExtensionItem> items;
    OpenOutcome running;
    bool beside, registered;
    // The outer list has one entry per open_in_running call, the inner one the URIs of that call.
    // An empty outer list therefore means the running instance was never asked.
    std::vector<std::vector<std::string>> expected_calls;
    bool completed;
    int starts;  // -1 none, 0 beside, 1 registry
};

// Files from all items go out in one call, in order and with duplicates kept; a failed load drops
// only its own file, so a, failing, c gives a and c. With no file left, nothing is asked and the
// request is cancelled. Only NoOwner leads to a start: the Failed row has both locations available
// and still expects none.
TEST(handoff, RequestsCompleteOrCancelByWhatTheItemsHold) {
    const std::vector<Case> cases = {
        {"one file", {item({url("file:///a.wav")})}, OpenOutcome::Opened, false, false, {{"file:///a.wav"}}, true, -1},
        {"middle load fails",
         {item({url("file:///a.wav")}), item({failing()}), item({url("file:///c.wav")})},
         OpenOutcome::Opened, false, false, {{"file:///a.wav", "file:///c.wav"}}, true, -1},
        {"only a web link", {item({data("https://example.test/x")})}, OpenOutcome::Opened, false, false, {}, false, -1},
        {"web URL item", {item({url("https://example.test/x")})}, OpenOutcome::Opened, false, false, {}, false, -1},
        {"URI as data", {item({data("file:///m%C3%BCll.wav")})}, OpenOutcome::Opened, false, false,
         {{"file:///m%C3%BCll.wav"}}, true, -1},
        {"same file twice", {item({url("file:///a.wav"), url("file:///a.wav")})}, OpenOutcome::Opened, false, false,
         {{"file:///a.wav", "file:///a.wav"}}, true, -1},
        {"system error", {item({url("file:///a.wav")})}, OpenOutcome::Failed, true, true, {{"file:///a.wav"}}, false,
         -1},
        {"no request items", {}, OpenOutcome::Opened, false, false, {}, false, -1},
        {"nothing beside, registry decides", {item({url("file:///a.wav")})}, OpenOutcome::NoOwner, false, true,
         {{"file:///a.wav"}}, true, 1},
        {"beside the tool first", {item({url("file:///a.wav")})}, OpenOutcome::NoOwner, true, true,
         {{"file:///a.wav"}}, true, 0},
        {"nowhere", {item({url("file:///a.wav")})}, OpenOutcome::NoOwner, false, false, {{"file:///a.wav"}}, false,
         -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh fakes for every row, since the counters and logs would otherwise carry over into
        // the next one.
        FakeContext context(c.items);
        FakeWorkspace workspace;
        workspace.running = c.running;
        workspace.beside = c.beside;
        workspace.registered = c.registered;
        AppHandoff::handle(context, workspace);
        EXPECT_EQ(workspace.open_calls, c.expected_calls);
        // Exactly one answer per request: neither call gives 0, and both, or one repeated, give 2
        // or more.
        EXPECT_EQ(context.completed + context.cancelled, 1);
        EXPECT_EQ(context.completed, c.completed ? 1 : 0);
        if (!c.completed) {
            EXPECT_EQ(context.failure, &AppHandoff::failure());
        }
        if (c.starts < 0) {
            EXPECT_TRUE(workspace.started.empty());
        } else {
            // An ASSERT, because the next lines index started[0], which must not be read when the
            // list is empty.
            ASSERT_EQ(workspace.started.size(), 1u);
            // Compares the active alternative of AppLocation, so the 0 and 1 in the table depend
            // on the order in which its alternatives are declared.
            EXPECT_EQ(workspace.started[0].first.index(), static_cast<std::size_t>(c.starts));
            // The started program must receive the same URIs that the running instance was offered
            // before.
            EXPECT_EQ(workspace.started[0].second, c.expected_calls[0]);
        }
    }
}

TEST(handoff, ProvidersWithoutTheFileTypeAreNeverLoaded) {
    auto skipped = std::make_shared<FakeProvider>(LoadedUrl{"file:///x"}, false);
    const auto urls = AppHandoff::fileURLs({item({skipped, url("file:///y")})});
    EXPECT_EQ(urls, std::vector<std::string>{"file:///y"});
    EXPECT_EQ(skipped->loads, 0);
}

TEST(handoff, FailureIsOneFixedValue) {
    const Failure& f = AppHandoff::failure();
    EXPECT_EQ(f.domain, "org.kelpwerk.dovar-dediv.extension");
    EXPECT_EQ(f.code, 1);
    EXPECT_EQ(f.description, "Dovar Ziror konnte die Dateien nicht übernehmen.");
    // Counts bytes, not characters: the text has 48 characters, and the ü takes two bytes in
    // UTF-8. A source file saved in another encoding would fail here.
    EXPECT_EQ(f.description.size(), 49u);
    // Callers compare the failure by address, as the table test does, so each call has to return
    // the same object.
    EXPECT_EQ(&AppHandoff::failure(), &f);
}

// Arguments as GIO reads them; the files never exist.
TEST(handoff, ArgumentsBecomeFileUris) {
    const std::string cwd = std::filesystem::current_path().string();
    const std::filesystem::path parent = std::filesystem::current_path().parent_path();
    // A uri of nullopt means the argument must yield no entry at all. Paths are made absolute and
    // percent-encoded byte by byte, so the lone byte 0xFF becomes %FF even though it is not valid
    // UTF-8. Arguments that already are file URIs keep their spelling, including a foreign host
    // and an upper-case scheme.
    const struct {
        std::string argument;
        std::optional<std::string> uri;
    } cases[] = {
        {"/tmp/b c.wav", "file:///tmp/b%20c.wav"},
        {"../x.wav", "file://" + (parent / "x.wav").string()},
        {"/tmp/\xff.wav", "file:///tmp/%FF.wav"},
        {"file:///tmp/a.wav", "file:///tmp/a.wav"},
        {"file://otherhost/x", "file://otherhost/x"},
        {"FILE:///tmp/a.wav", "FILE:///tmp/a.wav"},
        {"https://example.test/x", std::nullopt},
        {"mailto:a@b", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argument);
        // Uses the real ArgumentProvider instead of a fake, so its conversion and the filter in
        // fileURLs are checked together.
        const auto urls = AppHandoff::fileURLs({item({std::make_shared<ArgumentProvider>(c.argument)})});
        if (c.uri) {
            EXPECT_EQ(urls, std::vector<std::string>{*c.uri});
        } else {
            EXPECT_TRUE(urls.empty());
        }
    }
}

}  // namespace
