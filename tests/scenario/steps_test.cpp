// Scenario steps on the firmware image, a fresh board for each: every step kind passing, every
// failure with the step's file:line, the board time and what was expected and seen; bad files
// with file:line:column and what was expected there.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "../temp_dir.hpp"
#include "lumidrift/sim/board/pass_recorder.hpp"
#include "lumidrift/sim/scenario/runner.hpp"

namespace lumidrift::sim::scenario {
namespace {

// Feeds scenario texts to the parser and the runner and checks the outcome, mostly in tables with
// one row per step kind, failure or bad file. run_text() is the common path: it parses, runs the
// steps on an image and returns the result, whose failure message the tables compare. Two groups
// of tests check the runner by a second route: one repeats its waits with a condition tested
// before every instruction, the other works out a duty from the stream of pin changes. Line
// numbers in the expected messages depend on the headers put before the steps, so header and
// tables must change together.
const std::string kFirmware = LUMIDRIFT_FIRMWARE_ELF;
const std::string kLockup = LUMIDRIFT_LOCKUP_ELF;

// Six lines of header; the first step is on line 7.
std::string scenario_text(std::string_view steps, std::string_view board = "  knob: 1024\n") {
    return "name: t\nversion: 1\ntimeout: 200ms\nboard:\n" + std::string(board) + "steps:\n" + std::string(steps);
}

ScenarioResult run_text(const std::string& text, const std::string& image = kFirmware) {
    const Expected<Scenario> p = parse_scenario(text, "t.yaml");
    EXPECT_TRUE(p.ok()) << p.error();
    if (!p.ok()) return {};
    const RunOutcome r = run_scenario(*p, image);
    EXPECT_EQ(r.image_error, "");
    return r.result;
}

// The name becomes part of the test's name, so it must be unique in its table and hold only
// letters, digits and underscores. A null image stands for the firmware.
struct PassCase {
    const char* what;
    const char* steps;
    const char* image = nullptr;
};

class Passing : public ::testing::TestWithParam<PassCase> {};

// SNAPSHOT_FILE in steps stands for a file in the test's own directory.
constexpr std::string_view kSnapshotFile = "SNAPSHOT_FILE";
constexpr const char* kSnapshotSteps = "- delay: 3ms\n- snapshot: {file: SNAPSHOT_FILE}\n";
std::string with_snapshot_file(std::string steps, const std::string& file) {
    if (const auto at = steps.find(kSnapshotFile); at != std::string::npos)
        steps.replace(at, kSnapshotFile.size(), file);
    return steps;
}

TEST_P(Passing, EveryStepPasses) {
    const PassCase& c = GetParam();
    const lumidrift::test::TempDir tmp;
    const ScenarioResult r =
        run_text(scenario_text(with_snapshot_file(c.steps, tmp.file("snapshot.json"))), c.image ? c.image : kFirmware);
    EXPECT_TRUE(r.passed()) << r.failure;
    EXPECT_EQ(r.steps_run, r.steps_total);
    EXPECT_GT(r.steps_total, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, Passing,
    ::testing::Values(
        PassCase{"delay", "- delay: 5ms\n- expect-symbol: {symbol: uwTick, value: \">= 4\"}\n"},
        PassCase{"set_control",
                 "- wait-pass: 1\n- set-control: {part: knob, voltage: 3.3}\n- wait-pass: 1\n"
                 "- expect-pass: {led0: 255, sample: 4095}\n"
                 "- set-control: {part: knob, position: 0.5}\n- wait-pass: 1\n"
                 "- expect-pass: {sample: 2048}\n- set-control: {part: knob, sample: 17}\n"
                 "- wait-pass: 1\n- expect-pass: {led0: 1, led4: 254}\n"},
        // A bounced press gives one rising edge, its release one more; EXTI15_10 takes each.
        PassCase{"press_release",
                 "- delay: 5ms\n- press: {bounce: 1}\n- delay: 5ms\n- expect-pin: {pin: b1, value: 0}\n"
                 "- expect-exception-count: {exception: irq40, value: 1}\n- release:\n- delay: 5ms\n"
                 "- expect-pin: {pin: b1, value: 1}\n"
                 "- expect-exception-count: {exception: irq40, value: 2}\n"},
        PassCase{"click",
                 "- delay: 5ms\n- click: {hold: 10ms}\n- delay: 5ms\n- expect-pin: {pin: b1, value: low}\n"
                 "- expect-exception-count: {exception: irq40, value: 0}\n- delay: 10ms\n"
                 "- expect-pin: {pin: PC13, value: high}\n"
                 "- expect-exception-count: {exception: irq40, value: 1}\n"},
        PassCase{"wait_pin",
                 "- wait-pin: {pin: led0, value: 1, timeout: 10ms}\n- expect-pin: {pin: led0, value: 1}\n"
                 "- wait-pin: {pin: led0, value: 0}\n- expect-pin: {pin: PA6, value: 0}\n"},
        PassCase{"write_serial",
                 "- delay: 5ms\n- write-serial: A\n- delay: 1ms\n"
                 "- expect-register: {register: USART2.SR.RXNE, value: 1}\n"
                 "- expect-register: {register: USART2.DR, value: 65}\n"},
        PassCase{"expect_duty",
                 "- wait-pass: 1\n- expect-duty: {pin: led0, value: 24.61%, tolerance: 0.01%}\n"
                 "- expect-duty: {pin: led3, value: 100}\n"
                 "- expect-duty: {pin: led4, value: 75%, window: 3200us, tolerance: 0.01%}\n"
                 "- expect-duty: {pin: ld2, value: 0%, window: 5ms}\n"},
        PassCase{"expect_frequency",
                 "- wait-pass: 1\n- expect-frequency: {pin: led2, value: 31.25kHz, tolerance: 0.01%}\n"
                 "- expect-frequency: {pin: led1, value: 31250, tolerance: 1Hz, window: 100us}\n"},
        PassCase{"passes",
                 "- wait-pass: 3\n- expect-pass: {led0: 63, led1: 40, led2: 50, led3: 100, led4: 192,"
                 " sample: 1024, \"led0 + led4\": 255, \"led3 - led1\": 60, \"led4 - led3\": \">= 40\"}\n"
                 "- wait-pass: {count: 2, timeout: 4100us}\n"},
        PassCase{"expect_register",
                 "- wait-pass: 1\n- expect-register: {register: TIM3.CCR1, value: 63}\n"
                 "- expect-register: {register: RCC.CFGR.SWS, value: 2}\n"
                 "- expect-register: {register: USART2.CR1, mask: 0x200C, value: 0x200C}\n"
                 "- expect-register: {register: GPIOA.ODR, mask: 0x20, value: 0}\n"},
        PassCase{"memory",
                 "- delay: 10ms\n- expect-symbol: {symbol: uwTick, value: \">= 9\"}\n"
                 "- expect-symbol: {symbol: uwTick, value: \"< 11\"}\n"
                 "- expect-memory: {address: 0x08000004, value: \"!= 0\"}\n"
                 "- expect-symbol: {symbol: uwTick, size: 1, offset: 3, value: 0}\n"},
        PassCase{"wait_symbol", "- wait-symbol: {symbol: mapValue, timeout: 10ms}\n- wait-symbol: HAL_Delay\n"},
        PassCase{"diagnostics",
                 "- wait-pass: 2\n- expect-no-diagnostics:\n- expect-no-diagnostics: {kind: firmware-error}\n"},
        PassCase{"inject_fault",
                 "- wait-pass: 2\n- inject-fault: adc-never-ends\n- set-control: {part: knob, sample: 3072}\n"
                 "- wait-pass: {count: 1, timeout: 30ms}\n- expect-pass: {led0: 63}\n"
                 "- expect-register: {register: ADC1.DR, value: 1024}\n"},
        PassCase{"lockup", "- delay: 1ms\n- expect-lockup:\n- expect-fault: HardFault\n- expect-fault:\n",
                 LUMIDRIFT_LOCKUP_ELF},
        PassCase{"snapshot", kSnapshotSteps},
        // The echo image greets, then sends back what it gets, upper-cased.
        PassCase{"serial",
                 "- wait-serial: {text: \"hi\\n\", timeout: 2ms}\n- write-serial: abc\n"
                 "- wait-serial: {text: AB, timeout: 1ms}\n- wait-serial: C\n",
                 LUMIDRIFT_SERIAL_ECHO_ELF},
        // Volts with their unit, as every other knob input takes them: 1.65 V is sample 2048.
        PassCase{"voltage_with_unit",
                 "- set-control: {part: knob, voltage: 1.65V}\n- wait-pass: 1\n- expect-pass: {sample: 2048}\n"
                 "- set-control: {part: knob, voltage: 0.33 V}\n- wait-pass: 1\n- expect-pass: {sample: 410}\n"},
        PassCase{"serial_text_once", "- wait-serial: hi\n- write-serial: h\n- wait-serial: {text: H, timeout: 1ms}\n",
                 LUMIDRIFT_SERIAL_ECHO_ELF},
        // Typed while the image still greets: it reads nothing until "hi\n" is out, so the second
        // character overruns the first, and the board says so.
        PassCase{"serial_overrun_is_reported",
                 "- delay: 1us\n- write-serial: \"0000,\"\n- delay: 2ms\n"
                 "- expect-diagnostic: {kind: info, block: USART2, contains: \"overrun (ORE)\"}\n"
                 "- expect-output: {channel: serial, text: \"hi\\n000,\"}\n",
                 LUMIDRIFT_SERIAL_ECHO_ELF},
        // The I2C slave image keeps what is written and sends it back, each byte plus one.
        PassCase{"i2c_transfer",
                 "- delay: 1ms\n- i2c-transfer: {address: 0x3c, write: [1, 2, 0x7f]}\n"
                 "- i2c-transfer: {address: 0x3c, expect: [2, 3, 0x80], timeout: 2ms}\n"
                 "- i2c-transfer: {address: 0x3c, write: [9], read: 1, expect: [10]}\n- expect-no-diagnostics:\n",
                 LUMIDRIFT_I2C_SLAVE_ELF}),
    [](const auto& info) { return std::string(info.param.what); });

// The fault comes from the board section, not from a step, so it is in place when the firmware
// first switches the converter on. The knob is at half of 3.3 V, which would put led0 near 127;
// the values 0 and 255 show that the passes worked with a sample of 0. The CR2 check confirms that
// bit 0 stayed clear.
TEST(Board, FaultsAndKnobBeforePowerOn) {
    const ScenarioResult r =
        run_text(scenario_text("- wait-pass: 2\n- expect-pass: {led0: 0, led4: 255}\n"
                               "- expect-register: {register: ADC1.CR2, mask: 1, value: 0}\n",
                               "  knob: 1.65V\n  faults: [adc-never-powers-up]\n"));
    EXPECT_TRUE(r.passed()) << r.failure;
}

TEST(Snapshot, WritesTheStateAsJson) {
    const lumidrift::test::TempDir tmp;
    const std::string file = tmp.file("snapshot.json");
    ASSERT_TRUE(run_text(scenario_text(with_snapshot_file(kSnapshotSteps, file))).passed());
    std::ifstream in(file);
    std::stringstream s;
    s << in.rdbuf();
    EXPECT_NE(s.str().find("\"time_ns\": 3000000"), std::string::npos) << s.str().substr(0, 200);
}

// The waits end the run from the models' callbacks; they must end where a condition checked
// before every instruction would: the same board time, the same instruction.
struct Reference {
    Board& b;
    // Runs until `done` holds as the core sees it before each instruction, stopping also where
    // `next` says a level changes between instructions (or 200 ms of board time have passed).
    void wait(const std::function<bool()>& done, const std::function<std::optional<Picoseconds>()>& next = {}) {
        Machine& m = b.machine();
        constexpr Picoseconds kLimit = 200 * kPsPerMs;
        // The condition is tested before the first run, so a wait that already holds takes no time
        // and no instruction, as a scenario wait must. A run that ends only because it reached a
        // level change brings control back here, where the condition is tested at that very time.
        // If the limit is reached the loop just ends, and the caller's comparison of times shows
        // the difference.
        while (!done() && m.now() < kLimit) {
            Picoseconds stop = kLimit;
            if (next)
                if (auto t = next(); t && *t > m.now() && *t < stop) stop = *t;
            const RunResult r = m.run_until([&done](Machine&) { return done(); }, stop - m.now());
            b.flush();
            ASSERT_NE(r.reason, RunStop::Error) << r.message;
        }
    }
    // The level can change between two instructions or while the core sleeps, where a condition
    // tested before instructions would notice it late. Passing the port's next change makes the
    // run stop at the edge itself.
    void pin(BoardPin p, bool value) {
        GpioPort& port = b.chip().port(p.port);
        wait([&] { return port.level(p.pin) == value; }, [&] { return port.next_change(p.pin, b.machine().now()); });
    }
};

// The steps and the reference function must describe the same waits in the same order, since only
// the end points are compared.
struct SameEndCase {
    const char* what;
    const char* steps;
    std::function<void(Reference&)> reference;
    const char* image = nullptr;
};

class WaitEnds : public ::testing::TestWithParam<SameEndCase> {};

TEST_P(WaitEnds, WhereAConditionCheckedAtEveryInstructionWould) {
    const SameEndCase& c = GetParam();
    const std::string image = c.image ? c.image : kFirmware;
    Board::Options o;
    o.knob = 1024;
    Board waited(o), reference(o);
    ASSERT_TRUE(waited.load(image));
    ASSERT_TRUE(reference.load(image));
    const Expected<Scenario> sc = parse_scenario(scenario_text(c.steps), "t.yaml");
    ASSERT_TRUE(sc.ok()) << sc.error();
    const ScenarioResult r = run_steps(waited, *sc, {});
    ASSERT_TRUE(r.passed()) << r.failure;
    Reference ref{reference};
    c.reference(ref);
    EXPECT_GT(reference.machine().now(), 0u);
    EXPECT_EQ(waited.machine().now(), reference.machine().now());
    EXPECT_EQ(waited.machine().instructions(), reference.machine().instructions());
}

INSTANTIATE_TEST_SUITE_P(Scenario, WaitEnds,
                         ::testing::Values(
                             // The firmware's set-up switches PA6 to its timer (a GPIO write), then the PWM edges.
                             SameEndCase{"pin_set_up_and_edges",
                                         "- wait-pin: {pin: led0, value: 1}\n- wait-pin: {pin: led0, value: 0}\n",
                                         [](Reference& r) {
                                             r.pin(kLedPins[0], true);
                                             r.pin(kLedPins[0], false);
                                         }},
                             SameEndCase{"pass", "- wait-pass: 3\n",
                                         [](Reference& r) {
                                             // The recorder has to exist before the run starts, or
                                             // it would miss the first passes, and it must live
                                             // through the wait because p refers to its list.
                                             PassRecorder rec(r.b);
                                             const auto& p = rec.passes();
                                             // The list has its third entry before that pass is
                                             // complete, so its size alone would end the wait too
                                             // early. The wait ends once led[4], the last of the
                                             // five values, is there, or once a fourth pass has
                                             // begun, which means the third is over.
                                             r.wait(
                                                 [&p] { return p.size() >= 3 && (p.size() > 3 || p.back().led[4]); });
                                         }},
                             SameEndCase{"serial", "- wait-serial: \"hi\"\n",
                                         [](Reference& r) {
                                             // The reference sees the serial output as it grows,
                                             // and the text is put together anew at each check.
                                             const auto& frames = r.b.serial_received();
                                             r.wait([&frames] {
                                                 std::string text;
                                                 for (const auto& f : frames) text += static_cast<char>(f.data);
                                                 return text.find("hi") != std::string::npos;
                                             });
                                         },
                                         LUMIDRIFT_SERIAL_ECHO_ELF}),
                         [](const auto& info) { return std::string(info.param.what); });

// The board changes the button's pin in a scheduled event, mostly while the core sleeps: the wait
// ends at the edge itself, not where the core next wakes.
TEST(WaitEnds, AtTheButtonsEdgeWhileTheCoreSleeps) {
    const Expected<Scenario> sc =
        parse_scenario(scenario_text("- delay: 1ms\n- click: {hold: 2ms}\n- wait-pin: {pin: PC13, value: 0}\n"
                                     "- wait-pin: {pin: PC13, value: 1}\n"),
                       "t.yaml");
    ASSERT_TRUE(sc.ok()) << sc.error();
    std::vector<Picoseconds> ends;
    RunOptions o;
    o.progress = [&ends](std::size_t, Picoseconds t) { ends.push_back(t); };
    const RunOutcome r = run_scenario(*sc, kFirmware, o);
    ASSERT_TRUE(r.result.passed()) << r.result.failure;
    EXPECT_EQ(ends, (std::vector<Picoseconds>{kPsPerMs, kPsPerMs, kPsPerMs, 3 * kPsPerMs}));
}

struct FailCase {
    const char* what;
    const char* steps;
    const char* message;  // regular expression for the whole message
};

class Failing : public ::testing::TestWithParam<FailCase> {};

TEST_P(Failing, StopsAtTheStepWithTimeLineAndWhatWasSeen) {
    const FailCase& c = GetParam();
    // The extra delay makes sure there is a step after the failing one, so that not running it can
    // be seen.
    const ScenarioResult r = run_text(scenario_text(c.steps) + "- delay: 1ms\n");
    ASSERT_FALSE(r.passed());
    // regex_match needs the whole message to fit, so a message with anything before or after the
    // expected text fails too. That is why dots, parentheses and plus signs meant literally are
    // escaped in the table.
    EXPECT_TRUE(std::regex_match(r.failure, std::regex(c.message))) << r.failure;
    // The failed step counts as run: a row with two steps gets the extra delay as its third, and
    // the result must say 2 of 3.
    EXPECT_EQ(r.steps_run + 1, r.steps_total) << "the steps after a failure do not run";
    EXPECT_EQ(r.groups.back().status, GroupResult::Status::Failed);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, Failing,
    ::testing::Values(
        FailCase{"expect_pin", "- delay: 1ms\n- expect-pin: {pin: ld2, value: 1}\n",
                 "1ms: t\\.yaml:8: expect-pin: expected ld2 = 1, the pin is 0"},
        FailCase{"own_timeout", "- delay: 10ms\n- wait-pin: {pin: ld2, value: 1, timeout: 5ms}\n",
                 "15ms: t\\.yaml:8: wait-pin: timed out after 5ms waiting for ld2 = 1"},
        FailCase{"scenario_timeout", "- delay: 10ms\n- wait-pin: {pin: ld2, value: 1}\n",
                 "200ms: t\\.yaml:8: wait-pin: the scenario's timeout of 200ms ran out waiting for ld2 = 1"},
        FailCase{"delay_past_timeout", "- delay: 150ms\n- delay: 60ms\n",
                 "200ms: t\\.yaml:8: delay: the delay of 60ms goes past the scenario's timeout of 200ms"},
        FailCase{"wait_serial", "- wait-serial: {text: hello, timeout: 20ms}\n",
                 "20ms: t\\.yaml:7: wait-serial: timed out after 20ms waiting for \"hello\" on the serial line"},
        FailCase{"i2c_no_slave", "- i2c-transfer: {address: 0x3c, write: [1]}\n",
                 "[0-9.]+ms: t\\.yaml:7: i2c-transfer: no acknowledge of address 0x3c on I2C1: .*"},
        FailCase{"wait_pass", "- wait-pass: {count: 3, timeout: 3ms}\n",
                 "3ms: t\\.yaml:7: wait-pass: timed out after 3ms waiting for 3 control passes"},
        FailCase{"wait_symbol", "- wait-symbol: {symbol: Error_Handler, timeout: 5ms}\n",
                 "5ms: t\\.yaml:7: wait-symbol: timed out after 5ms waiting for the core to reach Error_Handler "
                 "\\(0x080[0-9a-f]{5}\\)"},
        // The window: one 32 us PWM period from the update that follows the pass.
        FailCase{"expect_duty", "- wait-pass: 1\n- expect-duty: {pin: led0, value: 50%}\n",
                 "([0-9.]+)ms: t\\.yaml:8: expect-duty: expected the duty of led0 50% ± 0\\.1%, measured 24\\.61% "
                 "over ([0-9.]+)ms-\\1ms"},
        FailCase{"expect_duty_counts", "- wait-pass: 1\n- expect-duty: {pin: led1, value: 41, tolerance: 0.5}\n",
                 "[0-9.]+ms: t\\.yaml:8: expect-duty: expected the duty of led1 41 counts ± 0\\.5 counts, measured "
                 "40\\.00 counts \\(15\\.62%\\) over [0-9.]+ms-[0-9.]+ms"},
        FailCase{"expect_duty_not_pwm", "- expect-duty: {pin: ld2, value: 0%}\n",
                 "0ms: t\\.yaml:7: expect-duty: ld2 is no PWM output: give a window to measure its duty over"},
        FailCase{"expect_frequency", "- wait-pass: 1\n- expect-frequency: {pin: led0, value: 10kHz}\n",
                 "[0-9.]+ms: t\\.yaml:8: expect-frequency: expected the frequency of led0 10kHz ± 10Hz, measured "
                 "31\\.25kHz from 3[12] rising edges over [0-9.]+ms-[0-9.]+ms"},
        FailCase{"expect_frequency_still", "- expect-frequency: {pin: ld2, value: 1kHz}\n",
                 "1ms: t\\.yaml:7: expect-frequency: expected the frequency of ld2 1kHz ± 1Hz, measured no period "
                 "\\(0 rising edges\\) over 0ms-1ms"},
        FailCase{"expect_pass", "- wait-pass: 1\n- expect-pass: {led0: 64, \"led1 + led3\": 140}\n",
                 "[0-9.]+ms: t\\.yaml:8: expect-pass: led0: expected == 64, seen 63 \\(pass at [0-9.]+ms, sample "
                 "1024, stored 63 40 50 100 192\\)"},
        FailCase{"expect_pass_none", "- expect-pass: {led0: 0}\n",
                 "0ms: t\\.yaml:7: expect-pass: expected a control pass, but none has stored its five values yet"},
        FailCase{"expect_register", "- wait-pass: 1\n- expect-register: {register: TIM3.CCR1, value: 64}\n",
                 "[0-9.]+ms: t\\.yaml:8: expect-register: expected TIM3\\.CCR1 == 64, read 63 \\(0x0000003f\\)"},
        FailCase{"register_field_unknown", "- expect-register: {register: RCC.CFGR.FOO, value: 0}\n",
                 "0ms: t\\.yaml:7: expect-register: RCC\\.CFGR has no field FOO; fields: .*SWS.*"},
        FailCase{"register_unknown", "- expect-register: {register: TIM1.CCR9, value: 0}\n",
                 "0ms: t\\.yaml:7: expect-register: TIM1 has no register CCR9; registers: .*CCR1.*"},
        FailCase{"block_unknown", "- expect-register: {register: TIM9.CR1, value: 0}\n",
                 "0ms: t\\.yaml:7: expect-register: no block TIM9 on this chip; blocks: .*TIM1.*"},
        FailCase{"block_not_modelled", "- expect-register: {register: CAN1.MCR, value: 0}\n",
                 "0ms: t\\.yaml:7: expect-register: CAN1 is a block the simulator does not model: it has no "
                 "registers to compare"},
        FailCase{"expect_symbol", "- delay: 3500us\n- expect-symbol: {symbol: uwTick, value: \">= 10\"}\n",
                 "3\\.5ms: t\\.yaml:8: expect-symbol: expected uwTick >= 10, read 3 \\(0x00000003, 4 bytes at "
                 "0x2000[0-9a-f]{4}\\)"},
        FailCase{"symbol_unknown", "- expect-symbol: {symbol: nope, value: 0}\n",
                 "0ms: t\\.yaml:7: expect-symbol: the image has no symbol 'nope'"},
        FailCase{"expect_memory", "- expect-memory: {address: 0x30000000, value: 0}\n",
                 "0ms: t\\.yaml:7: expect-memory: cannot read 4 bytes at 0x30000000: no memory there"},
        FailCase{"expect_diagnostic", "- expect-diagnostic: {contains: PLL}\n",
                 "0ms: t\\.yaml:7: expect-diagnostic: expected a diagnostic containing \"PLL\", none among the 0 "
                 "reported"},
        FailCase{"expect_fault", "- delay: 1ms\n- expect-fault:\n",
                 "1ms: t\\.yaml:8: expect-fault: expected the core in a fault handler, it is at PC 0x080[0-9a-f]{5}.*"},
        FailCase{"expect_lockup", "- expect-lockup:\n",
                 "0ms: t\\.yaml:7: expect-lockup: expected the core locked up, it runs at PC 0x080[0-9a-f]{5}.*"},
        FailCase{"exception_count", "- delay: 5500us\n- expect-exception-count: {exception: SysTick, value: 0}\n",
                 "5\\.5ms: t\\.yaml:8: expect-exception-count: expected SysTick taken == 0 times, taken 5"}),
    [](const auto& info) { return std::string(info.param.what); });

// A duty check listens to the pins over its window alone. What it measures must be what a
// listener on the pin stream for the whole run sees over the same window: at 0 % and 100 %, in
// between, and across a compare store of the next pass.
struct DutyCase {
    // The pin appears twice, as a scenario names it and as port and number for filtering the
    // stream; both must mean the same pin. The bounds are wide on purpose, as the exact value
    // comes from the stream.
    const char* what;
    const char* pin;
    BoardPin at;
    int knob, knob_then;  // before the window and at its start
    double low, high;     // where the stream's value lies (% of the window)
};

class DutyAsTheStreamSees : public ::testing::TestWithParam<DutyCase> {};

TEST_P(DutyAsTheStreamSees, SameValue) {
    const DutyCase& c = GetParam();
    const std::string board = "  knob: " + std::to_string(c.knob) + "\n";
    const std::string before =
        "- delay: 5ms\n- set-control: {part: knob, sample: " + std::to_string(c.knob_then) + "}\n";
    constexpr Picoseconds kFrom = 5 * kPsPerMs, kWindow = 3 * kPsPerMs;

    // The stream from power-on, the window's levels out of it.
    const Expected<Scenario> plain = parse_scenario(scenario_text(before + "- delay: 3ms\n", board), "t.yaml");
    ASSERT_TRUE(plain.ok()) << plain.error();
    std::vector<std::pair<Picoseconds, bool>> edges;
    bool level_at_from = false, level = false;
    RunOptions o;
    Subscription listening;
    o.on_loaded = [&](Board& b) {
        listening = b.on_pin_change([&](Picoseconds t, char port, unsigned pin, bool l) {
            if (port != c.at.port || pin != c.at.pin) return;
            if (t <= kFrom) level_at_from = l;
            if (t > kFrom) edges.emplace_back(t, l);
            level = l;
        });
    };
    ASSERT_TRUE(run_scenario(*plain, kFirmware, o).result.passed());
    Picoseconds high = 0, t = kFrom;
    bool l = level_at_from;
    for (auto [at, to] : edges) {
        if (at >= kFrom + kWindow) break;
        if (l) high += at - t;
        t = at;
        l = to;
    }
    if (l) high += kFrom + kWindow - t;
    const double percent = 100.0 * static_cast<double>(high) / static_cast<double>(kWindow);
    EXPECT_GE(percent, c.low);
    EXPECT_LE(percent, c.high);

    char check[160];
    std::snprintf(check, sizeof check, "- expect-duty: {pin: %s, value: %.6f%%, window: 3ms, tolerance: 0.0001%%}\n",
                  c.pin, percent);
    const ScenarioResult r = run_text(scenario_text(before + check, board));
    EXPECT_TRUE(r.passed()) << r.failure << " (the stream saw " << percent << "%)";
}

// The window is 93.75 periods long, so the quarter case gives not exactly 24.61% but a value that
// depends on where the window starts, between 24 and 25. led4 at knob 0 is 255 of 256 counts,
// 99.61%. In the last case the duty goes from 24.6% to 74.6% at a pass inside the window, so the
// mean lies between the two.
INSTANTIATE_TEST_SUITE_P(Windows, DutyAsTheStreamSees,
                         ::testing::Values(DutyCase{"zero", "led0", kLedPins[0], 0, 0, 0, 0},
                                           DutyCase{"quarter", "led0", kLedPins[0], 1024, 1024, 24, 25},
                                           DutyCase{"nearly_full", "led4", kLedPins[4], 0, 0, 99.5, 99.7},
                                           DutyCase{"full", "usart_tx", {'A', 2}, 1024, 1024, 100, 100},
                                           // From 63 to 191 of 256 at the pass inside the window.
                                           DutyCase{"compare_change", "led0", kLedPins[0], 1024, 3072, 25, 74}),
                         [](const auto& info) { return std::string(info.param.what); });

// A library caller may give times the files cannot: a wait to the end of time waits, it does not
// wrap round and give up at once.
TEST(Time, WaitsToTheEndOfTimeDoNotWrap) {
    Expected<Scenario> sc =
        parse_scenario(scenario_text("- wait-pass: 1\n- wait-pin: {pin: led0, value: 1}\n"), "t.yaml");
    ASSERT_TRUE(sc.ok()) << sc.error();
    sc->timeout = kTimeMax;
    std::get<WaitPass>(sc->steps[0].action).timeout = kTimeMax;
    std::get<WaitPin>(sc->steps[1].action).timeout = kTimeMax - 1;
    const RunOutcome r = run_scenario(*sc, kFirmware);
    EXPECT_TRUE(r.result.passed()) << r.result.failure;
    EXPECT_LT(r.result.end, 10 * kPsPerMs);
}

// What a step gives the board stays with the board: a caller that runs it on after the steps, or
// resets it, still sees the click's release.
TEST(Button, PressesOutliveTheStepsAndAReset) {
    for (const bool reset : {false, true}) {
        Board board;
        ASSERT_TRUE(board.load(kFirmware));
        const Expected<Scenario> sc =
            parse_scenario(scenario_text("- delay: 5ms\n- click: {hold: 10ms, bounce: 1}\n"), "t.yaml");
        ASSERT_TRUE(sc.ok()) << sc.error();
        {
            const ScenarioResult r = run_steps(board, *sc);
            ASSERT_TRUE(r.passed()) << r.failure;
        }
        EXPECT_EQ(board.button_transitions().size(), 6u) << "three edges as it closes, three as it opens";
        if (reset) board.reset();
        std::vector<std::pair<Picoseconds, bool>> seen;
        const Subscription listening417 = board.on_pin_change([&](Picoseconds t, char port, unsigned pin, bool level) {
            if (port == kButtonPin.port && pin == kButtonPin.pin) seen.emplace_back(t, level);
        });
        ASSERT_EQ(board.run_for(20 * kPsPerMs).reason, RunStop::TimeReached);
        ASSERT_FALSE(seen.empty()) << "reset " << reset;
        EXPECT_EQ(seen.back(), std::pair(15 * kPsPerMs + 400 * kPsPerUs, true)) << "reset " << reset;
        // EXTI15_10 takes the rising edges: one of the closing bounce, two as the contact opens.
        EXPECT_EQ(board.machine().exception_count(exc::irq(40)), 3u) << "reset " << reset;
    }
}

// A failure ends its group: the steps after it in the group are not run, the next group is, on
// the board as the failure left it. The message points at the failing step's own line.
TEST(Groups, AFailureEndsItsGroupAndTheNextGroupRuns) {
    const ScenarioResult r =
        run_text(scenario_text("- delay: 1ms\n- name: first\n  delay: 1ms\n- delay: 1ms\n"
                               "- name: second\n  expect-pin: {pin: ld2, value: 1}\n- delay: 5ms\n"
                               "- name: third\n  delay: 1ms\n- expect-pin: {pin: ld2, value: 1}\n"
                               "- name: fourth\n  expect-pin: {pin: ld2, value: 0}\n"));
    ASSERT_EQ(r.groups.size(), 5u);
    using S = GroupResult::Status;
    const struct {
        const char* name;
        S status;
        unsigned line, steps;
    } expected[] = {{"start", S::Passed, 7, 1},
                    {"first", S::Passed, 8, 2},
                    {"second", S::Failed, 11, 2},
                    {"third", S::Failed, 14, 2},
                    {"fourth", S::Passed, 17, 1}};
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(r.groups[i].name, expected[i].name);
        EXPECT_EQ(r.groups[i].status, expected[i].status) << expected[i].name;
        EXPECT_EQ(r.groups[i].pos.line, expected[i].line) << expected[i].name;
        EXPECT_EQ(r.groups[i].steps, expected[i].steps) << expected[i].name;
    }
    EXPECT_EQ(r.groups[1].end - r.groups[1].start, 2 * kPsPerMs);
    EXPECT_EQ(r.groups[2].step, "expect-pin");
    EXPECT_EQ(r.groups[2].end - r.groups[2].start, 0u) << "the delay after the failure does not run";
    EXPECT_EQ(r.steps_run, 7u);
    EXPECT_EQ(r.end, 4 * kPsPerMs);
    EXPECT_EQ(r.failures, (std::vector<std::string>{"3ms: t.yaml:12: expect-pin: expected ld2 = 1, the pin is 0",
                                                    "4ms: t.yaml:16: expect-pin: expected ld2 = 1, the pin is 0"}));
    EXPECT_EQ(r.failure, r.failures[0]);
}

// Holds the whole file and not just its steps, because some rows have the mistake in the header or
// are no mapping at all.
struct BadFile {
    const char* what;
    const char* text;
    const char* error;  // regular expression for the whole message
};

class BadFiles : public ::testing::TestWithParam<BadFile> {};

TEST_P(BadFiles, NameLineColumnAndWhatWasExpected) {
    const Expected<Scenario> r = parse_scenario(GetParam().text, "t.yaml");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(std::regex_match(r.error(), std::regex(GetParam().error))) << r.error();
}

#define HEAD "name: t\nversion: 1\ntimeout: 1s\nsteps:\n"
INSTANTIATE_TEST_SUITE_P(
    Parse, BadFiles,
    ::testing::Values(
        BadFile{"unknown_top_key", HEAD "  - delay: 1ms\ncolour: red\n",
                "t\\.yaml:6:1: unknown key 'colour' in a scenario; expected name, version, .*"},
        BadFile{"unknown_step", HEAD "  - wiat-pass: 1\n",
                "t\\.yaml:5:5: unknown step 'wiat-pass'; expected one of .*wait-pass.*"},
        BadFile{"unknown_step_key", HEAD "  - wait-pin: {pin: ld2, value: 1, timout: 5ms}\n",
                "t\\.yaml:5:36: unknown key 'timout' in wait-pin; expected pin, value, timeout"},
        BadFile{"i2c_expect_count", HEAD "  - i2c-transfer: {address: 0x3c, read: 2, expect: [1]}\n",
                "t\\.yaml:5:.*expect lists 1 bytes but read asks for 2; give as many as are read"},
        BadFile{"i2c_byte", HEAD "  - i2c-transfer: {address: 0x3c, write: [256]}\n", "t\\.yaml:5:.*byte.*"},
        BadFile{"i2c_nothing", HEAD "  - i2c-transfer: {address: 0x3c}\n",
                "t\\.yaml:5:.*needs bytes to write, to read, or both.*"},
        BadFile{"steps_not_a_list", "name: t\nversion: 1\ntimeout: 1s\nsteps: 5\n",
                "t\\.yaml:4:8: expected a list of steps, found '5'"},
        BadFile{"delay_wrong_type", HEAD "  - delay: [1, 2]\n", "t\\.yaml:5:12: expected a delay, found a list"},
        BadFile{"bad_time", HEAD "  - delay: 10 ms\n",
                "t\\.yaml:5:12: '10 ms' is not a delay; write a number and a unit \\(ns, us, ms, s\\), e\\.g\\. 10ms"},
        BadFile{"version_2", "name: t\nversion: 2\ntimeout: 1s\nsteps: []\n",
                "t\\.yaml:2:10: version 2 is not supported; this simulator reads version 1"},
        BadFile{"no_timeout", "name: t\nversion: 1\nsteps: []\n", "t\\.yaml:1:1: a scenario needs 'timeout'"},
        BadFile{"zero_timeout", "name: t\nversion: 1\ntimeout: 0ms\nsteps: []\n",
                "t\\.yaml:3:10: the scenario's timeout must be longer than 0"},
        BadFile{"not_yaml", HEAD "  - delay: [1ms\n", "t\\.yaml:6:1: not valid YAML: .*"},
        BadFile{"two_actions", HEAD "  - delay: 1ms\n    wait-pass: 1\n",
                "t\\.yaml:6:5: one action per step: 'delay' and 'wait-pass' are both here"},
        BadFile{"no_action", HEAD "  - name: lonely\n", "t\\.yaml:5:5: a step needs an action; expected one of .*"},
        BadFile{"bad_pin", HEAD "  - expect-pin: {pin: led5, value: 1}\n",
                "t\\.yaml:5:23: unknown pin 'led5'; expected led0\\.\\.led4, .*"},
        BadFile{"bad_duty", HEAD "  - expect-duty: {pin: led0, value: 120%}\n",
                "t\\.yaml:5:37: '120%' is not a duty; expected a percentage such as 24\\.6% or a compare count .*"},
        BadFile{"tolerance_unit", HEAD "  - expect-duty: {pin: led0, value: 20%, tolerance: 2}\n",
                "t\\.yaml:5:53: give the tolerance in the value's unit \\(%\\)"},
        BadFile{"bad_comparison", HEAD "  - expect-symbol: {symbol: uwTick, value: \">= x\"}\n",
                "t\\.yaml:5:44: '>= x' is not a value; expected a whole number, or a comparison in quotes .*"},
        BadFile{"bad_register", HEAD "  - expect-register: {register: CCR1, value: 1}\n",
                "t\\.yaml:5:33: 'CCR1' is not a register; expected BLOCK\\.REGISTER or BLOCK\\.REGISTER\\.FIELD, .*"},
        BadFile{"bad_pass_key", HEAD "  - expect-pass: {led7: 1}\n",
                "t\\.yaml:5:19: unknown value 'led7' in expect-pass; expected led0\\.\\.led4, sample, .*"},
        BadFile{"bad_fault", HEAD "  - inject-fault: adc-on-fire\n",
                "t\\.yaml:5:19: unknown fault 'adc-on-fire'; expected pll-never-locks, .*"},
        BadFile{"bad_exception", HEAD "  - expect-exception-count: {exception: Tick, value: 1}\n",
                "t\\.yaml:5:41: unknown exception 'Tick'; expected NMI, HardFault, .*"},
        BadFile{"knob_two_values", HEAD "  - set-control: {part: knob, sample: 1, position: 0.5}\n",
                "t\\.yaml:5:18: set-control needs exactly one of position \\(0\\.0-1\\.0\\), sample \\(0-4095\\), "
                "voltage \\(0-3\\.3\\)"},
        BadFile{"knob_position_range", HEAD "  - set-control: {part: knob, position: 1.5}\n",
                "t\\.yaml:5:41: '1\\.5' is not a position; expected 0\\.0-1\\.0"},
        BadFile{"board_knob", "name: t\nversion: 1\ntimeout: 1s\nboard:\n  knob: 5000\nsteps: []\n",
                "t\\.yaml:5:9: .*4095.*"},
        BadFile{"not_a_mapping", "- delay: 1ms\n", "t\\.yaml:1:1: expected a scenario \\(a mapping with name, .*"},
        // A key given twice: a YAML reader keeps one of the two, and which one differs.
        BadFile{"top_key_twice", HEAD "  - delay: 1ms\ntimeout: 5ms\n",
                "t\\.yaml:6:1: 'timeout' is given twice \\(first on line 3\\); give each key once"},
        BadFile{"steps_twice", HEAD "  - delay: 1ms\nsteps:\n  - expect-pin: {pin: ld2, value: 1}\n",
                "t\\.yaml:6:1: 'steps' is given twice \\(first on line 4\\); give each key once"},
        BadFile{"step_key_twice", HEAD "  - wait-pin: {pin: ld2, value: 1, value: 0}\n",
                "t\\.yaml:5:36: 'value' is given twice \\(first on line 5\\); give each key once"},
        BadFile{"name_twice", HEAD "  - name: a\n    name: b\n    delay: 1ms\n",
                "t\\.yaml:6:5: 'name' is given twice \\(first on line 5\\); give each key once"},
        BadFile{"pass_key_twice", HEAD "  - expect-pass: {led0: 1, led0: 2}\n",
                "t\\.yaml:5:28: 'led0' is given twice \\(first on line 5\\); give each key once"},
        BadFile{"board_key_twice", "name: t\nversion: 1\ntimeout: 1s\nboard:\n  knob: 1\n  knob: 2\nsteps: []\n",
                "t\\.yaml:6:3: 'knob' is given twice \\(first on line 5\\); give each key once"},
        // What follows the document would not be read.
        BadFile{"second_document", HEAD "  - delay: 1ms\n---\nname: u\n",
                "t\\.yaml:7:1: a second document; a scenario file holds one scenario, .*"},
        BadFile{"junk_after_end", HEAD "  - delay: 1ms\n...\nexpect-pin: {pin: ld2, value: 1}\n",
                "t\\.yaml:7:1: a second document; .*"},
        BadFile{"empty_second_document", HEAD "  - delay: 1ms\n---\n", "t\\.yaml:7:1: a second document; .*"},
        // Times beyond the latest board time, as everywhere else, instead of wrapping round.
        BadFile{"timeout_beyond_time", "name: t\nversion: 1\ntimeout: 18446744073709551615ps\nsteps: []\n",
                "t\\.yaml:3:10: '18446744073709551615ps' is longer than 8640000s \\(100 days\\), the latest board "
                "time the simulator runs to; give a shorter time"},
        BadFile{"step_timeout_beyond_time", HEAD "  - wait-pass: {timeout: 8640001s}\n",
                "t\\.yaml:5:26: '8640001s' is longer than 8640000s \\(100 days\\).*"},
        BadFile{"voltage_range", HEAD "  - set-control: {part: knob, voltage: 3.4V}\n",
                "t\\.yaml:5:40: '3\\.4V' is not a voltage; expected 0-3\\.3, e\\.g\\. 1\\.65V"},
        BadFile{"position_exponent", HEAD "  - set-control: {part: knob, position: 1e-1}\n",
                "t\\.yaml:5:41: '1e-1' is not a position; expected 0\\.0-1\\.0"},
        // The button is one contact.
        BadFile{"release_unpressed", HEAD "  - delay: 1ms\n  - release:\n",
                "t\\.yaml:6:5: release without a press before it; add a press step first"},
        BadFile{"press_pressed", HEAD "  - press:\n  - delay: 1ms\n  - click: {hold: 1ms}\n",
                "t\\.yaml:7:5: click while the button is still held by the press on line 5; release it first"}),
    [](const auto& info) { return std::string(info.param.what); });
#undef HEAD

}  // namespace
}  // namespace lumidrift::sim::scenario
