#include "lumidrift/sim/core/exit_code.hpp"

#include "lumidrift/sim/time_text.hpp"

namespace lumidrift::sim {

int firmware_exit_code(const FirmwareExit& e) {
    static_assert(FirmwareExit::kOtherReason == kExitFirmwareStopped);
    return e.status();
}

int run_exit_code(const RunResult& r, std::ostream& log) {
    switch (r.reason) {
        case RunStop::TimeReached:
            return kExitOk;
        case RunStop::Exited:
            if (!r.exit || !r.exit->application_exit()) log << "lumidrift-sim: " << r.message << "\n";
            return r.exit ? firmware_exit_code(*r.exit) : kExitInternal;
        case RunStop::Lockup:
            log << "lumidrift-sim: lockup at " << readable_time(r.time) << ": " << r.message << "\n";
            return kExitLockup;
        case RunStop::Strict:
            log << "lumidrift-sim: --strict: stopped at " << readable_time(r.time) << ": " << r.message << "\n";
            return kExitStrict;
        default:
            log << "lumidrift-sim: the run stopped early (" << to_string(r.reason) << ")"
                << (r.message.empty() ? "" : ": " + r.message) << "\n";
            return kExitInternal;
    }
}

}  // namespace lumidrift::sim
