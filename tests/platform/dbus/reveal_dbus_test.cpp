// The file reveal against a file manager on a private session bus (run under
// dbus-run-session): a test service owns org.freedesktop.FileManager1 on a
// connection of its own and keeps the URIs it is asked to show.

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dovar/platform/desktop_open.hpp"
#include "dovar/platform/desktop_open_testing.hpp"

namespace dovar::platform {
namespace {

namespace fs = std::filesystem;

constexpr const char* kIntrospection = R"XML(
<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems">
      <arg type="as" name="URIs" direction="in"/>
      <arg type="s" name="StartupId" direction="in"/>
    </method>
  </interface>
</node>)XML";

// A small file manager with its own thread, main context and bus connection. The constructor waits
// up to ten seconds for the thread to get ready; the loop then serves ShowItems until the
// destructor stops it. shown_ is written on the loop's thread and read by the test, so mutex_
// guards it.
class FileManagerService {
public:
    FileManagerService() {
        context_ = g_main_context_new();
        loop_ = g_main_loop_new(context_, FALSE);
        std::mutex ready_mutex;
        std::unique_lock ready_lock(ready_mutex);
        std::condition_variable ready;
        bool owned = false;
        thread_ = std::thread([&] {
            // GDBus delivers method calls to the context that was thread-default when the object
            // was registered, so this has to come before the registration; otherwise the loop
            // below would not dispatch them.
            g_main_context_push_thread_default(context_);
            GError* error = nullptr;
            gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
            // A connection opened from the address is separate from the shared one that g_bus_get
            // returns. The message bus flag makes it say Hello, which the bus requires before
            // other calls.
            connection_ = g_dbus_connection_new_for_address_sync(
                address,
                GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                     G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, &error);
            g_free(address);
            GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
            static const GDBusInterfaceVTable vtable = {
                +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                    GDBusMethodInvocation* invocation, gpointer self) {
                    GVariantIter* iter = nullptr;
                    const gchar* startup = nullptr;
                    // The "as" part allocates an iterator that must be freed, while "&s" and the
                    // URIs point into params; the URIs are copied into strings so that they
                    // outlive the call.
                    g_variant_get(params, "(as&s)", &iter, &startup);
                    std::vector<std::string> uris;
                    const gchar* uri = nullptr;
                    while (g_variant_iter_next(iter, "&s", &uri)) uris.emplace_back(uri);
                    g_variant_iter_free(iter);
                    // Recorded before the reply goes out, so a caller that waits for the reply
                    // already finds its URIs in shown().
                    static_cast<FileManagerService*>(self)->record(std::move(uris));
                    g_dbus_method_invocation_return_value(invocation, nullptr);
                },
                nullptr, nullptr, {}};
            // The object is registered before the name is requested, so a call sent to the name as
            // soon as it is taken meets a handler.
            g_dbus_connection_register_object(connection_, "/org/freedesktop/FileManager1", info->interfaces[0],
                                              &vtable, this, nullptr, nullptr);
            g_dbus_node_info_unref(info);
            GVariant* reply = g_dbus_connection_call_sync(
                connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", "org.freedesktop.FileManager1", 4u), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                nullptr, &error);
            if (reply) g_variant_unref(reply);
            {
                std::lock_guard lock(ready_mutex);
                owned = reply != nullptr;
            }
            ready.notify_one();
            g_main_loop_run(loop_);
            g_main_context_pop_thread_default(context_);
        });
        // The constructor has held ready_mutex since before the thread started, so owned can
        // change only once this wait has released it; the predicate covers spurious wakeups.
        ready.wait_for(ready_lock, std::chrono::seconds(10), [&] { return owned; });
        owned_ = owned;
    }
    ~FileManagerService() {
        // Queued as a source on the loop's own context, the quit takes effect even if
        // g_main_loop_run has not begun yet; a direct g_main_loop_quit at that moment would be
        // lost.
        g_main_context_invoke(context_, +[](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        }, loop_);
        thread_.join();
        if (connection_) g_object_unref(connection_);
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }
    bool owned() const { return owned_; }
    std::vector<std::vector<std::string>> shown() {
        std::lock_guard lock(mutex_);
        return shown_;
    }

private:
    void record(std::vector<std::string> uris) {
        std::lock_guard lock(mutex_);
        shown_.push_back(std::move(uris));
    }

    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* connection_ = nullptr;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::vector<std::string>> shown_;
    bool owned_ = false;
};

class RevealDbus : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run under dbus-run-session";
        dir_ = fs::temp_directory_path() / ("dovar-reveal-" + std::to_string(::getpid()));
        fs::create_directories(dir_ / "Ordner ä");
        std::ofstream(dir_ / "Ordner ä" / "Bericht.docx") << "x";
        fs::create_symlink(dir_ / "Ordner ä" / "Bericht.docx", dir_ / "link.docx");
        opener_ = std::make_shared<testing::RecordingUriOpener>();
        install_uri_opener(opener_);
    }
    void TearDown() override {
        install_uri_opener(nullptr);
        fs::remove_all(dir_);
    }
    fs::path dir_;
    std::shared_ptr<testing::RecordingUriOpener> opener_;
};

TEST_F(RevealDbus, NoFileManagerOpensTheFolder) {
    ASSERT_TRUE(reveal_file(dir_ / "link.docx"));
    // The link lies in dir_, yet the folder of its target is opened. The URI is percent-encoded
    // from UTF-8: the space becomes %20 and ä becomes %C3%A4.
    EXPECT_EQ(opener_->opened(), (std::vector<std::string>{"file://" + dir_.string() + "/Ordner%20%C3%A4"}));
    opener_->fail_opens(true);
    EXPECT_FALSE(reveal_file(dir_ / "link.docx"));
}

TEST_F(RevealDbus, ALinkArrivesAsTheRealFile) {
    FileManagerService service;
    ASSERT_TRUE(service.owned());
    ASSERT_TRUE(reveal_file(dir_ / "link.docx"));
    EXPECT_EQ(service.shown(), (std::vector<std::vector<std::string>>{
                                   {"file://" + dir_.string() + "/Ordner%20%C3%A4/Bericht.docx"}}));
    // Once the file manager has answered, the folder is not opened through the URI opener as well.
    EXPECT_TRUE(opener_->opened().empty());
    // A missing file fails without a call to the service, so the count stays at the one from the
    // link.
    EXPECT_FALSE(reveal_file(dir_ / "missing.docx"));
    EXPECT_EQ(service.shown().size(), 1u);
}

}  // namespace
}  // namespace dovar::platform
