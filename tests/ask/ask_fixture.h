/*
 * Lets the ask commands run from dispatcher to stored chat without a real model or search index.
 * call() sends a command, the answer takes its hits from the scripted search and its text from the
 * scripted generator, and EventLog keeps what is broadcast. An answer goes on after ask_send has
 * returned, so tests wait for its final event and then for the registry of running answers to
 * empty before they look at the store. Generator, search function, app handle, catalog and machine
 * data are shared by the whole process; TearDown resets them once no answer is running.
 */
#pragma once
// A data folder with a scripted generator, a scripted search, an installed
// chat model in a test catalog, the ask commands on a dispatcher and every
// event sent to the windows recorded.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "commands/commands_support.h"
#include "dovar/ask/pipeline.hpp"
#include "dovar/ask/store.hpp"
#include "dovar/commands/ask_commands.hpp"
#include "dovar/commands/dispatch.hpp"
#include "dovar/common/json_value.hpp"
#include "dovar/common/texts.hpp"
#include "dovar/llm/runtime.hpp"
#include "dovar/models/catalog.hpp"
#include "dovar/models/selection.hpp"
#include "dovar/platform/app_handle.hpp"
#include "dovar/search/hybrid.hpp"
#include "dovar/storage/app_lock.hpp"
#include "dovar/storage/app_lock_testing.hpp"
#include "dovar/storage/diagnostics.hpp"
#include "dovar/storage/settings.hpp"
#include "support/catalog_model.h"
#include "support/temp_data_folder.h"

namespace dovar::ask::testing {

// Every event, and a hook that runs for each one on the sender's thread.
class EventLog final : public platform::AppHandle {
public:
    void emit_all(std::string_view event, std::string_view payload) override {
        std::function<void(std::string_view, std::string_view)> hook;
        {
            std::lock_guard lock(mutex_);
            events_.emplace_back(event, payload);
            // The hook is copied under the lock and called after it is released, because it may
            // call back into this log, whose methods take the same non-recursive mutex. The event
            // is already recorded by then, so a hook finds it in the log.
            hook = hook_;
        }
        cv_.notify_all();
        if (hook) hook(event, payload);
    }
    // Events meant for a single window are dropped, so the counts and payloads below cover
    // broadcasts only.
    void emit_to(std::string_view, std::string_view, std::string_view) override {}
    void show_main_window() override {}
    void request_exit(int) override {}

    // Replaces the previous hook; an empty function switches it off. An event being sent at that
    // moment may still run the old one, since emit_all works on its copy.
    void on_event(std::function<void(std::string_view, std::string_view)> hook) {
        std::lock_guard lock(mutex_);
        hook_ = std::move(hook);
    }
    // The "ask-token" payloads of one answer as sent.
    std::vector<std::string> payloads(std::string_view message_id) {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        // Searches the raw text, so it depends on compact JSON with no space after the colon. The
        // closing quote keeps the id m1 from also matching m10.
        const std::string needle = "\"messageId\":\"" + std::string(message_id) + "\"";
        for (const auto& [name, payload] : events_) {
            if (name == "ask-token" && payload.find(needle) != std::string::npos) out.push_back(payload);
        }
        return out;
    }
    // The "ask-token" payloads of one answer, parsed.
    std::vector<json::Value> tokens(std::string_view message_id) {
        std::lock_guard lock(mutex_);
        std::vector<json::Value> out;
        for (const auto& [name, payload] : events_) {
            if (name != "ask-token") continue;
            auto v = json::parse_value(payload);
            // Payloads that do not parse, or whose messageId is absent or not a string, are
            // skipped and do not fail the test here.
            if (v && v->find("messageId") && v->find("messageId")->as_string() &&
                *v->find("messageId")->as_string() == message_id) {
                out.push_back(std::move(*v));
            }
        }
        return out;
    }
    std::size_t count() {
        std::lock_guard lock(mutex_);
        return events_.size();
    }
    std::size_t count_of(std::string_view name) {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(
            std::count_if(events_.begin(), events_.end(), [&](const auto& e) { return e.first == name; }));
    }
    // Waits for the final event of the answer.
    std::optional<json::Value> final_token(std::string_view message_id,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(50)) {
        // Scans everything recorded so far on each pass, so a final event that came before the
        // call is found at once. On timeout the result is empty and the caller decides what that
        // means.
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < until) {
            for (auto& t : tokens(message_id)) {
                if (t.find("done") && t.find("done")->as_bool() && *t.find("done")->as_bool()) return t;
            }
            // Taken only after the scan, because tokens() locks the same mutex. An event arriving
            // between scan and wait is not noticed by the wait, so the wait is limited to 20 ms
            // and the loop scans again.
            std::unique_lock lock(mutex_);
            cv_.wait_for(lock, std::chrono::milliseconds(20));
        }
        return std::nullopt;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::pair<std::string, std::string>> events_;
    std::function<void(std::string_view, std::string_view)> hook_;
};

inline search::SearchHit hit(std::string id, std::string title, std::string text) {
    search::SearchHit h;
    h.sourceId = std::move(id);
    h.sourceKind = SourceKind::Document;
    h.title = std::move(title);
    // The snippet is the first 40 bytes, or the whole text if it is shorter. It has to be cut
    // before text is moved into the hit.
    h.snippet = text.substr(0, std::min<std::size_t>(text.size(), 40));
    h.text = std::move(text);
    h.recordedMs = 1'700'000'000'000ULL;
    return h;
}

inline std::string text_of(const json::Value& v, std::string_view key) {
    const json::Value* f = v.find(key);
    return f && f->as_string() ? *f->as_string() : std::string("<none>");
}

class AskTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder_.emplace("dovar-ask");
        for (const char* sub : {"wissen", "diagnose", "vorgaenge"}) std::filesystem::create_directories(folder_->data() / sub);
        storage::restart_diagnostics_chain();
        set_ui_language("en");
        storage::testing::reset_app_lock();
        // The chat cache belongs to the process, so it would otherwise still show the chats of the
        // previous test's folder.
        clear_chats_cache();
        events_ = std::make_shared<EventLog>();
        platform::install_app_handle(events_);
        generator_ = std::make_shared<llm::ScriptedGenerator>();
        llm::set_generator(generator_);
        // The function captures this fixture, so it must be removed in TearDown before the object
        // goes away.
        search::set_search_function([this](std::string_view query, std::size_t limit,
                                           const search::SearchFilters& filters) {
            std::function<void()> during;
            std::vector<search::SearchHit> hits;
            {
                std::lock_guard lock(search_mutex_);
                queries_.emplace_back(query);
                limits_.push_back(limit);
                filters_.push_back(filters);
                hits = hits_;
                during = during_search_;
            }
            // Runs with the mutex released, so the callback may use set_hits or search_count. The
            // hits were copied before, so what it changes takes effect with the next search.
            if (during) during();
            return hits;
        });
        install_chat_model();
        ASSERT_TRUE(commands::register_ask_commands(dispatcher_));
    }

    void TearDown() override {
        // Must come first: an answer still running uses the generator, the search function and the
        // data folder that the following lines take away.
        wait_idle();
        search::set_search_function({});
        llm::set_generator(nullptr);
        platform::install_app_handle(nullptr);
        clear_chats_cache();
        storage::testing::reset_app_lock();
        models::restore_builtin_model_catalog();
        models::testing::set_machine({}, std::nullopt);
        set_ui_language("en");
        folder_.reset();
    }

    void install_chat_model() {
        auto m = test_support::catalog_model("chat-test", "llm", models::ModelEngine::LlamaGguf, true, {"llm-chat"});
        // Publishing replaces the whole catalog, so afterwards chat-test is its only model. The
        // folder with installed.json is what makes it count as installed; an empty object is
        // enough.
        models::publish_model_catalog({m});
        const auto dir = folder_->data() / "modelle" / "chat-test";
        std::filesystem::create_directories(dir);
        std::ofstream(dir / "installed.json") << "{}";
    }

    // Until no answer is registered (they end on their own).
    static void wait_idle() {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(50);
        // Gives up after 50 seconds without failing the test, so an answer that hangs has to be
        // noticed by another check.
        while (!running_answer_ids().empty() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // The final event follows the registry's removal.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    // Locked because a running answer may be reading the hits at the same time.
    void set_hits(std::vector<search::SearchHit> hits) {
        std::lock_guard lock(search_mutex_);
        hits_ = std::move(hits);
    }
    void during_search(std::function<void()> f) {
        std::lock_guard lock(search_mutex_);
        during_search_ = std::move(f);
    }
    std::size_t search_count() {
        std::lock_guard lock(search_mutex_);
        return queries_.size();
    }

    commands::testing::CommandAnswer call(std::string name, std::string args) {
        return commands::testing::answer_of(dispatcher_, std::move(name), std::move(args));
    }

    struct Sent {
        std::string conversation_id;
        std::string message_id;
    };
    // ask_send that must succeed.
    Sent send(std::string_view args) {
        const auto a = call("ask_send", std::string(args));
        EXPECT_EQ(a.kind, platform::CommandAnswer::Kind::Json) << a.json;
        auto v = json::parse_value(a.json);
        if (!v) return {};
        return {text_of(*v, "conversationId"), text_of(*v, "messageId")};
    }
    // ask_send, then its final event.
    json::Value ask(std::string_view args, Sent* sent = nullptr) {
        Sent s = send(args);
        if (sent) *sent = s;
        auto final_event = events_->final_token(s.message_id);
        EXPECT_TRUE(final_event.has_value());
        // The final event alone is not enough: while an answer is still registered, the next
        // ask_send would be refused with E-ASK-02.
        wait_idle();
        return final_event.value_or(json::Value());
    }

    static ChatStore stored() {
        // Reads the file and not the cache, so tests compare what was really saved.
        auto s = load_chat_store(chats_path());
        EXPECT_TRUE(s.has_value());
        return s.value_or(ChatStore{});
    }

    std::optional<test_support::TempDataFolder> folder_;
    std::shared_ptr<EventLog> events_;
    std::shared_ptr<llm::ScriptedGenerator> generator_;
    commands::Dispatcher dispatcher_;
    // Guards the members below it, which are shared between the test and the running answer.
    std::mutex search_mutex_;
    std::vector<search::SearchHit> hits_;
    // Queries, limits and filters grow together: the same index in each belongs to the same
    // search.
    std::vector<std::string> queries_;
    std::vector<std::size_t> limits_;
    std::vector<search::SearchFilters> filters_;
    std::function<void()> during_search_;
};

}  // namespace dovar::ask::testing
