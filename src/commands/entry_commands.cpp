/*
 * Inserts a text into the application in front and has the language model write one guideline from
 * several recordings. Both commands are coroutines that give their slow step to run_blocking and
 * await it, so the work lambdas own the data they need. best_practice loads and checks its
 * recordings before that step and gives up at the first one that fails.
 */
#include "dovar/commands/entry_commands.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "dovar/commands/dispatch.hpp"
#include "dovar/common/uuid.hpp"
#include "dovar/dictation/insertion.hpp"
#include "dovar/library/folder_lock.hpp"
#include "dovar/library/record_store.hpp"
#include "dovar/llm/best_practice.hpp"

namespace dovar::commands {
namespace {

// The text is moved into the lambda, so the work does not depend on the coroutine's own variables.
// A failed insertion comes back to the front-end as an error.
asio::awaitable<Outcome> insert_text(std::string text) {
    // No target: whatever is in front now gets the text; no fallback here.
    auto work = run_blocking([text = std::move(text)] { return dictation::insert_into_focused_app(text, std::nullopt); });
    const auto inserted = co_await std::move(work);
    if (!inserted) co_return std::unexpected(inserted.error());
    co_return Reply::null();
}

// One recording that cannot be loaded or lies in a closed folder ends the whole command; no
// guideline is made from the rest. An empty id list skips the loop and goes on with no texts and
// the language De.
asio::awaitable<Outcome> best_practice(std::vector<std::string> ids) {
    std::vector<std::string> texts;
    RecordingLanguage language = RecordingLanguage::De;
    // Ids beyond the limit are ignored without an error, and only the first ones are loaded or
    // checked.
    const std::size_t used = std::min(ids.size(), llm::kBestPracticeMaxRecordings);
    for (std::size_t i = 0; i < used; ++i) {
        auto recording = load_vorgang(ids[i]);
        if (!recording) co_return std::unexpected(std::move(recording.error()));
        // The guideline would carry the texts of a closed folder out of it.
        if (job_in_locked_folder(ids[i])) co_return fail(ErrorCode::E_LOCK_01, "folder");
        // Overwritten on every round, so the last recording used decides the language of the
        // guideline.
        language = recording->language;
        texts.push_back(std::move(recording->text));
    }
    // Each run gets a new id as its subject, so two runs over the same recordings do not share
    // one.
    auto work = run_blocking([subject = new_uuid_v4_text(), texts = std::move(texts), language] {
        return llm::run_best_practice(subject, texts, language);
    });
    const Result<std::string> guideline = co_await std::move(work);
    if (!guideline) co_return std::unexpected(guideline.error());
    // The guideline is free text, so it is quoted and escaped to become a valid JSON answer.
    co_return Reply::json_text(detail::json_string(*guideline));
}

}  // namespace

// insert_text names its action here, and add() refuses an id the log does not know; best_practice
// registers without one.
Status register_entry_commands(Dispatcher& d) {
    Status s = d.register_async("insert_text", args(Arg<std::string>{"text"}),
                                [](std::string text) { return insert_text(std::move(text)); },
                                {.ui_action = "entry.insert_again"});
    if (s) {
        s = d.register_async("best_practice", args(Arg<std::vector<std::string>>{"ids"}),
                             [](std::vector<std::string> ids) { return best_practice(std::move(ids)); });
    }
    return s;
}

}  // namespace dovar::commands
