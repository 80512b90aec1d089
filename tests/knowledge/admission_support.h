/*
 * Lets a test run the knowledge update against real files while the search calls end in memory.
 * SetUp connects the global clock and search hooks to members of the fixture. A test then writes
 * sources with add_document or save_recording, passes jobs to run, and reads the outcome from the
 * ledger copy, the graph contribution and search_. TearDown has to detach the hooks again, because
 * they point into the fixture, which is destroyed after each test. CountingEmbedder is not
 * connected here; a test that needs it does so itself.
 */
#pragma once
// Fixtures of the state update: documents and recordings on disk, a search
// area that only records what it is asked, an embedder that counts, and a
// fixed clock.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "dovar/common/clock.hpp"
#include "dovar/knowledge/admission.hpp"
#include "dovar/knowledge/documents.hpp"
#include "dovar/knowledge/entity.hpp"
#include "dovar/knowledge/graph_store.hpp"
#include "dovar/knowledge/worker.hpp"
#include "dovar/library/library_overview.hpp"
#include "dovar/library/record_store.hpp"
#include "dovar/storage/settings.hpp"
#include "support.h"

namespace dovar::knowledge::test {

// Unit vectors along the axis given by the text's length modulo the dimension.
class CountingEmbedder final : public TextEmbedder {
public:
    std::string model_id() const override { return "fake-embed"; }
    std::size_t dimension() const override { return 4; }
    Result<std::vector<std::vector<float>>> embed_documents(std::span<const std::string> texts) override {
        std::lock_guard lock(mutex);
        ++calls;
        std::vector<std::vector<float>> out;
        for (const auto& t : texts) {
            seen.push_back(t);
            std::vector<float> v(4, 0.0f);
            // A text of 5 bytes gives 5 % 4 = 1, so {0, 1, 0, 0}. Texts whose lengths match modulo
            // 4 get identical vectors, and others are orthogonal, so a test controls similarity
            // through length alone.
            v[t.size() % 4] = 1.0f;
            out.push_back(v);
        }
        return out;
    }
    // A zero vector has a dot product of 0 with every document vector, so queries favour none of
    // them.
    Result<std::vector<float>> embed_query(std::string_view) override { return std::vector<float>(4, 0.0f); }
    std::string format_document(std::string_view title, std::string_view text) const override {
        return "doc: " + std::string(title) + " | " + std::string(text);
    }

    std::mutex mutex;
    int calls = 0;
    std::vector<std::string> seen;
};

// Shared between the search hooks and the test body; the hooks lock mutex for each access, and the
// two readers do the same.
struct SearchCalls {
    std::mutex mutex;
    std::vector<std::string> reindexed;
    std::vector<std::pair<search::SourceText, search::SourceMeta>> updated;
    std::set<std::string> listed;  // what the fake index holds

    std::vector<std::string> reindexed_ids() {
        std::lock_guard lock(mutex);
        return reindexed;
    }
    std::size_t updates() {
        std::lock_guard lock(mutex);
        return updated.size();
    }
};

// Pads n to twelve digits, so doc_id(7) ends in 000000000007. The result has 36 characters and
// fits the buffer with its terminator.
inline std::string doc_id(int n) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "0190a5b2-7c3d-7e4f-8a9b-%012d", n);
    return buf;
}

class AdmissionTest : public KnowledgeTest {
public:
    void SetUp() override {
        // The base fixture is set up first and torn down last, so the hooks are installed and
        // removed within its lifetime.
        KnowledgeTest::SetUp();
        forget_entity_id_key();
        testing::reset_brain_requests();
        set_admission_clock(&clock_);
        set_admission_scope({});
        set_llm_available_hook({});
        set_admission_search(AdmissionSearch{
            [this](std::string_view id) {
                std::lock_guard lock(search_.mutex);
                search_.reindexed.emplace_back(id);
            },
            [this](const search::SourceText& t, const search::SourceMeta& m) {
                std::lock_guard lock(search_.mutex);
                search_.updated.emplace_back(t, m);
                // An updated source counts as listed from now on, which the third hook reports
                // back. A reindex request leaves listed alone, so a test that needs the id there
                // inserts it itself.
                search_.listed.insert(t.id);
                return true;
            },
            [this](std::string_view id) {
                std::lock_guard lock(search_.mutex);
                return search_.listed.contains(std::string(id));
            }});
        std::filesystem::create_directories(knowledge_folder());
    }
    void TearDown() override {
        set_admission_search({});
        set_admission_scope({});
        set_admission_clock(nullptr);
        set_llm_available_hook({});
        // Sync state and the reservation probe are not touched in SetUp, so a test that changes
        // them relies on this reset to keep the next one unaffected.
        storage::set_sync_active(false);
        storage::set_reservation_probe({});
        testing::reset_brain_requests();
        forget_entity_id_key();
        KnowledgeTest::TearDown();
    }

    // An imported document with this body and time.
    void add_document(const std::string& id, std::string_view body, std::uint64_t recorded_ms = 1000,
                      std::optional<std::string> error = std::nullopt) {
        // A failed ASSERT leaves only this helper, not the calling test, which runs on without the
        // document.
        ASSERT_TRUE(write_document_file(id, body));
        DocumentMeta m;
        m.id = id;
        // Takes the last two characters of the id, so doc_id(7) becomes "Notiz 07". The id needs
        // at least two characters, otherwise substr throws.
        m.title = "Notiz " + id.substr(id.size() - 2);
        m.recordedMs = recorded_ms;
        m.createdMs = recorded_ms;
        m.sizeBytes = body.size();
        // Derived from the length only: "abc" and "xyz" both give h3. To present a changed
        // document, use a body of another length.
        m.contentHash = "h" + std::to_string(body.size());
        m.error = std::move(error);
        ASSERT_TRUE(update_knowledge_documents([&](std::vector<DocumentMeta>& l) -> Result<bool> {
            // Removing the old entry first makes a second call with the same id replace the
            // document instead of listing it twice.
            std::erase_if(l, [&](const DocumentMeta& e) { return e.id == id; });
            l.push_back(m);
            return true;
        }));
    }

    void save_recording(const std::string& id, std::string text, VorgangStatus status = VorgangStatus::Done,
                        std::optional<std::string> folder = std::nullopt) {
        // These folders are siblings of the knowledge folder, which is the only one SetUp creates
        // itself, and they are made before the recording is saved.
        for (const char* f : {"vorgaenge", "audio", "originale", "aufnahmen"}) {
            std::filesystem::create_directories(knowledge_folder().parent_path() / f);
        }
        Vorgang v;
        v.id = id;
        v.kind = VorgangKind::Recording;
        v.category = RecordingCategory::Meeting;
        v.status = status;
        v.recordedMs = 1'704'153'600'000ULL;
        v.title = "Aufnahme";
        v.text = std::move(text);
        v.folderId = std::move(folder);
        ASSERT_TRUE(save_vorgang(v));
    }

    static Job index_job(std::string id, SourceKind kind = SourceKind::Document) {
        return Job{std::move(id), kind, JobAction::Index};
    }

    // Takes the jobs by value so that a test can pass a braced list; the call below gets a named
    // vector.
    void run(std::vector<Job> jobs) { update_knowledge_sources(jobs); }

    Ledger ledger() {
        IngestAccess a = lock_knowledge_ingest();
        // EXPECT rather than ASSERT, because ASSERT returns without a value and does not compile
        // in a function that returns one.
        EXPECT_TRUE(load_knowledge_ingest(a));
        // Copies the three fields while the access object is held, so the test can inspect a
        // snapshot that later updates no longer change.
        Ledger copy;
        copy.queue = a->ledger.queue;
        copy.records = a->ledger.records;
        copy.done = a->ledger.done;
        return copy;
    }

    std::vector<Job> queued() {
        const Ledger l = ledger();
        return {l.queue.begin(), l.queue.end()};
    }

    std::optional<Contribution> contribution(const std::string& id) { return find_graph_contribution(id); }

    // The global clock hook holds this member's address from SetUp until TearDown passes nullptr.
    FakeClock clock_{1'700'000'000'000ULL};
    KnowledgeScope scope_;
    SearchCalls search_;
};

}  // namespace dovar::knowledge::test
