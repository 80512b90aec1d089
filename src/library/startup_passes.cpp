/*
 * Removes recordings and leftover folders that are no longer needed, in three independent passes.
 * Two pick ids from the index, by age or by a failed recognition without words, and pass them to a
 * shared delete; the third clears scratch folders of recordings that load without an error status.
 * Failures are not reported: each pass returns only how many it removed.
 */
#include "dovar/library/startup_passes.hpp"

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "dovar/common/utf8.hpp"
#include "dovar/library/index.hpp"
#include "dovar/library/record_store.hpp"
#include "dovar/platform/data_folder.hpp"

namespace dovar {
namespace {

// Deletes the listed recordings in order; the first failure ends the pass.
std::size_t delete_all(const std::vector<std::string>& ids) {
    std::size_t deleted = 0;
    (void)delete_recordings_data(ids, &deleted);
    return deleted;
}

}  // namespace

std::size_t delete_expired_recordings(const Clock& clock) {
    const std::uint64_t now = clock.now_ms();
    // Guards the unsigned subtraction: a clock below the maximum age gives limit 0, and nothing is
    // older than that. A recording exactly at the limit is kept.
    const std::uint64_t limit = now > kRecordingMaxAgeMs ? now - kRecordingMaxAgeMs : 0;
    auto rows = load_index();
    if (!rows) return 0;
    std::vector<std::string> ids;
    for (const auto& r : *rows) {
        if (r.createdMs < limit) ids.push_back(r.id);
    }
    return delete_all(ids);
}

std::size_t delete_failed_recognitions() {
    auto rows = load_index();
    if (!rows) return 0;
    std::vector<std::string> ids;
    for (const auto& r : *rows) {
        if (r.status == VorgangStatus::Error && r.errorCode == "E-ASR-02" && r.words == 0) ids.push_back(r.id);
    }
    return delete_all(ids);
}

std::size_t clean_recording_scratch_folders() {
    std::error_code ec;
    std::filesystem::directory_iterator it(data_path("aufnahmen"), ec);
    if (ec) return 0;
    // Paths are gathered first, so the directory does not change while it is being walked.
    std::vector<std::filesystem::path> done;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const std::string id = utf8_lossy(it->path().filename().native());
        // A folder whose name does not load as a recording stays, as does one whose recording
        // ended in an error.
        const auto vorgang = load_vorgang(id);
        if (vorgang && vorgang->status != VorgangStatus::Error) done.push_back(it->path());
    }
    std::size_t removed = 0;
    for (const auto& path : done) {
        // remove_all takes a symbolic link itself away, never what it points to.
        std::error_code rm;
        if (std::filesystem::remove_all(path, rm) > 0 && !rm) ++removed;
    }
    return removed;
}

}  // namespace dovar
