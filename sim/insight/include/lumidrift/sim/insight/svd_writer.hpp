#pragma once
#include <ostream>

#include "lumidrift/sim/core/machine.hpp"

namespace lumidrift::sim::insight {

// CMSIS-SVD description of the machine's blocks as the simulator declares them: each block with
// its address block and interrupts, each declared register with offset, access and reset value,
// each field with position, width and access. Blocks that declare no registers are left out.
void write_svd(Machine& machine, std::ostream& out);

}  // namespace lumidrift::sim::insight
