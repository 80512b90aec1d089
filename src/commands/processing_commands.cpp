/*
 * Registers the commands that work on one recording or one dropped file: import, reprocess,
 * summarize, anonymize and recover. Each handler is a coroutine that takes its arguments by value,
 * so its frame owns them while it waits. The slow work goes through run_blocking; the coroutine
 * then resumes with the result and turns it into an Outcome. Both anonymize commands share
 * model_pass and end in store_anonymized, but only anonymize_run sends progress on the way.
 */
#include "dovar/commands/processing_commands.hpp"

#include <sys/stat.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dovar/audio/dropped_file.hpp"
#include "dovar/commands/dispatch.hpp"
#include "dovar/common/secure.hpp"
#include "dovar/llm/summary.hpp"
#include "dovar/models/selection.hpp"
#include "dovar/processing/recording_actions.hpp"
#include "dovar/processing/recovery.hpp"
#include "dovar/text/anonymize.hpp"

namespace dovar::commands {
namespace {

using Findings = std::vector<text::Finding>;

// An error passes through unchanged; only a success is serialized, into a local string that the
// reply then takes over.
Outcome vorgang_answer(const Result<Vorgang>& vorgang) {
    if (!vorgang) return std::unexpected(vorgang.error());
    std::string out;
    write_vorgang_json(*vorgang, out);
    return Reply::json_text(std::move(out));
}

// json_string quotes and escapes the bare id, so the reply is valid JSON on its own.
Outcome id_answer(const Result<std::string>& id) {
    if (!id) return std::unexpected(id.error());
    return Reply::json_text(detail::json_string(*id));
}

// Links followed; anything but a regular file is not there for this command.
bool is_regular_file(const std::string& path) {
    // st is read only when stat returns 0, so a missing path, a directory and a device all give
    // false.
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

asio::awaitable<Outcome> process_file(ProcessingHooks hooks, std::string path, std::optional<std::string> password) {
    // The password moves into a SecureString and the plain parameter is zeroed before the path is
    // checked; with the check first, a refused path would return without the wipe.
    std::optional<SecureString> secret;
    if (password) {
        secret.emplace(*password);
        zeroize_free_bytes(*password);
    }
    if (!is_regular_file(path)) co_return fail(ErrorCode::E_DATA_01);
    // mutable is needed because the task moves secret out of its own capture; in a const closure
    // std::move would no longer move. The task can therefore do its work only once.
    auto work = run_blocking([hooks = std::move(hooks), path = std::move(path), secret = std::move(secret)]() mutable {
        return process_dropped_file(path, std::move(secret), hooks);
    });
    const Result<std::string> id = co_await std::move(work);
    co_return id_answer(id);
}

// Only success or failure comes back: to_outcome turns the Status into the answer, and no record
// is part of it.
asio::awaitable<Outcome> vorgang_reprocess(ProcessingHooks hooks, std::string id) {
    auto work = run_blocking([hooks = std::move(hooks), id = std::move(id)] {
        return processing::reprocess_vorgang(id, hooks);
    });
    Status done = co_await std::move(work);
    co_return detail::to_outcome(std::move(done));
}

// The outcome reaches the front-end through the summary's own events, which
// end with "done" also when it failed.
asio::awaitable<Outcome> vorgang_summarize(std::string id) {
    // The subject is looked up before the task starts, so a failed lookup is an error of the call
    // itself.
    auto subject = processing::summary_subject(id);
    if (!subject) co_return std::unexpected(std::move(subject.error()));
    auto work = run_blocking([recording = std::move(*subject)] { llm::generate_summary(recording); });
    co_await std::move(work);
    co_return Reply::null();
}

// A failed pass is dropped: the anonymisation goes on with the other findings.
asio::awaitable<Result<Findings>> model_pass(std::string id, processing::AnonymizeSubject subject) {
    auto work = run_blocking([id = std::move(id), subject = std::move(subject)] {
        return processing::model_findings(id, subject);
    });
    Result<Findings> found = co_await std::move(work);
    co_return found;
}

// Takes the place of a pass that did not run. An error instead of an empty list lets skipped and
// failed passes reach join_model_findings in the same form.
Result<Findings> no_model_pass() { return fail(ErrorCode::E_MODEL_01, "llm"); }

asio::awaitable<Outcome> vorgang_anonymize(std::string id, bool use_model, Findings manual) {
    auto subject = processing::anonymize_subject(id);
    if (!subject) co_return std::unexpected(std::move(subject.error()));
    Result<Findings> model = no_model_pass();
    // The caller's wish is not enough: without an available model the placeholder error stays and
    // the text is anonymized without model findings.
    if (use_model && models::llm_available()) {
        // The pass gets its own copy of the subject, because the text is needed again below.
        auto pass = model_pass(id, *subject);
        model = co_await std::move(pass);
    }
    // The model's findings go before the manual ones here but after them in anonymize_run, so the
    // two calls are not interchangeable.
    const Findings findings = text::join_model_findings(processing::manual_findings(std::move(manual)), model,
                                                        text::ModelFindingsPlace::BeforeManual);
    co_return vorgang_answer(processing::store_anonymized(id, text::anonymize_with_rules(subject->text, findings)));
}

// Works in one or two passes over the same source text. The first uses the manual findings alone
// and is sent at once as progress. The second starts again from subject->text with the joined
// findings, so it replaces the first result instead of anonymizing it twice. Only the last result
// is stored.
asio::awaitable<Outcome> anonymize_run(std::string id, Findings manual, std::vector<std::string> excluded) {
    auto subject = processing::anonymize_subject(id);
    if (!subject) co_return std::unexpected(std::move(subject.error()));
    // Read once, so the progress events and the choice of a second pass agree even if availability
    // changes during the call.
    const bool with_model = models::llm_available();
    manual = processing::manual_findings(std::move(manual));
    // The references point into the coroutine frame, which lives across the co_await, so the
    // second use still finds them. The exclusions are applied anew in each pass.
    auto pass_over = [&](const Findings& findings) {
        return text::apply_anonymization_exclusions(text::anonymize_with_rules(subject->text, findings), excluded);
    };

    Anonymized result = pass_over(manual);
    // With a model this event says "model" and "done" follows after storing. Without one it says
    // "done" already, and a successful store sends "done" again.
    processing::emit_anonymize_progress(id, with_model ? "model" : "done", result, with_model);
    if (with_model) {
        auto pass = model_pass(id, *subject);
        const Result<Findings> model = co_await std::move(pass);
        result = pass_over(text::join_model_findings(manual, model, text::ModelFindingsPlace::AfterManual));
    }
    auto saved = processing::store_anonymized(id, result);
    // A failed store sends no further event; its error reaches the caller through the answer.
    if (saved) processing::emit_anonymize_progress(id, "done", result, with_model);
    co_return vorgang_answer(saved);
}

asio::awaitable<Outcome> recording_recover(ProcessingHooks hooks, std::string id) {
    auto work = run_blocking([hooks = std::move(hooks), id = std::move(id)] {
        return processing::recover_recording(id, hooks);
    });
    const Result<std::string> recovered = co_await std::move(work);
    co_return id_answer(recovered);
}

}  // namespace

// Each registration runs only if the one before it succeeded, so the first failure is returned and
// the later commands stay unregistered. The handlers that need hooks keep a copy and copy it again
// for each call.
Status register_processing_commands(Dispatcher& d, ProcessingHooks hooks) {
    Status s = d.register_async(
        "process_file", args(Arg<std::string>{"path"}, OptArg<std::string>{"password"}),
        [hooks](std::string path, std::optional<std::string> password) {
            return process_file(hooks, std::move(path), std::move(password));
        },
        {.ui_action = "file.drop"});
    if (s) {
        s = d.register_async(
            "vorgang_reprocess", args(Arg<std::string>{"id"}),
            [hooks](std::string id) { return vorgang_reprocess(hooks, std::move(id)); },
            {.ui_action = "entry.reprocess"});
    }
    if (s) {
        s = d.register_async(
            "vorgang_summarize", args(Arg<std::string>{"id"}),
            [](std::string id) { return vorgang_summarize(std::move(id)); }, {.ui_action = "entry.summarize"});
    }
    if (s) {
        s = d.register_async(
            "vorgang_anonymize", args(Arg<std::string>{"id"}, Arg<bool>{"useModel"}, Arg<Findings>{"manual"}),
            [](std::string id, bool use_model, Findings manual) {
                return vorgang_anonymize(std::move(id), use_model, std::move(manual));
            },
            {.ui_action = "entry.anonymize"});
    }
    if (s) {
        s = d.register_async(
            "anonymize_run",
            args(Arg<std::string>{"id"}, Arg<Findings>{"manual"}, Arg<std::vector<std::string>>{"excluded"}),
            [](std::string id, Findings manual, std::vector<std::string> excluded) {
                return anonymize_run(std::move(id), std::move(manual), std::move(excluded));
            },
            {.ui_action = "entry.anonymize"});
    }
    // Its action is written by the body, once the chunks are read.
    if (s) {
        s = d.register_async("recording_recover", args(Arg<std::string>{"id"}),
                             [hooks](std::string id) { return recording_recover(hooks, std::move(id)); });
    }
    return s;
}

}  // namespace dovar::commands
