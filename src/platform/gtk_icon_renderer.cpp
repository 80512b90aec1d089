// Application icons through GTK's icon theme, on the UI main thread.

#include <gtk/gtk.h>

#include <string>

#include "dovar/platform/desktop_entry.hpp"

namespace dovar::platform {
namespace {

constexpr std::chrono::milliseconds kRenderTimeout{2000};

std::optional<std::vector<std::uint8_t>> render_on_main(const std::string& icon, int size) {
    if (gdk_display_get_default() == nullptr) return std::nullopt;  // the headless shell
    GtkIconTheme* theme = gtk_icon_theme_get_default();
    if (theme == nullptr) return std::nullopt;
    // A theme name or an absolute path, as the entry's Icon key allows.
    GError* error = nullptr;
    GIcon* gicon = g_icon_new_for_string(icon.c_str(), &error);
    if (gicon == nullptr) {
        g_clear_error(&error);
        return std::nullopt;
    }
    GtkIconInfo* info = gtk_icon_theme_lookup_by_gicon(theme, gicon, size, GTK_ICON_LOOKUP_FORCE_SIZE);
    g_object_unref(gicon);
    if (info == nullptr) return std::nullopt;
    GdkPixbuf* pixbuf = gtk_icon_info_load_icon(info, &error);
    g_object_unref(info);
    if (pixbuf == nullptr) {
        g_clear_error(&error);
        return std::nullopt;
    }
    gchar* buffer = nullptr;
    gsize length = 0;
    const gboolean saved = gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &length, "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (!saved) {
        g_clear_error(&error);
        return std::nullopt;
    }
    std::vector<std::uint8_t> png(reinterpret_cast<const std::uint8_t*>(buffer),
                                  reinterpret_cast<const std::uint8_t*>(buffer) + length);
    g_free(buffer);
    return png;
}

class GtkIconRenderer final : public AppIconRenderer {
public:
    explicit GtkIconRenderer(MainThreadDispatch dispatch) : dispatch_(std::move(dispatch)) {}

    std::optional<std::vector<std::uint8_t>> render_png(std::string_view icon, int size) override {
        auto rendered = run_on_main_within(
            dispatch_, [icon = std::string(icon), size] { return render_on_main(icon, size); }, kRenderTimeout);
        if (!rendered) return std::nullopt;
        return std::move(*rendered);
    }

private:
    MainThreadDispatch dispatch_;
};

}  // namespace

std::shared_ptr<AppIconRenderer> make_gtk_icon_renderer(MainThreadDispatch dispatch) {
    return std::make_shared<GtkIconRenderer>(std::move(dispatch));
}

}  // namespace dovar::platform
