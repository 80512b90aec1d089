/*
 * Keeps the chat conversations in one sealed file, with a single in-memory copy that is loaded on
 * first use and shared through a hold that owns its mutex. Reads and edits take that hold, and an
 * edit reaches disk only when the hold's save writes the whole store again. A second, separately
 * locked registry carries the cancel flags of running answers. The two locks are never nested
 * here: registry calls finish before the store is held. What goes out for display is a copy, in
 * which answers that cite locked recordings are replaced.
 */
#include "dovar/ask/store.hpp"

#include <algorithm>
#include <map>
#include <system_error>

#include "dovar/common/json_writer.hpp"
#include "dovar/common/texts.hpp"
#include "dovar/common/uuid.hpp"
#include "dovar/library/folder_lock.hpp"
#include "dovar/library/index.hpp"
#include "dovar/platform/data_folder.hpp"
#include "dovar/storage/damaged.hpp"
#include "dovar/storage/sealed.hpp"
#include "store_labels.h"

namespace dovar::ask {
namespace {

// An empty optional means not loaded yet or cleared, which differs from a loaded store without
// conversations. The mutex covers both the optional and the store inside it.
struct ChatCache {
    std::mutex mutex;
    std::optional<ChatStore> store;
};

ChatCache& chat_cache() {
    static ChatCache cache;
    return cache;
}

// Maps a conversation id to the flag its running answer shares. The transparent comparator lets
// find take a string_view without building a string.
struct Registry {
    std::mutex mutex;
    std::map<std::string, CancelFlag, std::less<>> answers;
};

Registry& registry() {
    static Registry r;
    return r;
}

}  // namespace

std::string_view message_state_name(MessageState state) noexcept {
    switch (state) {
        case MessageState::Done: return "done";
        case MessageState::Stopped: return "stopped";
        case MessageState::NothingFound: return "nothing-found";
        case MessageState::Failed: return "failed";
        case MessageState::Locked: return "locked";
    }
    // Reached only by a value outside the listed states, for instance one cast from an integer.
    return "done";
}

std::filesystem::path chats_path() { return data_path("wissen") / "chats.bin"; }

SecureBytes write_chat_store_json(const ChatStore& store) {
    // The store only grows: room for the last size spares the copies of growing.
    static std::atomic<std::size_t> last_size{256};
    SecureBytes text;
    // Sized from the previous write plus slack: after a text of 10000 bytes the next call reserves
    // 14096. Relaxed order is enough, since a stale size costs at most another growth step.
    text.reserve(last_size.load(std::memory_order_relaxed) + 4096);
    json::Writer<SecureBytes> w(text);
    json::Codec<ChatStore>::write(w, store);
    last_size.store(text.size(), std::memory_order_relaxed);
    return text;
}

std::string chat_store_json_text(const ChatStore& store) {
    const SecureBytes bytes = write_chat_store_json(store);
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

Result<ChatStore> parse_chat_store(std::string_view text) {
    auto parsed = json::from_text<ChatStore>(text);
    // Whatever the parser reported is replaced by one error code, which load_chat_store then
    // passes to the damage check.
    if (!parsed) return fail(ErrorCode::E_APP_03);
    return std::move(*parsed);
}

Result<ChatStore> load_chat_store(const std::filesystem::path& path) {
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    // With no file there yet, as on first use, the result is an empty store and not an error.
    if (ec || !std::filesystem::is_regular_file(status)) return ChatStore{};
    // The plaintext buffer wipes itself when it goes, on every path.
    auto plain = storage::read_sealed_file(path, storage::labels::kChats);
    auto store = plain ? parse_chat_store(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()))
                       : Result<ChatStore>(std::unexpected(std::move(plain.error())));
    // Refused and left in place: the conversations exist nowhere else.
    if (!store && storage::is_damage_error(store.error())) storage::report_refused_damage(path, "chats");
    return store;
}

Status write_chat_store(const std::filesystem::path& path, const ChatStore& store) {
    std::error_code ec;
    if (const auto parent = path.parent_path(); !parent.empty()) {
        std::filesystem::create_directories(parent, ec);
        if (ec) return std::unexpected(app_error_from_io(ec));
    }
    SecureBytes text;
    // Serializing can throw, for example when memory runs out. It is turned into a status here,
    // before the sealed write starts, so the existing file has not been touched by then.
    try {
        text = write_chat_store_json(store);
    } catch (...) {
        return fail(ErrorCode::E_APP_03);
    }
    return storage::write_sealed_file(path, text, storage::labels::kChats);
}

// Runs under the cache mutex, because the hold still owns the lock it was built with.
Status ChatStoreHold::save() { return write_chat_store(chats_path(), *store_); }

// The caller keeps the mutex for as long as the hold lives. Taking a second hold on the same
// thread would deadlock, so keep its scope short. A failed load leaves the cache empty, and the
// next call tries the file again.
Result<ChatStoreHold> hold_chat_store() {
    ChatCache& cache = chat_cache();
    std::unique_lock lock(cache.mutex);
    if (!cache.store) {
        auto loaded = load_chat_store(chats_path());
        if (!loaded) return std::unexpected(std::move(loaded.error()));
        cache.store = std::move(*loaded);
    }
    return ChatStoreHold(std::move(lock), &*cache.store);
}

// Running answers are told to stop first, then the reset waits for the current hold to end. Since
// holds point straight into the cached store, resetting without the mutex would leave them
// dangling.
void clear_chats_cache() {
    cancel_all_running_answers();
    ChatCache& cache = chat_cache();
    std::lock_guard lock(cache.mutex);
    cache.store.reset();
}

Message new_message(MessageRole role, std::string text, const Clock& clock) {
    Message m;
    m.id = new_uuid_v4_text();
    m.role = role;
    m.text = std::move(text);
    m.createdMs = clock.now_ms();
    return m;
}

std::vector<AskSource> clone_sources(const std::vector<AskSource>& sources) { return sources; }

// ---- Registry --------------------------------------------------------------------------

std::optional<CancelFlag> reserve_running_answer(const std::string& conversation_id) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    // One answer at a time across all conversations: any entry refuses the reservation, even one
    // under another id. Each successful reservation therefore needs a later take_running_answer,
    // or no further answer can start.
    if (!r.answers.empty()) return std::nullopt;
    auto flag = std::make_shared<std::atomic<bool>>(false);
    r.answers.emplace(conversation_id, flag);
    return flag;
}

// Ends the reservation and hands the flag back, so the caller can still see whether a stop came
// in. A second take for the same id finds nothing.
std::optional<CancelFlag> take_running_answer(std::string_view conversation_id) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    const auto it = r.answers.find(conversation_id);
    if (it == r.answers.end()) return std::nullopt;
    CancelFlag flag = std::move(it->second);
    r.answers.erase(it);
    return flag;
}

bool stop_running_answer(std::string_view conversation_id) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    const auto it = r.answers.find(conversation_id);
    if (it == r.answers.end()) return false;
    // Only raises the flag. The entry stays until it is taken, so a stopped answer still blocks
    // new ones and still counts as running.
    it->second->store(true);
    return true;
}

void cancel_all_running_answers() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    for (auto& [id, flag] : r.answers) flag->store(true);
}

std::set<std::string, std::less<>> running_answer_ids() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    std::set<std::string, std::less<>> ids;
    for (const auto& [id, flag] : r.answers) ids.insert(id);
    return ids;
}

// ---- View --------------------------------------------------------------------------------

std::unordered_set<std::string> locked_recording_ids() {
    std::unordered_set<std::string> ids;
    const LockedFolders locked = locked_folder_ids();
    // With no locked folder, the index need not be read at all.
    if (locked.none()) return ids;
    auto rows = load_index();
    if (!rows) return ids;
    for (const IndexEntry& row : *rows) {
        if (row.folderId && locked.contains(*row.folderId)) ids.insert(row.id);
    }
    return ids;
}

// Overwrites the messages in place, so pass a copy: on the cached store, the next save would write
// the placeholder over the real answer.
void hide_locked_answers(Conversation& conversation, const std::unordered_set<std::string>& ids) {
    if (conversation.messages.empty() || ids.empty()) return;
    std::optional<std::string> text;
    for (Message& m : conversation.messages) {
        const bool cites = std::any_of(m.sources.begin(), m.sources.end(),
                                       [&](const AskSource& s) { return ids.contains(s.sourceId); });
        // One locked source is enough. An answer with three sources, one of them locked, loses its
        // text and all three, because the text may draw on any of them.
        if (!cites) continue;
        if (!text) text = tr("ask.native.locked_answer");
        m.text = *text;
        m.sources.clear();
        m.state = MessageState::Locked;
    }
}

Result<Conversation> load_conversation_view(std::string_view id) {
    Conversation copy;
    {
        auto hold = hold_chat_store();
        if (!hold) return std::unexpected(std::move(hold.error()));
        const auto& list = hold->store().conversations;
        const auto it = std::find_if(list.begin(), list.end(),
                                     [&](const Conversation& c) { return c.id == id && !c.deleted; });
        if (it == list.end()) return fail(ErrorCode::E_DATA_01);
        copy = *it;
    }
    // Done after the hold has ended, so the store is not blocked while folders and index are read.
    hide_locked_answers(copy, locked_recording_ids());
    return copy;
}

// ---- Command bodies ----------------------------------------------------------------------

Result<std::vector<ConversationSummary>> list_conversations() {
    // A snapshot taken before the store is held; an answer may start or end before the rows are
    // built.
    const auto running = running_answer_ids();
    std::vector<ConversationSummary> rows;
    {
        auto hold = hold_chat_store();
        if (!hold) return std::unexpected(std::move(hold.error()));
        for (const Conversation& c : hold->store().conversations) {
            if (c.deleted) continue;
            rows.push_back({c.id, c.title, c.scope, c.updatedMs, c.messages.size(), running.contains(c.id)});
        }
    }
    // Newest first, and equal times keep their store order.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const ConversationSummary& a, const ConversationSummary& b) { return a.updatedMs > b.updatedMs; });
    return rows;
}

// Without an id, every conversation is deleted. Entries stay in the list as emptied markers with
// their id, and the other functions here skip them. An unknown id changes nothing, yet the store
// is still saved.
Status delete_conversations(const std::optional<std::string>& id, const Clock& clock) {
    const std::uint64_t now = clock.now_ms();
    if (id) {
        stop_running_answer(*id);
    } else {
        cancel_all_running_answers();
    }
    auto hold = hold_chat_store();
    if (!hold) return std::unexpected(std::move(hold.error()));
    for (Conversation& c : hold->store().conversations) {
        if (id && c.id != *id) continue;
        c.deleted = true;
        c.title.clear();
        c.messages.clear();
        c.scope = Scope{};
        c.updatedMs = now;
    }
    return hold->save();
}

// Works as a toggle and returns the rating now in force. Only the sign counts: 5 acts as 1.
// Repeating the current rating clears it, and so does 0.
Result<std::int8_t> rate_message(std::string_view conversation_id, std::string_view message_id, std::int8_t rating) {
    const std::int8_t sign = rating > 0 ? 1 : (rating < 0 ? -1 : 0);
    auto hold = hold_chat_store();
    if (!hold) return std::unexpected(std::move(hold.error()));
    ChatStore& store = hold->store();
    Message* target = nullptr;
    for (Conversation& c : store.conversations) {
        if (c.id != conversation_id || c.deleted || c.messages.empty()) continue;
        for (Message& m : c.messages) {
            if (m.id == message_id && m.role == MessageRole::Assistant) {
                target = &m;
                break;
            }
        }
        if (target) break;
    }
    if (target == nullptr) return fail(ErrorCode::E_DATA_01);
    const std::int8_t old = target->rating;
    const std::int8_t now = old == sign ? 0 : sign;
    target->rating = now;
    Feedback& f = store.feedback;
    // Takes the old vote out before adding the new one. Going from 1 to -1 with up 3 and down 0
    // gives up 2 and down 1; repeating 1 gives just up 2. The checks keep a counter at 0 from
    // being lowered further.
    if (old == 1 && f.up > 0) --f.up;
    if (old == -1 && f.down > 0) --f.down;
    if (now == 1) ++f.up;
    if (now == -1) ++f.down;
    if (auto saved = hold->save(); !saved) return std::unexpected(std::move(saved.error()));
    return now;
}

std::string write_conversation_json(const Conversation& conversation) { return json::to_json(conversation); }

std::string write_sources_json(const std::vector<AskSource>& sources) { return json::to_json(sources); }

std::string write_summaries_json(const std::vector<ConversationSummary>& rows) {
    std::string out;
    json::Writer w(out);
    w.begin_array();
    for (const ConversationSummary& r : rows) {
        w.begin_object();
        w.key("id");
        w.string(r.id);
        w.key("title");
        w.string(r.title);
        w.key("scope");
        json::Codec<Scope>::write(w, r.scope);
        w.key("updatedMs");
        w.u64(r.updatedMs);
        w.key("messages");
        w.u64(r.messages);
        w.key("running");
        w.boolean(r.running);
        w.end_object();
    }
    w.end_array();
    return out;
}

}  // namespace dovar::ask
