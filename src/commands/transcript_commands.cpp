#include "dovar/commands/transcript_commands.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "dovar/audio/decode.hpp"
#include "dovar/commands/dispatch.hpp"
#include "dovar/commands/vorgang_answer.hpp"
#include "dovar/common/json_writer.hpp"
#include "dovar/library/people.hpp"
#include "dovar/library/record_store.hpp"
#include "dovar/platform/trash.hpp"
#include "dovar/processing/recording_actions.hpp"
#include "dovar/processing/transcript_edits.hpp"
#include "dovar/processing/transcript_render.hpp"
#include "dovar/storage/diagnostics.hpp"
#include "dovar/storage/settings.hpp"

namespace dovar::commands {
namespace {

using processing::IndexList;
// The ids of a closed folder's recordings are known to the front-end; their
// transcripts stay behind the folder's password.
using processing::refuse_closed_folder;

Outcome segment_update(const std::string& id, std::size_t index, const std::string& text) {
    if (auto open = refuse_closed_folder(id); !open) return std::unexpected(std::move(open.error()));
    auto updated = processing::update_segment_text(id, index, text);
    if (!updated) return std::unexpected(std::move(updated.error()));
    std::string out = "{\"vorgang\":";
    write_vorgang_json(updated->vorgang, out);
    out += ",\"learned\":";
    json::write_json(out, updated->learned);
    out += '}';
    return Reply::json_text(std::move(out));
}

Outcome replace_all(const std::string& id, const std::string& heard, const std::string& corrected,
                    const IndexList& indices) {
    if (auto open = refuse_closed_folder(id); !open) return std::unexpected(std::move(open.error()));
    return respond_with_vorgang(processing::replace_all_in_transcript(id, heard, corrected, indices));
}

Outcome speaker_assign(const std::string& id, std::uint32_t speaker, std::optional<IndexList> segments,
                       std::optional<std::string> person, bool remember) {
    if (auto open = refuse_closed_folder(id); !open) return std::unexpected(std::move(open.error()));
    processing::SpeakerAssignment assignment;
    assignment.id = id;
    assignment.speaker = speaker;
    assignment.segments = std::move(segments);
    assignment.personId = std::move(person);
    assignment.remember = remember;
    return respond_with_vorgang(processing::assign_segment_speaker(assignment));
}

Outcome speaker_confirm(const std::string& id, std::uint32_t speaker) {
    if (auto open = refuse_closed_folder(id); !open) return std::unexpected(std::move(open.error()));
    auto vorgang = load_vorgang(id);
    if (!vorgang) return std::unexpected(std::move(vorgang.error()));
    auto suggestion = processing::speaker_suggestion(*vorgang, speaker);
    if (!suggestion) return fail(ErrorCode::E_DATA_01);
    (void)storage::log_diagnostic_event(storage::UiEvent{"entry.speaker_assign"});
    processing::SpeakerAssignment assignment;
    assignment.id = id;
    assignment.speaker = speaker;
    assignment.personId = suggestion;
    assignment.remember = true;
    assignment.confirmedSuggestion = suggestion;
    return respond_with_vorgang(processing::assign_segment_speaker(assignment));
}

Outcome speaker_reject(const std::string& id, std::uint32_t speaker) {
    if (auto open = refuse_closed_folder(id); !open) return std::unexpected(std::move(open.error()));
    return respond_with_vorgang(processing::reject_speaker(id, speaker));
}

Outcome transcript_text(const std::string& id, const processing::TranscriptOptions& options) {
    if (auto open = refuse_closed_folder(id); !open) return std::unexpected(std::move(open.error()));
    auto vorgang = load_vorgang(id);
    if (!vorgang) return std::unexpected(std::move(vorgang.error()));
    auto people = load_people();
    if (!people) return std::unexpected(std::move(people.error()));
    std::string out;
    json::Writer w(out);
    w.string(processing::render_transcript(*vorgang, *people, options));
    return Reply::json_text(std::move(out));
}

Outcome hint_dismiss() {
    auto saved = storage::update_settings([](storage::Settings& s) { s.editHintShown = true; });
    if (!saved) return std::unexpected(std::move(saved.error()));
    return Reply::json_text(storage::settings_to_json(*saved));
}

// The path is resolved once and that resolved path is both checked and
// moved, so a link changed in between cannot send another file to the Trash.
Status original_trash(const std::string& path) {
    std::error_code ec;
    const std::filesystem::path canonical = std::filesystem::canonical(path, ec);
    if (ec) return fail(ErrorCode::E_DATA_01);
    ImportedSourceFiles& imported = imported_source_files();
    if (!imported.contains(canonical)) return fail(ErrorCode::E_DATA_01);
    if (auto moved = platform::move_to_trash(canonical); !moved) return moved;
    imported.remove(canonical);
    return {};
}

}  // namespace

Status register_transcript_commands(Dispatcher& d) {
    Status s = d.register_sync(
        "entry_segment_update",
        args(Arg<std::string>{"id"}, Arg<std::size_t>{"index"}, Arg<std::string>{"text"}), segment_update,
        {.ui_action = "entry.segment_edit"});
    if (s) {
        s = d.register_sync("entry_replace_all",
                            args(Arg<std::string>{"id"}, Arg<std::string>{"heard"}, Arg<std::string>{"corrected"},
                                 Arg<IndexList>{"indices"}),
                            replace_all, {.ui_action = "vocab.replace_all"});
    }
    if (s) {
        s = d.register_sync("entry_speaker_assign",
                            args(Arg<std::string>{"id"}, Arg<std::uint32_t>{"speaker"}, OptArg<IndexList>{"segments"},
                                 OptArg<std::string>{"personId"}, Arg<bool>{"remember"}),
                            speaker_assign, {.ui_action = "entry.speaker_assign"});
    }
    if (s) {
        s = d.register_sync("entry_speaker_confirm", args(Arg<std::string>{"id"}, Arg<std::uint32_t>{"speaker"}),
                            speaker_confirm, {.ui_action = "entry.speaker_confirm"});
    }
    if (s) {
        s = d.register_sync("entry_speaker_reject", args(Arg<std::string>{"id"}, Arg<std::uint32_t>{"speaker"}),
                            speaker_reject, {.ui_action = "entry.speaker_reject"});
    }
    if (s) {
        s = d.register_sync("transcript_text",
                            args(Arg<std::string>{"id"}, Arg<processing::TranscriptOptions>{"options"}),
                            transcript_text, {.ui_action = "entry.transcript_copy"});
    }
    if (s) {
        s = d.register_sync("transcript_hint_dismiss", no_args, [] { return hint_dismiss(); },
                            {.ui_action = "entry.edit_hint"});
    }
    if (s) {
        s = d.register_sync("original_trash", args(Arg<std::string>{"path"}), original_trash,
                            {.ui_action = "file.trash_original"});
    }
    return s;
}

}  // namespace dovar::commands
