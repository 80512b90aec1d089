// The PAM owner authentication against the real PAM library, run under
// pam_wrapper: a private service directory whose "dovar-voice" file uses
// pam_matrix, and a password file this program writes. Registered as its own
// test with LD_PRELOAD set for it alone.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dovar/platform/owner_auth.hpp"

namespace dovar::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Replies from inside ask(), on the caller's thread, and records how often and with what reason it
// was asked.
class AnsweringPrompt final : public PasswordPrompt {
public:
    void ask(std::string_view reason, MonotonicTime, Reply reply) override {
        ++asked;
        last_reason = reason;
        if (silent) return;  // keeps nothing: the reply is dropped unanswered
        // No value means the user cancelled; an empty string is still an answer and is passed on
        // as an empty password.
        reply(answer ? std::optional(SecureString(*answer)) : std::nullopt);
    }
    std::optional<std::string> answer;
    bool silent = false;
    int asked = 0;
    std::string last_reason;
};

// Never answers, but keeps the reply alive until the test ends.
class SilentPrompt final : public PasswordPrompt {
public:
    // Dropping a reply ends the wait as unanswered, so the replies are stored here to leave the
    // deadline as the only thing that can end it.
    void ask(std::string_view, MonotonicTime, Reply reply) override { kept.push_back(std::move(reply)); }
    std::vector<Reply> kept;
};

// Gives each test its own password file and prompt, and puts the process-wide prompt and the
// environment back afterwards.
class owner_auth_pam : public testing::Test {
protected:
    void SetUp() override {
        // A skip leaves SetUp here but TearDown still runs, with dir_ and saved_ empty.
        if (std::getenv("PAM_WRAPPER") == nullptr || std::getenv("PAM_WRAPPER_SERVICE_DIR") == nullptr)
            GTEST_SKIP() << "runs only under pam_wrapper (ctest -R owner_auth_pam)";
        const auto me = own_user_name();
        ASSERT_TRUE(me);
        user_ = *me;
        std::string tmpl = (fs::temp_directory_path() / "dovar-pam-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        passdb_ = dir_ / "passdb";
        // The second account has a valid password of its own, so a refusal of "mallory-pw" shows
        // that the wrong account was not accepted, not merely that the password was unknown.
        write_passdb({{user_, "correct horse", "dovar-voice"}, {"mallory", "mallory-pw", "dovar-voice"}});
        // pam_matrix takes the path of its password file from this variable.
        setenv("PAM_MATRIX_PASSWD", passdb_.c_str(), 1);
        prompt_ = std::make_shared<AnsweringPrompt>();
        install_password_prompt(prompt_);
        // Remembers both variables, with no value for an unset one, because a test overwrites them
        // and TearDown has to tell "unset" from "empty".
        for (const char* var : {"USER", "LOGNAME"}) {
            const char* v = std::getenv(var);
            saved_.emplace_back(var, v ? std::optional<std::string>(v) : std::nullopt);
        }
    }

    void TearDown() override {
        install_password_prompt(nullptr);
        for (const auto& [var, value] : saved_) value ? setenv(var, value->c_str(), 1) : unsetenv(var);
        std::error_code ec;
        // dir_ is still empty when SetUp ended before the folder was made; then there is nothing
        // to delete.
        if (!dir_.empty()) fs::remove_all(dir_, ec);
    }

    struct Line {
        std::string user, password, service;
    };
    // Replaces the whole file with one user:password:service line per entry. The stream closes on
    // return, so the next authentication reads complete lines.
    void write_passdb(const std::vector<Line>& lines) {
        std::ofstream out(passdb_, std::ios::trunc);
        for (const auto& l : lines) out << l.user << ':' << l.password << ':' << l.service << '\n';
    }

    // Sets the prompt's answer first, since the prompt replies during authenticate(). It leaves
    // the silent flag alone, which lets a test combine an answer with a prompt that drops it.
    Status authenticate(std::optional<std::string> password, std::string service = "dovar-voice") {
        prompt_->answer = std::move(password);
        const auto auth = make_pam_owner_auth({std::move(service), &system_clock()});
        return auth->authenticate("unlock Dovar Ziror", system_clock().monotonic() + 30s);
    }

    std::string user_;
    fs::path dir_;
    fs::path passdb_;
    std::shared_ptr<AnsweringPrompt> prompt_;
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// Folds success and failure into one string, so that tables can list "ok" beside the error codes.
std::string code_of(const Status& s) { return s ? std::string("ok") : std::string(s.error().code); }

TEST_F(owner_auth_pam, TheRightPasswordSucceedsAndEveryOtherAnswerFails) {
    struct Case {
        const char* name;
        std::optional<std::string> password;
        const char* code;
    };
    const Case cases[] = {
        {"right", "correct horse", "ok"},
        {"wrong", "correct horse!", "E-LOCK-02"},
        {"empty", "", "E-LOCK-02"},
        {"another account's", "mallory-pw", "E-LOCK-02"},
        {"cancelled", std::nullopt, "E-LOCK-02"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The prompt is shared by all cases, so each attempt is counted as a difference: a retry
        // inside one attempt would give two.
        const int before = prompt_->asked;
        EXPECT_EQ(code_of(authenticate(c.password)), c.code);
        EXPECT_EQ(prompt_->asked, before + 1) << "one prompt per attempt";
        EXPECT_EQ(prompt_->last_reason, "unlock Dovar Ziror");
    }
}

TEST_F(owner_auth_pam, TheAccountCheckedIsTheProcesssOwnEvenWhenUserNamesAnother) {
    setenv("USER", "mallory", 1);
    setenv("LOGNAME", "mallory", 1);
    // If the account came from the environment, this password would be accepted and the next one
    // refused.
    EXPECT_EQ(code_of(authenticate("mallory-pw")), "E-LOCK-02");
    EXPECT_EQ(code_of(authenticate("correct horse")), "ok");
}

TEST_F(owner_auth_pam, TheAccountStepRunsAfterThePassword) {
    // pam_matrix's account module admits a user only for the listed service.
    write_passdb({{user_, "correct horse", "some-other-service"}});
    // The password itself is still right, so only the account step can refuse here.
    EXPECT_EQ(code_of(authenticate("correct horse")), "E-LOCK-02");
}

TEST_F(owner_auth_pam, AvailableNeedsAPromptAndAStartableService) {
    // One object is used before and after the prompt is removed: availability is looked up at each
    // call, not fixed at creation.
    const auto auth = make_pam_owner_auth();
    EXPECT_TRUE(auth->available());
    install_password_prompt(nullptr);
    EXPECT_FALSE(auth->available());
    // With no prompt the code is E-LOCK-03, distinct from the E-LOCK-02 of a refused or missing
    // answer.
    EXPECT_EQ(code_of(auth->authenticate("r", system_clock().monotonic() + 1s)), "E-LOCK-03");
}

TEST_F(owner_auth_pam, NoAnswerBeforeTheDeadlineFails) {
    auto silent = std::make_shared<SilentPrompt>();
    install_password_prompt(silent);
    FakeClock clock;
    const auto auth = make_pam_owner_auth({std::string(kOwnerAuthService), &clock});
    const auto deadline = clock.monotonic() + kOwnerAuthTimeout;
    // Moves the fake clock exactly onto the deadline before the call, so the wait ends without
    // real time passing; now equal to the deadline already counts as expired.
    clock.advance(kOwnerAuthTimeout);
    EXPECT_EQ(code_of(auth->authenticate("r", deadline)), "E-LOCK-02");
    // The prompt was asked once even though the deadline had been reached, and its reply can still
    // be called after the waiter has left.
    ASSERT_EQ(silent->kept.size(), 1u);
    silent->kept[0](SecureString("correct horse"));  // answered too late: no effect

    prompt_->silent = true;  // a dropped reply counts as no answer
    install_password_prompt(prompt_);
    // The right password is set as the answer, but the silent prompt returns before using it. The
    // deadline is 30 real seconds away, so the dropped reply is what ends the wait.
    EXPECT_EQ(code_of(authenticate("correct horse")), "E-LOCK-02");
}

}  // namespace
}  // namespace dovar::platform
