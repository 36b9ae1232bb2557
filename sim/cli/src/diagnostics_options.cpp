#include "lumidrift/sim/cli/diagnostics_options.hpp"

#include <stdexcept>

namespace lumidrift::sim::cli {

void add_diagnostics_options(OptionTable& table, DiagnosticsConfig& config) {
    const std::string group = "diagnostics";
    table.add({"diagnostics", "FILE",
               "write every diagnostic (not modelled, firmware error, fault taken, lockup, info) to FILE as one JSON "
               "object a line as it happens; the final counts of repeated ones follow at the end",
               [&config](std::string_view v) -> std::optional<std::string> {
                   if (v.empty()) return "give a file name";
                   config.file = v;
                   return std::nullopt;
               },
               group});
    table.add({"strict", "",
               "stop the run at the first access the simulator does not model, firmware error or fault, and exit "
               "with code 5",
               [&config](std::string_view) -> std::optional<std::string> {
                   config.strict = true;
                   return std::nullopt;
               },
               group});
}

struct DiagnosticsOutput::Stream {
    std::ofstream file;
    bool open = false;
};

DiagnosticsOutput::DiagnosticsOutput(Machine& machine, const DiagnosticsConfig& config)
    : machine_(machine), config_(config), stream_(std::make_unique<Stream>()) {
    machine.set_strict(config.strict);
    if (config.file.empty()) return;
    stream_->file.open(config.file, std::ios::trunc);
    if (!stream_->file)
        throw std::runtime_error("cannot write the diagnostics file '" + config.file + "'; check the directory");
    stream_->open = true;
    listening_ = machine.diagnostics().add_listener([s = stream_.get()](const Diagnostic& d) {
        if (s->open) s->file << to_json(d) << '\n' << std::flush;
    });
}

DiagnosticsOutput::~DiagnosticsOutput() = default;

bool DiagnosticsOutput::finish(std::ostream& log) {
    const Diagnostics& diag = machine_.diagnostics();
    log << summary(diag);
    if (!stream_->open) return true;
    // Repeats were counted, not streamed: their totals close the file.
    for (const Diagnostic& d : diag.entries())
        if (d.count > 1) stream_->file << "{\"final\": true, " << to_json(d).substr(1) << '\n';
    stream_->open = false;
    stream_->file.close();
    // Checked after close, which flushes the rest, so this catches both earlier write errors and a
    // failing last flush.
    if (!stream_->file) {
        log << "lumidrift-sim: writing the diagnostics to " << config_.file << " failed\n";
        return false;
    }
    return true;
}

}  // namespace lumidrift::sim::cli
