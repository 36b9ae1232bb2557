// Line, branch and function counts of an lcov tracefile against runs whose path is known.
#include <filesystem>
#include <regex>

#include "fixture.hpp"
#include "lumidrift/sim/board/board.hpp"
#include "lumidrift/sim/insight/writers.hpp"

namespace lumidrift::sim::insight::test {
namespace {

// The records of one source file of a tracefile.
struct LcovFile {
    std::map<unsigned, std::uint64_t> lines;
    std::map<std::string, std::uint64_t> functions;
    // The counts stay text because lcov writes a dash for a branch that was never evaluated, which
    // a number could not hold.
    std::map<std::pair<unsigned, unsigned>, std::array<std::string, 2>> branches;  // (line, block) -> taken, not
    // Totals as the tracefile states them, found and hit for lines, branches and functions. The
    // parser does not recompute them from the maps above.
    unsigned lf = 0, lh = 0, brf = 0, brh = 0, fnf = 0, fnh = 0;
};

// An SF record selects the file that the following records belong to, and whatever comes before
// the first one is ignored. A repeated record replaces the earlier count and does not add to it.
std::map<std::string, LcovFile> parse_lcov(const std::string& text) {
    std::map<std::string, LcovFile> out;
    std::istringstream in(text);
    std::string line;
    // Points into a map element. Adding further files does not move existing elements, so the
    // pointer stays valid.
    LcovFile* cur = nullptr;
    while (std::getline(in, line)) {
        const auto colon = line.find(':');
        // A line without a colon, such as end_of_record, becomes its own tag in full and matches
        // none of the cases below.
        const std::string tag = line.substr(0, colon), rest = line.substr(colon + 1);
        // Returns the comma-separated field with index i, counted from 0: for "12,0,1,9" field(3)
        // is "9".
        auto field = [&](unsigned i) {
            std::istringstream s(rest);
            std::string f;
            for (unsigned k = 0; k <= i; ++k) std::getline(s, f, ',');
            return f;
        };
        if (tag == "SF") cur = &out[rest];
        if (!cur) continue;
        if (tag == "DA") cur->lines[std::stoul(field(0))] = std::stoull(field(1));
        // Here the count comes before the name, the reverse of DA, where the key comes first.
        if (tag == "FNDA") cur->functions[field(1)] = std::stoull(field(0));
        // The fields are line, block, branch and count. The branch number indexes the two-element
        // array directly, so it must be 0 or 1.
        if (tag == "BRDA")
            cur->branches[{static_cast<unsigned>(std::stoul(field(0))), static_cast<unsigned>(std::stoul(field(1)))}]
                         [std::stoul(field(2))] = field(3);
        if (tag == "LF") cur->lf = std::stoul(rest);
        if (tag == "LH") cur->lh = std::stoul(rest);
        if (tag == "BRF") cur->brf = std::stoul(rest);
        if (tag == "BRH") cur->brh = std::stoul(rest);
        if (tag == "FNF") cur->fnf = std::stoul(rest);
        if (tag == "FNH") cur->fnh = std::stoul(rest);
    }
    return out;
}

// Detaches the recorder before writing, so call it once the machine has finished its run.
std::string lcov_of(RecordedRun& run, const LcovOptions& options = {}) {
    run.recorder->detach();
    std::ostringstream out;
    write_lcov(*run.recorder, out, options);
    return out.str();
}

constexpr Picoseconds kPathRun = 10 * kPsPerMs;  // the three ticks come at 1, 2 and 3 ms

TEST(Coverage, KnownPathGivesExactLineBranchAndFunctionCounts) {
    RecordedRun run("path");
    run.machine.run_for(kPathRun);
    const auto m = marks("path");
    const auto files = parse_lcov(lcov_of(run));
    ASSERT_TRUE(files.count(source_path("path"))) << "no record for path.S";
    const LcovFile& f = files.at(source_path("path"));

    // How often the wait loop spins depends on timing, so the count is taken from the report. The
    // line and branch tables below then have to agree with it.
    const std::uint64_t waits = f.lines.at(m.at("wait"));
    EXPECT_GT(waits, 3u);
    const struct {
        const char* mark;
        // The rows support each other: small 4 and big 6 add up to the 10 calls of work, and the
        // loop branch is taken 9 times and falls through once.
        std::uint64_t count;
    } lines[] = {{"init", 1}, {"loop", 10}, {"call", 10}, {"loop-branch", 10}, {"work", 10},    {"small", 4},
                 {"big", 6},  {"never", 0}, {"tick", 3},  {"work-branch", 10}, {"wait", waits}, {"wait-branch", waits}};
    for (const auto& l : lines) EXPECT_EQ(f.lines.at(m.at(l.mark)), l.count) << l.mark;
    EXPECT_GT(f.lines.at(m.at("done")), 0u);

    const struct {
        const char* mark;
        std::string taken, not_taken;
    } branches[] = {
        {"loop-branch", "9", "1"}, {"work-branch", "6", "4"}, {"wait-branch", std::to_string(waits - 1), "1"}};
    for (const auto& b : branches) {
        const auto& counts = f.branches.at({m.at(b.mark), 0});
        EXPECT_EQ(counts[0], b.taken) << b.mark;
        EXPECT_EQ(counts[1], b.not_taken) << b.mark;
    }
    const std::map<std::string, std::uint64_t> functions = {
        {"Reset_Handler", 1}, {"work", 10}, {"never", 0}, {"SysTick_Handler", 3}};
    // Comparing the whole map also fails on an unexpected extra function, and it requires never to
    // be listed with 0 instead of being left out.
    EXPECT_EQ(f.functions, functions);
}

TEST(Coverage, IdleSkippedIterationsCountAsExecuted) {
    // The second argument decides whether idle loops are skipped. Both machines must run for the
    // same time, or the reports could not match.
    RecordedRun fast("path", true), plain("path", false);
    fast.machine.run_for(kPathRun);
    plain.machine.run_for(kPathRun);
    ASSERT_GT(fast.machine.idle_skipped_instructions(), 0u) << "the image no longer idles; the test shows nothing";
    EXPECT_EQ(plain.machine.idle_skipped_instructions(), 0u);
    EXPECT_EQ(lcov_of(fast), lcov_of(plain));
}

TEST(Coverage, LcovSummaryReadsTheTracefile) {
    const lumidrift::test::TempDir tmp;
    RecordedRun run("path");
    run.machine.run_for(kPathRun);
    const std::string text = lcov_of(run);
    const std::string path = tmp.file("path.info");
    std::ofstream(path) << text;
    const Command c = run_command(std::string(LCOV_PROGRAM) + " --rc lcov_branch_coverage=1 --summary " + path);
    ASSERT_EQ(c.status, 0) << c.out;
    unsigned lf = 0, lh = 0, fnf = 0, fnh = 0, brf = 0, brh = 0;
    for (const auto& [name, f] : parse_lcov(text)) {
        lf += f.lf, lh += f.lh, fnf += f.fnf, fnh += f.fnh, brf += f.brf, brh += f.brh;
    }
    const struct {
        const char* what;
        unsigned hit, found;
    } rows[] = {{"lines", lh, lf}, {"functions", fnh, fnf}, {"branches", brh, brf}};
    for (const auto& r : rows) {
        const std::regex re(std::string(r.what) + R"(\.*: [0-9.]+% \(([0-9]+) of ([0-9]+) )");
        std::smatch match;
        ASSERT_TRUE(std::regex_search(c.out, match, re)) << c.out;
        EXPECT_EQ(std::stoul(match[1]), r.hit) << r.what;
        EXPECT_EQ(std::stoul(match[2]), r.found) << r.what;
    }
}

TEST(Coverage, OnlyBelowKeepsTheFilesUnderTheDirectory) {
    RecordedRun run("path");
    run.machine.run_for(kPathRun);
    run.recorder->detach();
    // An empty directory means no filter. A trailing slash makes no difference, and a path with
    // ".." has to be resolved before it is compared. The last case shows that "pat" must not match
    // path.S merely as a text prefix.
    const struct {
        std::string dir;
        std::vector<std::string> expected;
    } cases[] = {
        {"",
         {LUMIDRIFT_INSIGHT_SOURCES "/path.S",
          std::filesystem::path(LUMIDRIFT_INSIGHT_SOURCES).parent_path().parent_path().string() +
              "/core/images/vectors.S"}},
        {LUMIDRIFT_INSIGHT_SOURCES, {LUMIDRIFT_INSIGHT_SOURCES "/path.S"}},
        {LUMIDRIFT_INSIGHT_SOURCES "/", {LUMIDRIFT_INSIGHT_SOURCES "/path.S"}},
        {std::string(LUMIDRIFT_INSIGHT_SOURCES) + "/../images", {LUMIDRIFT_INSIGHT_SOURCES "/path.S"}},
        {std::string(LUMIDRIFT_INSIGHT_SOURCES) + "/pat", {}},
    };
    for (const auto& c : cases) {
        std::ostringstream out;
        write_lcov(*run.recorder, out, {"t", c.dir});
        std::vector<std::string> got;
        for (const auto& [name, f] : parse_lcov(out.str())) got.push_back(name);
        std::vector<std::string> want = c.expected;
        // The parsed names come out of a map in sorted order, so the expected list is sorted as
        // well.
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want) << "only below '" << c.dir << "'";
    }
}

// Line of `text` in the firmware's main.cpp.
unsigned firmware_line(const std::string& file, const std::string& text) {
    std::ifstream in(file);
    std::string line;
    for (unsigned n = 1; std::getline(in, line); ++n)
        if (line.find(text) != std::string::npos) return n;
    ADD_FAILURE() << "'" << text << "' not in " << file;
    return 0;
}

TEST(Coverage, FirmwareMapValueLinesAfterOnePass) {
    const std::string elf = LUMIDRIFT_FIRMWARE_ELF;
    ASSERT_TRUE(std::filesystem::exists(elf)) << elf << " is missing: build the firmware first (make firmware)";
    Board board;
    ASSERT_TRUE(board.load(elf));
    const ImageInfo info = load_info(elf);
    Recorder recorder(info);
    recorder.attach(board.machine());

    // One pass: from reset to the delay at its end.
    std::string main_cpp;
    for (const std::string& f : info.files())
        if (f.ends_with("Core/Src/main.cpp")) main_cpp = f;
    ASSERT_FALSE(main_cpp.empty());
    const unsigned delay = firmware_line(main_cpp, "HAL_Delay(1);");
    std::optional<std::uint32_t> delay_address;
    // One source line can own several address rows, so the lowest address among those of the delay
    // line is kept as the stopping point.
    for (const std::uint32_t a : info.row_starts())
        if (const auto l = info.line_at(a); l && info.files()[l->file] == main_cpp && l->line == delay)
            delay_address = delay_address ? std::min(*delay_address, a) : a;
    ASSERT_TRUE(delay_address);
    // The 200 ms limit ends the run if the address is never reached. The recorder is attached
    // before this call, so the counts start at reset.
    ASSERT_EQ(board.machine().run_until_address(*delay_address, 200 * kPsPerMs).reason, RunStop::AddressReached);
    recorder.detach();

    std::ostringstream out;
    write_lcov(recorder, out);
    const auto files = parse_lcov(out.str());
    ASSERT_TRUE(files.count(main_cpp));
    const LcovFile& f = files.at(main_cpp);
    // One pass maps the sample once for each of the five LEDs.
    EXPECT_EQ(f.functions.at("mapValue"), 5u);
    const struct {
        const char* text;
        // Lines inside mapValue count 5 and lines in the loop body count 1. The delay expects 0
        // because the run stops on reaching its address, before executing it.
        std::uint64_t count;
    } lines[] = {
        {"const int32_t offset = ", 5},
        {"if (inSpan == 0)", 5},
        {"magnitude(offset) * magnitude(outSpan)", 5},
        {"const uint16_t brightnessLed0 = ", 1},
        {"const uint16_t brightnessLed4 = ", 1},
        {"HAL_Delay(1);", 0},
    };
    for (const auto& l : lines) {
        const unsigned n = firmware_line(main_cpp, l.text);
        // Must be fatal, since at() would throw for a line that has no record.
        ASSERT_TRUE(f.lines.count(n)) << "no code for line " << n << " (" << l.text << ")";
        EXPECT_EQ(f.lines.at(n), l.count) << l.text;
    }
}

}  // namespace
}  // namespace lumidrift::sim::insight::test
