// The app lock's password dialog in a real X server: what it shows, what the
// keyboard and its buttons answer, its deadline, and (under pam_wrapper) the
// whole road from the typed password through PAM.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "dovar/common/texts.hpp"
#include "dovar/platform/owner_auth.hpp"
#include "dovar/shell/gtk_password_prompt.hpp"
#include "dovar/shell/gtk_shell.hpp"
#include "dovar/storage/lock_commands.hpp"
#include "gtk_test_shell.h"
#include "x11_check.h"

namespace dovar::shell::gtk {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using check::DialogInfo;

// Fills the caller's context in place and returns a shell that isn't built yet, so the caller
// passes that same context to build() afterwards. Without the main window the context holds no
// window at all, as in the PAM test.
std::shared_ptr<GtkShell> test_shell(bool with_main_window, platform::AppContext& context) {
    auto shell = testing::test_gtk_shell("prompt");
    context.product_name = "Dovar Ziror";
    if (with_main_window) context.windows.push_back({"main", "index.html", "Dovar Ziror", 1200, 800, 960, 640, false});
    return shell;
}

// Asks on a thread of its own, as the lock commands do from the blocking pool.
std::future<std::optional<SecureString>> ask_async(platform::PasswordPrompt& prompt, std::string reason,
                                                   std::chrono::milliseconds within) {
    // The async launch policy matters: a deferred task would start only at get(), after the driver
    // had already waited for a dialog nobody had asked for. The prompt is captured by reference
    // and must outlive the future. The deadline counts from the moment the new thread runs, not
    // from the call.
    return std::async(std::launch::async, [&prompt, reason = std::move(reason), within] {
        return platform::ask_password(prompt, reason, std::chrono::steady_clock::now() + within);
    });
}

// The quotes keep two answers apart in failure messages: an empty password prints as "" and a
// missing one as cancel.
std::string shown(const std::optional<SecureString>& answer) {
    return answer ? "\"" + std::string(answer->view()) + "\"" : std::string("cancel");
}

// Clicks the dialog's button for a response.
bool click(GtkShell& shell, GtkResponseType response) {
    // Looks the dialog up and clicks it within one call on the GTK main thread, since widgets may
    // be touched only there. The result is false both when no dialog is open and when the call
    // itself fails.
    auto done = shell.invoke_on_main([response] {
        GtkWidget* dialog = check::find_password_dialog();
        if (dialog == nullptr) return false;
        gtk_button_clicked(GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response)));
        return true;
    });
    return done && *done;
}

// A failed call to the main thread also gives false, so it can't pass for a closed dialog.
bool no_dialog(GtkShell& shell) {
    auto none = shell.invoke_on_main([] { return check::find_password_dialog() == nullptr; });
    return none && *none;
}

TEST(ShellGtkPasswordPrompt, AnswersWhatTheOwnerDoesAndClosesAtTheDeadline) {
    // Without a shell, or with a deadline already past, nobody is asked.
    auto orphan = make_password_prompt({});
    // Stands before the display check, so this part runs even on a machine without an X server.
    // The deadline is 10 s ahead, so only the empty shell pointer can be the reason for no answer.
    EXPECT_FALSE(platform::ask_password(*orphan, "r", std::chrono::steady_clock::now() + 10s));

    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X server";
    ASSERT_TRUE(open_display());
    // The title, label and reason checks below compare literal English text.
    set_ui_language("en");
    platform::AppContext context;
    auto shell = test_shell(true, context);
    ASSERT_TRUE(shell->build(context));
    auto prompt = make_password_prompt(shell);

    // Filled while the driver runs and read only after the join, so the list needs no lock. The
    // checks made inside invoke_on_main add to it too, while the driver waits for that call.
    testing::DriverChecks expect;
    std::thread driver([&] {
        expect(check::wait_until([&] { return shell->page_loaded("main"); }, 15s), "main page loads");
        // The main window is hidden: the dialog stands alone.
        {
            // Stays null if the dialog never shows; the clean-up step below then has nothing to
            // check or release.
            GtkEntryBuffer* buffer = nullptr;
            auto answer = ask_async(*prompt, "unlock Dovar Ziror", 20s);
            const auto dialog = check::wait_for_password_dialog(*shell);
            expect(dialog.has_value(), "the dialog shows");
            if (dialog) {
                expect(dialog->title == "Dovar Ziror", "title: " + dialog->title);
                expect(dialog->reason == "unlock Dovar Ziror", "reason: " + dialog->reason);
                expect(dialog->modal, "modal");
                expect(dialog->entry_hidden, "the entry hides what is typed");
                expect(dialog->entry_label == "Login password", "the entry's label: " + dialog->entry_label);
                expect(dialog->entry_name == "Login password", "the entry's accessible name: " + dialog->entry_name);
                expect(dialog->parent_xid == 0, "no parent while the main window is hidden");
                // Kept past the dialog's end, to see that it was emptied.
                (void)shell->invoke_on_main([&] {
                    GtkWidget* label = nullptr;
                    GtkWidget* entry = nullptr;
                    check::find_children(gtk_dialog_get_content_area(GTK_DIALOG(check::find_password_dialog())),
                                         &label, &entry);
                    // The extra reference keeps the buffer alive once the entry is destroyed, so
                    // its length can still be read after the answer. It is given back with
                    // g_object_unref below.
                    buffer = GTK_ENTRY_BUFFER(g_object_ref(gtk_entry_get_buffer(GTK_ENTRY(entry))));
                });
                expect(check::type_into(dialog->xid, "correct horse!", "Return"), "typing");
            }
            const auto got = answer.get();
            expect(got && got->view() == "correct horse!", "typed and Return: " + shown(got));
            (void)shell->invoke_on_main([&] {
                if (buffer == nullptr) return;
                expect(gtk_entry_buffer_get_bytes(buffer) == 0, "the entry is cleared after reading");
                g_object_unref(buffer);
            });
            // Polled rather than checked once, because the answer can reach this thread before the
            // dialog is gone.
            expect(check::wait_until([&] { return no_dialog(*shell); }, 2s), "closed after the answer");
        }
        // With the main window shown the dialog belongs to it.
        expect(shell->show_window("main").has_value(), "show main");
        const auto main_xid = shell->x11_window_id("main");
        // act returns whether the input could be delivered, not what the prompt answered. In
        // expected, nullopt stands for a cancel and "" for an empty password that was really
        // given.
        struct Case {
            const char* name;
            std::function<bool(const DialogInfo&)> act;
            std::optional<std::string> expected;
        };
        // Both cancelling cases type some text first, so nullopt also shows that text left in the
        // entry isn't handed back. The OK case types nothing and must still yield a value.
        const Case cases[] = {
            {"Escape cancels", [](const DialogInfo& d) { return check::type_into(d.xid, "typed", "Escape"); }, std::nullopt},
            {"the Cancel button cancels",
             [&](const DialogInfo& d) { return check::type_into(d.xid, "typed", "") && click(*shell, GTK_RESPONSE_CANCEL); },
             std::nullopt},
            {"OK on an empty entry answers an empty password", [&](const DialogInfo&) { return click(*shell, GTK_RESPONSE_OK); }, ""},
        };
        for (const Case& c : cases) {
            auto answer = ask_async(*prompt, "turn on the app lock for Dovar Ziror", 20s);
            const auto dialog = check::wait_for_password_dialog(*shell);
            expect(dialog.has_value(), std::string(c.name) + ": the dialog shows");
            // Leaving the round early destroys the future, and one from std::async blocks until
            // its task ends. The next case therefore never asks while this one is still open, at
            // the cost of waiting out the 20 s deadline.
            if (!dialog) continue;
            expect(main_xid && dialog->parent_xid == *main_xid, std::string(c.name) + ": transient for the main window");
            expect(c.act(*dialog), std::string(c.name) + ": acting");
            const auto got = answer.get();
            // Compares presence first and the text only when there is one. For the OK case,
            // has_value() is true on both sides and the view must equal ""; for a cancel both are
            // false and nothing is dereferenced.
            expect(got.has_value() == c.expected.has_value() && (!got || got->view() == *c.expected),
                   std::string(c.name) + ": " + shown(got));
            expect(check::wait_until([&] { return no_dialog(*shell); }, 2s), std::string(c.name) + ": closed");
        }
        // In German the field says so in German.
        {
            // Set before asking, so the dialog is built with the German texts. The language is
            // shared by the process, hence the return to English once this dialog has closed.
            set_ui_language("de");
            auto answer = ask_async(*prompt, "Dovar Ziror entsperren", 20s);
            const auto dialog = check::wait_for_password_dialog(*shell);
            expect(dialog.has_value(), "de: the dialog shows");
            if (dialog) {
                expect(dialog->entry_label == "Anmeldepasswort", "de: the entry's label: " + dialog->entry_label);
                expect(dialog->entry_name == "Anmeldepasswort", "de: the entry's accessible name: " + dialog->entry_name);
                expect(check::type_into(dialog->xid, "", "Escape"), "de: Escape");
            }
            expect(!answer.get().has_value(), "de: cancelled");
            expect(check::wait_until([&] { return no_dialog(*shell); }, 2s), "de: closed");
            set_ui_language("en");
        }
        // Nobody answers: the dialog goes at the deadline.
        {
            // Taken before the asking thread starts, so the prompt's own deadline can't fall
            // earlier than began + 400 ms. An elapsed time below 400 ms would mean that the dialog
            // gave up too soon.
            const auto began = std::chrono::steady_clock::now();
            auto answer = ask_async(*prompt, "unlock Dovar Ziror", 400ms);
            expect(check::wait_for_password_dialog(*shell).has_value(), "deadline: the dialog shows");
            expect(!answer.get().has_value(), "deadline: no password");
            expect(check::wait_until([&] { return no_dialog(*shell); }, 2s), "deadline: the dialog closes");
            expect(std::chrono::steady_clock::now() - began >= 400ms, "deadline: not before it");
        }
        // A deadline already past shows nothing.
        expect(!platform::ask_password(*prompt, "r", std::chrono::steady_clock::now() - 1ms), "past deadline");
        // No waiting here: the call above ran on this very thread and has already returned.
        expect(no_dialog(*shell), "past deadline: nothing shown");
        // Ends run() on the test's thread, which otherwise would never get to the join.
        shell->request_exit(0);
    });
    // Runs the main loop on the test's thread, which the driver needs for its invoke_on_main
    // calls.
    auto code = shell->run([](platform::Shell&, platform::RunEvent&) {});
    // Joined before the ASSERT, which returns from the test on failure; destroying a thread that
    // is still joinable would terminate the process.
    driver.join();
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0);
    expect.report();
}

// Registered a second time under pam_wrapper, whose pam_matrix module checks
// a password file this test writes.
TEST(ShellGtkPasswordPromptPam, TheTypedPasswordGoesThroughPam) {
    if (std::getenv("PAM_WRAPPER") == nullptr || std::getenv("PAM_WRAPPER_SERVICE_DIR") == nullptr)
        GTEST_SKIP() << "runs only under pam_wrapper (ctest -R shell_gtk.password_prompt_pam)";
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X server";
    // The wrapper is for this process; xdotool and GTK's helpers run without it.
    unsetenv("LD_PRELOAD");
    const auto me = platform::own_user_name();
    ASSERT_TRUE(me);
    // mkdtemp writes the final name over the X's in this string, so dir is taken from it only
    // after the call.
    std::string tmpl = (fs::temp_directory_path() / "dovar-pam-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    const fs::path dir = tmpl;
    {
        // The inner scope closes the stream, so the line is on disk before PAM reads the file.
        std::ofstream out(dir / "passdb");
        // One entry of user, password and service, parted by colons. For a user ann it reads
        // ann:correct horse:dovar-voice, so only that exact text passes.
        out << *me << ":correct horse:dovar-voice\n";
    }
    setenv("PAM_MATRIX_PASSWD", (dir / "passdb").c_str(), 1);

    ASSERT_TRUE(open_display());
    platform::AppContext context;
    auto shell = test_shell(false, context);
    ASSERT_TRUE(shell->build(context));
    // Installed for the whole process, because the lock commands find the prompt there instead of
    // receiving it as an argument.
    platform::install_password_prompt(make_password_prompt(shell));
    platform::install_owner_auth(nullptr);  // the PAM one

    testing::DriverChecks expect;
    std::thread driver([&] {
        expect(platform::owner_auth()->available(), "available with the dialog installed");
        struct Case {
            const char* name;
            const char* text;
            const char* keys;
            const char* code;
        };
        // A wrong password and a cancel end in the same code. The cancelled case types the right
        // password before Escape, so a result of ok there would mean that the abandoned text had
        // been used.
        const Case cases[] = {
            {"the right password", "correct horse", "Return", "ok"},
            {"a wrong one", "correct horse?", "Return", "E-LOCK-02"},
            {"cancelled", "correct horse", "Escape", "E-LOCK-02"},
        };
        for (const Case& c : cases) {
            // The lock commands' own authentication step.
            auto outcome = std::async(std::launch::async,
                                      [] { return storage::owner_authenticate("unlock Dovar Ziror"); });
            const auto dialog = check::wait_for_password_dialog(*shell);
            expect(dialog.has_value(), std::string(c.name) + ": the dialog shows");
            if (dialog) expect(check::type_into(dialog->xid, c.text, c.keys), std::string(c.name) + ": typing");
            // Collected before the next round, so two authentications never overlap.
            const Status got = outcome.get();
            const std::string code = got ? std::string("ok") : std::string(got.error().code);
            expect(code == c.code, std::string(c.name) + ": " + code);
        }
        shell->request_exit(0);
    });
    auto code = shell->run([](platform::Shell&, platform::RunEvent&) {});
    driver.join();
    // Takes the prompt out of the process-wide slot before the shell it was made from goes out of
    // scope.
    platform::install_password_prompt(nullptr);
    std::error_code ec;
    // The error_code form doesn't throw, so a failed clean-up can't fail the test. It comes before
    // the ASSERT, whose early return would skip it.
    fs::remove_all(dir, ec);
    ASSERT_TRUE(code);
    expect.report();
}

}  // namespace
}  // namespace dovar::shell::gtk
