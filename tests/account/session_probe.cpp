// Drives the cloud session against the session's real Secret Service for
// session_keyring_test.sh. The data folder is $HOME/data.
//   save   stores a fixed session     load   prints it as stored, or "none"
//   clear  signs out locally
// Failures print the error code.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "dovar/account/session.hpp"
#include "dovar/platform/data_folder.hpp"

namespace {

int fail_with(const dovar::AppError& error) {
    std::printf("%.*s\n", static_cast<int>(error.code.size()), error.code.data());
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace dovar;
    const std::string_view verb = argc == 2 ? argv[1] : "";
    const char* home = std::getenv("HOME");
    if (home == nullptr) return 64;
    const std::filesystem::path data = std::filesystem::path(home) / "data";
    std::filesystem::create_directories(data);
    set_data_folder(data);
    if (verb == "save") {
        account::Session session;
        session.accessToken.assign("acc-KEYRING-1");
        session.accessExpiresMs = 1'766'000'000'000;
        session.refreshToken.assign("ref-KEYRING-1");
        session.deviceId = "dev-1";
        session.scope = "sync profile";
        if (auto saved = account::save_cloud_session(session); !saved) return fail_with(saved.error());
        std::printf("ok\n");
        return 0;
    }
    if (verb == "load") {
        auto loaded = account::load_cloud_session();
        if (!loaded) return fail_with(loaded.error());
        if (!*loaded) {
            std::printf("none\n");
            return 0;
        }
        std::printf("%s\n", account::write_session(**loaded).c_str());
        return 0;
    }
    if (verb == "clear") {
        if (auto cleared = account::clear_local_session(false); !cleared) return fail_with(cleared.error());
        std::printf("ok\n");
        return 0;
    }
    std::fprintf(stderr, "usage: session_probe save|load|clear\n");
    return 64;
}
