// Saved state without a board: fields round trip, the scheduler's queue goes on as it was, and a
// damaged state is refused.
#include "lumidrift/sim/saved_state.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lumidrift/sim/scheduler.hpp"

namespace lumidrift::sim {
namespace {

struct Padded {  // a bool after a 64-bit value: saved field by field, never as its bytes
    std::uint64_t at = 0;
    bool on = false;
    LUMIDRIFT_SAVED_FIELDS_PLAIN(at, on)
};

TEST(SavedState, FieldsComeBackAsTheyWere) {
    std::vector<std::uint16_t> samples{1, 2, 3};
    std::optional<std::string> text = "abc";
    std::map<int, std::vector<Padded>> table{{1, {{5, true}}}, {2, {}}};
    int calls = 0;
    std::function<void()> action = [&calls] { ++calls; };
    std::array<std::optional<bool>, 2> levels{true, std::nullopt};

    SavedState s;
    StateWriter w(s);
    w(samples, text, table, action, levels);
    samples.clear();
    text.reset();
    table.clear();
    action = nullptr;
    levels = {};

    StateReader r(s);
    r(samples, text, table, action, levels);
    EXPECT_TRUE(r.done());
    EXPECT_EQ(samples, (std::vector<std::uint16_t>{1, 2, 3}));
    EXPECT_EQ(text, "abc");
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(table[1].at(0).at, 5u);
    EXPECT_TRUE(table[1].at(0).on);
    ASSERT_TRUE(action);
    action();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(levels[0], true);
    EXPECT_FALSE(levels[1].has_value());
}

// Events posted after the save are gone, the ones before run at their times in their order, and
// ids go on from where they were (a model cancels by the id it kept).
TEST(SavedState, SchedulerGoesOnFromItsQueue) {
    Scheduler sched;
    std::vector<int> ran;
    sched.schedule_at(10, [&ran] { ran.push_back(1); });
    const Scheduler::EventId second = sched.schedule_at(20, [&ran] { ran.push_back(2); });
    SavedState s;
    StateWriter w(s);
    w(sched);

    sched.schedule_at(5, [&ran] { ran.push_back(9); });
    sched.set_now(15);
    sched.run_due();
    ASSERT_EQ(ran, (std::vector<int>{9, 1}));

    StateReader r(s);
    r(sched);
    ran.clear();
    EXPECT_EQ(sched.now(), 0u);
    EXPECT_EQ(sched.pending(), 2u);
    sched.cancel(second);
    EXPECT_GT(sched.schedule_at(30, [&ran] { ran.push_back(3); }), second);
    sched.set_now(40);
    sched.run_due();
    EXPECT_EQ(ran, (std::vector<int>{1, 3}));
}

TEST(SavedState, DamagedStateIsRefused) {
    std::vector<std::uint32_t> values(8, 7);
    std::function<void()> action = [] {};
    SavedState s;
    StateWriter w(s);
    w(values, action);

    SavedState cut = s;
    cut.bytes.resize(cut.bytes.size() - 1);
    StateReader short_reader(cut);
    EXPECT_THROW(short_reader(values, action), std::logic_error);

    SavedState no_actions = s;
    no_actions.actions.clear();
    StateReader reader(no_actions);
    EXPECT_THROW(reader(values, action), std::logic_error);

    SavedState other = s;
    other.actions[0] = std::function<void(int)>{};  // another kind of callable under that index
    StateReader mismatched(other);
    EXPECT_THROW(mismatched(values, action), std::logic_error);
}

}  // namespace
}  // namespace lumidrift::sim
