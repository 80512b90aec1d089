#pragma once
// The conversation store "wissen/chats.bin": every ask conversation with its
// questions, answers, cited sources and ratings in one sealed file, served
// from one process-wide cache under the chat store lock; the registry of
// answers in progress; and the conversation view that withholds answers
// citing recordings in folders locked now. Conversations stay on this
// device: nothing here journals a sync change.
//
// Lock rule: the chat store lock and the registry mutex are never held at
// the same time.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "dovar/common/clock.hpp"
#include "dovar/common/error.hpp"
#include "dovar/common/json_record.hpp"
#include "dovar/common/secure.hpp"
#include "dovar/search/index.hpp"

namespace dovar::ask {

enum class MessageRole : std::uint8_t { User, Assistant };
enum class MessageState : std::uint8_t { Done, Stopped, NothingFound, Failed, Locked };
enum class ScopeKind : std::uint8_t { All, Folder, Node, Source };

constexpr auto json_enum(std::type_identity<MessageRole>) {
    return json::enumeration<MessageRole>("MessageRole",
                                          {{"user", MessageRole::User}, {"assistant", MessageRole::Assistant}})
        .strings_only();
}
constexpr auto json_enum(std::type_identity<MessageState>) {
    return json::enumeration<MessageState>("MessageState", {{"done", MessageState::Done},
                                                            {"stopped", MessageState::Stopped},
                                                            {"nothing-found", MessageState::NothingFound},
                                                            {"failed", MessageState::Failed},
                                                            {"locked", MessageState::Locked}})
        .strings_only();
}
constexpr auto json_enum(std::type_identity<ScopeKind>) {
    return json::enumeration<ScopeKind>("ScopeKind", {{"all", ScopeKind::All},
                                                      {"folder", ScopeKind::Folder},
                                                      {"node", ScopeKind::Node},
                                                      {"source", ScopeKind::Source}})
        .strings_only();
}

std::string_view message_state_name(MessageState state) noexcept;

struct Scope {
    ScopeKind kind = ScopeKind::All;
    std::optional<std::string> id;
    bool operator==(const Scope&) const = default;
};

constexpr auto json_record(std::type_identity<Scope>) {
    using namespace json;
    return record("Scope", field("kind", &Scope::kind, defaulted), field("id", &Scope::id, defaulted));
}

struct AskSource {
    std::uint64_t index = 0;
    std::string sourceId;
    SourceKind sourceKind = SourceKind::Recording;
    std::string title;
    std::optional<double> start;  // written as null when not finite
    std::optional<std::string> heading;
    std::string snippet;
    bool operator==(const AskSource&) const = default;
};

constexpr auto json_record(std::type_identity<AskSource>) {
    using namespace json;
    using A = AskSource;
    return record("AskSource", field("index", &A::index), field("sourceId", &A::sourceId),
                  field("sourceKind", &A::sourceKind), field("title", &A::title), field("start", &A::start, defaulted),
                  field("heading", &A::heading, defaulted), field("snippet", &A::snippet));
}

struct Message {
    std::string id;
    MessageRole role = MessageRole::User;
    std::string text;
    std::vector<AskSource> sources;
    std::uint64_t createdMs = 0;
    std::int8_t rating = 0;
    MessageState state = MessageState::Done;
    bool operator==(const Message&) const = default;
};

constexpr auto json_record(std::type_identity<Message>) {
    using namespace json;
    using M = Message;
    return record("Message", field("id", &M::id), field("role", &M::role), field("text", &M::text),
                  field("sources", &M::sources, defaulted), field("createdMs", &M::createdMs),
                  field("rating", &M::rating, defaulted), field("state", &M::state, defaulted));
}

struct Conversation {
    std::string id;
    std::string title;
    Scope scope;
    std::uint64_t createdMs = 0;
    std::uint64_t updatedMs = 0;
    bool deleted = false;
    std::vector<Message> messages;
    bool operator==(const Conversation&) const = default;
};

constexpr auto json_record(std::type_identity<Conversation>) {
    using namespace json;
    using C = Conversation;
    return record("Conversation", field("id", &C::id), field("title", &C::title),
                  field("scope", &C::scope, defaulted), field("createdMs", &C::createdMs),
                  field("updatedMs", &C::updatedMs), field("deleted", &C::deleted, defaulted),
                  field("messages", &C::messages, defaulted));
}

struct Feedback {
    std::uint32_t up = 0;
    std::uint32_t down = 0;
    bool operator==(const Feedback&) const = default;
};

constexpr auto json_record(std::type_identity<Feedback>) {
    using namespace json;
    return record("Feedback", field("up", &Feedback::up, defaulted), field("down", &Feedback::down, defaulted));
}

struct ChatStore {
    std::vector<Conversation> conversations;  // creation order; tombstones stay
    Feedback feedback;
    bool operator==(const ChatStore&) const = default;
};

constexpr auto json_record(std::type_identity<ChatStore>) {
    using namespace json;
    return record("ChatStore", field("conversations", &ChatStore::conversations, defaulted),
                  field("feedback", &ChatStore::feedback, defaulted));
}

// ---- The file -----------------------------------------------------------------------

// data_path("wissen") / "chats.bin".
std::filesystem::path chats_path();

// Compact JSON in writer order, every key, absent values as null.
SecureBytes write_chat_store_json(const ChatStore& store);
// The same as text (tests and tools).
std::string chat_store_json_text(const ChatStore& store);
// E-APP-03 for anything that is not a ChatStore (trailing text included).
Result<ChatStore> parse_chat_store(std::string_view text);

// A missing file, or one that is not a regular file: the empty store. Else
// the sealed reader's error, or E-APP-03.
Result<ChatStore> load_chat_store(const std::filesystem::path& path);
// Creates the folder and writes the store sealed.
Status write_chat_store(const std::filesystem::path& path, const ChatStore& store);

// ---- The cache ------------------------------------------------------------------------

// The chat store lock, held with the cache filled. Every user of the store
// takes one, changes `store()` and calls `save()`.
class ChatStoreHold {
public:
    ChatStore& store() noexcept { return *store_; }
    // Writes the cached store to chats_path(); a failure leaves the change cached.
    Status save();

private:
    friend Result<ChatStoreHold> hold_chat_store();
    ChatStoreHold(std::unique_lock<std::mutex> lock, ChatStore* store) : lock_(std::move(lock)), store_(store) {}
    std::unique_lock<std::mutex> lock_;
    ChatStore* store_;
};

// Takes the lock and fills an empty cache from the file; a load error
// releases the lock and leaves the cache empty.
Result<ChatStoreHold> hold_chat_store();

// Raises every running answer's cancel flag, then drops the cached store.
void clear_chats_cache();

// A new message: random id, no sources, rating 0, state done.
Message new_message(MessageRole role, std::string text, const Clock& clock = system_clock());
std::vector<AskSource> clone_sources(const std::vector<AskSource>& sources);

// ---- Answers in progress --------------------------------------------------------------

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// The busy check and the registration in one hold of the registry mutex: a
// new flag under the conversation id when no answer runs anywhere, else none.
std::optional<CancelFlag> reserve_running_answer(const std::string& conversation_id);
// Removes the entry and hands back its flag.
std::optional<CancelFlag> take_running_answer(std::string_view conversation_id);
// Raises the entry's flag; false when there is none.
bool stop_running_answer(std::string_view conversation_id);
void cancel_all_running_answers();
std::set<std::string, std::less<>> running_answer_ids();

// ---- The conversation view ---------------------------------------------------------

// Recordings in folders closed now (the index is read only when one is).
std::unordered_set<std::string> locked_recording_ids();
// Every message citing one of `ids` gets the locked-answer text, no sources
// and state locked.
void hide_locked_answers(Conversation& conversation, const std::unordered_set<std::string>& ids);
// A copy of the conversation, locked answers withheld; E-DATA-01 when there
// is none with this id that is not deleted.
Result<Conversation> load_conversation_view(std::string_view id);

// ---- Command bodies -----------------------------------------------------------------

struct ConversationSummary {
    std::string id;
    std::string title;
    Scope scope;
    std::uint64_t updatedMs = 0;
    std::uint64_t messages = 0;
    bool running = false;
    bool operator==(const ConversationSummary&) const = default;
};

// Not deleted, newest update first, ties in stored order.
Result<std::vector<ConversationSummary>> list_conversations();
// Tombstones the conversation, or every one without an id.
Status delete_conversations(const std::optional<std::string>& id, const Clock& clock = system_clock());
// The message's new rating (-1, 0, 1).
Result<std::int8_t> rate_message(std::string_view conversation_id, std::string_view message_id, std::int8_t rating);

std::string write_conversation_json(const Conversation& conversation);
std::string write_summaries_json(const std::vector<ConversationSummary>& rows);
std::string write_sources_json(const std::vector<AskSource>& sources);

}  // namespace dovar::ask
