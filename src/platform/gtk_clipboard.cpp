// The CLIPBOARD selection through GTK, always on the UI main thread.

#include <gtk/gtk.h>

#include <array>

#include "dovar/platform/clipboard.hpp"

namespace dovar::platform {

namespace {

constexpr std::chrono::milliseconds kReplyTimeout{2000};

// Targets that describe the selection rather than hold its content.
constexpr std::array<std::string_view, 7> kMetaTargets{"TARGETS", "TIMESTAMP", "MULTIPLE", "SAVE_TARGETS",
                                                       "DELETE", "INSERT_SELECTION", "INSERT_PROPERTY"};

bool is_meta_target(std::string_view name) {
    for (std::string_view meta : kMetaTargets)
        if (name == meta) return true;
    return false;
}

std::string atom_text(GdkAtom atom) {
    gchar* name = gdk_atom_name(atom);
    std::string text = name != nullptr ? name : "";
    g_free(name);
    return text;
}

GtkClipboard* general_clipboard() {
    if (gdk_display_get_default() == nullptr) return nullptr;
    return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
}

// ---- What we offer ----

enum : guint { kInfoText = 1u << 30, kInfoHtml, kInfoEmpty, kInfoHint };

struct TextOffer {
    std::string text;
    std::string html;
};

void text_get(GtkClipboard*, GtkSelectionData* data, guint info, gpointer user) {
    const auto* offer = static_cast<const TextOffer*>(user);
    switch (info) {
    case kInfoText:
        gtk_selection_data_set_text(data, offer->text.data(), static_cast<gint>(offer->text.size()));
        break;
    case kInfoHtml:
        gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8,
                               reinterpret_cast<const guchar*>(offer->html.data()),
                               static_cast<gint>(offer->html.size()));
        break;
    case kInfoEmpty:
        gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8, reinterpret_cast<const guchar*>(""), 0);
        break;
    case kInfoHint:
        gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8,
                               reinterpret_cast<const guchar*>(kPasswordManagerHintValue.data()),
                               static_cast<gint>(kPasswordManagerHintValue.size()));
        break;
    default: break;
    }
}

void text_clear(GtkClipboard*, gpointer user) { delete static_cast<TextOffer*>(user); }

bool offer_text(std::string text, std::optional<std::string> html, bool markers) {
    GtkClipboard* board = general_clipboard();
    if (board == nullptr) return false;
    GtkTargetList* list = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add_text_targets(list, kInfoText);
    if (html) gtk_target_list_add(list, gdk_atom_intern_static_string("text/html"), 0, kInfoHtml);
    if (markers) {
        gtk_target_list_add(list, gdk_atom_intern(std::string(kConcealedType).c_str(), FALSE), 0, kInfoEmpty);
        gtk_target_list_add(list, gdk_atom_intern(std::string(kTransientType).c_str(), FALSE), 0, kInfoEmpty);
        gtk_target_list_add(list, gdk_atom_intern(std::string(kPasswordManagerHint).c_str(), FALSE), 0, kInfoHint);
    }
    gint count = 0;
    GtkTargetEntry* entries = gtk_target_table_new_from_list(list, &count);
    gtk_target_list_unref(list);
    auto* offer = new TextOffer{std::move(text), html.value_or(std::string())};
    const gboolean ok = gtk_clipboard_set_with_data(board, entries, static_cast<guint>(count), text_get, text_clear,
                                                    offer);
    gtk_target_table_free(entries, count);
    if (!ok) delete offer;
    return ok != FALSE;
}

struct ItemsOffer {
    std::vector<ClipboardItem> items;
};

void items_get(GtkClipboard*, GtkSelectionData* data, guint info, gpointer user) {
    const auto* offer = static_cast<const ItemsOffer*>(user);
    if (info >= offer->items.size()) return;
    const ClipboardItem& item = offer->items[info];
    const GdkAtom type = item.type.empty() ? gtk_selection_data_get_target(data) : gdk_atom_intern(item.type.c_str(), FALSE);
    gtk_selection_data_set(data, type, item.format, item.data.data(), static_cast<gint>(item.data.size()));
}

void items_clear(GtkClipboard*, gpointer user) { delete static_cast<ItemsOffer*>(user); }

bool offer_items(std::vector<ClipboardItem> items) {
    GtkClipboard* board = general_clipboard();
    if (board == nullptr) return false;
    if (items.empty()) return true;
    std::vector<GtkTargetEntry> entries;
    entries.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        entries.push_back(GtkTargetEntry{const_cast<gchar*>(items[i].target.c_str()), 0, static_cast<guint>(i)});
    }
    auto* offer = new ItemsOffer{std::move(items)};  // the strings stay where they are
    const gboolean ok = gtk_clipboard_set_with_data(board, entries.data(), static_cast<guint>(entries.size()),
                                                    items_get, items_clear, offer);
    if (!ok) delete offer;
    return ok != FALSE;
}

// ---- What the clipboard holds ----

ClipboardSnapshot take_snapshot(std::size_t byte_limit) {
    ClipboardSnapshot snapshot;
    GtkClipboard* board = general_clipboard();
    if (board == nullptr) return snapshot;
    GdkAtom* atoms = nullptr;
    gint count = 0;
    if (!gtk_clipboard_wait_for_targets(board, &atoms, &count) || atoms == nullptr) return snapshot;
    std::vector<GdkAtom> content;
    for (gint i = 0; i < count; ++i) {
        std::string name = atom_text(atoms[i]);
        if (name.empty() || is_meta_target(name)) continue;
        snapshot.offered.push_back(std::move(name));
        content.push_back(atoms[i]);
    }
    const bool has_text = gtk_targets_include_text(atoms, count) != FALSE;
    g_free(atoms);
    if (has_text) {
        if (gchar* text = gtk_clipboard_wait_for_text(board)) {
            snapshot.text = std::string(text);
            g_free(text);
        }
    }
    std::size_t total = 0;
    bool over = false;
    for (std::size_t i = 0; i < content.size() && !over; ++i) {
        GtkSelectionData* data = gtk_clipboard_wait_for_contents(board, content[i]);
        if (data == nullptr) continue;
        const gint length = gtk_selection_data_get_length(data);
        if (length >= 0) {
            total += static_cast<std::size_t>(length);
            if (total > byte_limit) {
                over = true;
            } else {
                ClipboardItem item;
                item.target = snapshot.offered[i];
                const std::string type = atom_text(gtk_selection_data_get_data_type(data));
                if (type != item.target) item.type = type;
                item.format = gtk_selection_data_get_format(data);
                const guchar* bytes = gtk_selection_data_get_data(data);
                if (bytes != nullptr) item.data.assign(bytes, bytes + length);
                snapshot.items.push_back(std::move(item));
            }
        }
        gtk_selection_data_free(data);
    }
    if (over) snapshot.items.clear();
    return snapshot;
}

class GtkClipboardImpl final : public Clipboard {
public:
    explicit GtkClipboardImpl(MainThreadDispatch dispatch) : dispatch_(std::move(dispatch)) {}

    Status write_text(std::string_view text, bool markers) override {
        return placed(run_on_main_within(
            dispatch_, [t = std::string(text), markers]() mutable { return offer_text(std::move(t), std::nullopt, markers); },
            kReplyTimeout));
    }

    Status write_text_html(std::string_view text, std::string_view html) override {
        return placed(run_on_main_within(
            dispatch_,
            [t = std::string(text), h = std::string(html)]() mutable { return offer_text(std::move(t), std::move(h), true); },
            kReplyTimeout));
    }

    ClipboardSnapshot snapshot(std::size_t byte_limit) override {
        auto result = run_on_main_within(dispatch_, [byte_limit] { return take_snapshot(byte_limit); }, kReplyTimeout);
        return result ? std::move(*result) : ClipboardSnapshot{};
    }

    Status offer(std::vector<ClipboardItem> items) override {
        return placed(run_on_main_within(
            dispatch_, [i = std::move(items)]() mutable { return offer_items(std::move(i)); }, kReplyTimeout));
    }

private:
    static Status placed(std::optional<bool> ok) {
        if (!ok || !*ok) return std::unexpected(app_error(ErrorCode::E_INSERT_02));
        return {};
    }

    MainThreadDispatch dispatch_;
};

}  // namespace

std::shared_ptr<Clipboard> make_gtk_clipboard(MainThreadDispatch dispatch) {
    return std::make_shared<GtkClipboardImpl>(std::move(dispatch));
}

}  // namespace dovar::platform
