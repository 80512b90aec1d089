/*
 * Drives the tray, pill and application menus against a fake shell that records tray updates,
 * window calls, emitted events and accelerators. The setters change a tray status that outlives a
 * single shell, and a change is pushed to the tray of the shell passed in. Clicks on a menu item
 * arrive as id strings at handle_menu_event, which runs a callback, brings the main window forward
 * or does nothing. Because the status, the interface language and the recording flag are shared by
 * the whole process, the fixture resets them around each test.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "dovar/common/texts.hpp"
#include "dovar/platform/shell_state.hpp"
#include "dovar/shell/menu.hpp"
#include "dovar/shell/tray.hpp"
#include "pill_fake_shell.h"

namespace dovar::shell {
namespace {

using platform::MenuItem;
using platform::MenuItemKind;
using testing_support::FakeShell;

// Back to an empty status without touching a tray.
void clear_tray_status() {
    // The status is not held by the shell, so a throwaway one is enough to reset it, and the
    // update count of the fixture's shell stays untouched.
    FakeShell none;
    set_tray_dictation_status(none, false, std::nullopt);
    set_tray_download_status(none, std::nullopt);
}

// Gives each test an English tray that starts from an empty status. The reset runs on both sides,
// so a test neither inherits leftovers nor passes its own on.
class shell_tray_menu : public ::testing::Test {
protected:
    void SetUp() override {
        // Status and language are set before create_tray, so that nothing left by an earlier test
        // can show up in the new tray.
        clear_tray_status();
        set_ui_language("en");
        ASSERT_TRUE(create_tray(shell));
    }
    void TearDown() override {
        clear_tray_status();
        set_ui_language("en");
        // This flag is global as well. Left set, it would turn a later "quit" into a confirmation
        // request wherever no dictation_active override is given.
        platform::recording_active = false;
    }
    FakeShell shell;
};

// Labels of a menu, separators as "-", disabled items in brackets.
std::vector<std::string> labels(const std::vector<MenuItem>& items) {
    // One string for each item keeps the order comparable too: a disabled "Processing: On this
    // device" comes out as "[Processing: On this device]".
    std::vector<std::string> out;
    for (const MenuItem& m : items) {
        if (m.kind == MenuItemKind::Separator) {
            out.push_back("-");
        } else {
            out.push_back(m.enabled ? m.label : "[" + m.label + "]");
        }
    }
    return out;
}

// Same walk as labels, but over the ids, which do not depend on the language. Separators again
// become "-", and the enabled state is not shown.
std::vector<std::string> ids(const std::vector<MenuItem>& items) {
    std::vector<std::string> out;
    for (const MenuItem& m : items) out.push_back(m.kind == MenuItemKind::Separator ? "-" : m.id);
    return out;
}

TEST_F(shell_tray_menu, the_tray_starts_idle_with_its_menu) {
    ASSERT_TRUE(shell.tray);
    EXPECT_EQ(shell.tray->id, "dovar-tray");
    EXPECT_EQ(shell.tray->image, platform::TrayImage::Idle);
    EXPECT_EQ(shell.tray->tooltip, "Dovar Ziror");
    // The title is optional: no title at all is a different state from an empty one, which the
    // precedence test relies on.
    EXPECT_FALSE(shell.tray->title);
    EXPECT_EQ(ids(shell.tray->menu),
              (std::vector<std::string>{"toggle-recording", "-", "open-main", "open-settings", "-", "mode", "-", "quit",
                                        "open-diagnostics", "open-privacy", "-", "uninstall"}));
}

TEST_F(shell_tray_menu, menu_labels_in_english_and_german) {
    // The menu is built afresh by each call in the language current at that moment, so switching
    // the language needs no tray refresh before the next comparison.
    EXPECT_EQ(labels(build_tray_menu(false)),
              (std::vector<std::string>{"Start recording", "-", "Open Dovar Ziror", "Settings…", "-",
                                        "[Processing: On this device]", "-", "Quit Dovar Ziror", "Open diagnostics",
                                        "Privacy", "-", "Uninstall Dovar Ziror …"}));
    EXPECT_EQ(build_tray_menu(true)[0].label, "Stop recording");
    set_ui_language("de");
    EXPECT_EQ(labels(build_tray_menu(false)),
              (std::vector<std::string>{"Aufnahme starten", "-", "Dovar Ziror öffnen", "Einstellungen …", "-",
                                        "[Verarbeitung: Auf diesem Gerät]", "-", "Dovar Ziror beenden",
                                        "Diagnose öffnen", "Datenschutz", "-", "Dovar Ziror deinstallieren …"}));
    EXPECT_EQ(build_tray_menu(true)[0].label, "Aufnahme beenden");

    // The argument is the current anchor. It decides which position carries the check mark, not
    // which positions are offered.
    const auto pill = build_pill_menu("top-right");
    // Stops the test here on a wrong size, since the lines below index both entries.
    ASSERT_EQ(pill.size(), 2u);
    EXPECT_EQ(pill[0].kind, MenuItemKind::Submenu);
    EXPECT_EQ(pill[0].label, "Position");
    EXPECT_EQ(labels(pill[0].children), (std::vector<std::string>{"Unten Mitte", "Unten links", "Unten rechts",
                                                                  "Oben links", "Oben Mitte", "Oben rechts"}));
    EXPECT_EQ(pill[1], MenuItem::item("open-main", "Dovar Ziror öffnen"));
    set_ui_language("en");
    const auto en = build_pill_menu("top-right");
    EXPECT_EQ(labels(en[0].children), (std::vector<std::string>{"Bottom centre", "Bottom left", "Bottom right",
                                                                "Top left", "Top centre", "Top right"}));
    // The part after "anchor:" is the name handed to save_anchor when the item is chosen, so
    // "anchor:top-right" saves "top-right".
    EXPECT_EQ(ids(en[0].children),
              (std::vector<std::string>{"anchor:bottom-center", "anchor:bottom-left", "anchor:bottom-right",
                                        "anchor:top-left", "anchor:top-center", "anchor:top-right"}));
    // Exactly the entry matching the argument may be checked; the other five must be unchecked
    // check items, not plain ones.
    for (const MenuItem& m : en[0].children) {
        EXPECT_EQ(m.kind, MenuItemKind::Check);
        EXPECT_EQ(m.checked, m.id == "anchor:top-right") << m.id;
    }
}

TEST_F(shell_tray_menu, dictation_text_takes_precedence_over_the_download) {
    // The setters return whether the status changed. The tooltip is the program name, a space and
    // the text in force, here "Dovar Ziror ↓ 42 %".
    EXPECT_TRUE(set_tray_download_status(shell, "↓ 42 %"));
    EXPECT_EQ(shell.tray->title, "↓ 42 %");
    EXPECT_EQ(shell.tray->tooltip, "Dovar Ziror ↓ 42 %");

    // The download text is only covered, not dropped. One call changes title, image and the label
    // of the first menu item together.
    EXPECT_TRUE(set_tray_dictation_status(shell, true, "● 0:03"));
    EXPECT_EQ(shell.tray->title, "● 0:03");
    EXPECT_EQ(shell.tray->image, platform::TrayImage::Recording);
    EXPECT_EQ(shell.tray->menu[0].id, "toggle-recording");
    EXPECT_EQ(shell.tray->menu[0].label, "Stop recording");

    // Present but empty still hides the download.
    EXPECT_TRUE(set_tray_dictation_status(shell, true, ""));
    EXPECT_EQ(shell.tray->title, "");
    // The trailing space is expected: the empty text is present, so it is still joined to the name
    // with a space.
    EXPECT_EQ(shell.tray->tooltip, "Dovar Ziror ");

    // Removing the dictation text uncovers the download text set at the start, without it being
    // sent again.
    EXPECT_TRUE(set_tray_dictation_status(shell, false, std::nullopt));
    EXPECT_EQ(shell.tray->title, "↓ 42 %");
    EXPECT_EQ(shell.tray->image, platform::TrayImage::Idle);
    EXPECT_EQ(shell.tray->menu[0].label, "Start recording");

    EXPECT_TRUE(set_tray_download_status(shell, std::nullopt));
    EXPECT_FALSE(shell.tray->title);
    EXPECT_EQ(shell.tray->tooltip, "Dovar Ziror");
}

TEST_F(shell_tray_menu, the_tray_refreshes_only_on_a_change) {
    EXPECT_TRUE(set_tray_dictation_status(shell, true, "● 0:01"));
    // Creating the tray does not count as an update, so the first real change brings the counter
    // to 1.
    EXPECT_EQ(shell.tray_updates, 1);
    EXPECT_FALSE(set_tray_dictation_status(shell, true, "● 0:01"));
    EXPECT_FALSE(set_tray_download_status(shell, std::nullopt));
    EXPECT_EQ(shell.tray_updates, 1);
    // The flag alone is a change, and so is "" against none.
    EXPECT_TRUE(set_tray_recording(shell, false, "● 0:01"));
    EXPECT_TRUE(set_tray_recording(shell, false, ""));
    EXPECT_TRUE(set_tray_recording(shell, false, std::nullopt));
    // One update from the first call plus one for each of the three changes above: flag to false,
    // text to "", text to none. The two repeated values added nothing.
    EXPECT_EQ(shell.tray_updates, 4);
}

TEST_F(shell_tray_menu, without_a_tray_host_nothing_is_sent_but_the_status_is_kept) {
    // The setter still answers true here, because its result tells about the status and not about
    // whether a tray was reached.
    shell.tray_host = false;
    EXPECT_TRUE(set_tray_download_status(shell, "↓ 1 %"));
    EXPECT_EQ(shell.tray_updates, 0);
    EXPECT_EQ(tray_status().download_text, "↓ 1 %");
    shell.tray_host = true;
    // With the host back, an explicit refresh is what brings the stored text to the tray; no
    // setter is called again.
    refresh_tray(shell);
    EXPECT_EQ(shell.tray->title, "↓ 1 %");
}

TEST_F(shell_tray_menu, writers_on_several_threads_end_with_the_last_values) {
    std::vector<std::thread> writers;
    FakeShell none;  // refreshes from other threads go to a shell without a tray
    none.tray_host = false;
    // Threads 0 and 2 write the dictation status, 1 and 3 the download text. Each runs through 0
    // to 199 in order, so whichever thread of a pair finishes last, its final write is number 199.
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([t, &none] {
            for (int i = 0; i < 200; ++i) {
                if (t % 2 == 0) {
                    set_tray_dictation_status(none, i % 2 == 0, "● " + std::to_string(i));
                } else {
                    set_tray_download_status(none, "↓ " + std::to_string(i));
                }
            }
        });
    }
    // All writers must be joined before the status is read, and before none, which they hold by
    // reference, goes out of scope.
    for (auto& w : writers) w.join();
    const TrayStatus s = tray_status();
    EXPECT_EQ(s.dictation_text, "● 199");
    // The flag belongs to the same final write as the text: 199 % 2 == 0 is false.
    EXPECT_FALSE(s.recording);
    EXPECT_EQ(s.download_text, "↓ 199");
}

TEST_F(shell_tray_menu, only_a_left_double_click_or_the_secondary_activation_shows_main) {
    using platform::MouseButton;
    using platform::TrayEvent;
    using platform::TrayEventKind;
    shell.windows.emplace("main", false);
    struct Case {
        TrayEvent event;
        bool shows;
    };
    // Kind and button count together: a double click needs the left button, while a single left
    // click or mere pointer movement must not bring the window up.
    const Case cases[] = {
        {{TrayEventKind::DoubleClick, MouseButton::Left}, true},
        {{TrayEventKind::SecondaryActivate, MouseButton::Middle}, true},
        {{TrayEventKind::DoubleClick, MouseButton::Right}, false},
        {{TrayEventKind::Click, MouseButton::Left}, false},
        {{TrayEventKind::Click, MouseButton::Middle}, false},
        {{TrayEventKind::Enter, MouseButton::Left}, false},
        {{TrayEventKind::Move, MouseButton::Left}, false},
        {{TrayEventKind::Leave, MouseButton::Left}, false},
    };
    for (const Case& c : cases) {
        // Without clearing, the calls of an earlier row would make each later one look as if it
        // had shown the window.
        shell.calls.clear();
        shell.tray_handler(shell, c.event);
        EXPECT_EQ(!shell.calls.empty(), c.shows) << static_cast<int>(c.event.kind);
    }
    EXPECT_EQ(shell.calls, (std::vector<std::string>{}));
    shell.tray_handler(shell, {TrayEventKind::DoubleClick, MouseButton::Left});
    // The order matters too: the window is shown, then unminimized, then focused.
    EXPECT_EQ(shell.calls, (std::vector<std::string>{"show:main", "unminimize:main", "focus:main"}));
}

TEST_F(shell_tray_menu, the_app_menu_is_three_key_combinations_and_three_submenus) {
    ASSERT_TRUE(build_app_menu(shell));
    using A = platform::Accelerator;
    // The first two accelerators send the same ids as the menu items, so they take the same path
    // as a click. The third closes the window "main" directly and involves no menu event.
    EXPECT_EQ(shell.accelerators,
              (std::vector<A>{{"<Primary>comma", A::Action::MenuEvent, "open-settings"},
                              {"<Primary>q", A::Action::MenuEvent, "quit"},
                              {"<Primary>w", A::Action::CloseWindow, "main"}}));
    // Submenu labels, then each submenu's ids ("" for a separator).
    std::vector<std::string> titles;
    // This local hides the helper function of the same name, so separators appear here with their
    // own empty id and not as "-".
    std::vector<std::vector<std::string>> ids;
    for (const platform::MenuItem& submenu : app_menu_items()) {
        titles.push_back(submenu.label);
        ids.emplace_back();
        for (const platform::MenuItem& item : submenu.children) ids.back().push_back(item.id);
    }
    EXPECT_EQ(titles, (std::vector<std::string>{"Dovar Ziror", tr("native.appmenu.edit"), tr("native.appmenu.window")}));
    EXPECT_EQ(ids, (std::vector<std::vector<std::string>>{
                       {"standard:about", "", "open-settings", "", "quit"},
                       {"standard:undo", "standard:redo", "", "standard:cut", "standard:copy", "standard:paste",
                        "standard:select-all"},
                       {"standard:minimize", "standard:close"}}));
}

// ---- handle_menu_event ------------------------------------------------------------------

class shell_tray_menu_events : public shell_tray_menu {
protected:
    void SetUp() override {
        shell_tray_menu::SetUp();
        shell.windows.emplace("main", false);
        // The callbacks capture the fixture and read recording and fail_save when called, so a
        // test can flip either one after SetUp.
        actions.dictation_active = [this] { return recording; };
        actions.toggle_recording = [this] { log.push_back("toggle"); };
        actions.quit = [this](platform::Shell&) { log.push_back("quit"); };
        actions.request_uninstall_view = [this](platform::Shell&) { log.push_back("uninstall"); };
        actions.place_pill = [this](platform::Shell&) { log.push_back("place"); };
        actions.save_anchor = [this](std::string_view a) -> Status {
            // The attempt is logged before the failure is returned, so a failed save is still
            // visible in the log.
            log.push_back("save " + std::string(a));
            if (fail_save) return fail(ErrorCode::E_APP_02, "full");
            return {};
        };
    }
    MenuActions actions;
    std::vector<std::string> log;
    bool recording = false;
    bool fail_save = false;
};

// Ids must match completely: a trailing space, another letter case, an empty anchor or an unknown
// one such as "middle" leads to no callback, event or window call. The same holds for "mode", the
// id of the disabled processing line.
TEST_F(shell_tray_menu_events, each_item_by_its_exact_id) {
    using E = FakeShell::Emitted;
    struct Case {
        std::string_view id;
        std::vector<std::string> log;
        std::vector<E> emitted;
        bool shows;
    };
    const Case cases[] = {
        {"quit", {"quit"}, {}, false},
        {"open-main", {}, {}, true},
        {"open-settings", {}, {{"", "navigate", "\"settings\""}}, true},
        {"open-diagnostics", {}, {{"", "navigate", "\"diagnostics\""}}, true},
        {"open-privacy", {}, {{"", "navigate", "\"privacy\""}}, true},
        {"toggle-recording", {"toggle"}, {}, false},
        {"uninstall", {"uninstall"}, {}, false},
        {"anchor:top-right", {"save top-right", "place"}, {}, false},
        {"anchor:bottom-center", {"save bottom-center", "place"}, {}, false},
        {"anchor:", {}, {}, false},
        {"anchor:middle", {}, {}, false},
        {"anchor:top-right ", {}, {}, false},
        {"anchor:Top-right", {}, {}, false},
        {"mode", {}, {}, false},
        {"Quit", {}, {}, false},
        {"open-settings ", {}, {}, false},
        {"", {}, {}, false},
    };
    for (const Case& c : cases) {
        // The log, the events and the window calls add up over calls, so all three are emptied
        // before each id.
        log.clear();
        shell.emitted.clear();
        shell.calls.clear();
        handle_menu_event(shell, c.id, actions);
        EXPECT_EQ(log, c.log) << c.id;
        EXPECT_EQ(shell.emitted, c.emitted) << c.id;
        // Shown (and the event sent) only after the window came forward.
        EXPECT_EQ(shell.calls.empty(), !c.shows) << c.id;
        if (c.shows) EXPECT_EQ(shell.calls.front(), "show:main");
    }
}

TEST_F(shell_tray_menu_events, quit_while_recording_asks_the_front_end_first) {
    recording = true;
    handle_menu_event(shell, "quit", actions);
    // An empty log shows that the quit callback was held back; main comes forward and receives
    // "quit-confirm" instead.
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(shell.calls, (std::vector<std::string>{"show:main", "unminimize:main", "focus:main"}));
    EXPECT_EQ(shell.emitted, (std::vector<FakeShell::Emitted>{{"", "quit-confirm", "null"}}));

    // Without an override the program's recording flag decides.
    actions.dictation_active = nullptr;
    platform::recording_active = true;
    shell.emitted.clear();
    handle_menu_event(shell, "quit", actions);
    EXPECT_TRUE(log.empty());
    platform::recording_active = false;
    // Same id and actions as before, only the flag is lowered, and now the quit callback runs at
    // once.
    handle_menu_event(shell, "quit", actions);
    EXPECT_EQ(log, (std::vector<std::string>{"quit"}));
}

TEST_F(shell_tray_menu_events, a_failed_anchor_save_still_places_the_pill) {
    fail_save = true;
    handle_menu_event(shell, "anchor:top-left", actions);
    // The pill is placed after the save attempt whatever its result, so the error must not end the
    // handling early.
    EXPECT_EQ(log, (std::vector<std::string>{"save top-left", "place"}));
}

TEST_F(shell_tray_menu_events, empty_actions_do_nothing_and_never_fail) {
    // Only dictation_active is filled, and it answers false so that "quit" heads for its empty
    // callback and not for the confirmation. Each empty callback must be skipped, since calling an
    // empty std::function throws.
    const MenuActions none{.dictation_active = [] { return false; }};
    for (std::string_view id : {"quit", "toggle-recording", "uninstall", "mode"}) handle_menu_event(shell, id, none);
    EXPECT_TRUE(shell.emitted.empty());
    EXPECT_TRUE(shell.calls.empty());
}

}  // namespace
}  // namespace dovar::shell
