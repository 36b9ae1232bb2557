#include "lumidrift/sim/core/state_json.hpp"

#include <sstream>

#include "lumidrift/sim/hex.hpp"
#include "lumidrift/sim/json_text.hpp"
#include "lumidrift/sim/time_text.hpp"

namespace lumidrift::sim {

std::string dump_json(Machine& m, std::string_view autopsy) {
    using R = DebugTarget::Reg;
    std::ostringstream o;
    o << "{\n  \"time_ns\": " << ns_text(m.now()) << ",\n  \"cycles\": " << m.cycles()
      << ",\n  \"instructions\": " << m.instructions() << ",\n  \"core\": {";
    for (unsigned r = 0; r < 16; ++r) o << (r ? ", " : "") << "\"r" << r << "\": \"" << hex32(m.reg(r)) << "\"";
    o << ", \"xpsr\": \"" << hex32(m.read_reg(R::XPSR)) << "\", \"msp\": \"" << hex32(m.read_reg(R::MSP))
      << "\", \"psp\": \"" << hex32(m.read_reg(R::PSP)) << "\", \"primask\": " << (m.read_reg(R::PRIMASK) & 1u)
      << ", \"ipsr\": " << m.ipsr() << ", \"mode\": \"" << (m.mode() == CoreMode::Handler ? "handler" : "thread")
      << "\", \"locked_up\": " << (m.locked_up() ? "true" : "false") << "},\n  \"peripherals\": {";
    bool first = true;
    for (Peripheral* b : m.blocks()) {
        o << (first ? "\n" : ",\n") << "    " << json_string(b->name()) << ": {";
        first = false;
        bool f2 = true;
        for (const auto& [name, v] : b->snapshot()) {
            o << (f2 ? "" : ", ") << json_string(name) << ": \"" << hex32(v) << "\"";
            f2 = false;
        }
        o << "}";
    }
    o << "\n  },\n  \"diagnostics\": " << to_json(m.diagnostics(), 2);
    if (!autopsy.empty()) o << ",\n  \"autopsy\": " << autopsy;
    o << "\n}\n";
    return o.str();
}

}  // namespace lumidrift::sim
