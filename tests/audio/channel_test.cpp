/*
 * Pins down the channel that joins the capture side to the recogniser: order of delivery, the
 * difference between Empty and Closed, and what happens when either end goes away. Most checks run
 * on one thread; the timed receive uses short-lived second threads to wake a waiting receiver. The
 * last test sends a live audio message that carries a reply channel of its own.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "dovar/audio/live_audio.hpp"
#include "dovar/common/channel.hpp"

namespace dovar {

// Complete only here, as the recogniser will define it: the audio area moves
// Finish messages around without seeing it.
struct LiveAsrResult {
    std::string text;
};

namespace {

using namespace std::chrono_literals;

TEST(audio_channel, DeliversInOrderThenReadsClosed) {
    auto [tx, rx] = make_channel<int>();
    EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(tx.send(i));
    // The channel closes with its last sender, so this copy keeps it open after tx is reset.
    Sender<int> copy = tx;
    tx.reset();
    EXPECT_EQ(rx.try_recv().value(), 0);  // one sender left: still open
    copy.send(5);
    copy.reset();
    for (int i = 1; i <= 5; ++i) EXPECT_EQ(rx.recv().value(), i);  // queued values outlive the senders
    EXPECT_EQ(rx.try_recv().error(), RecvError::Closed);
    EXPECT_EQ(rx.recv_until(std::chrono::steady_clock::now() + 5s).error(), RecvError::Closed);
    EXPECT_EQ(rx.recv().error(), RecvError::Closed);
}

TEST(audio_channel, SendsToAGoneReceiverAreDropped) {
    // The move-only payload shows that values pass through without being copied.
    auto [tx, rx] = make_channel<std::unique_ptr<int>>();
    tx.send(std::make_unique<int>(1));
    EXPECT_FALSE(tx.is_closed());
    rx.reset();  // also frees what was queued
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send(std::make_unique<int>(2)));
    // A sender made without a channel has no receiver and refuses the value too.
    EXPECT_FALSE(Sender<int>().send(1));
}

TEST(audio_channel, TimedReceiveWaitsForTheDeadlineOrAValue) {
    auto [tx, rx] = make_channel<int>();
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(rx.recv_until(begin + 5ms).error(), RecvError::Empty);
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 5ms);

    // The thread gets a copy, so tx stays usable and the channel open after the join.
    std::thread sender([tx = tx] {
        std::this_thread::sleep_for(10ms);
        tx.send(7);
    });
    EXPECT_EQ(rx.recv_until(std::chrono::steady_clock::now() + 10s).value(), 7);
    sender.join();

    // A waiting receiver wakes when the last sender goes.
    std::thread closer([tx = std::move(tx)]() mutable {
        std::this_thread::sleep_for(10ms);
        tx.reset();
    });
    EXPECT_EQ(rx.recv_until(std::chrono::steady_clock::now() + 10s).error(), RecvError::Closed);
    closer.join();
}

TEST(audio_channel, FinishCarriesAReplySenderOfADeclaredType) {
    auto [live_tx, live_rx] = make_channel<LiveAudioMessage>();
    auto [reply_tx, reply_rx] = make_channel<LiveAsrResult>();
    live_tx.send(LiveAudioMessage{LiveAudioMessage::Samples{{0.5f, 0.25f}}});
    live_tx.send(LiveAudioMessage{LiveAudioMessage::Finish{std::move(reply_tx)}});

    auto samples = live_rx.try_recv();
    ASSERT_TRUE(samples.has_value());
    EXPECT_EQ(std::get<LiveAudioMessage::Samples>(samples->content).samples, (std::vector<float>{0.5f, 0.25f}));
    auto finish = live_rx.try_recv();
    ASSERT_TRUE(finish.has_value());
    std::get<LiveAudioMessage::Finish>(finish->content).reply.send(LiveAsrResult{"fertig"});
    EXPECT_EQ(reply_rx.try_recv()->text, "fertig");
    // Overwriting the result destroys the Finish message and with it the only reply sender; until
    // then the answer would be Empty.
    finish = std::unexpected(RecvError::Empty);  // the recogniser drops its reply end
    EXPECT_EQ(reply_rx.try_recv().error(), RecvError::Closed);
}

}  // namespace
}  // namespace dovar
