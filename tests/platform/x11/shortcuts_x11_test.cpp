// The X11 listener and key watcher in a real X server, driven by xdotool
// (XTest), which produces the same raw events as a keyboard.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "dovar/common/channel.hpp"
#include "dovar/dictation/hotkeys.hpp"
#include "dovar/platform/data_folder.hpp"
#include "dovar/platform/secret_store.hpp"
#include "dovar/platform/shortcuts.hpp"
#include "dovar/storage/keychain.hpp"
#include "dovar/storage/settings.hpp"
#include "dovar/storage/settings_testing.hpp"

// Last: Xlib's macros would hide our names.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace dovar::platform {
namespace {

using namespace std::chrono_literals;

// True only when the shell and xdotool exit with status 0. The arguments reach the shell unquoted,
// so callers pass plain words. A whole chord with its sleeps goes in one call, which returns after
// the last key is sent.
bool xdotool(const std::string& arguments) {
    const std::string command = "xdotool " + arguments + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

// xdotool presses the first key of a modifier's group along with the one it
// is asked for by name ("keydown Control_R" also presses Control_L); given a
// key code it sends that key alone, as a keyboard does. Turns the modifier
// names ("…_L", "…_R") after "keydown" and "keyup" into their codes; other
// names stay (a one-digit number would be read as a digit key).
std::string by_code(const std::string& keys) {
    // The connection serves only to look up key codes. Without a display the names go on
    // unchanged.
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return keys;
    std::string out;
    std::string word;
    bool key_follows = false;
    auto flush = [&] {
        // Two spaces in a row give an empty word, which must not clear key_follows.
        if (word.empty()) return;
        const bool modifier = word.ends_with("_L") || word.ends_with("_R");
        // key_follows still describes the previous word here and is updated only below. In
        // "keydown Control_R sleep 0.4" the first word sets it, Control_R is replaced by its code,
        // and "sleep" and "0.4" pass through.
        const KeySym sym = key_follows && modifier ? XStringToKeysym(word.c_str()) : NoSymbol;
        out += sym != NoSymbol ? std::to_string(XKeysymToKeycode(display, sym)) : word;
        key_follows = word == "keydown" || word == "keyup";
        word.clear();
    };
    // The added space flushes the last word, which would otherwise be lost. The result ends in a
    // blank that the shell ignores.
    for (char c : keys + " ") {
        if (c == ' ') {
            flush();
            out += ' ';
        } else {
            word += c;
        }
    }
    XCloseDisplay(display);
    return out;
}

bool press(const std::string& keys) { return xdotool(by_code(keys)); }

// One reported event with its id turned into text. The time is the one the event carries, so a
// late drain does not distort how long a key was held.
struct Seen {
    std::string name;
    ShortcutState state;
    MonotonicTime at;
};

// Everything the listener reports until 500 ms pass without an event.
std::vector<Seen> drain(Receiver<ShortcutEvent>& rx, const std::vector<std::pair<std::uint32_t, std::string>>& names) {
    std::vector<Seen> out;
    while (true) {
        // The deadline is set anew on each pass, so the 500 ms count from the latest event and not
        // from the start of the drain.
        auto e = rx.recv_until(std::chrono::steady_clock::now() + 500ms);
        if (!e) return out;
        // An id that was not registered stays "?" and makes the comparison fail instead of
        // vanishing from the list.
        std::string name = "?";
        for (const auto& [id, text] : names) {
            if (id == e->id) name = text;
        }
        out.push_back(Seen{name, e->state, e->at});
    }
}

std::vector<std::string> describe(const std::vector<Seen>& seen) {
    std::vector<std::string> out;
    for (const auto& s : seen) out.push_back(s.name + (s.state == ShortcutState::Pressed ? " down" : " up"));
    return out;
}

// Runs all cases through one listener, so a key left down or an event left in the channel by one
// case would show up in the next. Each key string therefore releases what it presses, and drain
// empties the channel.
TEST(ShortcutsX11, ListenerTable) {
    auto [tx, rx] = make_channel<ShortcutEvent>();
    // The listener gets this flag by address. Declared before the listener, it is destroyed after
    // it.
    std::atomic<bool> recording{false};
    auto listener = open_x11_shortcut_listener(channel_sink(tx), &recording);
    ASSERT_TRUE(listener) << listener.error().code;
    std::vector<std::pair<std::uint32_t, std::string>> names;
    // The order matters: the end of the test unregisters "Fn" and "Fn+Space" as names[0] and
    // names[1].
    for (std::string_view text : {"Fn", "Fn+Space", "Fn+Ctrl", "Escape"}) {
        auto id = (*listener)->register_shortcut(text);
        ASSERT_TRUE(id) << text;
        names.emplace_back(*id, text);
    }

    struct Case {
        std::string_view name;
        bool recording;
        std::string keys;  // xdotool arguments
        std::vector<std::string> expected;
        // The lower bound is inclusive, the upper one exclusive. They leave room around the
        // sleeps: a 400 ms hold passes from 350 ms up to just under 1000 ms.
        std::chrono::milliseconds min_held;  // release instant minus press instant
        std::chrono::milliseconds max_held;
    };
    // Right Ctrl stands for Fn. When space follows 50 ms later, only the chord is reported, with
    // no "Fn down" before it. With the recording flag set, nearly the same keys give plain Fn,
    // held for about three sleeps of 50 ms. In the two-Ctrl case the chord ends without a new "Fn
    // down", although Right Ctrl stays down for another 300 ms.
    const std::vector<Case> cases = {
        {"Right Ctrl held 400 ms", false, "keydown Control_R sleep 0.4 keyup Control_R",
         {"Fn down", "Fn up"}, 350ms, 1000ms},
        {"Right Ctrl then space within 100 ms", false,
         "keydown Control_R sleep 0.05 keydown space sleep 0.1 keyup space keyup Control_R",
         {"Fn+Space down", "Fn+Space up"}, 50ms, 1000ms},
        {"both Ctrl keys; the left one up first", false,
         "keydown Control_L keydown Control_R sleep 0.3 keyup Control_L sleep 0.3 keyup Control_R",
         {"Fn+Ctrl down", "Fn+Ctrl up"}, 250ms, 1000ms},
        {"an 80 ms tap", false, "keydown Control_R sleep 0.08 keyup Control_R",
         {"Fn down", "Fn up"}, 50ms, 190ms},
        {"Fn+Space while recording hands-free", true,
         "keydown Control_R sleep 0.05 keydown space sleep 0.05 keyup space sleep 0.05 keyup Control_R",
         {"Fn down", "Fn up"}, 100ms, 1000ms},
        {"Escape with Shift held while recording", true, "keydown Shift_L keydown Escape keyup Escape keyup Shift_L",
         {"Escape down", "Escape up"}, 0ms, 1000ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        // Set before any key is sent, so the whole chord is seen under the same flag.
        recording = c.recording;
        ASSERT_TRUE(press(c.keys));
        const auto seen = drain(rx, names);
        EXPECT_EQ(describe(seen), c.expected);
        // The comparison above does not stop the test, so this guards the indexing when events are
        // missing or extra.
        if (seen.size() == 2) {
            const auto held = seen[1].at - seen[0].at;
            EXPECT_GE(held, c.min_held);
            EXPECT_LT(held, c.max_held);
        }
    }

    // Unregistered: nothing more for Right Ctrl.
    (*listener)->unregister_shortcut(names[0].first);
    (*listener)->unregister_shortcut(names[1].first);
    // "Fn+Ctrl" and "Escape" are still registered, but neither matches Right Ctrl alone.
    ASSERT_TRUE(press("keydown Control_R sleep 0.3 keyup Control_R"));
    EXPECT_TRUE(drain(rx, names).empty());
}

TEST(ShortcutsX11, NoDisplayNoListener) {
    // Copied into a string because setenv may invalidate the pointer that getenv returned.
    const std::string display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
    ::setenv("DISPLAY", ":9999", 1);
    // Both are opened while DISPLAY names no server. The variable is put back before the first
    // assertion, so a failure cannot leave the wrong value behind.
    auto listener = open_x11_shortcut_listener([](const ShortcutEvent&) {});
    auto watcher = open_x11_key_watcher();
    ::setenv("DISPLAY", display.c_str(), 1);
    ASSERT_FALSE(listener);
    EXPECT_EQ(listener.error().code, "E-HOTKEY-01");
    EXPECT_FALSE(watcher);
}

class CaptureX11 : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (std::filesystem::temp_directory_path() / "dovar-x11-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so root_ may be taken from tmpl only after
        // this call.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
        set_data_folder(root_);
        install_secret_store(std::make_shared<MemorySecretStore>());
        storage::clear_key_cache();
        storage::publish_settings(storage::default_settings());
    }
    // The global settings, key cache, secret store and data folder are reset before the directory
    // is deleted. The error code keeps a failed delete from throwing.
    void TearDown() override {
        storage::testing::reset_settings_cell();
        storage::clear_key_cache();
        install_secret_store(nullptr);
        clear_data_folder();
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    std::filesystem::path root_;
};

TEST_F(CaptureX11, ShiftSuperKIsSaved) {
    // Tells the main thread that the watcher has been opened. Keys typed earlier would be missed.
    std::atomic<bool> watching{false};
    std::atomic<bool> cancel{false};
    std::vector<std::pair<std::string, std::string>> emitted;
    int finished = 0;
    dictation::CaptureContext context;
    context.make_watcher = [&]() {
        auto w = open_x11_key_watcher();
        // Set even if opening failed, so the waiting loop below ends either way.
        watching = true;
        return w;
    };
    context.cancel = &cancel;
    // The views are copied into strings because the pairs are read after the call has returned.
    context.emit = [&](std::string_view event, std::string_view payload) { emitted.emplace_back(event, payload); };
    context.on_finished = [&] { ++finished; };

    dictation::HotkeyCaptured result;
    // The capture blocks until it has a key or is cancelled, so it needs its own thread. The
    // result, the emitted events and the counter are read only after the join.
    std::thread capture([&] { result = dictation::capture_hotkey(dictation::HotkeySlot::Talk, context); });
    while (!watching) std::this_thread::sleep_for(5ms);
    const bool typed = press("keydown Shift_L sleep 0.05 keydown Super_L sleep 0.05 keydown k sleep 0.05 "
                               "keyup k keyup Super_L keyup Shift_L");
    // If the keys could not be sent, the capture would wait for them, so it is cancelled and the
    // join can return. The assertion comes after the join because leaving the test with a joinable
    // thread would terminate the process.
    cancel = !typed;
    capture.join();
    ASSERT_TRUE(typed);

    // Super is written as "Cmd", and the same text must appear in the result, the settings and the
    // event.
    EXPECT_EQ(result.hotkey, "Shift+Cmd+K");
    EXPECT_EQ(storage::get_current_settings().hotkey, "Shift+Cmd+K");
    ASSERT_EQ(emitted.size(), 1u);
    EXPECT_EQ(emitted[0].first, "hotkey-captured");
    EXPECT_EQ(emitted[0].second,
              R"({"action":"talk","hotkey":"Shift+Cmd+K","rejected":null,"usedBy":null,"overlap":false})");
    EXPECT_EQ(finished, 1);
}

}  // namespace
}  // namespace dovar::platform
