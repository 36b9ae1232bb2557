#include "lumidrift/sim/periph/flash.hpp"

#include <cstdio>
#include <string>
#include <vector>

#include "flash_registers.hpp"
#include "lumidrift/sim/hex.hpp"

namespace lumidrift::sim {

using namespace flash;

FlashInterface::FlashInterface(PeripheralContext ctx, Options options)
    : RegisterPeripheral("FLASH", kBase, 0x400, flash::registers(), ctx), options_(options), operation_(ctx.scheduler) {
    ctx.clocks.subscribe([this](const Clocks&, const Clocks&) { check_latency(); });
}

void FlashInterface::check_latency() {
    // Wait states the array needs: none up to 24 MHz, one up to 48 MHz, two above.
    const std::uint32_t sysclk = ctx_.clocks.get().sysclk;
    const std::uint32_t needed = sysclk > kOneWaitStateMaxHz ? 2 : sysclk > kZeroWaitStateMaxHz ? 1 : 0;
    const std::uint32_t latency = regs().get(kAcr, kLatency);
    if (latency >= needed) return;
    report(Diagnostic::Kind::FirmwareError, kAcr, kLatency,
           "SYSCLK " + std::to_string(sysclk / 1'000'000) + "." + std::to_string(sysclk / 100'000 % 10) +
               " MHz with ACR.LATENCY = " + std::to_string(latency) + ": the flash needs " + std::to_string(needed) +
               " wait state(s) at this clock and the chip reads wrong instructions and data; the simulator runs "
               "on. Raise LATENCY before raising the clock, lower it only after");
}

bool FlashInterface::locked() const { return regs().get(kCr, kLock); }

// EOP counts only with EOPIE, and the two error flags only with ERRIE. The controller is called
// just when the result differs from irq_, so calling this after any register change is cheap.
void FlashInterface::update_irq() {
    const std::uint32_t sr = regs().stored(kSr), cr = regs().stored(kCr);
    const bool level = (kEopie.get(cr) && kEop.get(sr)) || (kErrie.get(cr) && (kPgerr.get(sr) || kWrprterr.get(sr)));
    if (level != irq_) ctx_.irq.set_irq_level(kIrq, level);
    irq_ = level;
}

// Sets BSY at once and leaves the effect in done to the end of duration. The stall report comes
// once per reset, since stall_reported_ is cleared in on_reset().
void FlashInterface::start(Picoseconds duration, std::function<void()> done) {
    regs().set_bits(kSr, kBsy.mask());
    if (!stall_reported_) {
        stall_reported_ = true;
        report(Diagnostic::Kind::NotModelled,
               "flash operation started: the chip stalls every read of flash (code fetches too) while BSY is set; "
               "the simulator keeps running code from flash meanwhile");
    }
    operation_.schedule_in(duration, [this, done = std::move(done)] {
        // The array changes before BSY falls, so firmware that polls BSY finds the finished data.
        // Clearing STRT has no effect after a programming operation, which never set it.
        done();
        regs().clear_bits(kSr, kBsy.mask());
        regs().set_bits(kSr, kEop.mask());
        regs().clear_bits(kCr, kStrt.mask());
        update_irq();
    });
}

void FlashInterface::erase(std::uint32_t offset, std::uint32_t length) {
    if (!array_.write) return;
    const std::vector<std::uint8_t> erased(length, 0xFF);
    array_.write(offset, erased);
}

// Undoes a store that must not change the array: half is the content read before the store. It
// goes back low byte first, so 0x1234 is written as 0x34, 0x12.
void FlashInterface::keep(std::uint32_t offset, std::uint16_t half) {
    // The store lands in the array as the core made it; the half-word goes back at once.
    ctx_.scheduler.schedule_in(0, [this, offset, half] {
        const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(half), static_cast<std::uint8_t>(half >> 8)};
        if (array_.write) array_.write(offset, bytes);
    });
}

// Returns false for a bus fault and true when the core may go on, which includes stores that are
// dropped or end in PGERR. The order of the checks matters: PG and the access size decide about
// the fault before the state of the operation or the cell is looked at.
bool FlashInterface::cpu_write(std::uint32_t address, std::uint32_t value, unsigned size) {
    // An address below kArrayBase is taken as an offset into the array already, so both views of
    // flash lead to the same cell.
    const std::uint32_t offset = address >= kArrayBase ? address - kArrayBase : address;
    const std::string where = "write of " + std::to_string(size) + " byte(s) to flash at " + hex32(address);
    if (!regs().get(kCr, kPg)) {
        report(Diagnostic::Kind::FirmwareError,
               where +
                   " with FLASH CR.PG clear: nothing is programmed and the simulator answers with a bus fault; "
                   "unlock FLASH and set PG to program half-words");
        return false;
    }
    if (size != 2 || (offset & 1u)) {
        report(Diagnostic::Kind::FirmwareError,
               where + " with PG set: the chip programs aligned half-words only and answers with a bus error");
        return false;
    }
    // Without a read callback the cell counts as erased and any value can be programmed.
    const std::uint16_t current = array_.read_half ? array_.read_half(offset) : 0xFFFF;
    if (busy()) {
        report(Diagnostic::Kind::NotModelled,
               where +
                   " while BSY: the chip stalls the write until the operation in progress ends; the simulator "
                   "drops it");
        keep(offset, current);
        return true;
    }
    const std::uint16_t half = static_cast<std::uint16_t>(value);
    // Zero may be written over anything, because it only clears bits. With 0x1234 in the cell,
    // writing 0x0000 goes ahead while 0x1200 sets PGERR and restores 0x1234.
    if (current != 0xFFFF && half != 0) {
        regs().set_bits(kSr, kPgerr.mask());  // not erased: left as it is
        keep(offset, current);
        update_irq();
        return true;
    }
    start(options_.program_time, [this, offset, half] {
        const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(half), static_cast<std::uint8_t>(half >> 8)};
        if (array_.write) array_.write(offset, bytes);
    });
    return true;
}

void FlashInterface::write_keyr(std::uint32_t key) {
    const bool good = !key_error_ && locked() && (keys_seen_ == 0 ? key == kKey1 : key == kKey2);
    if (good && keys_seen_ == 1) {
        regs().clear_bits(kCr, kLock.mask());
        keys_seen_ = 0;
    } else if (good) {
        keys_seen_ = 1;
    } else {
        key_error_ = true;
        keys_seen_ = 0;
        regs().set_bits(kCr, kLock.mask());
        report(Diagnostic::Kind::FirmwareError, "KEYR",
               "KEYR: " + hex32(key) +
                   " breaks the key sequence (0x45670123 then 0xcdef89ab while locked): the chip answers with a "
                   "bus error and keeps FLASH CR locked until reset; write the keys only while CR.LOCK is set");
        answer_with_bus_error("a wrong FLASH key sequence; the flash controller stays locked until reset");
    }
    regs().set(kKeyr, 0);
}

void FlashInterface::write_optkeyr(std::uint32_t key) {
    regs().set(kOptkeyr, 0);
    if (locked()) {
        report(Diagnostic::Kind::FirmwareError, "OPTKEYR",
               "OPTKEYR written while FLASH CR is locked: OPTWRE stays clear; unlock CR with KEYR first");
        opt_keys_seen_ = 0;
        return;
    }
    if (opt_keys_seen_ == 0 && key == kKey1) {
        opt_keys_seen_ = 1;
        return;
    }
    if (opt_keys_seen_ == 1 && key == kKey2) {
        regs().set_bits(kCr, kOptwre.mask());
    } else {
        report(Diagnostic::Kind::FirmwareError, "OPTKEYR",
               "OPTKEYR: " + hex32(key) +
                   " breaks the option key sequence (0x45670123 then 0xcdef89ab): OPTWRE stays clear");
    }
    opt_keys_seen_ = 0;
}

// The register already holds the new value here, so ignoring a write means putting e.before back.
// The lock is judged by e.before too: a write cannot unlock CR by clearing LOCK itself.
void FlashInterface::write_cr(const RegisterSpec& decl, const WriteEffect& e) {
    if (kLock.get(e.before)) {
        if (e.after != e.before)
            report(Diagnostic::Kind::FirmwareError,
                   "CR written while locked: the write is ignored; unlock it with the KEYR key sequence first");
        regs().set(decl, e.before);
        return;
    }
    if (busy()) {
        report(Diagnostic::Kind::FirmwareError,
               "CR written while BSY: the write is ignored; wait for BSY to clear before changing CR");
        regs().set(decl, e.before);
        return;
    }
    std::uint32_t cr = e.after;
    // Locking again starts the key sequence from kKey1.
    if (kLock.get(cr)) keys_seen_ = 0;
    // Only a change of STRT from 0 to 1 starts an erase; a refused start takes STRT back out of
    // the value to be stored, as no completion would clear it.
    if (kStrt.get(cr) && !kStrt.get(e.before)) {
        const bool per = kPer.get(cr), mer = kMer.get(cr);
        // Equal bits mean both or neither were selected, so one comparison catches both mistakes.
        if (per == mer) {
            report(Diagnostic::Kind::FirmwareError, std::string("CR.STRT set with ") +
                                                        (per ? "both PER and MER" : "neither PER nor MER") +
                                                        ": nothing is erased; select one erase");
            cr = kStrt.put(cr, 0);
        } else if (per) {
            const std::uint32_t far = regs().stored(kAr);
            const std::uint32_t offset = far >= kArrayBase ? far - kArrayBase : far;
            if (offset >= kArraySize) {
                report(Diagnostic::Kind::FirmwareError,
                       "CR.STRT with PER: AR = " + hex32(far) + " is outside main flash; nothing is erased");
                cr = kStrt.put(cr, 0);
            } else {
                // Any address inside a page selects it. The mask needs kPageSize to be a power of
                // two: with 0x400, offset 0x1234 would give page 0x1000.
                const std::uint32_t page = offset & ~(kPageSize - 1);
                start(options_.page_erase_time, [this, page] { erase(page, kPageSize); });
            }
        } else {
            start(options_.mass_erase_time, [this] { erase(0, kArraySize); });
        }
    }
    // After a successful start STRT is stored as 1 and stays so until the completion in start()
    // clears it.
    regs().set(decl, cr);
}

void FlashInterface::on_write(const RegisterSpec& decl, const WriteEffect& e, std::uint32_t written) {
    switch (decl.offset) {
        case kAcr.offset:
            // The prefetch buffer follows its enable bit; the status bit shows it.
            regs().set(decl, kPrftbs.put(e.after, kPrftbe.get(e.after)));
            if (kLatency.get(e.after) < kLatency.get(e.before)) check_latency();
            tell_access();
            break;
        case kKeyr.offset:
            write_keyr(written);
            break;
        case kOptkeyr.offset:
            write_optkeyr(written);
            break;
        case kCr.offset:
            write_cr(decl, e);
            break;
        case kAr.offset:
            if (busy()) regs().set(decl, e.before);  // AR is frozen while an operation runs
            break;
        default:
            break;
    }
    update_irq();
}

void FlashInterface::on_reset() {
    operation_.forget();
    keys_seen_ = 0;
    opt_keys_seen_ = 0;
    key_error_ = false;
    stall_reported_ = false;
    if (irq_) ctx_.irq.set_irq_level(kIrq, false);
    irq_ = false;
    tell_access();
}

void FlashInterface::tell_access() {
    if (access_listener_) access_listener_(regs().get(kAcr, kLatency), regs().get(kAcr, kPrftbe) != 0);
}

}  // namespace lumidrift::sim
