#include "dovar/commands/export_commands.hpp"

#include <filesystem>
#include <string>

#include "dovar/commands/dispatch.hpp"
#include "dovar/library/folder_lock.hpp"
#include "dovar/processing/transcript_export.hpp"
#include "dovar/storage/activity.hpp"

namespace dovar::commands {

Status register_export_commands(Dispatcher& d) {
    using processing::TranscriptOptions;
    return d.register_async(
        "transcript_export",
        args(Arg<std::string>{"id"}, Arg<std::string>{"path"}, Arg<TranscriptOptions>{"options"}),
        [](std::string id, std::string path, TranscriptOptions options) -> asio::awaitable<Status> {
            auto work = run_blocking([id, path, options]() -> Status {
                // The ids of a closed folder's recordings are known to the
                // front-end; their text stays behind the folder's password.
                if (job_in_locked_folder(id)) return fail(ErrorCode::E_LOCK_01, "folder");
                return processing::run_transcript_export(id, std::filesystem::path(path), options);
            });
            // A task that ends abnormally throws here: no activity entry then.
            Status done = co_await std::move(work);
            storage::record_activity(storage::ActivityKind::export_created, done.has_value(), "transcript");
            co_return done;
        },
        {.ui_action = "entry.transcript_export", .abnormal_end = ErrorCode::E_APP_01});
}

}  // namespace dovar::commands
