/*
 * Checks that starting a dictation pauses the media players that are playing, and that only those
 * are started again afterwards. Pausing adds names to a list shared by the whole process, taking
 * the names empties it, and resuming plays what was taken. The start that follows the settings
 * works in the background, so its test polls the fake's call log instead of expecting results at
 * once.
 */
#include "dovar/dictation/media_pause.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

namespace dovar::dictation {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPlaying = "org.mpris.MediaPlayer2.alpha";
constexpr const char* kPaused = "org.mpris.MediaPlayer2.beta";
constexpr const char* kSilent = "org.mpris.MediaPlayer2.gamma";  // does not answer

std::shared_ptr<platform::FakeMediaPlayers> three_players() {
    auto players = std::make_shared<platform::FakeMediaPlayers>();
    players->add_player(kPlaying, "Playing");
    players->add_player(kPaused, "Paused");
    // A player without a status must be passed over, neither paused nor allowed to stop the round.
    players->add_player(kSilent, std::nullopt);
    return players;
}

bool called(const platform::FakeMediaPlayers& players, const std::string& call) {
    const auto calls = players.calls();
    return std::find(calls.begin(), calls.end(), call) != calls.end();
}

class MediaPause : public ::testing::Test {
protected:
    // The list outlives a test, so names left by an earlier one are thrown away first.
    void SetUp() override { (void)take_paused_players(); }
    void TearDown() override {
        (void)take_paused_players();
        platform::install_media_players(nullptr);
    }
};

TEST_F(MediaPause, OnlyThePlayingPlayerIsPausedAndLaterPlayed) {
    auto players = three_players();
    pause_media_players(*players);
    EXPECT_EQ(players->playback_status(kPlaying), "Paused");

    const auto names = take_paused_players();
    EXPECT_EQ(names, std::vector<std::string>{kPlaying});
    EXPECT_TRUE(take_paused_players().empty());

    resume_media_players(*players, names);
    EXPECT_EQ(players->playback_status(kPlaying), "Playing");
    for (const char* other : {kPaused, kSilent}) {
        EXPECT_FALSE(called(*players, std::string("pause ") + other)) << other;
        EXPECT_FALSE(called(*players, std::string("play ") + other)) << other;
    }
}

TEST_F(MediaPause, NamesAccumulateUntilTaken) {
    auto players = three_players();
    pause_media_players(*players);
    (void)players->play(kPlaying);  // the user starts it again before the next start
    pause_media_players(*players);
    // The same player appears twice because names are appended without looking for duplicates.
    EXPECT_EQ(take_paused_players(), (std::vector<std::string>{kPlaying, kPlaying}));
}

TEST_F(MediaPause, PreferenceDecidesWhetherAnythingRuns) {
    auto players = three_players();
    platform::install_media_players(players);
    storage::Settings settings;

    settings.preferences.pauseMusic = false;
    EXPECT_FALSE(start_media_pause(settings));
    EXPECT_TRUE(resume_paused_players().empty());
    // Gives background work that should not exist time to show up in the call log.
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(players->calls().empty());

    settings.preferences.pauseMusic = true;
    ASSERT_TRUE(start_media_pause(settings));
    // One deadline covers both waits below, so a hang ends the test after about five seconds.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // The last player's status is asked after the first one's name was kept.
    while (!called(*players, std::string("status ") + kSilent) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);

    // Returns the names at once while the play calls follow later, hence the second wait.
    EXPECT_EQ(resume_paused_players(), std::vector<std::string>{kPlaying});
    while (!called(*players, std::string("play ") + kPlaying) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(players->playback_status(kPlaying), "Playing");
}

}  // namespace
}  // namespace dovar::dictation
