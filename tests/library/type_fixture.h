/*
 * Gives tests of recording types a predictable embedder and a clean state around each test. A test
 * installs the fake through use_embedder and keeps the same object, so it can set vectors, switch
 * on failures and read back which texts were requested. The other helpers write and read the
 * stored types through the library and clear the caches where a direct write would leave them
 * stale.
 */
#pragma once
// A fake embedder and a fixture that resets the type caches and hooks.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dovar/common/texts.hpp"
#include "dovar/library/recording_types.hpp"
#include "dovar/library/type_detection.hpp"
#include "dovar/library/type_hooks.hpp"
#include "library_fixture.h"

namespace dovar::library_test {

// Vectors of a fixed dimension: a text listed in `vectors` gets its vector,
// any other a unit vector along the axis of its length.
class FakeEmbedder final : public TextEmbedder {
public:
    explicit FakeEmbedder(std::string model = "embed-a", std::size_t dimension = 4)
        : model_(std::move(model)), dimension_(dimension) {}

    std::string model_id() const override { return model_; }
    std::size_t dimension() const override { return dimension_; }

    // The request is counted before the failure check, so a failing call raises the counter but
    // leaves no text in the list. A batch counts as one request, however many texts it has.
    Result<std::vector<std::vector<float>>> embed_documents(std::span<const std::string> texts) override {
        std::lock_guard lock(mutex_);
        ++document_requests_;
        if (fail_) return fail(ErrorCode::E_LLM_01);
        std::vector<std::vector<float>> out;
        for (const auto& t : texts) {
            documents_.push_back(t);
            out.push_back(vector_for(t));
        }
        return out;
    }
    Result<std::vector<float>> embed_query(std::string_view text) override {
        std::lock_guard lock(mutex_);
        ++query_requests_;
        if (fail_) return fail(ErrorCode::E_LLM_01);
        queries_.emplace_back(text);
        return vector_for(std::string(text));
    }

    // The vector is handed out as given, whatever its length, so it should have as many entries as
    // dimension() reports.
    void set_vector(std::string text, std::vector<float> v) {
        std::lock_guard lock(mutex_);
        vectors_[std::move(text)] = std::move(v);
    }
    void set_failing(bool on) {
        std::lock_guard lock(mutex_);
        fail_ = on;
    }
    int document_requests() const {
        std::lock_guard lock(mutex_);
        return document_requests_;
    }
    int query_requests() const {
        std::lock_guard lock(mutex_);
        return query_requests_;
    }
    // Returns a copy made under the lock, so a test can read it while other threads go on
    // embedding.
    std::vector<std::string> documents() const {
        std::lock_guard lock(mutex_);
        return documents_;
    }
    std::vector<std::string> queries() const {
        std::lock_guard lock(mutex_);
        return queries_;
    }

private:
    // Takes no lock itself: both callers already hold the mutex, and locking it twice in one
    // thread is not allowed.
    std::vector<float> vector_for(const std::string& t) const {
        if (auto it = vectors_.find(t); it != vectors_.end()) return it->second;
        std::vector<float> v(dimension_, 0.0f);
        // The length is counted in bytes. With 4 dimensions a text of 5 bytes lies on axis 1, and
        // so does one of 9, which makes the two identical; lengths with different remainders give
        // perpendicular vectors. The dimension must be at least 1.
        v[t.size() % dimension_] = 1.0f;
        return v;
    }

    std::string model_;
    std::size_t dimension_;
    // Mutable so that the const getters can lock it. It guards the fields declared below.
    mutable std::mutex mutex_;
    std::map<std::string, std::vector<float>> vectors_;
    bool fail_ = false;
    int document_requests_ = 0;
    int query_requests_ = 0;
    std::vector<std::string> documents_;
    std::vector<std::string> queries_;
};

class TypeTest : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        // The caches outlive a single test, so types loaded by an earlier one could otherwise
        // answer here.
        clear_recording_type_caches();
        set_ui_language("en");
    }
    void TearDown() override {
        // The provider holds a shared pointer to the fake, so without this the next test would
        // still be using it.
        set_embedder_provider(nullptr);
        set_llm_available_hook(nullptr);
        set_type_change_jobs({});
        clear_recording_type_caches();
        set_ui_language("en");
        LibraryTest::TearDown();
    }

    std::shared_ptr<FakeEmbedder> use_embedder(std::string model = "embed-a", std::size_t dimension = 4) {
        auto e = std::make_shared<FakeEmbedder>(std::move(model), dimension);
        // The pointer is captured by value: every call of the provider gives the same object that
        // the test holds, so its counters and settings apply to the library's calls.
        set_embedder_provider([e] { return e; });
        return e;
    }

    static std::string types_plain() {
        return read_plain(recording_types_path(), storage::labels::kRecordingTypes);
    }
    static void write_types_plain(std::string_view json) {
        // A failed assertion leaves this helper but not the calling test, which goes on with the
        // types as they were.
        ASSERT_TRUE(storage::write_sealed_file(recording_types_path(), as_bytes(json),
                                               storage::labels::kRecordingTypes));
        // The file was written without going through the type functions, so the cached types have
        // to go before the next load.
        clear_recording_type_caches();
    }
    // The bytes as they lie on disk, still sealed; types_plain gives the opened text.
    static std::string raw_file(const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }
    static RecordingType type_by_id(std::string_view id) {
        auto types = load_recording_types();
        EXPECT_TRUE(types.has_value());
        for (auto& t : *types) {
            if (t.id == id) return t;
        }
        // A function with a return value cannot use a fatal assertion, so the failure is recorded
        // and the caller continues with an empty type.
        ADD_FAILURE() << "no type " << id;
        return {};
    }
    // A user type saved into the store.
    static RecordingType add_user_type(std::string id, RecordingCategory base = RecordingCategory::Note) {
        // Starts from a built-in type so that the fields not set here have usable values. The
        // triggers are cleared, or the new type would share those of the note type.
        RecordingType t = builtin_recording_type("note");
        t.id = std::move(id);
        t.name = "User " + t.id;
        t.builtin = false;
        t.triggers.clear();
        t.base = base;
        EXPECT_TRUE(modify_recording_types([&](std::vector<RecordingType>& types) -> Result<bool> {
            types.push_back(t);
            return true;
        }));
        return t;
    }
    static Status delete_type_for_test(std::string_view id) {
        return modify_recording_types([&](std::vector<RecordingType>& types) -> Result<bool> {
            for (auto& t : types) {
                // Marks the type and keeps its entry in the list. An unknown id changes nothing
                // and is not reported as an error.
                if (t.id == id) t.deleted = true;
            }
            return true;
        });
    }
    std::size_t type_sync_changes() {
        std::size_t n = 0;
        // Counts the entries for type changes without an id, which is what the star stands for. An
        // entry that names an id is not counted.
        for (const auto& c : log().calls()) n += c == "sync:type:*";
        return n;
    }
};

}  // namespace dovar::library_test
