#pragma once
// A GIO call's failure as the program reports it.

#include <glib.h>

#include <string>
#include <string_view>

#include "dovar/common/error.hpp"

namespace dovar::platform::detail {

// "E-APP-01" with GIO's own message, else `fallback`; frees the error.
inline AppError gio_failure(GError* error, std::string_view fallback) {
    std::string text = error != nullptr && error->message != nullptr ? error->message : std::string(fallback);
    g_clear_error(&error);
    return app_error_with_detail(ErrorCode::E_APP_01, text);
}

}  // namespace dovar::platform::detail
