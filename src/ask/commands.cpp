/*
 * Accepts a chat question, stores it in its conversation and hands the answer to a separate
 * thread; it also reports which chat model is in use or could be. send_question works in a fixed
 * order: clean the text, pick a model, reserve the conversation's running-answer entry, append the
 * question under the store lock, then start the thread. stop_answer reaches that running answer
 * through the conversation id alone. ask_status gathers model, settings and feedback into one
 * struct, and the two writers turn the result structs into JSON text.
 */
#include "dovar/ask/commands.hpp"

#include <algorithm>

#include "dovar/ask/pipeline.hpp"
#include "dovar/common/json_writer.hpp"
#include "dovar/common/uuid.hpp"
#include "dovar/llm/prompt.hpp"
#include "dovar/models/catalog.hpp"
#include "dovar/models/selection.hpp"
#include "dovar/storage/settings.hpp"
#include "dovar/text/text_shapes.hpp"
#include "dovar/text/unicode.hpp"

namespace dovar::ask {
namespace {

bool has_role(const models::CatalogModel& m, std::string_view role) {
    return std::find(m.roles.begin(), m.roles.end(), role) != m.roles.end();
}

}  // namespace

std::string clean_question(std::string_view text) {
    // Line breaks are unified and the ends trimmed before the cut, so the character limit is spent
    // on the question itself and not on outer blanks.
    const std::string normalized = text::normalize_line_breaks(text);
    return text::take_chars(text::trim_white_space(normalized), kQuestionMaxChars);
}

std::string conversation_title(std::string_view question) {
    std::string flat(question);
    std::replace(flat.begin(), flat.end(), '\n', ' ');
    return llm::truncate_text_at_word(flat, kTitleMaxChars).first;
}

Result<SendReply> send_question(const SendRequest& request, const Clock& clock) {
    std::string question = clean_question(request.text);
    if (question.empty()) return fail(ErrorCode::E_APP_03, "question_empty");
    const auto model = models::select_chat_model();
    if (!model) return fail(ErrorCode::E_ASK_01);

    const bool is_new = !request.conversationId.has_value();
    // A new conversation gets its id before anything is stored, because the reservation below is
    // keyed by that id.
    const std::string conversation_id = is_new ? new_uuid_v4_text() : *request.conversationId;
    auto flag = reserve_running_answer(conversation_id);
    if (!flag) return fail(ErrorCode::E_ASK_02);
    // Failures after the reservation must leave through this lambda. A plain return would keep the
    // entry, and the next question to the same conversation would be refused as busy.
    const auto give_back = [&](AppError error) -> Result<SendReply> {
        (void)take_running_answer(conversation_id);
        return std::unexpected(std::move(error));
    };

    const std::uint64_t now = clock.now_ms();
    Message question_message = new_message(MessageRole::User, question, clock);
    const std::string message_id = new_uuid_v4_text();
    // Read before the store lock: it reaches into the library's stores.
    const std::unordered_set<std::string> locked = locked_recording_ids();

    std::vector<Message> history;
    // The entry is taken back only after the store lock is released: the two
    // locks are never held together.
    std::optional<AppError> failure;
    {
        auto hold = hold_chat_store();
        if (!hold) return give_back(std::move(hold.error()));
        auto& list = hold->store().conversations;
        Conversation* conversation = nullptr;
        if (is_new) {
            Conversation c;
            c.id = conversation_id;
            c.title = conversation_title(question);
            c.scope = request.scope;
            c.createdMs = now;
            c.updatedMs = now;
            list.push_back(std::move(c));
            // The pointer stays usable because nothing more is added to the list while it is
            // needed.
            conversation = &list.back();
        } else {
            // A deleted conversation counts as not found, so a question sent to it ends in
            // E_DATA_01.
            const auto it = std::find_if(list.begin(), list.end(),
                                         [&](const Conversation& c) { return c.id == conversation_id && !c.deleted; });
            if (it != list.end()) conversation = &*it;
        }
        if (conversation == nullptr) {
            failure = app_error(ErrorCode::E_DATA_01);
        } else {
            // The history is taken before the new question is appended, so the job receives that
            // question only through its own field. Hiding works on the copy, which leaves the
            // stored answers untouched.
            Conversation copy = *conversation;
            hide_locked_answers(copy, locked);
            history = std::move(copy.messages);
            conversation->scope = request.scope;
            conversation->messages.push_back(std::move(question_message));
            conversation->updatedMs = now;
            if (auto saved = hold->save(); !saved) failure = std::move(saved.error());
        }
    }
    if (failure) return give_back(std::move(*failure));

    AskJob job{conversation_id, message_id, models::model_file_path(*model), std::move(history), std::move(question),
               request.scope, *flag};
    if (!start_answer_thread(std::move(job), clock)) return give_back(app_error(ErrorCode::E_APP_01));
    return SendReply{conversation_id, message_id};
}

void stop_answer(std::string_view conversation_id) { (void)stop_running_answer(conversation_id); }

AskStatus ask_status() {
    AskStatus status;
    // Without a selected model both fields stay empty, and write_ask_status_json then reports
    // "available" as false.
    if (const auto model = models::select_chat_model()) {
        status.modelId = model->id;
        status.modelName = model->name;
    }
    const double ram = models::process_ram_gb();
    const models::CatalogModel* best = nullptr;
    // Pairs compare by their first part, then the second: enough RAM for the recommendation
    // outranks the quality role. With 16 GB, a chat model recommending 8 has {true, false} and
    // beats a quality model with a minimum of 12 and a recommendation of 32, which has {false,
    // true}.
    std::pair<bool, bool> best_key{false, false};
    const auto catalog = models::model_catalog();
    for (const models::CatalogModel& m : *catalog) {
        if (m.task != "llm" || m.runtimePending) continue;
        const bool quality = has_role(m, "llm-quality");
        if (!quality && !has_role(m, "llm-chat")) continue;
        if (m.minRamGb > ram) continue;
        const std::pair<bool, bool> key{ram >= m.recommendedRamGb, quality};
        // On equal keys the later catalog entry wins, so the order of the catalog matters here.
        if (best == nullptr || key >= best_key) {
            best = &m;
            best_key = key;
        }
    }
    if (best != nullptr) {
        // Filled in even when this model is already installed; the installed flag tells the two
        // cases apart.
        status.unlockModel = UnlockModel{best->id, best->name, best->sizeBytes, models::is_model_installed(best->id)};
    }
    status.strictOffline = storage::get_current_settings().strictOffline;
    // When the store cannot be held, the feedback keeps its default value and the rest of the
    // status is still returned.
    if (auto hold = hold_chat_store()) status.feedback = hold->store().feedback;
    return status;
}

std::string write_send_reply_json(const SendReply& reply) {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("conversationId");
    w.string(reply.conversationId);
    w.key("messageId");
    w.string(reply.messageId);
    w.end_object();
    return out;
}

std::string write_ask_status_json(const AskStatus& status) {
    std::string out;
    json::Writer w(out);
    // An empty optional is written as null, so the key is present either way.
    const auto opt = [&](const std::optional<std::string>& v) { v ? w.string(*v) : w.null(); };
    w.begin_object();
    w.key("available");
    w.boolean(status.modelId.has_value());
    w.key("modelId");
    opt(status.modelId);
    w.key("modelName");
    opt(status.modelName);
    w.key("unlockModel");
    if (status.unlockModel) {
        w.begin_object();
        w.key("id");
        w.string(status.unlockModel->id);
        w.key("name");
        w.string(status.unlockModel->name);
        w.key("sizeBytes");
        w.u64(status.unlockModel->sizeBytes);
        w.key("installed");
        w.boolean(status.unlockModel->installed);
        w.end_object();
    } else {
        w.null();
    }
    w.key("strictOffline");
    w.boolean(status.strictOffline);
    w.key("feedback");
    w.begin_object();
    w.key("up");
    w.u64(status.feedback.up);
    w.key("down");
    w.u64(status.feedback.down);
    w.end_object();
    w.end_object();
    return out;
}

}  // namespace dovar::ask
