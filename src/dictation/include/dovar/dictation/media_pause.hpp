#pragma once
// Pausing the media players that play while a dictation or recording runs,
// and starting exactly those again when it ends. Players are paused only when
// the writing preference `pauseMusic` is on; nothing here is reported.

#include <string>
#include <vector>

#include "dovar/platform/media_players.hpp"
#include "dovar/storage/settings.hpp"

namespace dovar::dictation {

// Pauses every player whose status is "Playing" and appends its name to the
// process-wide `paused_players` list, in player order. Names accumulate
// until take_paused_players empties the list.
void pause_media_players(platform::MediaPlayers& players);
void pause_media_players();

// Plays each named player, in order, unchecked.
void resume_media_players(platform::MediaPlayers& players, const std::vector<std::string>& names);
void resume_media_players(const std::vector<std::string>& names);

// Takes the whole `paused_players` list, leaving it empty.
std::vector<std::string> take_paused_players();

// The start's step: when settings.preferences.pauseMusic is on, runs
// pause_media_players on a detached thread and returns true at once; false
// (nothing run) when the preference is off or the thread cannot start.
bool start_media_pause(const storage::Settings& settings);

// The end's step: takes `paused_players` and, when it held names, plays them
// on a detached thread. Returns the names handed over.
std::vector<std::string> resume_paused_players();

}  // namespace dovar::dictation
