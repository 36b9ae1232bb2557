#pragma once
#include "lumidrift/sim/peripheral.hpp"

namespace lumidrift::sim {

// Flash interface: access control (latency, prefetch). Programming is not modelled.
class FlashInterface : public RegisterPeripheral {
public:
    static constexpr std::uint32_t kBase = 0x4002'2000;
    explicit FlashInterface(PeripheralContext ctx);

protected:
    void on_write(const RegisterSpec& decl, const WriteEffect& effect, std::uint32_t written) override;
};

}  // namespace lumidrift::sim
