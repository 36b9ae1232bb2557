#pragma once
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "lumidrift/sim/board/tool.hpp"
#include "lumidrift/sim/core/machine.hpp"
#include "lumidrift/sim/files.hpp"
#include "lumidrift/sim/insight/stack_meter.hpp"
#include "lumidrift/sim/options.hpp"

// The command line's coverage, profile and SVD outputs: --coverage FILE.info, --coverage-only DIR,
// --profile FILE, --profile-folded FILE, --svd FILE.svd, --stack-usage FILE.json, --autopsy.
namespace lumidrift::sim::insight {

class Recorder;
class ImageInfo;
class Unwinder;
class Autopsy;
struct AutopsyReport;

class InsightSession {
public:
    InsightSession();
    ~InsightSession();

    std::string coverage, coverage_only, profile, profile_folded, svd, stack_usage;
    bool autopsy = false;

    bool wanted() const { return !coverage.empty() || !profile.empty() || !profile_folded.empty(); }
    // The files these options write, for the check that no output is an input or another output.
    std::vector<FileUse> outputs() const;
    // Checks the outputs and reads the image's symbols and lines. `trace_in_use`: --trace holds the
    // machine's instruction hook. Fails with a message for the user; bad_image() tells whether the
    // image was at fault (--coverage of an image without a line table) rather than the command line.
    Expected<> prepare(const std::string& image, bool trace_in_use);
    bool bad_image() const { return bad_image_; }
    // Watches one loaded machine (several one after another add up, as scenario files do): writes
    // the SVD file the first time, paints the stack and starts recording. Fails with a message;
    // a file that cannot be written is not one: finish() reports it, as it does for the others.
    Expected<> watch(Machine& machine);
    // Ends watching the machine: its stack's high-water mark and the recording are kept.
    void unwatch();
    // prepare, then watch.
    Expected<> start(Machine& machine, const std::string& image, bool trace_in_use);
    // After the runs: writes the coverage, profile and stack files; fails with what could not be written.
    Expected<> finish();
    // The autopsy of the first fault or lockup under --autopsy: a JSON object for --dump-json and
    // the block for stderr; both empty when there is none.
    std::string autopsy_json() const;
    std::string autopsy_summary() const;

private:
    Machine* machine_ = nullptr;
    std::string image_;
    std::unique_ptr<ImageInfo> info_;
    std::unique_ptr<Recorder> recorder_;
    std::unique_ptr<StackMeter> stack_;
    std::unique_ptr<Unwinder> unwinder_;
    std::unique_ptr<Autopsy> autopsy_;
    std::unique_ptr<AutopsyReport> autopsy_report_;  // the first one over all the machines watched
    std::optional<StackUse> deepest_;
    bool svd_written_ = false;
    bool bad_image_ = false;
    std::string write_error_;  // the first output that could not be written
};

void add_insight_options(OptionTable& table, InsightSession& session);

// The session as lumidrift-sim registers it on the board.
class InsightTool : public Tool {
public:
    void add_options(OptionTable& table) override { add_insight_options(table, session_); }
    void add_files(std::vector<FileUse>&, std::vector<FileUse>& outputs) const override;
    Expected<> start(Board& board, const ToolContext& ctx) override;
    int start_failure_code() const override;
    void end_run(Board&, const ToolContext& ctx, int& code) override;
    void summarize(Board&, const ToolContext& ctx, int&) override { ctx.err << session_.autopsy_summary(); }
    // For the scenarios, which watch a board of their own each, and for --dump-json's autopsy.
    InsightSession& session() { return session_; }

private:
    InsightSession session_;
};

}  // namespace lumidrift::sim::insight
