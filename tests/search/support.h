/*
 * Builds the state that search tests share: index content made by hand, and a fixture that puts
 * the process-wide search state back to its start. The builders work on a SearchIndex value;
 * install_index then moves it into the shared slot, where code under test reads it. SearchTest
 * resets the queue, the slot, the hooks and the providers both before and after a test, because
 * they outlive the fixture object and would leak into the next one.
 */
#pragma once
// Shared pieces of the search tests: a private data folder, the slot and the
// queue reset, a driven clock, and small builders of index content.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "dovar/library/type_hooks.hpp"
#include "dovar/search/hybrid.hpp"
#include "dovar/search/index.hpp"
#include "dovar/search/queue.hpp"
#include "dovar/storage/app_lock.hpp"
#include "support/temp_data_folder.h"

namespace dovar::search::test {

// Output of a command, or nullopt when it failed to run.
inline std::optional<std::string> run_command(const std::string& command) {
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return std::nullopt;
    std::string out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // A non-zero exit status discards the output already read, so a caller gets either the output
    // of a successful run or nothing.
    if (::pclose(p) != 0) return std::nullopt;
    return out;
}

inline void write_bytes(const std::filesystem::path& p, std::string_view bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline ChunkRecord chunk(std::string source, std::string text, ChunkRole role = ChunkRole::Body) {
    ChunkRecord c;
    c.source = std::move(source);
    c.role = role;
    c.text = std::move(text);
    // Chunks built here share one 64-character hash, so a test that matches chunks by hash has to
    // set its own.
    c.hash = std::string(64, '0');
    return c;
}

inline SourceMeta meta(std::string title, std::string language = "de") {
    SourceMeta m;
    m.title = std::move(title);
    m.language = std::move(language);
    return m;
}

// Adds a source with its chunks (keys from nextKey + 1) to the lexical engines.
inline std::vector<std::uint32_t> add_source(SearchIndex& index, const std::string& id, SourceMeta m,
                                             const std::vector<ChunkRecord>& chunks) {
    std::vector<std::uint32_t> keys;
    SourceEntry entry;
    entry.meta = std::move(m);
    // The counter is raised before use: with nextKey 4 and two chunks the keys are 5 and 6, and
    // nextKey ends at 6.
    for (std::size_t i = 0; i < chunks.size(); ++i) keys.push_back(++index.nextKey);
    entry.keys = keys;
    // Copied before entry is moved into the index, since each chunk below still needs it.
    const std::string language = entry.meta.language;
    insert_source_entry(index, id, std::move(entry));
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        ChunkRecord c = chunks[i];
        c.source = id;
        const std::string lexical = chunk_lexical_text(c);
        insert_chunk_record(index, keys[i], std::move(c));
        add_chunk_to_lexical_index(index, keys[i], language, lexical);
    }
    return keys;
}

inline void install_index(SearchIndex index) {
    auto w = write_search_index();
    *w.slot = std::make_unique<SearchIndex>(std::move(index));
}

class SearchTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::reset_search_queue();
        testing::reset_search_index_slot();
        testing::set_recording_index_loader({});
        set_search_clock(&clock_);
        storage::apply_lock_config({false, 15});
        set_embedder_provider({});
        set_reranker_provider({});
        set_search_function({});
    }
    void TearDown() override {
        testing::reset_search_index_slot();
        testing::reset_search_queue();
        testing::set_recording_index_loader({});
        // The global clock pointer refers to a member of this fixture, so it must be cleared
        // before the fixture is destroyed.
        set_search_clock(nullptr);
        storage::apply_lock_config({false, 15});
        set_embedder_provider({});
        set_reranker_provider({});
        set_search_function({});
    }

    void lock_app() {
        storage::apply_lock_config({true, 15});
        storage::mark_app_locked();
    }

    test_support::TempDataFolder data_{"dovar-search"};
    FakeClock clock_;
};

}  // namespace dovar::search::test
