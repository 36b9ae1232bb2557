// The board's streams and its stimuli across a reset, on the running image.
#include <map>
#include <set>

#include "firmware_fixture.hpp"

namespace lumidrift::sim::test {
namespace {

TEST_F(FirmwareTest, PinAndKnobChangesArriveInTimeOrder) {
    board->set_knob_schedule({{0, 100}, {3 * kMs, 3000}, {3 * kMs + 1, 3001}, {7 * kMs, 4095}});
    std::vector<std::tuple<Picoseconds, std::uint16_t, double>> knob;
    Picoseconds last = 0;
    bool ordered = true;
    std::size_t pin_changes = 0;
    const Subscription listening15 = board->on_pin_change([&](Picoseconds t, char, unsigned, bool) {
        ordered = ordered && t >= last;
        last = t;
        ++pin_changes;
    });
    const Subscription listening20 = board->on_knob_change([&](Picoseconds t, std::uint16_t s, double v) {
        ordered = ordered && t >= last;
        last = t;
        knob.emplace_back(t, s, v);
    });
    run_for(10 * kMs);
    EXPECT_TRUE(ordered);
    EXPECT_GT(pin_changes, 1000u);
    ASSERT_EQ(knob.size(), 4u);
    EXPECT_EQ(knob[0], std::make_tuple(Picoseconds{0}, std::uint16_t{100}, 3.3 * 100 / 4095));
    EXPECT_EQ(std::get<0>(knob[1]), 3 * kMs);
    EXPECT_EQ(std::get<1>(knob[2]), 3001);
    EXPECT_DOUBLE_EQ(std::get<2>(knob[3]), 3.3);
}

TEST_F(FirmwareTest, StimuliReplayAfterAReset) {
    board->add_button_press({5 * kMs, 6 * kMs, 0});
    board->send_serial('a', 2 * kMs);
    board->set_knob(777);
    run_for(10 * kMs);
    EXPECT_EQ(m().exception_count(exc::irq(40)), 1u);
    const std::size_t counted = passes().size();
    board->reset();
    EXPECT_EQ(m().now(), 0u);
    EXPECT_TRUE(passes().empty()) << "the record starts again with the run";
    run_for(10 * kMs);
    EXPECT_EQ(m().exception_count(exc::irq(40)), 1u) << "the press is replayed";
    EXPECT_EQ(passes().size(), counted);
    EXPECT_EQ(passes().back().sample, 777);
    EXPECT_EQ(reg("USART2", "SR") & (1u << 5), 1u << 5) << "the character is replayed";
}

TEST_F(FirmwareTest, FaultsSurviveAReset) {
    board->inject(Fault::PllNeverLocks);
    board->reset();
    EXPECT_EQ(m().run_until_symbol("Error_Handler", 20 * kMs).reason, RunStop::AddressReached);
    EXPECT_EQ(board->faults().size(), 1u);
}

}  // namespace
}  // namespace lumidrift::sim::test

namespace lumidrift::sim::test {
namespace {

// The core skips idle loops only where every read is stable until the next event; the models'
// claims about that are checked by running the same stimuli with and without the skipping.
TEST(IdleSkipping, SameRunWithAndWithout) {
    struct Run {
        std::vector<PassRecord> passes;
        std::vector<std::tuple<Picoseconds, char, unsigned, bool>> pins;
        std::uint64_t button_irqs;
    };
    auto run = [](bool fast) {
        Board::Options o;
        o.machine.fast_idle = fast;
        Board b(o);
        const PassRecorder record(b);
        b.set_knob_schedule({{0, 300}, {7 * kMs, 3900}, {15 * kMs, 2048}});
        b.add_button_presses({{4 * kMs, 9 * kMs, 2}});
        for (Picoseconds t = 1 * kMs; t < 20 * kMs; t += 3 * kMs) b.send_serial('z', t);
        EXPECT_TRUE(b.load(LUMIDRIFT_FIRMWARE_ELF));
        Run r;
        const Subscription listening83 = b.on_pin_change(
            [&](Picoseconds t, char port, unsigned pin, bool level) { r.pins.emplace_back(t, port, pin, level); });
        b.run_for(25 * kMs);
        r.passes = record.passes();
        r.button_irqs = b.machine().exception_count(exc::irq(40));
        return r;
    };
    const Run fast = run(true), slow = run(false);
    ASSERT_EQ(fast.passes.size(), slow.passes.size());
    for (std::size_t i = 0; i < fast.passes.size(); ++i) {
        EXPECT_EQ(fast.passes[i].time, slow.passes[i].time) << i;
        EXPECT_EQ(fast.passes[i].sample, slow.passes[i].sample) << i;
        EXPECT_EQ(fast.passes[i].led, slow.passes[i].led) << i;
    }
    EXPECT_EQ(fast.pins, slow.pins);
    EXPECT_EQ(fast.button_irqs, slow.button_irqs);
    EXPECT_EQ(fast.button_irqs, 5u);
}

}  // namespace
}  // namespace lumidrift::sim::test

namespace lumidrift::sim::test {
namespace {

// With the core stuck in HardFault the PWM keeps running and nothing wakes the core: one run is one
// long stretch of time, whose edges the stream delivers in pieces. They must be the ones that runs
// of a millisecond each deliver.
TEST(PinStream, LongStretchGivesTheEdgesOfShortOnes) {
    using Edge = std::tuple<Picoseconds, char, unsigned, bool>;
    auto run = [](bool in_one) {
        Board::Options o;
        o.knob = 1234;
        Board b(o);
        EXPECT_TRUE(b.load(LUMIDRIFT_FIRMWARE_ELF));
        b.run_for(10 * kMs);
        b.machine().write_reg(DebugTarget::Reg::PC, 0x3000'0001);  // a fetch where no memory is
        b.run_for(1 * kMs);
        std::vector<Edge> pins;
        const Subscription listening122 = b.on_pin_change(
            [&](Picoseconds t, char port, unsigned pin, bool level) { pins.emplace_back(t, port, pin, level); });
        if (in_one) {
            b.run_for(35 * kMs);
        } else {
            for (int i = 0; i < 35; ++i) b.run_for(1 * kMs);
        }
        return pins;
    };
    const auto long_run = run(true), short_runs = run(false);
    // Five LEDs, two edges per 32 us period each, over 35 ms.
    EXPECT_GT(long_run.size(), 5u * 2 * 1000);
    EXPECT_EQ(long_run, short_runs);
}

}  // namespace
}  // namespace lumidrift::sim::test

namespace lumidrift::sim::test {
namespace {

// A listener may leave; the last one to leave stops the stream, and a later one starts it again
// with the levels then. Neither changes what the pins do: the edges are those of a board whose
// stream ran throughout.
TEST(PinStream, ListenersLeaveAndTheLastStopsIt) {
    using Edge = std::tuple<Picoseconds, char, unsigned, bool>;
    Board::Options o;
    o.knob = 1234;
    Board ref(o), b(o);
    ASSERT_TRUE(ref.load(LUMIDRIFT_FIRMWARE_ELF));
    ASSERT_TRUE(b.load(LUMIDRIFT_FIRMWARE_ELF));
    std::vector<Edge> all, part, later;
    auto recorder = [](std::vector<Edge>& to) {
        return [&to](Picoseconds t, char port, unsigned pin, bool level) { to.emplace_back(t, port, pin, level); };
    };
    const Subscription listening157 = ref.on_pin_change(recorder(all));
    ref.run_for(10 * kMs);

    EXPECT_FALSE(b.streaming());
    b.run_for(2 * kMs);
    Subscription one = b.on_pin_change(recorder(part));
    Subscription two = b.on_pin_change([](Picoseconds, char, unsigned, bool) {});
    b.run_for(2 * kMs);
    one.reset();
    EXPECT_TRUE(b.streaming()) << "another listener is left";
    b.run_for(1 * kMs);
    two.reset();
    EXPECT_FALSE(b.streaming());
    b.run_for(2 * kMs);
    const Subscription listening171 = b.on_pin_change(recorder(later));
    b.run_for(3 * kMs);

    auto span = [&all](Picoseconds from, Picoseconds to) {
        std::vector<Edge> out;
        for (const Edge& e : all)
            if (std::get<0>(e) > from && std::get<0>(e) < to) out.push_back(e);
        return out;
    };
    auto after = [](const std::vector<Edge>& edges, Picoseconds from) {
        std::vector<Edge> out;
        for (const Edge& e : edges)
            if (std::get<0>(e) > from) out.push_back(e);
        return out;
    };
    // Each listener is first told the levels at its start (at 2 ms and 7 ms), then the edges.
    EXPECT_GT(part.size(), 100u);
    EXPECT_EQ(after(part, 2 * kMs), span(2 * kMs, 4 * kMs));
    EXPECT_EQ(after(later, 7 * kMs), span(7 * kMs, 10 * kMs));
    std::map<std::pair<char, unsigned>, bool> high_then, told;
    for (const auto& [t, port, pin, level] : all)
        if (t <= 7 * kMs) high_then[{port, pin}] = level;
    std::erase_if(high_then, [](const auto& p) { return !p.second; });
    for (const auto& [t, port, pin, level] : later)
        if (t == 7 * kMs) told[{port, pin}] = level;
    EXPECT_FALSE(told.empty());
    EXPECT_EQ(told, high_then) << "the pins high at 7 ms";
}

}  // namespace
// A listener of one pin runs the stream for that pin alone; a listener of every pin that joins
// then hears the edges of a stream that had watched them all along, and no levels of its own.
TEST(PinStream, AListenerOfOnePinWatchesItAlone) {
    using Edge = std::tuple<Picoseconds, char, unsigned, bool>;
    Board::Options o;
    o.knob = 2500;
    Board ref(o), b(o);
    ASSERT_TRUE(ref.load(LUMIDRIFT_FIRMWARE_ELF));
    ASSERT_TRUE(b.load(LUMIDRIFT_FIRMWARE_ELF));
    std::vector<Edge> all, joined;
    const Subscription whole = ref.on_pin_change(
        [&](Picoseconds t, char port, unsigned pin, bool level) { all.emplace_back(t, port, pin, level); });
    ref.run_for(8 * kMs);
    b.run_for(2 * kMs);
    std::set<std::pair<char, unsigned>> heard;
    std::size_t stretches = 0;
    const Subscription one = b.pin_stream().on_pin_span(kLedPins[2], [&](const PinSpan& s) {
        heard.insert({s.port, s.pin});
        stretches += s.wave.has_value();
    });
    b.run_for(2 * kMs);
    EXPECT_EQ(heard, (std::set<std::pair<char, unsigned>>{{kLedPins[2].port, kLedPins[2].pin}}));
    EXPECT_GT(stretches, 0u);
    const Subscription every = b.on_pin_change(
        [&](Picoseconds t, char port, unsigned pin, bool level) { joined.emplace_back(t, port, pin, level); });
    b.run_for(4 * kMs);
    std::vector<Edge> want;
    for (const Edge& e : all)
        if (std::get<0>(e) > 4 * kMs) want.push_back(e);
    EXPECT_GT(want.size(), 100u);
    EXPECT_EQ(joined, want);
}

}  // namespace lumidrift::sim::test
