#include "dovar/platform/owner_auth.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace dovar::platform {
namespace {

using namespace std::chrono_literals;

// A prompt that keeps the reply for the test to answer (or not) later.
class HeldPrompt final : public PasswordPrompt {
public:
    // Runs on the asking thread while the test waits on its own, hence the lock and the
    // notification.
    void ask(std::string_view reason, MonotonicTime deadline, Reply reply) override {
        std::lock_guard lock(mutex);
        reasons.emplace_back(reason);
        deadlines.push_back(deadline);
        replies.push_back(std::move(reply));
        asked.notify_all();
    }

    // Blocks, without a time limit, until ask() has been called, then hands over the oldest reply.
    // The reply leaves the list, so the test alone decides when it is called or destroyed.
    Reply wait_for_reply() {
        std::unique_lock lock(mutex);
        asked.wait(lock, [&] { return !replies.empty(); });
        Reply r = std::move(replies.front());
        replies.erase(replies.begin());
        return r;
    }

    // Guards the three lists. Once wait_for_reply() has returned, the one ask() has finished
    // writing, so the tests then read reasons and deadlines without it.
    std::mutex mutex;
    std::condition_variable asked;
    std::vector<std::string> reasons;
    std::vector<MonotonicTime> deadlines;
    std::vector<Reply> replies;
};

// Answers at once from inside ask(), or drops the reply without calling it.
class InstantPrompt final : public PasswordPrompt {
public:
    explicit InstantPrompt(std::optional<std::string> answer, bool drop = false)
        : answer_(std::move(answer)), drop_(drop) {}
    // The reply comes before ask() returns, so the asking side has to be ready for an answer
    // before it starts to wait.
    void ask(std::string_view, MonotonicTime, Reply reply) override {
        if (drop_) return;
        reply(answer_ ? std::optional(SecureString(*answer_)) : std::nullopt);
    }

private:
    std::optional<std::string> answer_;
    bool drop_;
};

TEST(owner_auth_prompt, TheReplyOrItsAbsenceDecides) {
    FakeClock clock;
    const auto deadline = clock.monotonic() + 180s;
    struct Case {
        const char* name;
        InstantPrompt prompt;
        std::optional<std::string> expected;
    };
    // An empty password and a cancelled prompt must stay apart: the first yields a value that is
    // empty, the second no value.
    Case cases[] = {
        {"password", InstantPrompt("s3cret"), "s3cret"},
        {"empty password", InstantPrompt(""), ""},
        {"cancelled", InstantPrompt(std::nullopt), std::nullopt},
        {"reply dropped", InstantPrompt(std::nullopt, true), std::nullopt},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Nobody advances this clock, so in the "reply dropped" case it is the loss of the reply,
        // not the deadline, that ends the wait.
        const auto got = ask_password(c.prompt, "unlock", deadline, clock);
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        if (got) {
            EXPECT_EQ(got->view(), *c.expected);
        }
    }
}

TEST(owner_auth_prompt, TheDeadlineOnTheInjectedClockEndsTheWaitAndALateReplyGoesNowhere) {
    FakeClock clock;
    HeldPrompt prompt;
    const auto deadline = clock.monotonic() + kOwnerAuthTimeout;
    // launch::async forces a second thread; a deferred call would run only in get(), and the wait
    // for the reply below would never end.
    auto waiting =
        std::async(std::launch::async, [&] { return ask_password(prompt, "unlock Dovar Ziror", deadline, clock); });
    auto reply = prompt.wait_for_reply();
    EXPECT_EQ(prompt.reasons.at(0), "unlock Dovar Ziror");
    EXPECT_EQ(prompt.deadlines.at(0), deadline) << "the dialog learns when to close";
    clock.advance(179s);
    // At 179 s the deadline is still one second off; 30 ms of real time gives a waiter that wakes
    // too early the chance to show it. The next advance reaches the deadline.
    EXPECT_EQ(waiting.wait_for(30ms), std::future_status::timeout);
    clock.advance(1s);
    EXPECT_FALSE(waiting.get());
    reply(SecureString("too late"));  // the waiter is gone; nothing happens
}

TEST(owner_auth_prompt, AReplyFromAnotherThreadBeforeTheDeadlineIsTaken) {
    HeldPrompt prompt;
    const auto deadline = system_clock().monotonic() + 30s;
    auto waiting = std::async(std::launch::async, [&] { return ask_password(prompt, "r", deadline); });
    auto reply = prompt.wait_for_reply();
    // Joined before the result is fetched, so the reply has been fully delivered from a foreign
    // thread.
    std::thread([reply = std::move(reply)] { reply(SecureString("pw")); }).join();
    const auto got = waiting.get();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->view(), "pw");
}

TEST(owner_auth_prompt, WithoutAPromptPamIsNotAvailable) {
    install_password_prompt(nullptr);
    const auto auth = make_pam_owner_auth();
    EXPECT_FALSE(auth->available());
    FakeClock clock;
    // The fake clock stands still, so the error has to come back at once and not by way of the
    // deadline.
    EXPECT_EQ(auth->authenticate("unlock", clock.monotonic() + 1s), std::unexpected(app_error(ErrorCode::E_LOCK_03)));
}

TEST(owner_auth_prompt, TheUserComesFromThePasswordDatabase) {
    std::vector<std::pair<const char*, std::optional<std::string>>> saved;
    for (const char* var : {"USER", "LOGNAME"}) {
        const char* v = std::getenv(var);
        saved.emplace_back(var, v ? std::optional<std::string>(v) : std::nullopt);
        setenv(var, "somebody-else", 1);
    }
    const auto name = own_user_name();
    // Restored before the checks, because a failing ASSERT leaves the test and would leave the
    // false names in the environment.
    for (const auto& [var, value] : saved) value ? setenv(var, value->c_str(), 1) : unsetenv(var);
    ASSERT_TRUE(name);
    EXPECT_NE(*name, "somebody-else");
    EXPECT_FALSE(name->empty());
}

}  // namespace
}  // namespace dovar::platform
