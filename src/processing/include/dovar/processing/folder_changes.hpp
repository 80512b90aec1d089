#pragma once
// Small pieces the folder, label and lock commands share: the
// "folders-changed" notice, the colour palette, the folder export's cancel
// flag and the proposed name of a folder export.

#include <array>
#include <string>
#include <string_view>

#include "dovar/common/clock.hpp"
#include "dovar/common/error.hpp"

namespace dovar::processing {

inline constexpr std::array<std::string_view, 8> kPaletteColors = {"red",   "teal",  "blue",  "pink",
                                                                   "slate", "amber", "green", "violet"};

// "folders-changed" with null to every window; nothing before the shell has
// installed its handle. Call after every store lock is released.
void emit_folders_changed();

// The colour when it is one of the palette's names (exact), else "slate".
std::string normalize_palette_color(std::string_view color);

// The folder export's process-wide cancel flag.
void request_folder_export_cancel() noexcept;
void clear_folder_export_cancel() noexcept;
bool folder_export_cancel_requested() noexcept;

// "<sanitised folder name> YYYY-MM-DD.zip" with today's local date.
// E-DATA-01 for an unknown folder; the folder file's load error.
Result<std::string> folder_zip_name(std::string_view folder_id, const Clock& clock = system_clock());

}  // namespace dovar::processing
