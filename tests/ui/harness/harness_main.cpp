// dovar-ui-harness: the real core on the headless shell behind a loopback
// HTTP server, for the browser tests. The page never talks to it: the test
// driver does, holding the secret. Never installed, never part of dovar-voice.
//
//   dovar-ui-harness                  prints {"port":N,"secret":"<hex>"} and serves until stdin closes
//   dovar-ui-harness --secret-file F  the same, with the secret store's items (the data key) kept in
//                                     F (0600) instead of memory, so that a restart reads the data again
//   dovar-ui-harness --list-commands  prints the dispatcher's table, one name per line
//
// POST /__bridge/control {"action": ...}: "emit" (event, target?, payload), "auth" (accept),
// "dispatched" ([label, name, args] per call so far), "save_recording" (text?; answers the id),
// "seed_recording" (vorgang: record fields laid over a new finished recording, audioSeconds?: a tone stored
// as its audio; copies?: that many more; answers the first id), "grant" (path, directory?: as a save or folder dialog that returned it),
// "close_window" (label?: the main window unless given; its close button as the desktop delivers it; answers
// {"visible", "notifications": [{title, body}]}),
// GET /__audio/<token>/<id>: the stored audio as the main window's audio scheme answers it, Range and
// all; the token (printed as "audio") is a random value of its own, never the secret.
// "publish_catalog" (id?, name?, sizeBytes?: a one-model catalog whose file a TLS server on
// 127.0.0.1 serves throttled, resuming from a Range; answers {"id", "url"}; or models: a list of such
// models with their task, default flag, roles, quality, languageQuality and reference speeds, answered as a list;
// per model "unreachable": its URL on a closed loopback port, "failAt": the first transfer cut at that share,
// "holdAt": every transfer held at that share until "release_downloads"), "release_downloads", "seed_activity" (entries: [{kind,
// success, occurredMs, detail?}] written through the activity log at their own times; answers the count),
// "scripted_microphone" (wav, name?: from now on the only input device, playing the file in real time),
// "microphone_delivered" (answers the seconds of audio the newest scripted microphone's newest stream
// has delivered so far, 0 without one),
// "install_test_models" (chat?: the fixture recogniser, detector, speaker models, two embedding models
// and, unless chat is false, the tiny chat model, all installed, and one re-ranker row not installed;
// answers the catalog's ids),
// "seed_vocabulary" (replacements: [{heard, corrected, count?}] added to the profile; answers the count),
// "script_llm" (replies: [[piece, ...], ...]: from now on the language model answers these in order, piece
// by piece, the last one again once they run out; pauseMs?: a pause before each piece; answers the count),
// "installation_key" (answers {"publicKey": hex}: the installation's signing key, which a sync test
// server checks this harness's requests with),
// "cloud_session" (deviceId, name?, email?: a signed-in session and account state for the cloud of
// DOVAR_CLOUD_BASE, with the access token "access-<deviceId>", saved through the account area's own
// functions; answers {"token"}),
// "sync_conflict" (recordingId, text, title?, field?: a conflict of that recording's field ("text" unless
// given) with the other version `text`, stored through the sync state's writer; answers its id),
// "seed_knowledge" (enable?: a learned knowledge base of three groups, see support/knowledge_seed.h; answers
// its ids; call it before the knowledge feature is on and before a chat model is installed).

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <openssl/evp.h>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dovar/account/account_state.hpp"
#include "dovar/account/session.hpp"
#include "dovar/account/sign_in.hpp"
#include "dovar/account/account_task.hpp"
#include "dovar/account/tokens.hpp"
#include "dovar/asr/engine.hpp"
#include "dovar/asr/sherpa_engines.hpp"
#include "dovar/asr/sherpa_speaker_engines.hpp"
#include "dovar/asr/diarization_engine.hpp"
#include "dovar/audio/stored_audio.hpp"
#include "dovar/commands/command_table.hpp"
#include "dovar/commands/dictation_commands.hpp"
#include "dovar/commands/dispatch.hpp"
#include "dovar/commands/model_commands.hpp"
#include "dovar/commands/recovery_commands.hpp"
#include "dovar/common/base64.hpp"
#include "dovar/common/hex.hpp"
#include "dovar/common/json_value.hpp"
#include "dovar/common/json_writer.hpp"
#include "dovar/common/random.hpp"
#include "dovar/common/runtime.hpp"
#include "dovar/platform/desktop_open_testing.hpp"
#include "dovar/common/secure.hpp"
#include "dovar/common/uuid.hpp"
#include "dovar/knowledge/follow_ups.hpp"
#include "dovar/knowledge/knowledge_export.hpp"
#include "dovar/knowledge/linked_folders.hpp"
#include "dovar/knowledge/store.hpp"
#include "dovar/library/follow_ups.hpp"
#include "dovar/library/library_overview.hpp"
#include "dovar/llm/embed.hpp"
#include "dovar/llm/runtime.hpp"
#include "dovar/library/record_store.hpp"
#include "dovar/library/vorgang.hpp"
#include "dovar/models/catalog.hpp"
#include "dovar/models/install_testing.hpp"
#include "dovar/models/selection.hpp"
#include "dovar/platform/export_target.hpp"
#include "dovar/platform/audio_input_scripted.hpp"
#include "dovar/platform/hardware.hpp"
#include "dovar/platform/headless_shell.hpp"
#include "dovar/platform/owner_auth.hpp"
#include "dovar/platform/secret_store.hpp"
#include "dovar/platform/shell_state.hpp"
#include "dovar/search/index.hpp"
#include "dovar/search/worker.hpp"
#include "dovar/storage/activity.hpp"
#include "dovar/storage/activity_testing.hpp"
#include "dovar/storage/cache_drop.hpp"
#include "dovar/storage/signing_key.hpp"
#include "dovar/sync/service.hpp"
#include "dovar/sync/state.hpp"
#include "dovar/sync/status.hpp"
#include "dovar/text/profile.hpp"
#include "dovar/shell/app.hpp"
#include "dovar/shell/app_main.hpp"
#include "dovar/shell/frontend_assets.hpp"
#include "file_secret_store.h"
#include "knowledge_seed.h"
#include "loopback_server.h"
#include "tiny_gguf.hpp"
#include "support/test_paths.h"

namespace {

using namespace dovar;
using namespace std::chrono_literals;

// The owner's answer is whatever the test last set.
class FakeOwnerAuth final : public platform::OwnerAuth {
public:
    bool available() override { return true; }
    Status authenticate(std::string_view, MonotonicTime) override {
        if (accept_.load()) return {};
        return fail(ErrorCode::E_LOCK_02);
    }
    void set_answer(bool accept) { accept_.store(accept); }

private:
    std::atomic<bool> accept_{true};
};

// The scripted replies with a pause before each piece.
class PacedGenerator final : public llm::Generator {
public:
    PacedGenerator(std::shared_ptr<llm::Generator> inner, std::chrono::milliseconds pause)
        : inner_(std::move(inner)), pause_(pause) {}
    Result<llm::GenerationOutput> generate(const llm::GenerationRequest& request) override {
        llm::GenerationRequest paced = request;
        paced.on_piece = [sink = request.on_piece, pause = pause_](std::string_view piece) {
            std::this_thread::sleep_for(pause);
            if (sink) sink(piece);
        };
        return inner_->generate(paced);
    }

private:
    std::shared_ptr<llm::Generator> inner_;
    std::chrono::milliseconds pause_;
};

bool same_secret(std::string_view given, std::string_view secret) {
    // Constant time over the secret's length, whatever is given.
    unsigned diff = given.size() == secret.size() ? 0u : 1u;
    for (std::size_t i = 0; i < secret.size(); ++i) {
        const unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
        diff |= g ^ static_cast<unsigned char>(secret[i]);
    }
    return diff == 0;
}

std::string json_string(std::string_view s) {
    std::string out;
    json::Writer w(out);
    w.string(s);
    return out;
}

std::string args_text(const json::Value* args) {
    if (args == nullptr || args->is_null()) return "{}";
    std::string out;
    json::Writer w(out);
    w.value(*args);
    return out;
}

class Harness {
public:
    Harness() {
        std::vector<std::uint8_t> bytes = random_vector(32);
        secret_ = hex_encode(bytes);
        audio_token_ = hex_encode(random_vector(16));
    }

    int run(std::shared_ptr<platform::SecretStore> secrets) {
        platform::install_secret_store(std::move(secrets));
        platform::install_owner_auth(auth_);
        if (!shell::register_program_commands(commands::command_dispatcher())) {
            std::fputs("commands could not be registered\n", stderr);
            return 1;
        }
        // The self test's sample as built, where dovar-voice finds its installed copy.
        commands::set_selftest_sample_resolver([] { return std::optional<std::filesystem::path>(DOVAR_SELFTEST_SAMPLE); });
        // The areas' hooks into each other, as dovar-voice installs them.
        shell::install_area_services();
        // The worker rescans linked folders and keeps the export in sync as in dovar-voice;
        // its model steps stay out, so that no suite's worker runs the test models.
        knowledge::install_linked_folder_step();
        knowledge::install_knowledge_export_step();
        // Account and sync as dovar-voice wires them; they reach a cloud only where the test
        // gives one (DOVAR_CLOUD_BASE of its sync test server) and signs in.
        account::install_account_hooks();
        app_.steps.account_state = [](shell::StepContext& c) -> Status {
            account::set_account_shell(&c.shell);
            account::mark_signed_in_from_state();
            return {};
        };
        app_.steps.account_task = [](shell::StepContext&) -> Status {
            asio::co_spawn(async_runtime(), account::run_account_task(), asio::detached);
            return {};
        };
        app_.steps.sync_service = [](shell::StepContext&) -> Status {
            sync::resume_sync_service();
            return {};
        };
        platform::HeadlessShellOptions options;
        options.handle_termination_signals = true;
        shell_ = std::make_shared<platform::HeadlessShell>(options);
        app_.make_shell = [this] { return std::static_pointer_cast<platform::Shell>(shell_); };
        // The recording store's start-up passes, as dovar-voice runs them.
        shell::add_recording_store_steps(app_.steps);
        // The search worker, so that saves are indexed as in dovar-voice.
        app_.steps.search_worker = [](shell::StepContext&) -> Status {
            search::spawn_search_worker_thread();
            return {};
        };
        app_.frontend_assets = shell::generated_frontend_assets();
        app_.end_process = [](int code) { std::_Exit(code); };
        // The program's own quit sequence on the headless shell; the composition root does this for dovar-voice.
        commands::DictationShellHooks hooks = commands::dictation_shell_hooks();
        hooks.request_quit = [this](bool save_recording) { shell::request_quit(*shell_, save_recording, app_); };
        commands::install_dictation_shell_hooks(std::move(hooks));

        const int port = server_.bind_to_any_port("127.0.0.1");
        if (port <= 0) {
            std::fputs("no loopback port\n", stderr);
            return 1;
        }
        port_ = port;
        routes();
        std::thread http([this] { server_.listen_after_bind(); });
        // Ends the program when the test closes our stdin.
        std::thread watch([this] {
            std::string line;
            while (std::getline(std::cin, line)) {
            }
            while (!shell_->running() && !stopping_) std::this_thread::sleep_for(10ms);
            shell_->request_exit(0);
        });
        watch.detach();
        std::thread announce([this] {
            while (!shell_->running()) std::this_thread::sleep_for(10ms);
            std::printf("{\"port\":%d,\"secret\":\"%s\",\"audio\":\"%s\"}\n", port_, secret_.c_str(),
                        audio_token_.c_str());
            std::fflush(stdout);
        });
        announce.detach();
        const std::vector<std::string> arguments{"dovar-ui-harness"};
        const int code = shell::run_app(arguments, app_);
        stopping_ = true;
        download_gate_->release(true);
        server_.stop();
        http.join();
        return code;
    }

private:
    bool authorised(const httplib::Request& req) const {
        const std::string host = req.get_header_value("Host");
        const std::string given = req.get_header_value("X-Dovar-Secret");
        const bool secret_ok = same_secret(given, secret_);
        return secret_ok && host == "127.0.0.1:" + std::to_string(port_);
    }

    void routes() {
        server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
            // Every answer goes out as the shell's schemes send it, uncompressed: httplib
            // would otherwise brotli-compress each script at its highest quality, seconds
            // of CPU per page load.
            const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
            if (!req.path.starts_with("/__bridge/")) return httplib::Server::HandlerResponse::Unhandled;
            if (authorised(req)) return httplib::Server::HandlerResponse::Unhandled;
            res.status = 403;
            res.set_content("forbidden", "text/plain");
            return httplib::Server::HandlerResponse::Handled;
        });
        server_.Post("/__bridge/invoke", [this](const httplib::Request& req, httplib::Response& res) {
            invoke(req.body, res);
        });
        server_.Get("/__bridge/events", [this](const httplib::Request& req, httplib::Response& res) {
            std::size_t from = 0;
            if (req.has_param("from")) from = std::stoul(req.get_param_value("from"));
            events(from, res);
        });
        server_.Post("/__bridge/control", [this](const httplib::Request& req, httplib::Response& res) {
            control(req.body, res);
        });
        server_.Get(R"(/__audio/([0-9a-f]+)/([^/?#]+))", [this](const httplib::Request& req, httplib::Response& res) {
            if (!same_secret(req.matches[1].str(), audio_token_)) {
                res.status = 403;
                return;
            }
            std::optional<std::string> range;
            if (req.has_header("Range")) range = req.get_header_value("Range");
            const platform::SchemeResponse answer = serve_stored_audio(
                "/" + req.matches[2].str(), range ? std::optional<std::string_view>(*range) : std::nullopt, "main");
            // The answer is already the requested range: httplib must not cut it a second time.
            const_cast<httplib::Request&>(req).ranges.clear();
            res.status = answer.status;
            std::string type = "application/octet-stream";
            for (const auto& [k, v] : answer.headers) {
                if (k == "Content-Type") {
                    type = v;
                } else if (k != "Content-Length") {
                    res.set_header(k, v);
                }
            }
            res.set_content(std::string(answer.body.begin(), answer.body.end()), type);
        });
        // Everything else is a page asset, answered as the page scheme does.
        server_.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
            std::string uri = "dovar-app://localhost" + req.path;
            if (!req.params.empty()) {
                uri += '?';
                bool first = true;
                for (const auto& [k, v] : req.params) {
                    if (!first) uri += '&';
                    first = false;
                    uri += k + "=" + v;
                }
            }
            const platform::SchemeResponse answer =
                shell::frontend_scheme_response(shell::kSecurityPolicy, shell::generated_frontend_assets(), uri);
            res.status = answer.status;
            std::string type = "application/octet-stream";
            for (const auto& [k, v] : answer.headers) {
                if (k == "Content-Type") {
                    type = v;
                } else {
                    res.set_header(k, v);
                }
            }
            res.set_content(std::string(answer.body.begin(), answer.body.end()), type);
        });
    }

    void invoke(const std::string& body, httplib::Response& res) {
        auto request = json::parse_value(body);
        const json::Value* label = request ? request->find("label") : nullptr;
        const json::Value* name = request ? request->find("name") : nullptr;
        if (!label || !label->as_string() || !name || !name->as_string()) {
            res.status = 400;
            return;
        }
        {
            std::lock_guard lock(mutex_);
            dispatched_.push_back({*label->as_string(), *name->as_string(), args_text(request->find("args"))});
        }
        struct Box {
            std::mutex m;
            std::condition_variable cv;
            std::optional<platform::CommandAnswer> answer;
        };
        auto box = std::make_shared<Box>();
        platform::CommandCall call;
        call.name = *name->as_string();
        call.window_label = *label->as_string();
        call.args_json.assign(args_text(request->find("args")));
        call.resolver = platform::CommandResolver([box](platform::CommandAnswer a) {
            std::lock_guard lock(box->m);
            box->answer = std::move(a);
            box->cv.notify_all();
        });
        shell_->deliver_command(std::move(call));
        std::unique_lock lock(box->m);
        if (!box->cv.wait_for(lock, 60s, [&] { return box->answer.has_value(); })) {
            res.status = 504;
            return;
        }
        using Kind = platform::CommandAnswer::Kind;
        const platform::CommandAnswer& a = *box->answer;
        std::string out;
        if (a.kind == Kind::Bytes) {
            out = R"({"ok":true,"bytes":)" + json_string(base64_encode(Base64::Standard, a.bytes)) + "}";
        } else {
            const std::string value = a.json.empty() ? "null" : a.json;
            out = std::string(a.kind == Kind::Rejected ? R"({"ok":false,"error":)" : R"({"ok":true,"value":)") +
                  value + "}";
        }
        res.set_content(out, "application/json");
    }

    // The events from index `from` on, waiting up to a second for the first.
    void events(std::size_t from, httplib::Response& res) {
        auto emitted = shell_->emitted();
        for (int i = 0; i < 20 && emitted.size() <= from; ++i) {
            std::this_thread::sleep_for(50ms);
            emitted = shell_->emitted();
        }
        std::string out = "[";
        for (std::size_t i = from; i < emitted.size(); ++i) {
            if (i != from) out += ',';
            out += R"({"target":)" + json_string(emitted[i].target) + R"(,"event":)" + json_string(emitted[i].event) +
                   R"(,"payload":)" + (emitted[i].payload.empty() ? std::string("null") : emitted[i].payload) + "}";
        }
        out += ']';
        res.set_content(out, "application/json");
    }

    void control(const std::string& body, httplib::Response& res) {
        auto request = json::parse_value(body);
        const json::Value* action = request ? request->find("action") : nullptr;
        const std::string* what = action ? action->as_string() : nullptr;
        if (!what) {
            res.status = 400;
            return;
        }
        if (*what == "emit") {
            const json::Value* event = request->find("event");
            const json::Value* target = request->find("target");
            if (!event || !event->as_string()) {
                res.status = 400;
                return;
            }
            const json::Value* given = request->find("payload");
            std::string p = "null";
            if (given) {
                p.clear();
                json::Writer w(p);
                w.value(*given);
            }
            const Status sent = target && target->as_string()
                                    ? shell_->emit_to(*target->as_string(), *event->as_string(), p)
                                    : shell_->emit_all(*event->as_string(), p);
            res.set_content(sent ? "true" : "false", "application/json");
        } else if (*what == "auth") {
            const json::Value* accept = request->find("accept");
            auth_->set_answer(accept && accept->as_bool() && *accept->as_bool());
            res.set_content("true", "application/json");
        } else if (*what == "browser") {
            // From now on addresses go to a recording opener that opens them or not; answers what it was given.
            const json::Value* opens = request->find("opens");
            if (!browser_) {
                browser_ = std::make_shared<platform::testing::RecordingUriOpener>();
                platform::install_uri_opener(browser_);
            }
            browser_->fail_opens(!(opens && opens->as_bool() && *opens->as_bool()));
            std::string answer = "[";
            for (const auto& uri : browser_->opened()) answer += (answer.size() > 1 ? "," : "") + json_string(uri);
            res.set_content(answer + "]", "application/json");
        } else if (*what == "file_manager") {
            // From now on files are shown by a recording file manager that answers or not; answers the
            // file URIs it was given.
            const json::Value* answers = request->find("answers");
            if (!file_manager_) {
                file_manager_ = std::make_shared<platform::testing::RecordingFileManager>();
                platform::install_file_manager(file_manager_);
            }
            file_manager_->fail_calls(!(answers && answers->as_bool() && *answers->as_bool()));
            std::string answer = "[";
            for (const auto& uris : file_manager_->shown()) {
                for (const auto& uri : uris) answer += (answer.size() > 1 ? "," : "") + json_string(uri);
            }
            res.set_content(answer + "]", "application/json");
        } else if (*what == "sign_in_deadline") {
            // How long a sign-in waits for the browser's answer, in milliseconds.
            const json::Value* ms = request->find("ms");
            const json::Number* given = ms ? ms->as_number() : nullptr;
            if (!given || given->kind != json::NumberKind::Unsigned || given->u == 0) {
                res.status = 400;
                return;
            }
            account::SignInTimings timings = account::sign_in_timings();
            timings.deadline = std::chrono::milliseconds(given->u);
            account::set_sign_in_timings(timings);
            res.set_content("true", "application/json");
        } else if (*what == "save_recording") {
            // One finished dictation through the store's own save, for tests that need a recording.
            const json::Value* text = request->find("text");
            const std::string words = text && text->as_string() ? *text->as_string() : std::string("eins zwei drei");
            Vorgang v = new_vorgang(VorgangKind::Dictation, VorgangOrigin::Hotkey, "microphone");
            v.status = VorgangStatus::Done;
            v.durationSeconds = 5;
            v.rawText = v.rulesText = v.text = words;
            v.title = "Test";
            const Status saved = save_vorgang(v);
            if (!saved) {
                res.status = 500;
                res.set_content(json_string(saved.error().message), "application/json");
                return;
            }
            res.set_content(json_string(v.id), "application/json");
        } else if (*what == "seed_recording") {
            seed_recording(*request, res);
        } else if (*what == "close_window") {
            // The window's close button, as the desktop shell delivers it; answers whether the window
            // is still shown and every notification so far.
            const json::Value* label = request->find("label");
            const std::string window = label && label->as_string() ? *label->as_string() : std::string("main");
            (void)shell_->deliver_window_event(window, platform::WindowEvent::close_requested());
            const auto state = shell_->window_state(window);
            std::string out = R"({"visible":)" + std::string(state && state->visible ? "true" : "false") +
                              R"(,"notifications":[)";
            bool first = true;
            for (const auto& n : shell_->notifications()) {
                out += (first ? "" : ",") + std::string(R"({"title":)") + json_string(n.title) + R"(,"body":)" +
                       json_string(n.body) + "}";
                first = false;
            }
            res.set_content(out + "]}", "application/json");
        } else if (*what == "grant") {
            // A native dialog's answer, granted by the shells' own rule.
            const json::Value* path = request->find("path");
            const json::Value* directory = request->find("directory");
            if (!path || !path->as_string()) {
                res.status = 400;
                return;
            }
            const bool folder = directory && directory->as_bool() && *directory->as_bool();
            platform::grant_dialog_answer(folder ? platform::DialogKind::Folder : platform::DialogKind::Files,
                                          *path->as_string());
            res.set_content("true", "application/json");
        } else if (*what == "publish_catalog") {
            publish_catalog(*request, res);
        } else if (*what == "release_downloads") {
            download_gate_->release();
            res.set_content("true", "application/json");
        } else if (*what == "seed_activity") {
            seed_activity(*request, res);
        } else if (*what == "scripted_microphone") {
            scripted_microphone(*request, res);
        } else if (*what == "microphone_delivered") {
            res.set_content(std::to_string(microphone_delivered_seconds()), "application/json");
        } else if (*what == "install_test_models") {
            install_test_models(*request, res);
        } else if (*what == "dictation_busy") {
            // Stands for a running dictation, which the knowledge worker gives way to.
            const json::Value* on = request->find("on");
            platform::recording_active.store(on && on->as_bool() && *on->as_bool(), std::memory_order_release);
            res.set_content("true", "application/json");
        } else if (*what == "seed_vocabulary") {
            seed_vocabulary(*request, res);
        } else if (*what == "script_llm") {
            script_llm(*request, res);
        } else if (*what == "installation_key") {
            auto key = storage::load_installation_signing_key();
            if (!key) {
                res.status = 500;
                res.set_content(json_string(key.error().message), "application/json");
                return;
            }
            res.set_content(R"({"publicKey":)" + json_string(hex_encode(key->public_key())) + "}", "application/json");
        } else if (*what == "cloud_session") {
            cloud_session(*request, res);
        } else if (*what == "sync_conflict") {
            sync_conflict(*request, res);
        } else if (*what == "seed_knowledge") {
            // A learned knowledge base through the knowledge area's own writes (support/knowledge_seed.h).
            const json::Value* enable = request->find("enable");
            test_support::KnowledgeSeedOptions options;
            options.enable = !(enable && enable->as_bool() && !*enable->as_bool());
            auto seeded = test_support::seed_knowledge_base(options);
            if (!seeded) {
                res.status = 500;
                res.set_content(json_string(seeded.error().message), "application/json");
                return;
            }
            res.set_content(*seeded, "application/json");
        } else if (*what == "dispatched") {
            std::lock_guard lock(mutex_);
            std::string out = "[";
            for (std::size_t i = 0; i < dispatched_.size(); ++i) {
                if (i) out += ',';
                out += "[" + json_string(dispatched_[i].label) + "," + json_string(dispatched_[i].name) + "," +
                       dispatched_[i].args + "]";
            }
            out += ']';
            res.set_content(out, "application/json");
        } else {
            res.status = 400;
        }
    }

    // A whole recording through the record reader and the store's save: the
    // given fields over a finished note, so a test names only what it needs.
    void seed_recording(const json::Value& request, httplib::Response& res) {
        Vorgang base = new_vorgang(VorgangKind::Recording, VorgangOrigin::App, "microphone");
        base.status = VorgangStatus::Done;
        base.durationSeconds = 5;
        base.rawText = base.rulesText = base.text = "eins zwei drei";
        base.title = "Test";
        std::string text;
        write_vorgang_json(base, text);
        auto merged = json::parse_value(text);
        const json::Value* given = request.find("vorgang");
        if (!merged || !merged->as_object() || (given && !given->as_object())) {
            res.status = 400;
            return;
        }
        if (given) {
            for (const auto& [name, value] : *given->as_object()) merged->as_object()->insert_or_assign(name, value);
        }
        std::string whole;
        json::Writer w(whole);
        w.value(*merged);
        auto record = read_vorgang_json(whole);
        if (!record) {
            res.status = 400;
            res.set_content(json_string(record.error().message), "application/json");
            return;
        }
        Vorgang v = std::move(*record);
        if (const json::Value* seconds = request.find("audioSeconds"); seconds && seconds->as_number()) {
            const double length = std::clamp(seconds->as_number()->f, 0.1, 60.0);
            std::vector<float> samples(static_cast<std::size_t>(length * 16000));
            for (std::size_t i = 0; i < samples.size(); ++i) {
                samples[i] = 0.2f * static_cast<float>(std::sin(2.0 * 3.141592653589793 * 440.0 * double(i) / 16000.0));
            }
            if (const Status stored = store_recording_audio(v.id, samples); !stored) {
                res.status = 500;
                res.set_content(json_string(stored.error().message), "application/json");
                return;
            }
            v.hasAudio = true;
        }
        if (const Status saved = save_vorgang(v); !saved) {
            res.status = 500;
            res.set_content(json_string(saved.error().message), "application/json");
            return;
        }
        // "copies": that many more of the same record, each with an id and title of its own.
        std::uint64_t copies = 0;
        if (const json::Value* n = request.find("copies"); n && n->as_number() && n->as_number()->kind == json::NumberKind::Unsigned) {
            copies = std::min<std::uint64_t>(n->as_number()->u, 1000);
        }
        const std::string title = v.title;
        for (std::uint64_t i = 1; i <= copies; ++i) {
            Vorgang copy = v;
            copy.id = new_vorgang(VorgangKind::Recording, VorgangOrigin::App, "microphone").id;
            copy.title = title + " " + std::to_string(i);
            copy.hasAudio = false;
            if (const Status saved = save_vorgang(copy); !saved) {
                res.status = 500;
                res.set_content(json_string(saved.error().message), "application/json");
                return;
            }
        }
        res.set_content(json_string(v.id), "application/json");
    }

    // Signed in as a browser sign-in leaves it, without the browser: the session in the secret
    // store and the account state, then the signed-in mark and "account-changed".
    void cloud_session(const json::Value& request, httplib::Response& res) {
        auto text = [&](std::string_view key, std::string fallback) {
            const json::Value* v = request.find(key);
            return v && v->as_string() ? *v->as_string() : fallback;
        };
        const std::string device = text("deviceId", "");
        if (device.empty()) {
            res.status = 400;
            return;
        }
        const std::uint64_t now = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
        const std::string token = "access-" + device;
        account::Session session;
        session.accessToken.assign(token);
        session.accessExpiresMs = now + 24ull * 3'600'000;
        session.refreshToken.assign("refresh-" + device);
        session.deviceId = device;
        session.scope = "sync profile";
        Status saved = account::save_cloud_session(session);
        if (saved) {
            account::AccountState state = account::load_account_state();
            account::CloudUser user;
            user.id = "user-1";
            user.name = text("name", "Ada");
            user.email = text("email", "ada@example.org");
            state.user = std::move(user);
            state.deviceId = device;
            state.lastDeviceId = device;
            state.signedInMs = now;
            if (const char* base = std::getenv("DOVAR_CLOUD_BASE")) state.cloudApp = base;
            saved = account::save_account_state(state);
        }
        if (!saved) {
            res.status = 500;
            res.set_content(json_string(saved.error().message), "application/json");
            return;
        }
        account::mark_signed_in_from_state();
        account::emit_account_changed();
        sync::emit_sync_changed();
        res.set_content(R"({"token":)" + json_string(token) + "}", "application/json");
    }

    // A conflict as a pull leaves it: the other version of one field of a recording.
    void sync_conflict(const json::Value& request, httplib::Response& res) {
        auto text = [&](std::string_view key, std::string fallback) {
            const json::Value* v = request.find(key);
            return v && v->as_string() ? *v->as_string() : fallback;
        };
        sync::Conflict conflict;
        conflict.objectKind = storage::ObjectKind::Recording;
        conflict.objectId = text("recordingId", "");
        conflict.field = text("field", "text");
        conflict.title = text("title", "Test");
        conflict.value = json::Value(text("text", ""));
        conflict.createdMs = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
        if (conflict.objectId.empty()) {
            res.status = 400;
            return;
        }
        const std::string id = new_uuid_v7_text();
        const Status stored = sync::modify_sync_state([&](sync::SyncState& s) -> Result<sync::StateChange> {
            s.conflicts.insert_or_assign(id, conflict);
            return sync::StateChange::Save;
        });
        if (!stored) {
            sync::drop_sync_state();
            res.status = 500;
            res.set_content(json_string(stored.error().message), "application/json");
            return;
        }
        sync::emit_sync_changed();
        res.set_content(json_string(id), "application/json");
    }

    // Activity entries at given times: the log reads a fake clock set to each entry's time.
    void seed_activity(const json::Value& request, httplib::Response& res) {
        const json::Value* entries = request.find("entries");
        if (!entries || !entries->as_array()) {
            res.status = 400;
            return;
        }
        std::lock_guard lock(activity_mutex_);
        FakeClock clock;
        storage::testing::set_activity_clock(&clock);
        std::size_t written = 0;
        for (const json::Value& entry : *entries->as_array()) {
            const json::Value* kind = entry.find("kind");
            const json::Value* success = entry.find("success");
            const json::Value* at = entry.find("occurredMs");
            const json::Value* detail = entry.find("detail");
            auto parsed = kind && kind->as_string() ? storage::activity_kind_from_name(*kind->as_string()) : std::nullopt;
            if (!parsed || !at || !at->as_number()) continue;
            const auto* n = at->as_number();
            clock.set_ms(n->kind == json::NumberKind::Unsigned ? n->u : static_cast<std::uint64_t>(std::max(0.0, n->f)));
            const bool ok = !success || !success->as_bool() || *success->as_bool();
            std::optional<std::string_view> text;
            if (detail && detail->as_string()) text = *detail->as_string();
            storage::record_activity(*parsed, ok, text);
            ++written;
        }
        storage::testing::set_activity_clock(nullptr);
        res.set_content(std::to_string(written), "application/json");
    }
    std::mutex activity_mutex_;

    // One input device that plays a WAV file in real time, for every capture from now on.
    void scripted_microphone(const json::Value& request, httplib::Response& res) {
        const json::Value* wav = request.find("wav");
        const json::Value* name = request.find("name");
        if (!wav || !wav->as_string()) {
            res.status = 400;
            return;
        }
        auto device = scripted_device_from_wav(*wav->as_string(), name && name->as_string() ? *name->as_string() : "Test Microphone",
                                              kMicrophoneChunkFrames);
        if (!device) {
            res.status = 400;
            res.set_content(json_string(device.error().message), "application/json");
            return;
        }
        const std::uint32_t rate = device->format ? device->format->sample_rate : 0;
        std::lock_guard lock(microphone_mutex_);
        auto source = std::make_unique<ScriptedAudioSource>(std::vector<ScriptedDevice>{std::move(*device)}, 0, ScriptedPace::RealTime);
        dovar::testing::use_audio_input_backend(source.get());
        // Earlier sources stay alive: a stream they opened may still run.
        microphones_.push_back(std::move(source));
        microphone_rate_ = rate;
        res.set_content("true", "application/json");
    }
    double microphone_delivered_seconds() {
        std::lock_guard lock(microphone_mutex_);
        if (microphones_.empty() || microphone_rate_ == 0) return 0.0;
        return static_cast<double>(microphones_.back()->chunks_delivered()) * kMicrophoneChunkFrames / microphone_rate_;
    }
    static constexpr std::size_t kMicrophoneChunkFrames = 480;
    std::mutex microphone_mutex_;
    std::vector<std::unique_ptr<ScriptedAudioSource>> microphones_;
    std::uint32_t microphone_rate_ = 0;

    // Models whose files the model server serves in 16 KiB chunks every 30 ms: one asr model from
    // id?, name? and sizeBytes?, or each entry of "models" ({id, name, task, sizeBytes?, default?,
    // roles?, quality?, license?, attribution?, languages?, minRamGb?}) as one catalog.
    void publish_catalog(const json::Value& request, httplib::Response& res) {
        std::lock_guard lock(model_mutex_);
        if (!start_model_server()) {
            res.status = 500;
            return;
        }
        std::vector<models::CatalogModel> catalog;
        std::string answer = "[";
        const json::Value* list = request.find("models");
        const std::vector<json::Value> single{request};
        const auto& specs = list && list->as_array() ? *list->as_array() : single;
        for (const json::Value& spec : specs) {
            models::CatalogModel m = served_model(spec);
            if (catalog.size()) answer += ',';
            answer += R"({"id":)" + json_string(m.id) + R"(,"url":)" + json_string(m.file->url) + "}";
            catalog.push_back(std::move(m));
        }
        answer += ']';
        models::publish_model_catalog(std::move(catalog));
        // The single form answers its one model.
        if (!list) answer = answer.substr(1, answer.size() - 2);
        res.set_content(answer, "application/json");
    }

    // The TLS server the catalog's downloads come from; under model_mutex_.
    bool start_model_server() {
        if (model_server_) return true;
        std::string tmpl = (std::filesystem::temp_directory_path() / "dovar-harness-models-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr || !test_support::make_test_certificate(tmpl)) return false;
        model_cert_dir_ = tmpl;
        model_server_ = std::make_unique<test_support::LoopbackServer>(test_support::LoopbackServerOptions{
            "127.0.0.1", (model_cert_dir_ / "cert.pem").string(), (model_cert_dir_ / "key.pem").string()});
        const auto ca = model_cert_dir_ / "cert.pem";
        models::testing::set_download_client_setup([ca](net::HttpClientConfig& c) { c.test_extra_ca_file(ca); });
        return true;
    }

    // Working models without a download: the recognition fixtures copied and the tiny GGUF models
    // written into the data folder, each with its install marker, and the real engines behind them.
    void install_test_models(const json::Value& request, httplib::Response& res) {
        namespace fs = std::filesystem;
        std::lock_guard lock(model_mutex_);
        if (!start_model_server()) {
            res.status = 500;
            return;
        }
        const fs::path fixtures = fs::path(DOVAR_ASR_FIXTURE_DIR) / "modelle";
        using models::ModelEngine;
        auto model = [](std::string id, std::string task, ModelEngine engine, std::string name, std::vector<std::string> roles) {
            models::CatalogModel m;
            m.id = std::move(id);
            m.task = std::move(task);
            m.engine = engine;
            m.name = std::move(name);
            m.version = "1";
            m.languages = {"de", "en"};
            m.languageQuality = {{"de", 3}, {"en", 3}};
            m.roles = std::move(roles);
            m.isDefault = true;
            m.sizeBytes = 1 << 20;
            return m;
        };
        auto embedding = [](std::string pooling) {
            models::EmbeddingSpec spec;
            spec.dimensions = 16;
            spec.pooling = std::move(pooling);
            spec.maxTokens = 128;
            return spec;
        };
        std::vector<models::CatalogModel> catalog;
        catalog.push_back(model("tiny-sense-voice", "asr", ModelEngine::SherpaSenseVoice, "Tiny Recogniser", {"asr"}));
        catalog.push_back(model("silero-vad", "vad", ModelEngine::SherpaVad, "Silero Detector", {"vad"}));
        catalog.push_back(model("tiny-diarization", "diarization", ModelEngine::SherpaDiarization, "Tiny Speakers", {}));
        catalog.push_back(model("tiny-embed-a", "embed", ModelEngine::LlamaGguf, "Tiny Embedding A", {"embed"}));
        catalog.back().embedding = embedding("cls");
        catalog.push_back(model("tiny-embed-b", "embed", ModelEngine::LlamaGguf, "Tiny Embedding B", {"embed"}));
        catalog.back().embedding = embedding("mean");
        catalog.back().isDefault = false;
        // "chat": false leaves the chat model out, for suites whose summaries would run its random weights
        // to the length limit.
        const json::Value* chat_given = request.find("chat");
        const bool chat = !(chat_given && chat_given->as_bool() && !*chat_given->as_bool());
        if (chat) catalog.push_back(model("tiny-chat", "llm", ModelEngine::LlamaGguf, "Tiny Chat", {"llm-fast", "llm-quality"}));
        const auto rerank = json::parse_value(R"({"id":"tiny-rerank","task":"rerank","name":"Tiny Re-ranker"})");
        catalog.push_back(served_model(*rerank));
        catalog.back().roles = {"rerank"};

        std::error_code ec;
        auto folder_of = [&](std::string_view id) {
            const fs::path folder = models::model_folder(id);
            fs::create_directories(folder, ec);
            return folder;
        };
        auto copy = [&](std::string_view id, const fs::path& from, std::string_view name) {
            return fs::copy_file(from, folder_of(id) / name, fs::copy_options::overwrite_existing, ec);
        };
        bool ok = copy("tiny-sense-voice", fixtures / "tiny-sense-voice" / "model.int8.onnx", "model.int8.onnx") &&
                  copy("tiny-sense-voice", fixtures / "tiny-sense-voice" / "tokens.txt", "tokens.txt") &&
                  copy("silero-vad", fixtures / "silero-vad" / "silero_vad.onnx", models::kDefaultVadFileName) &&
                  copy("tiny-diarization", fixtures / "tiny-diarization" / "model.onnx", "model.onnx") &&
                  copy("tiny-diarization", fixtures / "tiny-diarization" / "embedding.onnx", "embedding.onnx");
        using llm::testing::BertKind;
        ok = ok && llm::testing::write_tiny_bert(folder_of("tiny-embed-a") / models::kDefaultLlmFileName, {.kind = BertKind::Cls}) &&
             llm::testing::write_tiny_bert(folder_of("tiny-embed-b") / models::kDefaultLlmFileName,
                                           {.kind = BertKind::Mean, .seed = 23}) &&
             (!chat || llm::testing::write_tiny_llama(folder_of("tiny-chat") / models::kDefaultLlmFileName));
        for (const char* id : {"tiny-sense-voice", "silero-vad", "tiny-diarization", "tiny-embed-a", "tiny-embed-b", "tiny-chat"}) {
            if (!ok || (!chat && std::string_view(id) == "tiny-chat")) continue;
            std::ofstream marker(folder_of(id) / "installed.json");
            marker << "{}";
            ok = static_cast<bool>(marker);
        }
        if (!ok) {
            res.status = 500;
            res.set_content(json_string("the test models could not be written: " + ec.message()), "application/json");
            return;
        }
        asr::set_engine_factory(asr::make_sherpa_engine_factory());
        asr::set_speaker_engine_factory(asr::make_sherpa_speaker_engine_factory());
        std::string answer = "[";
        for (const auto& m : catalog) answer += (answer.size() > 1 ? "," : "") + json_string(m.id);
        answer += ']';
        models::publish_model_catalog(std::move(catalog));
        res.set_content(answer, "application/json");
    }

    // Scripted replies in place of the model's own: each a list of pieces, streamed one by one.
    void script_llm(const json::Value& request, httplib::Response& res) {
        const json::Value* replies = request.find("replies");
        if (!replies || !replies->as_array()) {
            res.status = 400;
            return;
        }
        auto scripted = std::make_shared<llm::ScriptedGenerator>();
        std::size_t count = 0;
        for (const json::Value& reply : *replies->as_array()) {
            if (!reply.as_array()) continue;
            std::vector<std::string> pieces;
            for (const json::Value& piece : *reply.as_array()) {
                if (piece.as_string()) pieces.push_back(*piece.as_string());
            }
            scripted->push_pieces(std::move(pieces));
            ++count;
        }
        // "pauseMs": each piece waits that long, so that a test can stop an answer midway.
        const json::Value* pause = request.find("pauseMs");
        if (pause && pause->as_number() && pause->as_number()->kind == json::NumberKind::Unsigned && pause->as_number()->u > 0) {
            llm::set_generator(std::make_shared<PacedGenerator>(std::move(scripted),
                                                                std::chrono::milliseconds(std::min<std::uint64_t>(pause->as_number()->u, 2000))));
        } else {
            llm::set_generator(std::move(scripted));
        }
        res.set_content(std::to_string(count), "application/json");
    }

    // Learned replacements straight into the profile, as learning from edits leaves them.
    void seed_vocabulary(const json::Value& request, httplib::Response& res) {
        const json::Value* list = request.find("replacements");
        if (!list || !list->as_array()) {
            res.status = 400;
            return;
        }
        std::vector<text::Replacement> given;
        std::uint64_t at = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
        for (const json::Value& entry : *list->as_array()) {
            const json::Value* heard = entry.find("heard");
            const json::Value* corrected = entry.find("corrected");
            const json::Value* count = entry.find("count");
            if (!heard || !heard->as_string() || !corrected || !corrected->as_string()) continue;
            text::Replacement r;
            r.heard = *heard->as_string();
            r.corrected = *corrected->as_string();
            r.count = count && count->as_number() && count->as_number()->kind == json::NumberKind::Unsigned
                          ? static_cast<std::uint32_t>(count->as_number()->u)
                          : 1;
            r.lastMs = at++;
            given.push_back(std::move(r));
        }
        auto saved = text::update_profile([&](text::Profile& p) -> Result<bool> {
            for (const auto& r : given) p.replacements.push_back(r);
            return true;
        });
        if (!saved) {
            res.status = 500;
            res.set_content(json_string(saved.error().message), "application/json");
            return;
        }
        res.set_content(std::to_string(saved->replacements.size()), "application/json");
    }

    models::CatalogModel served_model(const json::Value& spec) {
        auto text_of = [&](std::string_view key, std::string fallback) {
            const json::Value* v = spec.find(key);
            return v && v->as_string() ? *v->as_string() : fallback;
        };
        auto number_of = [&](std::string_view key) -> std::optional<double> {
            const json::Value* v = spec.find(key);
            if (!v || !v->as_number()) return std::nullopt;
            return v->as_number()->kind == json::NumberKind::Unsigned ? double(v->as_number()->u) : v->as_number()->f;
        };
        std::uint64_t size = 1 << 20;
        if (auto v = number_of("sizeBytes"); v && *v >= 1) size = static_cast<std::uint64_t>(*v);
        auto body = std::make_shared<std::string>(size, '\0');
        for (std::size_t i = 0; i < body->size(); ++i) (*body)[i] = static_cast<char>((i * 131) >> 3);
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_Digest(body->data(), body->size(), digest, &length, EVP_sha256(), nullptr);
        models::CatalogModel m;
        m.id = text_of("id", "e2e-model");
        m.task = text_of("task", "asr");
        if (m.task == "vad") m.engine = models::ModelEngine::SherpaVad;
        else if (m.task == "diarization") m.engine = models::ModelEngine::SherpaDiarization;
        else if (m.task == "lid") m.engine = models::ModelEngine::SherpaLanguageId;
        else if (m.task != "asr") m.engine = models::ModelEngine::LlamaGguf;
        m.name = text_of("name", "Test Model");
        m.version = "1";
        m.license = text_of("license", "");
        m.attribution = text_of("attribution", "");
        m.sizeBytes = size;
        m.languages = {"de", "en"};
        if (const json::Value* v = spec.find("languages"); v && v->as_array()) {
            m.languages.clear();
            for (const json::Value& l : *v->as_array()) {
                if (l.as_string()) m.languages.push_back(*l.as_string());
            }
        }
        if (const json::Value* v = spec.find("roles"); v && v->as_array()) {
            for (const json::Value& r : *v->as_array()) {
                if (r.as_string()) m.roles.push_back(*r.as_string());
            }
        }
        if (const json::Value* v = spec.find("default"); v && v->as_bool()) m.isDefault = *v->as_bool();
        if (auto v = number_of("quality")) m.quality = static_cast<std::uint8_t>(std::clamp(*v, 0.0, 3.0));
        if (auto v = number_of("minRamGb")) m.minRamGb = m.recommendedRamGb = *v;
        if (const json::Value* v = spec.find("languageQuality"); v && v->as_object()) {
            for (const auto& [code, level] : *v->as_object()) {
                if (const auto* n = level.as_number()) m.languageQuality[code] = static_cast<std::uint8_t>(std::clamp(n->f, 0.0, 3.0));
            }
        }
        // Reference speeds ("rtf", "prefillTps", …) for this machine's hardware class.
        if (const json::Value* v = spec.find("reference"); v && v->as_object()) {
            const std::string hardware_class = platform::probe_hardware().hardware_class;
            for (const auto& [metric, value] : *v->as_object()) {
                if (const auto* n = value.as_number()) m.reference[metric][hardware_class] = n->f;
            }
        }
        const std::string route = "/models/" + m.id + ".bin";
        m.file = models::SingleFile{model_server_->url(route), hex_encode(ByteSpan(digest, length)), "model.onnx", size};
        // "unreachable": the file lies on a port nobody listens on.
        if (const json::Value* v = spec.find("unreachable"); v && v->as_bool() && *v->as_bool()) {
            m.file->url = "https://127.0.0.1:" + std::to_string(closed_port()) + route;
            return m;
        }
        // "failAt" (0 to 1): the first transfer is cut after that share of the body.
        std::optional<std::size_t> cut;
        if (auto v = number_of("failAt"); v && *v > 0 && *v < 1) cut = static_cast<std::size_t>(double(size) * *v);
        // "holdAt" (shares from 0 to 1, or one): a transfer stops before the chunk at the n-th share until
        // "release_downloads" was asked n times, so a test sees a download under way however slowly its page moves.
        std::vector<std::size_t> holds;
        if (const json::Value* v = spec.find("holdAt")) {
            const std::vector<json::Value> one{*v};
            for (const json::Value& share : v->as_array() ? *v->as_array() : one) {
                if (const auto* n = share.as_number(); n && n->f > 0 && n->f < 1) {
                    holds.push_back(static_cast<std::size_t>(double(size) * n->f));
                }
            }
            std::sort(holds.begin(), holds.end());
        }
        auto first = std::make_shared<std::atomic<bool>>(true);
        model_server_->on("GET", route, [body, cut, first, holds, gate = download_gate_](const test_support::LoggedRequest& r) {
            test_support::ScriptedAnswer a;
            std::size_t from = 0;
            if (auto range = r.header("Range"); range && range->starts_with("bytes=")) {
                from = std::min<std::size_t>(std::strtoull(range->c_str() + 6, nullptr, 10), body->size());
                a.status = 206;
            }
            if (cut && from < *cut && first->exchange(false)) {
                a.body = body->substr(from);
                a.cut_after = *cut - from;
                return a;
            }
            a.body = body->substr(from);
            a.chunked = true;
            a.chunk_size = 16 * 1024;
            a.chunk_pause = std::chrono::milliseconds(30);
            if (!holds.empty()) {
                a.before_chunk = [gate, holds, from](std::size_t offset) {
                    const auto crossed = std::upper_bound(holds.begin(), holds.end(), from + offset) - holds.begin();
                    gate->wait(static_cast<std::size_t>(crossed));
                };
            }
            return a;
        });
        return m;
    }

    // A loopback port that was bound and let go, so a connection to it is refused.
    static int closed_port() {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof at;
        int port = 9;
        if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length) == 0) {
            port = ntohs(at.sin_port);
        }
        if (fd >= 0) ::close(fd);
        return port;
    }

    std::shared_ptr<platform::testing::RecordingUriOpener> browser_;
    std::shared_ptr<platform::testing::RecordingFileManager> file_manager_;
    std::mutex model_mutex_;
    // Counts "release_downloads"; opened for good when the harness ends.
    struct DownloadGate {
        std::mutex mutex;
        std::condition_variable moved;
        std::size_t released = 0;
        bool ended = false;
        void wait(std::size_t holds_passed) {
            std::unique_lock lock(mutex);
            moved.wait(lock, [&] { return ended || released >= holds_passed; });
        }
        void release(bool end = false) {
            {
                std::lock_guard lock(mutex);
                ++released;
                ended = ended || end;
            }
            moved.notify_all();
        }
    };
    std::shared_ptr<DownloadGate> download_gate_ = std::make_shared<DownloadGate>();
    std::unique_ptr<test_support::LoopbackServer> model_server_;
    std::filesystem::path model_cert_dir_;

    std::string secret_;
    std::string audio_token_;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    httplib::Server server_;
    std::shared_ptr<platform::HeadlessShell> shell_;
    std::shared_ptr<FakeOwnerAuth> auth_ = std::make_shared<FakeOwnerAuth>();
    shell::App app_;
    std::mutex mutex_;
    // Each call as it came: window label, command name, arguments as JSON.
    struct Dispatched {
        std::string label;
        std::string name;
        std::string args;
    };
    std::vector<Dispatched> dispatched_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string_view(argv[1]) == "--list-commands") {
        for (const auto& info : dovar::commands::command_table()) std::printf("%.*s\n", int(info.name.size()), info.name.data());
        return 0;
    }
    std::shared_ptr<dovar::platform::SecretStore> secrets = std::make_shared<dovar::platform::MemorySecretStore>();
    if (argc == 3 && std::string_view(argv[1]) == "--secret-file") {
        auto file = dovar::harness::FileSecretStore::open(argv[2]);
        if (!file) {
            std::fprintf(stderr, "dovar-ui-harness: the secret file cannot be used: %s\n", file.error().message.c_str());
            return 1;
        }
        secrets = std::move(*file);
    } else if (argc > 1) {
        std::fputs("usage: dovar-ui-harness [--secret-file PATH | --list-commands]\n", stderr);
        return 2;
    }
    try {
        static Harness harness;
        const int code = harness.run(std::move(secrets));
        // As dovar-voice ends: the detached workers (the search worker among them) may still be
        // inside a pass, so no static is destroyed under them. Only the output streams are
        // flushed: the stdin watcher holds the input stream's lock.
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(code);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "dovar-ui-harness: %s\n", e.what());
        return 1;
    }
}
