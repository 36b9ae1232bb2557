#include "lumidrift/sim/insight/options.hpp"

#include <fstream>

#include "lumidrift/sim/insight/autopsy.hpp"
#include "lumidrift/sim/insight/image_info.hpp"
#include "lumidrift/sim/insight/recorder.hpp"
#include "lumidrift/sim/insight/stack_meter.hpp"
#include "lumidrift/sim/insight/svd_writer.hpp"
#include "lumidrift/sim/insight/writers.hpp"

namespace lumidrift::sim::insight {

namespace {

using Result = std::optional<std::string>;

// Opening for append creates a missing file but keeps the contents of an existing one. A bad path
// thus shows up before a possibly long run, not after it.
bool can_write(const std::string& path) {
    std::ofstream f(path, std::ios::app);
    return static_cast<bool>(f);
}

}  // namespace

// Defined here because the header only forward-declares Recorder and ImageInfo, and unique_ptr
// needs the complete types to destroy them.
InsightSession::InsightSession() = default;
InsightSession::~InsightSession() = default;

void add_insight_options(OptionTable& table, InsightSession& s) {
    const std::string group = "coverage, profiles and registers";
    auto file_option = [&](const char* name, const char* arg, const char* help, std::string& target) {
        table.add({name, arg, help,
                   [&target](std::string_view v) -> Result {
                       if (v.empty()) return "give a file name";
                       target = v;
                       return std::nullopt;
                   },
                   group});
    };
    file_option("coverage", "FILE.info",
                "write an lcov tracefile of the run: per source line of the image how often its first instruction "
                "ran (from the DWARF line table), functions with entry counts, conditional branches taken / not "
                "taken; render it with genhtml",
                s.coverage);
    table.add({"coverage-only", "DIR", "keep only the source files below DIR in the --coverage file",
               [&s](std::string_view v) -> Result {
                   if (v.empty()) return "give a directory";
                   s.coverage_only = v;
                   return std::nullopt;
               },
               group});
    file_option("profile", "FILE",
                "write the run's cycles per function and source line in the callgrind format (callgrind_annotate, "
                "KCachegrind): exclusive and inclusive cycles, calls, exception handlers as roots of their own",
                s.profile);
    file_option("profile-folded", "FILE", "write the run's cycles per call stack as folded stacks for flame graphs",
                s.profile_folded);
    file_option("svd", "FILE.svd",
                "write a CMSIS-SVD description of the simulated chip from the simulator's own register "
                "declarations (for a debugger's peripheral view)",
                s.svd);
    file_option("stack-usage", "FILE.json",
                "paint the free SRAM before the first instruction and write the deepest the stack reached (the "
                "high-water mark since the last reset) as JSON: initial_sp, deepest, bytes, capacity",
                s.stack_usage);
    table.add({"autopsy", "",
               "at the first fault or lockup, show the call stack (unwound with the image's DWARF call-frame "
               "information), the fault status decoded, the last 64 instructions with their source lines and the "
               "instruction that wrote the register a faulting address came from; on stderr and in --dump-json",
               [&s](std::string_view) -> Result {
                   s.autopsy = true;
                   return std::nullopt;
               },
               group});
}

std::vector<FileUse> InsightSession::outputs() const {
    std::vector<FileUse> out;
    for (auto [option, path] : {std::pair{"--coverage", &coverage}, std::pair{"--profile", &profile},
                                std::pair{"--profile-folded", &profile_folded}, std::pair{"--svd", &svd},
                                std::pair{"--stack-usage", &stack_usage}})
        if (!path->empty()) out.push_back({option, *path});
    return out;
}

Expected<> InsightSession::prepare(const std::string& image, bool trace_in_use) {
    bad_image_ = false;
    if (!coverage_only.empty() && coverage.empty()) return Error{"--coverage-only needs --coverage FILE.info"};
    if (wanted() && trace_in_use)
        return Error{
            "--trace and --coverage/--profile each need the simulator's instruction hook; give --trace in a "
            "run of its own"};
    image_ = image;
    if (wanted() || !stack_usage.empty() || autopsy) {
        auto info = ImageInfo::load(image);
        if (!info) return Error{info.error()};
        info_ = std::make_unique<ImageInfo>(std::move(*info));
        if (!coverage.empty() && info_->row_starts().empty()) {
            bad_image_ = true;
            return expected_from(
                image +
                " has no line table (no DWARF .debug_line), so --coverage has no source line to count; "
                "build the image with -g");
        }
    }
    if (autopsy && !unwinder_) {
        auto u = Unwinder::load(image);
        if (!u) {
            bad_image_ = true;
            return Error{u.error() + " (needed by --autopsy)"};
        }
        unwinder_ = std::make_unique<Unwinder>(std::move(*u));
    }
    // Opened to append, so nothing is lost yet: each file is written once the runs are over.
    for (const std::string* path : {&coverage, &profile, &profile_folded, &svd, &stack_usage})
        if (!path->empty() && !can_write(*path))
            return Error{"cannot write " + *path + "; check that its directory exists"};
    if (wanted()) recorder_ = std::make_unique<Recorder>(*info_);
    return {};
}

Expected<> InsightSession::watch(Machine& machine) {
    machine_ = &machine;
    if (!svd.empty() && !svd_written_) {
        svd_written_ = true;
        OutputFile f(svd);
        write_svd(machine, f.stream());
        if (!f.close() && write_error_.empty()) write_error_ = f.error();
    }
    if (!stack_usage.empty() && info_) {
        stack_ = std::make_unique<StackMeter>();
        stack_->paint(machine, *info_);
    }
    if (recorder_) recorder_->attach(machine);
    // After the recorder: the autopsy's ring chains itself in front of the hook set before.
    if (autopsy && info_) {
        autopsy_ = std::make_unique<Autopsy>(*info_, unwinder_.get(), true);
        autopsy_->attach(machine);
    }
    return {};
}

void InsightSession::unwatch() {
    if (!machine_) return;
    if (autopsy_) {
        autopsy_->detach();
        if (autopsy_->report() && !autopsy_report_)
            autopsy_report_ = std::make_unique<AutopsyReport>(*autopsy_->report());
        autopsy_.reset();
    }
    if (stack_) {
        const StackUse use = stack_->measure(*machine_);
        if (!deepest_ || use.bytes > deepest_->bytes) deepest_ = use;
        stack_.reset();
    }
    if (recorder_) recorder_->detach();
    machine_ = nullptr;
}

std::string InsightSession::autopsy_json() const {
    if (autopsy_report_) return to_json(*autopsy_report_, 2);
    if (autopsy_ && autopsy_->report()) return to_json(*autopsy_->report(), 2);
    return {};
}

std::string InsightSession::autopsy_summary() const {
    if (autopsy_report_) return summary(*autopsy_report_);
    if (autopsy_ && autopsy_->report()) return summary(*autopsy_->report());
    return {};
}

Expected<> InsightSession::start(Machine& machine, const std::string& image, bool trace_in_use) {
    if (auto ok = prepare(image, trace_in_use); !ok) return ok;
    return watch(machine);
}

Expected<> InsightSession::finish() {
    unwatch();
    if (deepest_) {
        const StackUse& use = *deepest_;
        OutputFile f(stack_usage);
        f.stream() << "{\"initial_sp\": " << use.deepest + use.bytes << ", \"deepest\": " << use.deepest
                   << ", \"bytes\": " << use.bytes << ", \"capacity\": " << use.capacity << "}\n";
        if (!f.close() && write_error_.empty()) write_error_ = f.error();
    }
    if (!recorder_) return expected_from(write_error_);
    struct Output {
        const std::string& path;
        void (*write)(const InsightSession&, std::ostream&);
    };
    const Output outputs[] = {
        {coverage,
         [](const InsightSession& s, std::ostream& o) {
             write_lcov(*s.recorder_, o, {"lumidrift", s.coverage_only});
         }},
        {profile, [](const InsightSession& s, std::ostream& o) { write_callgrind(*s.recorder_, o, s.image_); }},
        {profile_folded, [](const InsightSession& s, std::ostream& o) { write_folded(*s.recorder_, o); }},
    };
    for (const Output& out : outputs) {
        if (out.path.empty()) continue;
        OutputFile f(out.path);
        out.write(*this, f.stream());
        if (!f.close() && write_error_.empty()) write_error_ = f.error();
    }
    return expected_from(write_error_);
}

void InsightTool::add_files(std::vector<FileUse>&, std::vector<FileUse>& outputs) const {
    for (FileUse& use : session_.outputs()) outputs.push_back(std::move(use));
}

Expected<> InsightTool::start(Board& board, const ToolContext& ctx) {
    return session_.start(board.machine(), ctx.command_line.image, ctx.command_line.has("--trace"));
}

int InsightTool::start_failure_code() const { return session_.bad_image() ? kExitBadImage : kExitBadArgument; }

void InsightTool::end_run(Board&, const ToolContext& ctx, int& code) {
    if (const auto ok = session_.finish(); !ok) {
        ctx.err << "lumidrift-sim: " << ok.error() << "\n";
        if (code == kExitOk) code = kExitInternal;
    }
}

}  // namespace lumidrift::sim::insight
