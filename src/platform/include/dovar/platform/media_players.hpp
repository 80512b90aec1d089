#pragma once
// Media players on the session bus (MPRIS): every name under
// "org.mpris.MediaPlayer2.", its playback status, pause and play. Each bus
// call waits at most one second. Tests install FakeMediaPlayers.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dovar::platform {

inline constexpr std::string_view kMprisPrefix = "org.mpris.MediaPlayer2.";
inline constexpr std::chrono::milliseconds kMprisCallTimeout{1000};

class MediaPlayers {
public:
    virtual ~MediaPlayers() = default;

    // The bus names of the players, sorted; empty without a session bus.
    virtual std::vector<std::string> player_names() = 0;
    // "Playing", "Paused" or "Stopped"; none when the player does not answer.
    virtual std::optional<std::string> playback_status(std::string_view player) = 0;
    // Pause() and Play(); false when the call fails.
    virtual bool pause(std::string_view player) = 0;
    virtual bool play(std::string_view player) = 0;
};

// GIO on the session bus ($DBUS_SESSION_BUS_ADDRESS), connected on first use.
std::shared_ptr<MediaPlayers> make_mpris_players();

// The process-wide instance: the MPRIS one unless another was installed first.
std::shared_ptr<MediaPlayers> media_players();
void install_media_players(std::shared_ptr<MediaPlayers> players);

// ---- Fake -------------------------------------------------------------------------

class FakeMediaPlayers final : public MediaPlayers {
public:
    std::vector<std::string> player_names() override;
    std::optional<std::string> playback_status(std::string_view player) override;
    bool pause(std::string_view player) override;
    bool play(std::string_view player) override;

    // A player with its status; none: it does not answer.
    void add_player(std::string name, std::optional<std::string> status);
    void remove_player(std::string_view name);
    // Every call of any kind, in order: "names", "status <name>", "pause <name>", "play <name>".
    std::vector<std::string> calls() const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::optional<std::string>, std::less<>> players_;
    std::vector<std::string> calls_;
};

}  // namespace dovar::platform
