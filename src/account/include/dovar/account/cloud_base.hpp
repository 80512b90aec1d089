#pragma once
// The cloud's two addresses: from DOVAR_CLOUD_BASE, else the setting
// `cloudBase`, else the built-in service domain.

#include <optional>
#include <string>
#include <string_view>

#include "dovar/common/error.hpp"

namespace dovar::account {

// The service domain of the build.
std::string_view builtin_cloud_domain() noexcept;

inline constexpr std::string_view kCloudBaseVariable = "DOVAR_CLOUD_BASE";

// Origins without a trailing slash.
struct CloudBase {
    std::string webApp;  // the web app's pages, opened in the browser
    std::string api;     // every API request: this base followed by the path

    bool operator==(const CloudBase&) const = default;
};

// One configured text (already chosen and trimmed): a full http(s) origin
// ("://" in it) or a bare domain. E-ACCOUNT-07 when it is unusable.
Result<CloudBase> cloud_base_from_text(std::string_view text);

// The environment, then the setting, then the built-in domain; a value that
// is not UTF-8 or blank after trimming Unicode white space counts as absent.
Result<CloudBase> resolve_cloud_base();

// The base of the built-in domain, against which a cloud counts as custom.
CloudBase builtin_cloud_base();

}  // namespace dovar::account
