// An answer kept as a knowledge document: the note's Markdown in both
// languages, one document per content, the messages that cannot be saved,
// the worker queue, and imports running beside note saves.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <thread>

#include "ask/ask_fixture.h"
#include "dovar/ask/note.hpp"
#include "dovar/knowledge/document_commands.hpp"
#include "dovar/knowledge/documents.hpp"
#include "dovar/knowledge/ingest.hpp"
#include "dovar/knowledge/state.hpp"
#include "dovar/knowledge/store.hpp"
#include "dovar/storage/sealed.hpp"
#include "dovar/storage/settings_testing.hpp"
#include "support/diagnostics_events.h"

namespace dovar::ask::testing {
namespace {

namespace fs = std::filesystem;
using commands::testing::rejected;

// Builds an assistant message with fixed times and no sources; a test that needs sources assigns
// them afterwards. The values are positional and must follow the member order of Message.
Message answer(std::string id, std::string text, MessageState state = MessageState::Done) {
    return Message{std::move(id), MessageRole::Assistant, std::move(text), {}, 150, 0, state};
}

// Builds a source whose id follows from its number, so 1 gives "s1". The start is in seconds: 754
// is shown as 12:34 in a note. Start and heading may both be missing.
AskSource cited(std::uint64_t index, std::string title, std::optional<double> start,
                std::optional<std::string> heading = std::nullopt) {
    return AskSource{index, "s" + std::to_string(index), SourceKind::Recording, std::move(title), start,
                     std::move(heading), "snippet"};
}

// Gives each test a stored chat file with two conversations and the knowledge worker switched off.
// Tests that expect queue entries must call brain(true) themselves.
class AnswerNote : public AskTest {
protected:
    void SetUp() override {
        AskTest::SetUp();
        // The caches can outlive a single test, so they are dropped before anything is read.
        // Otherwise documents or queue entries from an earlier test could show up in the counts.
        drop_caches();
        brain(false);
        ChatStore s;
        Conversation c;
        c.id = "c1";
        c.title = "Budget";
        c.createdMs = 100;
        c.updatedMs = 200;
        Message q{"q1", MessageRole::User, "What did we decide about the budget?", {}, 100, 0, MessageState::Done};
        // The blanks around this text are deliberate: the note body must come out trimmed.
        Message a = answer("a1", "  We keep it as planned [1][2].\n");
        a.sources = {cited(1, "Team meeting", 754), cited(2, "Plan", std::nullopt, "Budget")};
        // The conversation holds one answer in each further state, so that the save command can be
        // tried on a nothing-found, a failed and a stopped one.
        c.messages = {q, a, answer("a2", "Nothing.", MessageState::NothingFound),
                      answer("a3", "x", MessageState::Failed), answer("a4", "Half", MessageState::Stopped)};
        s.conversations.push_back(c);
        // Answers without a question before them take the title.
        Conversation other;
        other.id = "c2";
        other.title = "Ohne Frage";
        other.messages = {answer("b1", "Antwort ohne Frage.")};
        s.conversations.push_back(other);
        ASSERT_TRUE(write_chat_store(chats_path(), s));
        // The file was written behind the cache, so the cache is cleared to make the next read see
        // these conversations.
        clear_chats_cache();
    }
    void TearDown() override {
        storage::testing::reset_settings_cell();
        drop_caches();
        AskTest::TearDown();
    }
    static void drop_caches() {
        knowledge::drop_knowledge_documents_cache();
        knowledge::drop_knowledge_ingest_cache();
        knowledge::drop_knowledge_state_cache();
    }
    // Publishes default settings with this one switch changed. Settings published earlier in a
    // test are replaced, not merged.
    static void brain(bool on) {
        storage::testing::reset_settings_cell();
        storage::Settings s = storage::default_settings();
        s.brainEnabled = on;
        storage::publish_settings(s);
    }
    // Counts the entries in the documents folder apart from the index. If the folder does not
    // exist, the error code overload yields an empty iteration and the result is 0, which the test
    // of rejected saves can rely on.
    static std::size_t document_files() {
        std::size_t n = 0;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(knowledge::documents_folder(), ec)) {
            n += e.path().filename() != "index.bin";
        }
        return n;
    }
    // Returns a copy of the queue. The copy is made while the access object is still alive, so
    // callers can inspect it without holding on to the ingest state.
    static std::vector<knowledge::Job> queued() {
        knowledge::IngestAccess a = knowledge::lock_knowledge_ingest();
        EXPECT_TRUE(knowledge::load_knowledge_ingest(a));
        return {a->ledger.queue.begin(), a->ledger.queue.end()};
    }
    // Reads a stored document back as text. A failed read gives a marker string instead of an
    // empty one, so a comparison fails visibly. The id must be one for which a path can be built.
    static std::string text_of_document(const std::string& id) {
        auto sealed = storage::read_sealed_file(*knowledge::build_document_path(id), "Dovar Ziror imported doc v1");
        return sealed ? std::string(sealed->begin(), sealed->end()) : "<unreadable>";
    }
};

TEST_F(AnswerNote, NoteBodiesInBothLanguages) {
    Message a = answer("a", "  We keep it as planned [1][2].\n");
    a.sources = {cited(1, "Team meeting", 754), cited(2, "Plan", std::nullopt, "Budget")};
    // The line feed in the question turns into a space, which keeps the heading on one line.
    // Without sources, as in the "Nur Text" case below, the sources section is left out and the
    // closing line stays.
    EXPECT_EQ(build_note_body("What did we decide\nabout the budget?", a),
              "# What did we decide about the budget?\n\nWe keep it as planned [1][2].\n\n## Sources\n"
              "- [1] Team meeting, 12:34\n- [2] Plan, Budget\n\n_Created by AI in the chat from your sources._");
    set_ui_language("de");
    EXPECT_EQ(build_note_body("What did we decide\nabout the budget?", a),
              "# What did we decide about the budget?\n\nWe keep it as planned [1][2].\n\n## Quellen\n"
              "- [1] Team meeting, 12:34\n- [2] Plan, Budget\n\n_Von der KI im Chat aus Deinen Quellen erstellt._");
    EXPECT_EQ(build_note_body("Frage", answer("b", "Nur Text")),
              "# Frage\n\nNur Text\n\n_Von der KI im Chat aus Deinen Quellen erstellt._");
    const std::string long_question(130, 'w');
    // The question has 130 letters before the blank, and the heading must open with at least the
    // first 120 of them.
    EXPECT_TRUE(build_note_body(long_question + " x", answer("c", "y")).starts_with("# " + std::string(120, 'w')));

    struct Case {
        AskSource source;
        std::string detail;
    };
    // Fractions are cut off: 3725.9 becomes 3725 seconds, which is 1 hour, 2 minutes and 5
    // seconds. Hours appear only when there are some. Negative and NaN starts count as zero, a
    // start wins over a heading, and an empty heading still leaves the comma.
    const std::vector<Case> cases = {
        {cited(1, "t", 3725.9), ", 1:02:05"},
        {cited(1, "t", 59), ", 00:59"},
        {cited(1, "t", 36000), ", 10:00:00"},
        {cited(1, "t", -4), ", 00:00"},
        {cited(1, "t", std::numeric_limits<double>::quiet_NaN()), ", 00:00"},
        {cited(1, "t", std::nullopt, ""), ", "},
        {cited(1, "t", 5, "H"), ", 00:05"},
        {cited(1, "t", std::nullopt), ""},
    };
    for (const Case& c : cases) EXPECT_EQ(note_source_detail(c.source), c.detail);
}

TEST_F(AnswerNote, SavingTwiceGivesTheSameDocumentUntilItIsDeleted) {
    const auto first = call("ask_save_note", R"({"conversationId":"c1","messageId":"a1"})");
    ASSERT_EQ(first.kind, platform::CommandAnswer::Kind::Json) << first.json;
    const auto docs = knowledge::load_knowledge_documents();
    ASSERT_EQ(docs->size(), 1u);
    const knowledge::DocumentMeta d = (*docs)[0];
    EXPECT_EQ(d.title, "What did we decide about the");  // the note reader's title keeps six words
    EXPECT_FALSE(d.path);
    EXPECT_FALSE(d.linkedRoot);
    // The size is that of the readable text, not of the sealed file.
    EXPECT_EQ(d.sizeBytes, text_of_document(d.id).size());
    EXPECT_TRUE(text_of_document(d.id).starts_with("# What did we decide about the budget?\n\nWe keep it"));
    EXPECT_EQ(first.json, R"({"id":")" + d.id + R"(","title":"What did we decide about the","path":null,)" +
                              R"("linked":false,"sizeBytes":)" + std::to_string(d.sizeBytes) + R"(,"updatedMs":)" +
                              std::to_string(d.updatedMs) +
                              R"(,"state":{"sourceId":")" + d.id +
                              R"(","state":"pending","duplicateOf":null,"reason":null},"error":null})");

    // The second save returns the very same answer, id and times included, and adds no file. It
    // still sends a change event, hence two events for one document.
    EXPECT_EQ(call("ask_save_note", R"({"conversationId":"c1","messageId":"a1"})"), first);
    EXPECT_EQ(document_files(), 1u);
    EXPECT_EQ(events_->count_of("knowledge-changed"), 2u);

    ASSERT_TRUE(knowledge::remove_knowledge_document(d.id));
    const auto again = call("ask_save_note", R"({"conversationId":"c1","messageId":"a1"})");
    ASSERT_EQ(again.kind, platform::CommandAnswer::Kind::Json);
    // Deleting ends the link between content and document: the same answer now gets a new id
    // instead of bringing the old one back. One file remains because the first is gone from the
    // folder.
    EXPECT_EQ(again.json.find(d.id), std::string::npos);
    EXPECT_EQ(document_files(), 1u);
    EXPECT_TRUE(queued().empty());  // the knowledge worker is off
    EXPECT_EQ(test_support::ui_actions(folder_->data() / "diagnose"),
              (std::vector<std::string>{"ask.save_note", "ask.save_note", "ask.save_note"}));
}

TEST_F(AnswerNote, OnlyReadableAnswersCanBeSaved) {
    const std::string not_found = commands::serialize_app_error(app_error(ErrorCode::E_DATA_01));
    // The four cases are a failed answer, a question, an unknown message and an unknown
    // conversation. They share one error, and the checks after the loop show that a refused save
    // sends no event and leaves no file.
    for (const char* args : {R"({"conversationId":"c1","messageId":"a3"})", R"({"conversationId":"c1","messageId":"q1"})",
                             R"({"conversationId":"c1","messageId":"nope"})",
                             R"({"conversationId":"gone","messageId":"a1"})"}) {
        EXPECT_EQ(call("ask_save_note", args), rejected(not_found)) << args;
    }
    EXPECT_EQ(events_->count_of("knowledge-changed"), 0u);
    EXPECT_EQ(document_files(), 0u);

    brain(true);
    // Nothing-found and stopped answers do hold readable text, so both can be saved.
    for (const char* id : {"a2", "a4"}) {
        const auto a = call("ask_save_note", std::string(R"({"conversationId":"c1","messageId":")") + id + "\"}");
        EXPECT_EQ(a.kind, platform::CommandAnswer::Kind::Json) << id << ": " << a.json;
    }
    const auto saved = save_answer_note("c2", "b1");
    ASSERT_TRUE(saved);
    // No question precedes this answer, so the conversation's title stands in for it.
    EXPECT_EQ(saved->title, "Ohne Frage");
    // The three entries are a2, a4 and b1; the refused saves before them added nothing.
    EXPECT_EQ(queued().size(), 3u);  // the worker is on: each note is queued
}

TEST_F(AnswerNote, ImportsAndNoteSavesAtOnceLoseNoEntry) {
    // Four conversations with one answer each, and eight files to import.
    ChatStore s;
    // The message id is the same in all four conversations, so only the conversation id tells them
    // apart. The texts differ because equal content would share one document and the total would
    // fall below twelve.
    for (int i = 0; i < 4; ++i) {
        Conversation c;
        c.id = "n" + std::to_string(i);
        c.title = "Frage " + std::to_string(i);
        c.messages = {answer("m", "Antwort " + std::to_string(i))};
        s.conversations.push_back(c);
    }
    ASSERT_TRUE(write_chat_store(chats_path(), s));
    clear_chats_cache();
    // The import folder lies beside the data folder, so the imported files do not mix with the
    // ones the program writes. Its name derives from the data folder's name.
    const fs::path outside = folder_->data().parent_path() / (folder_->data().filename().string() + "-import");
    fs::create_directories(outside);
    std::vector<std::string> files;
    for (int i = 0; i < 8; ++i) {
        files.push_back((outside / ("f" + std::to_string(i) + ".md")).string());
        // The temporary stream is closed at the end of the statement, so each file is complete
        // before a thread imports it.
        std::ofstream(files.back()) << "# Datei " << i << "\n";
    }
    std::vector<std::thread> threads;
    // The list has its full size before the first thread starts, and each thread writes its own
    // slot: imports use 0 to 7, notes 8 to 11. No lock is needed for it, and the joins come before
    // the first read.
    std::vector<std::string> ids(12);
    for (int i = 0; i < 8; ++i) {
        // The index is captured by value, because the loop variable moves on while the thread
        // runs.
        threads.emplace_back([&, i] {
            auto d = knowledge::import_knowledge_file(files[static_cast<std::size_t>(i)]);
            ids[static_cast<std::size_t>(i)] = d ? d->id : "failed";
        });
    }
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&, i] {
            auto d = save_answer_note("n" + std::to_string(i), "m");
            ids[8 + static_cast<std::size_t>(i)] = d ? d->id : "failed";
        });
    }
    for (auto& t : threads) t.join();
    // Dropping the cache makes the check read the stored index, so an entry lost in a concurrent
    // write shows up.
    knowledge::drop_knowledge_documents_cache();
    const auto docs = knowledge::load_knowledge_documents();
    std::set<std::string> indexed;
    for (const auto& d : *docs) indexed.insert(d.id);
    // A failed call leaves "failed" in its slot, which no document carries, so the sets would
    // differ. Two calls sharing an id would pass here but miss the count of twelve below.
    EXPECT_EQ(indexed, std::set<std::string>(ids.begin(), ids.end()));
    EXPECT_EQ(indexed.size(), 12u);
    EXPECT_EQ(document_files(), 12u);
    fs::remove_all(outside);
}

}  // namespace
}  // namespace dovar::ask::testing
