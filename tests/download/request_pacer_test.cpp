// The door every request goes through: the rate cap, a pause the server asked
// for, and the stop. Only lower bounds of time are asserted (a turn that came
// too early is a fault whatever the machine), and upper ones far above a
// wake-up.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "download/request_pacer.h"

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

TEST(RequestPacer, ALongerPauseIsNeverShortenedByALaterShorterOne) {
    RequestPacer gate(0);
    const auto start = Clock::now();
    gate.PauseAll(0.6);
    gate.PauseAll(0.1);
    gate.PauseAll(0);
    ASSERT_TRUE(gate.WaitTurn());
    EXPECT_GE(SecondsSince(start), 0.6);
}

TEST(RequestPacer, ALaterLongerPauseHoldsAWaiterThatIsAlreadyWaiting) {
    RequestPacer gate(0);
    const auto start = Clock::now();
    gate.PauseAll(0.2);
    std::thread waiter([&] { EXPECT_TRUE(gate.WaitTurn()); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    gate.PauseAll(0.7);
    waiter.join();
    EXPECT_GE(SecondsSince(start), 0.7);
}

TEST(RequestPacer, TurnsKeepTheRateAcrossThreads) {
    RequestPacer gate(20);  // one turn every 50 ms
    const auto start = Clock::now();
    std::thread a([&] {
        for (int i = 0; i < 5; ++i) EXPECT_TRUE(gate.WaitTurn());
    });
    std::thread b([&] {
        for (int i = 0; i < 5; ++i) EXPECT_TRUE(gate.WaitTurn());
    });
    a.join();
    b.join();
    // Ten turns: the first at once, nine intervals after it.
    EXPECT_GE(SecondsSince(start), 0.45);
}

TEST(RequestPacer, AStopOpensEveryWaitAtOnce) {
    RequestPacer gate(0);
    gate.PauseAll(3600);
    bool turn = true, slept = true;
    std::thread waiter([&] { turn = gate.WaitTurn(); });
    std::thread sleeper([&] { slept = gate.Sleep(3600); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto stop = Clock::now();
    gate.Stop();
    waiter.join();
    sleeper.join();
    EXPECT_FALSE(turn);
    EXPECT_FALSE(slept);
    EXPECT_LT(SecondsSince(stop), 2.0);
    EXPECT_TRUE(gate.Stopped());
    EXPECT_FALSE(gate.WaitTurn());
}

TEST(RequestPacer, AHoldKeepsEveryTurnUntilItIsReleased) {
    RequestPacer gate(0);
    gate.Hold();
    std::atomic<bool> turned{false};
    std::thread waiter([&] {
        EXPECT_TRUE(gate.WaitTurn());
        turned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(turned.load());
    const auto release = Clock::now();
    gate.Release();
    waiter.join();
    EXPECT_TRUE(turned.load());
    EXPECT_LT(SecondsSince(release), 2.0);
    // A stop opens a held gate too.
    gate.Hold();
    std::thread stopped([&] { EXPECT_FALSE(gate.WaitTurn()); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    gate.Stop();
    stopped.join();
}
