/*
 * Turns one stored answer into a Markdown knowledge document. save_answer_note picks the answer
 * and the nearest user question before it from the conversation view, and build_note_body writes
 * the text from both. The hash of that text then decides, within one update of the document
 * entries, whether an existing document is reused or a new file is written. Queueing for ingest
 * and the change event follow after that update has succeeded.
 */
#include "dovar/ask/note.hpp"

#include <cmath>
#include <cstdio>
#include <optional>
#include <utility>

#include "dovar/common/blake3.hpp"
#include "dovar/common/clock.hpp"
#include "dovar/common/texts.hpp"
#include "dovar/common/uuid.hpp"
#include "dovar/knowledge/documents.hpp"
#include "dovar/knowledge/ingest.hpp"
#include "dovar/ask/commands.hpp"
#include "dovar/knowledge/markdown_note.hpp"
#include "dovar/library/library_overview.hpp"
#include "dovar/llm/prompt.hpp"
#include "dovar/storage/settings.hpp"

namespace dovar::ask {
namespace {

// Line feeds become spaces one for one, so a question of several lines stays inside the single
// Markdown heading line.
std::string one_line(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c == '\n') c = ' ';
    }
    return out;
}

std::string_view trim(std::string_view text) {
    constexpr std::string_view kSpace = " \t\n\r\f\v";
    const std::size_t first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    // A non-space character is known to exist here, so the second search cannot fail: "  a b "
    // gives first 2, last 4 and length 3.
    return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

}  // namespace

std::string note_source_detail(const AskSource& source) {
    if (source.start) {
        const double s = *source.start;
        // Casting a double beyond the integer's range is undefined, so values from 1.8e19 up,
        // infinity included, take a constant that still fits. 3725.9 gives 3725, then 1, 2 and 5,
        // written ", 1:02:05"; 65 gives ", 01:05".
        const std::uint64_t total = (std::isnan(s) || s <= 0) ? 0
                                    : s >= 1.8e19            ? std::uint64_t{18'000'000'000'000'000'000u}
                                                             : static_cast<std::uint64_t>(std::floor(s));
        const std::uint64_t h = total / 3600;
        const unsigned m = static_cast<unsigned>(total / 60 % 60);
        const unsigned sec = static_cast<unsigned>(total % 60);
        char buf[48];
        if (h > 0) {
            std::snprintf(buf, sizeof buf, ", %llu:%02u:%02u", static_cast<unsigned long long>(h), m, sec);
        } else {
            std::snprintf(buf, sizeof buf, ", %02u:%02u", m, sec);
        }
        return buf;
    }
    if (source.heading) return ", " + *source.heading;
    return {};
}

std::string build_note_body(std::string_view question, const Message& answer) {
    std::string body = "# " + llm::truncate_text_at_word(one_line(question), kNoteHeadingMaxChars).first;
    body += "\n\n";
    body += trim(answer.text);
    if (!answer.sources.empty()) {
        body += "\n\n## ";
        body += tr("ask.native.note_sources");
        // Each line keeps the number stored with the answer, so "[3]" in the text still finds its
        // line when 1 and 2 were not cited.
        for (const AskSource& s : answer.sources) {
            body += "\n- [" + std::to_string(s.index) + "] " + s.title + note_source_detail(s);
        }
    }
    body += "\n\n_";
    body += tr("ask.native.note_ai");
    body += "_";
    return body;
}

Result<knowledge::DocumentListItem> save_answer_note(std::string_view conversation_id, std::string_view message_id) {
    auto view = load_conversation_view(conversation_id);
    if (!view) return std::unexpected(std::move(view.error()));
    const auto& messages = view->messages;
    std::size_t at = messages.size();
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (messages[i].id == message_id && messages[i].role == MessageRole::Assistant) {
            at = i;
            break;
        }
    }
    if (at == messages.size()) return fail(ErrorCode::E_DATA_01);
    const Message& answer = messages[at];
    // The view marks withheld answers as Locked, so their replacement text cannot become a
    // document. Stopped and nothing-found answers pass.
    if (answer.state == MessageState::Failed || answer.state == MessageState::Locked) {
        return fail(ErrorCode::E_DATA_01);
    }
    std::string question = view->title;
    // For an answer at 3 this tries 2, 1 and 0; for one at 0 it tries nothing and the conversation
    // title stays the question.
    for (std::size_t i = at; i-- > 0;) {
        if (messages[i].role == MessageRole::User) {
            question = messages[i].text;
            break;
        }
    }
    const std::string fallback = llm::truncate_text_at_word(question, kTitleMaxChars).first;
    const std::string body = build_note_body(question, answer);
    if (body.size() > knowledge::kMaxDocumentBytes) return fail(ErrorCode::E_BRAIN_01);
    const std::string hash = blake3_hex(body);

    // The reuse check, the sealed write and the index save are one update,
    // so two saves of one answer make one document.
    std::optional<knowledge::DocumentMeta> result;
    auto updated = knowledge::update_knowledge_documents(
        [&](std::vector<knowledge::DocumentMeta>& entries) -> Result<bool> {
            for (const auto& e : entries) {
                // Deleted entries and those with a linkedRoot never count as a match, so the same
                // text is then written as a new document.
                if (!e.deleted && !e.linkedRoot && e.contentHash == hash) {
                    result = e;
                    return false;
                }
            }
            const knowledge::NoteTerms terms = knowledge::extract_markdown_note_terms(body, fallback);
            const std::uint64_t now = system_clock().now_ms();
            knowledge::DocumentMeta meta;
            meta.id = new_uuid_v4_text();
            meta.title = terms.title;
            meta.sizeBytes = body.size();
            meta.modifiedMs = now;
            meta.createdMs = now;
            meta.updatedMs = now;
            meta.recordedMs = terms.date.value_or(now);
            meta.contentHash = hash;
            // The file is written before the entry is added, so a failed write leaves no entry
            // without a file. Both paths that return a value set `result`, which the code below
            // dereferences.
            if (auto written = knowledge::write_document_file(meta.id, body); !written) {
                return std::unexpected(std::move(written.error()));
            }
            entries.push_back(meta);
            result = std::move(meta);
            return true;
        });
    if (!updated) return std::unexpected(std::move(updated.error()));

    // Runs for a reused document too, so saving the same answer again queues it once more.
    if (storage::get_current_settings().brainEnabled) {
        const knowledge::Job job{result->id, knowledge::SourceKind::Document, knowledge::JobAction::Index};
        if (auto queued = knowledge::enqueue_knowledge_ingest(std::span(&job, 1)); !queued) {
            return std::unexpected(std::move(queued.error()));
        }
    }
    knowledge::emit_knowledge_changed();
    return knowledge::build_document_list_item(*result, knowledge_scope_snapshot());
}

}  // namespace dovar::ask
