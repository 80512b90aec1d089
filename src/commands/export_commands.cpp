/*
 * Brings recordings, transcripts, audio and folders out of the app, as files, through the
 * clipboard or in the answer itself. Short jobs run synchronously, while the transcript, audio and
 * folder zip exports run through run_blocking inside with_export_activity. A command that gets a
 * recording or folder id refuses a closed folder before it reads content, whereas one that gets
 * the text from the caller has no folder to check. Failures come back as error values.
 */
#include "dovar/commands/export_commands.hpp"

#include <filesystem>
#include <string>

#include "dovar/audio/decode.hpp"
#include "dovar/commands/dispatch.hpp"
#include "dovar/commands/export_activity.hpp"
#include "dovar/library/folder_lock.hpp"
#include "dovar/library/record_store.hpp"
#include "dovar/platform/clipboard.hpp"
#include "dovar/platform/desktop_open.hpp"
#include "dovar/platform/user_dirs.hpp"
#include "dovar/processing/email_draft.hpp"
#include "dovar/processing/entry_exports.hpp"
#include "dovar/processing/folder_changes.hpp"
#include "dovar/processing/folder_export.hpp"
#include "dovar/processing/text_exports.hpp"
#include "dovar/processing/transcript_export.hpp"
#include "dovar/storage/activity.hpp"
#include "dovar/text/markup_render.hpp"

namespace dovar::commands {
namespace {

// Puts the original values back into a text the caller holds, using the placeholder data stored
// with the recording. The stored recording is not changed.
Outcome anonymize_restore(const std::string& id, const std::string& text) {
    // Comes before the load, so a closed folder gives the lock error whether or not the recording
    // could be read.
    if (job_in_locked_folder(id)) return fail(ErrorCode::E_LOCK_01, "folder");
    auto vorgang = load_vorgang(id);
    if (!vorgang) return std::unexpected(std::move(vorgang.error()));
    std::string out;
    processing::write_placeholder_restore_json(processing::restore_placeholders(vorgang->anonymized, text), out);
    return Reply::json_text(std::move(out));
}

// Texts are the line markup unless the caller says they are plain (a
// transcript), which is how they were read before the choice existed.
processing::TextForm text_form(const std::optional<bool>& markup) {
    // Only an explicit false selects plain text; an absent flag and true both mean markup.
    return markup.value_or(true) ? processing::TextForm::Markup : processing::TextForm::Plain;
}

// Puts two versions on the clipboard, so the program pasted into can take plain text or HTML.
Status copy_text(const std::string& text, const std::optional<bool>& markup) {
    if (text_form(markup) == processing::TextForm::Plain) {
        // A plain text goes in unchanged beside an HTML version of it. Sent through the markup
        // branch, characters that happen to look like markup would be interpreted.
        return platform::write_clipboard_text_html(text, processing::plain_text_html(text));
    }
    // Both versions are rendered, so even a plain paste does not get the line markup as it was
    // written.
    return platform::write_clipboard_text_html(text::render_markup_blocks(text), text::markup_to_html(text));
}

Status export_txt(const std::string& path, const std::string& text) {
    // The lambda borrows path and text by reference, so it may only run while this call lasts;
    // storing it for later would leave it dangling.
    return storage::record_export("txt", [&] { return processing::write_text_export(std::filesystem::path(path), text); });
}

// There are three results: the bare JSON values true and false, and an error when the check itself
// fails, which must not be read as not encrypted.
Outcome file_is_encrypted(const std::string& path) {
    auto encrypted = check_dictation_file_encrypted(std::filesystem::path(path));
    if (!encrypted) return std::unexpected(std::move(encrypted.error()));
    return Reply::json_text(*encrypted ? "true" : "false");
}

// A system without a known downloads folder gives null and not an error, so the front-end has to
// handle both.
Outcome downloads_dir() {
    std::optional<std::string> path;
    if (auto dir = platform::downloads_dir()) path = dir->string();
    return respond_with_path(std::move(path));
}

Status export_docx(const std::string& path, const std::string& title, const std::string& text, bool ai_generated,
                   const std::optional<bool>& markup) {
    return processing::export_docx_file(std::filesystem::path(path), title, text, ai_generated, text_form(markup));
}

Status export_eml(const std::string& path, const std::string& title, const std::string& text, bool ai_generated,
                  const std::optional<bool>& markup) {
    return processing::write_eml_draft(std::filesystem::path(path), title, text, ai_generated, text_form(markup));
}

Status reveal_file(const std::string& path) {
    // An empty path is refused before the platform is asked; it gives the same error as a file
    // that cannot be shown.
    if (path.empty() || !platform::reveal_file(std::filesystem::path(path))) return fail(ErrorCode::E_EXPORT_01);
    return {};
}

Status register_export_audio(Dispatcher& d) {
    return d.register_async(
        "export_audio", args(Arg<std::string>{"id"}, Arg<std::string>{"path"}),
        [](std::string id, std::string path) -> asio::awaitable<Status> {
            // The lambda copies id and path because the work runs outside this coroutine. The
            // folder check sits inside the job, right before the export, so it judges the lock
            // when the job runs and not when it was queued.
            auto work = run_blocking([id, path]() -> Status {
                // The stored-audio scheme serves nothing of a closed folder;
                // neither does the export.
                if (job_in_locked_folder(id)) return fail(ErrorCode::E_LOCK_01, "folder");
                return processing::export_audio_task(id, std::filesystem::path(path));
            });
            co_return co_await with_export_activity(std::move(work), "audio");
        },
        {.ui_action = "entry.extract_audio", .abnormal_end = ErrorCode::E_APP_01});
}

Status register_folder_export_zip(Dispatcher& d) {
    return d.register_async(
        "folder_export_zip", args(Arg<std::string>{"id"}, Arg<std::string>{"path"}, Arg<bool>{"withText"}),
        [](std::string id, std::string path, bool with_text) -> asio::awaitable<Outcome> {
            // Here the id names the folder itself, so the check is ensure_folder_unlocked. It runs
            // ahead of the job, and a refusal leaves the cancel flag untouched.
            if (auto open = ensure_folder_unlocked(id); !open) co_return std::unexpected(std::move(open.error()));
            // A cancel left over from an earlier export would otherwise stop this one. It has to
            // be cleared before the work starts; later, it could wipe out a cancel meant for this
            // run.
            processing::clear_folder_export_cancel();
            auto work = run_blocking(
                [id, path, with_text] { return processing::write_folder_zip(id, std::filesystem::path(path), with_text); });
            Result<std::uint64_t> done = co_await with_export_activity(std::move(work), "zip");
            if (!done) co_return std::unexpected(std::move(done.error()));
            // The count goes out as a bare JSON number, so 12 is sent as 12 without quotes.
            co_return Reply::json_text(std::to_string(*done));
        },
        {.ui_action = "folder.export_zip", .abnormal_end = ErrorCode::E_APP_01});
}

Status register_transcript_export(Dispatcher& d) {
    using processing::TranscriptOptions;
    return d.register_async(
        "transcript_export",
        args(Arg<std::string>{"id"}, Arg<std::string>{"path"}, Arg<TranscriptOptions>{"options"}),
        [](std::string id, std::string path, TranscriptOptions options) -> asio::awaitable<Status> {
            // The options are copied into the job together with id and path, so the work needs
            // nothing from the coroutine's frame.
            auto work = run_blocking([id, path, options]() -> Status {
                // The ids of a closed folder's recordings are known to the
                // front-end; their text stays behind the folder's password.
                if (job_in_locked_folder(id)) return fail(ErrorCode::E_LOCK_01, "folder");
                return processing::run_transcript_export(id, std::filesystem::path(path), options);
            });
            co_return co_await with_export_activity(std::move(work), "transcript");
        },
        {.ui_action = "entry.transcript_export", .abnormal_end = ErrorCode::E_APP_01});
}

}  // namespace

// The first registration that fails ends the chain and is returned. An entry with a ui_action
// names the event to be logged for it; file_is_encrypted and downloads_dir have none, as they only
// answer a question.
Status register_export_commands(Dispatcher& d) {
    Status s = register_transcript_export(d);
    if (s) s = d.register_sync("file_is_encrypted", args(Arg<std::string>{"path"}), file_is_encrypted);
    if (s) {
        s = d.register_sync("anonymize_restore", args(Arg<std::string>{"id"}, Arg<std::string>{"text"}),
                            anonymize_restore, {.ui_action = "entry.restore"});
    }
    if (s) {
        s = d.register_sync("copy_text", args(Arg<std::string>{"text"}, OptArg<bool>{"markup"}), copy_text,
                            {.ui_action = "entry.copy"});
    }
    if (s) {
        s = d.register_sync("export_txt", args(Arg<std::string>{"path"}, Arg<std::string>{"text"}), export_txt,
                            {.ui_action = "entry.download_text"});
    }
    if (s) s = d.register_sync("downloads_dir", no_args, downloads_dir);
    // Both bodies write their own action events.
    const auto text_export_args = args(Arg<std::string>{"path"}, Arg<std::string>{"title"}, Arg<std::string>{"text"},
                                       Arg<bool>{"aiGenerated"}, OptArg<bool>{"markup"});
    if (s) s = d.register_sync("export_docx", text_export_args, export_docx);
    if (s) s = d.register_sync("export_eml", text_export_args, export_eml);
    if (s) s = d.register_sync("reveal_file", args(Arg<std::string>{"path"}), reveal_file, {.ui_action = "entry.reveal"});
    if (s) s = register_export_audio(d);
    if (s) s = register_folder_export_zip(d);
    return s;
}

}  // namespace dovar::commands
