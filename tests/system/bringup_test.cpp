// The state bring-up leaves in the chip and the platform's handles, and the order it gets there.
#include <algorithm>
#include <functional>

#include "../case_name.hpp"
#include "firmware_fixture.hpp"

namespace lumidrift::sim::test {
namespace {

// Bring-up done, channels started, the control loop about to take its first sample.
struct AfterBringUp : FirmwareTest {
    // The run stops when the core reaches the address of HAL_ADC_Start, so the tests see the chip
    // before that function executes. The converter is therefore configured but not yet powered up,
    // and no sample has been taken. If the symbol is not reached within 50 ms, the assertion fails
    // with the simulator's message.
    void after_load(Board&) override {
        const RunResult r = m().run_until_symbol("HAL_ADC_Start", 50 * kMs);
        ASSERT_EQ(r.reason, RunStop::AddressReached) << r.message;
    }
};

// One expected register state. Bits outside the mask are ignored, and the value must lie inside
// the mask because the register is masked before the two are compared. The HSITRIM row, for
// example, has mask 0xF8 and value 16 << 3 = 0x80, not 16.
struct RegisterCase {
    const char* block;
    const char* reg;
    std::uint32_t mask;
    std::uint32_t value;
};

// Each table row becomes a test with its own fixture object, so no row depends on what another one
// left behind.
class BringUpRegisters : public AfterBringUp, public ::testing::WithParamInterface<RegisterCase> {};

TEST_P(BringUpRegisters, State) {
    const auto& c = GetParam();
    EXPECT_EQ(reg(c.block, c.reg) & c.mask, c.value)
        << c.block << "." << c.reg << " masked with 0x" << std::hex << c.mask;
}

// With this mask the whole register must match, so a stray bit in any field fails the row too.
constexpr std::uint32_t kAll = 0xFFFF'FFFF;

INSTANTIATE_TEST_SUITE_P(
    Table, BringUpRegisters,
    ::testing::Values(
        // Clock tree: PLL from HSI/2 x2 drives SYSCLK, APB1 /2, ADC /2; HSITRIM 16.
        RegisterCase{"RCC", "CFGR", kAll, 0x40A}, RegisterCase{"RCC", "CR", 0x0300'0003, 0x0300'0003},
        RegisterCase{"RCC", "CR", 0xF8, 16u << 3}, RegisterCase{"RCC", "CR", 0x000D'0000, 0},
        RegisterCase{"RCC", "AHBENR", kAll, 0x14}, RegisterCase{"RCC", "APB2ENR", kAll, 0xA3D},
        RegisterCase{"RCC", "APB1ENR", kAll, 0x1002'0002}, RegisterCase{"FLASH", "ACR", kAll, 0x30},
        // Core: grouping 4, tick every 8000 cycles at priority 0, button interrupt enabled at 0.
        RegisterCase{"SCB", "AIRCR", kAll, 0xFA05'0300}, RegisterCase{"SysTick", "LOAD", kAll, 7999},
        RegisterCase{"SysTick", "CTRL", 0x7, 0x7}, RegisterCase{"SCB", "SHPR3", 0xFF00'0000, 0},
        RegisterCase{"NVIC", "IPR10", 0xFF, 0}, RegisterCase{"NVIC", "ISER1", kAll, 0x100},
        RegisterCase{"NVIC", "ISER0", kAll, 0},
        // Debug port SW only, no remap; EXTI line 13 from port C on the rising edge.
        RegisterCase{"AFIO", "MAPR", kAll, 0x0200'0000}, RegisterCase{"AFIO", "EXTICR4", kAll, 0x0020},
        RegisterCase{"AFIO", "EXTICR1", kAll, 0}, RegisterCase{"EXTI", "IMR", kAll, 0x2000},
        RegisterCase{"EXTI", "EMR", kAll, 0}, RegisterCase{"EXTI", "RTSR", kAll, 0x2000},
        RegisterCase{"EXTI", "FTSR", kAll, 0}, RegisterCase{"EXTI", "PR", kAll, 0},
        // Pins: PA0 analog, PA2/PA3 AF push-pull 2 MHz, PA5 output 2 MHz low, PA6-PA10 AF, PC13 floating.
        RegisterCase{"GPIOA", "CRL", kAll, 0xAA24'AA40}, RegisterCase{"GPIOA", "CRH", kAll, 0x4444'4AAA},
        RegisterCase{"GPIOA", "ODR", kAll, 0}, RegisterCase{"GPIOC", "CRL", kAll, 0x4444'4444},
        RegisterCase{"GPIOC", "CRH", kAll, 0x4444'4444}, RegisterCase{"GPIOB", "CRL", kAll, 0x4444'4444},
        // Converter configured, still powered down before the first start.
        RegisterCase{"ADC1", "CR1", kAll, 0}, RegisterCase{"ADC1", "CR2", kAll, 0x000E'0000},
        RegisterCase{"ADC1", "SMPR2", kAll, 2}, RegisterCase{"ADC1", "SQR1", kAll, 0},
        RegisterCase{"ADC1", "SQR3", kAll, 0},
        // Timers: 8 MHz / 256, PWM 1 with preload, outputs on, TIM1 main output on.
        RegisterCase{"TIM1", "CR1", kAll, 1}, RegisterCase{"TIM1", "CR2", kAll, 0},
        RegisterCase{"TIM1", "SMCR", kAll, 0}, RegisterCase{"TIM1", "DIER", kAll, 0},
        RegisterCase{"TIM1", "PSC", kAll, 0}, RegisterCase{"TIM1", "ARR", kAll, 255},
        RegisterCase{"TIM1", "RCR", kAll, 0}, RegisterCase{"TIM1", "CCMR1", kAll, 0x6868},
        RegisterCase{"TIM1", "CCMR2", kAll, 0x0068}, RegisterCase{"TIM1", "CCER", kAll, 0x0111},
        RegisterCase{"TIM1", "BDTR", kAll, 0xA000}, RegisterCase{"TIM3", "CR1", kAll, 1},
        RegisterCase{"TIM3", "CR2", kAll, 0}, RegisterCase{"TIM3", "SMCR", kAll, 0},
        RegisterCase{"TIM3", "DIER", kAll, 0}, RegisterCase{"TIM3", "PSC", kAll, 0},
        RegisterCase{"TIM3", "ARR", kAll, 255}, RegisterCase{"TIM3", "CCMR1", kAll, 0x6868},
        RegisterCase{"TIM3", "CCMR2", kAll, 0}, RegisterCase{"TIM3", "CCER", kAll, 0x0011},
        RegisterCase{"TIM1", "CCR1", kAll, 0}, RegisterCase{"TIM3", "CCR2", kAll, 0},
        // Serial port: 114286 baud from 4 MHz, 8N1, TX and RX on, no interrupt.
        RegisterCase{"USART2", "BRR", kAll, 0x23}, RegisterCase{"USART2", "CR1", kAll, 0x200C},
        RegisterCase{"USART2", "CR2", kAll, 0}, RegisterCase{"USART2", "CR3", kAll, 0}),
    [](const auto& i) {
        return lumidrift::case_names::case_name(
            std::string(i.param.block) + " " + i.param.reg + " " + lumidrift::case_names::hex_text(i.param.mask),
            i.index);
    });

// Compares the firmware's own idea of its clocks, held in HAL variables, with the frequencies the
// simulated clock tree derives from the registers. Delays and baud rates come out right only if
// both agree.
TEST_F(AfterBringUp, ClocksAndTimeBaseVariables) {
    EXPECT_EQ(u32("SystemCoreClock"), 8'000'000u);
    EXPECT_EQ(u32("uwTickPrio"), 0u);
    EXPECT_EQ(u8("uwTickFreq"), 1u);
    const Clocks c = m().clocks().get();
    EXPECT_EQ(c.hclk, 8'000'000u);
    EXPECT_EQ(c.pclk1, 4'000'000u);
    // Timers on APB1 get twice the bus clock whenever its prescaler is not 1, so 4 MHz on the bus
    // still gives TIM3 8 MHz, the same as TIM1.
    EXPECT_EQ(c.tim_apb1, 8'000'000u);
    EXPECT_EQ(c.adcclk, 4'000'000u);
    EXPECT_EQ(chip().afio.swj_cfg(), 2u);
    // 26 cycles of 250 ns each make 6500 ns.
    EXPECT_EQ(chip().adc1.conversion_time(0), 6'500 * kPsPerNs) << "13.5 + 12.5 cycles at 4 MHz";
}

// Handles are read by raw byte offset from the symbol, so the offsets depend on the layout of the
// HAL structures in the firmware image. A HAL release or a build option that changes a structure's
// layout or the size of its enums moves them.
TEST_F(AfterBringUp, HandleStates) {
    // UART handle: Lock at 0x40, gState 0x41, RxState 0x42, ErrorCode 0x44.
    EXPECT_EQ(u32("huart2"), 0x4000'4400u);
    EXPECT_EQ(u8("huart2", 0x40), 0u);
    // 0x20 is the HAL's ready state, expected for the transmit and the receive side alike.
    EXPECT_EQ(u8("huart2", 0x41), 0x20u);
    EXPECT_EQ(u8("huart2", 0x42), 0x20u);
    EXPECT_EQ(u32("huart2", 0x44), 0u);
    // The handle keeps the requested rate, while the divider in BRR can only approximate it.
    EXPECT_EQ(u32("huart2", 0x04), 115200u);
    // Timer handles: Lock 0x1C, State 0x1D, ChannelState[4] 0x1E; started channels busy (2).
    const struct {
        const char* handle;
        std::uint32_t instance;
        // Expected state for CH1 to CH4, where 1 is ready and 2 is busy. The busy ones match the
        // enable bits in CCER: 0x0111 for TIM1 is channels 1 to 3, 0x0011 for TIM3 is channels 1
        // and 2.
        std::array<std::uint8_t, 4> channels;
    } timers[] = {{"htim1", 0x4001'2C00, {2, 2, 2, 1}}, {"htim3", 0x4000'0400, {2, 2, 1, 1}}};
    for (const auto& t : timers) {
        EXPECT_EQ(u32(t.handle), t.instance) << t.handle;
        EXPECT_EQ(u32(t.handle, 0x0C), 255u) << t.handle << " Init.Period";
        EXPECT_EQ(u8(t.handle, 0x1C), 0u) << t.handle << " unlocked";
        EXPECT_EQ(u8(t.handle, 0x1D), 1u) << t.handle << " ready";
        for (unsigned ch = 0; ch < 4; ++ch)
            EXPECT_EQ(u8(t.handle, 0x1E + ch), t.channels[ch]) << t.handle << " CH" << ch + 1;
        // The four complementary states follow directly after the four channel states. Both reset
        // (0) and ready (1) are accepted; only busy (2) would mean a start.
        for (unsigned ch = 0; ch < 4; ++ch)
            EXPECT_LE(u8(t.handle, 0x22 + ch), 1u) << "complementary channels never started";
    }
    // ADC handle: Init.ExternalTrigConv 0x1C, Lock 0x24, State 0x28, ErrorCode 0x2C; ready.
    EXPECT_EQ(u32("hadc1"), 0x4001'2400u);
    // Software start as the trigger, the same bits that the register table expects in ADC1 CR2.
    EXPECT_EQ(u32("hadc1", 0x1C), 0xE'0000u);
    EXPECT_EQ(u8("hadc1", 0x24), 0u);
    // The ADC state is a set of flags, not a single number, so only the ready bit is tested.
    EXPECT_EQ(u32("hadc1", 0x28) & 1u, 1u);
    EXPECT_EQ(u32("hadc1", 0x2C), 0u);
}

// Bring-up from reset with every bus write logged.
struct BringUpLog : FirmwareTest {
    // Logging has to be switched on before the firmware runs; otherwise the earliest steps would
    // be absent from the log and the order tests could not find them.
    void after_load(Board&) override {
        m().enable_bus_write_log(true);
        const RunResult r = m().run_until_symbol("HAL_ADC_Start", 50 * kMs);
        ASSERT_EQ(r.reason, RunStop::AddressReached) << r.message;
    }
    // Index of the first logged write to `address` whose value satisfies `pred`.
    std::ptrdiff_t first(std::uint32_t address, const std::function<bool(std::uint32_t)>& pred) {
        // The log is searched from its start and the address must match exactly. The result is a
        // position in the log, so two results can be compared to tell which write came first; -1
        // means that no write matched.
        const auto& w = m().bus_writes();
        const auto it =
            std::find_if(w.begin(), w.end(), [&](const BusWrite& b) { return b.address == address && pred(b.value); });
        return it == w.end() ? -1 : it - w.begin();
    }
};

TEST_F(BringUpLog, StepsComeInTheirOrder) {
    auto any = [](std::uint32_t) { return true; };
    // All the given bits must be set, and others may be set as well. That lets a step be
    // recognised in a register that other steps also write, such as the clock enables at
    // 0x4002'1018, which several rows tell apart by bit.
    auto has = [](std::uint32_t bits) { return [bits](std::uint32_t v) { return (v & bits) == bits; }; };
    const struct {
        const char* step;
        std::ptrdiff_t at;
    } steps[] = {
        {"prefetch on (HAL_Init)", first(0x4002'2000, has(0x10))},
        {"priority grouping 4", first(0xE000'ED0C, [](std::uint32_t v) { return (v & 0x700) == 0x300; })},
        {"tick armed", first(0xE000'E010, has(7))},
        {"AFIO clock (HAL_MspInit)", first(0x4002'1018, has(1))},
        {"debug port SW only", first(0x4001'0004, any)},
        {"PLL on (SystemClock_Config)", first(0x4002'1000, has(1u << 24))},
        {"switch to the PLL", first(0x4002'1004, [](std::uint32_t v) { return (v & 3) == 2; })},
        {"port C clock (MX_GPIO_Init)", first(0x4002'1018, has(1u << 4))},
        {"LD2 low", first(0x4001'0810, [](std::uint32_t v) { return v == 0x0020'0000; })},
        {"PC13 configured", first(0x4001'1004, any)},
        {"EXTI line 13 from port C", first(0x4001'0014, any)},
        {"button interrupt enabled", first(0xE000'E104, has(0x100))},
        {"USART2 clock", first(0x4002'101C, has(1u << 17))},
        {"USART2 enabled", first(0x4000'440C, has(0x2000))},
        {"ADC1 clock", first(0x4002'1018, has(1u << 9))},
        {"ADC1 configured", first(0x4001'2408, any)},
        {"TIM1 clock", first(0x4002'1018, has(1u << 11))},
        {"TIM1 break and dead time", first(0x4001'2C44, any)},
        {"TIM3 clock", first(0x4002'101C, has(1u << 1))},
        {"TIM3 configured", first(0x4000'0418, any)},
        {"LED0 channel on", first(0x4000'0420, has(0x01))},
        {"TIM3 counter on", first(0x4000'0400, has(1))},
        {"LED1 channel on", first(0x4000'0420, has(0x10))},
        {"LED2 channel on", first(0x4001'2C20, has(0x10))},
        {"TIM1 main output on", first(0x4001'2C44, has(0x8000))},
        {"TIM1 counter on", first(0x4001'2C00, has(1))},
        {"LED3 channel on", first(0x4001'2C20, has(0x11))},
        {"LED4 channel on", first(0x4001'2C20, has(0x111))},
    };
    // Each step must be a later write than the one before it, so two steps merged into a single
    // write fail. The LED3 and LED4 rows ask for 0x11 and 0x111, which also shows that the
    // channels started earlier stay enabled.
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        ASSERT_GE(steps[i].at, 0) << steps[i].step << ": no such write";
        if (i) {
            EXPECT_GT(steps[i].at, steps[i - 1].at) << steps[i].step << " before " << steps[i - 1].step;
        }
    }
}

TEST_F(BringUpLog, EveryClockIsOnBeforeItsBlockIsWritten) {
    const struct {
        const char* block;
        std::uint32_t base;
        std::uint32_t enable_register;
        unsigned bit;
    } blocks[] = {{"AFIO", 0x4001'0000, 0x4002'1018, 0},   {"GPIOA", 0x4001'0800, 0x4002'1018, 2},
                  {"GPIOC", 0x4001'1000, 0x4002'1018, 4},  {"ADC1", 0x4001'2400, 0x4002'1018, 9},
                  {"TIM1", 0x4001'2C00, 0x4002'1018, 11},  {"TIM3", 0x4000'0400, 0x4002'101C, 1},
                  {"USART2", 0x4000'4400, 0x4002'101C, 17}};
    const auto& w = m().bus_writes();
    for (const auto& b : blocks) {
        const auto on = first(b.enable_register, [&](std::uint32_t v) { return (v >> b.bit) & 1u; });
        // The unsigned subtraction wraps for addresses below the base, so one comparison covers
        // the whole 0x400-byte block. For GPIOA, a write to 0x4001'0000 gives 0xFFFF'F800 and is
        // not counted.
        const auto used =
            std::find_if(w.begin(), w.end(), [&](const BusWrite& x) { return x.address - b.base < 0x400; });
        // Both assertions must come before the comparison: a missing clock write is -1 and a block
        // never written gives the log's size, and either would satisfy the "less than" below.
        ASSERT_GE(on, 0) << b.block << " clock never switched on";
        ASSERT_NE(used, w.end()) << b.block << " never written";
        EXPECT_LT(on, used - w.begin()) << b.block << " written before its clock is on";
    }
    EXPECT_EQ(m().diagnostics().count(Diagnostic::Kind::FirmwareError), 0u);
}

TEST_F(FirmwareTest, EveryPinLowUntilTheFirstPassStores) {
    std::vector<std::tuple<Picoseconds, char, unsigned, bool>> highs;
    const Subscription listening212 = board->on_pin_change([&](Picoseconds t, char port, unsigned pin, bool level) {
        if (level) highs.emplace_back(t, port, pin, level);
    });
    m().enable_bus_write_log(true);
    run_first_pass();
    run_for(100 * kUs);
    // Stores of the first pass, per LED.
    for (unsigned led = 0; led < 5; ++led) {
        const auto& w = m().bus_writes();
        const auto it = std::find_if(w.begin(), w.end(), [&](const BusWrite& b) {
            return b.address == kLedCompare[led].address && b.time_ps >= passes()[0].time;
        });
        ASSERT_NE(it, w.end());
        for (auto [t, port, pin, level] : highs) {
            if (port == kLedPins[led].port && pin == kLedPins[led].pin) {
                EXPECT_GT(t, it->time_ps) << "LED" << led << " high before its first store";
            }
        }
    }
    // Only the serial line (idle high), the released button, the LEDs after their stores and, from
    // reset, the debug port's pins with a pull-up go high.
    for (auto [t, port, pin, level] : highs) {
        const bool led = std::find(kLedPins.begin(), kLedPins.end(), BoardPin{port, pin}) != kLedPins.end();
        const bool debug_pull_up = std::any_of(Afio::kDebugPins.begin(), Afio::kDebugPins.end(), [&](const auto& d) {
            return d.pulled_up && port == static_cast<char>('A' + d.pin.port) && pin == d.pin.pin && t == 0;
        });
        const bool expected = led || debug_pull_up || (port == 'A' && pin == 2) || (port == 'C' && pin == 13);
        EXPECT_TRUE(expected) << "P" << port << pin << " went high at " << t;
    }
}

}  // namespace
}  // namespace lumidrift::sim::test
