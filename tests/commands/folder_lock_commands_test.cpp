// The four folder-lock commands through the dispatcher, on a fake clock and a
// scripted owner authentication.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "../library/library_fixture.h"
#include "commands_support.h"
#include "dovar/commands/dispatch.hpp"
#include "dovar/commands/folder_commands.hpp"
#include "dovar/common/texts.hpp"
#include "dovar/library/folder_lock.hpp"
#include "dovar/library/folders.hpp"
#include "dovar/library/phc.hpp"
#include "dovar/platform/owner_auth.hpp"

namespace dovar::commands {
namespace {

using namespace std::chrono_literals;
using platform::CommandAnswer;
using Strings = std::vector<std::string>;

class FolderEvents final : public platform::AppHandle {
public:
    void emit_all(std::string_view event, std::string_view payload) override {
        // Every store lock is free when the notice goes out.
        const bool free = folder_store_lock().try_lock();
        if (free) folder_store_lock().unlock();
        std::lock_guard lock(mutex_);
        events_.push_back(std::string(event) + ":" + std::string(payload) + (free ? "" : ":LOCK-HELD"));
    }
    void emit_to(std::string_view, std::string_view, std::string_view) override {}
    void show_main_window() override {}
    void request_exit(int) override {}
    Strings take() {
        std::lock_guard lock(mutex_);
        return std::exchange(events_, {});
    }

private:
    std::mutex mutex_;
    Strings events_;
};

// Answers every authentication with `answer` and notes the reasons shown.
class ScriptedOwner final : public platform::OwnerAuth {
public:
    bool available() override { return answer != ErrorCode::E_LOCK_03; }
    Status authenticate(std::string_view reason, MonotonicTime) override {
        std::lock_guard lock(mutex);
        reasons.emplace_back(reason);
        if (answer) return fail(*answer);
        return {};
    }
    std::mutex mutex;
    std::optional<ErrorCode> answer;  // none: success
    Strings reasons;
};

const Strings kChanged{"folders-changed:null"};

class folder_lock_commands : public library_test::LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        set_ui_language("en");
        folder_unlock_state().reset_for_testing();
        set_folder_lock_clock(&clock_);
        owner_ = std::make_shared<ScriptedOwner>();
        platform::install_owner_auth(owner_);
        events_ = std::make_shared<FolderEvents>();
        platform::install_app_handle(events_);
        ASSERT_TRUE(register_folder_commands(dispatcher_));
        ASSERT_TRUE(modify_folders([](std::vector<StoredFolder>& folders) -> Result<ListChange> {
            for (const char* id : {"one", "two"}) {
                StoredFolder f;
                f.id = id;
                f.name = id;
                folders.push_back(std::move(f));
            }
            StoredFolder child;
            child.id = "child";
            child.name = "child";
            child.parentId = "one";
            folders.push_back(std::move(child));
            return ListChange::Save;
        }));
    }
    void TearDown() override {
        platform::install_owner_auth(nullptr);
        set_folder_lock_clock(nullptr);
        folder_unlock_state().reset_for_testing();
        LibraryTest::TearDown();
    }

    CommandAnswer call(std::string name, std::string args) {
        return testing::answer_of(dispatcher_, std::move(name), std::move(args));
    }
    static std::string with_password(std::string_view id, std::string_view password) {
        return R"({"id":")" + std::string(id) + R"(","password":)" + testing::json_string(password) + "}";
    }
    static std::string only_id(std::string_view id) { return R"({"id":")" + std::string(id) + "\"}"; }
    static CommandAnswer ok() { return testing::resolved("null"); }
    static CommandAnswer error(ErrorCode code) { return testing::rejected(serialize_app_error(app_error(code))); }
    static CommandAnswer error(ErrorCode code, std::string_view detail) {
        return testing::rejected(serialize_app_error(app_error_with_detail(code, detail)));
    }
    static std::optional<std::string> hash_of(std::string_view id) {
        const auto folders = load_folders();
        EXPECT_TRUE(folders.has_value());
        for (const auto& f : folders.value_or(std::vector<StoredFolder>{})) {
            if (f.id == id) return f.lockHash;
        }
        return std::nullopt;
    }
    static bool closed(std::string_view id) { return locked_folder_ids().contains(id); }
    // A folder with a password, closed.
    void lock_with(std::string_view id, std::string_view password) {
        ASSERT_EQ(call("folder_lock_set", with_password(id, password)), ok());
        ASSERT_TRUE(closed(id));
        events_->take();
    }

    FakeClock clock_{1'700'000'000'000};
    std::shared_ptr<ScriptedOwner> owner_;
    std::shared_ptr<FolderEvents> events_;
    Dispatcher dispatcher_;
};

TEST_F(folder_lock_commands, passwords_shorter_than_four_characters_are_refused) {
    struct Case {
        const char* password;
        bool stored;
    };
    // Counted in characters, not bytes: "äöü" is six bytes.
    const Case cases[] = {{"abc", false}, {"äöü", false}, {"", false}, {"äöüß", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.password);
        const auto a = call("folder_lock_set", with_password("two", c.password));
        if (c.stored) {
            EXPECT_EQ(a, ok());
            EXPECT_EQ(events_->take(), kChanged);
        } else {
            EXPECT_EQ(a, error(ErrorCode::E_APP_03, "password_short"));
            EXPECT_EQ(hash_of("two"), std::nullopt);
            EXPECT_TRUE(events_->take().empty());
        }
    }
    // The stored string names argon2id v19 with the fixed costs, and verifies.
    const auto stored = hash_of("two");
    ASSERT_TRUE(stored);
    const auto phc = parse_phc_string(*stored);
    ASSERT_TRUE(phc);
    EXPECT_EQ(phc->variant, Argon2Variant::Id);
    EXPECT_EQ(phc->version, 19u);
    EXPECT_EQ(phc->memory_kib, 19456u);
    EXPECT_EQ(phc->passes, 2u);
    EXPECT_EQ(phc->lanes, 1u);
    EXPECT_EQ(phc->salt.size(), 16u);
    EXPECT_EQ(phc->hash.size(), 32u);
    EXPECT_TRUE(stored->starts_with("$argon2id$v=19$m=19456,t=2,p=1$"));
    EXPECT_TRUE(phc_verify(*stored, "äöüß"));
    EXPECT_FALSE(phc_verify(*stored, "äöü"));
}

TEST_F(folder_lock_commands, a_set_closes_an_open_folder_at_once_and_refuses_a_closed_one) {
    lock_with("one", "erstes");
    ASSERT_EQ(call("folder_unlock", with_password("one", "erstes")), ok());
    EXPECT_EQ(events_->take(), kChanged);
    EXPECT_FALSE(closed("one"));
    EXPECT_FALSE(closed("child"));

    // A new password on the open folder closes it again.
    EXPECT_EQ(call("folder_lock_set", with_password("one", "zweites")), ok());
    EXPECT_EQ(events_->take(), kChanged);
    EXPECT_TRUE(closed("one"));
    EXPECT_TRUE(closed("child")) << "a folder below a closed one is closed";

    const auto hash = hash_of("one");
    EXPECT_EQ(call("folder_lock_set", with_password("one", "drittes")), error(ErrorCode::E_LOCK_01, "folder"));
    EXPECT_EQ(call("folder_lock_set", with_password("child", "viertes")), error(ErrorCode::E_LOCK_01, "folder"));
    EXPECT_EQ(hash_of("one"), hash);
    EXPECT_EQ(hash_of("child"), std::nullopt);
    EXPECT_TRUE(events_->take().empty());
}

TEST_F(folder_lock_commands, wrong_passwords_back_off_and_the_owner_clears_the_count) {
    lock_with("one", "richtig");
    lock_with("two", "anderes");
    for (int i = 1; i <= 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(call("folder_unlock", with_password("one", "falsch")), error(ErrorCode::E_LOCK_02));
    }
    // The fifth started 30 s; the right password waits too.
    clock_.advance_monotonic(1s);
    const auto waiting = call("folder_unlock", with_password("one", "richtig"));
    EXPECT_EQ(waiting, testing::rejected(serialize_app_error(folder_wait_error(29))));
    EXPECT_NE(waiting, error(ErrorCode::E_LOCK_02));
    EXPECT_TRUE(closed("one"));
    // The other folder is not held back.
    EXPECT_EQ(call("folder_unlock", with_password("two", "anderes")), ok());
    EXPECT_FALSE(closed("two"));
    EXPECT_EQ(events_->take(), kChanged);

    // After the wait a sixth wrong one starts 60 s.
    clock_.advance_monotonic(30s);
    EXPECT_EQ(call("folder_unlock", with_password("one", "falsch")), error(ErrorCode::E_LOCK_02));
    EXPECT_EQ(call("folder_unlock", with_password("one", "richtig")), testing::rejected(serialize_app_error(folder_wait_error(60))));

    // The owner opens it and the count starts again.
    EXPECT_EQ(call("folder_unlock_owner", only_id("one")), ok());
    EXPECT_EQ(events_->take(), kChanged);
    EXPECT_FALSE(closed("one"));
    EXPECT_EQ(folder_unlock_state().failures_of("one"), std::nullopt);
    EXPECT_EQ(owner_->reasons, Strings{"Unlock a folder in Dovar Ziror"});
}

TEST_F(folder_lock_commands, wrong_passwords_side_by_side_count_one_by_one) {
    lock_with("one", "richtig");
    // Twenty at once, all on the blocking pool together: only the first five
    // are checked, the others meet the wait the fifth started.
    constexpr std::size_t kAttempts = 20;
    testing::Answers answers;
    std::vector<CommandCall> calls;
    for (std::size_t i = 0; i < kAttempts; ++i) {
        calls.push_back(testing::make_call("folder_unlock", "main", with_password("one", "falsch"),
                                           answers.resolver_for(i)));
    }
    for (auto& c : calls) ASSERT_TRUE(dispatcher_.dispatch(c));
    std::size_t wrong = 0;
    std::size_t waiting = 0;
    for (std::size_t i = 0; i < kAttempts; ++i) {
        const auto a = answers.wait(i);
        ASSERT_TRUE(a.has_value()) << i;
        if (*a == error(ErrorCode::E_LOCK_02)) ++wrong;
        if (*a == testing::rejected(serialize_app_error(folder_wait_error(30)))) ++waiting;
    }
    EXPECT_EQ(wrong, 5u);
    EXPECT_EQ(waiting, kAttempts - 5);
    const auto failures = folder_unlock_state().failures_of("one");
    ASSERT_TRUE(failures.has_value());
    EXPECT_EQ(failures->count, 5u);
    EXPECT_TRUE(closed("one"));
    EXPECT_TRUE(events_->take().empty());
}

TEST_F(folder_lock_commands, owner_refusals_and_unknown_folders_emit_nothing) {
    lock_with("one", "richtig");
    struct Case {
        const char* name;
        std::optional<ErrorCode> owner;
        std::string command;
        std::string args;
        CommandAnswer answer;
    };
    const Case cases[] = {
        {"owner cancels", ErrorCode::E_LOCK_02, "folder_unlock_owner", only_id("one"), error(ErrorCode::E_LOCK_02)},
        {"no owner authentication", ErrorCode::E_LOCK_03, "folder_unlock_owner", only_id("one"),
         error(ErrorCode::E_LOCK_03)},
        {"reset refused", ErrorCode::E_LOCK_02, "folder_lock_reset", with_password("one", "neues pw"),
         error(ErrorCode::E_LOCK_02)},
        {"unknown: set", std::nullopt, "folder_lock_set", with_password("nope", "langes"), error(ErrorCode::E_DATA_01)},
        {"unknown: unlock", std::nullopt, "folder_unlock", with_password("nope", "langes"),
         error(ErrorCode::E_DATA_01)},
        {"unknown: owner", std::nullopt, "folder_unlock_owner", only_id("nope"), error(ErrorCode::E_DATA_01)},
        {"unknown: reset", std::nullopt, "folder_lock_reset", with_password("nope", "langes"),
         error(ErrorCode::E_DATA_01)},
        {"missing password", std::nullopt, "folder_unlock", only_id("one"),
         testing::rejected(testing::json_string(
             invalid_args_message("folder_unlock", "password", missing_key_reason("folder_unlock", "password"))))},
    };
    const auto hash = hash_of("one");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        owner_->answer = c.owner;
        EXPECT_EQ(call(c.command, c.args), c.answer);
        EXPECT_TRUE(closed("one"));
        EXPECT_EQ(hash_of("one"), hash);
    }
    EXPECT_TRUE(events_->take().empty());
    // Unknown folders are refused before anybody is asked.
    EXPECT_EQ(owner_->reasons.size(), 3u);
}

TEST_F(folder_lock_commands, reset_sets_a_new_password_after_the_owner) {
    lock_with("one", "altes pw");
    const auto old_hash = hash_of("one");

    // Too short: the owner said yes, so the folder is open, with its old password.
    EXPECT_EQ(call("folder_lock_reset", with_password("one", "abc")), error(ErrorCode::E_APP_03, "password_short"));
    EXPECT_FALSE(closed("one"));
    EXPECT_EQ(hash_of("one"), old_hash);
    EXPECT_TRUE(events_->take().empty());

    EXPECT_EQ(call("folder_lock_reset", with_password("one", "neues pw")), ok());
    EXPECT_EQ(events_->take(), kChanged);
    EXPECT_FALSE(closed("one")) << "open for another lifetime after the reset";
    EXPECT_TRUE(phc_verify(*hash_of("one"), "neues pw"));
    EXPECT_EQ(owner_->reasons, (Strings{"Set a new password for a folder in Dovar Ziror",
                                        "Set a new password for a folder in Dovar Ziror"}));
    clock_.advance_monotonic(kFolderUnlockLifetime);
    EXPECT_TRUE(closed("one"));
    EXPECT_EQ(call("folder_unlock", with_password("one", "altes pw")), error(ErrorCode::E_LOCK_02));
    EXPECT_EQ(call("folder_unlock", with_password("one", "neues pw")), ok());
}

TEST_F(folder_lock_commands, reset_below_a_closed_parent_opens_only_through_the_parent) {
    lock_with("one", "eltern pw");
    // The owner is asked and says yes; the set then finds the parent closed.
    EXPECT_EQ(call("folder_lock_reset", with_password("child", "kind pw")), error(ErrorCode::E_LOCK_01, "folder"));
    EXPECT_EQ(owner_->reasons.size(), 1u);
    EXPECT_EQ(hash_of("child"), std::nullopt);
    EXPECT_TRUE(events_->take().empty());
}

TEST_F(folder_lock_commands, unlocking_a_folder_without_a_lock_succeeds) {
    EXPECT_EQ(call("folder_unlock", with_password("two", "whatever")), ok());
    EXPECT_EQ(events_->take(), kChanged);
    EXPECT_EQ(call("folder_unlock_owner", only_id("two")), ok());
    EXPECT_EQ(events_->take(), kChanged);
    set_ui_language("de");
    EXPECT_EQ(call("folder_unlock_owner", only_id("two")), ok());
    EXPECT_EQ(owner_->reasons.back(), "Ordner in Dovar Ziror entsperren");
    set_ui_language("en");
}

}  // namespace
}  // namespace dovar::commands
