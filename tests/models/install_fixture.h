/*
 * Gives the install tests a private world and takes it down again: SetUp points process-wide hooks
 * for the app handle, the HTTP client, the task runner and the tray at objects the fixture owns. A
 * test describes a model with its bytes, publishes it, tells the server what to answer, then
 * installs it either on its own thread or through the runner, which starts a thread. Results come
 * back as recorded events, tray texts and files in the model's folder. Recorded lists are filled
 * by other threads too, so they are read as copies under their mutex. TearDown joins the tasks
 * before it removes anything they use.
 */
#pragma once
// A model install against the test's own TLS server on 127.0.0.1: a private
// data folder, a published catalog whose URLs point at that server, the
// events the installer sends, its tasks on threads the test joins, and
// archives made by tools/make_model_archives.py.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../support/call_log.h"
#include "../support/catalog_model.h"
#include "../support/loopback_server.h"
#include "../support/temp_data_folder.h"
#include "dovar/common/json_record.hpp"
#include "dovar/common/json_value.hpp"
#include "dovar/models/catalog.hpp"
#include "dovar/models/install.hpp"
#include "dovar/models/install_testing.hpp"
#include "dovar/net/guard.hpp"
#include "dovar/platform/app_handle.hpp"
#include "dovar/storage/settings.hpp"
#include "support/test_paths.h"

namespace dovar::models_test {

// Two lower-case digits for a byte, high half first: 0xA7 becomes "a7", so the 32-byte digest
// gives 64 characters.
inline std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < size; ++i) {
        out.push_back(kHex[digest[i] >> 4]);
        out.push_back(kHex[digest[i] & 15]);
    }
    return out;
}

// The same size and seed give the same bytes on each run, so a test can rebuild a body and compare
// it. Different seeds keep two bodies from being mistaken for each other.
inline std::string pattern_bytes(std::size_t n, unsigned seed = 7) {
    std::string out(n, '\0');
    unsigned x = seed;
    for (auto& c : out) {
        x = x * 1103515245u + 12345u;
        // Unsigned arithmetic wraps at 32 bits by design. The byte comes from bits 16 to 23,
        // because the low bits of such a generator repeat after a few steps. With seed 7, x
        // becomes 3429651764 and the first byte is 0x6C.
        c = static_cast<char>(x >> 16);
    }
    return out;
}

// A file that can't be opened reads as "", so comparing with non-empty expected bytes also proves
// that the file exists.
inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::create_directories(path.parent_path());
    // Replaces earlier content. The temporary stream closes at the end of this statement, so the
    // bytes are in the file before an install looks for it.
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Anything at the path, a dangling link included.
inline bool lies_there(const std::filesystem::path& p) {
    std::error_code ec;
    // Asks about the link itself; exists(p) would follow it and answer false for a dangling one.
    // An error counts as nothing there.
    return std::filesystem::exists(std::filesystem::symlink_status(p, ec));
}

// What a "model-installed" event reported. A successful install leaves code empty, which lets
// tables of cases use "" for success.
struct Installed {
    bool ok = false;
    std::string code;     // "" for null
    std::string message;  // "" for null
};

class InstallTest : public ::testing::Test {
protected:
    // One certificate serves the whole suite; each test then starts its own server with it.
    static void SetUpTestSuite() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "dovar-install-cert-XXXXXX").string();
        // mkdtemp writes the chosen name over the X's in place, so tmpl must be a writable buffer
        // and holds the real path afterwards.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        cert_dir() = tmpl;
        ASSERT_TRUE(test_support::make_test_certificate(cert_dir().string()));
    }
    static void TearDownTestSuite() {
        std::error_code ec;
        std::filesystem::remove_all(cert_dir(), ec);
    }
    static std::filesystem::path& cert_dir() {
        static std::filesystem::path dir;
        return dir;
    }

    void SetUp() override {
        folder_ = std::make_unique<test_support::TempDataFolder>("dovar-install");
        std::filesystem::create_directories(modelle());
        std::filesystem::create_directories(data() / "diagnose");
        server_ = std::make_unique<test_support::LoopbackServer>(test_support::LoopbackServerOptions{
            "127.0.0.1", (cert_dir() / "cert.pem").string(), (cert_dir() / "key.pem").string()});
        ASSERT_TRUE(server_->running());
        handle_ = std::make_shared<test_support::RecordingAppHandle>();
        platform::install_app_handle(handle_);
        models::testing::reset_install_state();
        const auto ca = cert_dir() / "cert.pem";
        // The server's own certificate is added as an authority, otherwise the TLS handshake with
        // it would be refused. The path is captured by value because the setup runs after SetUp
        // has returned.
        models::testing::set_download_client_setup([ca](net::HttpClientConfig& c) { c.test_extra_ca_file(ca); });
        models::set_install_runner([this](std::function<void()> task) {
            // Starts can come from several threads at once, so the list is locked. The thread is
            // kept, not detached, for join_tasks to wait on.
            std::lock_guard lock(threads_mutex_);
            threads_.emplace_back(std::move(task));
        });
        models::set_tray_download_sink([this](const std::optional<std::string>& text) {
            std::lock_guard lock(tray_mutex_);
            tray_.push_back(text);
        });
    }

    void TearDown() override {
        // Comes first: running tasks still use the server, the folder and the hooks, and the
        // runner and sink hold a pointer to this fixture.
        join_tasks();
        server_->stop();
        models::set_install_runner({});
        models::set_tray_download_sink({});
        models::testing::set_download_client_setup({});
        models::testing::reset_install_state();
        // SetUp never sets this source; it is cleared here for tests that set their own, as is the
        // catalog a test published.
        net::set_model_url_source({});
        platform::install_app_handle(nullptr);
        models::restore_builtin_model_catalog();
        folder_.reset();
    }

    // Waits for tasks started while it is waiting as well: it goes round until a pass finds the
    // list empty. A std::thread destroyed unjoined would end the process.
    void join_tasks() {
        for (;;) {
            std::vector<std::thread> running;
            {
                std::lock_guard lock(threads_mutex_);
                // Taken out under the lock but joined without it, so a task that starts another
                // one can still get into the runner.
                running.swap(threads_);
            }
            if (running.empty()) return;
            for (auto& t : running) t.join();
        }
    }

    std::filesystem::path data() const { return folder_->data(); }
    std::filesystem::path modelle() const { return folder_->data() / "modelle"; }
    std::filesystem::path folder_of(std::string_view id) const { return modelle() / std::string(id); }

    // A single-file model served at `path`, sized and digested from `bytes`.
    models::CatalogModel file_model(std::string id, std::string_view path, std::string_view bytes) const {
        auto m = test_support::catalog_model(std::move(id), "asr", models::ModelEngine::SherpaTransducer);
        m.version = "1.0";
        m.sizeBytes = bytes.size();
        // Digest and length describe the bytes given here, not what the server sends. A test makes
        // a bad transfer by serving something else or by altering the returned model.
        m.file = models::SingleFile{server_->url(path), sha256_hex(bytes), "model.onnx", bytes.size()};
        return m;
    }

    // An archive model: `size` is the model's sizeBytes (extra files included).
    models::CatalogModel archive_model(std::string id, std::string_view path, std::string_view archive,
                                       std::string prefix, std::vector<std::string> keep,
                                       std::optional<std::uint64_t> size = std::nullopt) const {
        auto m = test_support::catalog_model(std::move(id), "asr", models::ModelEngine::SherpaTransducer);
        m.version = "2.1";
        // With extra files, pass the sum of archive and extras; without them the archive's own
        // length is the total.
        m.sizeBytes = size.value_or(archive.size());
        m.archive = models::Archive{server_->url(path), sha256_hex(archive), "tar.bz2", std::move(prefix),
                                    std::move(keep)};
        return m;
    }

    static void publish(std::vector<models::CatalogModel> models) { models::publish_model_catalog(std::move(models)); }

    // Runs tools/make_model_archives.py on a JSON description of the entries; the archive's bytes.
    std::string make_archive(std::string_view entries_json, std::string_view options = {}) const {
        const auto layout = folder_->root() / "layout.json";
        const auto out = folder_->root() / "archive.tar.bz2";
        // Entries and options are pasted in as they are. Options are bare members without braces:
        // "streams": 2 ends up beside "out" and "entries" in the same object.
        std::string text = "{\"out\": \"" + out.string() + "\", \"entries\": " + std::string(entries_json);
        if (!options.empty()) text += ", " + std::string(options);
        text += "}";
        write_file(layout, text);
        const std::string command =
            std::string("/usr/bin/python3 ") + DOVAR_TOOLS_DIR + "/make_model_archives.py " + layout.string();
        EXPECT_EQ(std::system(command.c_str()), 0) << text;
        // The next call reuses the same output path, so callers get the bytes rather than the
        // path.
        return read_file(out);
    }

    // Runs the install task on this thread; the "model-installed" it ended with.
    Installed install(std::string_view id) {
        models::install_model(id);
        return last_installed();
    }

    // Searches from the newest event back, so after a second install in one test it is the second
    // result that is returned. With no such event the test fails and the result reads as not ok.
    Installed last_installed() {
        Installed out;
        std::lock_guard lock(handle_->mutex);
        for (auto it = handle_->events.rbegin(); it != handle_->events.rend(); ++it) {
            if (it->first != "model-installed") continue;
            const auto v = json::parse_value(it->second);
            const json::Value* ok = v ? v->find("ok") : nullptr;
            out.ok = ok && ok->as_bool() && *ok->as_bool();
            if (const json::Value* c = v->find("code"); c && c->as_string()) out.code = *c->as_string();
            if (const json::Value* m = v->find("message"); m && m->as_string()) out.message = *m->as_string();
            return out;
        }
        ADD_FAILURE() << "no model-installed event";
        return out;
    }

    // A copy, since tasks may append while the caller loops over it.
    std::vector<std::pair<std::string, std::string>> events() {
        std::lock_guard lock(handle_->mutex);
        return handle_->events;
    }
    std::vector<models::ModelProgress> progress() {
        std::vector<models::ModelProgress> out;
        for (const auto& [name, payload] : events()) {
            if (name != "model-progress") continue;
            auto p = json::from_text<models::ModelProgress>(payload);
            // A payload that doesn't parse fails the test but is left out, so the rest can still
            // be checked in order.
            EXPECT_TRUE(p) << payload;
            if (p) out.push_back(*p);
        }
        return out;
    }
    std::size_t count_events(std::string_view name) {
        std::size_t n = 0;
        for (const auto& e : events()) n += e.first == name;
        return n;
    }
    void clear_events() {
        std::lock_guard lock(handle_->mutex);
        handle_->events.clear();
    }
    std::vector<std::optional<std::string>> tray() {
        std::lock_guard lock(tray_mutex_);
        return tray_;
    }

    // The names in a folder, sorted.
    static std::vector<std::string> names_in(const std::filesystem::path& folder) {
        std::vector<std::string> out;
        std::error_code ec;
        // A missing folder sets ec and yields no entries, so an empty result means either an empty
        // folder or none. Leftovers such as download.part show up here, which makes an exact list
        // a check for them too.
        for (const auto& e : std::filesystem::directory_iterator(folder, ec)) out.push_back(e.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    }

    // The other settings take their defaults. TearDown doesn't undo this, so a test that calls it
    // resets the settings cell itself.
    static void set_strict_offline(bool on) {
        storage::testing::reset_settings_cell();
        auto s = storage::default_settings();
        s.strictOffline = on;
        storage::publish_settings(std::move(s));
    }

    std::unique_ptr<test_support::TempDataFolder> folder_;
    std::unique_ptr<test_support::LoopbackServer> server_;
    std::shared_ptr<test_support::RecordingAppHandle> handle_;
    // Guards threads_ only; it is never held during a join.
    std::mutex threads_mutex_;
    std::vector<std::thread> threads_;
    // Guards tray_, which the sink fills from task threads.
    std::mutex tray_mutex_;
    std::vector<std::optional<std::string>> tray_;
};

}  // namespace dovar::models_test
