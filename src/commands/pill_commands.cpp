/*
 * Answers the commands for the list of recordings, a single recording and its audio, the pill and
 * interrupted recordings. Reading, editing or copying a recording by id first asks whether its
 * folder is closed, and the list blanks the rows of closed folders instead of leaving them out.
 * The pill commands work on the dictation state shared with the rest of the program and schedule
 * the pill's next change. Registration runs as a chain that stops at its first error.
 */
#include "dovar/commands/pill_commands.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dovar/audio/recording_audio.hpp"
#include "dovar/commands/dispatch.hpp"
#include "dovar/commands/vorgang_answer.hpp"
#include "dovar/common/json_writer.hpp"
#include "dovar/common/utf8.hpp"
#include "dovar/dictation/pill_state.hpp"
#include "dovar/dictation/recording_meta.hpp"
#include "dovar/dictation/start.hpp"
#include "dovar/library/folder_lock.hpp"
#include "dovar/library/index.hpp"
#include "dovar/library/record_store.hpp"
#include "dovar/models/install.hpp"
#include "dovar/platform/app_handle.hpp"
#include "dovar/platform/clipboard.hpp"
#include "dovar/platform/shell_state.hpp"
#include "dovar/storage/blob.hpp"
#include "dovar/text/markup_render.hpp"
#include "dovar/text/plain_text.hpp"

namespace dovar::commands {
namespace {

// Counted in Unicode scalars, not bytes, after the markup has been removed.
inline constexpr std::size_t kTitleMaxChars = 120;
// How long the pill waits after a copy before its scheduled reset.
inline constexpr std::chrono::milliseconds kPillCopyReset{3500};

// Has to run before the record or its audio is opened; success means the caller may go on.
Status refuse_closed_folder(std::string_view id) {
    if (job_in_locked_folder(id)) return fail(ErrorCode::E_LOCK_01, "folder");
    return {};
}

Outcome vorgaenge_list() {
    auto rows = load_index();
    if (!rows) return std::unexpected(std::move(rows.error()));
    // Fetched once for the whole list, so all rows are judged by the same state of the locks.
    const LockedFolders closed = locked_folder_ids();
    if (!closed.none()) {
        for (IndexEntry& row : *rows) {
            // A row without a folder cannot be closed and keeps its title.
            if (!row.folderId || !closed.contains(*row.folderId)) continue;
            // The row stays in the list, but its title and target app are withheld; sealed lets
            // the receiver tell this from a recording with an empty title.
            row.title.clear();
            row.targetApp.reset();
            row.sealed = true;
        }
    }
    std::string out;
    write_index_json(std::span<const IndexEntry>(*rows), out);
    return Reply::json_text(std::move(out));
}

Outcome vorgang_get(const std::string& id) {
    // Checked before the folders are touched, so a refused request does not prolong the time they
    // stay open.
    if (auto open = refuse_closed_folder(id); !open) return std::unexpected(std::move(open.error()));
    // Reading a recording keeps every opened folder open for another while.
    touch_unlocked_folders();
    return respond_with_vorgang(load_vorgang(id));
}

// The folder is checked before the record is read, so a closed folder's
// record is never loaded.
Outcome vorgang_update(const std::string& id, const std::optional<std::string>& title,
                       const std::optional<std::string>& body) {
    if (auto open = refuse_closed_folder(id); !open) return std::unexpected(std::move(open.error()));
    // A missing title leaves the stored one alone, while an empty title is a value and replaces
    // it.
    std::optional<std::string> new_title;
    // Markup is removed before the cut, so it does not use up the limit: a plain title of 130
    // letters keeps its first 120. Cutting at scalars cannot split a UTF-8 sequence.
    if (title) new_title = std::string(utf8_prefix_scalars(text::markdown_to_plain_text(*title), kTitleMaxChars));
    return respond_with_vorgang(update_vorgang(id, [&](Vorgang& v) -> Status {
        if (new_title) v.title = *new_title;
        // Unlike the title, the text is stored as it came, with its markup and at full length.
        if (body) v.text = *body;
        return {};
    }));
}

Outcome vorgang_audio(const std::string& id) {
    if (auto open = refuse_closed_folder(id); !open) return std::unexpected(std::move(open.error()));
    auto audio = read_recording_audio(id);
    if (!audio) return std::unexpected(std::move(audio.error()));
    return Reply::bytes(std::vector<std::uint8_t>(audio->begin(), audio->end()));
}

// The peaks are passed separately because the manifest may be that of the original, while the
// peaks belong to the recording audio.
std::string audio_info_json(const storage::Manifest& manifest, bool original, const std::vector<float>& peaks) {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("extension");
    w.string(manifest.extension);
    w.key("mime");
    w.string(manifest.mime);
    w.key("bytes");
    w.u64(manifest.length);
    w.key("original");
    w.boolean(original);
    w.key("peaks");
    w.begin_array();
    for (float p : peaks) w.f32(p);
    w.end_array();
    w.end_object();
    return out;
}

// The peaks always come from the recording audio, also when an original exists.
Outcome vorgang_audio_info(const std::string& id) {
    if (auto open = refuse_closed_folder(id); !open) return std::unexpected(std::move(open.error()));
    std::vector<float> peaks;
    // A failed open is no error yet; the peaks stay empty and an original can still be described.
    if (auto audio = storage::open_stored_blob(storage::BlobKind::Audio, id)) peaks = audio->manifest().peaks;
    if (auto original = storage::open_stored_blob(storage::BlobKind::Original, id)) {
        return Reply::json_text(audio_info_json(original->manifest(), true, peaks));
    }
    // Reached only without a readable original, so here a failed open is the answer. With just an
    // original the reply has original true and no peaks; with just the recording audio it has
    // original false; with neither it is the audio's error.
    auto audio = storage::open_stored_blob(storage::BlobKind::Audio, id);
    if (!audio) return std::unexpected(std::move(audio.error()));
    return Reply::json_text(audio_info_json(audio->manifest(), false, peaks));
}

void pill_hold(bool hold) {
    // While no flag is attached the pointer is null and the request has no effect.
    if (std::atomic<bool>* held = dictation::dictation_ui()->pill_hold) held->store(hold);
}

// The pill passes the lock gate, so it may copy only the recording it shows,
// and never one in a closed folder.
Status pill_copy(const std::string& id) {
    // A pill that shows no recording is refused in the same way as one that shows another id.
    const auto shown = dictation::last_pill_state().vorgangId;
    if (!shown || *shown != id) return fail(ErrorCode::E_DATA_01);
    if (auto open = refuse_closed_folder(id); !open) return open;
    auto vorgang = load_vorgang(id);
    if (!vorgang) return std::unexpected(std::move(vorgang.error()));
    // Both forms come from the same text, so a paste target can take either plain text or HTML.
    const std::string plain = text::render_markup_blocks(vorgang->text);
    const std::string html = text::markup_to_html(vorgang->text);
    // A failed copy returns before the reset is scheduled, so the pill's state is left as it was.
    if (auto copied = platform::write_clipboard_text_html(plain, html); !copied) return copied;
    dictation::schedule_pill_reset(kPillCopyReset, false);
    return {};
}

void pill_dismiss() {
    // Ignored while a recording is active, so the pill stays visible for it.
    if (platform::recording_active.load()) return;
    (void)dictation::emit_pill_state(dictation::make_pill_state("idle", "dictation"));
    // Scheduled after the idle state is sent, and also when sending it failed, since that result
    // is dropped.
    dictation::schedule_pill_hide();
}

// Shows the window before sending the navigation event to it. The result of the installation is
// dropped, so the command reports success even if the installation could not be started.
void pill_load_models() {
    platform::show_main_window();
    platform::emit_string_event("navigate", "models");
    (void)models::install_recommended_models();
}

Outcome interrupted_answer() {
    return Reply::json_text(dictation::interrupted_recordings_json(dictation::list_interrupted_recordings()));
}

// Failed removals are skipped and not counted.
Outcome recording_discard_all() {
    // The reply is a bare JSON number: with three recordings found and one removal failing it is
    // 2.
    std::uint64_t removed = 0;
    for (const auto& r : dictation::list_interrupted_recordings()) {
        if (dictation::remove_recording_dir(r.id)) ++removed;
    }
    return Reply::json_text(std::to_string(removed));
}

}  // namespace

Status register_pill_commands(Dispatcher& d) {
    // The wrapper supplies the Status for a function that returns nothing; the other void pill
    // functions are wrapped the same way.
    Status s = d.register_sync("pill_hold", args(Arg<bool>{"hold"}), [](bool hold) {
        pill_hold(hold);
        return Status{};
    });
    // Each registration runs only while s still holds success, so a later one cannot overwrite an
    // earlier error.
    if (s) s = d.register_sync("pill_copy", args(Arg<std::string>{"id"}), pill_copy, {.ui_action = "pill.copy"});
    if (s) {
        s = d.register_sync("pill_dismiss", no_args, [] {
            pill_dismiss();
            return Status{};
        }, {.ui_action = "pill.dismiss"});
    }
    if (s) {
        s = d.register_sync("pill_load_models", no_args, [] {
            pill_load_models();
            return Status{};
        }, {.ui_action = "pill.load_models"});
    }
    if (s) {
        s = d.register_sync(
            "recording_discard", args(Arg<std::string>{"id"}),
            [](const std::string& id) { return dictation::remove_recording_dir(id); },
            {.ui_action = "recording.discard"});
    }
    if (s) {
        s = d.register_sync("recording_discard_all", no_args, [] { return recording_discard_all(); },
                            {.ui_action = "recording.discard_all"});
    }
    if (s) s = d.register_sync("recordings_interrupted", no_args, [] { return interrupted_answer(); });
    if (s) s = d.register_sync("vorgaenge_list", no_args, [] { return vorgaenge_list(); });
    if (s) s = d.register_sync("vorgang_get", args(Arg<std::string>{"id"}), vorgang_get);
    if (s) {
        s = d.register_sync("vorgang_update",
                            args(Arg<std::string>{"id"}, OptArg<std::string>{"title"}, OptArg<std::string>{"text"}),
                            vorgang_update);
    }
    if (s) {
        s = d.register_sync(
            "vorgang_delete", args(Arg<std::string>{"id"}),
            [](const std::string& id) { return delete_recording_data(id); }, {.ui_action = "entry.delete"});
    }
    if (s) s = d.register_sync("vorgang_audio", args(Arg<std::string>{"id"}), vorgang_audio);
    if (s) s = d.register_sync("vorgang_audio_info", args(Arg<std::string>{"id"}), vorgang_audio_info);
    // The event stands in the log also when the deletion then fails.
    if (s) {
        // Runs the same deletion as "vorgang_delete"; the two differ in command name and logged
        // action only.
        s = d.register_sync(
            "vorgang_delete_confirmed", args(Arg<std::string>{"id"}),
            [](const std::string& id) { return delete_recording_data(id); }, {.ui_action = "entry.delete_confirmed"});
    }
    return s;
}

}  // namespace dovar::commands
