#pragma once
// The profile and avatar, the writing preferences, the always-visible bar and
// its hands-free start, the pill's last state, and the usage statistics with
// their reset.

#include "dovar/common/error.hpp"

namespace dovar::commands {

class Dispatcher;

// profile_get, profile_save, profile_avatar_preview, profile_avatar_set,
// profile_avatar_remove, preferences_save,
// bar_always_visible_set, bar_start_hands_free, pill_state, stats_overview,
// stats_reset.
Status register_profile_commands(Dispatcher& dispatcher);

}  // namespace dovar::commands
