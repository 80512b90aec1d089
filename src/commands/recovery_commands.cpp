/*
 * Handles the sync recovery words: showing them, checking that the user has them, writing the
 * sheet, joining with them and renewing them. Replies that contain words are built first, and the
 * plain strings are zeroed right after. A passed check removes the recovery key from the stored
 * sync keys and then calls a hook that other code can set.
 */
#include "dovar/commands/recovery_commands.hpp"

#include <filesystem>
#include <mutex>

#include "dovar/commands/runtime.hpp"
#include "dovar/commands/sync_commands.hpp"
#include "dovar/common/json_secure.hpp"
#include "dovar/commands/export_activity.hpp"
#include "dovar/sync/keys.hpp"
#include "dovar/sync/recovery/join.hpp"
#include "dovar/sync/recovery/sheet.hpp"
#include "dovar/sync/recovery/words.hpp"

namespace dovar::commands {
namespace {

// Guards confirmed_hook, so that setting the hook and copying it for a call cannot overlap.
std::mutex hook_mutex;
std::function<void()> confirmed_hook;

void wipe(std::vector<std::string>& words) {
    for (auto& w : words) zeroize_free_bytes(w);
}

asio::awaitable<Outcome> join_recovery(SecureString words) {
    // The join gets a view into words, so words must stay intact until the await is over and is
    // cleared only then, on success and failure alike.
    auto joining = sync::join_with_recovery_words(words.view());
    auto joined = co_await std::move(joining);
    words.clear();
    if (!joined) co_return std::unexpected(std::move(joined.error()));
    co_return respond_sync_status(sync::build_sync_status());
}

asio::awaitable<Outcome> renew_recovery() {
    auto renewing = sync::renew_recovery_material();
    auto words = co_await std::move(renewing);
    if (!words) co_return std::unexpected(std::move(words.error()));
    // The reply has to be built before the wipe; the other way round it would carry zeroed words.
    Reply reply = Reply::value(*words);
    wipe(*words);
    co_return reply;
}

}  // namespace

// Replaces the earlier hook; an empty function means that a passed check calls nothing.
void set_recovery_confirmed_hook(std::function<void()> hook) {
    std::lock_guard lock(hook_mutex);
    confirmed_hook = std::move(hook);
}

Outcome sync_recovery_words() {
    // The outer Result holds a load error, while the optional inside is empty when no words are
    // stored, which answers null.
    auto words = sync::load_recovery_words();
    if (!words) return std::unexpected(std::move(words.error()));
    if (!*words) return Reply::null();
    Reply reply = Reply::value(**words);
    wipe(**words);
    return reply;
}

// A wrong answer is a normal "false" reply. Errors are kept for words that do not load, keys that
// cannot be saved and keys that are missing.
Outcome sync_recovery_check(const std::vector<RecoveryAnswer>& answers) {
    auto loaded = sync::load_recovery_words();
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    // With no stored words there is nothing to compare: the check passes without touching the keys
    // or calling the hook.
    if (!*loaded) return Reply::json_text("true");
    std::vector<std::string>& words = **loaded;
    // Wipes the loaded words on every way out below, including the early "false" replies.
    struct Wipe {
        std::vector<std::string>& w;
        ~Wipe() { wipe(w); }
    } guard{words};
    // Without this line an empty list would skip the loop and pass the check with nothing
    // compared.
    if (answers.empty()) return Reply::json_text("false");
    for (const RecoveryAnswer& answer : answers) {
        // Positions count from 1: with 12 words, 12 reads words[11], while 0 and 13 answer "false"
        // before the vector is touched.
        if (answer.index < 1 || answer.index > words.size()) return Reply::json_text("false");
        std::string typed = sync::normalize_recovery_word(answer.word);
        // A prefix of at least four bytes is enough: for "abandon", "aban" passes, "aba" is too
        // short and "abandoned" does not match.
        const bool ok = typed.size() >= 4 && words[answer.index - 1].starts_with(typed);
        zeroize_free_bytes(typed);
        if (!ok) return Reply::json_text("false");
    }

    bool had_keys = true;
    // Missing keys are no error for modify_sync_keys, so had_keys carries that case out of the
    // callback.
    auto saved = sync::modify_sync_keys([&](std::optional<sync::SyncKeys>& keys) -> Result<sync::KeysChange> {
        if (!keys) {
            had_keys = false;
            return sync::KeysChange::Keep;
        }
        // The key is zeroed before reset, because reset alone need not overwrite its bytes.
        if (keys->recovery) zeroize_key32(*keys->recovery);
        keys->recovery.reset();
        return sync::KeysChange::Save;
    });
    if (!saved) return std::unexpected(std::move(saved.error()));
    if (!had_keys) return fail(ErrorCode::E_SYNC_06);

    // The hook is copied under the lock and called after its release. A hook that calls
    // set_recovery_confirmed_hook would otherwise lock the same mutex twice.
    std::function<void()> hook;
    {
        std::lock_guard lock(hook_mutex);
        hook = confirmed_hook;
    }
    if (hook) hook();
    return Reply::json_text("true");
}

Status register_recovery_commands(Dispatcher& d) {
    Status s = d.register_sync("sync_recovery_words", no_args, [] { return sync_recovery_words(); },
                               {.ui_action = "sync.recovery_show"});
    if (s) {
        // Read from the call's own text, which the shell holds in a zeroing
        // buffer: the words never pass through the parsed tree's strings.
        s = d.register_sync("sync_recovery_check", args(TextArg<std::vector<RecoveryAnswer>>{"answers"}),
                            sync_recovery_check, {.ui_action = "sync.recovery_check"});
    }
    if (s) {
        s = d.register_async(
            "sync_recovery_pdf", args(Arg<std::string>{"path"}),
            [](std::string path) -> asio::awaitable<Status> {
                // The words exist only inside the blocking task.
                auto work = run_blocking([path]() -> Status { return sync::write_recovery_sheet(path); });
                co_return co_await with_export_activity(std::move(work), "recovery_pdf");
            },
            {.ui_action = "sync.recovery_pdf"});
    }
    if (s) {
        s = d.register_async("sync_join_recovery", args(TextArg<SecureString>{"words"}), join_recovery,
                             {.ui_action = "sync.join_recovery"});
    }
    if (s) s = d.register_async("sync_recovery_renew", no_args, renew_recovery, {.ui_action = "sync.recovery_renew"});
    return s;
}

}  // namespace dovar::commands
