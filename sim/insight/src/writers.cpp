/*
 * Turns a Recorder's execution counts into three text reports: lcov coverage, a callgrind profile
 * and folded call stacks. Each writer reads the recorder and its image, groups the per-address or
 * per-path counts in ordered maps, and then prints them, so the same recording gives the same
 * text. Addresses become files, lines and functions through the image, and code it can't place is
 * dropped by the lcov writer but kept under placeholder names by the others.
 */
#include "lumidrift/sim/insight/writers.hpp"

#include <filesystem>
#include <map>
#include <set>
#include <tuple>

namespace lumidrift::sim::insight {

namespace {

std::string function_name(const ImageInfo& image, int f) {
    return f >= 0 ? image.functions()[static_cast<std::size_t>(f)].name : std::string("(unknown)");
}

// Compares whole path components, so /src/sim doesn't accept /src/simulator/a.cpp. Both paths are
// made absolute first, relative to the current directory, and symbolic links are not resolved.
bool below(const std::string& file, const std::string& dir) {
    if (dir.empty()) return true;
    namespace fs = std::filesystem;
    const fs::path d = fs::absolute(dir).lexically_normal();
    const fs::path p = fs::absolute(file).lexically_normal();
    auto di = d.begin(), pi = p.begin();
    // A trailing slash on the directory yields an empty last component, which ends the comparison
    // instead of failing it.
    for (; di != d.end() && !di->empty(); ++di, ++pi)
        if (pi == p.end() || *di != *pi) return false;
    return true;
}

struct FileRecord {
    std::map<unsigned, std::uint64_t> lines;
    std::vector<std::tuple<unsigned, std::string, std::uint64_t>> functions;  // line, name, entries
    std::vector<std::tuple<unsigned, unsigned, bool, BranchCount>> branches;  // line, block, ran, counts
};

}  // namespace

void write_lcov(const Recorder& recorder, std::ostream& out, const LcovOptions& options) {
    const ImageInfo& image = recorder.image();
    std::map<unsigned, FileRecord> files;

    // The first instruction of each line in each function.
    std::map<std::tuple<unsigned, unsigned, int>, std::uint32_t> first;
    for (const std::uint32_t a : image.row_starts()) {
        const auto l = image.line_at(a);
        if (!l) continue;
        // try_emplace keeps the first address met, so a line split over several rows of one
        // function is counted once and not once per row.
        first.try_emplace({l->file, l->line, image.function_at(a)}, a);
    }
    // Counts of one line in different functions are added: 3 runs in one and 4 in another give 7.
    for (const auto& [key, address] : first)
        files[std::get<0>(key)].lines[std::get<1>(key)] += recorder.at(address).executed;

    for (const Function& f : image.functions()) {
        const auto l = image.line_at(f.address);
        if (!l) continue;
        files[l->file].functions.emplace_back(l->line, f.name, recorder.at(f.address).executed);
    }
    std::map<std::pair<unsigned, unsigned>, unsigned> blocks;
    for (const BranchSite& b : image.branch_sites()) {
        const auto l = image.line_at(b.address);
        if (!l) continue;
        // Numbers the branches of a line from 0 in site order, so two on the same line become
        // blocks 0 and 1.
        const unsigned block = blocks[{l->file, l->line}]++;
        files[l->file].branches.emplace_back(l->line, block, recorder.at(b.address).executed > 0,
                                             recorder.branch(b.address));
    }

    for (const auto& [file, rec] : files) {
        const std::string& path = image.files()[file];
        if (!below(path, options.only_below)) continue;
        out << "TN:" << options.test_name << "\nSF:" << path << "\n";
        std::set<std::string> names;
        unsigned hit = 0;
        for (const auto& [line, name, entries] : rec.functions) {
            // Only the first entry of a repeated name is listed. The FNDA loop filters the same
            // way, so both lists name the same functions and FNF counts distinct names.
            if (!names.insert(name).second) continue;
            out << "FN:" << line << "," << name << "\n";
        }
        names.clear();
        for (const auto& [line, name, entries] : rec.functions) {
            if (!names.insert(name).second) continue;
            out << "FNDA:" << entries << "," << name << "\n";
            hit += entries > 0;
        }
        out << "FNF:" << names.size() << "\nFNH:" << hit << "\n";
        unsigned branches_hit = 0;
        for (const auto& [line, block, ran, counts] : rec.branches) {
            const std::uint64_t outcome[2] = {counts.taken, counts.not_taken};
            // Outcome 0 is taken and 1 is not taken. A branch that ran 5 times and was always
            // taken prints 5 and 0 and adds one to BRH; one that never ran prints a dash for both.
            for (unsigned b = 0; b < 2; ++b) {
                out << "BRDA:" << line << "," << block << "," << b << ",";
                if (ran)
                    out << outcome[b];
                else
                    out << "-";
                out << "\n";
                branches_hit += outcome[b] > 0;
            }
        }
        out << "BRF:" << 2 * rec.branches.size() << "\nBRH:" << branches_hit << "\n";
        unsigned lines_hit = 0;
        for (const auto& [line, count] : rec.lines) {
            out << "DA:" << line << "," << count << "\n";
            lines_hit += count > 0;
        }
        out << "LF:" << rec.lines.size() << "\nLH:" << lines_hit << "\nend_of_record\n";
    }
}

namespace {

// Callgrind's name compression: "(id) name" the first time, "(id)" after.
class Names {
public:
    std::string operator()(const std::string& name) {
        // Ids start at 1, because the size is read before the insertion. "main" gives "(1) main"
        // first and "(1)" from then on.
        auto [it, fresh] = ids_.try_emplace(name, ids_.size() + 1);
        return "(" + std::to_string(it->second) + ")" + (fresh ? " " + name : "");
    }

private:
    std::map<std::string, std::size_t> ids_;
};

}  // namespace

void write_callgrind(const Recorder& recorder, std::ostream& out, const std::string& command) {
    const ImageInfo& image = recorder.image();
    auto file_of = [&](std::uint32_t a) {
        const auto l = image.line_at(a);
        return l ? image.files()[l->file] : std::string("???");
    };
    auto line_of = [&](std::uint32_t a) {
        const auto l = image.line_at(a);
        return l ? l->line : 0u;
    };

    // Costs per function, then per file and line inside it.
    struct Cost {
        std::uint64_t cycles = 0, instructions = 0;
    };
    std::map<int, std::map<std::pair<std::string, unsigned>, Cost>> self;
    for (const auto& [a, c] : recorder.executed()) {
        Cost& cost = self[image.function_at(a)][{file_of(a), line_of(a)}];
        cost.cycles += c.cycles;
        cost.instructions += c.executed;
    }
    std::map<int, std::vector<CallEdge>> calls;
    for (const CallEdge& e : recorder.calls()) {
        calls[image.function_at(e.site)].push_back(e);
        // Makes sure the caller has an entry in self, since the output loop visits only those and
        // would otherwise drop its calls.
        self.try_emplace(image.function_at(e.site));
    }

    out << "# callgrind format\nversion: 1\ncreator: lumidrift-sim\ncmd: " << command
        << "\npositions: line\nevents: Cycles Instructions\nsummary: " << recorder.total_cycles() << " "
        << recorder.total_instructions() << "\n";
    // Files and functions are numbered separately, and both tables must last for the whole output
    // because later records refer back to earlier ids.
    Names files, functions;
    for (const auto& [f, lines] : self) {
        const std::uint32_t entry = f >= 0 ? image.functions()[static_cast<std::size_t>(f)].address : 0;
        const std::string home = f >= 0 ? file_of(entry) : std::string("???");
        out << "\nfl=" << files(home) << "\nfn=" << functions(function_name(image, f)) << "\n";
        // Tracks the file that cost lines currently belong to. Code inlined from a header switches
        // it with an fi line, written only when the file changes.
        std::string current = home;
        auto in_file = [&](const std::string& file) {
            if (file == current) return;
            out << "fi=" << files(file) << "\n";
            current = file;
        };
        for (const auto& [where, cost] : lines) {
            in_file(where.first);
            out << where.second << " " << cost.cycles << " " << cost.instructions << "\n";
        }
        for (const CallEdge& e : calls[f]) {
            const std::uint32_t target =
                e.callee >= 0 ? image.functions()[static_cast<std::size_t>(e.callee)].address : 0;
            in_file(file_of(e.site));
            // cfi and cfn describe the callee alone, so current stays as it is. The line after
            // calls= charges the callee's inclusive cost to the line of the call site.
            out << "cfi=" << files(e.callee >= 0 ? file_of(target) : std::string("???"))
                << "\ncfn=" << functions(function_name(image, e.callee)) << "\ncalls=" << e.count << " "
                << line_of(target) << "\n"
                << line_of(e.site) << " " << e.inclusive_cycles << " " << e.inclusive_instructions << "\n";
        }
    }
}

void write_folded(const Recorder& recorder, std::ostream& out) {
    const ImageInfo& image = recorder.image();
    std::map<std::string, std::uint64_t> lines;
    for (const auto& [path, cycles] : recorder.stacks()) {
        std::string s;
        for (const int f : path) s += (s.empty() ? "" : ";") + function_name(image, f);
        // Paths that spell the same text are merged, such as those through different functions of
        // one name. A path of main and tick with 40 cycles prints "main;tick 40".
        lines[s] += cycles;
    }
    for (const auto& [s, cycles] : lines) out << s << " " << cycles << "\n";
}

}  // namespace lumidrift::sim::insight
