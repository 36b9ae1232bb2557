#include "lumidrift/sim/periph/crc.hpp"

#include <string>

#include "crc_registers.hpp"

namespace lumidrift::sim {

using namespace crc;

Crc::Crc(PeripheralContext ctx) : RegisterPeripheral("CRC", kBase, kBlockSize, crc::registers(), ctx) {}

void Crc::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
    write_size_ = size;
    RegisterPeripheral::write(offset, value, size);
    write_size_ = 4;
}

void Crc::on_write(const RegisterSpec& decl, const WriteEffect& effect, std::uint32_t written) {
    if (decl.offset == kDr.offset) {
        if (write_size_ != 4)
            report(Diagnostic::Kind::NotModelled, std::string(kDr.name),
                   "a " + std::to_string(write_size_) +
                       "-byte write to DR: the unit takes 32-bit words; the simulator feeds the written "
                       "bytes as a word with the other bytes 0; write DR as a word");
        regs().set(kDr, step(effect.before, written));
    } else if (decl.offset == kCr.offset && kReset.get(written)) {
        regs().set(kDr, kInitial);
        regs().set(kCr, 0);
    }
}

}  // namespace lumidrift::sim
