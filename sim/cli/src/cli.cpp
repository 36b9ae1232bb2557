#include "lumidrift/sim/cli/cli.hpp"

#include <capstone/capstone.h>

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <unordered_map>

#include "lumidrift/sim/core/state_json.hpp"
#include "lumidrift/sim/hex.hpp"
#include "lumidrift/sim/time_text.hpp"

namespace lumidrift::sim::cli {

void add_core_options(OptionTable& table, Config& config) {
    table.add({"run-for", "TIME",
               "run for TIME of board time (unit ns, us, ms or s; default 1s; at most " +
                   std::string(kMaxBoardTimeText) + ")",
               [&config](std::string_view v) -> std::optional<std::string> {
                   if (!parse_time(v))
                       return quoted_text(v) + " is not a time; write it with its unit, e.g. 10ms or 1.5s";
                   const auto t = parse_board_time(v);
                   if (!t) return t.error();
                   config.run_for = *t;
                   config.run_for_given = true;
                   return std::nullopt;
               },
               "run"});
    table.add({"dump-json", "FILE", "write time, cycles, core and block registers as JSON to FILE at the end",
               [&config](std::string_view v) -> std::optional<std::string> {
                   if (v.empty()) return "give a file name";
                   config.dump_json = v;
                   return std::nullopt;
               },
               "run"});
    table.add({"trace", "FILE", "write every executed instruction (time in ns, address, disassembly) to FILE",
               [&config](std::string_view v) -> std::optional<std::string> {
                   if (v.empty()) return "give a file name";
                   config.trace = v;
                   return std::nullopt;
               },
               "run"});
    table.add({"trace-limit", "SIZE",
               "stop the run when the trace would grow past SIZE (e.g. 500MB, 2GiB; default 4GiB, about ten "
               "board seconds of a busy core)",
               [&config](std::string_view v) -> std::optional<std::string> {
                   const auto n = parse_size(v);
                   if (!n)
                       return quoted_text(v) +
                              " is not a size; give bytes with KB, MB, GB (or KiB, MiB, GiB), e.g. 500MB";
                   config.trace_limit = *n;
                   return std::nullopt;
               },
               "run"});
    table.add({"timing", "MODEL",
               "how the core counts cycles: chip (the default: the Cortex-M3's instruction timing, flash wait "
               "states and prefetch, bus bridges) or simple (one cycle per instruction, as older outputs were made)",
               [&config](std::string_view v) -> std::optional<std::string> {
                   if (v == "chip") {
                       config.timing = Timing::Chip;
                   } else if (v == "simple") {
                       config.timing = Timing::Simple;
                   } else {
                       return quoted_text(v) + " is not a timing model; give chip or simple";
                   }
                   return std::nullopt;
               },
               "run"});
    table.add({"no-fast-idle", "", "execute idle loops instruction by instruction (same results, slower)",
               [&config](std::string_view) -> std::optional<std::string> {
                   config.fast_idle = false;
                   return std::nullopt;
               },
               "run"});
}

struct TraceWriter::Impl {
    std::ostream& out;
    OutputFile* file = nullptr;  // with a limit
    std::uint64_t limit = 0;
    bool stopped = false;
    csh handle = 0;
    // If Capstone cannot be opened the trace still runs, with "(undecodable)" in place of the
    // mnemonics.
    bool ok = false;
    struct Entry {
        std::array<std::uint8_t, 4> bytes{};
        std::size_t size = 0;
        std::string text;
    };
    std::unordered_map<std::uint32_t, Entry> cache;  // disassembly by address, while the bytes stay
    std::string line;

    explicit Impl(std::ostream& o) : out(o) {
        ok = cs_open(CS_ARCH_ARM, static_cast<cs_mode>(CS_MODE_THUMB | CS_MODE_MCLASS), &handle) == CS_ERR_OK;
    }
    ~Impl() {
        if (ok) cs_close(&handle);
    }
    const std::string& text(std::uint32_t addr, std::span<const std::uint8_t> bytes) {
        Entry& e = cache[addr];
        const std::size_t n = std::min(bytes.size(), e.bytes.size());
        if (!e.text.empty() && e.size == n && std::equal(bytes.begin(), bytes.begin() + n, e.bytes.begin()))
            return e.text;
        e.size = n;
        std::copy_n(bytes.begin(), n, e.bytes.begin());
        std::string s;
        char hexbytes[16] = "";
        if (bytes.size() == 2)
            std::snprintf(hexbytes, sizeof hexbytes, "%04x", bytes[0] | (bytes[1] << 8));
        else if (bytes.size() == 4)
            std::snprintf(hexbytes, sizeof hexbytes, "%04x %04x", bytes[0] | (bytes[1] << 8),
                          bytes[2] | (bytes[3] << 8));
        s = hexbytes;
        s.resize(10, ' ');
        cs_insn* insn = nullptr;
        if (ok && !bytes.empty() && cs_disasm(handle, bytes.data(), bytes.size(), addr, 1, &insn) == 1) {
            s += insn->mnemonic;
            if (insn->op_str[0]) s += std::string(" ") + insn->op_str;
            cs_free(insn, 1);
        } else {
            s += "(undecodable)";
        }
        e.text = std::move(s);
        return e.text;
    }
    void write(std::uint32_t addr, std::span<const std::uint8_t> bytes, Picoseconds t) {
        if (stopped) return;
        line = ns_text(t);
        line += ' ';
        line += hex32(addr);
        line += ": ";
        line += text(addr, bytes);
        line += '\n';
        if (file) {
            if (file->bytes_written() + line.size() > limit) {
                file->fail_with("the trace " + file->path() + " reached --trace-limit (" + std::to_string(limit) +
                                " bytes) at " + readable_time(t) +
                                " of board time; the run stopped there. Raise the limit or shorten the run");
                stopped = true;
                return;
            }
        }
        out.write(line.data(), static_cast<std::streamsize>(line.size()));
        if (!out) stopped = true;
    }
};

// Writes to a plain stream without a size limit, because file stays null.
TraceWriter::TraceWriter(std::ostream& out) : impl_(std::make_unique<Impl>(out)) {}
TraceWriter::TraceWriter(OutputFile& file, std::uint64_t limit) : impl_(std::make_unique<Impl>(file.stream())) {
    impl_->file = &file;
    impl_->limit = limit;
    // A file that is already in error starts the trace stopped, so nothing is written to it.
    impl_->stopped = file.failed();
}
TraceWriter::~TraceWriter() = default;

// The hook captures this, so the writer must outlive it; clear the hook before destroying the
// writer.
void TraceWriter::attach(Machine& machine) {
    machine.set_trace_hook([this](std::uint32_t addr, std::span<const std::uint8_t> bytes, Picoseconds t) {
        impl_->write(addr, bytes, t);
    });
}

bool TraceWriter::stopped() const { return impl_->stopped; }

int run_machine(Machine& machine, const Config& config, std::ostream& log) {
    std::vector<FileUse> outputs;
    if (!config.dump_json.empty()) outputs.push_back({"--dump-json", config.dump_json});
    if (!config.trace.empty()) outputs.push_back({"--trace", config.trace});
    if (const auto files = check_file_uses({{"the image", config.image}}, outputs); !files) {
        log << "lumidrift-sim: " << files.error() << "\n";
        return kExitBadArgument;
    }
    machine.set_fast_idle(config.fast_idle);
    machine.set_timing(config.timing);
    std::string error;
    if (auto bytes = read_image(config.image); !bytes) {
        error = bytes.error();
    } else if (const Expected<> loaded =
                   machine.load_elf_bytes({reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()});
               !loaded) {
        error = config.image + ": " + loaded.error();
    }
    if (!error.empty()) {
        log << "lumidrift-sim: cannot load the image: " << error << "\n";
        return kExitBadImage;
    }
    std::unique_ptr<OutputFile> trace_file, dump_file;
    if (!config.dump_json.empty()) dump_file = std::make_unique<OutputFile>(config.dump_json);
    if (!config.trace.empty()) trace_file = std::make_unique<OutputFile>(config.trace);
    for (const OutputFile* f : {dump_file.get(), trace_file.get()})
        if (f && f->failed()) {
            log << "lumidrift-sim: " << f->error() << "\n";
            return kExitBadArgument;
        }
    std::unique_ptr<TraceWriter> tracer;
    if (trace_file) {
        tracer = std::make_unique<TraceWriter>(*trace_file, config.trace_limit);
        tracer->attach(machine);
    }
    const RunResult r = tracer ? machine.run_until([&](Machine&) { return tracer->stopped(); }, config.run_for)
                               : machine.run_for(config.run_for);
    machine.set_trace_hook(nullptr);
    int code = r.reason == RunStop::Predicate ? kExitInternal : run_exit_code(r, log);
    log << summary(machine.diagnostics());
    if (dump_file) dump_file->stream() << dump_json(machine);
    for (OutputFile* f : {dump_file.get(), trace_file.get()})
        if (f && !f->close()) {
            log << "lumidrift-sim: " << f->error() << "\n";
            if (code == kExitOk || r.reason == RunStop::Predicate) code = kExitInternal;
        }
    return code;
}

// Adds the core options to those already in the table. A value from parse_command_line means the
// program is done, with help or an error, and nothing is run.
int main_with(int argc, const char* const* argv, Machine& machine, Config& config, OptionTable& table,
              std::ostream& out, std::ostream& err) {
    add_core_options(table, config);
    if (auto exit = table.parse_command_line(argc, argv, {}, out, err, config.image)) return *exit;
    return run_machine(machine, config, err);
}

}  // namespace lumidrift::sim::cli
