// folder_unlock_owner through the PAM owner authentication, run under
// pam_wrapper: a private service directory whose "dovar-voice" uses
// pam_matrix, a password file this program writes, and a scripted password
// dialog. Registered as its own test with LD_PRELOAD set for it alone.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "../../library/library_fixture.h"
#include "../commands_support.h"
#include "dovar/commands/dispatch.hpp"
#include "dovar/commands/folder_commands.hpp"
#include "dovar/common/texts.hpp"
#include "dovar/library/folder_lock.hpp"
#include "dovar/library/folders.hpp"
#include "dovar/platform/owner_auth.hpp"

namespace dovar::commands {
namespace {

namespace fs = std::filesystem;
using platform::CommandAnswer;

// Unlocks a folder with the login password through the real PAM authentication, with only the
// dialog and the password source replaced. The fixture writes a password file for the current
// user, installs this prompt and stores one locked folder. The test then changes the prompt's
// answer between two calls and checks the command's answer, the set of locked folders and the
// reasons shown. The wrapper's environment must be in place before the program starts, otherwise
// the test is skipped.
class AnsweringPrompt final : public platform::PasswordPrompt {
public:
    void ask(std::string_view reason, MonotonicTime, Reply reply) override {
        {
            std::lock_guard lock(mutex);
            reasons.emplace_back(reason);
        }
        // Replies at once and outside the lock, so the callback never runs while the prompt's
        // mutex is held.
        reply(answer ? std::optional(SecureString(*answer)) : std::nullopt);
    }
    std::mutex mutex;
    // Set by the test before a call; left empty, the prompt replies with no password.
    std::optional<std::string> answer;
    std::vector<std::string> reasons;
};

class folder_lock_commands_pam : public library_test::LibraryTest {
protected:
    void SetUp() override {
        // The skip returns before the base SetUp and leaves prompt_ null, which TearDown uses to
        // tell that there is nothing to undo.
        if (std::getenv("PAM_WRAPPER") == nullptr || std::getenv("PAM_WRAPPER_SERVICE_DIR") == nullptr)
            GTEST_SKIP() << "runs only under pam_wrapper (ctest -R folder_lock_commands.pam)";
        LibraryTest::SetUp();
        set_ui_language("en");
        folder_unlock_state().reset_for_testing();
        const auto me = platform::own_user_name();
        ASSERT_TRUE(me);
        passdb_ = root() / "passdb";
        // One line holds user, password and service, separated by colons. The service must be the
        // one the authentication asks for.
        std::ofstream(passdb_) << *me << ":correct horse:dovar-voice\n";
        setenv("PAM_MATRIX_PASSWD", passdb_.c_str(), 1);
        prompt_ = std::make_shared<AnsweringPrompt>();
        platform::install_password_prompt(prompt_);
        platform::install_owner_auth(nullptr);  // the PAM one
        ASSERT_TRUE(register_folder_commands(dispatcher_));
        ASSERT_TRUE(modify_folders([](std::vector<StoredFolder>& folders) -> Result<ListChange> {
            StoredFolder f;
            f.id = "closed";
            f.name = "Zu";
            // Any stored lock hash makes the folder count as locked; this test never enters the
            // folder's own password.
            f.lockHash = "$argon2id$v=19$m=8,t=1,p=1$c2FsdHNhbHQ$aGFzaGhhc2hoYQ";
            folders.push_back(std::move(f));
            return ListChange::Save;
        }));
    }
    void TearDown() override {
        if (!prompt_) return;
        platform::install_password_prompt(nullptr);
        folder_unlock_state().reset_for_testing();
        LibraryTest::TearDown();
    }

    std::shared_ptr<AnsweringPrompt> prompt_;
    fs::path passdb_;
    Dispatcher dispatcher_;
};

TEST_F(folder_lock_commands_pam, the_login_password_opens_the_folder) {
    // The wrong password goes first, so the success below also shows that a failed try does not
    // block the next one.
    prompt_->answer = "wrong horse";
    EXPECT_EQ(testing::answer_of(dispatcher_, "folder_unlock_owner", R"({"id":"closed"})"),
              testing::rejected(serialize_app_error(app_error(ErrorCode::E_LOCK_02))));
    EXPECT_TRUE(locked_folder_ids().contains("closed"));

    prompt_->answer = "correct horse";
    EXPECT_EQ(testing::answer_of(dispatcher_, "folder_unlock_owner", R"({"id":"closed"})"), testing::resolved("null"));
    EXPECT_FALSE(locked_folder_ids().contains("closed"));
    // Two entries mean that each call asked exactly once, with the same reason.
    EXPECT_EQ(prompt_->reasons,
              (std::vector<std::string>{"Unlock a folder in Dovar Ziror", "Unlock a folder in Dovar Ziror"}));
}

}  // namespace
}  // namespace dovar::commands
