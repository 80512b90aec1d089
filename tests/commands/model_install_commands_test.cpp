// The installation, activation, removal and import commands through the
// dispatcher, the strict-offline switch of settings_save and the pill's
// "load models", against the test's own TLS server on 127.0.0.1.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

#include "../support/call_log.h"
#include "../support/catalog_model.h"
#include "../support/loopback_server.h"
#include "dovar/commands/dictation_commands.hpp"
#include "dovar/commands/model_commands.hpp"
#include "dovar/commands/pill_commands.hpp"
#include "dovar/common/json_value.hpp"
#include "dovar/models/catalog.hpp"
#include "dovar/models/install.hpp"
#include "dovar/models/install_testing.hpp"
#include "dovar/models/overview.hpp"
#include "dovar/models/selection.hpp"
#include "dovar/platform/app_handle.hpp"
#include "dovar/storage/settings.hpp"
#include "support/command_fixture.hpp"

namespace dovar::commands {
namespace {

using namespace std::chrono_literals;

// Drives the model commands through a dispatcher against a loopback TLS server and checks the JSON
// answers, the action log and the events sent later. file_model gives each catalog entry the
// length and SHA-256 of known bytes, and the client setup makes the server's own certificate
// acceptable. Installs go through a replaced runner that puts each task on a thread, so a command
// can answer while its download still runs; tests call join_tasks before they read the events. The
// catalog, runner, machine and app handle are process-wide, so the fixture puts them back only
// after its threads have ended.
std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // EVP_Digest stores the digest length in size; SHA-256 gives 32 bytes, so the result has 64
    // characters.
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
    std::string out;
    for (unsigned int i = 0; i < size; ++i) {
        static constexpr char kHex[] = "0123456789abcdef";
        // The high half comes first: byte 0xAF gives 10, then 15, so "a" and then "f".
        out.push_back(kHex[digest[i] >> 4]);
        out.push_back(kHex[digest[i] & 15]);
    }
    return out;
}

// The certificate lives as long as the suite, while the server, the handle and the hooks are built
// anew for each test.
class model_commands_install : public testing::CommandFixture {
protected:
    model_commands_install() : CommandFixture("dovar-model-install-commands", {"diagnose", "profil", "modelle"}) {}

    static void SetUpTestSuite() {
        // mkdtemp replaces the six X characters in place, which is why the template is a writable
        // string and can be used as the path afterwards.
        std::string tmpl = (std::filesystem::temp_directory_path() / "dovar-cmd-cert-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        cert_dir() = tmpl;
        ASSERT_TRUE(test_support::make_test_certificate(cert_dir().string()));
    }
    static void TearDownTestSuite() {
        // With an error_code the removal cannot throw out of the suite teardown when the folder is
        // missing or busy.
        std::error_code ec;
        std::filesystem::remove_all(cert_dir(), ec);
    }
    // A function-local static gives the static suite functions and each test's SetUp the same path
    // without a definition outside the class.
    static std::filesystem::path& cert_dir() {
        static std::filesystem::path dir;
        return dir;
    }

    void SetUp() override {
        CommandFixture::SetUp();
        storage::publish_settings(storage::default_settings());
        // A fixed machine keeps the recommended models independent of the computer the tests run
        // on.
        models::testing::set_machine(
            [] {
                platform::Hardware h;
                h.hardware_class = "x86-cpu";
                h.ram_gb = 16;
                h.free_disk_gb = 100;
                return h;
            },
            16.0);
        server_ = std::make_unique<test_support::LoopbackServer>(test_support::LoopbackServerOptions{
            "127.0.0.1", (cert_dir() / "cert.pem").string(), (cert_dir() / "key.pem").string()});
        ASSERT_TRUE(server_->running());
        handle_ = std::make_shared<test_support::RecordingAppHandle>();
        // The handle is shared, so the test can still read what was recorded through its own
        // pointer.
        platform::install_app_handle(handle_);
        models::testing::reset_install_state();
        // The server's certificate doubles as the extra CA of the client. The path is captured by
        // value because the hook outlives this function.
        const auto ca = cert_dir() / "cert.pem";
        models::testing::set_download_client_setup([ca](net::HttpClientConfig& c) { c.test_extra_ca_file(ca); });
        // The runner holds a pointer to this fixture, so TearDown has to replace it before the
        // fixture goes away. The lock covers a task being added while join_tasks takes the list.
        models::set_install_runner([this](std::function<void()> task) {
            std::lock_guard lock(threads_mutex_);
            threads_.emplace_back(std::move(task));
        });
        ASSERT_TRUE(register_model_commands(d_));
        ASSERT_TRUE(register_dictation_commands(d_));
        ASSERT_TRUE(register_pill_commands(d_));
    }

    void TearDown() override {
        // Comes first because running tasks may still use the server, the hooks and the handle
        // that the next lines take down.
        join_tasks();
        server_->stop();
        models::set_install_runner({});
        models::testing::set_download_client_setup({});
        models::testing::reset_install_state();
        platform::install_app_handle(nullptr);
        models::testing::set_machine({}, std::nullopt);
        models::restore_builtin_model_catalog();
        CommandFixture::TearDown();
    }

    // Repeats until a round finds no thread, because a joined task may itself have started another
    // one.
    void join_tasks() {
        for (;;) {
            std::vector<std::thread> running;
            {
                std::lock_guard lock(threads_mutex_);
                // Swapping under the lock and joining outside it avoids a deadlock: a task that
                // calls the runner needs the same mutex to finish.
                running.swap(threads_);
            }
            if (running.empty()) return;
            for (auto& t : running) t.join();
        }
    }

    // Describes a one-file model without registering anything at the server. A test that wants a
    // scripted reply adds it with on(), and one that only imports can pass a path that is never
    // requested.
    models::CatalogModel file_model(std::string id, std::string_view path, std::string_view bytes) const {
        auto m = test_support::catalog_model(std::move(id), "asr", models::ModelEngine::SherpaTransducer);
        m.sizeBytes = bytes.size();
        m.file = models::SingleFile{server_->url(path), sha256_hex(bytes), "model.onnx", bytes.size()};
        return m;
    }

    // Writes only the marker with an empty object and no model file; the tests below rely on that
    // being enough to count as installed.
    void install_marker(std::string_view id) const {
        const auto folder = data_ / "modelle" / std::string(id);
        std::filesystem::create_directories(folder);
        std::ofstream(folder / "installed.json") << "{}";
    }

    // The "model-installed" payloads, in order.
    std::vector<std::string> installed_events() {
        std::vector<std::string> out;
        // Download tasks send events from their own threads, so the list is read under the
        // handle's mutex.
        std::lock_guard lock(handle_->mutex);
        for (const auto& [name, payload] : handle_->events) {
            if (name == "model-installed") out.push_back(payload);
        }
        return out;
    }
    // Counts events of every name, so a result of zero rules out progress and navigation events
    // too.
    std::size_t event_count() {
        std::lock_guard lock(handle_->mutex);
        return handle_->events.size();
    }

    std::unique_ptr<test_support::LoopbackServer> server_;
    std::shared_ptr<test_support::RecordingAppHandle> handle_;
    std::mutex threads_mutex_;
    // Must be empty before the fixture is destroyed, since destroying a joinable std::thread
    // terminates the program.
    std::vector<std::thread> threads_;
};

// Finds the error code by comparing its text with each known code in turn. The text must be a
// known one, because the search result is dereferenced without a test.
std::string message_of(const std::string& code, const std::string& detail) {
    return serialize_app_error(app_error_with_detail(*[&] {
        for (std::size_t i = 0; i < kErrorCodeCount; ++i) {
            if (error_code_text(static_cast<ErrorCode>(i)) == code) return std::optional(static_cast<ErrorCode>(i));
        }
        return std::optional<ErrorCode>();
    }(), detail));
}

// The rows share one state and run in order: "ready" has to be activated before it is removed, so
// that the checks after the loop can see both the folder and the active entry gone.
TEST_F(model_commands_install, answers_and_action_events) {
    const std::string bytes(2000, 'm');
    auto ready = file_model("ready", "/ready.bin", bytes);
    auto fresh = file_model("fresh", "/fresh.bin", bytes);
    models::publish_model_catalog({ready, fresh});
    install_marker("ready");
    std::filesystem::create_directories(root_ / "drop");

    struct Case {
        const char* name;
        std::string args;
        // Empty means that the exact text is not compared, only that it contains E-APP-02, as in
        // the row with the missing folder.
        std::string answer;
        const char* action;  // "" for none
    };
    const Case cases[] = {
        {"model_install", R"({"id":"nowhere"})", message_of("E-MODEL-01", "nowhere"), "model.install"},
        {"model_install", R"({"id":"ready"})", "null", "model.install"},
        {"model_cancel", R"({"id":"fresh"})", "null", "model.cancel"},
        {"downloads_list", "{}", "[]", ""},
        {"model_activate", R"({"role":"llm-chat","id":"ready"})", serialize_app_error(app_error(ErrorCode::E_APP_03)),
         "model.activate"},
        {"model_activate", R"({"role":"asr","id":"fresh"})", message_of("E-MODEL-01", "Name of fresh"),
         "model.activate"},
        {"model_activate", R"({"role":"asr","id":"ready"})", "null", "model.activate"},
        {"model_remove", R"({"id":"nowhere"})", message_of("E-MODEL-01", "nowhere"), "model.remove"},
        {"model_remove", R"({"id":"ready"})", "null", "model.remove"},
        {"models_import", R"({"dir":")" + (root_ / "drop").string() + R"("})", R"({"imported":[],"skipped":[]})", "model.import"},
        {"models_import", R"({"dir":")" + (root_ / "missing").string() + R"("})", "", "model.import"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.args);
        // The action log grows over the whole test, so each row is judged by how much it adds.
        const auto before = ui_actions().size();
        const auto a = call(c.name, c.args);
        ASSERT_TRUE(a);
        if (!c.answer.empty()) EXPECT_EQ(a->json, c.answer);
        else EXPECT_NE(a->json.find("E-APP-02"), std::string::npos) << a->json;
        const auto actions = ui_actions();
        // Tests the first character, so the empty string selects the branch that expects no new
        // action.
        if (*c.action) {
            ASSERT_EQ(actions.size(), before + 1);
            EXPECT_EQ(actions.back(), c.action);
        } else {
            EXPECT_EQ(actions.size(), before);
        }
    }
    // A download started by mistake would report from its thread; joining first makes the zero
    // below conclusive.
    join_tasks();
    EXPECT_EQ(event_count(), 0u) << "an installed model starts nothing and sends nothing";
    EXPECT_FALSE(std::filesystem::exists(data_ / "modelle" / "ready"));
    EXPECT_EQ(storage::get_current_settings().activeModels, storage::TextMap{});

    // A missing argument is rejected before any action event.
    const auto before = ui_actions().size();
    const auto rejected = call("model_install", "{}");
    ASSERT_TRUE(rejected);
    EXPECT_EQ(ui_actions().size(), before);
}

TEST_F(model_commands_install, install_import_and_the_registry) {
    const std::string bytes(3000, 'x');
    auto slow = file_model("slow", "/slow.bin", bytes);
    // This model is never downloaded. Its 4000 bytes of 'd' fix the size and hash by which the
    // import can recognise d.onnx, although that name differs from the catalog's model.onnx.
    auto dropped = file_model("dropped", "/none", std::string(4000, 'd'));
    models::publish_model_catalog({slow, dropped});
    test_support::ScriptedAnswer stall;
    // The server stops after the response head, so the download stays active with 0 of 3000 bytes
    // and the listing below is predictable.
    stall.stall_after_head = true;
    server_->on("GET", "/slow.bin", stall);

    auto a = call("model_install", R"({"id":"slow"})");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->json, "null");
    a = call("downloads_list");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->json, R"([{"id":"slow","phase":"download","received":0,"total":3000}])");
    a = call("model_cancel", R"({"id":"slow"})");
    // The cancel command only answers; the event comes from the download task, so the task must
    // end before the event is read.
    join_tasks();
    EXPECT_EQ(installed_events(), std::vector<std::string>{
                                      R"({"id":"slow","ok":false,"code":"E-MODEL-03","message":")" +
                                      app_error_with_detail(ErrorCode::E_MODEL_03, "cancelled").message + R"("})"});

    std::filesystem::create_directories(root_ / "drop");
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // import looks at it.
    std::ofstream(root_ / "drop" / "d.onnx") << std::string(4000, 'd');
    std::ofstream(root_ / "drop" / "stray.txt") << "not a model";
    a = call("models_import", R"({"dir":")" + (root_ / "drop").string() + R"("})");
    ASSERT_TRUE(a);
    // The text "not a model" is 11 bytes long, hence the size. No catalog entry matches it, so
    // model is null and expected is 0.
    EXPECT_EQ(a->json,
              R"({"imported":["dropped"],"skipped":[{"file":"stray.txt","reason":"unknown","model":null,"size":11,"expected":0}]})");
    EXPECT_TRUE(models::is_model_installed("dropped"));
}

TEST_F(model_commands_install, strict_offline_ends_every_download_before_its_event) {
    const std::string bytes(3000, 'y');
    models::publish_model_catalog({file_model("one", "/one.bin", bytes), file_model("two", "/two.bin", bytes)});
    test_support::ScriptedAnswer stall;
    stall.stall_after_head = true;
    server_->on("GET", "/one.bin", stall);
    server_->on("GET", "/two.bin", stall);
    ASSERT_TRUE(call("model_install", R"({"id":"one"})"));
    ASSERT_TRUE(call("model_install", R"({"id":"two"})"));
    // Waits up to 500 times 5 ms, about 2.5 seconds, for both requests to arrive, so that the
    // switch meets two downloads already in progress. A timeout does not fail here.
    for (int i = 0; i < 500 && server_->request_count() < 2; ++i) std::this_thread::sleep_for(5ms);

    // The command takes the complete settings, so the test starts from the current ones and
    // changes a single field.
    auto next = storage::get_current_settings();
    next.strictOffline = true;
    const auto saved = call("settings_save", R"({"next":)" + storage::settings_to_json(next) + "}");
    ASSERT_TRUE(saved);
    // Both servers' answers stall, so this join returns only because the save ended the downloads.
    join_tasks();
    const auto ended = installed_events();
    ASSERT_EQ(ended.size(), 2u);
    for (const auto& e : ended) EXPECT_NE(e.find("(cancelled)"), std::string::npos) << e;
    const auto actions = ui_actions();
    ASSERT_GE(actions.size(), 2u);
    // Only the last two actions are compared, because the two installs have already written
    // theirs. The size check above keeps end() - 2 inside the list.
    EXPECT_EQ(std::vector<std::string>(actions.end() - 2, actions.end()),
              (std::vector<std::string>{"net.strict_on", "settings.save"}));
}

TEST_F(model_commands_install, recommended_installs_and_the_pill) {
    // The built-in catalog: its hosts are not on this test's allow-list, so
    // every install ends at the guard without touching the network.
    models::restore_builtin_model_catalog();
    const auto missing = models::list_missing_recommended_models(models::machine_hardware());
    // With an empty list the comparisons below would pass without testing anything.
    ASSERT_FALSE(missing.empty());

    const auto a = call("pill_load_models");
    ASSERT_TRUE(a);
    join_tasks();
    auto ended = installed_events();
    ASSERT_EQ(ended.size(), missing.size());
    std::vector<std::string> ids;
    for (const auto& e : ended) {
        const auto v = json::parse_value(e);
        ASSERT_TRUE(v && v->find("id") && v->find("id")->as_string()) << e;
        ids.push_back(*v->find("id")->as_string());
        EXPECT_NE(e.find("E-NET-02"), std::string::npos) << e;
    }
    // Each install reports from its own thread, so the order of arrival varies and both lists are
    // sorted before comparing.
    std::sort(ids.begin(), ids.end());
    auto expected = missing;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ids, expected);
    {
        // The block releases the mutex before installed_events is called again, which locks the
        // same one.
        std::lock_guard lock(handle_->mutex);
        ASSERT_FALSE(handle_->events.empty());
        // The payload is JSON text, so the string carries its own quotes. Being first shows that
        // the page opens before any install reports.
        EXPECT_EQ(handle_->events.front(), (std::pair<std::string, std::string>{"navigate", "\"models\""}));
    }

    // Everything recommended installed: [] and nothing started.
    for (const auto& id : missing) install_marker(id);
    const auto none = call("models_install_recommended");
    ASSERT_TRUE(none);
    EXPECT_EQ(none->json, "[]");
    join_tasks();
    // The count is unchanged from the first round, so the second command added no event.
    EXPECT_EQ(installed_events().size(), missing.size());
}

TEST_F(model_commands_install, recommended_twice_lists_running_downloads_again) {
    models::restore_builtin_model_catalog();
    const auto missing = models::list_missing_recommended_models(models::machine_hardware());
    ASSERT_FALSE(missing.empty());
    // Tasks wait until both calls have answered.
    std::vector<std::function<void()>> held;
    // Replaces the fixture's runner with one that only collects tasks. Nothing runs until the loop
    // below, so both calls see the downloads as still active.
    models::set_install_runner([&held](std::function<void()> task) { held.push_back(std::move(task)); });
    const auto first = call("models_install_recommended");
    const auto second = call("models_install_recommended");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->json, second->json);
    EXPECT_EQ(held.size(), missing.size()) << "the second call starts nothing";
    // Runs the tasks on the test's thread, after which none may remain in the download list.
    for (auto& task : held) task();
    EXPECT_TRUE(models::list_downloads().empty());
}

}  // namespace
}  // namespace dovar::commands
