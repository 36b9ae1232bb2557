/*
 * Checks the order in which the Scheduler runs due events, that a cancelled event is gone, and
 * that setting an earlier time is ignored.
 */
#include "lumidrift/sim/scheduler.hpp"

#include <gtest/gtest.h>

#include <vector>

using namespace lumidrift::sim;

TEST(Scheduler, RunsDueEventsInTimeThenPostingOrder) {
    Scheduler s;
    std::vector<int> order;
    s.schedule_at(200, [&] { order.push_back(3); });
    s.schedule_at(100, [&] { order.push_back(1); });
    s.schedule_at(100, [&] { order.push_back(2); });
    const auto late = s.schedule_at(300, [&] { order.push_back(99); });
    s.set_now(250);
    s.run_due();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    ASSERT_TRUE(s.next_event_time());
    EXPECT_EQ(*s.next_event_time(), 300u);
    s.cancel(late);
    EXPECT_FALSE(s.next_event_time());
}

TEST(Scheduler, EventPostedForNowRunsInTheSamePassAndTimeNeverGoesBack) {
    Scheduler s;
    int hits = 0;
    s.set_now(50);
    s.set_now(10);
    EXPECT_EQ(s.now(), 50u);
    s.schedule_at(0, [&] {
        ++hits;
        // Posted while run_due is running: it must look at the queue again after an event, or hits
        // would end at 1.
        s.schedule_in(0, [&] { ++hits; });
    });
    s.run_due();
    EXPECT_EQ(hits, 2);
}
