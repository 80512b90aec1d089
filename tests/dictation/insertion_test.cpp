/*
 * Drives insert_into_focused_app and capture_selection against fake applications, an in-memory
 * clipboard, fake keystrokes and a fake clock, all handed over through one InsertionEnv. A
 * successful insertion puts the text on the clipboard under markers, presses the paste shortcut,
 * compares the field's character count and puts the earlier items back. The cases pin which step a
 * failure stops at, because that decides whether the user finds the earlier clipboard or the
 * dictated text afterwards. The two InsertionTarget tests cover naming the application in front,
 * and need no clipboard or keys.
 */
#include "dovar/dictation/insertion.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dovar/common/texts.hpp"

namespace dovar::dictation {
namespace {

using namespace std::chrono_literals;
using platform::ClipboardItem;
using platform::FocusedElement;
using platform::FocusedElementState;
using platform::WindowClass;
using Press = platform::FakeKeystrokes::Press;

constexpr std::string_view kPlain = "text/plain;charset=utf-8";

// The size decides how the clipboard is saved: 64 bytes come back after a paste, while an item as
// large as kClipboardSaveLimit is dropped and only the text returns.
ClipboardItem image_item(std::size_t size) {
    ClipboardItem item;
    item.target = "image/png";
    item.data.assign(size, 0x89);
    return item;
}

// A focused application with a text field whose character count grows by
// what a paste would bring, a clipboard with the user's earlier text and an
// image, and time that only moves when the insertion sleeps.
class Insertion : public ::testing::Test {
protected:
    void SetUp() override {
        // Error messages are compared with tr(), so the language has to be fixed before a test
        // runs.
        set_ui_language("en");
        apps.set_focused(100, "gedit", WindowClass{"gedit", "Gedit"});
        apps.set_char_count(10);
        earlier = {platform::text_item(kPlain, "earlier"), image_item(64)};
        board.set_items(earlier);
        keys.on_press([this](const Press& press) {
            // Runs during the press, while the clipboard still holds the dictated text: "hello"
            // takes the field from 10 to 15. With lands off the count stays put, which the
            // insertion must notice.
            if (press.character == 'v' && lands) apps.add_chars(static_cast<std::int64_t>(board.text()->size()));
        });
        // The environment holds addresses, so a test can change a fake in place, or point one
        // entry at a fresh fake and keep the rest.
        env.apps = &apps;
        env.clipboard = &board;
        env.keys = &keys;
        env.clock = &clock;
        // Never blocks. The clock must advance together with the sum, or a wait that compares
        // clock readings would not reach its end.
        env.sleep = [this](std::chrono::milliseconds d) {
            slept += d;
            clock.advance(d);
        };
    }

    // Without a target there is no process to bring to the front, so whatever has the focus
    // receives the text.
    Result<InsertionReport> insert(std::string_view text, std::optional<std::int32_t> target = std::nullopt) {
        return insert_into_focused_app(text, target, env);
    }

    platform::FakeFocusedApps apps;
    platform::MemoryClipboard board;
    platform::FakeKeystrokes keys;
    FakeClock clock;
    InsertionEnv env;
    // Kept apart from the board, so a test can compare the whole clipboard with it after a
    // restore.
    std::vector<ClipboardItem> earlier;
    std::chrono::milliseconds slept{0};
    bool lands = true;  // the paste reaches the field
};

TEST_F(Insertion, PastesWithControlVAndPutsEveryEarlierTargetBack) {
    auto report = insert("hello");
    ASSERT_TRUE(report) << debug_string(report.error());
    EXPECT_EQ(*report, (InsertionReport{.reactivated = false, .verified = true}));
    // Exactly one press, and without shift because gedit does not count as a terminal.
    EXPECT_EQ(keys.presses(), (std::vector<Press>{{'v', false}}));
    EXPECT_EQ(board.items(), earlier);  // the image too, not only the text
    // The waits of one complete insertion without reactivation; the reactivation cases add their
    // own time to this figure.
    EXPECT_EQ(slept, 290ms);
    EXPECT_EQ(apps.focused_char_count(), 15);
}

// Without permission to send keys the text must still reach the user, so it stays on the clipboard
// for pasting by hand, marked so that clipboard managers can leave it out.
TEST_F(Insertion, UntrustedLeavesTheMarkedTextOnTheClipboard) {
    keys.set_trusted(false);
    auto report = insert("hello");
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().code, "E-INSERT-01");
    EXPECT_EQ(board.text(), "hello");
    for (std::string_view marker : {platform::kConcealedType, platform::kTransientType, platform::kPasswordManagerHint})
        EXPECT_TRUE(board.has_target(marker)) << marker;
    EXPECT_TRUE(keys.presses().empty());

    // When even that write fails there is nothing left to paste by hand, and the code changes from
    // 01 to 02.
    board.fail_writes(true);
    report = insert("hello");
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().code, "E-INSERT-02");
}

// The requested process is 42. With 7 in front it is activated once, and the insertion waits for
// the focus to change before it touches the clipboard.
TEST_F(Insertion, ReactivationOfTheTarget) {
    struct Case {
        const char* name;
        std::int32_t focused;
        bool accepted;
        bool focuses;
        std::optional<bool> reactivated;  // none: E-INSERT-03
        std::size_t activations;
        std::chrono::milliseconds waited;
    };
    // Brought back costs 60 ms until the focus is seen plus the usual 290 ms, 350 ms in all. A
    // target that accepts but never comes forward is given up after 300 ms, and a refused
    // activation ends at once with no wait.
    const Case cases[] = {
        {"already in front", 42, true, true, false, 0, 290ms},
        {"brought back", 7, true, true, true, 1, 60ms + 290ms},
        {"never comes to the front", 7, true, false, std::nullopt, 1, 300ms},
        {"activation refused", 7, false, false, std::nullopt, 1, 0ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::FakeFocusedApps fresh;
        fresh.set_focused(c.focused, "gedit");
        fresh.set_activation(c.accepted, c.focuses);
        env.apps = &fresh;
        board.set_items(earlier);
        // Read after set_items, so only writes made by the insertion can change the count.
        const int writes = board.writes();
        // The sum runs on through the whole fixture, so without this the second case would also
        // contain the first one's 290 ms.
        slept = 0ms;

        auto report = insert("hello", 42);
        EXPECT_EQ(fresh.activations().size(), c.activations);
        EXPECT_EQ(slept, c.waited);
        // Tests whether a value is present, not whether it is true: "already in front" expects
        // false and still belongs in this branch.
        if (c.reactivated) {
            ASSERT_TRUE(report) << debug_string(report.error());
            EXPECT_EQ(report->reactivated, *c.reactivated);
        } else {
            ASSERT_FALSE(report);
            EXPECT_EQ(report.error().code, "E-INSERT-03");
            // The count catches what comparing the items cannot: a write that was put back
            // afterwards.
            EXPECT_EQ(board.writes(), writes);  // clipboard untouched
            EXPECT_EQ(board.items(), earlier);
        }
    }
    EXPECT_EQ(keys.presses().size(), 2u);  // only the two that came to the front were pasted into
}

// Not knowing the element is no reason to refuse, but knowing that there is no text field is.
// Unavailable and Error therefore paste, while NoElement and a found element without a role do
// not.
TEST_F(Insertion, FocusedElementDecidesWhetherToPaste) {
    struct Case {
        FocusedElementState state;
        std::optional<std::string> role;
        bool settable;
        bool accepted;
    };
    // A text field and a web area pass by role alone. A button passes only when its selected text
    // range can be set, so that property outweighs an unsuitable role.
    const Case cases[] = {
        {FocusedElementState::Unavailable, std::nullopt, false, true},  // X11: no element tree
        {FocusedElementState::Error, std::nullopt, false, true},
        {FocusedElementState::NoElement, std::nullopt, false, false},
        {FocusedElementState::Found, std::nullopt, false, false},
        {FocusedElementState::Found, "AXTextField", false, true},
        {FocusedElementState::Found, "AXButton", false, false},
        {FocusedElementState::Found, "AXButton", true, true},
        {FocusedElementState::Found, "AXWebArea", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.role.value_or("no role") + " state " + std::to_string(static_cast<int>(c.state)));
        FocusedElement element;
        element.state = c.state;
        element.role = c.role;
        element.selected_text_range_settable = c.settable;
        apps.set_element(element);
        auto report = insert("hello");
        EXPECT_EQ(report.has_value(), c.accepted);
        if (!report) {
            EXPECT_EQ(report.error().code, "E-INSERT-03");
        }
    }
}

TEST_F(Insertion, LengthLimitCountsCharactersAfterTrailingLineBreaks) {
    const auto repeat = [](std::size_t n) {
        std::string s;
        for (std::size_t i = 0; i < n; ++i) s += "\xC3\xA9";  // two bytes, one character
        return s;
    };
    // 20000 characters are 40000 bytes here, so a limit that counted bytes would refuse this text.
    EXPECT_TRUE(insert(repeat(20000)));
    // The three trailing break characters would make 20003, so they have to be removed before
    // counting.
    EXPECT_TRUE(insert(repeat(20000) + "\n\r\n"));

    auto refused = insert(repeat(20001));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "E-INSERT-03");
    EXPECT_EQ(refused.error().message, tr("native.insert.too_long"));

    // The same overlong text in a terminal gets the terminal message, not the one about length.
    apps.set_focused(100, "Terminal");
    refused = insert(repeat(20001));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, tr("native.insert.terminal"));
    EXPECT_EQ(board.items(), earlier);  // refusals never touch the clipboard
}

// A line break inside the text could run a command at the prompt, so terminals refuse it together
// with control characters such as escape and delete. A trailing break is only stripped, and the
// rest is pasted.
TEST_F(Insertion, TerminalsGetOneSafeLineThroughControlShiftV) {
    struct Case {
        const char* name;
        // A terminal is recognised by this title, by the window class, or by the element
        // description when the title is exactly "Code".
        std::optional<std::string> title;
        std::optional<WindowClass> window_class;
        std::optional<std::string> element_description;
        std::string text;
        bool inserted;
        // Only read for cases that are inserted, since a refused one presses nothing.
        bool shift;
    };
    // "ls -la\n" arrives as "ls -la" with shift held. The Unicode separators U+2028 and U+0085
    // count as breaks just like \r, while a tab passes. The last three rows show that the same
    // breaks are fine outside a terminal, where the shortcut has no shift.
    const Case cases[] = {
        {"one line and its break", "Terminal", std::nullopt, std::nullopt, "ls -la\n", true, true},
        {"two lines", "iTerm2", std::nullopt, std::nullopt, "echo a\necho b", false, true},
        {"carriage return", " kitty ", std::nullopt, std::nullopt, "a\rb", false, true},
        {"escape ends bracketed paste", "XTerm", WindowClass{"xterm", "XTerm"}, std::nullopt, "a\x1b[201~b", false, true},
        {"by instance", "Gnome-terminal", WindowClass{"gnome-terminal-server", "Gnome-terminal"}, std::nullopt, "a\x7f", false, true},
        {"line separator", std::nullopt, WindowClass{"foot", "foot"}, std::nullopt, "a\u2028b", false, true},
        {"next line", std::nullopt, WindowClass{"konsole", "konsole"}, std::nullopt, "a\u0085b", false, true},
        {"tab is fine", std::nullopt, WindowClass{"xterm", "XTerm"}, std::nullopt, "a\tb", true, true},
        {"editor's terminal", "Code", std::nullopt, "Terminal 1", "a\nb", false, true},
        {"editor pane", "Code", std::nullopt, "Editor", "a\nb", true, false},
        {"editor title is exact", "code", std::nullopt, "Terminal 1", "a\nb", true, false},
        {"not a terminal", "Gedit", WindowClass{"gedit", "Gedit"}, std::nullopt, "a\nb\x1b", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::FakeFocusedApps fresh;
        fresh.set_focused(100, c.title, c.window_class);
        // Only the editor rows describe an element; the others leave the fake's default, so title
        // and class decide alone.
        if (c.element_description) {
            FocusedElement element;
            element.state = FocusedElementState::Found;
            element.role = "AXTextArea";
            element.description = c.element_description;
            fresh.set_element(element);
        }
        env.apps = &fresh;
        platform::FakeKeystrokes fresh_keys;
        std::string pasted;
        // The clipboard has to be read at the moment of the press, because the earlier items are
        // back on it once insert returns.
        fresh_keys.on_press([&](const Press&) { pasted = board.text().value_or(""); });
        env.keys = &fresh_keys;

        auto report = insert(c.text);
        EXPECT_EQ(report.has_value(), c.inserted);
        if (c.inserted) {
            ASSERT_EQ(fresh_keys.presses().size(), 1u);
            EXPECT_EQ(fresh_keys.presses()[0], (Press{'v', c.shift}));
            EXPECT_EQ(pasted, std::string(strip_trailing_line_breaks(c.text)));
        } else {
            EXPECT_EQ(report.error().code, "E-INSERT-03");
            EXPECT_EQ(report.error().message, tr("native.insert.terminal"));
            EXPECT_TRUE(fresh_keys.presses().empty());
        }
    }
}

// The restored text must stay hidden from clipboard managers if it was hidden before, and must not
// become hidden merely because the dictated text was. One marker beforehand is enough to bring
// back both of those checked here.
TEST_F(Insertion, RestoreKeepsTheConcealedMarkerOnlyWhenItWasThere) {
    // Above the save limit only the text is kept; markers follow the old state.
    const ClipboardItem big = image_item(platform::kClipboardSaveLimit);
    struct Case {
        const char* name;
        std::vector<ClipboardItem> before;
        bool concealed_after;
    };
    const Case cases[] = {
        {"plain text", {platform::text_item(kPlain, "earlier"), big}, false},
        {"concealed by hint", {platform::text_item(kPlain, "earlier"), big,
                               platform::text_item(platform::kPasswordManagerHint, "secret")}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        board.set_items(c.before);
        ASSERT_TRUE(insert("hello"));
        EXPECT_EQ(board.text(), "earlier");
        EXPECT_FALSE(board.has_target("image/png"));
        EXPECT_EQ(board.has_target(platform::kConcealedType), c.concealed_after);
        EXPECT_EQ(board.has_target(platform::kPasswordManagerHint), c.concealed_after);
    }

    // With nothing to restore, clearing the clipboard would only take the text away from the user.
    board.set_items({});  // nothing before: the dictated text stays, marked
    ASSERT_TRUE(insert("hello"));
    EXPECT_EQ(board.text(), "hello");
    EXPECT_TRUE(board.has_target(platform::kConcealedType));
}

TEST_F(Insertion, VerificationAndFailuresAfterTheClipboardWrite) {
    // No readable count means no proof either way: the insertion succeeds but reports itself as
    // unverified.
    apps.set_char_count(std::nullopt);
    auto report = insert("hello");
    ASSERT_TRUE(report);
    EXPECT_FALSE(report->verified);

    apps.set_char_count(10);
    // The count is 10 before and after although five characters were pasted, which shows that the
    // paste went nowhere.
    lands = false;  // the field did not change
    report = insert("hello");
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().code, "E-INSERT-03");
    EXPECT_EQ(board.items(), earlier);  // already restored

    // Line breaks only: an empty marked item is pasted and counts as done.
    report = insert("\n\r\n");
    // The text is empty once its breaks are stripped, so an unchanged count is the expected one
    // and verification succeeds even with lands still off.
    ASSERT_TRUE(report);
    EXPECT_TRUE(report->verified);
    EXPECT_EQ(keys.presses().back(), (Press{'v', false}));

    lands = true;
    // The write worked and the press did not, so the dictated text stays where the user can paste
    // it.
    keys.fail_presses(true);
    report = insert("hello");
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().code, "E-INSERT-02");
    EXPECT_EQ(board.text(), "hello");  // left for the user, not restored

    keys.fail_presses(false);
    board.set_items(earlier);
    board.fail_writes(true);
    // A failed write must stop before the shortcut, which would otherwise paste the user's earlier
    // clipboard into the field.
    const auto presses = keys.presses().size();
    report = insert("hello");
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().code, "E-INSERT-02");
    EXPECT_EQ(keys.presses().size(), presses);
}

TEST(InsertionTarget, BundleFolderIsTheOutermostApp) {
    // A helper nested in Foo.app belongs to Foo.app, so the first matching folder from the root
    // wins. A folder called just ".app" has no name before the suffix and does not count.
    const std::pair<const char*, std::optional<const char*>> cases[] = {
        {"/Applications/Foo.app/Contents/Frameworks/Bar.app/Contents/MacOS/Bar", "/Applications/Foo.app"},
        {"/Applications/Safari.app/Contents/MacOS/Safari", "/Applications/Safari.app"},
        {"/opt/.app/bin/tool", std::nullopt},
        {"/usr/bin/gedit", std::nullopt},
    };
    for (const auto& [exe, folder] : cases) {
        SCOPED_TRACE(exe);
        const auto found = platform::bundle_folder_of(exe);
        // Must be an ASSERT, as the comparison below dereferences the result.
        ASSERT_EQ(found.has_value(), folder.has_value());
        if (folder) {
            EXPECT_EQ(*found, std::filesystem::path(*folder));
        }
    }
}

TEST(InsertionTarget, DetectionUsesTitleAndCachesUnknownBundles) {
    platform::FakeFocusedApps apps;
    apps.set_focused(321, "Gedit");
    apps.set_executable(321, "/opt/Editor.app/Contents/MacOS/Editor");
    // The counter is not tied to this test's fakes, so only the difference from here on means
    // anything.
    const std::size_t reads = platform::bundle_info_reads();

    EXPECT_EQ(detect_target_app(apps), (TargetApp{"Gedit", std::nullopt, 321}));
    // The second reading lets a change of application during detection be noticed.
    EXPECT_EQ(apps.pid_reads(), 2);  // read again at the end
    apps.set_focused(321);  // no title and no bundle information: no name at all
    EXPECT_EQ(detect_target_app(apps), (TargetApp{std::nullopt, std::nullopt, 321}));
    EXPECT_EQ(platform::bundle_info_reads(), reads + 1);  // the unknown folder is not read again

    // With no process in front nothing is filled in, not even a process number.
    apps.set_focused(std::nullopt);
    EXPECT_EQ(detect_target_app(apps), TargetApp{});
}

TEST_F(Insertion, SelectionCopy) {
    std::optional<std::string> selection_on_copy = "picked";
    // Plays the focused application answering the copy shortcut. With the selection reset it
    // leaves the clipboard alone, as an application with nothing selected does.
    keys.on_press([&](const Press&) {
        if (selection_on_copy) board.set_items({platform::text_item(kPlain, *selection_on_copy)});
    });

    // Returns the copied text after putting the earlier items back, so the caller gets the
    // selection and the user loses nothing.
    EXPECT_EQ(capture_selection(env), "picked");
    EXPECT_EQ(keys.presses().back(), (Press{'c', false}));
    EXPECT_EQ(board.items(), earlier);  // the user's clipboard is back

    board.set_items({});
    EXPECT_EQ(capture_selection(env), "picked");
    EXPECT_EQ(board.text(), "picked");  // nothing before: it keeps the copy

    selection_on_copy.reset();  // nothing selected: the empty marked text stays
    board.set_items({});
    apps.set_focused(100, "XTerm", WindowClass{"xterm", "XTerm"});
    // An empty string means the copy was tried and brought nothing; nullopt further down means it
    // could not be tried.
    EXPECT_EQ(capture_selection(env), "");
    // In a terminal plain Control+C interrupts the running program, so the copy needs shift there.
    EXPECT_EQ(keys.presses().back(), (Press{'c', true}));
    EXPECT_TRUE(board.has_target(platform::kConcealedType));

    keys.set_trusted(false);
    board.set_items(earlier);
    EXPECT_EQ(capture_selection(env), std::nullopt);
    EXPECT_EQ(board.items(), earlier);
}

}  // namespace
}  // namespace dovar::dictation
