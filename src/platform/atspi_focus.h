#pragma once
// The focused element through the desktop accessibility bus (AT-SPI2), which
// GTK, Qt, Firefox, Chromium and LibreOffice answer. Asked over a private
// connection from the calling thread: the accessibility library's own
// connection is shared with the toolkit bridge of this program's windows,
// and its signal handlers call out while they dispatch, which would stall
// the UI thread. One reading takes at most 1.5 s.

#include <cstdint>
#include <optional>

#include "dovar/platform/focused_app.hpp"

namespace dovar::platform::atspi {

struct FocusReading {
    // Found with the element's role as the insertion's role table names it
    // ("AXTextField", "AXButton", …), its AT-SPI role name as the role
    // description, its description and its name as the title; Error when
    // the application is on the bus but shows no focused element.
    FocusedElement element;
    std::optional<std::int64_t> char_count;  // when the element has a text interface
};

// The focused element of the application with that process; none when there
// is no accessibility bus, the application is not on it, or it did not
// answer in time.
std::optional<FocusReading> read_focus(std::int32_t pid);

// The process of the application whose window is active on the bus (for a
// focus the window manager does not report); none when there is none.
std::optional<std::int32_t> active_app_pid();

}  // namespace dovar::platform::atspi
