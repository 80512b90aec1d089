// The palette, the export cancel flag and the proposed export name.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "dovar/common/time_text.hpp"
#include "dovar/library/folders.hpp"
#include "dovar/processing/folder_changes.hpp"
#include "library_fixture.h"

namespace dovar::processing {
namespace {

// Pins small helpers by exact result: colours outside the palette fall back to slate, the cancel
// flag is process-wide state, and folder_zip_name combines a cleaned folder name with the clock's
// local date.
TEST(folders_processing, NormalizePaletteColor) {
    for (const auto name : kPaletteColors) EXPECT_EQ(normalize_palette_color(name), name);
    // Matching is exact: neither case nor surrounding spaces are forgiven.
    for (const std::string other : {"Amber", "orange", "", " red", "red "}) {
        EXPECT_EQ(normalize_palette_color(other), "slate") << other;
    }
}

// Two requests need just one clear, so the flag doesn't count. Clearing first keeps earlier tests
// out of the result.
TEST(folders_processing, ExportCancelFlag) {
    clear_folder_export_cancel();
    EXPECT_FALSE(folder_export_cancel_requested());
    request_folder_export_cancel();
    request_folder_export_cancel();
    EXPECT_TRUE(folder_export_cancel_requested());
    clear_folder_export_cancel();
    EXPECT_FALSE(folder_export_cancel_requested());
}

class folders_zip_name : public library_test::LibraryTest {};

TEST_F(folders_zip_name, SanitisedNameAndTodaysLocalDate) {
    StoredFolder a;
    a.id = "a";
    a.name = "..Q3: Plan/Ist";
    StoredFolder b;
    b.id = "b";
    b.name = "...";
    ASSERT_TRUE(save_folders(std::vector<StoredFolder>{a, b}));
    // Noon UTC keeps the local date the same in every zone within 11 hours.
    const FakeClock clock(1'741'348'800'000);  // 2025-03-07T12:00:00Z
    const std::string date = [&] {
        const CalendarDate d = local_date_today(clock);
        char buf[16];
        std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d.year), d.month, d.day);
        return std::string(buf);
    }();
    // Leading dots go, and ": " shrinks to one space. "..." leaves nothing, so the default name
    // steps in; an id without a folder is an error.
    EXPECT_EQ(folder_zip_name("a", clock).value(), "Q3 Plan Ist " + date + ".zip");
    EXPECT_EQ(folder_zip_name("b", clock).value(), "Dovar Ziror " + date + ".zip");
    EXPECT_EQ(folder_zip_name("c", clock).error().code, "E-DATA-01");
}

}  // namespace
}  // namespace dovar::processing
