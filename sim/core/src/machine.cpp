#include "lumidrift/sim/core/machine.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>

#include "bus.hpp"
#include "cpu.hpp"
#include "exception_entry.hpp"
#include "idle_skip.hpp"
#include "lumidrift/sim/core/core_blocks.hpp"
#include "lumidrift/sim/core/debug_blocks.hpp"
#include "lumidrift/sim/core/elf_image.hpp"
#include "lumidrift/sim/core/monitor.hpp"
#include "lumidrift/sim/core/rtt.hpp"
#include "lumidrift/sim/core/scb_registers.hpp"
#include "lumidrift/sim/core/semihosting.hpp"
#include "lumidrift/sim/core/trace_blocks.hpp"
#include "lumidrift/sim/files.hpp"
#include "lumidrift/sim/hex.hpp"
#include "lumidrift/sim/register_names.hpp"
#include "run_loop.hpp"
#include "run_state.hpp"

namespace lumidrift::sim {

namespace {

// Cost models, written down here for reports; the numbers are thumb/timing.hpp's.
constexpr std::string_view kChipCostModel =
    "Cortex-M3 instruction timing (loads/stores 2, pipelined 1; LDM/STM/PUSH/POP 1+N; taken branches 1+P; "
    "MUL 1, MLA 2, long multiplies 3-7 and divides 2-12 by their operands; IT folded); flash fetches by 64-bit "
    "lines with FLASH_ACR.LATENCY wait states and the prefetch buffer; flash data reads wait LATENCY; APB "
    "accesses wait the bridge; exception entry 12, tail-chain 6, return 10 cycles; ignores bus contention "
    "with DMA; WFI sleeps until the next event";
constexpr std::string_view kSimpleCostModel =
    "1 HCLK cycle per instruction; exception entry 12 cycles; ignores flash wait states, branch refills, "
    "multi-cycle loads/stores/LDM/STM/multiplies, divide time, exception return time, bus contention; "
    "WFI sleeps until the next event";
static_assert(ExceptionEntry::kEntryCycles == 12, "the cost model's text names the entry cycles");

constexpr thumb::timing::Mode executor_mode(Timing t) {
    return t == Timing::Chip ? thumb::timing::Mode::Chip : thumb::timing::Mode::Simple;
}

}  // namespace

std::string_view to_string(RunStop s) {
    switch (s) {
        case RunStop::TimeReached:
            return "time reached";
        case RunStop::AddressReached:
            return "address reached";
        case RunStop::Predicate:
            return "predicate true";
        case RunStop::ExceptionCount:
            return "exception count reached";
        case RunStop::Breakpoint:
            return "breakpoint";
        case RunStop::Watchpoint:
            return "watchpoint";
        case RunStop::InstructionBudget:
            return "instruction budget used up";
        case RunStop::Lockup:
            return "lockup";
        case RunStop::NoImage:
            return "no image loaded";
        case RunStop::Strict:
            return "strict run stopped at a diagnostic";
        case RunStop::Error:
            return "error";
        case RunStop::Asleep:
            return "asleep with nothing to wake it";
        case RunStop::Exited:
            return "the firmware exited";
    }
    return "?";
}

// The parts of the core and what ties them together: the image, its symbols and the core blocks.
struct Machine::Impl {
    Impl(Machine& m, MachineOptions o) : self(m), options(o), loop(m, cpu, bus, run, sched, exc, entry, idle) {
        idle.enabled = o.fast_idle;
        run.strict = o.strict;
        cpu.exec.set_timing(executor_mode(o.timing));
    }

    Machine& self;
    MachineOptions options;
    Cpu cpu{bus};  // the bus is made below; the CPU keeps only its address until it runs
    Scheduler sched;
    ClockTree clocks;
    Diagnostics diag;
    ExceptionState exc;
    RunState run{cpu, sched};
    Bus bus{run, sched, options};
    IdleLoopDetector idle{cpu, bus, run};
    ExceptionEntry entry{cpu, bus, run, exc, sched, diag, idle};
    RunLoop loop;

    Nvic* nvic = nullptr;
    Scb* scb = nullptr;
    SysTick* systick = nullptr;
    CoreDebug* core_debug = nullptr;
    Itm* itm = nullptr;
    Tpiu* tpiu = nullptr;
    std::vector<Machine::SwoListener> swo_listeners;
    // The NVIC is created with the context; until then the context's interrupt input is never used.
    struct NullIrq final : InterruptController {
        void set_irq_level(unsigned, bool) override {}
        void pulse_irq(unsigned) override {}
        void send_event() override {}
    } placeholder_irq;

    std::optional<ElfImage> image;
    std::map<std::string, ElfSymbol, std::less<>> symbols;
    std::vector<const ElfSymbol*> by_address;
    std::unique_ptr<Semihosting> semihost;
    std::unique_ptr<RttHost> rtt;
    bool semihost_off_reported = false;
    DebugHaltListener* halt_listener = nullptr;
    Subscription strict_listener;                  // the strict run's stop on a diagnostic
    bool reset_requested = false;                  // AIRCR.SYSRESETREQ written, the reset not yet done
    ResetKind requested_kind = ResetKind::System;  // of that reset

    void open() {
        bus.map_memory(cpu);
        loop.install_hooks();
        loop.set_diagnostics(&diag);
        loop.on_system_reset = [this] { core_reset(requested_kind); };
        exc.on_change = [this] { run.slow |= kIrqCheck; };
        diag.set_locator([this](Diagnostic& d) {
            if (!d.pc) d.pc = run.cur_pc;
            if (d.symbol.empty())
                if (auto s = self.symbol_at(*d.pc)) d.symbol = *s;
        });
        strict_listener = diag.add_listener([this](const Diagnostic& d) {
            if (!run.strict || !stops_strict_run(d.kind) || run.strict_stop) return;
            run.strict_stop =
                std::string(to_string(d.kind)) + " " + d.block + (d.reg.empty() ? "" : " " + d.reg) + ": " + d.message;
            run.request_stop(RunStop::Strict);
        });
        clocks.subscribe([this](const Clocks&, const Clocks& after) {
            if (after.hclk != 0) run.clock.period = period_ps(after.hclk);
            set_bridges(after);
        });
        const PeripheralContext ctx = context();
        auto st = std::make_unique<SysTick>(ctx, exc);
        auto nv = std::make_unique<Nvic>(ctx, exc);
        auto sc = std::make_unique<Scb>(ctx, exc);
        systick = st.get();
        nvic = nv.get();
        scb = sc.get();
        scb->on_system_reset = [this] { request_reset(ResetKind::System); };
        scb->on_ccr_change = [this](std::uint32_t ccr) { loop.set_traps(ccr); };
        entry.set_scb(*scb);
        bus.attach(std::move(st));
        bus.attach(std::move(nv));
        bus.attach(std::move(sc));
        auto dwt = std::make_unique<Dwt>(ctx, [this] { return run.clock.cycles + run.clock.owed; });
        auto debug = std::make_unique<CoreDebug>(ctx, *dwt);
        core_debug = debug.get();
        loop.on_bkpt = [this](std::uint32_t pc) { return on_bkpt(pc); };
        bus.attach(std::move(dwt));
        bus.attach(std::move(debug));
        bus.attach(std::make_unique<ScsControl>(ctx));
        bus.attach(std::make_unique<Stir>(ctx, exc));
        bus.attach(std::make_unique<AbsentMpu>(ctx));
        bus.attach(std::make_unique<Dbgmcu>(ctx));
        constexpr std::uint32_t kControlNpriv = 1;
        auto it = std::make_unique<Itm>(
            ctx, [this] { return core_debug->trace_enabled(); },
            [this] { return exc.current() != 0 || !(cpu.state.control & kControlNpriv); });
        auto tp = std::make_unique<Tpiu>(ctx);
        itm = it.get();
        tpiu = tp.get();
        itm->add_packet_listener([this](std::span<const std::uint8_t> packet) {
            if (tpiu->swo())
                for (auto& l : swo_listeners) l(packet);
        });
        bus.attach(std::move(it));
        bus.attach(std::move(tp));
        for (auto& layout : unmodelled_core_blocks())
            bus.attach(std::make_unique<PlaceholderBlock>(std::move(layout), ctx));
    }

    void request_reset(ResetKind kind) {
        reset_requested = true;
        requested_kind = kind;
        run.request_stop(LoopEvent::Reset);
    }

    // A BKPT is a debug event: with halting debug enabled it halts the core for the debugger
    // (DFSR.BKPT); without, it escalates to HardFault. A BKPT 0xAB is a semihosting call, served
    // when semihosting is on, as a probe serving them would.
    BkptAction on_bkpt(std::uint32_t pc) {
        static constexpr std::uint16_t kSemihostingCall = 0xBEAB;  // BKPT 0xAB
        if (bus.halfword_at(pc) == kSemihostingCall) {
            if (semihost) return semihost->serve() ? BkptAction::Resume : BkptAction::End;
            if (!semihost_off_reported) {
                semihost_off_reported = true;
                diag.report(Diagnostic{Diagnostic::Kind::Info, run.clock.now, "CPU",
                                       "BKPT 0xAB is a semihosting call, and semihosting is off: it is taken as on a "
                                       "chip with no debugger serving it. Run with --semihosting to serve it"});
            }
        }
        if (!core_debug->halting_debug()) return BkptAction::Escalate;
        scb->record_debug_event(scb::kDfsrBkpt.mask());
        return BkptAction::Halt;
    }

    PeripheralContext context() {
        // The cast gives both arms of the conditional the same type, the common base class.
        InterruptController* irq = nvic ? static_cast<InterruptController*>(nvic) : &placeholder_irq;
        return PeripheralContext{sched, clocks, *irq, diag};
    }

    // An APB access waits one PCLK cycle in the bridge: the bus's prescaler, in HCLK cycles.
    void set_bridges(const Clocks& c) {
        auto ratio = [&c](std::uint32_t pclk) { return pclk != 0 && c.hclk > pclk ? c.hclk / pclk : 1u; };
        cpu.exec.set_bridges(ratio(c.pclk1), ratio(c.pclk2));
    }

    void power_on_reset() {
        sched = Scheduler{};
        run.clock.reset();
        run.engine_starts = run.exceptions = run.mmio_accesses = 0;
        bus.clear_writes();
        entry.clear_log();
        diag.clear();
        clocks.set(Clocks{});
        run.clock.period = period_ps(clocks.get().hclk);
        set_bridges(clocks.get());
        bus.load_memory(image ? &*image : nullptr, false);
        if (semihost) semihost->reset();
        semihost_off_reported = false;
        core_reset(ResetKind::PowerOn);
    }

    // Core and blocks back to their reset state, time going on (power-on reset also zeroes time).
    void core_reset(ResetKind kind) {
        reset_requested = false;
        requested_kind = ResetKind::System;
        entry.clear_lockup();
        run.fault.reset();
        run.strict_stop.reset();
        run.asleep = false;
        run.deep_asleep = false;
        run.waits_for_event = false;
        // Events of the blocks' old state go; the blocks post new ones from their reset.
        Scheduler fresh;
        fresh.set_now(run.clock.now);
        sched = std::move(fresh);
        exc.reset();
        for (auto& b : bus.blocks()) b->reset_as(kind);
        if (rtt) rtt->arm();  // the probe goes on looking
        run.refresh_events();
        entry.take_reset();
        idle.reset();
        run.slow |= kIrqCheck;
    }

    // A write from outside a run (a debugger's) of AIRCR.SYSRESETREQ resets the core at once, as
    // on the chip (OpenOCD's `reset` uses it); during a run the request is taken between slices.
    void after_debugger_write() {
        if (!reset_requested) return;
        run.why = std::monostate{};
        run.stopping = false;
        core_reset(ResetKind::System);
    }

    RunResult run_with(const RunLimits& limits) {
        if (!image) return RunResult{RunStop::NoImage, run.clock.now, 0, 0, "no image loaded; load an ELF file first"};
        if (semihost && semihost->exit())
            return RunResult{RunStop::Exited, run.clock.now, cpu.pc(), 0, semihost->exit()->describe(),
                             semihost->exit()};
        RunResult r = loop.run(limits);
        if (r.reason == RunStop::Exited) {
            r.message = semihost->exit()->describe();
            r.exit = semihost->exit();
        }
        return r;
    }
};

// --- Machine --------------------------------------------------------------------------------------

Machine::Machine(MachineOptions options) : impl_(std::make_unique<Impl>(*this, options)) {
    // Order matters: open() attaches the blocks that the reset then brings to their initial state.
    impl_->open();
    impl_->power_on_reset();
}

// Defined here because unique_ptr can destroy an Impl only where the type is complete.
Machine::~Machine() = default;

Expected<> Machine::load_elf(const std::string& path) {
    const auto bytes = read_input_file(path, kMaxImageBytes);
    if (!bytes) return Error{"cannot open " + path + ": " + bytes.error()};
    Expected<> r = load_elf_bytes({reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()});
    if (!r) return Error{path + ": " + r.error()};
    return r;
}

Expected<> Machine::load_elf_bytes(std::span<const std::uint8_t> bytes) {
    static constexpr MemoryRegion kRegions[] = {{kFlashBase, kFlashSize, "flash", true},
                                                {kSramBase, kSramSize, "SRAM", false}};
    Expected<ElfImage> parsed = parse_elf(bytes, kRegions);
    if (!parsed) return Error{parsed.error()};
    impl_->image = std::move(*parsed);
    impl_->symbols.clear();
    impl_->by_address.clear();
    for (const auto& s : impl_->image->symbols) impl_->symbols.emplace(s.name, s);
    for (const auto& [name, s] : impl_->symbols) impl_->by_address.push_back(&s);
    std::sort(impl_->by_address.begin(), impl_->by_address.end(),
              [](const ElfSymbol* a, const ElfSymbol* b) { return a->value < b->value; });
    impl_->bus.load_memory(&*impl_->image, true);
    reset();
    return {};
}

bool Machine::has_image() const { return impl_->image.has_value(); }

// This is the power-on reset: memory is loaded again, and time, counters, logs and diagnostics
// start afresh. A reset the firmware asks for goes through core_reset alone and keeps them.
void Machine::reset() { impl_->power_on_reset(); }

Peripheral& Machine::attach(std::unique_ptr<Peripheral> block) { return impl_->bus.attach(std::move(block)); }
PeripheralContext Machine::context() { return impl_->context(); }
Scheduler& Machine::scheduler() { return impl_->sched; }
ClockTree& Machine::clocks() { return impl_->clocks; }
Diagnostics& Machine::diagnostics() { return impl_->diag; }
InterruptController& Machine::nvic() { return *impl_->nvic; }

Peripheral* Machine::find_block(std::string_view name) {
    for (auto& b : impl_->bus.blocks())
        if (b->name() == name) return b.get();
    return nullptr;
}
const Peripheral* Machine::find_block(std::string_view name) const {
    for (auto& b : impl_->bus.blocks())
        if (b->name() == name) return b.get();
    return nullptr;
}
std::vector<Peripheral*> Machine::blocks() {
    std::vector<Peripheral*> out;
    for (auto& b : impl_->bus.blocks()) out.push_back(b.get());
    return out;
}
std::optional<std::uint32_t> Machine::read_register(std::string_view block, std::string_view reg) const {
    const Peripheral* b = find_block(block);
    return b ? peek_register(*b, reg) : std::nullopt;
}

void Machine::request_stop() { impl_->loop.request_stop(); }

void Machine::request_reset(ResetKind kind) { impl_->request_reset(kind); }

RunResult Machine::run_for(Picoseconds duration) {
    RunLimits l;
    l.duration = duration;
    return impl_->run_with(l);
}
RunResult Machine::run_until_address(std::uint32_t address, Picoseconds limit) {
    RunLimits l;
    l.duration = limit;
    // Bit 0 of a code address selects Thumb state and is not part of the instruction's address:
    // 0x08000123 means the instruction at 0x08000122.
    l.address = address & ~1u;
    return impl_->run_with(l);
}
RunResult Machine::run_until_symbol(std::string_view name, Picoseconds limit) {
    const auto a = symbol(name);
    if (!a) return RunResult{RunStop::Error, now(), 0, 0, "no symbol named " + std::string(name) + " in the image"};
    return run_until_address(*a, limit);
}
RunResult Machine::run_until(const std::function<bool(Machine&)>& predicate, Picoseconds limit) {
    RunLimits l;
    l.duration = limit;
    // Only a pointer to the caller's function is passed, which is enough because the run is over
    // before this method returns.
    l.predicate = &predicate;
    return impl_->run_with(l);
}
RunResult Machine::run_until_exceptions(unsigned exception_number, std::uint64_t count, Picoseconds limit) {
    // Exception numbers run from 0 to kCount - 1; a larger one is refused before the run, so no
    // time passes.
    if (exception_number >= exc::kCount)
        return RunResult{RunStop::Error, now(), 0, 0, "no exception number " + std::to_string(exception_number)};
    RunLimits l;
    l.duration = limit;
    l.exceptions = std::make_pair(exception_number, count);
    return impl_->run_with(l);
}

Picoseconds Machine::now() const { return impl_->run.clock.now; }
std::uint64_t Machine::cycles() const { return impl_->run.clock.cycles; }
std::uint64_t Machine::instructions() const { return impl_->run.clock.insns; }
bool Machine::locked_up() const { return impl_->entry.locked(); }
std::string_view Machine::cost_model(Timing timing) {
    return timing == Timing::Chip ? kChipCostModel : kSimpleCostModel;
}
void Machine::set_timing(Timing timing) { impl_->cpu.exec.set_timing(executor_mode(timing)); }
Timing Machine::timing() const {
    return impl_->cpu.exec.timing_mode() == thumb::timing::Mode::Chip ? Timing::Chip : Timing::Simple;
}
void Machine::set_flash_access(unsigned latency, bool prefetch) { impl_->cpu.exec.set_flash(latency, prefetch); }
void Machine::set_fast_idle(bool on) { impl_->idle.enabled = on; }
void Machine::set_strict(bool on) { impl_->run.strict = on; }
bool Machine::strict() const { return impl_->run.strict; }
bool Machine::fast_idle() const { return impl_->idle.enabled; }
std::uint64_t Machine::idle_skipped_instructions() const { return impl_->run.clock.idle_skipped; }

Machine::Statistics Machine::statistics() const {
    const CoreClock& c = impl_->run.clock;
    return {c.insns - c.idle_skipped, c.idle_skipped, impl_->run.engine_starts, impl_->run.exceptions,
            impl_->run.mmio_accesses};
}

// Null ends the recording. Otherwise the caller's object is emptied and given a copy of SRAM as it
// is now. Its address is kept in run, so it must outlive the recording.
void Machine::record_engine(EngineRecording* recording) {
    impl_->run.recording = recording;
    if (!recording) return;
    *recording = EngineRecording{};
    recording->sram = impl_->bus.sram();
}

std::uint32_t Machine::read_reg(Reg r) {
    if (r >= Reg::Count) return 0;
    const std::uint32_t v = impl_->cpu.read(static_cast<unsigned>(r));
    if (r == Reg::XPSR && impl_->run.thumb_clear) return v & ~kXpsrThumb;
    return v;
}
void Machine::write_reg(Reg r, std::uint32_t value) {
    if (r >= Reg::Count) return;
    if (r == Reg::XPSR) {
        // T = 0 is kept as the core keeps it: the next instruction takes INVSTATE (the run loop
        // raises it before anything runs).
        impl_->run.thumb_clear = !(value & kXpsrThumb);
        impl_->cpu.write_xpsr(value | kXpsrThumb);
        return;
    }
    // The stack pointers are word aligned: bits 1:0 read as zero whatever is written.
    if (r == Reg::SP || r == Reg::MSP || r == Reg::PSP) value &= ~3u;
    impl_->cpu.write(static_cast<unsigned>(r), value);
    impl_->run.slow |= kIrqCheck;
}
CoreMode Machine::mode() const { return impl_->exc.current() ? CoreMode::Handler : CoreMode::Thread; }
unsigned Machine::ipsr() const { return impl_->exc.current(); }

bool Machine::read_memory(std::uint32_t addr, std::span<std::uint8_t> out) { return impl_->bus.read_memory(addr, out); }
bool Machine::write_memory(std::uint32_t addr, std::span<const std::uint8_t> in) {
    const Diagnostics::DebuggerAccess by_debugger(impl_->diag);
    const bool ok = impl_->bus.write_memory(addr, in);
    impl_->after_debugger_write();
    return ok;
}

std::optional<std::uint32_t> Machine::master_read(std::uint32_t addr, unsigned size) {
    return impl_->bus.master_read(addr, size);
}
bool Machine::master_write(std::uint32_t addr, std::uint32_t value, unsigned size) {
    return impl_->bus.master_write(addr, value, size);
}

std::optional<std::uint32_t> Machine::read_u32(std::uint32_t addr) {
    std::array<std::uint8_t, 4> b{};
    if (!read_memory(addr, b)) return std::nullopt;
    return std::uint32_t{b[0]} | (std::uint32_t{b[1]} << 8) | (std::uint32_t{b[2]} << 16) | (std::uint32_t{b[3]} << 24);
}
std::optional<std::uint16_t> Machine::read_u16(std::uint32_t addr) {
    std::array<std::uint8_t, 2> b{};
    if (!read_memory(addr, b)) return std::nullopt;
    return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
}
std::optional<std::uint8_t> Machine::read_u8(std::uint32_t addr) {
    std::array<std::uint8_t, 1> b{};
    if (!read_memory(addr, b)) return std::nullopt;
    return b[0];
}
bool Machine::write_u32(std::uint32_t addr, std::uint32_t value) {
    const Diagnostics::DebuggerAccess by_debugger(impl_->diag);
    const bool ok = impl_->bus.write_u32(addr, value);
    impl_->after_debugger_write();
    return ok;
}

std::optional<std::uint32_t> Machine::symbol(std::string_view name) const {
    auto it = impl_->symbols.find(name);
    if (it == impl_->symbols.end()) return std::nullopt;
    return it->second.value;
}
std::optional<std::uint32_t> Machine::symbol_size(std::string_view name) const {
    auto it = impl_->symbols.find(name);
    if (it == impl_->symbols.end()) return std::nullopt;
    return it->second.size;
}
std::optional<std::string> Machine::symbol_at(std::uint32_t addr) const {
    // A sized symbol that covers `addr`, else the nearest unsized one below it (assembly labels).
    const ElfSymbol* sized = nullptr;
    const ElfSymbol* nearest = nullptr;
    // Goes up through the sorted values and stops at the first above `addr`, so the subtraction
    // cannot wrap. A later match replaces an earlier one: of overlapping symbols the one that
    // starts highest wins. One at 0x100 of size 0x20 covers 0x11F but not 0x120.
    for (const ElfSymbol* s : impl_->by_address) {
        if (s->value > addr) break;
        if (s->size != 0 && addr - s->value < s->size) sized = s;
        if (s->size == 0) nearest = s;
    }
    if (sized) return sized->name;
    if (nearest) return nearest->name;
    return std::nullopt;
}

Expected<CallReturn> Machine::call(std::string_view function, std::initializer_list<std::uint32_t> args,
                                   Picoseconds limit) {
    const auto a = symbol(function);
    if (!a) return Error{"no function named " + std::string(function) + " in the image"};
    return call(*a, args, limit);
}

Expected<CallReturn> Machine::call(std::uint32_t address, std::initializer_list<std::uint32_t> args,
                                   Picoseconds limit) {
    if (args.size() > 4) return Error{"call: at most four arguments are passed in registers"};
    Impl& m = *impl_;
    const thumb::CpuState saved = m.cpu.state;
    unsigned i = 0;
    for (std::uint32_t v : args) m.cpu.state.r[i++] = v;
    m.cpu.write(creg::SP, (saved.r[thumb::kSp] - 64) & ~7u);  // a fresh frame below whatever the caller had
    m.cpu.write(creg::LR, kCallReturn | 1u);
    m.cpu.set_pc(address);
    m.loop.call_active = true;
    RunLimits l;
    l.duration = limit;
    const RunResult stop = m.run_with(l);
    m.loop.call_active = false;
    const std::uint32_t pc = m.cpu.pc();
    Expected<CallReturn> r =
        Error{"the function at " + hex32(address) + " did not return: " + std::string(to_string(stop.reason)) +
              (stop.message.empty() ? "" : " (" + stop.message + ")")};
    if (stop.reason == RunStop::AddressReached && pc == kCallReturn) r = CallReturn{m.cpu.state.r[0], m.cpu.state.r[1]};
    if (!m.entry.locked()) {
        thumb::CpuState& s = m.cpu.state;
        for (unsigned k = 0; k <= thumb::kPc; ++k)
            if (k != thumb::kSp) s.r[k] = saved.r[k];
        s.r[thumb::kSp] = saved.r[thumb::kSp];
        m.cpu.write_xpsr(saved.xpsr());
    }
    return r;
}

void Machine::enable_bus_write_log(bool on) { impl_->bus.enable_write_log(on); }
const std::vector<BusWrite>& Machine::bus_writes() const { return impl_->bus.writes(); }
void Machine::clear_bus_writes() { impl_->bus.clear_writes(); }
const std::vector<ExceptionEntryRecord>& Machine::exception_log() const { return impl_->entry.log(); }
std::uint64_t Machine::exception_count(unsigned n) const { return impl_->entry.count(n); }
void Machine::clear_exception_log() { impl_->entry.clear_log(); }
void Machine::set_trace_hook(TraceHook hook) { impl_->loop.trace = std::move(hook); }
const Machine::TraceHook& Machine::trace_hook() const { return impl_->loop.trace; }
Subscription Machine::on_time_advanced(TimeHook hook) { return impl_->loop.time_hooks.add(std::move(hook)); }

void Machine::set_debug_halt_listener(DebugHaltListener* listener) { impl_->halt_listener = listener; }

void Machine::pass_time_halted(Picoseconds duration) {
    Impl& m = *impl_;
    const Picoseconds end = add_sat(m.run.clock.now, duration);
    if (m.halt_listener) m.halt_listener->debug_halt_changed(true);
    m.sched.set_now(m.run.clock.now);
    while (const auto next = m.sched.next_event_time()) {
        if (*next > end) break;
        m.run.clock.now = std::max(m.run.clock.now, *next);
        m.sched.set_now(m.run.clock.now);
        m.sched.run_due();
        if (m.reset_requested) m.core_reset(m.requested_kind);
    }
    m.run.clock.now = end;  // the core's cycles do not count while it is halted
    m.sched.set_now(end);
    if (m.halt_listener) m.halt_listener->debug_halt_changed(false);
    m.loop.time_hooks(end);
}

void Machine::set_deep_sleep_listener(DeepSleepListener* listener) {
    impl_->loop.deep_sleep_listener = listener;
    impl_->loop.sleep_deep = [this] { return impl_->scb && impl_->scb->sleep_deep(); };
}

void Machine::set_flash_write_handler(std::function<bool(std::uint32_t, std::uint32_t, unsigned)> handler) {
    impl_->bus.set_flash_write_handler(std::move(handler));
}

DebugTarget::Stop Machine::step() { return run(1); }

DebugTarget::Stop Machine::run(std::uint64_t max_instructions) {
    RunLimits l;
    l.instructions = max_instructions;
    const RunResult r = impl_->run_with(l);
    switch (r.reason) {
        case RunStop::Breakpoint:
            return {StopReason::Breakpoint, r.pc};
        case RunStop::Watchpoint:
            return {StopReason::Watchpoint, r.address};
        case RunStop::InstructionBudget:
            return {max_instructions == 1 ? StopReason::Step : StopReason::Budget, r.pc};
        case RunStop::Lockup:
            return {StopReason::Lockup, r.pc};
        case RunStop::Asleep:
            return {StopReason::Sleeping, r.pc};
        case RunStop::Exited:
            return {StopReason::Exited, static_cast<std::uint32_t>(r.exit ? r.exit->status() : 0)};
        default:
            return {StopReason::Halted, r.pc};
    }
}

Itm& Machine::itm() { return *impl_->itm; }
void Machine::add_swo_listener(SwoListener listener) { impl_->swo_listeners.push_back(std::move(listener)); }

Expected<> Machine::enable_semihosting(SemihostingOptions options) {
    auto s = Semihosting::open(*this, std::move(options));
    if (!s) return Error{s.error()};
    impl_->semihost = std::move(*s);
    return {};
}
Semihosting* Machine::semihosting() { return impl_->semihost.get(); }

RttHost& Machine::enable_rtt(RttOptions options) {
    impl_->rtt = std::make_unique<RttHost>(*this, std::move(options));
    impl_->rtt->arm();
    impl_->run.refresh_events();
    return *impl_->rtt;
}
RttHost* Machine::rtt() { return impl_->rtt.get(); }
std::optional<FirmwareExit> Machine::firmware_exit() const {
    return impl_->semihost ? impl_->semihost->exit() : std::nullopt;
}

void Machine::set_debugger_attached(bool on) { impl_->core_debug->set_debugger_attached(on); }

bool Machine::add_breakpoint(std::uint32_t addr) {
    impl_->loop.breakpoints.insert(addr);
    return true;
}
bool Machine::remove_breakpoint(std::uint32_t addr) { return impl_->loop.breakpoints.erase(addr) != 0; }
bool Machine::add_watchpoint(std::uint32_t addr, std::uint32_t len, WatchKind kind) {
    // Only writes can be watched. Returning false tells the debugger that other kinds, or an empty
    // range, were not set.
    if (kind != WatchKind::Write || len == 0) return false;
    impl_->bus.add_watchpoint(addr, len);
    return true;
}
bool Machine::remove_watchpoint(std::uint32_t addr, std::uint32_t len, WatchKind kind) {
    if (kind != WatchKind::Write) return false;
    return impl_->bus.remove_watchpoint(addr, len);
}

std::string Machine::monitor(std::string_view command) { return core_monitor(*this, command); }

// --- saved state ---------------------------------------------------------------------------------

namespace {

// The CPU's architectural state, field by field, for saving (`s` const) and restoring alike. The
// executor's decoded instructions are no state: they follow flash, which the bus restores.
template <class Fields, class State>
void cpu_fields(Fields& f, State& s) {
    f(s.r, s.n, s.z, s.c, s.v, s.q, s.t, s.it, s.ipsr, s.banked_sp, s.primask, s.faultmask, s.basepri, s.control,
      s.exclusive_open, s.exclusive_address);
}

}  // namespace

void Machine::save_state(StateWriter& w) const {
    const Impl& m = *impl_;
    w.part("CPU");
    cpu_fields(w, m.cpu.state);
    const thumb::Executor::TimingState t = m.cpu.exec.timing_state();
    w(t.cycles, t.line_ready, t.line, t.latency, t.apb1, t.apb2, t.offer, t.prefetch);
    w(m.run, m.exc, m.entry, m.idle, m.clocks, m.reset_requested, m.requested_kind, m.semihost_off_reported);
    w.part("memory");
    w(m.bus);
    for (const auto& block : m.bus.blocks()) {
        w.part(std::string(block->name()));
        block->save_state(w);
    }
    w.part("scheduler");
    w(m.sched, m.diag);
}

void Machine::restore_state(StateReader& r) {
    Impl& m = *impl_;
    cpu_fields(r, m.cpu.state);
    thumb::Executor::TimingState t;
    r(t.cycles, t.line_ready, t.line, t.latency, t.apb1, t.apb2, t.offer, t.prefetch);
    m.cpu.exec.set_timing_state(t);
    r(m.run, m.exc, m.entry, m.idle, m.clocks, m.reset_requested, m.requested_kind, m.semihost_off_reported);
    r(m.bus);
    for (const auto& block : m.bus.blocks()) block->restore_state(r);
    r(m.sched, m.diag);
    m.loop.set_traps(m.scb->regs().stored(scb::kCcr));
}

}  // namespace lumidrift::sim
