#pragma once
// Test-only hooks of the installer: the download client's resolver and trust.

#include <functional>

#include "dovar/net/http_client.hpp"

namespace dovar::models::testing {

// Applied to every download client before it is built; empty: none.
void set_download_client_setup(std::function<void(net::HttpClientConfig&)> setup);
// Empties the registry, the set of folders being written, the cancel set and the tray text.
void reset_install_state();
// Whether the cancel set holds the id.
bool cancel_pending(std::string_view id);

}  // namespace dovar::models::testing
