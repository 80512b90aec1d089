/*
 * Registers the front-end commands for settings, hotkeys, dictation control, microphone tests,
 * startup facts and the pill window. Starting, stopping, toggling and cancelling a dictation, like
 * reloading the hotkeys, only posts a DictationCommand through post_controller_message, so success
 * there means the message was handed over and not that the work is done. Two process-wide slots
 * sit underneath: the shell's hooks and an optional sink that takes the controller's messages
 * instead. One mutex guards both, and each is copied out under it and called after it is released.
 * The shell has to install its hooks before the pill and quit commands have an effect.
 */
#include "dovar/commands/dictation_commands.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "dovar/commands/dispatch.hpp"
#include "dovar/common/json_writer.hpp"
#include "dovar/common/texts.hpp"
#include "dovar/audio/capture.hpp"
#include "dovar/audio/capture_session.hpp"
#include "dovar/dictation/controller.hpp"
#include "dovar/dictation/hotkeys.hpp"
#include "dovar/dictation/recording_meta.hpp"
#include "dovar/dictation/start.hpp"
#include "dovar/knowledge/brain_control.hpp"
#include "dovar/knowledge/linked_folders.hpp"
#include "dovar/models/catalog.hpp"
#include "dovar/models/install.hpp"
#include "dovar/models/selection.hpp"
#include "dovar/platform/app_handle.hpp"
#include "dovar/platform/audio_input.hpp"
#include "dovar/platform/hardware.hpp"
#include "dovar/platform/keystrokes.hpp"
#include "dovar/platform/shell_state.hpp"
#include "dovar/platform/system_facts.hpp"
#include "dovar/storage/damaged.hpp"
#include "dovar/storage/diagnostics.hpp"
#include "dovar/storage/diagnostics_export.hpp"
#include "dovar/storage/settings.hpp"
#include "dovar/text/prompt_pieces.hpp"

namespace dovar::commands {
namespace {

// One mutex serves both installed_hooks and message_sink. As a function-local static it is built
// on first use, thread-safely, so start-up code in another translation unit can call in at any
// time.
std::mutex& hooks_mutex() {
    static std::mutex m;
    return m;
}

// The returned reference may only be touched while hooks_mutex is held. Until the shell installs
// its own set this is a default-constructed one, which is why the commands test a hook before
// calling it.
DictationShellHooks& installed_hooks() {
    static DictationShellHooks hooks;
    return hooks;
}

// Empty means that messages go to the dictation controller. The same locking rule applies as for
// installed_hooks.
std::function<void(const dictation::DictationCommand&)>& message_sink() {
    static std::function<void(const dictation::DictationCommand&)> sink;
    return sink;
}

// Settings as "next" is read: keys that are absent keep their defaults.
struct SettingsArg {
    storage::Settings value;
};

}  // namespace
}  // namespace dovar::commands

namespace dovar::json {
template <>
struct Codec<commands::SettingsArg> {
    template <class Src>
    static bool read(Src& src, commands::SettingsArg& out) {
        // The defaults have to be laid down before the read, which then overwrites the keys it
        // finds. A key the front-end leaves out therefore reaches settings_save as its default,
        // not as the value stored so far.
        out.value = storage::default_settings();
        return json::read<storage::Settings>(src, out.value);
    }
};
}  // namespace dovar::json

namespace dovar::commands {

// Replaces the whole set and merges nothing: a hook left empty in the new set is gone, even if the
// old set had it.
void install_dictation_shell_hooks(DictationShellHooks hooks) {
    std::lock_guard lock(hooks_mutex());
    installed_hooks() = std::move(hooks);
}

// Returns a copy so that the caller can run a hook without holding the mutex. A hook that asked
// for the hooks again would otherwise block on itself, as std::mutex is not recursive.
DictationShellHooks dictation_shell_hooks() {
    std::lock_guard lock(hooks_mutex());
    return installed_hooks();
}

// The one route for controller messages in these commands. With a sink set, the message goes there
// and nowhere else.
void post_controller_message(const dictation::DictationCommand& command) {
    std::function<void(const dictation::DictationCommand&)> sink;
    {
        // The inner scope ends the lock before the sink runs, so a sink may post again or replace
        // itself.
        std::lock_guard lock(hooks_mutex());
        sink = message_sink();
    }
    if (sink) return sink(command);
    dictation::post_dictation_message(command);
}

// Passing an empty function restores the normal route to the controller.
void testing::set_controller_message_sink(std::function<void(const dictation::DictationCommand&)> sink) {
    std::lock_guard lock(hooks_mutex());
    message_sink() = std::move(sink);
}

namespace {

Outcome settings_answer(const Result<storage::Settings>& saved) {
    if (!saved) return std::unexpected(saved.error());
    return Reply::json_text(storage::settings_to_json(*saved));
}

// settings_save reloads the hotkeys only when this returns true, so a further shortcut setting has
// to be compared here as well or saving it will not take effect at once.
bool shortcuts_changed(const storage::Settings& a, const storage::Settings& b) {
    return a.hotkey != b.hotkey || a.handsFreeHotkey != b.handsFreeHotkey || a.commandHotkey != b.commandHotkey;
}

// Stores first, then acts on the difference between the previous and the saved settings. A failed
// store returns before any side effect, and saving identical settings does no more than write the
// settings.save action.
Outcome settings_save(SettingsArg next) {
    auto replaced = storage::replace_settings(std::move(next.value));
    if (!replaced) return std::unexpected(std::move(replaced.error()));
    const storage::Settings& prev = replaced->previous;
    const storage::Settings& saved = replaced->saved;
    if (shortcuts_changed(prev, saved)) post_controller_message(dictation::DictationCommand::reload_hotkeys());
    // Only the change from off to on cancels downloads. A later save with strictOffline still on
    // leaves the list alone and writes no second net.strict_on.
    if (!prev.strictOffline && saved.strictOffline) {
        for (const auto& download : models::list_downloads()) models::cancel_model_download(download.id);
        detail::write_ui_action("net.strict_on");
    }
    if (prev.strictOffline && !saved.strictOffline) detail::write_ui_action("net.strict_off");
    // The result is dropped on purpose of the answer: the settings are already stored, so a worker
    // that fails to start does not turn the save into an error.
    if (!prev.brainEnabled && saved.brainEnabled) (void)knowledge::start_brain_worker();
    if (prev.brainEnabled && !saved.brainEnabled) {
        knowledge::stop_linked_folder_watchers();
        knowledge::emit_knowledge_changed();
    }
    // Changed exclusions requeue the recordings only if the brain was on before and stays on. When
    // the same save also switches it on or off, one of the two branches above applies instead and
    // nothing is requeued here.
    if (prev.brainEnabled && saved.brainEnabled && (prev.brainExcludedFolders != saved.brainExcludedFolders ||
                                                    prev.brainExcludedLabels != saved.brainExcludedLabels)) {
        (void)knowledge::requeue_library_recordings();
    }
    detail::write_ui_action("settings.save");
    return Reply::json_text(storage::settings_to_json(saved));
}

// Changes the one field inside update_settings instead of replacing the whole settings, so the
// front-end need not send the others. The reload is posted only after a successful save, and the
// answer carries the complete saved settings or the error.
Outcome hotkey_clear_hands_free() {
    auto saved = storage::update_settings([](storage::Settings& s) { s.handsFreeHotkey.reset(); });
    if (saved) post_controller_message(dictation::DictationCommand::reload_hotkeys());
    return settings_answer(saved);
}

Outcome app_info(const CallContext& call) {
    // Damaged store files set aside, or refused and left in place, since the
    // main window last asked: it shows them once.
    std::vector<storage::DamageNotice> damaged;
    // Taking the notices uses them up. If another window took them, the main window would never
    // show them, so others get an empty damagedStores array.
    if (call.window_label == "main") damaged = storage::take_damage_notices();
    std::string out;
    // The writer appends to out, so out is moved into the reply only after the outermost object is
    // closed.
    json::Writer w(out);
    w.begin_object();
    w.key("version");
    w.string(storage::kProgramVersion);
    w.key("locale");
    w.string(current_ui_language());
    w.key("os");
    w.string(platform::kOsName);
    w.key("accessibility");
    w.boolean(platform::accessibility_trusted());
    w.key("hotkeyError");
    // null stands for working hotkeys; startup_check reports the same state as a boolean.
    if (auto error = dictation::last_hotkey_error()) w.string(*error);
    else w.null();
    w.key("settings");
    // settings_to_json yields finished JSON, so it goes in raw; written as a string it would
    // arrive quoted and escaped.
    w.raw(storage::settings_to_json(storage::get_current_settings()));
    w.key("damagedStores");
    w.begin_array();
    for (const auto& notice : damaged) {
        w.begin_object();
        w.key("store");
        w.string(notice.store);
        w.key("file");
        w.string(notice.file);
        w.key("refused");
        w.boolean(notice.refused);
        w.end_object();
    }
    w.end_array();
    w.end_object();
    return Reply::json_text(std::move(out));
}

// False in two cases: no model can be selected for the role, or the selected one is not installed.
// The caller cannot tell them apart.
bool role_installed(std::string_view role) {
    const auto model = models::select_model_for_role(role);
    return model && models::is_model_installed(model->id);
}

// Collects the facts about whether dictation can run on this machine. Missing parts show up as
// false values in the answer and not as an error.
Outcome startup_check() {
    const bool asr = role_installed("asr");
    const bool vad = role_installed("vad");
    const platform::Hardware hardware = platform::probe_hardware();
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("localReady");
    // Local dictation needs both roles. With asr installed and vad missing this is false while
    // asrInstalled is still true; the language model is reported separately and does not count
    // here.
    w.boolean(asr && vad);
    w.key("asrInstalled");
    w.boolean(asr);
    w.key("vadInstalled");
    w.boolean(vad);
    w.key("llmInstalled");
    w.boolean(models::llm_available());
    w.key("microphone");
    // True as soon as one input device is listed; no device is opened to find out.
    w.boolean(!list_input_devices().empty());
    w.key("accessibility");
    w.boolean(platform::accessibility_trusted());
    w.key("hotkeys");
    w.boolean(!dictation::last_hotkey_error().has_value());
    w.key("ramGb");
    w.f64(hardware.ram_gb);
    w.key("freeDiskGb");
    w.f64(hardware.free_disk_gb);
    w.key("onlineAvailable");
    w.boolean(false);
    w.key("interrupted");
    w.raw(dictation::interrupted_recordings_json(dictation::list_interrupted_recordings()));
    w.end_object();
    return Reply::json_text(std::move(out));
}

// Without any input device the answer is an empty array, not an error.
Outcome input_devices() {
    std::string out;
    json::Writer w(out);
    w.begin_array();
    for (const auto& device : list_input_devices()) {
        w.begin_object();
        w.key("name");
        w.string(device.name);
        w.key("isDefault");
        w.boolean(device.is_default);
        w.end_object();
    }
    w.end_array();
    return Reply::json_text(std::move(out));
}

Outcome prompts_list() {
    const auto slots = storage::list_prompts(storage::get_current_settings(), text::base_format_prompt);
    return Reply::json_text(storage::prompt_slots_to_json(slots));
}

// An unknown action is refused before anything is logged or posted.
Outcome hotkey_capture_start(const std::string& action) {
    const auto slot = dictation::hotkey_slot_from_text(action);
    if (!slot) return fail(ErrorCode::E_APP_03);
    detail::write_ui_action("settings.hotkey_capture");
    // The null answer only confirms that the capture was requested. The key that the user presses
    // is not part of it.
    post_controller_message(dictation::DictationCommand::capture_hotkey(static_cast<std::uint8_t>(*slot)));
    return Reply::null();
}

// The front-end's text never reaches the log: only the matching known id.
Status log_ui(const std::string& action) {
    // The call succeeds whatever text came in, so the front-end gets no hint that an id was
    // unknown.
    detail::write_ui_action(storage::known_ui_action(action));
    return {};
}

// The old test is stopped first; the new one runs until mic_test_stop, the
// next test or a dictation start.
Status mic_test_start(const std::optional<std::string>& device) {
    // Checked before the old test is stopped, so a call refused during a recording leaves
    // everything as it was.
    if (platform::recording_active.load()) return fail(ErrorCode::E_MIC_01);
    dictation::stop_active_mic_test();
    MicTestStart start;
    start.device = device;
    // The lambda captures nothing, so it stays valid on the capture thread after this function has
    // returned.
    start.emit = [](std::string_view event, std::string_view payload) {
        platform::emit_to_all_webviews(event, payload);
    };
    auto session = start_capture_thread(&capture_mic_test_audio, std::move(start));
    if (!session) return std::unexpected(std::move(session.error()));
    // Ownership of the session passes to the dictation module here, where mic_test_stop finds it.
    // If that fails, the caller gets the error and no mic.test action is written.
    if (auto stored = dictation::set_active_mic_test(std::move(*session)); !stored) return stored;
    detail::write_ui_action("mic.test");
    return {};
}

Status recording_start() {
    // Resolving the models up front gives the caller a proper error when it fails, since a posted
    // message has no way to answer. The result is only a check and is not passed on. The local
    // name does not hide the namespace, because lookup before :: ignores variables.
    if (auto models = models::resolve_asr_models(); !models) return std::unexpected(std::move(models.error()));
    post_controller_message(dictation::DictationCommand::start_recording());
    return {};
}

}  // namespace

// Registers one command after another and stops at the first failure, which is returned; the
// commands added before it stay registered. Each name must be in the command table as a
// synchronous one, or Dispatcher::add refuses it. No ui_action is given here, as the bodies that
// log write their own.
Status register_dictation_commands(Dispatcher& d) {
    Status s = d.register_sync("app_info", no_args, [](const CallContext& call) { return app_info(call); });
    if (s) s = d.register_sync("settings_save", args(Arg<SettingsArg>{"next"}), settings_save);
    if (s) s = d.register_sync("prompts_list", no_args, [] { return prompts_list(); });
    // Linux has no settings page that grants input access.
    if (s) s = d.register_sync("open_accessibility_settings", no_args, [] { return Status{}; });
    if (s) {
        s = d.register_sync("reload_hotkeys", no_args, [] {
            post_controller_message(dictation::DictationCommand::reload_hotkeys());
            return Status{};
        });
    }
    if (s) s = d.register_sync("hotkey_capture_start", args(Arg<std::string>{"action"}), hotkey_capture_start);
    if (s) {
        // Cancelling does not go through post_controller_message but calls the hotkey module
        // directly, so a message sink does not see it.
        s = d.register_sync("hotkey_capture_cancel", no_args, [] {
            dictation::request_hotkey_capture_cancel();
            return Status{};
        });
    }
    if (s) s = d.register_sync("hotkey_clear_hands_free", no_args, [] { return hotkey_clear_hands_free(); });
    if (s) s = d.register_sync("startup_check", no_args, [] { return startup_check(); });
    if (s) s = d.register_sync("input_devices", no_args, [] { return input_devices(); });
    if (s) s = d.register_sync("mic_test_start", args(OptArg<std::string>{"device"}), mic_test_start);
    if (s) {
        s = d.register_sync("mic_test_stop", no_args, [] {
            dictation::stop_active_mic_test();
            return Status{};
        });
    }
    // Three commands that differ only in the message they post. The pair deduction turns the
    // literals into const char pointers, so the elements share one type although the names differ
    // in length.
    for (const auto& [name, message] : {std::pair{"dictation_stop", dictation::DictationCommand::stop()},
                                        std::pair{"dictation_toggle", dictation::DictationCommand::toggle()},
                                        std::pair{"dictation_cancel", dictation::DictationCommand::cancel()}}) {
        if (s) {
            // The message is captured by copy because the list it comes from is gone once the loop
            // ends, while the handler stays registered.
            s = d.register_sync(name, no_args, [message] {
                post_controller_message(message);
                return Status{};
            });
        }
    }
    if (s) s = d.register_sync("recording_start", no_args, [] { return recording_start(); });
    if (s) s = d.register_sync("log_ui", args(Arg<std::string>{"action"}), log_ui);
    if (s) {
        s = d.register_sync("pill_menu", no_args, [] {
            // Without an installed hook the command still answers with success and does nothing;
            // pill_bounds and quit_now behave the same way.
            if (auto show = dictation_shell_hooks().show_pill_menu) show();
            return Status{};
        });
    }
    if (s) {
        s = d.register_sync("pill_bounds",
                            args(Arg<double>{"x"}, Arg<double>{"y"}, Arg<double>{"width"}, Arg<double>{"height"}),
                            [](double x, double y, double width, double height) {
                                if (auto set = dictation_shell_hooks().set_pill_bounds) set(x, y, width, height);
                                return Status{};
                            });
    }
    if (s) {
        s = d.register_sync("quit_now", args(Arg<bool>{"saveRecording"}), [](bool save) {
            // The flag saveRecording is handed to the shell, which decides how to quit; this
            // command does not touch a running recording itself.
            if (auto quit = dictation_shell_hooks().request_quit) quit(save);
            return Status{};
        });
    }
    return s;
}

}  // namespace dovar::commands
