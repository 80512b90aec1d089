/*
 * Checks the file the conversations are kept in and the commands that work on it: the JSON text,
 * its encryption, damaged content, ratings, deletion, locked folders and the cache. Typically a
 * test puts a store on disk, runs commands or library calls, and compares the answers and the
 * store read back. Once read, the store is served from a cache, so a test that writes the file
 * itself has to clear that cache before it counts on the new content. Deleted conversations stay
 * in the store as tombstones.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <iterator>

#include "ask/ask_fixture.h"
#include "dovar/library/folder_lock.hpp"
#include "dovar/library/folders.hpp"
#include "dovar/library/index.hpp"
#include "dovar/storage/cache_drop.hpp"
#include "dovar/storage/damaged.hpp"
#include "dovar/storage/keychain.hpp"
#include "dovar/storage/lock_commands.hpp"
#include "dovar/storage/sealed.hpp"
#include "support/diagnostics_events.h"

namespace dovar::ask::testing {
namespace {

using commands::testing::rejected;
using commands::testing::resolved;

std::string file_bytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Seals any text under the label the store uses, so a test can place JSON that write_chat_store
// would not produce, such as a repeated key. The cache is left as it is; clearing it is up to the
// caller.
void write_plain(std::string_view json) {
    auto sealed = storage::seal_with_data_key(
        ByteSpan(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()), "dovar-chats-v1");
    ASSERT_TRUE(sealed);
    std::ofstream(chats_path(), std::ios::binary)
        .write(reinterpret_cast<const char*>(sealed->data()), static_cast<std::streamsize>(sealed->size()));
}

std::string error_of(ErrorCode code) { return commands::serialize_app_error(app_error(code)); }

// One conversation with a question and an answer citing recording "r1".
ChatStore sample_store() {
    ChatStore s;
    Conversation c;
    c.id = "c1";
    c.title = "Wer plant die Messe?";
    c.scope = {ScopeKind::Folder, "f1"};
    c.createdMs = 100;
    c.updatedMs = 200;
    Message q{"m1", MessageRole::User, "Wer plant die Messe?", {}, 100, 0, MessageState::Done};
    Message a{"m2", MessageRole::Assistant, "Jona [1].", {}, 150, 0, MessageState::Done};
    a.sources.push_back({1, "r1", SourceKind::Recording, "Messe", 65.5, "Plan", "Jona plant"});
    c.messages = {q, a};
    s.conversations.push_back(c);
    // The counters are a field of their own, not a sum over the messages: both messages here have
    // rating 0.
    s.feedback = {3, 1};
    return s;
}

// write_chat_store does not refresh the cache, so without the second call an older store could
// still be served.
void seed(const ChatStore& s) {
    ASSERT_TRUE(write_chat_store(chats_path(), s));
    clear_chats_cache();
}

// The exact text for sample_store(), with the keys in written order and no spaces between them. A
// change to one of the two needs the same change in the other.
constexpr std::string_view kSampleJson =
    R"({"conversations":[{"id":"c1","title":"Wer plant die Messe?","scope":{"kind":"folder","id":"f1"},)"
    R"("createdMs":100,"updatedMs":200,"deleted":false,"messages":[{"id":"m1","role":"user",)"
    R"("text":"Wer plant die Messe?","sources":[],"createdMs":100,"rating":0,"state":"done"},)"
    R"({"id":"m2","role":"assistant","text":"Jona [1].","sources":[{"index":1,"sourceId":"r1",)"
    R"("sourceKind":"recording","title":"Messe","start":65.5,"heading":"Plan","snippet":"Jona plant"}],)"
    R"("createdMs":150,"rating":0,"state":"done"}]}],"feedback":{"up":3,"down":1}})";

class ConversationStore : public AskTest {};

TEST_F(ConversationStore, RoundTripsAsObjectsAndAsPositionalArrays) {
    const ChatStore s = sample_store();
    EXPECT_EQ(chat_store_json_text(s), kSampleJson);
    EXPECT_EQ(parse_chat_store(kSampleJson), s);
    // Arrays in field order; trailing defaults may be left out.
    const std::string arrays =
        R"([[["c1","Wer plant die Messe?",["folder","f1"],100,200,false,[["m1","user","Wer plant die Messe?",[],100],)"
        R"(["m2","assistant","Jona [1].",[[1,"r1","recording","Messe",65.5,"Plan","Jona plant"]],150,0,"done"]]]],)"
        R"([3,1]])";
    // m1 ends after its creation time and still equals the sample, because rating and state
    // default to 0 and done.
    EXPECT_EQ(parse_chat_store(arrays), s);
    // Missing optional keys read as their defaults; a non-finite start is written as null.
    auto sparse = parse_chat_store(R"({"conversations":[{"id":"c","title":"","createdMs":1,"updatedMs":2}]})");
    ASSERT_TRUE(sparse);
    EXPECT_EQ(sparse->conversations[0].scope, Scope{});
    ChatStore odd = sample_store();
    odd.conversations[0].messages[1].sources[0].start = std::numeric_limits<double>::infinity();
    EXPECT_NE(chat_store_json_text(odd).find(R"("start":null)"), std::string_view::npos);
}

TEST_F(ConversationStore, UnreadableTextIsStoredDataError) {
    // In turn: a key repeated at the top and one level down, a negative and a quoted counter, an
    // unknown scope kind, a missing updatedMs, an unknown role, and text after the closing brace.
    const std::vector<std::string> bad = {
        R"({"conversations":[],"conversations":[]})",
        R"({"feedback":{"up":1,"up":2}})",
        R"({"feedback":{"up":-1}})",
        R"({"feedback":{"up":"1"}})",
        R"({"conversations":[{"id":"c","title":"","createdMs":1,"updatedMs":2,"scope":{"kind":"topic"}}]})",
        R"({"conversations":[{"id":"c","title":"","createdMs":1}]})",
        R"({"conversations":[{"id":"c","title":"","createdMs":1,"updatedMs":2,"messages":[{"id":"m","role":"bot",)"
        R"("text":"","createdMs":1}]}]})",
        R"({"conversations":[]} x)",
        R"({"conversations":[]}{})",
    };
    for (const std::string& text : bad) {
        SCOPED_TRACE(text);
        auto r = parse_chat_store(text);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, "E-APP-03");
    }
    // White space around the object and an unknown key are accepted.
    EXPECT_TRUE(parse_chat_store(R"(  {"conversations":[],"later":{"x":[1]}}  )"));
}

TEST_F(ConversationStore, FileIsPlainAesGcmUnderTheStoreLabelWithCompactJson) {
    seed(sample_store());
    const std::string bytes = file_bytes(chats_path());
    // 28 bytes surround the text: a 12-byte nonce in front and a 16-byte tag at the end.
    // Decrypting with OpenSSL directly fixes this layout without relying on the store's own
    // reader.
    ASSERT_GT(bytes.size(), 28u);
    auto key = storage::keychain_secret_32(storage::KeychainItem::DataKey);
    ASSERT_TRUE(key);
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const int body = static_cast<int>(bytes.size() - 28);
    std::string plain(static_cast<std::size_t>(body), '\0');
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ASSERT_EQ(EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key->data(), p), 1);
    int n = 0;
    const std::string_view label = "dovar-chats-v1";
    EXPECT_EQ(label.size(), 14u);
    // A null output buffer feeds the label in as additional authenticated data. This has to happen
    // before the ciphertext goes in, and the 14 bytes leave out the terminating zero.
    ASSERT_EQ(EVP_DecryptUpdate(ctx, nullptr, &n, reinterpret_cast<const unsigned char*>(label.data()),
                                static_cast<int>(label.size())),
              1);
    ASSERT_EQ(EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &n, p + 12, body), 1);
    ASSERT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<unsigned char*>(p + 12 + body)), 1);
    // Returns 1 only when the tag matches, so a different label, key or layout fails here.
    EXPECT_EQ(EVP_DecryptFinal_ex(ctx, nullptr, &n), 1);
    EVP_CIPHER_CTX_free(ctx);
    EXPECT_EQ(plain, kSampleJson);
}

TEST_F(ConversationStore, WithoutAFileCommandsWorkOnAnEmptyStore) {
    EXPECT_EQ(call("ask_conversations", "{}"), resolved("[]"));
    EXPECT_EQ(call("ask_conversation", R"({"id":"c1"})"), rejected(error_of(ErrorCode::E_DATA_01)));
    EXPECT_EQ(call("ask_rate", R"({"conversationId":"c1","messageId":"m2","rating":1})"),
              rejected(error_of(ErrorCode::E_DATA_01)));
    // Listing, opening and rating leave no file behind.
    EXPECT_FALSE(std::filesystem::exists(chats_path()));
    EXPECT_EQ(call("ask_delete", "{}"), resolved("null"));
    EXPECT_EQ(stored(), ChatStore{});
    EXPECT_EQ(chat_store_json_text(stored()), R"({"conversations":[],"feedback":{"up":0,"down":0}})");
}

TEST_F(ConversationStore, UnknownKeysLoadButARepeatedKeyLeavesTheFileUntouched) {
    write_plain(R"({"conversations":[],"feedback":{"up":1,"down":0,"extra":true},"more":[]})");
    EXPECT_EQ(call("ask_status", "{}").json.find(R"("feedback":{"up":1,"down":0})") != std::string::npos, true);

    // ask_status above has read the first file; without this call the next commands could be
    // served that store instead of the repeated key.
    clear_chats_cache();
    write_plain(R"({"conversations":[],"conversations":[]})");
    const std::string before = file_bytes(chats_path());
    const std::string unreadable = error_of(ErrorCode::E_APP_03);
    EXPECT_EQ(call("ask_conversations", "{}"), rejected(unreadable));
    EXPECT_EQ(call("ask_send", R"({"text":"Hallo?"})"), rejected(unreadable));
    EXPECT_EQ(call("ask_delete", "{}"), rejected(unreadable));
    EXPECT_EQ(call("ask_rate", R"({"conversationId":"c","messageId":"m","rating":1})"), rejected(unreadable));
    // None of the refused commands, not even deleting everything, may write over the unreadable
    // file.
    EXPECT_EQ(file_bytes(chats_path()), before);
    EXPECT_TRUE(running_answer_ids().empty());
    // The conversations exist nowhere else: the file stays, and the user is told once.
    const auto notices = storage::take_damage_notices();
    ASSERT_EQ(notices.size(), 1u);
    // The time is compared with itself because the test cannot know it in advance.
    EXPECT_EQ(notices[0], (storage::DamageNotice{"chats", "wissen/chats.bin", notices[0].ms, true}));
    EXPECT_EQ(call("ask_conversations", "{}"), rejected(unreadable));
    // take_damage_notices empties the list, so it is still empty here only if the second failed
    // read added no notice.
    EXPECT_TRUE(storage::take_damage_notices().empty());
    // ask_status reads zero counters instead.
    EXPECT_NE(call("ask_status", "{}").json.find(R"("feedback":{"up":0,"down":0})"), std::string::npos);
}

TEST_F(ConversationStore, RatingsToggleAndKeepTheCounters) {
    seed(sample_store());
    struct Step {
        std::string rating;
        std::string answer;
        Feedback after;
    };
    // The steps build on each other, starting from 3 up and 1 down. The same rating given again is
    // taken back (4 up, then 3), switching sides moves one count over (4 and 1 become 3 and 2),
    // and other numbers count by their sign: 5 and 127 as 1, -128 as -1.
    const std::vector<Step> steps = {
        {"1", "1", {4, 1}},   {"1", "0", {3, 1}},  {"1", "1", {4, 1}},   {"-1", "-1", {3, 2}},
        {"5", "1", {4, 1}},   {"0", "0", {3, 1}},  {"-128", "-1", {3, 2}}, {"127", "1", {4, 1}},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.rating);
        EXPECT_EQ(call("ask_rate", R"({"conversationId":"c1","messageId":"m2","rating":)" + s.rating + "}"),
                  resolved(s.answer));
        EXPECT_EQ(stored().feedback, s.after);
    }
    // A rating is not an update, so it does not move the conversation in the list.
    EXPECT_EQ(stored().conversations[0].updatedMs, 200u);
    EXPECT_EQ(call("ask_rate", R"({"conversationId":"c1","messageId":"m1","rating":1})"),
              rejected(error_of(ErrorCode::E_DATA_01)));

    const auto actions_before = test_support::ui_actions(folder_->data() / "diagnose").size();
    // -128 and 127 were accepted above; -129 and 300 lie outside that range and are refused as
    // arguments, like a string, a fraction and null. The refusal comes before the action is
    // logged, so the count stays the same.
    for (const char* bad : {R"("up")", "1.5", "300", "-129", "null"}) {
        SCOPED_TRACE(bad);
        const auto a = call("ask_rate", std::string(R"({"conversationId":"c1","messageId":"m2","rating":)") + bad + "}");
        EXPECT_EQ(a.kind, platform::CommandAnswer::Kind::Rejected);
        EXPECT_TRUE(a.json.starts_with("\"invalid args `rating` for command `ask_rate`")) << a.json;
    }
    EXPECT_EQ(test_support::ui_actions(folder_->data() / "diagnose").size(), actions_before);

    EXPECT_EQ(call("ask_delete", R"({"id":"c1"})"), resolved("null"));
    EXPECT_EQ(call("ask_rate", R"({"conversationId":"c1","messageId":"m2","rating":1})"),
              rejected(error_of(ErrorCode::E_DATA_01)));
    // The up vote given to m2 stays counted after its conversation is gone.
    EXPECT_EQ(stored().feedback, (Feedback{4, 1}));
}

TEST_F(ConversationStore, ListingSortsByUpdateAndTombstonesKeepOnlyIdAndCreation) {
    ChatStore s = sample_store();
    for (const char* id : {"c2", "c3"}) {
        Conversation c = s.conversations[0];
        c.id = id;
        s.conversations.push_back(c);
    }
    // c1 and c2 keep the shared time 200, so finding c1 before c2 in the result shows that ties
    // stay in stored order.
    s.conversations[2].updatedMs = 300;
    seed(s);
    // Marks c2 as having a running answer. Deleting the conversation has to raise this flag, which
    // is checked below.
    auto flag = reserve_running_answer("c2");
    ASSERT_TRUE(flag);
    auto rows = list_conversations();
    ASSERT_TRUE(rows);
    std::vector<std::string> ids;
    for (const auto& r : *rows) ids.push_back(r.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"c3", "c1", "c2"}));
    EXPECT_TRUE(call("ask_conversations", "{}")
                    .json.starts_with(R"([{"id":"c3","title":"Wer plant die Messe?","scope":{"kind":"folder",)"
                                      R"("id":"f1"},"updatedMs":300,"messages":2,"running":false})"));
    EXPECT_TRUE((*rows)[2].running);

    FakeClock clock(9'000);
    ASSERT_TRUE(delete_conversations(std::string("c2"), clock));
    EXPECT_TRUE(flag.value()->load());
    (void)take_running_answer("c2");
    const Conversation tomb = stored().conversations[1];
    // The tombstone keeps its place in the store. Title, scope and messages are emptied, the
    // creation time 100 stays, and the update time becomes the 9000 of the clock.
    EXPECT_EQ(tomb, (Conversation{"c2", "", Scope{}, 100, 9'000, true, {}}));
    EXPECT_EQ(call("ask_conversation", R"({"id":"c2"})"), rejected(error_of(ErrorCode::E_DATA_01)));
    EXPECT_EQ(list_conversations()->size(), 2u);
    EXPECT_EQ(stored().feedback, (Feedback{3, 1}));

    const auto before = test_support::ui_actions(folder_->data() / "diagnose");
    EXPECT_EQ(call("ask_delete", R"({"id":null})"), resolved("null"));
    EXPECT_EQ(call("ask_delete", R"({"id":"nope"})"), resolved("null"));
    auto after = test_support::ui_actions(folder_->data() / "diagnose");
    // Cuts off the actions logged earlier and leaves the two from these calls. An unknown id
    // succeeds and is logged like a known one.
    after.erase(after.begin(), after.begin() + static_cast<std::ptrdiff_t>(before.size()));
    EXPECT_EQ(after, (std::vector<std::string>{"ask.delete_all", "ask.delete"}));
    for (const Conversation& c : stored().conversations) EXPECT_TRUE(c.deleted && c.messages.empty()) << c.id;
}

TEST_F(ConversationStore, AnswersCitingLockedFoldersAreWithheldUntilUnlocked) {
    seed(sample_store());
    // The answer names only its source r1. The index row below puts r1 into this folder, and that
    // is how the answer counts as coming from a locked one.
    ASSERT_TRUE(modify_folders([](std::vector<StoredFolder>& folders) -> Result<ListChange> {
        StoredFolder f;
        f.id = "private";
        f.name = "Privat";
        f.lockHash = "set";
        folders.push_back(f);
        return ListChange::Save;
    }));
    IndexEntry row;
    row.id = "r1";
    row.folderId = "private";
    ASSERT_TRUE(save_index(std::vector<IndexEntry>{row}));
    // The unlock state is shared between tests, so it is reset before the check and again at the
    // end.
    folder_unlock_state().reset_for_testing();

    auto view = load_conversation_view("c1");
    ASSERT_TRUE(view);
    EXPECT_EQ(view->messages[0], sample_store().conversations[0].messages[0]);
    EXPECT_EQ(view->messages[1].text,
              "This answer comes from a locked folder. It stays hidden until you unlock it.");
    EXPECT_TRUE(view->messages[1].sources.empty());
    EXPECT_EQ(view->messages[1].state, MessageState::Locked);
    // Withholding happens in the view; the stored answer keeps its text and sources.
    EXPECT_EQ(stored(), sample_store());

    mark_folder_unlocked("private");
    const auto shown = call("ask_conversation", R"({"id":"c1"})");
    EXPECT_EQ(shown, resolved(write_conversation_json(sample_store().conversations[0])));
    folder_unlock_state().reset_for_testing();
}

TEST_F(ConversationStore, LockingTheAppDropsTheCacheSoTheFileIsReadAgain) {
    // Fills the slot that lock_now runs. It is emptied at the end so that later tests do not
    // inherit the callback.
    storage::set_lock_cache_drop(storage::LockCacheSlot::chats, [] { clear_chats_cache(); });
    seed(sample_store());
    EXPECT_EQ(list_conversations()->size(), 1u);
    ChatStore other = sample_store();
    other.conversations.push_back(other.conversations[0]);
    other.conversations[1].id = "c9";
    // Written behind the cache's back: the cache still serves the old store.
    ASSERT_TRUE(write_chat_store(chats_path(), other));
    EXPECT_EQ(list_conversations()->size(), 1u);
    (void)storage::lock_now();
    EXPECT_EQ(list_conversations()->size(), 2u);
    storage::set_lock_cache_drop(storage::LockCacheSlot::chats, {});
}

}  // namespace
}  // namespace dovar::ask::testing
