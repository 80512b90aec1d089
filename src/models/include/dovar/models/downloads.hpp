#pragma once
// The state of one model installation as the front-end sees it, and the two
// views of the running installations that the models overview reads. The
// installer fills the views at start-up; until then nothing runs.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "dovar/common/json_record.hpp"

namespace dovar::models {

struct ModelProgress {
    std::string id;
    std::string phase;  // "download", "verify", "extract" or "done"
    std::uint64_t received = 0;
    std::uint64_t total = 0;

    bool operator==(const ModelProgress&) const = default;
};

constexpr auto json_record(std::type_identity<ModelProgress>) {
    using namespace json;
    using P = ModelProgress;
    return record("ModelProgress", field("id", &P::id), field("phase", &P::phase), field("received", &P::received),
                  field("total", &P::total));
}

std::string write_model_progress_json(const ModelProgress& progress);

struct DownloadViews {
    // Whether an installation of the id runs; empty: none does.
    std::function<bool(std::string_view id)> is_running;
    // Every running installation with its latest progress, ascending by id; empty: none.
    std::function<std::vector<ModelProgress>()> list;
};

// Installed once by the installer; later calls replace the views.
void set_download_views(DownloadViews views);
DownloadViews download_views();

}  // namespace dovar::models
