#include "lumidrift/sim/periph/crc.hpp"

#include <string>

namespace lumidrift::sim {

namespace {

using A = Access;

constexpr std::uint32_t kBlockSize = 0x400;

struct Dr;
constexpr Reg<Dr> kDr{"DR", 0x00, Crc::kInitial, A::rw};
struct Idr;
constexpr Field<Idr> kIdr{"IDR", 0, 8, A::rw};
constexpr Reg<Idr> kIdrReg{"IDR", 0x04, 0, {kIdr}};
struct Cr;
constexpr Field<Cr> kReset{"RESET", 0, 1, A::wo};  // reads 0: the unit clears it as it resets DR
constexpr Reg<Cr> kCr{"CR", 0x08, 0, {kReset}};

}  // namespace

Crc::Crc(PeripheralContext ctx) : RegisterPeripheral("CRC", kBase, kBlockSize, {kDr, kIdrReg, kCr}, ctx) {}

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
