#include "lumidrift/sim/subscription.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace lumidrift::sim {
namespace {

TEST(Subscription, TheHandleKeepsTheCallbackSubscribedWhileItLives) {
    Subscribers<int> list;
    std::vector<std::string> heard;
    Subscription a = list.add([&](int v) { heard.push_back("a" + std::to_string(v)); });
    {
        const Subscription b = list.add([&](int v) { heard.push_back("b" + std::to_string(v)); });
        list(1);
    }
    list(2);
    Subscription moved = std::move(a);
    EXPECT_FALSE(a.active());
    list(3);
    moved.reset();
    list(4);
    EXPECT_EQ(heard, (std::vector<std::string>{"a1", "b1", "a2", "a3"}));
    EXPECT_TRUE(list.empty());
}

TEST(Subscription, ACallbackMayUnsubscribeItselfAndOthersDuringADelivery) {
    Subscribers<> list;
    std::vector<char> heard;
    std::optional<Subscription> first, second, third;
    first = list.add([&] {
        heard.push_back('1');
        second.reset();  // not told of this delivery any more
        first.reset();
    });
    second = list.add([&] { heard.push_back('2'); });
    third = list.add([&] { heard.push_back('3'); });
    list();
    list();
    EXPECT_EQ(heard, (std::vector<char>{'1', '3', '3'}));
    EXPECT_EQ(list.size(), 1u);
}

TEST(Subscription, AHandleMayOutliveItsList) {
    Subscription s;
    {
        Subscribers<int> list;
        s = list.add([](int) {});
        EXPECT_TRUE(s.active());
    }
    EXPECT_FALSE(s.active());
    s.reset();  // nothing left to unsubscribe from
}

TEST(Subscription, TheOwnerIsToldBeforeAndAfterASubscriberLeaves) {
    Subscribers<> list;
    std::vector<std::pair<bool, std::size_t>> told;  // (before, subscribers then)
    list.set_leave_hook([&](bool before) { told.emplace_back(before, list.size()); });
    Subscription a = list.add([] {});
    Subscription b = list.add([] {});
    a.reset();
    b.reset();
    b.reset();  // a second reset leaves nothing
    EXPECT_EQ(told, (std::vector<std::pair<bool, std::size_t>>{{true, 2}, {false, 1}, {true, 1}, {false, 0}}));
}

TEST(Subscription, KeysSayWhatEachSubscriberAsksFor) {
    Subscribers<int> list;
    std::vector<int> heard;
    const Subscription a = list.add([&](int v) { heard.push_back(10 + v); }, 1);
    Subscription b = list.add([&](int v) { heard.push_back(20 + v); }, 2);
    list.to(2, 1);
    list.to(3, 2);
    b.reset();
    list.to(2, 3);
    std::vector<std::uint32_t> keys;
    list.keys([&](std::uint32_t k) { keys.push_back(k); });
    EXPECT_EQ(heard, (std::vector<int>{21}));
    EXPECT_EQ(keys, (std::vector<std::uint32_t>{1}));
}

}  // namespace
}  // namespace lumidrift::sim
