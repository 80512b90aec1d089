// Media pause against players on a private session bus (run_session.sh --bus-only).

#include <gtest/gtest.h>

#include "child_process.h"
#include "dovar/dictation/media_pause.hpp"
#include "support/test_paths.h"

namespace dovar::dictation {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;

const std::string kAlpha = "org.mpris.MediaPlayer2.alpha";
const std::string kBeta = "org.mpris.MediaPlayer2.beta";

TEST(Mpris, OnlyThePlayingPlayerIsPausedAndLaterPlayed) {
    ChildProcess playing({DOVAR_FAKE_PLAYER, "alpha", "Playing"});
    ChildProcess paused({DOVAR_FAKE_PLAYER, "beta", "Paused"});
    ASSERT_TRUE(playing.wait_for("ready", 10s));
    ASSERT_TRUE(paused.wait_for("ready", 10s));

    auto players = platform::make_mpris_players();
    EXPECT_EQ(players->player_names(), (std::vector<std::string>{kAlpha, kBeta}));

    (void)take_paused_players();
    pause_media_players(*players);
    EXPECT_EQ(playing.next_line(2s), "Pause");
    EXPECT_EQ(players->playback_status(kAlpha), "Paused");

    const auto names = take_paused_players();
    EXPECT_EQ(names, std::vector<std::string>{kAlpha});
    resume_media_players(*players, names);
    EXPECT_EQ(playing.next_line(2s), "Play");
    EXPECT_EQ(players->playback_status(kAlpha), "Playing");
    EXPECT_EQ(paused.next_line(300ms), std::nullopt);  // never paused, never played
}

TEST(Mpris, PreferenceOffCallsNobody) {
    ChildProcess playing({DOVAR_FAKE_PLAYER, "gamma", "Playing"});
    ASSERT_TRUE(playing.wait_for("ready", 10s));
    storage::Settings settings;
    settings.preferences.pauseMusic = false;
    EXPECT_FALSE(start_media_pause(settings));
    EXPECT_EQ(playing.next_line(300ms), std::nullopt);
    EXPECT_EQ(platform::make_mpris_players()->playback_status("org.mpris.MediaPlayer2.gamma"), "Playing");
}

TEST(Mpris, NoPlayerAnswersNothing) {
    auto players = platform::make_mpris_players();
    EXPECT_EQ(players->playback_status("org.mpris.MediaPlayer2.absent"), std::nullopt);
    EXPECT_FALSE(players->pause("org.mpris.MediaPlayer2.absent"));
}

}  // namespace
}  // namespace dovar::dictation
