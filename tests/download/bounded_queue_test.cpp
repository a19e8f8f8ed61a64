// The queue between the walk, the connections and the writer: order, bound,
// close, and that each side wakes the other at once (a side that is not woken
// would still go on at its next time-out, slowly: only the time tells).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "download/bounded_queue.h"

namespace {

using Clock = std::chrono::steady_clock;

// Far beyond a wake-up, far below the waits the test gives each side.
constexpr auto kPrompt = std::chrono::seconds(2);
constexpr auto kLongWait = std::chrono::milliseconds(10000);

}  // namespace

TEST(BoundedQueue, KeepsOrderAndItsBound) {
    BoundedQueue<int> q(2);
    EXPECT_TRUE(q.PushFor(1, std::chrono::milliseconds(0)));
    EXPECT_TRUE(q.PushFor(2, std::chrono::milliseconds(0)));
    EXPECT_FALSE(q.PushFor(3, std::chrono::milliseconds(20))) << "full";
    int v = 0;
    ASSERT_TRUE(q.Pop(&v));
    EXPECT_EQ(v, 1);
    ASSERT_TRUE(q.Pop(&v));
    EXPECT_EQ(v, 2);
    q.Push(4);
    q.Close(false);
    ASSERT_TRUE(q.Pop(&v)) << "what was queued before the close still comes";
    EXPECT_EQ(v, 4);
    EXPECT_FALSE(q.Pop(&v));
    EXPECT_TRUE(q.PushFor(5, std::chrono::milliseconds(0))) << "a closed queue drops and does not block";
    EXPECT_FALSE(q.Pop(&v));

    BoundedQueue<int> dropped(4);
    dropped.Push(1);
    dropped.Close(true);
    EXPECT_FALSE(dropped.Pop(&v));
}

TEST(BoundedQueue, TakingAnItemWakesAPusherAtOnce) {
    BoundedQueue<int> q(1);
    q.Push(1);
    Clock::duration waited{};
    std::thread pusher([&] {
        const auto start = Clock::now();
        q.PushFor(2, kLongWait);
        waited = Clock::now() - start;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    int v = 0;
    ASSERT_TRUE(q.Pop(&v));
    pusher.join();
    EXPECT_LT(waited, kPrompt);
    ASSERT_TRUE(q.Pop(&v));
    EXPECT_EQ(v, 2);
}

TEST(BoundedQueue, AnItemOrACloseWakesATakerAtOnce) {
    for (bool close : {false, true}) {
        BoundedQueue<int> q(1);
        Clock::duration waited{};
        bool got = false;
        std::thread taker([&] {
            const auto start = Clock::now();
            int v = 0;
            got = q.Pop(&v);
            waited = Clock::now() - start;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (close)
            q.Close(false);
        else
            q.Push(7);
        taker.join();
        EXPECT_EQ(got, !close);
        EXPECT_LT(waited, kPrompt) << close;
    }
}

// The writer's wait: an item, a time-out while the queue is open and empty,
// and the end only once what was queued before the close is taken.
TEST(BoundedQueue, PopForTellsAnItemATimeOutAndTheEnd) {
    using Popped = BoundedQueue<int>::Popped;
    BoundedQueue<int> q(2);
    int v = 0;
    EXPECT_EQ(q.PopFor(&v, std::chrono::milliseconds(20)), Popped::kTimedOut);
    q.Push(4);
    q.Push(5);
    q.Close(false);
    ASSERT_EQ(q.PopFor(&v, std::chrono::milliseconds(20)), Popped::kItem);
    EXPECT_EQ(v, 4);
    ASSERT_EQ(q.PopFor(&v, std::chrono::milliseconds(20)), Popped::kItem);
    EXPECT_EQ(v, 5);
    EXPECT_EQ(q.PopFor(&v, std::chrono::milliseconds(20)), Popped::kClosed);
}

// A queue bounded by weight too (the writer's: the bytes of the bodies it
// holds): an item goes in while both bounds hold, an empty queue takes one of
// any weight, and taking items out makes room again by their weight.
TEST(BoundedQueue, AWeightedQueueHoldsItsWeightAndAlwaysOneItem) {
    const auto weigh = [](const std::string& s) { return s.size(); };
    const struct {
        const char* what;
        size_t capacity, maxWeight;
        std::vector<std::string> pushed;
        size_t taken;  // before a push would wait
    } cases[] = {
        {"within both bounds", 4, 10, {"aa", "bb", "cc"}, 3},
        {"the count bound", 2, 100, {"a", "b", "c"}, 2},
        {"the weight bound", 8, 5, {"aaa", "bb", "c"}, 2},
        {"exactly the weight", 8, 5, {"aaa", "bb"}, 2},
        {"one heavier than the bound when empty", 8, 5, {"aaaaaaaa", "b"}, 1},
        {"nothing weighs nothing", 2, 0, {"", "", ""}, 2},
    };
    for (const auto& c : cases) {
        BoundedQueue<std::string> q(c.capacity, c.maxWeight, +weigh);
        size_t in = 0;
        for (const std::string& item : c.pushed) {
            if (!q.PushFor(item, std::chrono::milliseconds(0))) break;
            ++in;
        }
        EXPECT_EQ(in, c.taken) << c.what;
        std::string v;
        ASSERT_TRUE(q.Pop(&v)) << c.what;
        EXPECT_EQ(v, c.pushed[0]) << c.what;
        if (in < c.pushed.size()) {
            EXPECT_TRUE(q.PushFor(c.pushed[in], std::chrono::milliseconds(0))) << c.what;
        }
    }
    // A heavy item waits for room, and is let in once enough went out.
    BoundedQueue<std::string> q(8, 4, +weigh);
    q.Push("aa");
    q.Push("bb");
    EXPECT_FALSE(q.PushFor("ccc", std::chrono::milliseconds(20)));
    std::thread pusher([&q] { q.Push("ccc"); });
    std::string v;
    ASSERT_TRUE(q.Pop(&v));
    EXPECT_EQ(v, "aa");
    ASSERT_TRUE(q.Pop(&v));
    pusher.join();
    ASSERT_TRUE(q.Pop(&v));
    EXPECT_EQ(v, "ccc");
}
