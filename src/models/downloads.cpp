/*
 * Holds one process-wide set of download views behind a mutex and writes progress records as JSON.
 */
#include "dovar/models/downloads.hpp"

#include <mutex>

#include "dovar/common/json_writer.hpp"

namespace dovar::models {

namespace {

struct ViewsSlot {
    std::mutex mutex;
    DownloadViews views;
};

ViewsSlot& views_slot() {
    static ViewsSlot slot;
    return slot;
}

}  // namespace

std::string write_model_progress_json(const ModelProgress& progress) { return json::to_json(progress); }

void set_download_views(DownloadViews views) {
    std::lock_guard lock(views_slot().mutex);
    views_slot().views = std::move(views);
}

// The copy is made under the lock, so the caller uses it without holding the mutex.
DownloadViews download_views() {
    std::lock_guard lock(views_slot().mutex);
    return views_slot().views;
}

}  // namespace dovar::models
