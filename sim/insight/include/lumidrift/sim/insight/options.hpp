#pragma once
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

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
    // The files these options write, for the check that no output is an input or another output.
    std::vector<cli::FileUse> outputs() const;
    // Checks the outputs and reads the image's symbols and lines. `trace_in_use`: --trace holds the
    // machine's instruction hook. Returns an error message or ""; bad_image() tells whether the
    // image was at fault (--coverage of an image without a line table) rather than the command line.
    std::string prepare(const std::string& image, bool trace_in_use);
    bool bad_image() const { return bad_image_; }
    // Watches one loaded machine (several one after another add up, as scenario files do): writes
    // the SVD file the first time, paints the stack and starts recording. Returns an error or "";
    // a file that cannot be written is not one: finish() reports it, as it does for the others.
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
    bool bad_image_ = false;
    std::string write_error_;  // the first output that could not be written
};

void add_insight_options(cli::OptionTable& table, InsightSession& session);

}  // namespace lumidrift::sim::insight
