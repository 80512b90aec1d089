// "search_status" and "search_rebuild": the status object in its states, the
// rebuild's file, event, hook and queue, and both behind the lock gate.

#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "commands/commands_support.h"
#include "dovar/commands/search_commands.hpp"
#include "dovar/storage/diagnostics_testing.hpp"
#include "dovar/storage/settings.hpp"
#include "dovar/storage/settings_testing.hpp"
#include "support/diagnostics_events.h"
#include "worker_support.h"

namespace dovar::search {
namespace {

using namespace std::chrono_literals;
using commands::testing::answer_of;
using commands::testing::rejected;
using commands::testing::resolved;

// Only its presence matters: it makes the status report a reranker as available. Its answer has
// one row with a single zero per document.
class NoReranker final : public Reranker {
public:
    Result<std::vector<std::vector<float>>> rerank(std::string_view, std::span<const std::string> d) override {
        return std::vector<std::vector<float>>(d.size(), {0.0f});
    }
};

// Builds the whole answer as text, so the comparisons also fix the order of the keys and the plain
// null for an absent model, which is passed as an empty string.
std::string status_json(bool enabled, std::string_view model, std::size_t chunks, std::size_t pending, bool ready,
                        std::size_t sources, bool rerank_available, bool rerank_active, bool paused) {
    auto b = [](bool v) { return v ? std::string("true") : std::string("false"); };
    return R"({"enabled":)" + b(enabled) + R"(,"modelId":)" +
           (model.empty() ? std::string("null") : "\"" + std::string(model) + "\"") + R"(,"chunks":)" +
           std::to_string(chunks) + R"(,"pending":)" + std::to_string(pending) + R"(,"ready":)" + b(ready) +
           R"(,"sources":)" + std::to_string(sources) + R"(,"rerankAvailable":)" + b(rerank_available) +
           R"(,"rerankActive":)" + b(rerank_active) + R"(,"paused":)" + b(paused) + "}";
}

// Most checks call compute_search_status directly and compare the full text, so a field that
// changes by accident fails too. Pending is the sum of chunks waiting for a vector and queue
// entries.
class search_status : public test::WorkerTest {
protected:
    void SetUp() override {
        test::WorkerTest::SetUp();
        ASSERT_TRUE(commands::register_search_commands(d_));
    }
    // Changes only the rerank mode and leaves the other settings as they are. The mode is not
    // checked here, which lets a test publish a value that is not one of the known ones.
    void set_rerank_setting(std::string mode) {
        storage::testing::reset_settings_cell();
        storage::Settings s = storage::get_current_settings();
        s.searchRerank = std::move(mode);
        ASSERT_TRUE(storage::publish_settings(std::move(s)));
    }
    void add_document(const std::string& id, std::size_t pieces) {
        SourceText t;
        t.id = id;
        t.kind = SourceKind::Document;
        for (std::size_t i = 0; i < pieces; ++i) {
            // Each piece has its own heading, and the tests rely on getting one chunk per piece:
            // two pieces show up as "chunks":2.
            t.pieces.push_back(TextPiece{std::nullopt, std::nullopt, "teil " + std::to_string(i), std::nullopt,
                                         "H" + std::to_string(i)});
        }
        SourceMeta m;
        m.kind = SourceKind::Document;
        m.language = "de";
        ASSERT_TRUE(update_search_source(t, m));
    }
    void due_later() {
        std::lock_guard lock(search_queue().mutex);
        // Far enough ahead to stay waiting during the test. It adds exactly one to pending and
        // makes the status not ready.
        search_queue().due.emplace(test::uuid('f'), clock_.monotonic() + 100s);
    }

    commands::Dispatcher d_;
};

TEST_F(search_status, WithoutAnEmbedder) {
    EXPECT_EQ(answer_of(d_, "search_status", "{}"), resolved(status_json(false, "", 0, 0, true, 0, false, false, false)));
    add_document("doc", 2);
    due_later();
    // Only the queue counts as pending without an embedder.
    EXPECT_EQ(compute_search_status(), status_json(false, "", 2, 1, false, 1, false, false, false));
    // With the index gone, chunks and sources fall to 0, but the queue lives apart from it and
    // still counts as one pending.
    testing::reset_search_index_slot();
    EXPECT_EQ(compute_search_status(), status_json(false, "", 0, 1, false, 0, false, false, false));
}

TEST_F(search_status, WhileEmbeddingAndPaused) {
    add_document("doc", 3);
    auto e = std::make_shared<test::FakeEmbedder>("m", 4);
    std::string during;
    // Asks for the status from inside the embedding call, so the pass must leave the index
    // readable at that point. The vectors are stored only after the call returns, which is why all
    // three chunks still count as pending.
    e->on_embed = [&](std::span<const std::string>) { during = compute_search_status(); };
    use_embedder(e);
    // Another model on the index: every chunk waits.
    EXPECT_EQ(compute_search_status(), status_json(true, "m", 3, 3, false, 1, false, false, false));
    pass();
    EXPECT_EQ(during, status_json(true, "m", 3, 3, false, 1, false, false, false));
    EXPECT_EQ(compute_search_status(), status_json(true, "m", 3, 0, true, 1, false, false, false));

    // Paused only while something waits.
    probes_->llm_jobs = 1;
    EXPECT_EQ(compute_search_status(), status_json(true, "m", 3, 0, true, 1, false, false, false));
    due_later();
    EXPECT_EQ(compute_search_status(), status_json(true, "m", 3, 1, false, 1, false, false, true));
    probes_->llm_jobs = 0;
    platform::finish_jobs_running = 1;
    EXPECT_EQ(compute_search_status(), status_json(true, "m", 3, 1, false, 1, false, false, true));
    // This counter belongs to the process and not to the fixture, so it has to go back to 0.
    platform::finish_jobs_running = 0;
    {
        std::lock_guard lock(probes_->mutex);
        probes_->task = "llm";
    }
    EXPECT_EQ(compute_search_status(), status_json(true, "m", 3, 1, false, 1, false, false, true));
}

TEST_F(search_status, RerankActive) {
    set_reranker_provider([] { return std::make_shared<NoReranker>(); });
    struct Case {
        std::string setting;
        std::size_t sources;
        bool active;
    };
    // With "auto" the limit is 1000 sources: 999 is inactive, 1000 is active. "on" ignores the
    // size, even at 0, and "off" wins over it. An unknown value at 1000 sources behaves like
    // "auto".
    const std::vector<Case> cases = {
        {"auto", 999, false}, {"auto", 1000, true}, {"on", 0, true}, {"off", 1000, false}, {"other", 1000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting + " " + std::to_string(c.sources));
        set_rerank_setting(c.setting);
        SearchIndex index = make_search_index(0);
        // The sources have no chunks, which shows that the number of sources decides and not the
        // amount of text.
        for (std::size_t i = 0; i < c.sources; ++i) test::add_source(index, "s" + std::to_string(i), test::meta("T"), {});
        test::install_index(std::move(index));
        EXPECT_EQ(compute_search_status(), status_json(false, "", 0, 0, true, c.sources, true, c.active, false));
    }
    // The last case left 1000 sources and a mode that was active. Without a reranker both fields
    // turn false, so active never holds without available.
    set_reranker_provider([] { return std::shared_ptr<Reranker>(); });
    EXPECT_EQ(compute_search_status(), status_json(false, "", 0, 0, true, 1000, false, false, false));
}

// A suite of its own with the same fixture, so that the rebuild tests carry their own name in the
// test output.
class search_rebuild : public search_status {};

TEST_F(search_rebuild, StartsFromAnEmptyFileAndCallsTheEmptiedHookOnce) {
    std::filesystem::create_directories(data_.root() / "diagnose");
    storage::testing::reset_diagnostics_writer();
    add_document("doc", 2);
    save(recording(test::uuid('a'), {test::seg("ein text", 0, 1)}));
    pass_after_delay();  // writes "inhalt.bin" with both
    ASSERT_TRUE(file_exists());
    int emptied = 0;
    bool lock_free = false;
    // The hook tries to take the write access from another thread. It succeeds only if the rebuild
    // has released the index before calling the hook, so that a hook may use the index itself.
    set_search_index_emptied_hook([&] {
        ++emptied;
        lock_free = std::async(std::launch::async, [] { auto w = write_search_index(); return true; })
                        .wait_for(5s) == std::future_status::ready;
    });

    EXPECT_EQ(d_.registered_ui_action("search_rebuild"), "search.rebuild");
    EXPECT_EQ(answer_of(d_, "search_rebuild", "{}"), resolved("null"));
    EXPECT_EQ(emptied, 1);
    EXPECT_TRUE(lock_free);
    EXPECT_FALSE(file_exists()) << "deleted, the new one comes with the next pass";
    EXPECT_EQ(source("doc"), nullptr);
    // The flag carries the need for a new file over to the next pass, as the old one is already
    // deleted.
    EXPECT_TRUE(dirty());
    // The recording is queued again by the load, due at once.
    EXPECT_EQ(search_queue().due.size(), 1U);
    const auto actions = test_support::ui_actions(data_.root() / "diagnose");
    EXPECT_EQ(std::count(actions.begin(), actions.end(), "search.rebuild"), 1);

    // Nothing indexed at all still writes a new, empty file.
    std::filesystem::remove(vorgang_path(test::uuid('a')).value());
    pass();
    EXPECT_TRUE(file_exists());
    EXPECT_FALSE(dirty());
    const SearchIndexRead r = read_search_index();
    EXPECT_TRUE(r.index->sources.empty());
    storage::testing::reset_diagnostics_writer();
}

TEST_F(search_rebuild, AnUnreadableFileEmptiesTheIndexAndCallsTheHook) {
    int emptied = 0;
    set_search_index_emptied_hook([&] { ++emptied; });
    // Empties the slot so that the load below really reads the file instead of finding an index in
    // memory.
    testing::reset_search_index_slot();
    std::filesystem::create_directories(search_index_path().parent_path());
    test::write_bytes(search_index_path(), std::string(64, 'x'));
    ASSERT_TRUE(load_search_index());
    // The load succeeds with an empty index, and the hook reports that indexed content was lost.
    EXPECT_EQ(emptied, 1);
    testing::reset_search_index_slot();
    std::filesystem::remove(search_index_path());
    ASSERT_TRUE(load_search_index());
    EXPECT_EQ(emptied, 1) << "a missing file is no loss";
}

TEST_F(search_rebuild, BothCommandsAreRefusedWhileLocked) {
    lock_app();
    for (const char* name : {"search_rebuild", "search_status"}) {
        SCOPED_TRACE(name);
        // Created anew for each command, so that slot 0 holds the answer to this call and not the
        // one before.
        commands::testing::Answers answers;
        auto c = commands::testing::make_call(name, "main", "{}", answers.resolver_for(0));
        // Even the status, which only reads, is refused while locked, so nothing about the amount
        // of indexed content gets out.
        EXPECT_TRUE(commands::lock_gate(c, [&](commands::CommandCall& inner) { return d_.dispatch(inner); },
                                        [] { return storage::is_app_locked(); }));
        EXPECT_EQ(answers.wait(0), rejected(commands::testing::error_json(ErrorCode::E_LOCK_01)));
    }
}

}  // namespace
}  // namespace dovar::search
