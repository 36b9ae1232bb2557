#pragma once

// The debugging and viewing tools put onto a running Board: what the command line offers as
// --gdb, --vcd, --plot and the live demo, one header each.
#include "lumidrift/sim/debug/board_debug_target.hpp"
#include "lumidrift/sim/debug/demo.hpp"
#include "lumidrift/sim/debug/sweep_plot.hpp"
#include "lumidrift/sim/debug/vcd_recorder.hpp"
