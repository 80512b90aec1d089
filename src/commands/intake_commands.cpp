/*
 * Registers the commands for file intake, parked jobs, the lock, uninstalling and disk encryption.
 * The bodies are thin: they call into the audio, storage or platform code and turn what comes back
 * into a reply or a status. A Registrar carries one status through the whole chain, so the order
 * of the calls decides which error is reported. intake_submit is the one command that hands its
 * work to the blocking pool; the others do theirs inside the handler.
 */
#include "dovar/commands/intake_commands.hpp"

#include <optional>
#include <string>
#include <vector>

#include "dovar/audio/intake.hpp"
#include "dovar/commands/dispatch.hpp"
#include "dovar/common/secure.hpp"
#include "dovar/platform/data_folder.hpp"
#include "dovar/platform/disk_encryption.hpp"
#include "dovar/storage/lock_commands.hpp"
#include "dovar/storage/uninstall.hpp"

namespace dovar::commands {
namespace {

// Each registration in turn; the first failure ends them.
class Registrar {
public:
    explicit Registrar(Dispatcher& d) : d_(d) {}

    template <class Body, class... A>
    Registrar& sync(std::string_view name, ArgList<A...> list, Body body) {
        // Once status_ holds an error, later calls do nothing, so that first error is what
        // status() returns.
        if (status_) status_ = d_.register_sync(name, list, std::move(body));
        return *this;
    }
    template <class Body, class... A>
    Registrar& async(std::string_view name, ArgList<A...> list, Body body) {
        if (status_) status_ = d_.register_async(name, list, std::move(body));
        return *this;
    }
    Status status() const { return status_; }

private:
    Dispatcher& d_;
    Status status_;
};

}  // namespace

Status register_intake_commands(Dispatcher& d) {
    Registrar r(d);
    // The paths are moved into the work, which then owns them while this coroutine is suspended.
    r.async("intake_submit", args(Arg<std::vector<std::string>>{"paths"}),
            [](std::vector<std::string> paths) -> asio::awaitable<Outcome> {
                // The file checks touch the disk: off the runtime's threads.
                auto work = run_blocking(
                    [paths = std::move(paths)] { return enqueue_intake_files(paths, IntakeSource::window); });
                IntakeResult result = co_await std::move(work);
                co_return Reply::value(result);
            });
    r.sync("intake_take_open", no_args, []() -> Outcome {
        return respond_with_path(take_pending_open());
    });
    r.sync("intake_locked", no_args, []() -> Outcome { return Reply::value(list_parked_intake_jobs()); });
    r.sync("intake_unlock", args(Arg<std::string>{"key"}, Arg<std::string>{"password"}),
           [](std::string key, std::string password) -> Status {
               // The secret has to be built before password is zeroized, or it would be made from
               // the wiped text.
               SecureString secret(password);
               zeroize_free_bytes(password);
               return unlock_parked_intake_job(key, std::move(secret));
           });
    // Answers success in any case: nothing here tells the caller whether the key matched a parked
    // job.
    r.sync("intake_dismiss", args(Arg<std::string>{"key"}), [](std::string key) -> Status {
        dismiss_parked_intake_job(key);
        return {};
    });
    // The lock bodies write their own action events.
    r.sync("lock_status", no_args, []() -> Outcome { return json_text_answer(storage::respond_lock_status(storage::lock_status())); });
    r.sync("lock_now", no_args, []() -> Outcome { return json_text_answer(storage::respond_lock_status(storage::lock_now())); });
    r.sync("lock_touch", no_args, []() -> Status {
        storage::lock_touch();
        return {};
    });
    r.sync("uninstall_preview", no_args, []() -> Outcome { return Reply::value(storage::uninstall_preview()); });
    r.sync("uninstall_pending", no_args,
           []() -> Outcome { return Reply::json_text(storage::uninstall_pending_json()); });
    r.sync("uninstall_finish", no_args, []() -> Status {
        storage::uninstall_finish();
        return {};
    });
    // Whether the data folder is encrypted on the disk; null when that cannot be told.
    r.sync("filevault_status", no_args, []() -> Outcome {
        // Three answers are possible, so a caller must not read null as false: an empty optional
        // gives null, otherwise the text is a bare JSON true or false.
        const std::optional<bool> encrypted = platform::folder_encrypted_on_disk(dovar::data_folder());
        if (!encrypted) return Reply::null();
        return Reply::json_text(*encrypted ? "true" : "false");
    });
    r.sync("open_filevault_settings", no_args, [] { return platform::open_disk_tool(); });
    return r.status();
}

}  // namespace dovar::commands
