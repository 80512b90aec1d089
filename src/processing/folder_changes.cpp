/*
 * Small helpers around folders: the change event for the webviews, the palette check, the name of
 * an export archive and the cancel flag of a folder export. The flag is the only state kept here;
 * it stays set until it is cleared, so a new export needs clear_folder_export_cancel first.
 */
#include "dovar/processing/folder_changes.hpp"

#include <atomic>
#include <cstdio>

#include "dovar/common/time_text.hpp"
#include "dovar/library/folders.hpp"
#include "dovar/platform/app_handle.hpp"
#include "dovar/text/display_name.hpp"

namespace dovar::processing {
namespace {

std::atomic<bool> g_export_cancel{false};

}  // namespace

void emit_folders_changed() { platform::emit_to_all_webviews("folders-changed", "null"); }

// Matching is exact, case included; any other value falls back to "slate".
std::string normalize_palette_color(std::string_view color) {
    for (const auto name : kPaletteColors) {
        if (name == color) return std::string(name);
    }
    return "slate";
}

void request_folder_export_cancel() noexcept { g_export_cancel.store(true, std::memory_order_release); }
void clear_folder_export_cancel() noexcept { g_export_cancel.store(false, std::memory_order_release); }
bool folder_export_cancel_requested() noexcept { return g_export_cancel.load(std::memory_order_acquire); }

Result<std::string> folder_zip_name(std::string_view folder_id, const Clock& clock) {
    const CalendarDate today = local_date_today(clock);
    auto folders = load_folders();
    if (!folders) return std::unexpected(std::move(folders.error()));
    for (const auto& f : *folders) {
        if (f.id != folder_id) continue;
        // A four-digit year needs 15 characters and the terminator, as in " 2024-05-07.zip".
        char date[32];
        std::snprintf(date, sizeof date, " %04d-%02u-%02u.zip", static_cast<int>(today.year),
                      static_cast<unsigned>(today.month), static_cast<unsigned>(today.day));
        return text::sanitize_file_name(f.name) + date;
    }
    return fail(ErrorCode::E_DATA_01);
}

}  // namespace dovar::processing
