/*
 * Holds the fixed list of command names with their kinds and finds a name's position in it. The
 * table is ordered by length, and from it the compiler derives two helpers: where each length
 * begins, and two packed words per name. A lookup uses the length to pick a short run of rows and
 * compares words instead of whole strings. The static assertions stop the build if the order or
 * the length limits no longer fit the table. Nothing is built or changed at run time.
 */
#include "dovar/commands/command_table.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace dovar::commands {
namespace {

constexpr CommandKind S = CommandKind::Sync;
constexpr CommandKind A = CommandKind::Async;
constexpr CommandKind I = CommandKind::Inline;

// Sorted by length, then bytes; the lookup relies on it.
constexpr std::array<CommandInfo, kCommandCount> kTable = {{
    // 6
    {"log_ui", I},
    // 8
    {"app_icon", A},
    {"app_info", S},
    {"ask_rate", A},
    {"ask_send", A},
    {"ask_stop", S},
    {"lock_now", S},
    {"quit_now", I},
    {"sync_now", A},
    // 9
    {"copy_text", S},
    {"data_wipe", A},
    {"pill_copy", S},
    {"pill_hold", S},
    {"pill_menu", I},
    {"self_test", A},
    {"show_main", S},
    {"type_save", S},
    // 10
    {"ask_delete", A},
    {"ask_status", A},
    {"export_eml", I},
    {"export_txt", S},
    {"lock_touch", S},
    {"pill_state", S},
    {"types_list", S},
    {"vocab_list", S},
    {"vocab_undo", S},
    // 11
    {"export_docx", S},
    {"folder_move", S},
    {"insert_text", A},
    {"lock_status", S},
    {"lock_unlock", A},
    {"people_list", S},
    {"pill_bounds", I},
    {"profile_get", S},
    {"reveal_file", S},
    {"stats_reset", S},
    {"sync_enable", A},
    {"sync_status", S},
    {"type_delete", A},
    {"type_reject", A},
    {"voices_list", S},
    {"vorgang_get", S},
    // 12
    {"account_sync", A},
    {"brain_enable", A},
    {"brain_status", A},
    {"dediv_delete", S},
    {"export_audio", A},
    {"folders_list", S},
    {"label_create", S},
    {"label_delete", A},
    {"label_update", S},
    {"model_cancel", S},
    {"model_remove", S},
    {"person_merge", A},
    {"pill_dismiss", S},
    {"process_file", A},
    {"profile_save", S},
    {"prompts_list", S},
    {"search_query", A},
    {"sync_disable", A},
    {"sync_members", A},
    {"type_confirm", A},
    {"types_status", S},
    {"vocab_remove", S},
    {"vorgang_move", A},
    // 13
    {"activity_list", S},
    {"anonymize_run", A},
    {"ask_save_note", A},
    {"best_practice", A},
    {"brain_disable", A},
    {"downloads_dir", S},
    {"folder_create", S},
    {"folder_delete", A},
    {"folder_unlock", A},
    {"folder_update", S},
    {"input_devices", S},
    {"intake_locked", S},
    {"intake_submit", A},
    {"intake_unlock", S},
    {"languages_set", S},
    {"mic_test_stop", S},
    {"model_install", S},
    {"models_import", A},
    {"person_create", S},
    {"person_delete", A},
    {"person_rename", S},
    {"person_set_me", S},
    {"search_status", A},
    {"settings_save", S},
    {"startup_check", S},
    {"template_save", S},
    {"uninstall_run", A},
    {"vorgang_audio", S},
    // 14
    {"account_status", S},
    {"dictation_stop", S},
    {"downloads_list", S},
    {"intake_dismiss", S},
    {"knowledge_hide", A},
    {"lock_configure", A},
    {"mic_test_start", S},
    {"model_activate", S},
    {"original_trash", S},
    {"reload_hotkeys", S},
    {"search_rebuild", A},
    {"stats_overview", S},
    {"sync_conflicts", S},
    {"sync_pair_poll", A},
    {"sync_prefs_set", S},
    {"template_reset", S},
    {"templates_list", S},
    {"vorgaenge_list", S},
    {"vorgang_delete", S},
    {"vorgang_labels", A},
    {"vorgang_refine", A},
    {"vorgang_update", S},
    // 15
    {"account_devices", A},
    {"account_sign_in", A},
    {"folder_lock_set", A},
    {"folder_zip_name", S},
    {"knowledge_graph", A},
    {"knowledge_merge", A},
    {"knowledge_split", A},
    {"models_overview", S},
    {"recording_start", I},
    {"sync_pair_check", A},
    {"sync_pair_start", A},
    {"template_delete", S},
    {"templates_order", S},
    {"transcript_text", S},
    // 16
    {"account_open_web", S},
    {"account_sign_out", A},
    {"ask_conversation", A},
    {"diagnostics_view", S},
    {"dictation_cancel", I},
    {"dictation_toggle", S},
    {"filevault_status", S},
    {"folders_lock_all", S},
    {"intake_take_open", S},
    {"knowledge_import", A},
    {"knowledge_rename", A},
    {"knowledge_search", A},
    {"models_benchmark", A},
    {"models_languages", S},
    {"pill_load_models", S},
    {"preferences_save", S},
    {"sync_pair_answer", A},
    {"sync_pair_reject", A},
    {"template_preview", S},
    {"uninstall_finish", S},
    // 17
    {"anonymize_restore", S},
    {"ask_conversations", A},
    {"dediv_enroll_stop", A},
    {"entry_replace_all", S},
    {"file_is_encrypted", S},
    {"folder_export_zip", A},
    {"folder_lock_reset", A},
    {"knowledge_profile", A},
    {"knowledge_related", A},
    {"recording_discard", S},
    {"recording_recover", A},
    {"sync_folder_share", A},
    {"sync_pair_approve", A},
    {"sync_recovery_pdf", A},
    {"transcript_export", A},
    {"uninstall_pending", S},
    {"uninstall_preview", S},
    {"vorgang_anonymize", A},
    {"vorgang_reprocess", A},
    {"vorgang_summarize", A},
    // 18
    {"dediv_enroll_start", S},
    {"diagnostics_export", S},
    {"entry_category_set", A},
    {"folder_lock_remove", S},
    {"profile_avatar_set", A},
    {"sync_join_recovery", A},
    {"sync_member_remove", A},
    {"sync_pair_requests", A},
    {"vocab_learning_set", S},
    {"vorgang_audio_info", I},
    // 19
    {"activity_export_csv", A},
    {"folder_unlock_owner", A},
    {"knowledge_documents", A},
    {"sync_recovery_check", S},
    {"sync_recovery_renew", A},
    {"sync_recovery_words", S},
    {"type_learning_reset", S},
    // 20
    {"account_device_block", A},
    {"bar_start_hands_free", S},
    {"entry_segment_update", S},
    {"entry_speaker_assign", S},
    {"entry_speaker_reject", S},
    {"entry_speakers_count", A},
    {"folder_export_cancel", S},
    {"hotkey_capture_start", S},
    {"knowledge_duplicates", A},
    {"knowledge_notes_save", A},
    {"knowledge_source_set", A},
    // 21
    {"account_device_rename", A},
    {"dediv_recognition_set", S},
    {"entry_speaker_confirm", S},
    {"hotkey_capture_cancel", S},
    {"knowledge_link_folder", A},
    {"profile_avatar_remove", S},
    {"recording_discard_all", S},
    {"sync_conflict_resolve", S},
    // 22
    {"account_device_unblock", A},
    {"account_sign_in_cancel", S},
    {"bar_always_visible_set", S},
    {"brain_auto_include_set", S},
    {"knowledge_document_get", A},
    {"knowledge_source_state", A},
    {"profile_avatar_preview", A},
    {"recordings_interrupted", S},
    // 23
    {"account_blocked_dismiss", S},
    {"hotkey_clear_hands_free", I},
    {"knowledge_unlink_folder", A},
    {"open_filevault_settings", S},
    {"transcript_hint_dismiss", S},
    // 24
    {"knowledge_duplicate_diff", A},
    {"vorgang_delete_confirmed", I},
    // 25
    {"knowledge_document_remove", A},
    {"knowledge_export_obsidian", A},
    // 26
    {"account_new_device_dismiss", S},
    {"models_install_recommended", S},
    // 27
    {"knowledge_duplicate_resolve", A},
    {"open_accessibility_settings", S},
}};

// Length decides first, so "vocab_undo" with 10 bytes stands before "export_docx" with 11. Within
// one length the comparison is strict, so a name entered twice fails as well as one out of order.
constexpr bool sorted_and_unique() {
    for (std::size_t i = 1; i < kTable.size(); ++i) {
        const auto a = kTable[i - 1].name;
        const auto b = kTable[i].name;
        if (a.size() > b.size() || (a.size() == b.size() && !(a < b))) return false;
    }
    return true;
}
static_assert(sorted_and_unique());
// These two limits guard find_command and set the size of kFirst. Adding a shorter or longer name
// means changing the constant too, or the build stops here.
static_assert(kTable.front().name.size() == kShortestCommandName);
static_assert(kTable.back().name.size() == kLongestCommandName);

// First index of each length; kFirst[n + 1] ends the run of length n.
constexpr auto kFirst = [] {
    // Two more slots than the longest length: one because lengths count from 0, one for the end of
    // the last run. With the present rows, kFirst[6] is 0, kFirst[7] and kFirst[8] are 1, and
    // kFirst[9] is 9. Length 7 is thus an empty run, and length 8 covers rows 1 to 8.
    std::array<std::uint16_t, kLongestCommandName + 2> first{};
    std::size_t i = 0;
    // Goes one past the longest length, where i reaches the table size and closes the last run. i
    // is never reset, so one pass over the table is enough, which works only because the lengths
    // ascend.
    for (std::size_t len = 0; len <= kLongestCommandName + 1; ++len) {
        while (i < kTable.size() && kTable[i].name.size() < len) ++i;
        first[len] = static_cast<std::uint16_t>(i);
    }
    return first;
}();

static_assert(std::endian::native == std::endian::little, "the name words are packed little-endian");

// Up to eight bytes as one word, as an unaligned little-endian load gives them.
constexpr std::uint64_t pack(std::string_view s, std::size_t at, std::size_t n) {
    std::uint64_t w = 0;
    // Byte k lands in bits 8k and up, so "ab" becomes 0x6261. This is written with shifts because
    // memcpy cannot be used in a constant expression. The result must equal what find_command
    // loads at run time.
    for (std::size_t k = 0; k < n; ++k) w |= std::uint64_t{static_cast<unsigned char>(s[at + k])} << (8 * k);
    return w;
}

// The first eight bytes and the last eight (overlapping for shorter names);
// names of six and seven bytes fit in the first word alone.
struct Words {
    std::uint64_t head;
    std::uint64_t tail;
};

constexpr Words words_of(std::string_view s) {
    // The zero tail is part of the comparison: find_command also leaves its tail at 0 for names
    // this short.
    if (s.size() < 8) return {pack(s, 0, s.size()), 0};
    return {pack(s, 0, 8), pack(s, s.size() - 8, 8)};
}

// Row i belongs to row i of kTable. Both words of a name are worked out at compile time, so a
// lookup only packs the name it was given.
constexpr auto kWords = [] {
    std::array<Words, kCommandCount> w{};
    for (std::size_t i = 0; i < kTable.size(); ++i) w[i] = words_of(kTable[i].name);
    return w;
}();

// memcpy allows an address that is not aligned for a 64-bit read. It takes exactly 8 bytes, so the
// caller must know that many are there.
inline std::uint64_t load(const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}

}  // namespace

// The span refers to a constant with static lifetime, so it stays valid while the program runs.
// Its order is the one that find_command's indexes refer to.
std::span<const CommandInfo, kCommandCount> command_table() noexcept { return kTable; }

// Returns the row's index in command_table(), or none for an unknown name. The match is exact and
// case counts. The name need not end in a zero byte, since only bytes within its size are read.
std::optional<std::size_t> find_command(std::string_view name) noexcept {
    const std::size_t len = name.size();
    // Besides ending hopeless lookups early, this keeps len + 1 inside kFirst, whose last index is
    // the longest length plus 1.
    if (len < kShortestCommandName || len > kLongestCommandName) return std::nullopt;
    const char* p = name.data();
    std::uint64_t head;
    std::uint64_t tail = 0;
    if (len < 8) {
        // Only len bytes are copied in, so the upper ones must be zero to equal the packed word.
        // For "log_ui" that is the top two bytes.
        head = 0;
        std::memcpy(&head, p, len);
    } else {
        head = load(p);
        // The last 8 bytes overlap the first 8 in names shorter than 16. "sync_enable" gives
        // "sync_ena" and "c_enable", which together cover the whole name.
        tail = load(p + len - 8);
    }
    // The run holds only names of exactly this length, so the loop never compares lengths, and the
    // reads from a table name stay within it.
    const std::size_t end = kFirst[len + 1];
    for (std::size_t i = kFirst[len]; i < end; ++i) {
        if (kWords[i].head != head || kWords[i].tail != tail) continue;
        // Beyond 16 bytes the two words leave a middle part to compare.
        if (len > 16 && std::memcmp(p + 8, kTable[i].name.data() + 8, len - 16) != 0) continue;
        // Up to 16 bytes the two words cover the whole name, so equal words already prove a match.
        // Names are unique, so the first hit is the only one.
        return i;
    }
    return std::nullopt;
}

std::string_view command_kind_text(CommandKind kind) noexcept {
    switch (kind) {
    case CommandKind::Sync: return "sync";
    case CommandKind::Async: return "async";
    case CommandKind::Inline: return "inline";
    }
    // Reached only by a value that is none of the cases above. The switch has no default, which
    // lets a compiler warn when a new kind is added and not handled here.
    return "sync";
}

}  // namespace dovar::commands
