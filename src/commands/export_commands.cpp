#include "dovar/commands/export_commands.hpp"

#include <filesystem>
#include <string>

#include "dovar/audio/decode.hpp"
#include "dovar/commands/dispatch.hpp"
#include "dovar/library/folder_lock.hpp"
#include "dovar/library/record_store.hpp"
#include "dovar/platform/clipboard.hpp"
#include "dovar/platform/user_dirs.hpp"
#include "dovar/processing/text_exports.hpp"
#include "dovar/processing/transcript_export.hpp"
#include "dovar/storage/activity.hpp"
#include "dovar/text/markup_render.hpp"

namespace dovar::commands {
namespace {

Outcome anonymize_restore(const std::string& id, const std::string& text) {
    if (job_in_locked_folder(id)) return fail(ErrorCode::E_LOCK_01, "folder");
    auto vorgang = load_vorgang(id);
    if (!vorgang) return std::unexpected(std::move(vorgang.error()));
    std::string out;
    processing::write_placeholder_restore_json(processing::restore_placeholders(vorgang->anonymized, text), out);
    return Reply::json_text(std::move(out));
}

Status copy_text(const std::string& text) {
    return platform::write_clipboard_text_html(text::render_markup_blocks(text), text::markup_to_html(text));
}

Status export_txt(const std::string& path, const std::string& text) {
    Status written = processing::write_text_export(std::filesystem::path(path), text);
    storage::record_activity(storage::ActivityKind::export_created, written.has_value(), "txt");
    return written;
}

Outcome file_is_encrypted(const std::string& path) {
    auto encrypted = check_dictation_file_encrypted(std::filesystem::path(path));
    if (!encrypted) return std::unexpected(std::move(encrypted.error()));
    return Reply::json_text(*encrypted ? "true" : "false");
}

Outcome downloads_dir() {
    std::optional<std::string> path;
    if (auto dir = platform::downloads_dir()) path = dir->string();
    return respond_with_path(std::move(path));
}

Status register_transcript_export(Dispatcher& d) {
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

}  // namespace

Status register_export_commands(Dispatcher& d) {
    Status s = register_transcript_export(d);
    if (s) s = d.register_sync("file_is_encrypted", args(Arg<std::string>{"path"}), file_is_encrypted);
    if (s) {
        s = d.register_sync("anonymize_restore", args(Arg<std::string>{"id"}, Arg<std::string>{"text"}),
                            anonymize_restore, {.ui_action = "entry.restore"});
    }
    if (s) s = d.register_sync("copy_text", args(Arg<std::string>{"text"}), copy_text, {.ui_action = "entry.copy"});
    if (s) {
        s = d.register_sync("export_txt", args(Arg<std::string>{"path"}, Arg<std::string>{"text"}), export_txt,
                            {.ui_action = "entry.download_text"});
    }
    if (s) s = d.register_sync("downloads_dir", no_args, downloads_dir);
    return s;
}

}  // namespace dovar::commands
