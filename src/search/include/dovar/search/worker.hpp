#pragma once
// The search worker "dovar-search": takes due recordings off the indexing
// queue and turns them into sources, embeds chunks without vectors in batches
// of 16 (newest first, giving way to dictation and language-model work), and
// writes "index/inhalt.bin" at most every 30 s while work remains, at once
// when none does. Also the bodies of "search_rebuild" and "search_status".

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "dovar/common/clock.hpp"

namespace dovar::search {

inline constexpr std::size_t kEmbedBatch = 16;
inline constexpr std::chrono::milliseconds kBusyPoll{250};
inline constexpr std::chrono::seconds kWriteSpacing{30};
inline constexpr std::chrono::milliseconds kShortestWait{50};
inline constexpr std::chrono::seconds kLongestWait{5};

// What the worker gives way to, and how it sleeps.
class SearchWorkerProbes {
public:
    virtual ~SearchWorkerProbes() = default;
    virtual std::size_t llm_jobs_running() const;
    virtual std::string current_model_task() const;
    virtual bool dictation_recording() const;
    virtual std::uint32_t pending_finish_jobs() const;
    virtual void sleep_for(std::chrono::milliseconds duration) const;
};

// nullptr restores the probes on the process-wide values.
void set_search_worker_probes(std::shared_ptr<const SearchWorkerProbes> probes);
std::shared_ptr<const SearchWorkerProbes> search_worker_probes();

// A language-model job, a dictation or a dictation finish job runs.
bool search_worker_should_wait(const SearchWorkerProbes& probes);

// Starts the thread once; a failed start clears workerStarted again.
void spawn_search_worker_thread();
// The thread body; never returns.
[[noreturn]] void run_search_worker();
// One pass; `last_write` is the instant of the last attempt to write the file.
void run_search_pass(MonotonicTime& last_write);

// "search-progress" {done, total, phase}.
void emit_search_progress(std::size_t done, std::size_t total, std::string_view phase);

// Body of "search_rebuild".
void rebuild_search_index();
// Body of "search_status": the JSON object of its nine keys.
std::string compute_search_status();

namespace testing {
// Runs after the worker wrote the file and before it clears `dirty`.
void set_after_index_write(std::function<void()> hook);
}  // namespace testing

}  // namespace dovar::search
