#pragma once
#include <cstdint>
#include <ostream>
#include <string>

#include "lumidrift/sim/insight/recorder.hpp"

// The file formats of a recorded run.
namespace lumidrift::sim::insight {

struct LcovOptions {
    std::string test_name = "lumidrift";
    std::string only_below;  // keep only source files below this directory ("" keeps all)
};

// lcov tracefile: per source file its functions with entry counts, the conditional branches
// (taken / not taken) and per line the executions of the line's first instruction (summed over
// the functions the line was placed in, for inlined code).
void write_lcov(const Recorder& recorder, std::ostream& out, const LcovOptions& options = {});

// Callgrind profile (positions: line; events: Cycles Instructions) with the calls between
// functions and their inclusive costs. `command` names the run.
void write_callgrind(const Recorder& recorder, std::ostream& out, const std::string& command);

// One line per call stack: "root;caller;callee CYCLES", for flame graph tools.
void write_folded(const Recorder& recorder, std::ostream& out);

}  // namespace lumidrift::sim::insight
