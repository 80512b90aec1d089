// A window for target detection: a GtkApplication publishing its id
// (--app-id ID), or a plain window with a WM_CLASS of its own (--class NAME).
// Prints "ready" once the window is mapped; runs until it is ended.

#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>

namespace {

gboolean on_mapped(GtkWidget*, GdkEvent*, gpointer) {
    std::puts("ready");
    std::fflush(stdout);
    return FALSE;
}

GtkWidget* show(GtkWidget* window) {
    gtk_window_set_default_size(GTK_WINDOW(window), 200, 60);
    g_signal_connect(window, "map-event", G_CALLBACK(on_mapped), nullptr);
    gtk_widget_show_all(window);
    return window;
}

void on_activate(GtkApplication* app, gpointer) { show(gtk_application_window_new(app)); }

}  // namespace

int main(int argc, char** argv) {
    const char* app_id = nullptr;
    const char* window_class = "app-id-target";
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--app-id") == 0) app_id = argv[i + 1];
        if (std::strcmp(argv[i], "--class") == 0) window_class = argv[i + 1];
    }
    if (app_id != nullptr) {
        GtkApplication* app = gtk_application_new(app_id, static_cast<GApplicationFlags>(0));
        g_signal_connect(app, "activate", G_CALLBACK(on_activate), nullptr);
        const int status = g_application_run(G_APPLICATION(app), 1, argv);
        g_object_unref(app);
        return status;
    }
    g_set_prgname(window_class);
    gtk_init(nullptr, nullptr);
    gdk_set_program_class(window_class);
    GtkWidget* window = show(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_main();
    return 0;
}
