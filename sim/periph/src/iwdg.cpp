#include "lumidrift/sim/periph/iwdg.hpp"

#include <string>

#include "iwdg_registers.hpp"
#include "lumidrift/sim/hex.hpp"

namespace lumidrift::sim {

using namespace iwdg;

Iwdg::Iwdg(PeripheralContext ctx, Options options)
    : RegisterPeripheral("IWDG", kBase, kBlockSize, iwdg::registers(), ctx),
      options_(options),
      expiry_(ctx.scheduler),
      update_done_(ctx.scheduler) {
    on_reset();
}

Picoseconds Iwdg::timeout() const {
    const std::uint32_t pr = prescaler_ > kLargestPr ? kLargestPr : prescaler_;
    return cycles_to_ps(std::uint64_t{reload_} + 1, options_.lsi_hz, std::uint64_t{1} << (pr + kMinDividerLog2));
}

void Iwdg::reload() {
    prescaler_ = regs().get(kPrReg, kPr);
    reload_ = regs().get(kRlr, kRl);
    if (frozen_left_) {
        frozen_left_ = timeout();  // a reload by the debugger while the counter is frozen
        return;
    }
    expiry_.schedule_in(timeout(), [this] { expire(); });
}

void Iwdg::expire() {
    running_ = false;
    report(Diagnostic::Kind::Info,
           "the counter reached 0 without a reload (key 0xAAAA to KR): the chip resets, "
           "with IWDGRSTF set in RCC_CSR");
    if (on_expiry_) on_expiry_();
}

void Iwdg::mark_update(std::uint32_t flag_mask) {
    regs().set_bits(kSr, flag_mask);
    update_done_.schedule_in(cycles_to_ps(kUpdateLsiCycles, options_.lsi_hz), [this] { regs().set(kSr, 0); });
}

void Iwdg::on_write(const RegisterSpec& decl, const WriteEffect& effect, std::uint32_t written) {
    if (decl.offset == kKr.offset) {
        const std::uint32_t key = kKey.get(written);
        regs().set(kKr, 0);
        unlocked_ = key == kKeyUnlock;  // any other key protects PR and RLR again
        if (key == kKeyStart) {
            if (!running_) {
                running_ = true;
                reload();
            }
        } else if (key == kKeyReload) {
            if (running_) reload();
        } else if (key != kKeyUnlock) {
            report(Diagnostic::Kind::FirmwareError, "KR",
                   "key " + hex32(key) +
                       " written to KR: the watchdog takes only 0xAAAA (reload), 0x5555 (unlock PR "
                       "and RLR) and 0xCCCC (start); the chip ignores it");
        }
        return;
    }
    if (decl.offset == kPrReg.offset || decl.offset == kRlr.offset) {
        if (!unlocked_) {
            regs().set(decl, effect.before);
            report(Diagnostic::Kind::FirmwareError, std::string(decl.name),
                   std::string(decl.name) + " written without the key 0x5555 in KR first: the chip ignores the write");
            return;
        }
        mark_update(decl.offset == kPrReg.offset ? kPvu.mask() : kRvu.mask());
    }
}

void Iwdg::set_frozen(bool on) {
    const Picoseconds now = ctx_.scheduler.now();
    if (on && !frozen_left_ && expiry_.pending()) {
        frozen_left_ = expiry_.at() - now;
        expiry_.cancel();
    } else if (!on && frozen_left_) {
        expiry_.schedule_in(*frozen_left_, [this] { expire(); });
        frozen_left_.reset();
    }
}

void Iwdg::on_reset() {
    frozen_left_.reset();
    running_ = false;
    unlocked_ = false;
    expiry_.forget();  // a machine reset has emptied the scheduler; a block reset makes the event void
    update_done_.forget();
    prescaler_ = 0;
    reload_ = kRl.max();
}

}  // namespace lumidrift::sim
