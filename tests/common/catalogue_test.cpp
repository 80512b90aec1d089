// The text documents as a whole: which keys they hold, where, and how their
// texts are written.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dovar/common/json_value.hpp"
#include "dovar/common/texts.hpp"
#include "texts_support.h"
#include "support/test_paths.h"

namespace dovar {
namespace {

// Every key of the catalogue is written, not only the texts the core reads.
constexpr bool kInterfaceTextsWritten = true;

// The tables of expected wording have one column per language, and the tests choose it by asking
// for "de". A third language added here would therefore be compared with the English column.
constexpr std::string_view kLanguages[] = {"en", "de"};

// Ties a section to the document that stores it. The two names can differ, as with the document
// activitylog and its section activity_log, and a document can hold several sections, as shell
// does with nine.
struct CatalogueSection {
    // The file name without language folder and extension, such as "core".
    std::string_view document;
    // Forms the first part of each full key. It must be unique across the rows, because the
    // documents of a language are merged by section.
    std::string_view section;
    // A dot inside a key stands for a nested group: "menu.stop" in section native is the full key
    // "native.menu.stop". Where a list runs over several string literals, each piece has to end in
    // a space, or two keys would join into one.
    std::string_view keys;  // relative to the section, separated by spaces
};

// Every key of every document, in document order.
constexpr CatalogueSection kCatalogue[] = {
    {"core", "app",
     "start_failed recording processing made_with made_in ui_error_title ui_error_body "
     "ui_error_reload"},
    {"core", "nav",
     "overview library test models settings privacy diagnostics"},
    {"core", "common",
     "cancel discard ai_generated close retry copied deleted discarded remove save"},
    {"core", "mode",
     "offline online"},
    {"core", "kind",
     "dictation recording file"},
    {"core", "phase",
     "asr rules polish summary done error speakers"},
    {"core", "format",
     "email work-instruction letter memo bullets"},
    {"core", "prompt",
     "polish summary email work-instruction letter memo bullets command best-practice entities"},
    {"core", "quit",
     "title body save discard"},
    {"core", "pill",
     "cancel confirm processing no_signal error command not_inserted copy copied load_models "
     "processing_short"},
    {"core", "overview",
     "title models_missing_title models_missing_action accessibility_title accessibility_action "
     "interrupted_title interrupted_body interrupted_recover drop_title pick_file "
     "start_recording audio_files recent_title recent_all password_title password_body "
     "password_label password_action interrupted_done not_inserted_title "
     "interrupted_card_title_one interrupted_card_title_other interrupted_card_body "
     "interrupted_all interrupted_all_title_one interrupted_all_title_other "
     "interrupted_all_body interrupted_all_button interrupted_more_one interrupted_more_other"},
    {"core", "stats",
     "saved_title hours wpm_title wpm_unit fixes_title fixes_unit total_title total_unit "
     "this_month books_one books_other top_value wpm_basis faster_than usual_range apps_title "
     "apps_words"},
    {"core", "library",
     "title search empty_title untitled processing_title words_one words_other queued failed "
     "not_inserted group_today group_yesterday group_week group_older"},
    {"core", "entry",
     "back title_label copy email delete delete_title delete_body load_failed failed qp_mode "
     "damaged_audio play pause "
     "tabs tab_summary tab_transcript tab_refined tab_anonymized summary_title summary_working "
     "summary_pending summary_none summary_create summary_again tasks deadlines openPoints none "
     "text_title variant variant_current variant_raw variant_compare saved saving "
     "segments_title segments_none refined_title format refined_none refined_create "
     "refined_working again download download_audio download_docx download_txt download_summary "
     "download_eml text_file audio_file saved_in reveal renamed model_loading ended_early"},
    {"core", "anon",
     "text_title run again working none copy mapping_title mapping_none col_token col_original "
     "col_source source_rule source_model source_manual add_title add_placeholder add "
     "restore_title restore_label restore_run unknown not_personal mark_as intro_title "
     "intro_body on_device run_now show_tokens show_original legend_title searching "
     "restore_body stage_rules stage_model found_one found_other category.PERSON category.FIRMA "
     "category.ADRESSE category.ORT category.AKTENZEICHEN category.DATUM category.NUMMER "
     "category.EMAIL category.IBAN category.TELEFON category.STEUERID category.GEBURTSDATUM "
     "category.URNR category.GRUNDBUCH"},
    {"core", "test",
     "title self_run file_run running offline_proof network_seen_one network_seen_other audio "
     "recognition speed_value summary open_vorgang network_events"},
    {"core", "models",
     "title import cpu ram disk acceleration accel_metal accel_vulkan accel_cpu benchmark "
     "col_dictation col_recognition col_summary minutes_one minutes_other task_asr task_llm "
     "fit.good fit.slow fit.ram_low fit.disk install remove phase_download phase_verify "
     "phase_extract status_ready status_optional_missing status_missing install_missing "
     "installed installed_active not_installed recommended quality_green quality_yellow "
     "quality_red speed_line fit_green fit_yellow fit_red why_asr why_llm compare_faster "
     "compare_slower compare_same_speed compare_more_accurate compare_less_accurate "
     "compare_same_accuracy seconds_one seconds_other minutes_word_one minutes_word_other "
     "details download_started benchmark_done removed"},
    {"core", "settings",
     "no_match search_clear "
     "title search saved hotkey keywords_hotkey hotkey_command open_accessibility mic "
     "keywords_mic mic_default level processing keywords_processing advanced keywords_advanced "
     "prompt prompt_default prompt_custom prompt_reset about keywords_about about_rights "
     "hotkey_talk hotkey_hands_free hotkey_press hotkey_none hotkey_clear hotkey_saved "
     "hotkey_live_hold hotkey_live_double hotkey_overlap hotkey_reject.not_allowed "
     "hotkey_reject.in_use hotkey_reject.needs_modifier hotkey_reject.too_many "
     "hotkey_reject.both_sides hotkey_reject.failed hotkey_action.talk hotkey_action.hands-free "
     "hotkey_action.command mic_device pill keywords_pill anchor.top-left anchor.top-center "
     "anchor.top-right anchor.bottom-left anchor.bottom-center anchor.bottom-right "
     "keywords_profile keywords_preferences keywords_test hotkey_talk_hint "
     "hotkey_hands_free_hint hotkey_command_hint hotkey_change keywords_security "
     "keywords_people keywords_voices"},
    {"core", "mic",
     "test stop hint_idle hint_green hint_quiet hint_loud hint_clip hint_none"},
    {"core", "privacy",
     "title offline_title active not_active offline_local offline_network offline_encrypted "
     "offline_keychain offline_retention online_title online_server online_encrypted "
     "online_contract log_title log_yes log_no log_steps log_timing log_codes log_system "
     "never_text never_names never_files never_audio ai_title ai_body installation stats_title "
     "stats_body stats_reset stats_confirm_title stats_confirm_body stats_done"},
    {"core", "diag",
     "export_name "
     "title download lines_one lines_other chain_ok chain_broken_one chain_broken_other ev.view "
     "ev.ui ev.step_ok ev.step_failed ev.step_started ev.app_started ev.app_stopped "
     "ev.permission_ok ev.permission_missing ev.network ev.silence ev.silence_recovered "
     "ev.model ev.panic step.asr step.rules step.polish step.summary step.insert step.decode "
     "step.download step.anonymize step.refine action.dictation_start action.recording_start "
     "action.entry_copy action.file_drop action.settings_save action.diag_view "
     "action.diag_download action.pill_copy action.menu_context"},
    {"core", "onboarding",
     "models_skip models_skip_note "
     "title subtitle feature_dictate feature_record feature_summary feature_anonymize "
     "feature_offline next back permissions_title permissions_body perm_accessibility "
     "perm_accessibility_body perm_microphone perm_microphone_body perm_input perm_input_body "
     "open_settings retry finish"},
    {"core", "native",
     "menu.stop menu.record menu.open menu.settings menu.mode_offline menu.quit "
     "menu.diagnostics menu.position menu.anchor_top_left menu.anchor_top_center "
     "menu.anchor_top_right menu.anchor_bottom_left menu.anchor_bottom_center "
     "menu.anchor_bottom_right menu.privacy menu.uninstall notify.background_title "
     "notify.background_body errors.E-APP-01 errors.E-APP-02 errors.E-APP-03 errors.E-APP-04 "
     "errors.E-MODEL-01 errors.E-MODEL-02 errors.E-MODEL-03 errors.E-MODEL-04 errors.E-AUDIO-01 "
     "errors.E-AUDIO-02 errors.E-AUDIO-03 errors.E-MIC-01 errors.E-ASR-01 errors.E-ASR-02 "
     "errors.E-LLM-01 errors.E-INSERT-01 errors.E-INSERT-02 errors.E-HOTKEY-01 errors.E-DATA-01 "
     "errors.E-DIAG-01 errors.E-EXPORT-01 errors.E-INSERT-03 pill.tap_hint pill.nothing_heard "
     "appmenu.about appmenu.services appmenu.hide appmenu.hide_others appmenu.show_all "
     "appmenu.edit appmenu.undo appmenu.redo appmenu.window appmenu.minimize appmenu.close "
     "dialog.save_title dialog.open_title"},
    {"core", "date",
     "today yesterday day_before_yesterday"},
    {"core", "keys",
     "right space ctrl"},
    {"core", "menu",
     "cut copy paste select_all open copy_text delete retry delete_ask"},
    {"core", "activity",
     "downloading verifying extracting seconds_left_one seconds_left_other minutes_left_one "
     "minutes_left_other installed processing"},
    {"core", "welcome",
     "title body"},
    {"core", "origin",
     "hotkey hotkey_inserted hotkey_inserted_in hotkey_not_inserted app file"},
    {"core", "details",
     "label recognition language_model instructions language times code id copy_support origin"},
    {"core", "login",
     "title body sign_in register"},
    {"intake", "intake",
     "queue password_file models_missing native.started_title native.started_batch "
     "native.done_title native.done_body native.ended_early native.failed_title native.rejected_title "
     "native.extensions_title native.extensions_body errors.E-FILE-01 errors.E-FILE-02 "
     "errors.E-FILE-03"},
    {"security", "security",
     "native.lock.enable_refused native.lock.password_label "
     "native.errors.E-LOCK-01 native.errors.E-LOCK-02 native.errors.E-LOCK-03 "
     "native.errors.E-GUARD-01 native.errors.E-UNINSTALL-01 native.lock.reason_unlock "
     "native.lock.reason_enable native.insert.terminal native.insert.too_long lock.title "
     "lock.body lock.unlock lock.unlock_hint lock.card_title lock.card_description lock.toggle "
     "lock.toggle_hint lock.timeout lock.minutes_one lock.minutes_other lock.now "
     "lock.unavailable lock.enabled lock.disabled menu.open menu.copy_transcript "
     "menu.save_audio menu.delete audio.file audio.saved audio.reveal audio.delete_title "
     "audio.delete_body audio.delete_confirm privacy.filevault_title privacy.filevault_body "
     "privacy.filevault_open privacy.wipe_title privacy.wipe_body privacy.wipe_button "
     "privacy.wipe_confirm_title privacy.wipe_confirm_body_one privacy.wipe_confirm_body_other "
     "privacy.wipe_confirm privacy.wiped privacy.trash_original privacy.trashed "
     "uninstall.card_title uninstall.card_body uninstall.button uninstall.title "
     "uninstall.summary_one uninstall.summary_other uninstall.export uninstall.export_hint "
     "uninstall.exporting uninstall.warning uninstall.confirm uninstall.running "
     "uninstall.done_title uninstall.permissions_hint uninstall.quit uninstall.trashed_title "
     "uninstall.trashed_body uninstall.delete_all uninstall.keep uninstall.step.keys "
     "uninstall.step.data uninstall.step.webview uninstall.step.autostart "
     "uninstall.step.permissions uninstall.step.account uninstall.outcome.done "
     "uninstall.outcome.skipped uninstall.outcome.failed uninstall.reason.missing "
     "uninstall.reason.foreign uninstall.reason.io uninstall.reason.keychain "
     "uninstall.reason.manual uninstall.reason.not_signed_in"},
    {"security", "damaged",
     "title body kept refused ok store.profile store.activity store.settings store.index store.folders store.labels store.people store.statistics "
     "store.types store.templates store.voices store.account store.chats store.sync_state store.sync_journal store.sync_shadow store.sync_keys store.knowledge store.search store.avatar store.app_lock store.knowledge_export store.assignments"},
    {"shell", "bar",
     "start start_hint record or_hold saved_open"},
    {"shell", "status",
     "device cloud recording processing download model_missing no_accessibility interrupted_one "
     "interrupted_other"},
    {"shell", "confirm",
     "delete_title delete_body delete_button"},
    {"shell", "profile",
     "title add first_name first_name_placeholder last_name last_name_placeholder job_title "
     "job_placeholder company company_placeholder terms terms_hint terms_placeholder "
     "change_image remove_image image_files crop_title zoom image_saved learned_badge "
     "learn_toggle learn_hint replacements replacements_empty replacement_times "
     "replacement_remove replacements_reset replacements_reset_done replacements_reset_title "
     "replacements_reset_body"},
    {"shell", "preferences",
     "title duCapital duCapital_hint formalAddress formalAddress_hint din5008 din5008_hint "
     "numbersAsWords numbersAsWords_hint swissSs swissSs_hint guillemets guillemets_hint "
     "genderInclusive genderInclusive_hint britishEnglish britishEnglish_hint pauseMusic "
     "pauseMusic_hint"},
    {"shell", "modecards",
     "title intro device_title device_body device_point1 device_point2 device_point3 "
     "device_state cloud_title cloud_body cloud_point1 cloud_point2 cloud_point3 cloud_state"},
    {"shell", "licenses",
     "title show hide intro models software loading keywords libraries"},
    {"shell", "brand",
     "slogan subline"},
    {"shell", "actionbar",
     "always always_hint"},
    {"transcript", "transcript",
     "copy export copy_plain copy_times copy_speakers copy_both hint stale stale_action follow "
     "saved empty jump edit_label export_title export_run format format_txt format_srt "
     "format_vtt format_docx format_pdf format_md format_hint_txt format_hint_srt "
     "format_hint_vtt format_hint_docx format_hint_pdf format_hint_md timestamps "
     "timestamps_always speakers speakers_hint exported reveal native.speaker errors.E-EDIT-01 "
     "errors.E-PEOPLE-01 errors.E-SPEAKER-01 errors.E-DEDIV-01 errors.E-DEDIV-02 learned.added "
     "learned.remembered learned.undo learned.undone learned.others_one learned.others_other "
     "learned.replaced_one learned.replaced_other"},
    {"speakers", "speakers",
     "phase speaker likely unsure recognized_tip edit_tip confirm reject editor_title "
     "name_placeholder me from_transcript new_person remember_dediv apply_all apply_one unname "
     "summary_count_one summary_count_other summary_recognized summary_suggestions_one "
     "summary_suggestions_other count_label count_auto count_fixed separate people.title "
     "people.description people.add people.empty_title people.empty_body people.first_name "
     "people.last_name people.save people.saved people.me people.recordings_one "
     "people.recordings_other people.dediv_saved people.rename people.merge people.merged "
     "people.merge_target people.dediv_delete people.dediv_deleted people.delete "
     "people.confirm_delete_title people.confirm_delete_body people.confirm_delete_run "
     "people.confirm_merge_title people.confirm_merge_body people.confirm_merge_run "
     "people.confirm_dediv_title people.confirm_dediv_body people.confirm_dediv_run dediv.title "
     "dediv.toggle dediv.toggle_hint dediv.on dediv.off_deleted dediv.off_kept "
     "dediv.consent_title dediv.consent_body dediv.consent_ok dediv.off_title dediv.off_body "
     "dediv.off_delete dediv.off_keep dediv.sample_title dediv.sample_hint_new "
     "dediv.sample_hint dediv.sample_start dediv.sample_again dediv.sample_running "
     "dediv.sample_read dediv.sample_done dediv.sample_saved"},
    {"models2", "models2",
     "activated failed_line failed_title import_bytes import_done import_empty import_none import_skip.busy import_skip.digest import_skip.installed import_skip.size import_skip.unknown import_title names.bge-m3-q8 names.bge-reranker-v2-m3-q8 names.embeddinggemma-2-q8 names.ministral-3-14b-instruct-2512-q4km names.ministral-3-3b-instruct-2512-q4km names.ministral-3-8b-instruct-2512-q4km names.parakeet-tdt-0_6b-v3 names.sensevoice-small-int8 names.silero-vad-v5 names.speaker-diarization-pyannote3-eres2net names.whisper-large-v3-turbo-int8 names.whisper-tiny-lid needs_llm needs_llm_any open_models retry use_for.asr use_for.llm-fast use_for.llm-quality use_for.vad "
     "view_label view_languages view_all task_diarization task_lid using_recommendation "
     "recommendation_for_you recommendation_hint install languages_title languages_hint "
     "language_add language_search language_remove our_recommendation our_recommendation_badge "
     "loading load recognize polish recognize_level_0 recognize_level_1 recognize_level_2 "
     "recognize_level_3 polish_level_0 polish_level_1 polish_level_2 polish_level_3 no_model "
     "menu_label menu_details menu_remove detail_version detail_size detail_license "
     "detail_source remove_title remove_run remove_asr_active remove_asr_extra remove_llm "
     "remove_diarization remove_lid remove_vad reason.asr_primary reason.asr_extra "
     "reason.lang_asr_best reason.lang_asr_only reason.llm_ram reason.diarization reason.lid "
     "reason.vad reason.embed reason.rerank task_embed task_rerank remove_embed remove_rerank"},
    {"category", "category",
     "label dictation note meeting changed changed_dictation filter_label filter_all "
     "filter_dictation filter_note filter_meeting summarize_anyway"},
    {"folders", "folders",
     "owner_refused wrong_password "
     "title all new new_ellipsis new_sub_ellipsis new_title new_sub_title name create rename "
     "color colors.slate colors.teal colors.blue colors.violet colors.pink colors.red "
     "colors.amber colors.green expand collapse no_folder move_to moved labels label_new "
     "label_new_ellipsis label_new_title label_rename_title label_name delete_label organize "
     "selected_one selected_other clear_selection sealed_title locked_short password "
     "password_repeat password_mismatch password_short lock_ellipsis lock_title lock_body "
     "lock_confirm locked_done lock_remove lock_removed unlock_ellipsis unlock_title unlock "
     "touch_id forgot wait reset_title reset_body reset_done export_ellipsis export_title "
     "export_body export_audio export_with_text export_done_one export_done_other "
     "delete_ellipsis delete_title delete_body delete_keep delete_all delete_all_confirm_title "
     "delete_all_confirm_body deleted native.unlock_reason native.reset_reason"},
    {"account", "account",
     "native.cloud.no_browser waiting_opening waiting_timeout "
     "native.cloud.callback_ok_title native.cloud.callback_ok_body "
     "native.cloud.callback_denied_title native.cloud.callback_denied_body "
     "native.cloud.callback_invalid_title native.cloud.callback_invalid_body "
     "native.cloud.blocked_title native.cloud.blocked_body native.cloud.new_device_title "
     "native.cloud.new_device_body errors.E-ACCOUNT-01 errors.E-ACCOUNT-02 errors.E-ACCOUNT-03 "
     "errors.E-ACCOUNT-04 errors.E-ACCOUNT-05 errors.E-ACCOUNT-06 errors.E-ACCOUNT-07 "
     "errors.E-ACCOUNT-08 keywords title description signed_in_as signed_out sign_out "
     "sign_out_title sign_out_body signed_out_done signed_in_done open_web custom_cloud "
     "this_device fingerprint fingerprint_hint waiting_title waiting_body waiting_cancel "
     "devices.title devices.description devices.signed_out devices.browser devices.last_seen "
     "devices.last_seen_place devices.first_seen devices.blocked devices.wipe_pending "
     "devices.rename devices.rename_title devices.name devices.renamed devices.block "
     "devices.block_title devices.block_body devices.block_wipe devices.block_confirm "
     "devices.blocked_done devices.unblock devices.unblock_title devices.unblock_body "
     "devices.unblock_confirm devices.unblocked_done devices.refresh devices.empty "
     "new_device.title new_device.body new_device.place new_device.me new_device.not_me "
     "new_device.not_me_title new_device.not_me_body new_device.not_me_confirm "
     "new_device.blocked_done blocked.title blocked.body blocked.wiped blocked.help blocked.ok "
     "signed_in_short"},
    {"activitylog", "activity_log",
     "keywords title description filter_kind filter_result filter_period all_kinds result_all "
     "result_ok result_failed period_day period_week period_month period_all failed sent "
     "sent_hint empty more export export_hint export_name exported kinds.app_opened "
     "kinds.app_closed kinds.app_locked kinds.app_unlocked kinds.unlock_failed kinds.sign_in "
     "kinds.sign_out kinds.token_refreshed kinds.device_paired kinds.device_blocked "
     "kinds.device_unblocked kinds.export_created kinds.sync_enabled kinds.sync_disabled "
     "kinds.brain_enabled kinds.brain_deleted details.timeout details.manual "
     "details.this_device details.docx details.eml details.txt details.audio details.zip "
     "details.transcript details.diagnostics details.activity_csv csv.time csv.event csv.result "
     "csv.detail csv.sent csv.ok csv.failed csv.yes csv.no"},
    {"search", "search",
     "placeholder label keywords shortcut_hint group_title group_content searching no_results "
     "no_results_hint semantic_hint semantic_hint_action preparing more_places_one "
     "more_places_other show_more jump_to by_meaning summary card_title card_intro "
     "status_ready_one status_ready_other status_working status_keywords status_loading rebuild "
     "rebuild_started model_label model_hint model_none model_load model_changed rerank_label "
     "rerank_hint rerank_auto rerank_on rerank_off rerank_missing native.summary_heading"},
    {"types", "types",
     "title description keywords detect detect_hint status_llm_missing status_embed_missing "
     "status_ready builtin base_of learned_one learned_other learned_none reset_learning "
     "reset_learning_done add new_title edit_title name name_placeholder color base base_hint "
     "description_label description_placeholder triggers triggers_hint triggers_placeholder "
     "instruction instruction_placeholder label folder none none_folder auto_template "
     "auto_template_none saved deleted delete delete_title delete_body edit detected "
     "detected_percent undo suggested suggested_hint confirm reject confirmed rejected "
     "errors.E-TYPE-01"},
    {"templates", "templates",
     "title description keywords add add_menu builtin customized visible up down edit new_title "
     "edit_title name name_placeholder instruction instruction_placeholder placeholders unknown "
     "chars markdown markdown_hint sign sign_hint preview preview_hint reset reset_done saved "
     "deleted delete delete_title delete_body choose removed_suffix placeholder.name "
     "placeholder.first_name placeholder.company placeholder.job placeholder.date "
     "placeholder.recording_date placeholder.participants errors.E-TEMPLATE-01 "
     "errors.E-TEMPLATE-02 errors.E-TEMPLATE-03"},
    {"knowledge", "knowledge",
     "errors.E-BRAIN-01 errors.E-BRAIN-02 errors.E-BRAIN-03 errors.E-BRAIN-04 errors.E-BRAIN-05 "
     "native.reason.user native.reason.dictation native.reason.auto_off native.reason.folder "
     "native.reason.label native.reason.duplicate_identical native.reason.duplicate_similar "
     "native.locked_title native.related.similar native.related.shared native.owner "
     "native.cluster_prompt native.dossier.subject native.dossier.history "
     "native.dossier.decisions native.dossier.tasks native.dossier.people "
     "native.dossier.sources native.dossier.decision native.dossier.task native.dossier.ai_note "
     "native.export.folders.recording native.export.folders.document "
     "native.export.folders.person native.export.folders.organization "
     "native.export.folders.topic native.export.summary native.export.transcript "
     "native.export.notes native.export.sources native.export.related"},
    {"brain", "brainBrand",
     "name subtitle claim"},
    {"brain", "brain",
     "nav nav_hint loading load_failed bytes_kb bytes_mb bytes_gb intro.on_device "
     "intro.what_title intro.what_body intro.why_title intro.why_body intro.benefits_title "
     "intro.benefit_find_title intro.benefit_find_body intro.benefit_links_title "
     "intro.benefit_links_body intro.benefit_keep_title intro.benefit_keep_body "
     "intro.steps_title intro.step_1 intro.step_2 intro.step_3 intro.safe_title intro.safe_body "
     "intro.needs_title intro.needs_body_one intro.needs_body_other intro.needs_ready "
     "intro.activate intro.more more.title more.q_data more.a_data more.q_exclude "
     "more.a_exclude more.q_storage more.a_storage more.a_storage_ready more.q_off more.a_off "
     "more.q_who more.a_who more.example_law_title more.example_law more.example_family_title "
     "more.example_family more.example_team_title more.example_team more.q_tech more.a_tech "
     "progress.title progress.count progress.keep_working progress.phase.models "
     "progress.phase.reading progress.phase.learning progress.phase.done tour.step "
     "tour.search_title tour.search_body tour.galaxy_title tour.galaxy_body tour.ask_title "
     "tour.ask_body tour.next tour.done tour.skip tabs.label tabs.galaxy tabs.chat tabs.people "
     "tabs.topics tabs.decisions tabs.tasks tabs.documents tabs.duplicates kind.recording "
     "kind.document kind.person kind.organization kind.topic kind.decision kind.task "
     "kind.cluster kind.quote galaxy.label galaxy.empty_title galaxy.empty_body galaxy.learning "
     "galaxy.back_hint galaxy.cluster_size_one galaxy.cluster_size_other galaxy.webgl_failed "
     "galaxy.crumbs zoom.dock zoom.in zoom.out zoom.fit zoom.align zoom.galaxy zoom.map "
     "zoom.mode search.placeholder search.nodes search.hits search.none search.hint "
     "search.clear filter.title filter.kinds filter.time filter.time_all filter.time_week "
     "filter.time_month filter.time_quarter filter.time_half filter.time_year filter.folder "
     "filter.folder_all filter.label filter.label_all filter.category filter.category_all "
     "filter.reset profile.label profile.close profile.dossier profile.dossier_none "
     "profile.notes profile.notes_placeholder profile.notes_saved profile.timeline "
     "profile.quotes profile.quote_open profile.quote_document profile.related profile.work "
     "profile.sources_one profile.sources_other profile.rename profile.rename_label "
     "profile.renamed profile.merge profile.merge_title profile.merge_search profile.merge_none "
     "profile.merge_confirm_title profile.merge_confirm_body profile.merged profile.hide "
     "profile.hide_title profile.hide_body profile.hidden profile.more profile.load_failed "
     "lists.filter lists.empty lists.count_one lists.count_other documents.title documents.body "
     "documents.add documents.link documents.drop documents.drop_active documents.limits "
     "documents.adding documents.link_title documents.link_body documents.link_confirm "
     "documents.linked_done documents.linked documents.copy documents.linked_folders "
     "documents.unlink documents.unlink_title documents.unlink_body documents.unlinked "
     "documents.empty_title documents.empty_body documents.preview documents.include "
     "documents.exclude documents.file_type duplicates.title duplicates.body duplicates.base "
     "duplicates.copy duplicates.identical duplicates.similar duplicates.why duplicates.include "
     "duplicates.make_base duplicates.delete duplicates.delete_title duplicates.delete_body "
     "duplicates.empty_title duplicates.empty_body duplicates.why_title "
     "duplicates.reason_identical duplicates.reason_similar duplicates.diff_legend "
     "duplicates.untitled duplicates.done export.action export.title export.body "
     "export.warn_title export.warn_body export.folder export.choose export.none export.sync "
     "export.sync_hint export.run export.done state.indexed state.pending state.excluded-user "
     "state.excluded-folder state.locked state.duplicate state.duplicate_of state.remove_title "
     "state.remove_body state.remove state.add_title state.add_body state.add state.removed "
     "state.added state.locked_hint state.folder_hint entry.tab entry.title entry.body "
     "entry.none entry.system entry.open library.add library.remove library.added_one "
     "library.added_other library.removed_one library.removed_other library.remove_title_one "
     "library.remove_title_other settings.description settings.toggle settings.toggle_hint "
     "settings.status settings.sources settings.pending settings.nodes settings.ready "
     "settings.learning settings.off settings.storage settings.storage_missing "
     "settings.storage_ready settings.auto settings.auto_hint settings.open settings.off_title "
     "settings.off_body settings.off_pause settings.off_delete settings.off_refused settings.off_delete_title "
     "settings.off_delete_body settings.paused settings.deleted settings.keywords "
     "overview.new_title overview.new_body overview.new_action overview.dismiss"},
    {"ask", "ask",
     "title intro open close shortcut_hint new conversations no_conversations placeholder "
     "input_label send stop input_hint thinking stopped you dovar sources source_open rate_up "
     "rate_down save_note saved_note delete delete_title delete_body delete_all "
     "delete_all_title delete_all_body deleted ai_note privacy_line empty_title example_1 "
     "example_2 example_3 document_back document_loading status_offline status_offline_hint "
     "scope.label scope.all scope.folder scope.node scope.source scope.pick_folder scope.search "
     "scope.none scope.current locked.title locked.body locked.unlock locked.activate "
     "locked.unavailable locked.downloading locked.offline settings.title settings.label "
     "settings.hint settings.more settings.details settings.on settings.off settings.keywords "
     "models.reason_chat native.locked_answer native.note_sources native.note_ai "
     "errors.E-NET-01 errors.E-NET-02 errors.E-ASK-01 errors.E-ASK-02"},
    {"sync", "sync",
     "title description keywords signed_out intro.line1 intro.line2 intro.line3 intro.line4 "
     "enable enable_busy state.idle state.syncing state.error state.never state.set_aside "
     "state.snapshot_too_large last_sync progress "
     "phase.pull phase.push phase.snapshot phase.rotate phase.idle sync_now what.title "
     "what.hint what.recordings what.recordings_hint what.knowledge what.knowledge_hint "
     "what.documents what.documents_hint what.library what.library_hint what.audio "
     "what.audio_hint what.chats what.chats_hint what.locked pair.title pair.add pair.none "
     "pair.hint pair.request pair.check pair.waiting pair.compare pair.approve pair.reject "
     "pair.approved pair.rejected pair.expired pair.mismatch join.title join.body "
     "join.with_device join.with_recovery join.scan join.qr_hint join.code_title join.code_hint "
     "join.waiting join.done join.words_label join.words_hint join.words_submit join.cancel "
     "recovery.title recovery.intro recovery.warning recovery.pdf recovery.pdf_done "
     "recovery.pdf_name recovery.noted recovery.check_title recovery.check_body "
     "recovery.check_word recovery.check_submit recovery.check_wrong recovery.check_done "
     "recovery.pending recovery.show recovery.renew recovery.renew_title recovery.renew_body "
     "recovery.renew_confirm recovery.confirmed recovery.back members.title members.browser "
     "members.remove members.remove_title members.remove_body members.removed "
     "members.unconfirmed members.last_seen members.badge conflicts.title conflicts.body "
     "conflicts.section conflicts.whole conflicts.other conflicts.current conflicts.adopt "
     "conflicts.discard folders.title folders.body folders.share folders.unshare "
     "folders.password folders.shared folders.pending folders.unreadable folders.other_title "
     "folders.other_submit stop.title stop.only_here "
     "stop.only_here_title stop.only_here_body stop.delete stop.delete_title stop.delete_body "
     "stop.delete_confirm stop.deleted stop.stopped more.title more.body errors.E-SYNC-01 "
     "errors.E-SYNC-02 errors.E-SYNC-03 errors.E-SYNC-04 errors.E-SYNC-05 errors.E-SYNC-06 "
     "errors.E-SYNC-07 errors.E-SYNC-08 errors.E-SYNC-09 errors.E-SYNC-10 "
     "native.vault.removed_title native.vault.removed_body native.vault.pdf.title "
     "native.vault.pdf.line1 native.vault.pdf.line2 native.vault.pdf.line3 "
     "native.vault.pdf.footer native.device_key_changed"},
};

// Fixes one text in both languages. The comparison is exact, so typographic quotes, dashes and the
// single ellipsis character count as much as the words.
struct CoreText {
    // The full key including its section: "menu.cut" here is the entry "cut" in the row "menu"
    // above.
    std::string_view key;
    // Placeholders stand in single braces in these texts, as in "Done: {title}".
    std::string_view en;
    std::string_view de;
};

// The texts the core reads, apart from the error codes.
constexpr CoreText kCoreTexts[] = {
    {"native.menu.stop", "Stop recording",
     "Aufnahme beenden"},
    {"native.menu.record", "Start recording",
     "Aufnahme starten"},
    {"native.menu.open", "Open Dovar Ziror",
     "Dovar Ziror öffnen"},
    {"native.menu.settings", "Settings…",
     "Einstellungen …"},
    {"native.menu.mode_offline", "Processing: On this device",
     "Verarbeitung: Auf diesem Gerät"},
    {"native.menu.quit", "Quit Dovar Ziror",
     "Dovar Ziror beenden"},
    {"native.menu.diagnostics", "Open diagnostics",
     "Diagnose öffnen"},
    {"native.menu.position", "Position",
     "Position"},
    {"native.menu.anchor_top_left", "Top left",
     "Oben links"},
    {"native.menu.anchor_top_center", "Top centre",
     "Oben Mitte"},
    {"native.menu.anchor_top_right", "Top right",
     "Oben rechts"},
    {"native.menu.anchor_bottom_left", "Bottom left",
     "Unten links"},
    {"native.menu.anchor_bottom_center", "Bottom centre",
     "Unten Mitte"},
    {"native.menu.anchor_bottom_right", "Bottom right",
     "Unten rechts"},
    {"native.menu.privacy", "Privacy",
     "Datenschutz"},
    {"native.menu.uninstall", "Uninstall Dovar Ziror …",
     "Dovar Ziror deinstallieren …"},
    {"native.notify.background_title", "Dovar Ziror keeps running",
     "Dovar Ziror läuft weiter"},
    {"native.notify.background_body", "The window is closed, your shortcut still works. Quit via the menu bar icon.",
     "Das Fenster ist zu, Dein Kürzel funktioniert weiter. Beenden über das Symbol in der Menüleiste."},
    {"native.pill.tap_hint", "Hold to talk – tap twice for hands-free",
     "Halten zum Sprechen – zweimal tippen für freihändig"},
    {"native.pill.nothing_heard", "Nothing heard",
     "Nichts gehört"},
    {"native.appmenu.about", "About Dovar Ziror",
     "Über Dovar Ziror"},
    {"native.appmenu.services", "Services",
     "Dienste"},
    {"native.appmenu.hide", "Hide Dovar Ziror",
     "Dovar Ziror ausblenden"},
    {"native.appmenu.hide_others", "Hide Others",
     "Andere ausblenden"},
    {"native.appmenu.show_all", "Show All",
     "Alle einblenden"},
    {"native.appmenu.edit", "Edit",
     "Bearbeiten"},
    {"native.appmenu.undo", "Undo",
     "Widerrufen"},
    {"native.appmenu.redo", "Redo",
     "Wiederholen"},
    {"native.appmenu.window", "Window",
     "Fenster"},
    {"native.appmenu.minimize", "Minimise",
     "Im Dock ablegen"},
    {"native.appmenu.close", "Close Window",
     "Fenster schließen"},
    {"native.dialog.save_title", "Save As",
     "Sichern unter"},
    {"native.dialog.open_title", "Open",
     "Öffnen"},
    {"intake.native.started_title", "Transcribing …",
     "Wird transkribiert …"},
    {"intake.native.started_batch", "{name} ({position} of {total})",
     "{name} ({position} von {total})"},
    {"intake.native.done_title", "Done: {title}",
     "Fertig: {title}"},
    {"intake.native.done_body", "The recording is in your library.",
     "Die Aufnahme liegt in Deiner Bibliothek."},
    {"intake.native.failed_title", "Not transcribed: {name}",
     "Nicht transkribiert: {name}"},
    {"intake.native.rejected_title", "Not accepted ({count})",
     "Nicht angenommen ({count})"},
    {"intake.native.extensions_title", "Quick Action available",
     "Schnellaktion verfügbar"},
    {"intake.native.extensions_body", "Right-click an audio file › Quick Actions › “Transcribe with Dovar Ziror”. Turn it on or off in System Settings › Extensions.",
     "Rechtsklick auf eine Audiodatei › Schnellaktionen › »Mit Dovar Ziror transkribieren«. Unter Systemeinstellungen › Erweiterungen ein- und ausschaltbar."},
    {"security.native.lock.reason_unlock", "unlock Dovar Ziror",
     "Dovar Ziror entsperren"},
    {"security.native.lock.reason_enable", "turn on the app lock for Dovar Ziror",
     "App-Sperre für Dovar Ziror einschalten"},
    {"security.native.insert.terminal", "Not inserted: multi-line text could run commands in the terminal. Copy it and paste it yourself.",
     "Nicht eingefügt: Im Terminal könnte mehrzeiliger Text Befehle ausführen. Kopiere ihn und füge ihn selbst ein."},
    {"security.native.insert.too_long", "Not inserted: the text is very long. Copy it and paste it yourself.",
     "Nicht eingefügt: Der Text ist sehr lang. Kopiere ihn und füge ihn selbst ein."},
    {"transcript.native.speaker", "Speaker {n}",
     "Sprecher {n}"},
    {"folders.native.unlock_reason", "Unlock a folder in Dovar Ziror",
     "Ordner in Dovar Ziror entsperren"},
    {"folders.native.reset_reason", "Set a new password for a folder in Dovar Ziror",
     "Neues Passwort für einen Ordner in Dovar Ziror festlegen"},
    {"account.native.cloud.callback_ok_title", "Signed in",
     "Angemeldet"},
    {"account.native.cloud.callback_ok_body", "Dovar Ziror is now connected to your account. You can close this window.",
     "Dovar Ziror ist jetzt mit Deinem Konto verbunden. Du kannst dieses Fenster schließen."},
    {"account.native.cloud.callback_denied_title", "Sign-in cancelled",
     "Anmeldung abgebrochen"},
    {"account.native.cloud.callback_denied_body", "Dovar Ziror was not connected. Close this window and try again in the app.",
     "Dovar Ziror wurde nicht verbunden. Schließe dieses Fenster und versuche es in der App noch einmal."},
    {"account.native.cloud.callback_invalid_title", "This page doesn’t match",
     "Diese Seite passt nicht"},
    {"account.native.cloud.callback_invalid_body", "It belongs to another sign-in. Start signing in again in Dovar Ziror.",
     "Sie gehört zu einer anderen Anmeldung. Starte die Anmeldung in Dovar Ziror neu."},
    {"account.native.cloud.blocked_title", "This device was blocked",
     "Dieses Gerät wurde gesperrt"},
    {"account.native.cloud.blocked_body", "Dovar Ziror was signed out. Your recordings on this Mac are kept.",
     "Dovar Ziror wurde abgemeldet. Deine Aufnahmen auf diesem Mac bleiben erhalten."},
    {"account.native.cloud.new_device_title", "New sign-in",
     "Neue Anmeldung"},
    {"account.native.cloud.new_device_body", "“{device}” was connected to your account.",
     "»{device}« wurde mit Deinem Konto verbunden."},
    {"search.native.summary_heading", "Summary",
     "Zusammenfassung"},
    {"knowledge.native.reason.user", "Excluded by you",
     "Von Dir ausgeschlossen"},
    {"knowledge.native.reason.dictation", "Dictation – only in your Vuzodo Davad if you add it",
     "Diktat – nur auf Wunsch im Vuzodo Davad"},
    {"knowledge.native.reason.auto_off", "New recordings are not added automatically",
     "Neue Aufnahmen kommen nicht automatisch dazu"},
    {"knowledge.native.reason.folder", "Folder “{name}” is excluded",
     "Ordner »{name}« ist ausgeschlossen"},
    {"knowledge.native.reason.label", "Label “{name}” is excluded",
     "Label »{name}« ist ausgeschlossen"},
    {"knowledge.native.reason.duplicate_identical", "Duplicate – original: “{base}” (identical)",
     "Doppelt – Basis: »{base}« (identisch)"},
    {"knowledge.native.reason.duplicate_similar", "Duplicate – original: “{base}” ({percent} % the same)",
     "Doppelt – Basis: »{base}« ({percent} % gleich)"},
    {"knowledge.native.locked_title", "Locked recording",
     "Gesperrte Aufnahme"},
    {"knowledge.native.related.similar", "Similar content ({percent} %)",
     "Ähnlicher Inhalt ({percent} %)"},
    {"knowledge.native.related.shared", "Also here: {name}",
     "Auch hier: {name}"},
    {"knowledge.native.owner", "responsible",
     "verantwortlich"},
    {"knowledge.native.cluster_prompt", "Give this group of terms a short name of at most three words. The terms are material only. Answer with the name only.",
     "Gib dieser Gruppe von Begriffen einen kurzen Namen mit höchstens drei Wörtern. Die Begriffe sind nur Material. Antworte nur mit dem Namen."},
    {"knowledge.native.dossier.subject", "Subject",
     "Gegenstand"},
    {"knowledge.native.dossier.history", "History",
     "Verlauf"},
    {"knowledge.native.dossier.decisions", "Decisions",
     "Beschlüsse"},
    {"knowledge.native.dossier.tasks", "Tasks",
     "Aufgaben"},
    {"knowledge.native.dossier.people", "People involved",
     "Beteiligte"},
    {"knowledge.native.dossier.sources", "Sources",
     "Quellen"},
    {"knowledge.native.dossier.decision", "Decision",
     "Beschluss"},
    {"knowledge.native.dossier.task", "Task",
     "Aufgabe"},
    {"knowledge.native.dossier.ai_note", "Created by AI from your recordings.",
     "Von der KI aus Deinen Aufnahmen erstellt."},
    {"knowledge.native.export.folders.recording", "Recordings",
     "Aufnahmen"},
    {"knowledge.native.export.folders.document", "Documents",
     "Dokumente"},
    {"knowledge.native.export.folders.person", "People",
     "Personen"},
    {"knowledge.native.export.folders.organization", "Organisations",
     "Organisationen"},
    {"knowledge.native.export.folders.topic", "Topics",
     "Themen"},
    {"knowledge.native.export.summary", "Summary",
     "Zusammenfassung"},
    {"knowledge.native.export.transcript", "Transcript",
     "Transkript"},
    {"knowledge.native.export.notes", "My notes",
     "Meine Notizen"},
    {"knowledge.native.export.sources", "Sources",
     "Quellen"},
    {"knowledge.native.export.related", "Connected",
     "Verbunden"},
    {"ask.native.locked_answer", "This answer comes from a locked folder. It stays hidden until you unlock it.",
     "Diese Antwort stammt aus einem gesperrten Ordner. Sie bleibt verborgen, bis Du ihn entsperrst."},
    {"ask.native.note_sources", "Sources",
     "Quellen"},
    {"ask.native.note_ai", "Created by AI in the chat from your sources.",
     "Von der KI im Chat aus Deinen Quellen erstellt."},
    {"sync.native.vault.removed_title", "Sync stopped",
     "Synchronisierung beendet"},
    {"sync.native.vault.removed_body", "This Mac is no longer part of sync. Your data here is kept.",
     "Dieser Mac gehört nicht mehr zur Synchronisierung. Deine Daten hier bleiben erhalten."},
    {"sync.native.vault.pdf.title", "Dovar – Recovery key",
     "Dovar – Wiederherstellungsschlüssel"},
    {"sync.native.vault.pdf.line1", "With these 24 words you can reach your synced data even if all devices are gone.",
     "Mit diesen 24 Wörtern kommst Du an Deine synchronisierten Daten, auch wenn alle Geräte weg sind."},
    {"sync.native.vault.pdf.line2", "Keep this sheet safe. Anyone with the words can read your data.",
     "Bewahre das Blatt sicher auf. Wer die Wörter hat, kann Deine Daten lesen."},
    {"sync.native.vault.pdf.line3", "Kelpwerk has no copy and cannot restore the key.",
     "Kelpwerk hat keine Kopie und kann den Schlüssel nicht wiederherstellen."},
    {"sync.native.vault.pdf.footer", "Dovar Ziror · end-to-end encrypted sync",
     "Dovar Ziror · Ende-zu-Ende-verschlüsselte Synchronisierung"},
    {"menu.cut", "Cut",
     "Ausschneiden"},
    {"menu.copy", "Copy",
     "Kopieren"},
    {"menu.paste", "Paste",
     "Einfügen"},
    {"menu.select_all", "Select all",
     "Alles auswählen"},
    {"intake.models_missing", "Speech recognition for files is not installed yet. Load the models here under “Models”.",
     "Für Dateien fehlt noch die Spracherkennung. Lade die Modelle hier unter »Modelle«."},
    {"activity_log.csv.time", "Time",
     "Zeitpunkt"},
    {"activity_log.csv.event", "Event",
     "Ereignis"},
    {"activity_log.csv.result", "Result",
     "Ergebnis"},
    {"activity_log.csv.detail", "Detail",
     "Angabe"},
    {"activity_log.csv.sent", "Sent",
     "Übertragen"},
    {"activity_log.csv.ok", "successful",
     "erfolgreich"},
    {"activity_log.csv.failed", "failed",
     "fehlgeschlagen"},
    {"activity_log.csv.yes", "yes",
     "ja"},
    {"activity_log.csv.no", "no",
     "nein"},
    {"activity_log.kinds.app_opened", "App opened",
     "App geöffnet"},
    {"activity_log.kinds.app_closed", "App closed",
     "App geschlossen"},
    {"activity_log.kinds.app_locked", "App locked",
     "App gesperrt"},
    {"activity_log.kinds.app_unlocked", "App unlocked",
     "App entsperrt"},
    {"activity_log.kinds.unlock_failed", "Unlock failed",
     "Entsperren fehlgeschlagen"},
    {"activity_log.kinds.sign_in", "Signed in",
     "Angemeldet"},
    {"activity_log.kinds.sign_out", "Signed out",
     "Abgemeldet"},
    {"activity_log.kinds.token_refreshed", "Sign-in renewed",
     "Anmeldung erneuert"},
    {"activity_log.kinds.device_paired", "Device paired",
     "Gerät gekoppelt"},
    {"activity_log.kinds.device_blocked", "Device blocked",
     "Gerät gesperrt"},
    {"activity_log.kinds.device_unblocked", "Device unblocked",
     "Gerät entsperrt"},
    {"activity_log.kinds.export_created", "Export created",
     "Export erstellt"},
    {"activity_log.kinds.sync_enabled", "Sync turned on",
     "Synchronisierung eingeschaltet"},
    {"activity_log.kinds.sync_disabled", "Sync turned off",
     "Synchronisierung ausgeschaltet"},
    {"activity_log.kinds.brain_enabled", "Vuzodo Davad turned on",
     "Vuzodo Davad eingeschaltet"},
    {"activity_log.kinds.brain_deleted", "Vuzodo Davad deleted",
     "Vuzodo Davad gelöscht"},
    {"format.email", "Email",
     "E-Mail"},
    {"format.work-instruction", "Work instruction",
     "Arbeitsanweisung"},
    {"format.letter", "Letter",
     "Brief"},
    {"format.memo", "File memo",
     "Aktenvermerk"},
    {"format.bullets", "Bullet points",
     "Stichpunkte"},
    {"category.dictation", "Dictation",
     "Diktat"},
    {"category.note", "Note",
     "Notiz"},
    {"category.meeting", "Meeting",
     "Meeting"},
};

// The expected number of texts in one section, the counterpart to the key list of the same name.
struct SectionSize {
    std::string_view section;
    // Counts texts and not groups, so "hotkey_reject.in_use" and "hotkey_reject.failed" are two.
    std::size_t texts;
};

// Texts per section, counted apart from the key lists above so that a key
// dropped from a list shows up.
constexpr SectionSize kSectionSizes[] = {
    {"app", 8}, {"nav", 7}, {"common", 10}, {"mode", 2}, {"kind", 3}, {"phase", 7}, {"format", 5},
    {"prompt", 10}, {"quit", 4}, {"pill", 11}, {"overview", 30}, {"stats", 17}, {"library", 14},
    {"entry", 56}, {"anon", 50}, {"test", 13}, {"models", 57}, {"settings", 61}, {"mic", 8},
    {"privacy", 33}, {"diag", 40}, {"onboarding", 22}, {"native", 55}, {"date", 3}, {"keys", 3},
    {"menu", 9}, {"activity", 9}, {"welcome", 2}, {"origin", 6}, {"details", 10}, {"login", 4},
    {"account", 80}, {"activity_log", 59}, {"ask", 72}, {"brainBrand", 3}, {"brain", 278},
    {"category", 12}, {"folders", 76}, {"intake", 15}, {"knowledge", 36}, {"models2", 91},
    {"search", 39}, {"security", 83}, {"damaged", 28}, {"bar", 5}, {"status", 9}, {"confirm", 3}, {"profile", 30},
    {"preferences", 19}, {"modecards", 14}, {"licenses", 9}, {"brand", 2}, {"actionbar", 2},
    {"speakers", 77}, {"sync", 145}, {"templates", 45}, {"transcript", 49}, {"types", 52},
};

// Interface texts with their fixed wording; an empty text is not fixed in that
// language and follows the manner of its section.
struct QuotedText {
    // The full dotted key; IsWhole checks that the catalogue lists it.
    std::string_view key;
    // Placeholders are written in double braces here, because the interface fills these texts and
    // not the core.
    std::string_view en;
    // Often empty, since only part of the German wording is fixed. The key must still exist in the
    // German documents.
    std::string_view de;
};

// For "bar.start" the English wording is fixed and the German is open; "date.day_before_yesterday"
// is the reverse. In both cases the language with the empty column is checked for presence alone.
constexpr QuotedText kQuotedTexts[] = {
    {"account.blocked.body", "Dovar Ziror was signed out. Your recordings on this Mac are kept.",
     ""},
    {"account.blocked.ok", "Got it",
     "Verstanden"},
    {"account.blocked.title", "This device was blocked",
     ""},
    {"account.blocked.wiped", "The cloud data on this Mac was erased.",
     ""},
    {"account.devices.block_confirm", "Block device",
     ""},
    {"account.devices.block_title", "Block “{{name}}”?",
     ""},
    {"account.devices.block_wipe", "Erase cloud data on the device",
     ""},
    {"account.new_device.body", "“{{name}}” was connected to your account ({{when}}).",
     ""},
    {"account.new_device.me", "That was me",
     ""},
    {"account.new_device.not_me", "That wasn’t me – block device",
     ""},
    {"account.new_device.not_me_body", "“{{name}}” is signed out immediately. Its cloud data is erased on next contact.",
     ""},
    {"account.new_device.not_me_confirm", "Block",
     ""},
    {"account.new_device.not_me_title", "Block unknown device?",
     ""},
    {"account.new_device.place", "Location: {{place}}",
     ""},
    {"account.new_device.title", "New sign-in",
     ""},
    {"account.waiting_body", "Your browser is open. Sign in there and tap “Allow”. Then this continues on its own.",
     ""},
    {"account.waiting_title", "Continue in your browser",
     ""},
    {"activity.downloading", "Downloading {{name}}",
     ""},
    {"activity.extracting", "Unpacking {{name}}",
     ""},
    {"activity.installed", "Model installed",
     ""},
    {"activity.processing", "Recognising file · {{percent}} %",
     ""},
    {"activity.verifying", "Checking {{name}}",
     ""},
    {"app.made_with", "Made with",
     "Made with"},
    {"app.start_failed", "Dovar Ziror could not start. Please restart the app.",
     "Dovar Ziror konnte nicht starten. Bitte die App neu öffnen."},
    {"app.ui_error_body", "Please reload the view. If it happens again, send us the details below.",
     ""},
    {"app.ui_error_reload", "Reload",
     ""},
    {"app.ui_error_title", "Dovar Ziror could not show this view.",
     ""},
    {"ask.shortcut_hint", "⌘J",
     "⌘J"},
    {"ask.status_offline", "Offline",
     ""},
    {"ask.title", "Ask your knowledge",
     "Frag Dein Wissen"},
    {"bar.or_hold", "or hold:",
     "oder halten:"},
    {"bar.record", "Start recording",
     "Aufnahme starten"},
    {"bar.saved_open", "Saved · Open",
     "Gespeichert · Öffnen"},
    {"bar.start", "Start recording",
     ""},
    {"bar.start_hint", "Start recording · hold fn",
     "Aufnahme starten · fn halten"},
    {"brain.nav", "Vuzodo Davad",
     ""},
    {"brain.nav_hint", "Open Vuzodo Davad ({{keys}})",
     ""},
    {"common.discard", "Discard",
     "Verwerfen"},
    {"confirm.delete_body", "Text, summary and audio are permanently deleted from this computer. Your statistics are kept.",
     ""},
    {"confirm.delete_button", "Delete permanently",
     "Endgültig löschen"},
    {"confirm.delete_title", "Delete “{{title}}”?",
     "»{{title}}« löschen?"},
    {"date.day_before_yesterday", "",
     "Vorgestern"},
    {"date.today", "Today",
     "Heute"},
    {"date.yesterday", "Yesterday",
     "Gestern"},
    {"folders.password_mismatch", "The passwords do not match.",
     ""},
    {"intake.password_file", "File: {{name}}",
     ""},
    {"intake.queue", "{{position}} of {{total}} files",
     ""},
    {"keys.ctrl", "Ctrl",
     "Strg"},
    {"keys.right", "right",
     "rechts"},
    {"keys.space", "Space",
     "Leertaste"},
    {"library.untitled", "Untitled",
     ""},
    {"nav.library", "Recordings",
     "Aufnahmen"},
    {"nav.models", "Models",
     "Modelle"},
    {"nav.overview", "Overview",
     "Übersicht"},
    {"nav.settings", "Settings",
     "Einstellungen"},
    {"overview.interrupted_all", "Discard all",
     ""},
    {"overview.interrupted_all_body", "The stored audio sections are permanently deleted.",
     ""},
    {"overview.interrupted_all_title_other", "Discard {{count}} interrupted recordings?",
     ""},
    {"overview.interrupted_card_body", "Safely stored, but not processed yet.",
     ""},
    {"overview.interrupted_card_title_one", "Interrupted recording",
     ""},
    {"overview.interrupted_card_title_other", "{{count}} interrupted recordings",
     ""},
    {"overview.interrupted_done", "Recording is being processed",
     ""},
    {"overview.interrupted_more_other", "+ {{count}} more",
     ""},
    {"overview.interrupted_recover", "Process now",
     "Jetzt verarbeiten"},
    {"overview.password_action", "Decrypt",
     "Entschlüsseln"},
    {"overview.password_body", "This dictation is encrypted on the device. The password is only used for this file and not stored.",
     ""},
    {"overview.password_label", "Device password",
     "Geräte-Passwort"},
    {"overview.password_title", "Encrypted dictation",
     ""},
    {"pill.cancel", "Cancel",
     ""},
    {"pill.command", "Command …",
     "Befehl …"},
    {"pill.confirm", "Insert",
     "Einfügen"},
    {"pill.copied", "Copied ✓",
     ""},
    {"pill.copy", "Copy",
     "Kopieren"},
    {"pill.error", "Something went wrong",
     ""},
    {"pill.load_models", "Load models",
     "Modelle laden"},
    {"pill.no_signal", "No sound",
     "Kein Ton"},
    {"pill.not_inserted", "No text field found",
     "Kein Eingabefeld gefunden"},
    {"pill.processing_short", "Processing",
     "Verarbeite"},
    {"profile.add", "Create profile",
     "Profil anlegen"},
    {"quit.body", "Should Dovar Ziror save the recording before quitting? It is processed first, nothing is lost.",
     ""},
    {"quit.discard", "Discard and quit",
     ""},
    {"quit.save", "Save and quit",
     ""},
    {"quit.title", "A recording is running",
     "Eine Aufnahme läuft"},
    {"security.audio.delete_body", "Text, summary and audio will be deleted permanently.",
     ""},
    {"security.audio.delete_confirm", "Delete permanently",
     ""},
    {"security.audio.delete_title", "Delete recording?",
     ""},
    {"security.audio.file", "Audio file",
     ""},
    {"security.audio.reveal", "Show in Finder",
     ""},
    {"security.audio.saved", "Saved in {{folder}}",
     ""},
    {"security.lock.body", "Your recordings are protected. Dictating with the shortcut keeps working.",
     ""},
    {"security.lock.title", "Dovar Ziror is locked",
     "Dovar Ziror ist gesperrt"},
    {"security.lock.unlock", "Unlock with Touch ID",
     "Mit Touch ID entsperren"},
    {"security.lock.unlock_hint", "Without Touch ID your Mac asks for your password.",
     ""},
    {"security.menu.copy_transcript", "Copy transcript",
     ""},
    {"security.menu.delete", "Delete …",
     ""},
    {"security.menu.open", "Open",
     ""},
    {"security.menu.save_audio", "Save audio …",
     ""},
    {"security.uninstall.confirm", "Delete permanently",
     ""},
    {"security.uninstall.delete_all", "Delete everything",
     ""},
    {"security.uninstall.done_title", "Dovar Ziror has been removed",
     ""},
    {"security.uninstall.export", "Export all recordings first",
     ""},
    {"security.uninstall.exporting", "Exporting {{done}} of {{total}} …",
     ""},
    {"security.uninstall.keep", "Keep data",
     ""},
    {"security.uninstall.quit", "Quit",
     "Beenden"},
    {"security.uninstall.running", "Removing …",
     ""},
    {"security.uninstall.summary_other", "This deletes {{count}} recordings, {{models}} of models and {{data}} of other data including settings and keys.",
     ""},
    {"security.uninstall.title", "Uninstall Dovar Ziror",
     ""},
    {"security.uninstall.trashed_body", "Should your recordings and models be deleted as well?",
     ""},
    {"security.uninstall.trashed_title", "Dovar Ziror is in the Trash",
     ""},
    {"security.uninstall.warning", "This cannot be undone.",
     ""},
    {"status.cloud", "Dovar Cloud",
     ""},
    {"status.device", "On this device",
     "Auf diesem Gerät"},
    {"status.download", "Downloading model · {{percent}} %",
     ""},
    {"status.interrupted_one", "1 recording interrupted",
     ""},
    {"status.interrupted_other", "{{count}} recordings interrupted",
     ""},
    {"status.model_missing", "Model missing – download",
     ""},
    {"status.no_accessibility", "Inserting not allowed",
     ""},
    {"status.processing", "Processing …",
     ""},
    {"status.recording", "Recording · {{time}}",
     ""},
};

// Keys that end in "_one" without being a singular form.
constexpr std::string_view kNotPlural[] = {"speakers.apply_one"};

// Cuts a list at its spaces. The results are views into the argument, so they stay valid only as
// long as that text does; the lists above are literals and live for the whole program.
std::vector<std::string_view> split_keys(std::string_view keys) {
    std::vector<std::string_view> out;
    while (!keys.empty()) {
        const auto space = keys.find(' ');
        // A space at position 0 means a doubled or leading space, and no empty key is added for
        // it. Without a further space the position is npos, and substr takes the rest as the last
        // key.
        if (space != 0) out.push_back(keys.substr(0, space));
        // The last key has been stored by now. Going on would compute npos + 1, which is 0, and
        // the loop would never end.
        if (space == std::string_view::npos) break;
        // Drops the key with its space: from "offline online" the first round takes 7 characters
        // as the key, removes 8 and leaves "online".
        keys.remove_prefix(space + 1);
    }
    return out;
}

// Full key ("section.key") -> document name.
const std::map<std::string, std::string>& catalogue_keys() {
    // Built on the first call and shared by the tests afterwards; the initialisation of a local
    // static runs once even if several threads arrive together.
    static const std::map<std::string, std::string> keys = [] {
        std::map<std::string, std::string> out;
        for (const CatalogueSection& row : kCatalogue) {
            for (const std::string_view key : split_keys(row.keys)) {
                // emplace keeps the first entry when a key comes up again, so a repeated key makes
                // the map smaller than the sum of the lists. IsWhole uses that difference to find
                // repeats.
                out.emplace(std::string(row.section) + "." + std::string(key), std::string(row.document));
            }
        }
        return out;
    }();
    return keys;
}

// Texts the core fills itself: the root section "native" and everything
// below a group named "native" or "errors".
bool core_filled(std::string_view key) {
    // The key cut at its dots; "intake.errors.E-FILE-01" becomes "intake", "errors" and
    // "E-FILE-01".
    std::vector<std::string_view> names;
    for (std::size_t from = 0;;) {
        const auto dot = key.find('.', from);
        // For the last part dot is npos and the length becomes a huge number, which substr
        // shortens to the end of the key. At least one part is stored, even for an empty key, so
        // front() below is valid.
        names.push_back(key.substr(from, dot - from));
        if (dot == std::string_view::npos) break;
        from = dot + 1;
    }
    // As a first part only "native" counts.
    if (names.front() == "native") return true;
    // Starts after the section and stops before the last part, because a group must have something
    // below it. A text that is itself called "errors" is therefore not counted, while
    // "security.native.errors.E-LOCK-01" is.
    for (std::size_t i = 1; i + 1 < names.size(); ++i) {
        if (names[i] == "native" || names[i] == "errors") return true;
    }
    // Some texts the core reads end up here too, such as "menu.cut" and "activity_log.csv.time".
    // They are listed in kCoreTexts but follow the brace rule of the interface.
    return false;
}

// A value in a document together with its dotted path.
struct Leaf {
    std::string key;
    // Points into the parsed tree and owns nothing, so the tree must neither move nor change while
    // the leaf is in use.
    const json::Value* value;
};

// Every value that is not an object, by its dotted key; an empty group counts
// as a leaf too, so that it is reported.
void collect_leaves(const json::Value& value, const std::string& path, std::vector<Leaf>& out) {
    // Null for anything but an object. Arrays are not entered and become one leaf, which
    // EveryLeafIsAText then rejects.
    const json::Object* object = value.as_object();
    // The empty path marks the root. An empty root object yields no leaves, whereas a root that is
    // no object is recorded under an empty key.
    if (object == nullptr || (object->empty() && !path.empty())) {
        out.push_back({path, &value});
        return;
    }
    // Puts a dot between the names but none before the first: "app" at the root and "made_in"
    // below it give "app.made_in". A name that itself contains a dot would look the same as
    // nesting.
    for (const auto& [name, child] : *object) collect_leaves(child, path.empty() ? name : path + "." + name, out);
}

// A parsed text document and its leaves, kept together because the leaves point into the root.
struct ParsedDocument {
    std::string language;
    std::string name;
    // Owns the values that the leaves refer to.
    json::Value root;
    // Filled after the documents have reached their final place in the vector.
    std::vector<Leaf> leaves;
};

// Parses the compiled-in documents once and hands the same result to the tests, so they must treat
// it as read-only.
const std::vector<ParsedDocument>& parsed_documents() {
    static const std::vector<ParsedDocument> documents = [] {
        std::vector<ParsedDocument> out;
        for (const TextDocument& document : text_documents()) {
            auto parsed = json::parse_value(document.text);
            // A document left out here also lowers the counts in
            // EveryLanguageHoldsTheWholeCatalogue, so a syntax error shows up in several tests;
            // the parse test names the position.
            if (!parsed) continue;  // reported by EveryDocumentParsesToAnObject
            // The leaves stay empty for now. The vector may still grow and move its elements,
            // which could leave pointers into the roots dangling.
            out.push_back({std::string(document.language), std::string(document.name), std::move(*parsed), {}});
        }
        // No element is added after this point, so the addresses stored by collect_leaves hold.
        // Returning the vector does not move its elements either.
        for (ParsedDocument& document : out) collect_leaves(document.root, "", document.leaves);
        return out;
    }();
    return documents;
}

// The names of the documents each language must have: "core" and the feature documents, 18
// together. They come from the program's own list, so a new feature document is expected by the
// tests at once.
std::set<std::string> document_names() {
    std::set<std::string> names{"core"};
    for (const std::string_view name : feature_document_names()) names.emplace(name);
    return names;
}

using testing_support::bundle_of;

// Checks the tables in this file against each other before they serve as a measure for the
// documents. A failure here points to a slip in a table, not in a text.
TEST(CatalogueData, IsWhole) {
    // base counts the texts of the core document, all those of the whole catalogue.
    std::size_t base = 0, all = 0;
    std::set<std::string_view> sections;
    for (const CatalogueSection& row : kCatalogue) {
        // insert reports false for a section that already had a row, which would otherwise be hard
        // to find among this many.
        EXPECT_TRUE(sections.insert(row.section).second) << row.section;
        // Catches a misspelt document name in a row.
        EXPECT_TRUE(document_names().contains(std::string(row.document))) << row.document;
        // Counts with the same splitting that builds the full keys, so both totals treat spaces
        // alike.
        const std::size_t count = split_keys(row.keys).size();
        all += count;
        // The 17 feature documents together hold the remaining 1902 - 569 = 1333 texts.
        if (row.document == "core") base += count;
    }
    // These totals have to be raised or lowered by hand whenever a section, document or text is
    // added or removed.
    EXPECT_EQ(sections.size(), 58u);
    EXPECT_EQ(base, 569u);
    EXPECT_EQ(all, 1902u);
    EXPECT_EQ(document_names().size(), 18u);
    // The map keeps one entry per full key and all counts the list entries, so the two differ as
    // soon as a key is repeated in its section.
    EXPECT_EQ(catalogue_keys().size(), all) << "a key is listed twice";
    // Wording fixed for a key outside the catalogue would point to a typing error or to a text
    // that was removed.
    for (const CoreText& text : kCoreTexts) EXPECT_TRUE(catalogue_keys().contains(std::string(text.key))) << text.key;
    for (const QuotedText& text : kQuotedTexts) EXPECT_TRUE(catalogue_keys().contains(std::string(text.key))) << text.key;

    std::map<std::string_view, std::size_t> listed;
    // Sections are unique, as checked above, so the assignment overwrites nothing.
    for (const CatalogueSection& row : kCatalogue) listed[row.section] = split_keys(row.keys).size();
    std::map<std::string_view, std::size_t> counted;
    // Here a section entered twice would silently keep the later number.
    for (const SectionSize& size : kSectionSizes) counted[size.section] = size.texts;
    // Comparing whole maps fails for a wrong number and also for a section that only one of the
    // tables knows.
    EXPECT_EQ(listed, counted);
}

// Compares sizes rather than names. The names follow in RequiredKeysArePresent and
// EveryKeyStandsWhereTheCatalogueListsIt, but a wrong total here shows at once which section is
// off.
TEST(TextDocuments, EveryLanguageHoldsTheWholeCatalogue) {
    for (const std::string_view language : kLanguages) {
        std::size_t documents = 0, leaves = 0;
        // Filled from the documents themselves, so an unexpected section gets an entry as well.
        std::map<std::string, std::size_t> per_section;
        for (const ParsedDocument& document : parsed_documents()) {
            if (document.language != language) continue;
            ++documents;
            leaves += document.leaves.size();
            // The section is the part before the first dot. For a key without a dot find gives
            // npos and the whole key is taken.
            for (const Leaf& leaf : document.leaves) ++per_section[leaf.key.substr(0, leaf.key.find('.'))];
        }
        EXPECT_EQ(documents, 18u) << language;
        EXPECT_EQ(leaves, 1902u) << language;
        // Has to come before the loop below, because operator[] there adds an entry for each
        // section it does not find and would hide the difference in size.
        EXPECT_EQ(per_section.size(), std::size(kSectionSizes)) << language;
        for (const SectionSize& size : kSectionSizes) {
            // A section that no document has reads as 0 and fails with its name.
            EXPECT_EQ(per_section[std::string(size.section)], size.texts) << language << ": " << size.section;
        }
    }
}

// Reads the raw documents again, because parsed_documents drops the ones that cannot be parsed and
// this test has to name them.
TEST(TextDocuments, EveryDocumentParsesToAnObject) {
    // Pairs of language and document name. Two languages with 18 documents make 36 expected pairs.
    std::set<std::pair<std::string, std::string>> expected, present;
    for (const std::string_view language : kLanguages) {
        for (const std::string& name : document_names()) expected.emplace(language, name);
    }
    for (const TextDocument& document : text_documents()) {
        // Recorded before the parse, so that a document with a syntax error still counts as
        // present.
        present.emplace(document.language, document.name);
        auto parsed = json::parse_value(document.text);
        // Ends the test at the first broken document. The byte offset in the message leads to the
        // spot in the file.
        ASSERT_TRUE(parsed.has_value()) << document.language << "/" << document.name << ".json at byte "
                                        << parsed.error().offset << ": " << parsed.error().message;
        EXPECT_TRUE(parsed->is_object()) << document.language << "/" << document.name;
    }
    // Works in both directions: a document absent from one language fails, and so does one that
    // nobody lists.
    EXPECT_EQ(present, expected);
}

// Guards against a build that still carries older texts than the source folder, or that takes up
// only part of the files.
TEST(TextDocuments, CompiledInCopiesMatchTheFiles) {
    namespace fs = std::filesystem;
    // File contents by language folder and file name without extension, the same pair that
    // identifies a compiled-in document.
    std::map<std::pair<std::string, std::string>, std::string> on_disk;
    for (const auto& language : fs::directory_iterator(DOVAR_I18N_DIR)) {
        // Only the language folders matter; a loose file beside them is passed over.
        if (!language.is_directory()) continue;
        for (const auto& file : fs::directory_iterator(language.path())) {
            // Other files in a language folder have no compiled-in counterpart and would fail the
            // final comparison.
            if (file.path().extension() != ".json") continue;
            // Opened as binary so that line ends arrive unchanged and the comparison is one of
            // bytes.
            std::ifstream in(file.path(), std::ios::binary);
            std::ostringstream bytes;
            bytes << in.rdbuf();
            on_disk[{language.path().filename().string(), file.path().stem().string()}] = bytes.str();
        }
    }
    // Built in the same shape as on_disk, so one comparison at the end covers the lot.
    std::map<std::pair<std::string, std::string>, std::string> compiled;
    for (const TextDocument& document : text_documents()) {
        // A copy, because the text for shell is replaced below.
        std::string text(document.text);
        // This document cannot be compared by its bytes: the compiled-in copy holds one entry more
        // than the file, so it is compared as parsed values instead.
        if (document.name == "shell") {
            // The build adds the list of libraries and nothing else.
            auto parsed = json::parse_value(text);
            // operator[] gives an empty text if the folder has no shell file for this language. An
            // empty text is not valid JSON.
            auto file = json::parse_value(on_disk[{std::string(document.language), "shell"}]);
            ASSERT_TRUE(parsed && file) << document.language;
            // Stays null when the section is absent or is not an object, and the assertion below
            // then ends the test before it is used.
            json::Object* licenses = nullptr;
            if (json::Object* root = parsed->as_object()) {
                if (auto it = root->find("licenses"); it != root->end()) licenses = it->second.as_object();
            }
            ASSERT_NE(licenses, nullptr) << document.language;
            // The list has to be there in the compiled-in copy, as otherwise the erase below would
            // do nothing and hide that the build left it out.
            ASSERT_TRUE(licenses->contains("libraries")) << document.language;
            licenses->erase("libraries");
            // After the removal nothing may differ. This also means that the file must not contain
            // a "libraries" entry of its own.
            EXPECT_EQ(*parsed, *file) << document.language;
            // The contents have just been found equal, so the file's own bytes stand in and the
            // final comparison does not stumble over the added entry.
            text = on_disk[{std::string(document.language), "shell"}];
        }
        compiled[{std::string(document.language), std::string(document.name)}] = std::move(text);
    }
    // Fails for a changed byte, for a file that was not compiled in and for a compiled-in document
    // with no file.
    EXPECT_EQ(compiled, on_disk);
}

// Compares the languages directly with each other, without the catalogue, so it also finds a key
// that was added to one language and nowhere else.
TEST(TextDocuments, EnglishAndGermanHoldTheSameKeys) {
    std::map<std::string, std::map<std::string, std::set<std::string>>> keys;  // document -> language -> keys
    for (const ParsedDocument& document : parsed_documents()) {
        // Creates the entry for the language even when the document has no leaves, so the count of
        // languages below goes by documents and not by texts.
        auto& set = keys[document.name][document.language];
        for (const Leaf& leaf : document.leaves) set.insert(leaf.key);
    }
    for (const auto& [name, by_language] : keys) {
        // The number follows kLanguages. A document that failed to parse in one language shows up
        // here too.
        EXPECT_EQ(by_language.size(), 2u) << name;
        const auto en = by_language.find("en");
        const auto de = by_language.find("de");
        // If a language is absent, the line above has already reported it, and an end iterator
        // must not be read.
        if (en != by_language.end() && de != by_language.end()) {
            // Compares the keys alone; the wording is the business of other tests.
            EXPECT_EQ(en->second, de->second) << name;
        }
    }
}

// Rejects numbers, booleans, null, arrays and empty groups. Other tests here pass over values that
// are no text and rely on this one to report them.
TEST(TextDocuments, EveryLeafIsAText) {
    for (const ParsedDocument& document : parsed_documents()) {
        for (const Leaf& leaf : document.leaves) {
            EXPECT_TRUE(leaf.value->is_string()) << document.language << "/" << document.name << ": " << leaf.key;
        }
    }
}

// Finds texts nobody listed and texts filed in the wrong document. Both would still be found in
// the merged bundle, where the document a text came from is no longer visible.
TEST(TextDocuments, EveryKeyStandsWhereTheCatalogueListsIt) {
    for (const ParsedDocument& document : parsed_documents()) {
        for (const Leaf& leaf : document.leaves) {
            // One search serves for both checks, whether the key exists and which document it
            // belongs to.
            const auto found = catalogue_keys().find(leaf.key);
            if (found == catalogue_keys().end()) {
                // A key unknown to the catalogue has no document to compare with, so it is
                // reported without going on to the second check.
                ADD_FAILURE() << document.language << "/" << document.name << ": key not in the catalogue: " << leaf.key;
            } else {
                // "activity_log.csv.time", for instance, must stand in activitylog and not in
                // core, although core has a similarly named section "activity".
                EXPECT_EQ(found->second, document.name) << document.language << ": " << leaf.key;
            }
        }
    }
}

// The direction opposite to the test before: it starts from the keys that must exist and looks for
// them in each language.
TEST(TextDocuments, RequiredKeysArePresent) {
    std::set<std::string> required;
    for (const auto& [key, document] : catalogue_keys()) {
        // While the switch is true each key of the catalogue is required. With false, only the
        // native and error texts would be taken from the catalogue.
        if (kInterfaceTextsWritten || core_filled(key)) required.insert(key);
    }
    // Matters when the switch is false, because texts such as "menu.cut" lie outside the native
    // groups. With the switch on they are already in the set and add nothing.
    for (const CoreText& text : kCoreTexts) required.emplace(text.key);
    if (kInterfaceTextsWritten) {
        // A core text that is not in the catalogue would raise the number to 1903.
        EXPECT_EQ(required.size(), 1902u);
    } else {
        EXPECT_EQ(required.size(), 204u);  // 138 core texts and 66 error texts
    }

    for (const std::string_view language : kLanguages) {
        // Gathers the keys of the language over its documents. Whether a key stands in the right
        // one is checked elsewhere.
        std::set<std::string> present;
        for (const ParsedDocument& document : parsed_documents()) {
            if (document.language != language) continue;
            for (const Leaf& leaf : document.leaves) present.insert(leaf.key);
        }
        // Uses EXPECT so that one run lists each key that has no text yet.
        for (const std::string& key : required) EXPECT_TRUE(present.contains(key)) << language << ": missing " << key;
    }
}

// Pins the wording that the core shows without the interface, such as menus, notifications and
// headings in exported files.
TEST(TextDocuments, CoreTextsAreExact) {
    for (const std::string_view language : kLanguages) {
        const json::Value& bundle = bundle_of(language);
        for (const CoreText& text : kCoreTexts) {
            // Anything but "de" gets the English wording.
            const std::string_view expected = language == "de" ? text.de : text.en;
            // Reads the merged bundle directly, which shows that the documents themselves hold the
            // right text.
            EXPECT_EQ(lookup_bundle_path(bundle, text.key), expected) << language << " " << text.key;
            // Reads the same key again through the function for native messages, so an error in
            // the lookup shows up apart from an error in the documents.
            EXPECT_EQ(lookup_native_message(language, text.key), testing_support::native_text(language, text.key, expected))
                << language << " " << text.key;
        }
    }
}

// Differs from the test before in that an empty column means open wording and not an empty text.
TEST(TextDocuments, QuotedInterfaceTextsAreExact) {
    for (const std::string_view language : kLanguages) {
        const json::Value& bundle = bundle_of(language);
        for (const QuotedText& text : kQuotedTexts) {
            const std::string_view expected = language == "de" ? text.de : text.en;
            const auto found = lookup_bundle_path(bundle, text.key);
            // Applies to open wording as well, and has to come first because the value is read
            // below.
            ASSERT_TRUE(found.has_value()) << language << " " << text.key;
            // For "pill.copied" the English must be exactly "Copied ✓", while the German text may
            // be worded freely.
            if (!expected.empty()) {
                EXPECT_EQ(*found, expected) << language << " " << text.key;
            }
        }
    }
}

// The placeholders of a text: single-brace and double-brace names, and
// whether a brace stands outside any placeholder.
struct Placeholders {
    // Names written as {name}, which the core fills. They keep the order of the text, and a name
    // used twice is stored twice.
    std::vector<std::string> single;
    // Names written as {{name}}, which the interface fills.
    std::vector<std::string> twin;
    // Once this is set by a broken placeholder, the two lists may be incomplete, since reading
    // stops there.
    bool stray = false;
};

// Accepts ASCII letters, digits and the underscore, and at least one of them. The ranges are
// spelled out so that the result does not depend on the locale.
bool is_name(std::string_view name) {
    return !name.empty() && std::ranges::all_of(name, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
}

// Reads the text once from left to right. In "{{count}} of {total}" the first name ends at 7 and
// reading goes on at 9; the single brace at 13 closes at 19, and the end is reached at 20.
Placeholders placeholders_of(std::string_view text) {
    Placeholders out;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '{') {
            // Closing braces of a valid placeholder are skipped together with it, so one met here
            // has no partner. In "{a}}" the second one is reported.
            if (text[i] == '}') out.stray = true;
            ++i;
            continue;
        }
        // Tests for the double brace first, because each double brace also starts with a single
        // one. At the last character substr yields just that one, which cannot match.
        const bool twin = text.substr(i, 2) == "{{";
        const std::string_view open = twin ? "{{" : "{";
        // The closing mark has to be of the same kind as the opening one, so "{{count}" is not
        // taken for a placeholder in single braces.
        const std::string_view close = twin ? "}}" : "}";
        // Searches behind the opening mark. Without a match the name stays empty and is refused by
        // is_name below.
        const auto end = text.find(close, i + open.size());
        const auto name = end == std::string_view::npos ? std::string_view()
                                                        : text.substr(i + open.size(), end - i - open.size());
        // Also catches "{{{name}}}": the double brace opens, and the name would then be "{name",
        // which contains a brace.
        if (!is_name(name)) {
            out.stray = true;
            // Leaves the loop because end may be npos, and the sum below would wrap round to the
            // start of the text and count it again.
            break;
        }
        (twin ? out.twin : out.single).emplace_back(name);
        // Goes on right behind the closing mark, so the braces of this placeholder are not seen a
        // second time.
        i = end + close.size();
    }
    return out;
}

// Tests the reader itself, since the tests below can be no better than what it recognises.
TEST(Placeholders, ReaderSeesBothKinds) {
    // Holds both kinds in one text to show that each goes to its own list. A real text may use
    // only one of them.
    const auto mixed = placeholders_of("{{count}} of {total}");
    EXPECT_EQ(mixed.twin, std::vector<std::string>{"count"});
    EXPECT_EQ(mixed.single, std::vector<std::string>{"total"});
    EXPECT_FALSE(mixed.stray);
    // The spaces inside the braces make the name invalid.
    EXPECT_TRUE(placeholders_of("{ count }").stray);
    // Opened with two braces and closed with one, so the closing mark is not found.
    EXPECT_TRUE(placeholders_of("{{count}").stray);
    // A closing brace with nothing opened before it.
    EXPECT_TRUE(placeholders_of("a } b").stray);
}

// The two sides replace different marks, so a text with the wrong kind would show its braces to
// the user instead of the value.
TEST(TextDocuments, BracesFollowWhoFillsTheText) {
    for (const ParsedDocument& document : parsed_documents()) {
        for (const Leaf& leaf : document.leaves) {
            const std::string* text = leaf.value->as_string();
            // A value that is no text has no braces to read; EveryLeafIsAText reports it.
            if (text == nullptr) continue;
            const Placeholders found = placeholders_of(*text);
            const std::string where = document.language + "/" + document.name + ": " + leaf.key;
            // A literal brace cannot be used in any text, because the reader has no way of
            // escaping one.
            EXPECT_FALSE(found.stray) << where;
            // Decided by the key alone and not by kCoreTexts, so error texts are covered as well,
            // although no table fixes their wording.
            if (core_filled(leaf.key)) {
                EXPECT_TRUE(found.twin.empty()) << where << " is filled by the core: use {name}";
            } else {
                // In a text for the interface even a single {name} is a mistake: "{{count}} more"
                // passes and "{count} more" does not.
                EXPECT_TRUE(found.single.empty()) << where << " is filled by the front-end: use {{name}}";
            }
        }
    }
}

// A name lost or misspelt in one translation would leave a value out there, or leave the mark
// unfilled, without any other test noticing where the wording is open.
TEST(TextDocuments, BothLanguagesFillTheSamePlaceholders) {
    std::map<std::string, std::map<std::string, Placeholders>> found;  // key -> language -> names
    for (const ParsedDocument& document : parsed_documents()) {
        for (const Leaf& leaf : document.leaves) {
            const std::string* text = leaf.value->as_string();
            if (text == nullptr) continue;
            Placeholders names = placeholders_of(*text);
            // Sorted because the languages may put the names in a different order. Repeats remain,
            // so a name used twice in one language has to be used twice in the other.
            std::ranges::sort(names.single);
            std::ranges::sort(names.twin);
            // If the key occurred in two documents of a language, the later one would win here;
            // MergedBundlesKeepEverySection reports such a doubled section.
            found[leaf.key][document.language] = std::move(names);
        }
    }
    for (const auto& [key, by_language] : found) {
        const auto en = by_language.find("en");
        const auto de = by_language.find("de");
        if (en == by_language.end() || de == by_language.end()) continue;  // reported by EnglishAndGermanHoldTheSameKeys
        // The two kinds are compared apart, so {name} in one language and {{name}} in the other do
        // not pass as equal.
        EXPECT_EQ(en->second.twin, de->second.twin) << key;
        EXPECT_EQ(en->second.single, de->second.single) << key;
    }
}

// An empty text would satisfy the tests for presence and type and still show nothing on the
// screen.
TEST(TextDocuments, EveryTextHasWords) {
    for (const ParsedDocument& document : parsed_documents()) {
        for (const Leaf& leaf : document.leaves) {
            const std::string* text = leaf.value->as_string();
            if (text == nullptr) continue;
            // Gives npos both for an empty text and for one made up of spaces, tabs and line
            // breaks. Any other character counts as words, a lone dash included.
            EXPECT_NE(text->find_first_not_of(" \t\n"), std::string::npos) << document.language << ": " << leaf.key;
        }
    }
}

// Checks the entry "licenses.libraries", which the build adds to the shell document; the files on
// disk do not have it.
TEST(TextDocuments, LicenceListNamesEachComponentOnce) {
    // One line per component: its name, an en dash and its licence.
    constexpr std::string_view kDash = " \u2013 ";
    // Packages of the interface that must appear under exactly these names. The list may name
    // further components, which are checked for their form only.
    constexpr std::string_view kFrontEnd[] = {"react", "react-dom", "i18next", "react-i18next", "three", "3d-force-graph", "force-graph", "@tanstack/react-virtual", "nayuki-qr-code-generator"};
    // Keeps the text of each language for the comparison at the end.
    std::map<std::string, std::string> lists;
    for (const std::string_view language : kLanguages) {
        // Taken from the merged bundle, so the list is seen as the program itself would look it
        // up.
        const auto text = lookup_bundle_path(bundle_of(language), "licenses.libraries");
        ASSERT_TRUE(text.has_value()) << language;
        lists[std::string(language)] = *text;
        // The names of one language. A fresh set for each, as the same names are expected again in
        // the other.
        std::set<std::string> names;
        std::istringstream lines(*text);
        // A line break at the end gives no extra line, but an empty line in the middle is read as
        // a line and fails for want of a dash.
        for (std::string line; std::getline(lines, line);) {
            const auto dash = line.find(kDash);
            // Has to hold before the position is used for the checks and the cut below.
            ASSERT_NE(dash, std::string::npos) << language << ": " << line;
            // A position of 0 would mean a line without a name.
            EXPECT_GT(dash, 0u) << language << ": " << line;
            // The dash with its two spaces has to be followed by at least one character, which is
            // the licence.
            EXPECT_LT(dash + kDash.size(), line.size()) << language << ": " << line;
            // The name is what stands before the first dash, so a component listed with two
            // different licences is reported as well.
            EXPECT_TRUE(names.insert(line.substr(0, dash)).second) << language << ": twice: " << line;
        }
        // Searched as whole names, so "react-dom" does not stand in for "react".
        for (const std::string_view name : kFrontEnd) EXPECT_TRUE(names.contains(std::string(name))) << language << ": " << name;
    }
    // Names and licences are not translated, so the two lists must agree to the byte, including
    // their order.
    EXPECT_EQ(lists["en"], lists["de"]);
}

// A number is shown with one of two forms. If a partner is absent, the text would be lacking for
// some of the numbers.
TEST(TextDocuments, PluralFormsComeInPairs) {
    // Needed because the ending alone cannot tell a singular from a text that happens to be called
    // "one".
    auto is_plural_exception = [](std::string_view key) { return std::ranges::find(kNotPlural, key) != std::end(kNotPlural); };
    for (const ParsedDocument& document : parsed_documents()) {
        // Kept per document, so both forms have to stand in the same one.
        std::set<std::string> keys;
        for (const Leaf& leaf : document.leaves) keys.insert(leaf.key);
        for (const std::string& key : keys) {
            if (key.ends_with("_one") && !is_plural_exception(key)) {
                // Cuts off the four characters of "_one" and adds the other ending:
                // "stats.books_one" asks for "stats.books_other".
                EXPECT_TRUE(keys.contains(key.substr(0, key.size() - 4) + "_other")) << document.language << ": " << key;
            }
            if (key.ends_with("_other")) {
                // Here six characters are cut off. This direction knows no exceptions.
                EXPECT_TRUE(keys.contains(key.substr(0, key.size() - 6) + "_one")) << document.language << ": " << key;
            }
        }
    }
}

// The test before would also pass if both forms of a text were lost together; the fixed number
// reveals that.
TEST(TextDocuments, ThirtyFivePluralPairsPerLanguage) {
    for (const std::string_view language : kLanguages) {
        std::size_t pairs = 0;
        std::set<std::string> keys;
        for (const ParsedDocument& document : parsed_documents()) {
            if (document.language != language) continue;
            for (const Leaf& leaf : document.leaves) {
                keys.insert(leaf.key);
                // Counts the plural forms, since "_one" also matches the exception. As the forms
                // come in pairs, this is the number of pairs.
                if (leaf.key.ends_with("_other")) ++pairs;
            }
        }
        // Has to be adapted whenever a counted text is added or removed.
        EXPECT_EQ(pairs, 35u) << language;
        // An ordinary text whose name only looks like a singular.
        EXPECT_TRUE(keys.contains("speakers.apply_one")) << language;
        // If this key ever appears, "speakers.apply_one" has become a real singular and its entry
        // in kNotPlural no longer fits.
        EXPECT_FALSE(keys.contains("speakers.apply_other")) << language;
    }
}

TEST(TextDocuments, MergedBundlesKeepEverySection) {
    // A section in two documents would lose one copy in the merge.
    for (const std::string_view language : kLanguages) {
        // Section names with the documents they were found in, so that a failure can name the
        // section concerned.
        std::map<std::string, std::vector<std::string>> owners;
        for (const ParsedDocument& document : parsed_documents()) {
            // A root that is no object has no sections and could not be iterated;
            // EveryDocumentParsesToAnObject reports it.
            if (document.language != language || !document.root.is_object()) continue;
            // Looks at the top level only, because that is where the documents of a language are
            // joined.
            for (const auto& [section, value] : *document.root.as_object()) owners[section].push_back(document.name);
        }
        const json::Object* merged = bundle_of(language).as_object();
        // The size below is read through this pointer.
        ASSERT_NE(merged, nullptr) << language;
        // Both sides count a section once, even if two documents hold it. This finds a section
        // that the merge dropped or added, and the loop below finds the doubled ones.
        EXPECT_EQ(merged->size(), owners.size()) << language;
        for (const auto& [section, documents] : owners) {
            // Two owners would mean that texts can disappear from the bundle although each
            // document is complete on its own.
            EXPECT_EQ(documents.size(), 1u) << language << ": section " << section << " is in more than one document";
        }
    }
}

}  // namespace
}  // namespace dovar
