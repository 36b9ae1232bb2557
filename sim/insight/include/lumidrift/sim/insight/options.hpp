#pragma once
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "lumidrift/sim/cli/cli.hpp"
#include "lumidrift/sim/core/machine.hpp"
#include "lumidrift/sim/insight/stack_meter.hpp"

// The command line's coverage, profile and SVD outputs: --coverage FILE.info, --coverage-only DIR,
// --profile FILE, --profile-folded FILE, --svd FILE.svd.
namespace lumidrift::sim::insight {

class Recorder;
class ImageInfo;

class InsightSession {
public:
    InsightSession();
    ~InsightSession();

    std::string coverage, coverage_only, profile, profile_folded, svd, stack_usage;

    bool wanted() const { return !coverage.empty() || !profile.empty() || !profile_folded.empty(); }
    // Checks the outputs and reads the image's symbols and lines. `trace_in_use`: --trace holds the
    // machine's instruction hook. Returns an error message or "".
    std::string prepare(const std::string& image, bool trace_in_use);
    // Watches one loaded machine (several one after another add up, as scenario files do): writes
    // the SVD file the first time, paints the stack and starts recording. Returns an error or "".
    std::string watch(Machine& machine);
    // Ends watching the machine: its stack's high-water mark and the recording are kept.
    void unwatch();
    // prepare, then watch.
    std::string start(Machine& machine, const std::string& image, bool trace_in_use);
    // After the runs: writes the coverage, profile and stack files. Returns an error message or "".
    std::string finish();

private:
    Machine* machine_ = nullptr;
    std::string image_;
    std::unique_ptr<ImageInfo> info_;
    std::unique_ptr<Recorder> recorder_;
    std::unique_ptr<StackMeter> stack_;
    std::optional<StackUse> deepest_;
    bool svd_written_ = false;
};

void add_insight_options(cli::OptionTable& table, InsightSession& session);

}  // namespace lumidrift::sim::insight
