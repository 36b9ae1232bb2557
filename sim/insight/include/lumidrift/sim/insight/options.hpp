#pragma once
#include <memory>
#include <ostream>
#include <string>

#include "lumidrift/sim/cli/cli.hpp"
#include "lumidrift/sim/core/machine.hpp"

// The command line's coverage, profile and SVD outputs: --coverage FILE.info, --coverage-only DIR,
// --profile FILE, --profile-folded FILE, --svd FILE.svd.
namespace lumidrift::sim::insight {

class Recorder;
class ImageInfo;
class StackMeter;

class InsightSession {
public:
    InsightSession();
    ~InsightSession();

    std::string coverage, coverage_only, profile, profile_folded, svd, stack_usage;

    bool wanted() const { return !coverage.empty() || !profile.empty() || !profile_folded.empty(); }
    // After the image is loaded: writes the SVD file and starts recording when an output asks for
    // it. `trace_in_use`: --trace holds the machine's instruction hook. Returns an error message or "".
    std::string start(Machine& machine, const std::string& image, bool trace_in_use);
    // After the run: writes the coverage and profile files. Returns an error message or "".
    std::string finish();

private:
    Machine* machine_ = nullptr;
    std::string image_;
    std::unique_ptr<ImageInfo> info_;
    std::unique_ptr<Recorder> recorder_;
    std::unique_ptr<StackMeter> stack_;
};

void add_insight_options(cli::OptionTable& table, InsightSession& session);

}  // namespace lumidrift::sim::insight
