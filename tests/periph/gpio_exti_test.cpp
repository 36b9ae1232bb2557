// Pin levels from the port configuration, and EXTI edges, pending bits and the interrupt line.
#include "../case_name.hpp"
#include "fixture.hpp"

namespace lumidrift::sim::test {
namespace {

// A peripheral output held at a fixed level.
struct Steady : DigitalSource {
    // The test sets this before reading the pin; next_change_after() reports no later change,
    // which matches a level that does not move on its own.
    bool level = false;
    bool level_at(Picoseconds) const override { return level; }
    std::optional<Picoseconds> next_change_after(Picoseconds) const override { return std::nullopt; }
};

// A pin as the tests name it: port letter and number.
struct BoardPinRef {
    char port;
    unsigned pin;
    // EXPECT_EQ in the Remap tests needs both operators: this one compares the pins, and the
    // stream operator below prints them in a failure, for example as PB4.
    bool operator==(const BoardPinRef&) const = default;
    friend std::ostream& operator<<(std::ostream& o, const BoardPinRef& p) { return o << 'P' << p.port << p.pin; }
};

struct PinCase {
    const char* what;
    // MODE is the low two bits and CNF the high two, so 0x8 is CNF 2 with MODE 0, an input with a
    // pull, and 0x6 is CNF 1 with MODE 2, an open-drain output.
    std::uint32_t nibble;  // CNF:MODE of pin 5
    bool odr;
    // nullopt means that nothing on the board drives the pin, which differs from a board holding
    // it low: only an undriven pin shows its pull.
    std::optional<bool> board;
    bool alternate;
    // Expected from the C++ call level(5), while idr is expected from a bus read of the input
    // register, so both ways to the pin state are checked.
    bool level;
    bool idr;
};

class PinLevel : public ChipFixture, public ::testing::WithParamInterface<PinCase> {};

TEST_P(PinLevel, FollowsTheConfiguration) {
    const auto& c = GetParam();
    // The clocks come first because a port whose clock is off loses register writes.
    enable_all_clocks();
    GpioPort& b = chip.port('B');
    Steady alt;
    alt.level = c.alternate;
    // The port is handed a pointer, so alt has to stay alive through the reads at the end of the
    // test.
    b.connect_alternate(5, &alt);
    // Each pin has four bits in this register, so pin 5 sits at bits 20 to 23. The other pins keep
    // 0x4, floating input; nibble 0x8 gives 0x4484'4444.
    w(b, 0x00, (0x4444'4444u & ~0xF00000u) | (c.nibble << 20));
    // Bit 5 of ODR has two jobs: it is the driven level of a general-purpose output, and for
    // nibble 0x8 it picks pull-up (1) or pull-down (0).
    w(b, 0x0C, c.odr ? 0x20 : 0);
    b.set_input(5, c.board);
    EXPECT_EQ(b.level(5), c.level) << c.what;
    EXPECT_EQ((r(b, 0x08) >> 5) & 1u, c.idr ? 1u : 0u) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Table, PinLevel,
    ::testing::Values(PinCase{"analog: digital path off", 0x0, true, true, false, false, false},
                      PinCase{"floating input shows the board", 0x4, false, true, false, true, true},
                      PinCase{"undriven floating input reads low", 0x4, true, std::nullopt, false, false, false},
                      PinCase{"pull-up from ODR", 0x8, true, std::nullopt, false, true, true},
                      PinCase{"pull-down from ODR", 0x8, false, std::nullopt, false, false, false},
                      PinCase{"board overrides the pull", 0x8, true, false, false, false, false},
                      PinCase{"push-pull drives ODR", 0x2, true, false, false, true, true},
                      PinCase{"push-pull low", 0x3, false, true, true, false, false},
                      PinCase{"open drain released", 0x6, true, true, false, true, true},
                      PinCase{"open drain pulls low", 0x6, false, true, false, false, false},
                      PinCase{"alternate function follows the peripheral", 0xA, false, std::nullopt, true, true, true},
                      PinCase{"alternate function low", 0xA, true, std::nullopt, false, false, false},
                      PinCase{"alternate open drain low", 0xE, true, true, false, false, false}),
    lumidrift::case_names::named_by(&PinCase::what));

TEST_F(ChipFixture, BitSetResetRegisters) {
    enable_all_clocks();
    GpioPort& a = chip.port('A');
    // The low half of this register sets pins and the high half resets them: 0x21 sets pins 0 and
    // 5 and leaves the rest alone.
    w(a, 0x10, 0x0000'0021);
    EXPECT_EQ(r(a, 0x0C), 0x21u);
    w(a, 0x10, 0x0021'0001);  // set and reset of pin 0 together: set wins; pin 5 reset
    EXPECT_EQ(r(a, 0x0C), 0x01u);
    // Only the low half of this register resets pins, so pin 0 goes low and the ones in the high
    // half have no effect.
    w(a, 0x14, 0xFFFF'0001);
    EXPECT_EQ(r(a, 0x0C), 0x00u);
    // Both registers are write-only commands on ODR and read back as 0.
    EXPECT_EQ(r(a, 0x10), 0u);
    EXPECT_EQ(r(a, 0x14), 0u);
}

// PC13 as the firmware sets it: floating input, EXTI line 13 from port C on the rising edge.
struct ButtonLine : ChipFixture {
    void SetUp() override {
        enable_all_clocks();
        w(chip.afio, 0x14, 0x0020);
        w(chip.exti, 0x08, 0x2000);  // RTSR
        w(chip.exti, 0x00, 0x2000);  // IMR
        // Gives the line a known low level, so that the first set_input(13, true) in a test is a
        // real rising edge.
        chip.port('C').set_input(13, false);
    }
    std::uint32_t pr() { return r(chip.exti, 0x14); }
};

TEST_F(ButtonLine, RisingEdgeSetsPendingAndRaisesIrq40UntilCleared) {
    chip.port('C').set_input(13, true);
    EXPECT_EQ(pr(), 0x2000u);
    EXPECT_TRUE(irq.high(40));
    // Pending bits are cleared by writing 1 to them. The interrupt line follows the pending bit
    // and drops with it.
    w(chip.exti, 0x14, 0x2000);
    EXPECT_EQ(pr(), 0u);
    EXPECT_FALSE(irq.high(40));
}

TEST_F(ButtonLine, FallingEdgeAndSteadyLevelGiveNothing) {
    chip.port('C').set_input(13, true);
    // Removes the request left by the rising edge, so that a pending bit seen later can only come
    // from the steps below.
    w(chip.exti, 0x14, 0x2000);
    // The log already holds the rise and fall of the first request; emptying it makes the final
    // check cover only what follows.
    irq.changes.clear();
    chip.port('C').set_input(13, false);
    // A repeated low level is no edge at all, whereas the call before it is a falling edge that
    // the trigger selection ignores.
    chip.port('C').set_input(13, false);
    run_for(10 * kPsPerMs);
    EXPECT_EQ(pr(), 0u);
    EXPECT_TRUE(irq.changes.empty());
}

TEST_F(ButtonLine, EdgesWhilePendingKeepOneRequest) {
    // Three rising edges reach the same pending bit, which is never cleared in between. The
    // interrupt line stays high after the first, so only one change is logged.
    for (int i = 0; i < 3; ++i) {
        chip.port('C').set_input(13, true);
        chip.port('C').set_input(13, false);
    }
    EXPECT_EQ(pr(), 0x2000u);
    EXPECT_EQ(irq.changes.size(), 1u) << "one level rise until PR is cleared";
}

TEST_F(ButtonLine, OtherPortsAndMaskedLinesDoNotInterrupt) {
    chip.port('A').set_input(13, true);  // line 13 listens to port C
    EXPECT_EQ(pr(), 0u);
    // The mask acts between the pending bit and the interrupt line, not between the edge and the
    // pending bit, as the next checks show.
    w(chip.exti, 0x00, 0);
    chip.port('C').set_input(13, true);
    EXPECT_EQ(pr(), 0x2000u) << "the edge is still recorded";
    EXPECT_FALSE(irq.high(40)) << "but the masked line raises no interrupt";
    w(chip.exti, 0x14, 0x0001);  // clearing another line leaves line 13 pending
    EXPECT_EQ(pr(), 0x2000u);
}

TEST_F(ButtonLine, FallingTriggerAndSoftwareTrigger) {
    w(chip.exti, 0x0C, 0x2000);
    chip.port('C').set_input(13, true);
    w(chip.exti, 0x14, 0x2000);
    chip.port('C').set_input(13, false);
    EXPECT_EQ(pr(), 0x2000u);
    w(chip.exti, 0x14, 0x2000);
    w(chip.exti, 0x10, 0x0001);  // SWIER line 0
    EXPECT_EQ(pr(), 0x0001u);
    EXPECT_FALSE(irq.high(6)) << "line 0 is masked";
    w(chip.exti, 0x14, 0x0001);
    EXPECT_EQ(r(chip.exti, 0x10), 0u) << "SWIER bit clears with its pending bit";
}

// A line unmasked in EMR sends an event to the core on each of its edges and software triggers,
// pending bit and IMR or not; a line masked there sends none.
TEST_F(ButtonLine, EventMaskSendsAnEventOnEachEdgeAndSoftwareTrigger) {
    w(chip.exti, 0x00, 0);                // IMR: no interrupt
    w(chip.exti, 0x04, 0x2000 | 0x0002);  // EMR: lines 13 and 1
    for (int i = 0; i < 2; ++i) {
        chip.port('C').set_input(13, true);
        chip.port('C').set_input(13, false);
    }
    EXPECT_EQ(irq.events, 2) << "one per rising edge, with PR still set from the first";
    EXPECT_FALSE(irq.high(40));
    w(chip.exti, 0x10, 0x0002);  // SWIER line 1
    EXPECT_EQ(irq.events, 3);
    w(chip.exti, 0x10, 0x0001);  // SWIER line 0: masked in EMR
    EXPECT_EQ(irq.events, 3);
    EXPECT_EQ(diag.count(Diagnostic::Kind::NotModelled), 0u);
}

TEST(ExtiLines, SharedVectors) {
    EXPECT_EQ(Exti::irq_of_line(0), 6u);
    EXPECT_EQ(Exti::irq_of_line(4), 10u);
    EXPECT_EQ(Exti::irq_of_line(5), 23u);
    EXPECT_EQ(Exti::irq_of_line(9), 23u);
    EXPECT_EQ(Exti::irq_of_line(10), 40u);
    EXPECT_EQ(Exti::irq_of_line(15), 40u);
}

// --- configuration lock ----------------------------------------------------------------------------

constexpr std::uint32_t kLckr = 0x18, kLckk = 1u << 16;

// One step of a lock attempt on LCKR: a write of `value`, or a read.
struct LockStep {
    bool write;
    // Ignored when the step is a read.
    std::uint32_t value = 0;
};
struct LockCase {
    const char* what;
    std::vector<LockStep> steps;
    bool locked;
};

class LockSequence : public ChipFixture, public ::testing::WithParamInterface<LockCase> {};

TEST_P(LockSequence, LocksOnlyTheExactSequence) {
    const auto& c = GetParam();
    enable_all_clocks();
    GpioPort& a = chip.port('A');
    for (const LockStep& s : c.steps) {
        // Reads are steps in their own right: the read after the third write completes the lock,
        // so its value is dropped but the access must happen.
        if (s.write)
            w(a, kLckr, s.value);
        else
            r(a, kLckr);
    }
    // This is one more read after the steps. The read that completes a lock still shows LCKK = 0,
    // so only a later one can show the result.
    EXPECT_EQ((r(a, kLckr) & kLckk) != 0, c.locked) << c.what;
    // The lock is judged by its effect too. With pins 4 to 7 locked, only the low four nibbles
    // change, which gives 0x4444'3333.
    w(a, 0x00, 0x3333'3333);  // every low pin a 50 MHz push-pull output
    const std::uint32_t crl = r(a, 0x00);
    EXPECT_EQ(crl, c.locked ? 0x4444'3333u : 0x3333'3333u) << c.what << ": pins 4-7 keep their configuration";
    // This register configures pins 8 to 15. The key locks none of them, so the write must succeed
    // in every row.
    w(a, 0x04, 0x3333'3333);
    EXPECT_EQ(r(a, 0x04), 0x3333'3333u) << "CRH holds no locked pin";
}

constexpr std::uint32_t kKey = kLckk | 0x00F0;  // pins 4-7
// All three writes must name the same pins; only LCKK changes between them. The row that writes
// 0x0070 in the middle breaks this rule and does not lock.
const LockStep kW1{true, kKey}, kW0{true, 0x00F0}, kRead{false};

INSTANTIATE_TEST_SUITE_P(
    Table, LockSequence,
    ::testing::Values(LockCase{"write 1, 0, 1, read", {kW1, kW0, kW1, kRead}, true},
                      LockCase{"a write between the sequence and its read", {kW1, kW0, kW1, kW0, kRead}, false},
                      LockCase{"two writes of 1 first", {kW1, kW1, kW0, kW1, kRead}, true},
                      LockCase{"0 first", {kW0, kW1, kW1, kRead}, false},
                      LockCase{"LCK changed during the sequence", {kW1, {true, 0x0070}, kW1, kRead}, false},
                      LockCase{"no final 1", {kW1, kW0, kW0, kRead}, false}),
    lumidrift::case_names::named_by(&LockCase::what));

TEST_F(ChipFixture, SequenceReadsZeroThenOneAndHoldsUntilReset) {
    enable_all_clocks();
    GpioPort& a = chip.port('A');
    w(a, kLckr, kKey);
    w(a, kLckr, 0x00F0);
    w(a, kLckr, kKey);
    // The order of these two reads matters, since the first one changes the state that the second
    // one sees.
    EXPECT_EQ(r(a, kLckr), 0x00F0u) << "the read that ends the sequence shows LCKK = 0";
    EXPECT_EQ(r(a, kLckr), kKey) << "then LCKK = 1";
    w(a, kLckr, 0);
    EXPECT_EQ(r(a, kLckr), kKey) << "LCKR itself is frozen";
    EXPECT_EQ(a.locked_pins(), 0x00F0u);
    // Resets only this port. Its clock stays enabled in the RCC, so the write below reaches it and
    // shows that pins 4 to 7 accept a configuration again.
    a.reset();
    EXPECT_EQ(a.locked_pins(), 0u);
    w(a, 0x00, 0x3333'3333);
    EXPECT_EQ(r(a, 0x00), 0x3333'3333u);
}

// --- debug pins and remaps ----------------------------------------------------------------------

constexpr std::uint32_t kMapr = 0x04;

struct SwjCase {
    unsigned swj_cfg;
    // For example, 0b11100 means that entries 2, 3 and 4 are released while entries 0 and 1 stay
    // debug pins.
    std::uint8_t released;  // bit i: Afio::kDebugPins[i] is a GPIO
};

class DebugPins : public ChipFixture, public ::testing::WithParamInterface<SwjCase> {};

TEST_P(DebugPins, StayDebugPinsUntilSwjCfgReleasesThem) {
    const auto& c = GetParam();
    enable_all_clocks();
    w(chip.afio, kMapr, c.swj_cfg << 24);
    for (std::size_t i = 0; i < Afio::kDebugPins.size(); ++i) {
        const auto& d = Afio::kDebugPins[i];
        GpioPort& port = *chip.gpio[d.pin.port];
        // Pins 0 to 7 are configured at 0x00 and pins 8 to 15 at 0x04, four bits each. Pin 13 uses
        // offset 0x04 with shift 4 * 5 = 20.
        const std::uint32_t cr = d.pin.pin < 8 ? 0x00 : 0x04;
        const unsigned shift = 4 * (d.pin.pin % 8);
        // Emptied for each pin, so that the count below belongs to this pin alone.
        diag.clear();
        // A push-pull output driving the opposite of the debug function's pull.
        w(port, cr, (r(port, cr) & ~(0xFu << shift)) | (0x3u << shift));
        // Offset 0x14 clears the output bit and 0x10 sets it. Since the output opposes the pull,
        // the level tells who owns the pin: a pulled-up pin reads 0 once released and 1 while
        // still held.
        if (d.pulled_up)
            port.write(0x14, 1u << d.pin.pin, 4);
        else
            port.write(0x10, 1u << d.pin.pin, 4);
        const bool released = (c.released >> i) & 1u;
        EXPECT_EQ(port.level(d.pin.pin), released ? !d.pulled_up : d.pulled_up)
            << d.function << " with SWJ_CFG " << c.swj_cfg;
        // A held pin gives one error for the two writes together; a released pin gives none.
        EXPECT_EQ(diag.count(Diagnostic::Kind::FirmwareError), released ? 0u : 1u)
            << d.function << ": configuring a debug pin says it has no effect";
    }
}

INSTANTIATE_TEST_SUITE_P(Table, DebugPins,
                         ::testing::Values(SwjCase{0, 0b00000}, SwjCase{1, 0b10000}, SwjCase{2, 0b11100},
                                           SwjCase{4, 0b11111}),
                         [](const auto& i) {
                             return lumidrift::case_names::case_name("SWJ_CFG " + std::to_string(i.param.swj_cfg),
                                                                     i.index);
                         });

TEST_F(ChipFixture, DebugPinsAtResetShowTheirPulls) {
    enable_all_clocks();
    // The mask covers pins 13 to 15, and 0xA000 means that 13 and 15 are high and 14 is low.
    EXPECT_EQ(r(chip.port('A'), 0x08) & 0xE000u, 0xA000u) << "SWDIO and JTDI pulled up, SWCLK down";
    EXPECT_EQ(r(chip.port('B'), 0x08) & 0x0018u, 0x0010u) << "NJTRST pulled up, JTDO floating";
}

// Where TIM3 CH1, TIM1 CH1 and USART2 TX come out for a MAPR value.
struct RemapCase {
    const char* what;
    std::uint32_t mapr;
    // nullopt means that the signal reaches no pin of ports A to D.
    std::optional<BoardPinRef> tim3_ch1, tim1_ch1, usart2_tx;
};

class Remap : public ChipFixture, public ::testing::WithParamInterface<RemapCase> {};

TEST_P(Remap, MovesThePeripheralOutputs) {
    const auto& c = GetParam();
    enable_all_clocks();
    w(chip.afio, kMapr, c.mapr | (4u << 24));  // debug pins released: PB4 may carry TIM3
    const auto carries = [&](const DigitalSource* source) -> std::optional<BoardPinRef> {
        for (unsigned p = 0; p < 4; ++p)
            for (unsigned pin = 0; pin < 16; ++pin)
                if (chip.carries({p, pin}, *source)) return BoardPinRef{static_cast<char>('A' + p), pin};
        return std::nullopt;
    };
    EXPECT_EQ(carries(&chip.tim3.output(1)), c.tim3_ch1) << c.what;
    EXPECT_EQ(carries(&chip.tim1.output(1)), c.tim1_ch1) << c.what;
    EXPECT_EQ(carries(&chip.usart2.tx()), c.usart2_tx) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Remap,
    ::testing::Values(
        RemapCase{"no remap", 0, BoardPinRef{'A', 6}, BoardPinRef{'A', 8}, BoardPinRef{'A', 2}},
        RemapCase{"TIM3 partial", 2u << 10, BoardPinRef{'B', 4}, BoardPinRef{'A', 8}, BoardPinRef{'A', 2}},
        RemapCase{"TIM3 full", 3u << 10, BoardPinRef{'C', 6}, BoardPinRef{'A', 8}, BoardPinRef{'A', 2}},
        RemapCase{"TIM1 partial keeps CH1-4", 1u << 6, BoardPinRef{'A', 6}, BoardPinRef{'A', 8}, BoardPinRef{'A', 2}},
        RemapCase{"TIM1 full: port E is not bonded out", 3u << 6, BoardPinRef{'A', 6}, std::nullopt,
                  BoardPinRef{'A', 2}},
        RemapCase{"USART2 remap: PD5 is not bonded out", 1u << 3, BoardPinRef{'A', 6}, BoardPinRef{'A', 8},
                  std::nullopt}),
    lumidrift::case_names::named_by(&RemapCase::what));

TEST_F(ChipFixture, RemapToPinsThePackageLacksIsReported) {
    enable_all_clocks();
    // Bit 3 moves USART2 to port D pins that are not bonded out; the single register write gives a
    // single report.
    w(chip.afio, kMapr, 1u << 3);
    EXPECT_EQ(diag.count(Diagnostic::Kind::FirmwareError), 1u);
}

// A timer's PWM on an alternate-function pin: 10 ticks of 125 ns, high while CNT < CCR1 = 3.
struct PwmOnPin : ChipFixture {
    static constexpr std::uint32_t kCr1 = 0x00, kCcmr1 = 0x18, kCcer = 0x20, kArr = 0x2C, kCcr1 = 0x34, kBdtr = 0x44;
    static constexpr std::uint32_t kPwm1Ch1 = 0x60, kPwm1Ch2 = 0x6000, kMoe = 1u << 15;
    static constexpr Picoseconds kTick = 125 * kPsPerNs;
    void start(Timer& t, std::uint32_t ccmr1, std::uint32_t ccer) {
        w(t, kArr, 9);
        w(t, kCcr1, 3);
        w(t, 0x38, 3);  // CCR2
        w(t, kCcmr1, ccmr1);
        w(t, kCcer, ccer);
        if (t.instance().advanced) w(t, kBdtr, kMoe);
        w(t, kCr1, 1);
    }
    void alternate_push_pull(char port, unsigned pin) {
        const std::uint32_t reg = pin < 8 ? 0x00 : 0x04, shift = 4 * (pin % 8);
        GpioPort& p = chip.port(port);
        w(p, reg, (r(p, reg) & ~(0xFu << shift)) | (0xBu << shift));
    }
};

struct PwmEdgeCase {
    const char* name;
    std::uint32_t rtsr, ftsr;
    Picoseconds first_pending;
};

class PwmEdges : public PwmOnPin, public ::testing::WithParamInterface<PwmEdgeCase> {};

TEST_P(PwmEdges, SetTheLinePendingAtTheirTime) {
    const auto& c = GetParam();
    enable_all_clocks();
    alternate_push_pull('A', 6);
    w(chip.exti, 0x08, c.rtsr);
    w(chip.exti, 0x0C, c.ftsr);
    w(chip.exti, 0x00, 1u << 6);     // IMR
    start(chip.tim3, kPwm1Ch1, 1u);  // CC1E
    EXPECT_EQ(r(chip.exti, 0x14), c.rtsr) << "enabling the output raises the pin";
    w(chip.exti, 0x14, 1u << 6);
    run_for(c.first_pending - 1);
    EXPECT_EQ(r(chip.exti, 0x14), 0u);
    EXPECT_FALSE(irq.high(23));
    run_for(1);
    EXPECT_EQ(r(chip.exti, 0x14), 1u << 6);
    EXPECT_TRUE(irq.high(23)) << "EXTI9_5";
    w(chip.exti, 0x14, 1u << 6);
    run_for(10 * kTick);
    EXPECT_EQ(r(chip.exti, 0x14), 1u << 6) << "and again a period later";
}

INSTANTIATE_TEST_SUITE_P(Exti, PwmEdges,
                         ::testing::Values(PwmEdgeCase{"Rising", 1u << 6, 0, 10 * PwmOnPin::kTick},
                                           PwmEdgeCase{"Falling", 0, 1u << 6, 3 * PwmOnPin::kTick},
                                           PwmEdgeCase{"Both", 1u << 6, 1u << 6, 3 * PwmOnPin::kTick}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PwmOnPin, ACompareWriteMovesTheEdgeTheLineWaitsFor) {
    enable_all_clocks();
    alternate_push_pull('A', 6);
    w(chip.exti, 0x0C, 1u << 6);  // FTSR
    start(chip.tim3, kPwm1Ch1, 1u);
    run_for(kTick);
    w(chip.tim3, kCcr1, 5);  // no preload: the fall moves from 3 to 5 ticks
    run_for(4 * kTick - 1);
    EXPECT_EQ(r(chip.exti, 0x14), 0u);
    run_for(1);
    EXPECT_EQ(r(chip.exti, 0x14), 1u << 6);
}

TEST_F(PwmOnPin, TheLineOfAnotherPortDoesNotSeeThePwm) {
    enable_all_clocks();
    alternate_push_pull('A', 6);
    w(chip.afio, 0x0C, 1u << 8);  // EXTI6 from port B
    w(chip.exti, 0x08, 1u << 6);
    start(chip.tim3, kPwm1Ch1, 1u);
    run_for(50 * kTick);
    EXPECT_EQ(r(chip.exti, 0x14), 0u);
}

// TIM1's partial remap puts CH1N on PA7, where TIM3 CH2 is by default: the pin carries the output
// that is enabled; both enabled at once is reported.
TEST_F(PwmOnPin, PartialRemapDrivesTim1Ch1nOnPa7) {
    enable_all_clocks();
    w(chip.afio, kMapr, 1u << 6);
    alternate_push_pull('A', 7);
    start(chip.tim1, kPwm1Ch1, 1u << 2);  // CC1NE only: CH1N follows OC1REF
    const GpioPort& a = chip.port('A');
    for (Picoseconds t : {kTick / 2, 2 * kTick, 4 * kTick, 9 * kTick, 11 * kTick}) {
        run_to(t);
        EXPECT_EQ(a.level(7), chip.tim1.complementary_level(1, t)) << t;
    }
    EXPECT_EQ(a.next_change(7, sched.now()), chip.tim1.complementary(1).next_change_after(sched.now()));
    EXPECT_EQ(diag.count(Diagnostic::Kind::FirmwareError), 0u);
    start(chip.tim3, kPwm1Ch2, 1u << 4);  // TIM3 CH2 enabled too
    EXPECT_EQ(diag.count(Diagnostic::Kind::FirmwareError), 1u);
    ASSERT_FALSE(diag.entries().empty());
    EXPECT_NE(diag.entries().back().message.find("PA7 carries TIM1_CH1N and TIM3_CH2"), std::string::npos)
        << diag.entries().back().message;
}

TEST_F(PwmOnPin, WithoutTheRemapPa7CarriesTim3Ch2) {
    enable_all_clocks();
    alternate_push_pull('A', 7);
    start(chip.tim3, kPwm1Ch2, 1u << 4);
    run_to(kTick);
    EXPECT_TRUE(chip.port('A').level(7));
    run_to(5 * kTick);
    EXPECT_FALSE(chip.port('A').level(7));
    EXPECT_EQ(chip.port('A').alternate(7), &chip.tim3.output(2)) << "a pin with one output takes it directly";
}

}  // namespace
}  // namespace lumidrift::sim::test
