// Media players through the MPRIS interface on the session bus.

#include <gio/gio.h>

#include <algorithm>

#include "dovar/platform/media_players.hpp"

namespace dovar::platform {

namespace {

constexpr const char* kPlayerPath = "/org/mpris/MediaPlayer2";
constexpr const char* kPlayerInterface = "org.mpris.MediaPlayer2.Player";
constexpr int kTimeoutMs = static_cast<int>(kMprisCallTimeout.count());

class MprisPlayers final : public MediaPlayers {
public:
    ~MprisPlayers() override {
        if (bus_ != nullptr) g_object_unref(bus_);
    }

    std::vector<std::string> player_names() override {
        std::vector<std::string> names;
        GVariant* reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
                               nullptr, G_VARIANT_TYPE("(as)"));
        if (reply == nullptr) return names;
        GVariantIter* iter = nullptr;
        const gchar* name = nullptr;
        g_variant_get(reply, "(as)", &iter);
        while (g_variant_iter_loop(iter, "&s", &name)) {
            if (std::string_view(name).starts_with(kMprisPrefix)) names.emplace_back(name);
        }
        g_variant_iter_free(iter);
        g_variant_unref(reply);
        std::sort(names.begin(), names.end());
        return names;
    }

    std::optional<std::string> playback_status(std::string_view player) override {
        const std::string name(player);
        GVariant* reply = call(name.c_str(), kPlayerPath, "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", kPlayerInterface, "PlaybackStatus"), G_VARIANT_TYPE("(v)"));
        if (reply == nullptr) return std::nullopt;
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        std::optional<std::string> status;
        if (value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
            status = g_variant_get_string(value, nullptr);
        if (value != nullptr) g_variant_unref(value);
        g_variant_unref(reply);
        return status;
    }

    bool pause(std::string_view player) override { return method(player, "Pause"); }
    bool play(std::string_view player) override { return method(player, "Play"); }

private:
    bool method(std::string_view player, const char* name) {
        const std::string bus_name(player);
        GVariant* reply = call(bus_name.c_str(), kPlayerPath, kPlayerInterface, name, nullptr, nullptr);
        if (reply == nullptr) return false;
        g_variant_unref(reply);
        return true;
    }

    GDBusConnection* connection() {
        std::lock_guard lock(mutex_);
        if (bus_ == nullptr && !tried_) {
            tried_ = true;
            bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        }
        return bus_;
    }

    // Takes ownership of a floating parameters value; null on any failure.
    GVariant* call(const char* destination, const char* path, const char* interface, const char* method,
                   GVariant* parameters, const GVariantType* reply_type) {
        GDBusConnection* bus = connection();
        if (bus == nullptr) {
            if (parameters != nullptr) g_variant_unref(g_variant_ref_sink(parameters));
            return nullptr;
        }
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(bus, destination, path, interface, method, parameters,
                                                      reply_type, G_DBUS_CALL_FLAGS_NO_AUTO_START, kTimeoutMs,
                                                      nullptr, &error);
        if (error != nullptr) g_error_free(error);
        return reply;
    }

    std::mutex mutex_;
    GDBusConnection* bus_ = nullptr;
    bool tried_ = false;
};

}  // namespace

std::shared_ptr<MediaPlayers> make_mpris_players() { return std::make_shared<MprisPlayers>(); }

}  // namespace dovar::platform
