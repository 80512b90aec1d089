/*
 * Runs the search worker's passes on the test's own thread, with time, load and embedding under
 * the test's control. A test saves recordings through the store, whose follow-ups queue them for
 * indexing; it then advances the clock, calls pass() and reads the outcome from the shared index,
 * the embedder's received texts and the captured events. The probes and the fixture use one
 * FakeClock, so a sleep inside a pass moves the same time that decides when queued work is due.
 * Hooks and probes must be in place before a save or a pass.
 */
#pragma once
// The search worker under test: a driven clock, probes whose sleeps move that
// clock, a fake embedder that keeps every text it is sent, the events sent to
// the web views, and recordings saved through the real record store.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "dovar/library/follow_ups.hpp"
#include "dovar/library/record_store.hpp"
#include "dovar/library/statistics.hpp"
#include "dovar/platform/app_handle.hpp"
#include "dovar/platform/shell_state.hpp"
#include "dovar/search/build.hpp"
#include "dovar/search/worker.hpp"
#include "support.h"
#include "support/call_log.h"

namespace dovar::search::test {

// Busy answers set by the test; each sleep moves the driven clock and may
// change them (`on_sleep`).
class TestProbes final : public SearchWorkerProbes {
public:
    explicit TestProbes(FakeClock& clock) : clock_(&clock) {}
    std::size_t llm_jobs_running() const override { return llm_jobs.load(); }
    std::string current_model_task() const override {
        std::lock_guard lock(mutex);
        return task;
    }
    // This answer and the next come from the base class; tests make them busy through
    // platform::recording_active and platform::finish_jobs_running.
    bool dictation_recording() const override { return SearchWorkerProbes::dictation_recording(); }
    std::uint32_t pending_finish_jobs() const override { return SearchWorkerProbes::pending_finish_jobs(); }
    // Returns at once instead of blocking. The count goes up before on_sleep runs, so a hook that
    // tests for sleeps == 3 acts during the third sleep.
    void sleep_for(std::chrono::milliseconds d) const override {
        clock_->advance(d);
        ++sleeps;
        if (on_sleep) on_sleep();
    }

    std::atomic<std::size_t> llm_jobs{0};
    mutable std::mutex mutex;
    std::string task;
    mutable std::atomic<std::size_t> sleeps{0};
    std::function<void()> on_sleep;

private:
    FakeClock* clock_;
};

// Vectors made from the text's bytes, so equal texts give equal vectors.
class FakeEmbedder final : public TextEmbedder {
public:
    FakeEmbedder(std::string model, std::size_t dims) : model_(std::move(model)), dims_(dims) {}
    std::string model_id() const override { return model_; }
    std::size_t dimension() const override { return dims_; }
    Result<std::vector<std::vector<float>>> embed_documents(std::span<const std::string> texts) override {
        // Runs before the mutex is taken, so the hook may call texts() or clear() without blocking
        // itself.
        if (on_embed) on_embed(texts);
        {
            std::lock_guard lock(mutex);
            ++calls;
            // fail_call counts from 1 over the embedder's whole life, as clear() leaves calls
            // alone. A failing batch is not added to received.
            if (fail_call && calls == *fail_call) return std::unexpected(app_error(ErrorCode::E_LLM_01));
            received.insert(received.end(), texts.begin(), texts.end());
        }
        std::vector<std::vector<float>> out;
        for (const std::string& t : texts) out.push_back(vector_of(t));
        return out;
    }
    Result<std::vector<float>> embed_query(std::string_view text) override { return vector_of(text); }
    std::string format_document(std::string_view title, std::string_view text) const override {
        return "[" + std::string(title) + "] " + std::string(text);
    }
    // Byte i is added to element i % dims_: with four dimensions "ab" gives {1 + 97/255, 98/255,
    // 0, 0}. dims_ must be at least 1.
    std::vector<float> vector_of(std::string_view text) const {
        std::vector<float> v(dims_, 0.0f);
        for (std::size_t i = 0; i < text.size(); ++i) v[i % dims_] += static_cast<unsigned char>(text[i]) / 255.0f;
        // Keeps the vector of an empty text from being all zeros.
        v[0] += 1.0f;
        return v;
    }
    std::vector<std::string> texts() {
        std::lock_guard lock(mutex);
        return received;
    }
    void clear() {
        std::lock_guard lock(mutex);
        received.clear();
    }

    std::function<void(std::span<const std::string>)> on_embed;
    std::optional<std::size_t> fail_call;
    std::mutex mutex;
    std::size_t calls = 0;
    std::vector<std::string> received;

private:
    std::string model_;
    std::size_t dims_;
};

// uuid('a') is aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa, in the form of a version 4 UUID. Ids sort by
// c, which the test of queue order relies on.
inline std::string uuid(char c) {
    std::string s(36, c);
    s[8] = s[13] = s[18] = s[23] = '-';
    s[14] = '4';
    s[19] = '8';
    return s;
}

// Its display text set, so that the store does not derive a tidied one.
inline Segment seg(std::string text, double start, double end) {
    Segment s;
    // Copied first, because text is moved from on the next line.
    s.display = text;
    s.text = std::move(text);
    s.start = start;
    s.end = end;
    return s;
}

class WorkerTest : public SearchTest {
protected:
    void SetUp() override {
        SearchTest::SetUp();
        for (const char* folder : {"vorgaenge", "audio", "originale", "aufnahmen", "profil"}) {
            std::filesystem::create_directories(data_.root() / folder);
        }
        drop_statistics_cache();
        testing::reset_pending_search_vectors();
        probes_ = std::make_shared<TestProbes>(clock_);
        set_search_worker_probes(probes_);
        install_library_follow_ups(with_search_follow_ups(nullptr));
        platform::install_app_handle(handle_);
        platform::recording_active.store(false);
        platform::finish_jobs_running.store(0);
        // Saves queue a re-index only while this flag is set. The fixture starts no thread, so a
        // pass runs when the test calls it.
        worker_started().store(true);
        ASSERT_TRUE(load_search_index());
        // The spacing of index writes is counted from here until a first write.
        last_write_ = clock_.monotonic();
    }
    void TearDown() override {
        // Hooks may capture locals of the test body, which no longer exist here.
        search::testing::set_after_index_write({});
        set_search_index_emptied_hook({});
        platform::install_app_handle(nullptr);
        install_library_follow_ups(nullptr);
        set_search_worker_probes(nullptr);
        testing::reset_pending_search_vectors();
        platform::recording_active.store(false);
        platform::finish_jobs_running.store(0);
        drop_statistics_cache();
        SearchTest::TearDown();
    }

    Vorgang recording(const std::string& id, std::vector<Segment> segments, std::string title = "Titel") {
        Vorgang v;
        v.id = id;
        v.kind = VorgangKind::Recording;
        v.status = VorgangStatus::Done;
        v.recordedMs = 1'704'153'600'000ULL;
        v.title = std::move(title);
        v.language = RecordingLanguage::De;
        for (const Segment& s : segments) v.text += (v.text.empty() ? "" : " ") + s.text;
        v.segments = std::move(segments);
        return v;
    }
    // A failed assertion leaves only this helper; the test body goes on and ends as failed.
    void save(const Vorgang& v) { ASSERT_TRUE(save_vorgang(v)) << v.id; }

    void pass() { run_search_pass(last_write_); }
    // Moves past the re-index delay and runs a pass.
    void pass_after_delay() {
        clock_.advance(std::chrono::seconds(2));
        pass();
    }

    void use_embedder(std::shared_ptr<FakeEmbedder> e) {
        embedder_ = std::move(e);
        // Captures embedder_ rather than the parameter, which has been moved from. Worker and test
        // thus share one embedder, so its texts can be read after a pass.
        set_embedder_provider([e = embedder_] { return std::static_pointer_cast<TextEmbedder>(e); });
    }

    std::vector<std::string> progress() {
        std::lock_guard lock(handle_->mutex);
        std::vector<std::string> out;
        for (const auto& [event, payload] : handle_->events) {
            if (event == "search-progress") out.push_back(payload);
        }
        return out;
    }
    void clear_progress() {
        std::lock_guard lock(handle_->mutex);
        handle_->events.clear();
    }

    // Null stands for both no loaded index and no such source. The pointer refers into the index,
    // so use it before the next pass or update.
    const SourceEntry* source(const std::string& id) {
        const SearchIndexRead r = read_search_index();
        if (r.index == nullptr) return nullptr;
        const auto it = r.index->sources.find(id);
        return it == r.index->sources.end() ? nullptr : &it->second;
    }
    std::vector<ChunkRecord> chunks_of(const std::string& id) {
        const SearchIndexRead r = read_search_index();
        std::vector<ChunkRecord> out;
        if (r.index == nullptr) return out;
        const auto it = r.index->sources.find(id);
        if (it == r.index->sources.end()) return out;
        // Records come in the key order of the entry, title first when there is one; at() throws
        // if an entry names a key without a record.
        for (const std::uint32_t k : it->second.keys) out.push_back(r.index->chunks.at(k));
        return out;
    }
    bool dirty() {
        const SearchIndexRead r = read_search_index();
        return r.index != nullptr && r.index->dirty;
    }
    bool file_exists() { return std::filesystem::exists(search_index_path()); }

    std::shared_ptr<TestProbes> probes_;
    std::shared_ptr<test_support::RecordingAppHandle> handle_ = std::make_shared<test_support::RecordingAppHandle>();
    std::shared_ptr<FakeEmbedder> embedder_;
    MonotonicTime last_write_;
};

}  // namespace dovar::search::test
