// The real worker thread with a tiny "bert" embedding model: a saved
// recording becomes searchable by its words and by its vector, and the index
// file is written.

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "dovar/llm/embed.hpp"
#include "llm/support/tiny_gguf.hpp"
#include "worker_support.h"

namespace dovar::search {
namespace {

using namespace std::chrono_literals;

// Reads the kernel's name of each thread of this process from /proc, so it works on Linux only.
// getline drops the trailing newline, which makes the exact comparison possible. The kernel keeps
// at most 15 characters of a thread name, so a longer name would not match.
std::size_t threads_named(std::string_view name) {
    std::size_t n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream in(task.path() / "comm");
        std::string comm;
        std::getline(in, comm);
        if (comm == name) ++n;
    }
    return n;
}

class search_worker_thread : public test::WorkerTest {
protected:
    void SetUp() override {
        test::WorkerTest::SetUp();
        // The thread waits on the real clock and really sleeps.
        set_search_clock(nullptr);
        set_search_worker_probes(nullptr);
        // Cleared before the test so that its first spawn call starts a thread even if this
        // process has set the flag before.
        worker_started().store(false);
    }
    void TearDown() override {
        // The provider's lambda holds its own shared_ptr to the embedder, so it is replaced first;
        // resetting embedder_ alone would not drop that reference.
        set_embedder_provider({});
        embedder_.reset();
        test::WorkerTest::TearDown();
    }
    std::shared_ptr<llm::Embedder> embedder_;
};

TEST_F(search_worker_thread, ASavedRecordingIsIndexedAndEmbeddedInTheBackground) {
    const auto model = data_.root() / "modelle" / "tiny.gguf";
    std::filesystem::create_directories(model.parent_path());
    ASSERT_TRUE(llm::testing::write_tiny_bert(model, {.kind = llm::testing::BertKind::Cls}));
    models::EmbeddingSpec spec;
    spec.dimensions = 16;
    spec.pooling = "cls";
    spec.maxTokens = 128;
    embedder_ = std::make_shared<llm::Embedder>("tiny", model, spec);
    set_embedder_provider([e = embedder_] { return std::static_pointer_cast<TextEmbedder>(e); });

    // Called twice on purpose: the second call must leave the running thread alone, so the count
    // below stays at one.
    spawn_search_worker_thread();
    spawn_search_worker_thread();
    EXPECT_EQ(threads_named("dovar-search"), 1U);

    const std::string id = test::uuid('a');
    save(recording(id,
                   {test::seg("heute bauen wir ein haus am see", 0, 4), test::seg("dann fahren wir mit dem boot", 4, 8)}));
    bool ready = false;
    for (int i = 0; i < 900 && !ready; ++i) {
        std::this_thread::sleep_for(100ms);
        const SearchIndexRead r = read_search_index();
        // A known source is not enough: one vector row per chunk shows that embedding has caught
        // up, and a clean index with a file on disk shows that the write is done.
        ready = r.index != nullptr && r.index->sources.contains(id) && r.index->vectors.rows() == r.index->chunks.size() &&
                !r.index->dirty && file_exists();
    }
    ASSERT_TRUE(ready) << "the worker did not index, embed and write within 90 s";

    std::string query;
    std::string body;
    {
        // entry and chunk refer into the index held by r, so body and query are copied out before
        // this block ends.
        const SearchIndexRead r = read_search_index();
        const SourceEntry& entry = r.index->sources.at(id);
        EXPECT_EQ(entry.keys.size(), 2U);
        const ChunkRecord& chunk = r.index->chunks.at(entry.keys.back());
        ASSERT_EQ(chunk.role, ChunkRole::Body);
        body = chunk.text;
        // Rebuilds the text from the source header and the chunk, so the query should hit the same
        // chunk by its words and by its vector, which is what MatchKind::Both checks below.
        query = chunk_embedding_text(build_source_header(entry.meta),
                                     SourceChunk{chunk.start, chunk.end, chunk.text, chunk.speaker, chunk.heading,
                                                 chunk.role});
    }
    const std::vector<SearchHit> hits = run_hybrid_search(query, 10, {});
    ASSERT_FALSE(hits.empty());
    EXPECT_EQ(hits[0].sourceId, id);
    EXPECT_EQ(hits[0].text, body);
    EXPECT_EQ(hits[0].match, MatchKind::Both);
}

}  // namespace
}  // namespace dovar::search
