#include "dovar/platform/media_players.hpp"

namespace dovar::platform {

namespace {

std::mutex g_players_mutex;
std::shared_ptr<MediaPlayers> g_players;

}  // namespace

std::shared_ptr<MediaPlayers> media_players() {
    std::lock_guard lock(g_players_mutex);
    if (!g_players) g_players = make_mpris_players();
    return g_players;
}

void install_media_players(std::shared_ptr<MediaPlayers> players) {
    std::lock_guard lock(g_players_mutex);
    g_players = std::move(players);
}

// ---- Fake ----

std::vector<std::string> FakeMediaPlayers::player_names() {
    std::lock_guard lock(mutex_);
    calls_.emplace_back("names");
    std::vector<std::string> names;
    for (const auto& [name, status] : players_) names.push_back(name);
    return names;
}

std::optional<std::string> FakeMediaPlayers::playback_status(std::string_view player) {
    std::lock_guard lock(mutex_);
    calls_.push_back("status " + std::string(player));
    auto it = players_.find(player);
    if (it == players_.end()) return std::nullopt;
    return it->second;
}

bool FakeMediaPlayers::pause(std::string_view player) {
    std::lock_guard lock(mutex_);
    calls_.push_back("pause " + std::string(player));
    auto it = players_.find(player);
    if (it == players_.end() || !it->second) return false;
    if (*it->second == "Playing") it->second = "Paused";
    return true;
}

bool FakeMediaPlayers::play(std::string_view player) {
    std::lock_guard lock(mutex_);
    calls_.push_back("play " + std::string(player));
    auto it = players_.find(player);
    if (it == players_.end() || !it->second) return false;
    it->second = "Playing";
    return true;
}

void FakeMediaPlayers::add_player(std::string name, std::optional<std::string> status) {
    std::lock_guard lock(mutex_);
    players_.insert_or_assign(std::move(name), std::move(status));
}

void FakeMediaPlayers::remove_player(std::string_view name) {
    std::lock_guard lock(mutex_);
    if (auto it = players_.find(name); it != players_.end()) players_.erase(it);
}

std::vector<std::string> FakeMediaPlayers::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

}  // namespace dovar::platform
