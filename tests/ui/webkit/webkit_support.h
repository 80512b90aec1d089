#pragma once
// What the WebKit checks share: the real shell and program in the test
// process, screenshots read through ImageMagick, and a window of the test
// process that drags files onto a page with xdotool.

#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dovar/shell/app.hpp"
#include "dovar/shell/frontend_assets.hpp"
#include "dovar/shell/gtk_shell.hpp"

namespace dovar::shell {

// The real shell of a check: an application id of its own, no hand-over to a
// running instance, termination signals left to the test.
inline std::shared_ptr<gtk::GtkShell> test_shell(std::string_view name, bool webgl = true) {
    gtk::GtkShellOptions options;
    options.application_id = "org.kelpwerk.dovar-voice." + std::string(name) + std::to_string(::getpid());
    options.single_instance = false;
    options.handle_termination_signals = false;
    options.webgl = webgl;
    return std::make_shared<gtk::GtkShell>(options);
}

// The program around that shell with the generated pages, never locked. The
// shell may end the process itself; a failed check must still fail it.
inline App test_app(const std::shared_ptr<gtk::GtkShell>& shell, const std::vector<std::string>& failures) {
    App app;
    app.make_shell = [shell] { return std::static_pointer_cast<platform::Shell>(shell); };
    app.frontend_assets = generated_frontend_assets();
    app.is_app_locked = [] { return false; };
    app.end_process = [&failures](int code) { std::_Exit(code != 0 ? code : failures.empty() ? 0 : 1); };
    return app;
}

inline bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

// What ImageMagick says of a screenshot for one format string, after `operations` (such as a crop).
inline std::string image_fact(const std::filesystem::path& png, const std::string& format,
                              const std::string& operations = {}) {
    const std::string command =
        "convert '" + png.string() + "' " + operations + " -format '" + format + "' info: 2>/dev/null";
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[64];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        ::pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// One pixel of a screenshot as "RRGGBB".
inline std::string pixel(const std::filesystem::path& png, int x, int y) {
    const std::string out = image_fact(png, "%[hex:p{" + std::to_string(x) + "," + std::to_string(y) + "}]");
    // ImageMagick may add the alpha channel.
    return out.size() > 6 ? out.substr(0, 6) : out;
}

// A drawn page has text, so many more colours than an empty window.
inline int colour_count(const std::filesystem::path& png) {
    const std::string out = image_fact(png, "%k");
    return out.empty() ? 0 : std::atoi(out.c_str());
}

// How many pixels of a screenshot show a colour rather than a grey (chroma above a tenth):
// stars, text and flat backgrounds have none, a drawn body of a graph has many.
inline int coloured_pixels(const std::filesystem::path& png) {
    const std::string out =
        image_fact(png, "%[fx:round(mean*w*h)]", "-colorspace HCL -channel G -separate +channel -threshold 10%");
    return out.empty() ? 0 : std::atoi(out.c_str());
}

// One rectangle of a screenshot as an image of its own.
inline bool crop(const std::filesystem::path& png, const std::filesystem::path& out, int x, int y, int width,
                 int height) {
    return run("convert '" + png.string() + "' -crop " + std::to_string(width) + "x" + std::to_string(height) + "+" +
               std::to_string(x) + "+" + std::to_string(y) + " +repage '" + out.string() + "'");
}

// A window of this process at the screen's top left that offers files by drag and drop.
struct DragSource {
    GtkWidget* window = nullptr;
    std::vector<std::string> uris;
};

inline void on_drag_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer user) {
    auto* s = static_cast<DragSource*>(user);
    std::vector<gchar*> list;
    for (auto& u : s->uris) list.push_back(u.data());
    list.push_back(nullptr);
    gtk_selection_data_set_uris(data, list.data());
}

// Call on the GTK main thread. The window lives as long as the process.
inline DragSource* make_drag_source(std::vector<std::string> uris) {
    auto* s = new DragSource{};
    s->uris = std::move(uris);
    s->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(s->window), "drag source");
    gtk_window_set_default_size(GTK_WINDOW(s->window), 120, 120);
    gtk_window_move(GTK_WINDOW(s->window), 0, 0);
    GtkWidget* box = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(s->window), box);
    GtkTargetEntry target{const_cast<gchar*>("text/uri-list"), 0, 0};
    gtk_drag_source_set(box, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
    g_signal_connect(box, "drag-data-get", G_CALLBACK(on_drag_data_get), s);
    gtk_widget_show_all(s->window);
    return s;
}

// Drags from the source window to a point of the screen in steps, as a hand would.
inline void drag_from_source_to(int x, int y) {
    (void)run("xdotool mousemove 60 60 mousedown 1 mousemove 70 70 mousemove 120 120 sleep 0.3");
    for (int step = 1; step <= 6; ++step) {
        (void)run("xdotool mousemove " + std::to_string(60 + (x - 60) * step / 6) + " " +
                  std::to_string(60 + (y - 60) * step / 6) + " sleep 0.1");
    }
    (void)run("xdotool sleep 0.3 mouseup 1");
}

// A file's URI as a drag offers it.
inline std::string file_uri(const std::filesystem::path& path) {
    char* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    std::string out = uri != nullptr ? uri : "";
    g_free(uri);
    return out;
}

}  // namespace dovar::shell
