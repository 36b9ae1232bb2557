#pragma once
#include <ostream>

#include "lumidrift/sim/core/machine.hpp"
#include "lumidrift/sim/options.hpp"

// How a run of the machine ended, as lumidrift-sim's exit code.
namespace lumidrift::sim {

// The exit code of a firmware's semihosting exit: its status (low 8 bits) for ApplicationExit,
// kExitFirmwareStopped for any other reason.
int firmware_exit_code(const FirmwareExit& e);

// Maps how a run ended to the exit code, telling `log` why when it is not kExitOk.
int run_exit_code(const RunResult& result, std::ostream& log);

}  // namespace lumidrift::sim
