#include "lumidrift/sim/periph/flash.hpp"

namespace lumidrift::sim {

namespace {
constexpr std::uint32_t kPrftbe = 1u << 4, kPrftbs = 1u << 5;
}

FlashInterface::FlashInterface(PeripheralContext ctx)
    : RegisterPeripheral("FLASH", kBase, 0x400,
                         {
                             {"ACR",
                              0x00,
                              0x30,
                              Access::rw,
                              {{"LATENCY", 0, 3, Access::rw, false},
                               {"HLFCYA", 3, 1, Access::rw, false},
                               {"PRFTBE", 4, 1, Access::rw},
                               {"PRFTBS", 5, 1, Access::ro}}},
                             {"KEYR", 0x04, 0, Access::rw, {{"FKEYR", 0, 32, Access::wo, false}}},
                             {"OPTKEYR", 0x08, 0, Access::rw, {{"OPTKEYR", 0, 32, Access::wo, false}}},
                             {"SR", 0x0C, 0, Access::rw, {{"SR", 0, 6, Access::rw, false}}},
                             {"CR", 0x10, 0x80, Access::rw, {{"CR", 0, 13, Access::rw, false}}},
                             {"AR", 0x14, 0, Access::rw, {{"FAR", 0, 32, Access::wo, false}}},
                             {"OBR", 0x1C, 0x03FF'FFFC, Access::ro, {}},
                             {"WRPR", 0x20, 0xFFFF'FFFF, Access::ro, {}},
                         },
                         ctx) {}

void FlashInterface::on_write(const RegisterSpec& decl, const WriteEffect& e, std::uint32_t) {
    // The prefetch buffer follows its enable bit; the status bit shows it.
    if (decl.name == "ACR") regs().set(decl, (e.after & kPrftbe) ? e.after | kPrftbs : e.after & ~kPrftbs);
}

}  // namespace lumidrift::sim
