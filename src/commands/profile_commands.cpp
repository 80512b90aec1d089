/*
 * Registers the commands for the user's profile and avatar, the preferences, the bar and the
 * statistics. All but two run synchronously; the avatar preview and the avatar crop go through a
 * blocking task. Saving a profile also updates the person marked as the user, so the people
 * library follows the profile's name. The codec ahead of the commands reads the crop argument from
 * a plain array.
 */
#include "dovar/commands/profile_commands.hpp"

#include <string>

#include "dovar/commands/dictation_commands.hpp"
#include "dovar/commands/dispatch.hpp"
#include "dovar/dictation/controller.hpp"
#include "dovar/dictation/pill_state.hpp"
#include "dovar/library/people.hpp"
#include "dovar/library/statistics.hpp"
#include "dovar/processing/avatar.hpp"
#include "dovar/storage/settings.hpp"
#include "dovar/text/profile.hpp"

namespace dovar::json {

// Exactly three numbers, integers or not; any other shape is the argument error.
template <>
struct Codec<processing::AvatarCrop> {
    // The whole list is read before its length is checked, so out is written only when the shape
    // is right. The order is x, y, size: [10, 20.5, 64] gives x 10, y 20.5 and size 64, while [10,
    // 20] fails with length 2.
    template <class Src>
    static bool read(Src& src, processing::AvatarCrop& out) {
        std::vector<double> values;
        if (!Codec<std::vector<double>>::read(src, values)) return false;
        if (values.size() != 3)
            return src.fail(ReadErrorKind::InvalidLength,
                            "invalid length " + std::to_string(values.size()) + ", expected an array of 3 numbers");
        out = {values[0], values[1], values[2]};
        return true;
    }
    template <class W>
    static void write(W& w, const processing::AvatarCrop& v) {
        // Same order as in read, so a written crop reads back into the same fields.
        w.begin_array();
        w.f64(v.x);
        w.f64(v.y);
        w.f64(v.size);
        w.end_array();
    }
};

}  // namespace dovar::json

namespace dovar::commands {
namespace {

// The reply carries the settings as they are after the update, not just the value that changed.
Outcome settings_answer(const Result<storage::Settings>& saved) {
    if (!saved) return std::unexpected(saved.error());
    return Reply::json_text(storage::settings_to_json(*saved));
}

// Loads the profile anew on each call, so the answer to a save has the same form and source as
// that of profile_get.
Outcome profile_view_answer() { return Reply::json_text(text::write_profile_json(text::load_profile_with_avatar())); }

// The user's own person follows the stored names; nothing of it reaches the caller.
void align_me_person(const text::Profile& stored) {
    // Clearing the first name in the profile leaves the people library as it was.
    if (stored.firstName.empty()) return;
    if (auto people = load_people()) {
        // Only the first person marked isMe is renamed. The return ends the search even if the
        // rename fails; without it the code below would look up or create another person.
        for (const Person& p : *people) {
            if (!p.isMe) continue;
            (void)rename_person(p.id, stored.firstName, stored.lastName);
            return;
        }
    }
    // Reached when nobody is marked yet or the list did not load. The person found or created
    // under the stored name becomes the user's own.
    if (auto person = find_or_create_person(stored.firstName, stored.lastName)) (void)set_me_person(person->id);
}

// The person is aligned after the save and from the stored profile, since merging may make it
// differ from what was sent. A failure there is dropped: the profile is already saved, so the
// answer stays a success.
Outcome profile_save(const text::Profile& sent) {
    auto stored = text::merge_and_save_profile(sent);
    if (!stored) return std::unexpected(std::move(stored.error()));
    align_me_person(*stored);
    return profile_view_answer();
}

Outcome bar_always_visible_set(bool visible) {
    auto saved = storage::update_settings([visible](storage::Settings& s) { s.barAlwaysVisible = visible; });
    // The bar is refreshed only once the new flag is stored; after a failed save the error is the
    // whole answer.
    if (saved) dictation::refresh_bar_visibility();
    return settings_answer(saved);
}

Outcome stats_overview() {
    auto overview = build_stats_overview();
    if (!overview) return std::unexpected(std::move(overview.error()));
    return Reply::json_text(write_stats_overview_json(*overview));
}

asio::awaitable<Outcome> avatar_preview(std::string path) {
    auto work = run_blocking([path = std::move(path)] { return processing::make_avatar_preview(path); });
    Result<processing::AvatarPreview> preview = co_await std::move(work);
    if (!preview) co_return std::unexpected(std::move(preview.error()));
    // The answer is a mixed array of url, width and height, such as ["u",320,240]. Only the url
    // needs json_string for quotes and escapes.
    co_return Reply::json_text("[" + detail::json_string(preview->url) + "," + std::to_string(preview->width) + "," +
                               std::to_string(preview->height) + "]");
}

asio::awaitable<Outcome> avatar_set(std::string path, processing::AvatarCrop crop) {
    // path is moved and crop copied into the task, so it refers to nothing in the coroutine frame.
    auto work = run_blocking([path = std::move(path), crop] { return processing::crop_and_store_avatar(path, crop); });
    Result<std::string> url = co_await std::move(work);
    if (!url) co_return std::unexpected(std::move(url.error()));
    co_return Reply::json_text(detail::json_string(*url));
}

}  // namespace

// s carries the first failure to the end, as each later step is skipped once s is false.
Status register_profile_commands(Dispatcher& d) {
    Status s = d.register_sync("profile_get", no_args, [] { return profile_view_answer(); });
    if (s) s = d.register_sync("profile_save", args(Arg<text::Profile>{"profile"}), profile_save,
                               {.ui_action = "settings.profile"});
    if (s) s = d.register_sync("profile_avatar_remove", no_args, [] { return text::profile_avatar_remove(); });
    if (s) s = d.register_async("profile_avatar_preview", args(Arg<std::string>{"path"}), avatar_preview);
    if (s) {
        s = d.register_async("profile_avatar_set",
                             args(Arg<std::string>{"path"}, Arg<processing::AvatarCrop>{"crop"}), avatar_set,
                             {.ui_action = "settings.avatar"});
    }
    if (s) {
        s = d.register_sync(
            "preferences_save", args(Arg<storage::Preferences>{"preferences"}),
            [](const storage::Preferences& p) { return settings_answer(storage::replace_preferences(p)); },
            {.ui_action = "settings.preferences"});
    }
    if (s) s = d.register_sync("bar_always_visible_set", args(Arg<bool>{"visible"}), bar_always_visible_set);
    if (s) {
        // Success here means that the message was posted, not that dictation has started.
        s = d.register_sync("bar_start_hands_free", no_args, [] {
            post_controller_message(dictation::DictationCommand::start_hands_free());
            return Status{};
        }, {.ui_action = "bar.start"});
    }
    if (s) {
        // Answers at once with the last recorded state and does not wait for a change.
        s = d.register_sync("pill_state", no_args, [] {
            return Outcome(Reply::json_text(dictation::pill_state_json(dictation::last_pill_state())));
        });
    }
    if (s) s = d.register_sync("stats_overview", no_args, [] { return stats_overview(); });
    // The reset writes "{}" before it lets go of the statistics lock, so a
    // save running at the same time cannot lose its row on disk.
    if (s) s = d.register_sync("stats_reset", no_args, [] { return reset_statistics(); }, {.ui_action = "stats.reset"});
    return s;
}

}  // namespace dovar::commands
