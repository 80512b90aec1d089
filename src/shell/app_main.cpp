#include "dovar/shell/app_main.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "dovar/account/cloud_base.hpp"
#include "dovar/account/tokens.hpp"
#include "dovar/account/account_task.hpp"
#include "dovar/commands/account_commands.hpp"
#include "dovar/commands/recovery_commands.hpp"
#include "dovar/asr/diarization.hpp"
#include "dovar/asr/recognizer_cache.hpp"
#include "dovar/asr/session.hpp"
#include "dovar/asr/speaker_embedding.hpp"
#include "dovar/asr/sherpa_engines.hpp"
#include "dovar/asr/sherpa_speaker_engines.hpp"
#include "dovar/asr/voice_prints.hpp"
#include "dovar/audio/intake.hpp"
#include "dovar/audio/recording_audio.hpp"
#include "dovar/audio/stored_audio.hpp"
#include "dovar/commands/dispatch.hpp"
#include "dovar/commands/folder_commands.hpp"
#include "dovar/commands/intake_commands.hpp"
#include "dovar/commands/people_commands.hpp"
#include "dovar/commands/model_commands.hpp"
#include "dovar/commands/refine_commands.hpp"
#include "dovar/commands/export_commands.hpp"
#include "dovar/commands/knowledge_commands.hpp"
#include "dovar/commands/search_commands.hpp"
#include "dovar/commands/type_commands.hpp"
#include "dovar/commands/template_commands.hpp"
#include "dovar/commands/ask_commands.hpp"
#include "dovar/ask/store.hpp"
#include "dovar/commands/storage_commands.hpp"
#include "dovar/commands/window_commands.hpp"
#include "dovar/commands/dictation_commands.hpp"
#include "dovar/commands/entry_commands.hpp"
#include "dovar/commands/language_commands.hpp"
#include "dovar/platform/resources.hpp"
#include "dovar/dictation/controller.hpp"
#include "dovar/dictation/finish.hpp"
#include "dovar/dictation/hotkeys.hpp"
#include "dovar/dictation/pill_state.hpp"
#include "dovar/dictation/processing_chain.hpp"
#include "dovar/dictation/start.hpp"
#include "dovar/platform/shell_state.hpp"
#include "dovar/search/index.hpp"
#include "dovar/search/worker.hpp"
#include "dovar/knowledge/follow_ups.hpp"
#include "dovar/knowledge/store.hpp"
#include "dovar/knowledge/worker.hpp"
#include "dovar/knowledge/admission.hpp"
#include "dovar/knowledge/dossier_writer.hpp"
#include "dovar/knowledge/linked_folders.hpp"
#include "dovar/knowledge/knowledge_export.hpp"
#include "dovar/commands/pill_commands.hpp"
#include "dovar/commands/processing_commands.hpp"
#include "dovar/commands/app_icon_commands.hpp"
#include "dovar/commands/transcript_commands.hpp"
#include "dovar/commands/profile_commands.hpp"
#include "dovar/commands/sync_commands.hpp"
#include "dovar/common/texts.hpp"
#include "dovar/platform/app_handle.hpp"
#include "dovar/storage/settings.hpp"
#include "dovar/library/folder_lock.hpp"
#include "dovar/library/record_store.hpp"
#include "dovar/library/recording_types.hpp"
#include "dovar/library/startup_passes.hpp"
#include "dovar/library/type_hooks.hpp"
#include "dovar/llm/embed.hpp"
#include "dovar/llm/entities.hpp"
#include "dovar/llm/runtime.hpp"
#include "dovar/llm/summary.hpp"
#include "dovar/common/runtime.hpp"
#include "dovar/llm/templates.hpp"
#include "dovar/models/activation.hpp"
#include "dovar/models/install.hpp"
#include "dovar/models/selection.hpp"
#include "dovar/net/guard.hpp"
#include "dovar/platform/headless_shell.hpp"
#include "dovar/platform/clipboard.hpp"
#include "dovar/platform/desktop_entry.hpp"
#include "dovar/platform/keystrokes.hpp"
#include "dovar/shell/deep_links.hpp"
#include "dovar/shell/extensions.hpp"
#include "dovar/shell/gtk_shell.hpp"
#include "dovar/shell/menu.hpp"
#include "dovar/shell/pill.hpp"
#include "dovar/shell/tray.hpp"
#include "dovar/storage/cache_drop.hpp"
#include "dovar/sync/service.hpp"
#include "dovar/sync/status.hpp"
#include "shell_internal.h"

namespace dovar::shell {

// ---- Deep links and extension registration ----
namespace {
// The registration thread notifies through the shell that step 29 saw.
std::atomic<platform::Shell*> g_links_shell{nullptr};
}  // namespace
// ---- end deep links and extension registration ----

// ---- Recognition models for intake, the resume pass and the recording commands ----
namespace {
// Intake, the resume pass and the recording commands run the real chain: no
// live segments, no hint.
ProcessingHooks program_processing_hooks() {
    ProcessingHooks hooks;
    hooks.resolve_asr_models = []() -> Status {
        if (auto models = models::resolve_asr_models(); !models) return std::unexpected(std::move(models.error()));
        return {};
    };
    hooks.process_vorgang = [](Vorgang vorgang, std::vector<float> samples, ProcessOptions options) -> Status {
        dictation::ProcessOutcome outcome =
            dictation::process_vorgang(std::move(vorgang), std::move(samples), std::nullopt, {}, options);
        if (!outcome.result) return std::unexpected(std::move(outcome.result.error()));
        return {};
    };
    return hooks;
}
}  // namespace
// ---- end recognition models for intake, the resume pass and the recording commands ----

// ---- Application, dictation, pill and profile commands ----
namespace {
// The shell the quit and the pill menu of the commands act on, from step 25 on.
std::atomic<platform::Shell*> g_command_shell{nullptr};

commands::DictationShellHooks program_command_hooks(const App& app) {
    commands::DictationShellHooks hooks;
    hooks.request_quit = [&app](bool save_recording) {
        if (platform::Shell* shell = g_command_shell.load()) return request_quit(*shell, save_recording, app);
        platform::request_app_exit(0);
    };
    hooks.set_pill_bounds = [](double x, double y, double width, double height) {
        set_pill_hit_rect(PillRect{x, y, width, height});
        // The capsule with its round ends is all the pill window draws.
        if (platform::Shell* shell = g_command_shell.load()) {
            (void)shell->set_window_shape(kPillWindowLabel, {x, y, width, height, std::min(width, height) / 2});
        }
    };
    hooks.show_pill_menu = [] {
        platform::Shell* shell = g_command_shell.load();
        if (shell == nullptr) return;
        auto items = build_pill_menu(storage::get_current_settings().pillAnchor);
        items.push_back(platform::MenuItem::item("quit", tr("native.menu.quit")));
        (void)shell->popup_menu(kPillWindowLabel, std::move(items));
    };
    return hooks;
}
}  // namespace
// ---- end application, dictation, pill and profile commands ----

// ---- Dictation controller, pill placement and bar ----
namespace {
// The pill, its timers and the tray status reach the desktop through the shell.
dictation::DictationUi program_dictation_ui(platform::Shell& shell) {
    dictation::DictationUi ui;
    ui.shell = &shell;
    ui.pill_hold = &pill_held;
    ui.anchored_position = [](std::string_view anchor, const platform::ScreenRect& work_area, double scale) {
        return anchored_pill_position(anchor, work_area, scale);
    };
    ui.release_move_guard = [] { release_pill_move_guard(); };
    ui.set_tray_recording = [](platform::Shell& s, bool recording, std::optional<std::string> title) {
        (void)set_tray_recording(s, recording, std::move(title));
    };
    return ui;
}

// The hotkey round fills the registrations of the controller's state in place.
void register_program_hotkeys(dictation::ControllerState& state) {
    dictation::register_hotkeys(state, dictation::x11_listener_maker(state.shortcut_sink));
}

dictation::ControllerEnv program_dictation_env() {
    dictation::ControllerEnv env;
    env.finish = [](dictation::ActiveRecording recording, dictation::LiveReply reply) {
        dictation::run_dictation_finish_job(std::move(recording), std::move(reply));
    };
    env.register_hotkeys = register_program_hotkeys;
    env.start_hotkey_capture = [](std::uint8_t slot) {
        dictation::CaptureContext context;
        context.on_finished = [] { dictation::post_dictation_message(dictation::DictationCommand::capture_finished()); };
        return dictation::start_hotkey_capture(static_cast<dictation::HotkeySlot>(slot), std::move(context));
    };
    return env;
}
}  // namespace
// ---- end dictation controller, pill placement and bar ----

void add_recording_store_steps(StartupSteps& steps) {
    steps.age_pass = [](StepContext&) -> Status {
        // First the index is brought in line with what a stopped save or deletion left behind.
        (void)repair_recording_index();
        delete_expired_recordings();
        return {};
    };
    steps.failed_recognition_pass = [](StepContext&) -> Status {
        delete_failed_recognitions();
        return {};
    };
    steps.scratch_folders = [](StepContext&) -> Status {
        clean_recording_scratch_folders();
        return {};
    };
}

StartupSteps program_startup_steps() {
    StartupSteps steps;
    // Filled as their areas arrive: 12-14 account, activity reports and the
    // application context; 15, 16, 18 the recording store; 17 intake; 19 the
    // knowledge worker; 20 sync; 21, 24, 25, 29, 30 the desktop shell; 26
    // dictation; 28 search.

    // ---- Recording store passes (15, 16, 18) ----
    add_recording_store_steps(steps);
    // ---- end recording store passes ----

    // ---- Resume pass of unfinished recordings (17) ----
    steps.unfinished_pass = [](StepContext& c) -> Status {
        // The ids are collected now; the thread only reprocesses.
        return c.start_thread(ThreadJob::ResumeRecordings,
                              [ids = unfinished_recording_ids(), process = program_processing_hooks().process_vorgang] {
                                  resume_queued_recordings(ids, process);
                              });
    };
    // ---- end resume pass of unfinished recordings ----

    // ---- File intake (17): its shell and processing, before the resume pass ----
    steps.unfinished_pass = [resume = std::move(steps.unfinished_pass)](StepContext& c) -> Status {
        set_intake_shell(&c.shell);
        // The stand-ins until recognition and the processing chain are connected here.
        set_intake_processing(program_processing_hooks());
        return resume ? resume(c) : Status{};
    };
    // ---- end file intake ----

    // ---- Menus, tray and pill window (21, 24, 25) ----
    steps.app_menu = [](StepContext& c) { return build_app_menu(c.shell); };
    steps.tray = [](StepContext& c) { return create_tray(c.shell); };
    steps.pill_window = [](StepContext& c) { return create_pill_window(c.shell); };
    // ---- end menus, tray and pill window ----

    // ---- Clipboard and synthetic keys on the shell's main thread ----
    steps.app_menu = [menu = std::move(steps.app_menu)](StepContext& c) -> Status {
        platform::install_clipboard(platform::make_gtk_clipboard(platform::main_thread_dispatch(c.shell)));
        platform::install_keystrokes(platform::make_xtest_keystrokes(platform::main_thread_dispatch(c.shell)));
        // Without a display it draws nothing, and app_icon answers null.
        platform::install_app_icon_renderer(platform::make_gtk_icon_renderer(platform::main_thread_dispatch(c.shell)));
        return menu ? menu(c) : Status{};
    };
    // ---- end clipboard and synthetic keys ----

    // ---- Application, dictation, pill and profile commands: the shell they reach ----
    steps.pill_window = [create = std::move(steps.pill_window)](StepContext& c) -> Status {
        g_command_shell.store(&c.shell);
        return create ? create(c) : Status{};
    };
    // ---- end application, dictation, pill and profile commands ----

    // ---- Knowledge worker (19): only while brainEnabled ----
    steps.knowledge_worker = [](StepContext&) -> Status {
        // A search index that lost its sources gets the documents back in any case.
        knowledge::install_knowledge_admission();
        knowledge::install_knowledge_model_steps();
        knowledge::install_linked_folder_step();
        knowledge::install_knowledge_export_step();
        if (storage::get_current_settings().brainEnabled) {
            knowledge::watch_linked_folders();
            (void)knowledge::ensure_brain_thread();
        }
        return {};
    };
    // ---- end knowledge worker ----

    // ---- Search worker (28): from here on saves and people changes are queued ----
    steps.search_worker = [](StepContext&) -> Status {
        search::spawn_search_worker_thread();
        return {};
    };
    // ---- end search worker ----

    // ---- Dictation controller (26) ----
    steps.dictation_thread = [](StepContext& c) -> Status {
        dictation::install_dictation_ui(program_dictation_ui(c.shell));
        (void)dictation::start_dictation_controller(program_dictation_env());
        return {};
    };
    // ---- end dictation controller ----

    // ---- Deep links and extension registration (29, 30) ----
    steps.deep_links = [](StepContext& c) {
        g_links_shell.store(&c.shell);
        return setup_deep_links(c.shell);
    };
    steps.register_app_extensions = [] {
        ExtensionRegistrationOptions options;
        options.notify = [](std::string title, std::string body) {
            if (platform::Shell* shell = g_links_shell.load()) (void)shell->show_notification(title, body);
        };
        register_app_extensions(options);
    };
    // ---- end deep links and extension registration ----
    return steps;
}

ShellHooks program_shell_hooks() {
    ShellHooks hooks;
    // Filled as their areas arrive: intake and the stored-audio scheme; the
    // recogniser and language-model warm-up and releases; the dictation
    // controller; pill placement and bar visibility; the menus.
    // ---- Dictation controller, pill placement and bar ----
    hooks.post_dictation_stop = [](bool stop) {
        dictation::post_dictation_message(stop ? dictation::DictationCommand::stop() : dictation::DictationCommand::cancel());
    };
    hooks.post_dictation_toggle = [] { dictation::post_dictation_message(dictation::DictationCommand::toggle()); };
    hooks.place_pill = [](platform::Shell&) { dictation::place_pill_window(); };
    hooks.refresh_bar_visibility = [](platform::Shell&) { dictation::refresh_bar_visibility(); };
    // ---- end dictation controller, pill placement and bar ----
    // ---- Stored-audio scheme ----
    hooks.serve_stored_audio = [](platform::SchemeRequest request, platform::SchemeResponder responder,
                                  bool from_main) {
        // Only the main web view is served; the label of any other is not needed.
        responder.respond(serve_stored_audio(request, from_main ? "main" : ""));
    };
    // ---- end stored-audio scheme ----
    // ---- File intake ----
    hooks.enqueue_intake_files = [](std::vector<std::string> paths, std::string_view source_kind) {
        (void)enqueue_intake_files(paths, intake_source_from_word(source_kind).value_or(IntakeSource::open_with));
    };
    hooks.intake_open_waiting = [] { return intake_open_waiting(); };
    // ---- end file intake ----
    // ---- Cloud base: the "cloud-base" grant's address ----
    hooks.resolve_cloud_base = [] { return account::resolve_cloud_base(); };
    // ---- end cloud base ----
    // ---- Recogniser warm-up and release at exit ----
    hooks.warm_up_recognizer = [] { asr::warm_up_recognizer(); };
    hooks.release_recognizers = [] { asr::release_recognizers(); };
    // ---- end recogniser warm-up and release at exit ----
    // ---- Embedding workers: released at exit ----
    hooks.release_shared_workers = [] { llm::release_embedding_slots(); };
    // ---- end embedding workers ----
    // ---- Language-model warm-up and release at exit ----
    hooks.warm_up_language_model = [] { llm::warm_up_language_model(); };
    hooks.release_model_caches = [] { llm::release_llm_model_cache(); };
    // ---- end language-model warm-up and release at exit ----
    return hooks;
}

Status register_program_commands(commands::Dispatcher& dispatcher) {
    if (auto s = commands::register_storage_commands(dispatcher); !s) return s;
    // ---- Diagnostics view and export, show_main ----
    if (auto s = commands::register_window_commands(dispatcher); !s) return s;
    // ---- end diagnostics view and export, show_main ----
    if (auto s = commands::register_folder_commands(dispatcher); !s) return s;
    if (auto s = commands::register_type_commands(dispatcher); !s) return s;
    // ---- Transcript export ----
    if (auto s = commands::register_export_commands(dispatcher); !s) return s;
    // ---- end transcript export ----
    // ---- Template commands ----
    if (auto s = commands::register_template_commands(dispatcher); !s) return s;
    // ---- end template commands ----
    // ---- Ask commands ----
    if (auto s = commands::register_ask_commands(dispatcher); !s) return s;
    // ---- end ask commands ----
    // ---- Refine command ----
    if (auto s = commands::register_refine_commands(dispatcher); !s) return s;
    // ---- end refine command ----
    // ---- File intake, app lock, uninstall and disk encryption ----
    if (auto s = commands::register_intake_commands(dispatcher); !s) return s;
    // ---- end file intake, app lock, uninstall and disk encryption ----
    // ---- Application, dictation, pill and profile commands ----
    if (auto s = commands::register_dictation_commands(dispatcher); !s) return s;
    if (auto s = commands::register_pill_commands(dispatcher); !s) return s;
    if (auto s = commands::register_profile_commands(dispatcher); !s) return s;
    if (auto s = commands::register_app_icon_commands(dispatcher); !s) return s;
    // ---- end application, dictation, pill and profile commands ----
    // ---- Search commands ----
    if (auto s = commands::register_search_commands(dispatcher); !s) return s;
    // ---- end search commands ----
    // ---- Knowledge commands ----
    if (auto s = commands::register_knowledge_commands(dispatcher); !s) return s;
    // ---- end knowledge commands ----
    // ---- Dropped files, reprocessing, summaries, anonymisation and recovery ----
    if (auto s = commands::register_processing_commands(dispatcher, program_processing_hooks()); !s) return s;
    // ---- end dropped files, reprocessing, summaries, anonymisation and recovery ----
    // ---- People, voices, enrolment, speaker count and category ----
    if (auto s = commands::register_people_commands(dispatcher); !s) return s;
    // ---- end people, voices, enrolment, speaker count and category ----
    // ---- Transcript editing ----
    if (auto s = commands::register_transcript_commands(dispatcher); !s) return s;
    // ---- end transcript editing ----
    // ---- Models overview, benchmark, installation, activation, removal and import ----
    if (auto s = commands::register_model_commands(dispatcher); !s) return s;
    // ---- end models overview, benchmark, installation, activation, removal and import ----
    // ---- Languages, vocabulary, knowledge switch, insert again, best practice, self test ----
    if (auto s = commands::register_language_commands(dispatcher); !s) return s;
    if (auto s = commands::register_brain_switch_command(dispatcher); !s) return s;
    if (auto s = commands::register_entry_commands(dispatcher); !s) return s;
    if (auto s = commands::register_self_test_command(dispatcher, program_processing_hooks()); !s) return s;
    commands::set_selftest_sample_resolver([] { return platform::resource_file(commands::kSelfTestSample); });
    // ---- end languages, vocabulary, knowledge switch, insert again, best practice, self test ----
    // ---- Account: sign-in, sign-out, view, devices, web pages ----
    if (auto s = commands::register_account_commands(dispatcher); !s) return s;
    // ---- end account ----
    // ---- Sync: status, content switches, conflicts ----
    if (auto s = commands::register_sync_commands(dispatcher); !s) return s;
    // ---- end sync ----
    // ---- Recovery words: show and confirm ----
    if (auto s = commands::register_recovery_commands(dispatcher); !s) return s;
    // ---- end recovery words ----
    return {};
}

namespace {

[[noreturn]] void end_process(int code) {
    // Workers and blocking tasks may still run; the process ends around them.
    std::fflush(nullptr);
    std::_Exit(code);
}

}  // namespace

void install_area_services() {
    // ---- Recording store: original names for the blob migration, the statistics drop for the wipe ----
    install_library_services();
    // ---- end recording store ----
    // Locking the app closes open folders and drops the recording-type caches.
    install_folder_lock_services();
    install_recording_type_services();
    // ---- Sync journal, state and keys: store writers journal, locking the app drops their caches ----
    sync::install_sync_services();
    // ---- end sync journal, state and keys ----
    // ---- Recovery words: a confirmation is announced ----
    commands::set_recovery_confirmed_hook([] { sync::emit_sync_changed(); });
    // ---- end recovery words ----
    // ---- Template store: locking the app drops its cache ----
    storage::set_lock_cache_drop(storage::LockCacheSlot::templates, [] { llm::clear_templates_cache(); });
    // ---- end template store ----
    // ---- Voice prints: a deleted recording's entry leaves the voice store ----
    // Wraps whatever follow-ups are installed, so later installers can wrap it again.
    install_library_follow_ups(asr::with_voice_print_forgetting(library_follow_ups()));
    // ---- end voice prints ----
    // ---- Search index: saves queue the worker, deletions leave the index, locking unloads it ----
    install_library_follow_ups(search::with_search_follow_ups(library_follow_ups()));
    storage::set_lock_cache_drop(storage::LockCacheSlot::search_index, [] { search::unload_search_index(); });
    // ---- end search index ----
    // ---- Knowledge store: finished recordings queue for ingest, locking the app drops its caches ----
    install_library_follow_ups(knowledge::with_knowledge_follow_ups(library_follow_ups()));
    storage::set_lock_cache_drop(storage::LockCacheSlot::knowledge, [] { knowledge::clear_knowledge_caches(); });
    set_knowledge_marks_hook([] { return knowledge::knowledge_marks(); });
    // ---- end knowledge store ----
    // ---- Conversation store: locking the app stops running answers and drops its cache ----
    storage::set_lock_cache_drop(storage::LockCacheSlot::chats, [] { ask::clear_chats_cache(); });
    // ---- end conversation store ----
    // ---- Model selection: whether a language model can be used ----
    set_llm_available_hook([] { return models::llm_available(); });
    // ---- end model selection ----
    // ---- Model installation: the unload table, the tray, the runner, the guard's model URLs ----
    models::set_model_runtime_releases({
        .recognizers = [] { asr::release_recognizers(); },
        .llm_models = [] { llm::release_llm_model_cache(); },
        .language_identifier = [] { asr::release_language_identifier(); },
        .embedding_workers = [] { llm::release_embedding_slots(); },
        .diarizer = [] { asr::release_diarizer(); },
        .speaker_extractor = [] { asr::release_speaker_extractor(); },
    });
    models::set_tray_download_sink([](const std::optional<std::string>& text) {
        if (platform::Shell* shell = g_command_shell.load()) (void)set_tray_download_status(*shell, text);
    });
    // The client blocks its thread: install tasks go to the blocking pool.
    models::set_install_runner(
        [](std::function<void()> task) { asio::post(blocking_pool(), std::move(task)); });
    net::set_model_url_source([] { return models::catalog_download_urls(); });
    models::install_model_download_views();
    // ---- end model installation ----
    // ---- Embedding worker: the library's embedder hook ----
    llm::install_embedder_provider();
    // ---- end embedding worker ----
    // ---- Anonymisation's model pass ----
    llm::install_entity_finder();
    // ---- end anonymisation's model pass ----
    // ---- Summaries: the jobs a type change starts, on the blocking pool ----
    llm::install_type_change_jobs(
        [](std::function<void()> work) { asio::post(blocking_pool(), std::move(work)); });
    // ---- end summaries ----
}

void app_main(int argc, char** argv, const platform::FrontendAssets& frontend_assets) {
    app_main(argc, argv, frontend_assets, {});
}

void app_main(int argc, char** argv, const platform::FrontendAssets& frontend_assets,
              std::function<void(std::shared_ptr<platform::Shell>)> made) {
    startup_trace("main");
    if (auto registered = register_program_commands(commands::command_dispatcher()); !registered) {
        std::fputs("Dovar Ziror could not start.\n", stderr);
        end_process(1);
    }
    install_area_services();
    // ---- Recognition engines on the recognition library ----
    // Before any warm-up or session asks for a detector or recogniser.
    asr::set_engine_factory(asr::make_sherpa_engine_factory());
    // ---- end recognition engines ----
    // ---- Speaker engines on the recognition library ----
    asr::set_speaker_engine_factory(asr::make_sherpa_speaker_engine_factory());
    // ---- end speaker engines ----
    // Lives as long as the process: threads started from it never stop.
    static App app;
    app.steps = program_startup_steps();
    app.hooks = program_shell_hooks();
    // ---- Cloud session and account state: cache slots, uninstall step, the signed-in mark (12) ----
    account::install_account_hooks();
    app.steps.account_state = [](StepContext& c) -> Status {
        account::set_account_shell(&c.shell);
        account::mark_signed_in_from_state();
        return {};
    };
    // ---- end cloud session and account state ----
    // ---- Account task: activity reports, profile and device refreshes (14) ----
    app.steps.account_task = [](StepContext&) -> Status {
        asio::co_spawn(async_runtime(), account::run_account_task(), asio::detached);
        return {};
    };
    // ---- end account task ----
    // ---- Sync service (20): resumed when sync is on and keys exist ----
    app.steps.sync_service = [](StepContext&) -> Status {
        sync::resume_sync_service();
        return {};
    };
    // ---- end sync service ----
    // ---- Application context: the "cloud-base" grant (13) ----
    app.steps.cloud_base_permission = [](StepContext& c) {
        return add_cloud_base_grant(c.shell, app.hooks.resolve_cloud_base);
    };
    // ---- end application context ----
    // ---- Application, dictation, pill and profile commands: their shell hooks ----
    commands::install_dictation_shell_hooks(program_command_hooks(app));
    // ---- end application, dictation, pill and profile commands ----
    // ---- Menus: every item of every menu reaches one handler ----
    app.hooks.menu_event = [](platform::Shell& shell, std::string_view item_id) {
        static const MenuActions actions = program_menu_actions(app);
        handle_menu_event(shell, item_id, actions);
    };
    // ---- end menus ----
    // ---- desktop shell: GTK when a display opens, else the headless one ----
    // Threads of the run (the pill watcher, tasks, the tray's download sink)
    // reach the shell until the process ends: it is never dropped.
    app.make_shell = [made = std::move(made)] {
        static const std::shared_ptr<platform::Shell> shell = gtk::make_program_shell();
        if (made) made(shell);
        return shell;
    };
    // ---- end desktop shell ----
    app.end_process = [](int code) { end_process(code); };
    if (startup_trace_enabled()) app.trace = [](int step) { startup_trace("step " + std::to_string(step)); };
    // ---- Embedded front-end: the table the context is built with ----
    app.frontend_assets = frontend_assets;
    // ---- end embedded front-end ----
    std::vector<std::string> arguments(argv, argv + argc);
    end_process(run_app(arguments, app));
}

}  // namespace dovar::shell
