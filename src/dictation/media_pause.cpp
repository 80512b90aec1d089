/*
 * Pauses the media players that are playing and later resumes exactly those. The names wait in a
 * list shared between threads: pausing appends to it, and resuming takes the whole list out. The
 * start and resume functions do the player calls on detached threads, so a slow player does not
 * hold up the recording.
 */
#include "dovar/dictation/media_pause.hpp"

#include <mutex>
#include <system_error>
#include <thread>

namespace dovar::dictation {

namespace {

std::mutex g_paused_mutex;
std::vector<std::string> g_paused_players;

}  // namespace

void pause_media_players(platform::MediaPlayers& players) {
    for (const std::string& name : players.player_names()) {
        // A player that was already paused or stopped is not noted, so it does not start playing
        // at the end of the recording.
        if (players.playback_status(name) != "Playing") continue;
        if (!players.pause(name)) continue;
        // Locked only for the append; the calls to the players run without the mutex.
        std::lock_guard lock(g_paused_mutex);
        g_paused_players.push_back(name);
    }
}

void pause_media_players() { pause_media_players(*platform::media_players()); }

void resume_media_players(platform::MediaPlayers& players, const std::vector<std::string>& names) {
    for (const std::string& name : names) (void)players.play(name);
}

void resume_media_players(const std::vector<std::string>& names) {
    resume_media_players(*platform::media_players(), names);
}

std::vector<std::string> take_paused_players() {
    std::lock_guard lock(g_paused_mutex);
    // Reading and emptying happen under one lock, so two callers cannot both get the same names.
    return std::exchange(g_paused_players, {});
}

// True means that the thread was started, not that a player was paused.
bool start_media_pause(const storage::Settings& settings) {
    if (!settings.preferences.pauseMusic) return false;
    try {
        std::thread([] { pause_media_players(); }).detach();
    } catch (const std::system_error&) {
        return false;  // the recording goes on with the music playing
    }
    return true;
}

std::vector<std::string> resume_paused_players() {
    std::vector<std::string> names = take_paused_players();
    if (names.empty()) return names;
    try {
        // The thread gets its own copy, as the names are also returned to the caller.
        std::thread([names] { resume_media_players(names); }).detach();
    } catch (const std::system_error&) {
        // Without a thread the players stay paused; nothing is reported.
    }
    return names;
}

}  // namespace dovar::dictation
