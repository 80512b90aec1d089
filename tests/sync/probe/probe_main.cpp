// sync-probe: one device of a multi-device test, signed in to the test sync
// server. HOME and XDG_DATA_HOME (set by the test) give it a data folder of
// its own; its secrets live in memory only; DOVAR_CLOUD_BASE names the server.
//
//   sync-probe --token ACCESS-TOKEN --device DEVICE-ID [COMMAND-JSON]...
//
// The commands given as arguments run first, then one per line of standard
// input until it closes or "quit" comes. The process ends with _Exit: the
// sync worker and the stream reader are detached tasks that never stop.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dovar/account/account_state.hpp"
#include "dovar/account/session.hpp"
#include "dovar/account/tokens.hpp"
#include "dovar/commands/dispatch.hpp"
#include "dovar/common/json_writer.hpp"
#include "dovar/common/secure.hpp"
#include "dovar/library/folder_lock.hpp"
#include "dovar/library/record_store.hpp"
#include "dovar/library/recording_types.hpp"
#include "dovar/platform/data_folder.hpp"
#include "dovar/platform/secret_store.hpp"
#include "dovar/shell/app_main.hpp"
#include "dovar/storage/settings.hpp"
#include "dovar/sync/crypto/primitives.hpp"
#include "dovar/sync/enable.hpp"
#include "dovar/sync/service.hpp"
#include "probe.h"

namespace {

using namespace dovar;

struct Options {
    std::string token;
    std::string device;
    std::vector<std::string> commands;
};

std::optional<Options> read_options(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if ((a == "--token" || a == "--device") && i + 1 < argc) {
            (a == "--token" ? o.token : o.device) = argv[++i];
        } else if (!a.starts_with("--")) {
            o.commands.emplace_back(a);
        } else {
            return std::nullopt;
        }
    }
    if (o.token.empty() || o.device.empty()) return std::nullopt;
    return o;
}

std::uint64_t now_ms() {
    using namespace std::chrono;
    return static_cast<std::uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

Status sign_in(const Options& o) {
    account::Session session;
    session.accessToken.assign(o.token);
    session.accessExpiresMs = now_ms() + 24ull * 3'600'000;
    session.refreshToken.assign("refresh-" + o.device);
    session.deviceId = o.device;
    session.scope = "sync profile";
    if (auto s = account::save_cloud_session(session); !s) return s;
    account::AccountState state;
    state.deviceId = o.device;
    state.lastDeviceId = o.device;
    state.signedInMs = now_ms();
    if (const char* base = std::getenv("DOVAR_CLOUD_BASE")) state.cloudApp = base;
    return account::save_account_state(state);
}

// The areas wired as the program wires them, as far as sync reaches.
Status set_up(const Options& o) {
    // Three devices of a test each derive folder and recovery keys many times;
    // the checks are of what is derived and where it goes, not of its cost.
    sync::testing::set_sync_argon2_params(sync::Argon2Params{1'024, 1, 1});
    platform::install_secret_store(std::make_shared<platform::MemorySecretStore>());
    const std::filesystem::path folder = default_data_folder();
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    for (const char* sub : {"vorgaenge", "profil", "diagnose"}) std::filesystem::create_directories(folder / sub, ec);
    set_data_folder(folder);
    storage::publish_settings(storage::default_settings());
    if (auto s = storage::update_settings([&](storage::Settings& t) { t.installationId = "probe-" + o.device; }); !s) {
        return std::unexpected(s.error());
    }
    if (auto s = shell::register_program_commands(commands::command_dispatcher()); !s) return s;
    install_library_services();
    install_folder_lock_services();
    install_recording_type_services();
    account::install_account_hooks();
    sync::install_sync_services();
    if (auto s = sign_in(o); !s) return s;
    account::mark_signed_in_from_state();
    return {};
}

std::string answer_line(const sync_probe::Answer& answer) {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    if (answer) {
        w.key("ok");
        w.value(*answer);
    } else {
        w.key("error");
        w.begin_object();
        w.key("code");
        w.string(answer.error().code);
        w.key("message");
        w.string(answer.error().message);
        w.end_object();
    }
    w.end_object();
    return out;
}

class Probe {
public:
    Probe() {
        for (auto& c : sync_probe::probe_commands()) table_.emplace(c.name, std::move(c.run));
        for (auto& c : sync_probe::vault_probe_commands()) table_.emplace(c.name, std::move(c.run));
        for (auto& c : sync_probe::content_probe_commands()) table_.emplace(c.name, std::move(c.run));
        for (auto& c : sync_probe::kept_probe_commands()) table_.emplace(c.name, std::move(c.run));
    }

    // False once "quit" came.
    bool run(std::string_view line) {
        if (line.find_first_not_of(" \t\r") == std::string_view::npos) return true;
        auto parsed = json::parse_value(line);
        const json::Value* name = parsed ? parsed->find("cmd") : nullptr;
        if (name == nullptr || name->as_string() == nullptr) {
            print(sync_probe::bad_command("no command object with \"cmd\""));
            return true;
        }
        if (*name->as_string() == "quit") return false;
        auto it = table_.find(*name->as_string());
        if (it == table_.end()) {
            print(sync_probe::bad_command("unknown command " + *name->as_string()));
            return true;
        }
        print(it->second(*parsed));
        return true;
    }

private:
    static void print(const sync_probe::Answer& answer) {
        const std::string line = answer_line(answer) + "\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    }
    std::map<std::string, sync_probe::Handler, std::less<>> table_;
};

}  // namespace

int main(int argc, char** argv) {
    const auto options = read_options(argc, argv);
    if (!options) {
        std::fputs("usage: sync-probe --token ACCESS-TOKEN --device DEVICE-ID [COMMAND-JSON]...\n", stderr);
        return 2;
    }
    if (auto s = set_up(*options); !s) {
        std::fprintf(stderr, "sync-probe: %s\n", debug_string(s.error()).c_str());
        return 1;
    }
    Probe probe;
    bool going = true;
    for (const auto& c : options->commands) {
        if (!(going = probe.run(c))) break;
    }
    for (std::string line; going && std::getline(std::cin, line);) going = probe.run(line);
    std::fflush(nullptr);
    std::_Exit(0);
}
