#include "lumidrift/sim/cli/cli.hpp"

#include <capstone/capstone.h>

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <unordered_map>

#include "lumidrift/sim/hex.hpp"
#include "lumidrift/sim/json_text.hpp"
#include "lumidrift/sim/time_text.hpp"

namespace lumidrift::sim::cli {

OptionTable::Parsed OptionTable::parse(int argc, const char* const* argv) const {
    Parsed p;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "--help" || a == "-h") {
            p.help = true;
            continue;
        }
        if (a.size() < 3 || a.substr(0, 2) != "--") {
            if (!a.empty() && a[0] == '-') {
                p.error = "unknown option " + std::string(a) + "; see --help";
                return p;
            }
            p.positional.emplace_back(a);
            continue;
        }
        std::string_view name = a.substr(2);
        std::optional<std::string_view> value;
        if (auto eq = name.find('='); eq != std::string_view::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        const Option* opt = nullptr;
        for (const auto& o : options_)
            if (o.name == name) opt = &o;
        if (!opt) {
            p.error = "unknown option --" + std::string(name) + "; see --help";
            return p;
        }
        if (opt->arg.empty()) {
            if (value) {
                p.error = "option --" + opt->name + " takes no value";
                return p;
            }
            value = std::string_view{};
        } else if (!value && !opt->implicit_value.empty()) {
            // An optional number: the next argument is it only when it starts with a digit.
            const bool number = i + 1 < argc && argv[i + 1][0] >= '0' && argv[i + 1][0] <= '9';
            value = number ? std::string_view(argv[++i]) : std::string_view(opt->implicit_value);
        } else if (!value) {
            if (i + 1 >= argc) {
                p.error = "option --" + opt->name + " needs a value " + opt->arg;
                return p;
            }
            value = argv[++i];
        }
        if (auto err = opt->apply(*value)) {
            p.error = err->starts_with("--") ? *err : "--" + opt->name + ": " + *err;
            return p;
        }
    }
    return p;
}

std::string OptionTable::help_text(std::string_view program, std::string_view epilogue) const {
    constexpr std::size_t kIndent = 26, kWidth = 80;
    std::ostringstream out;
    out << "usage: " << program << " [options] IMAGE.elf\n\n"
        << "Runs an unmodified STM32F103RB firmware image on the simulated board.\n";
    std::optional<std::string> group;
    auto item = [&](const std::string& left, std::string_view help) {
        std::string line = left;
        if (line.size() + 1 > kIndent) {
            out << line << "\n";
            line.clear();
        }
        line.resize(kIndent, ' ');
        std::size_t used = kIndent;
        bool first = true;
        while (!help.empty()) {
            const auto sp = help.find(' ');
            const std::string_view word = help.substr(0, sp);
            help = sp == std::string_view::npos ? std::string_view{} : help.substr(sp + 1);
            if (!first && used + 1 + word.size() > kWidth) {
                out << line << "\n";
                line.assign(kIndent, ' ');
                used = kIndent;
                first = true;
            }
            if (!first) {
                line += ' ';
                ++used;
            }
            line += word;
            used += word.size();
            first = false;
        }
        out << line << "\n";
    };
    for (const auto& o : options_) {
        if (!group || *group != o.group) {
            group = o.group;
            out << "\n" << (o.group.empty() ? "options" : o.group) << ":\n";
        }
        item("  --" + o.name + (o.arg.empty() ? "" : " " + o.arg), o.help);
    }
    out << "\n";
    item("  -h, --help", "show this text");
    out << "\nexit codes:\n"
        << "  0  ran to the end of the time (or the debugger detached)\n"
        << "  1  internal error of the simulator, or an output could not be written\n"
        << "  2  bad argument\n"
        << "  3  bad image (not loadable, without the line table --coverage needs, or with\n"
        << "     nothing for --plot to draw)\n"
        << "  4  lockup (a fault inside the HardFault handler)\n"
        << "  5  --strict: a not-modelled access, firmware error or fault stopped the run\n"
        << "  6  a scenario step failed (--scenario)\n"
        << "  7  --semihosting: the firmware stopped for another reason than ApplicationExit\n"
        << "  N  --semihosting: the firmware exited (ApplicationExit) with status N, 0-255\n"
        << "  130  stopped by Ctrl-C (SIGINT); 143: by SIGTERM. The outputs are finished\n"
        << "       up to that moment (a second signal ends the program at once)\n"
        << epilogue;
    return out.str();
}

std::optional<std::uint64_t> parse_size(std::string_view text) {
    text = trim_blanks(text);
    static constexpr std::pair<std::string_view, std::uint64_t> kUnits[] = {{"KiB", 1ull << 10},
                                                                            {"MiB", 1ull << 20},
                                                                            {"GiB", 1ull << 30},
                                                                            {"KB", 1000},
                                                                            {"MB", 1000 * 1000},
                                                                            {"GB", 1000 * 1000 * 1000},
                                                                            {"B", 1}};
    std::uint64_t scale = 1;
    for (auto [unit, k] : kUnits)
        if (text.ends_with(unit)) {
            scale = k;
            text.remove_suffix(unit.size());
            break;
        }
    constexpr std::uint64_t kLargest = 1ull << 62;
    const auto n = parse_whole(text, kLargest);
    if (!n || *n == 0 || *n > kLargest / scale) return std::nullopt;
    return *n * scale;
}

void add_core_options(OptionTable& table, Config& config) {
    table.add({"run-for", "TIME",
               "run for TIME of board time (unit ns, us, ms or s; default 1s; at most " +
                   std::string(kMaxBoardTimeText) + ")",
               [&config](std::string_view v) -> std::optional<std::string> {
                   if (!parse_time(v))
                       return quoted_text(v) + " is not a time; write it with its unit, e.g. 10ms or 1.5s";
                   const auto t = parse_board_time(v);
                   if (!t) return t.error;
                   config.run_for = t.value;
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

std::string check_file_uses(const std::vector<FileUse>& inputs, const std::vector<FileUse>& outputs) {
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        const FileUse& o = outputs[i];
        for (const FileUse& in : inputs)
            if (same_file(o.path, in.path))
                return o.option + " " + o.path + " is " + in.option + "; writing it would destroy it. Give " +
                       o.option + " another file";
        for (std::size_t k = 0; k < i; ++k)
            if (same_file(o.path, outputs[k].path))
                return outputs[k].option + " and " + o.option + " both name " + o.path +
                       "; give each output its own file";
    }
    return {};
}

std::string read_image(const std::string& path, std::string& bytes) {
    const std::string e = read_input_file(path, kMaxImageBytes, bytes);
    return e.empty() ? e : "cannot open " + path + ": " + e;
}

std::string dump_json(Machine& m, std::string_view autopsy) {
    using R = DebugTarget::Reg;
    std::ostringstream o;
    o << "{\n  \"time_ns\": " << ns_text(m.now()) << ",\n  \"cycles\": " << m.cycles()
      << ",\n  \"instructions\": " << m.instructions() << ",\n  \"core\": {";
    for (unsigned r = 0; r < 16; ++r) o << (r ? ", " : "") << "\"r" << r << "\": \"" << hex32(m.reg(r)) << "\"";
    o << ", \"xpsr\": \"" << hex32(m.read_reg(R::XPSR)) << "\", \"msp\": \"" << hex32(m.read_reg(R::MSP))
      << "\", \"psp\": \"" << hex32(m.read_reg(R::PSP)) << "\", \"primask\": " << (m.read_reg(R::PRIMASK) & 1u)
      << ", \"ipsr\": " << m.ipsr() << ", \"mode\": \"" << (m.mode() == CoreMode::Handler ? "handler" : "thread")
      << "\", \"locked_up\": " << (m.locked_up() ? "true" : "false") << "},\n  \"peripherals\": {";
    bool first = true;
    for (Peripheral* b : m.blocks()) {
        o << (first ? "\n" : ",\n") << "    " << json_string(b->name()) << ": {";
        first = false;
        bool f2 = true;
        for (const auto& [name, v] : b->snapshot()) {
            o << (f2 ? "" : ", ") << json_string(name) << ": \"" << hex32(v) << "\"";
            f2 = false;
        }
        o << "}";
    }
    o << "\n  },\n  \"diagnostics\": " << to_json(m.diagnostics(), 2);
    if (!autopsy.empty()) o << ",\n  \"autopsy\": " << autopsy;
    o << "\n}\n";
    return o.str();
}

struct TraceWriter::Impl {
    std::ostream& out;
    OutputFile* file = nullptr;  // with a limit
    std::uint64_t limit = 0;
    bool stopped = false;
    csh handle = 0;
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

TraceWriter::TraceWriter(std::ostream& out) : impl_(std::make_unique<Impl>(out)) {}
TraceWriter::TraceWriter(OutputFile& file, std::uint64_t limit) : impl_(std::make_unique<Impl>(file.stream())) {
    impl_->file = &file;
    impl_->limit = limit;
    impl_->stopped = file.failed();
}
TraceWriter::~TraceWriter() = default;

void TraceWriter::attach(Machine& machine) {
    machine.set_trace_hook([this](std::uint32_t addr, std::span<const std::uint8_t> bytes, Picoseconds t) {
        impl_->write(addr, bytes, t);
    });
}

bool TraceWriter::stopped() const { return impl_->stopped; }

int firmware_exit_code(const FirmwareExit& e) {
    static_assert(FirmwareExit::kOtherReason == kExitFirmwareStopped);
    return e.status();
}

int run_exit_code(const RunResult& r, std::ostream& log) {
    switch (r.reason) {
        case RunStop::TimeReached:
            return kExitOk;
        case RunStop::Exited:
            if (!r.exit || !r.exit->application_exit()) log << "lumidrift-sim: " << r.message << "\n";
            return r.exit ? firmware_exit_code(*r.exit) : kExitInternal;
        case RunStop::Lockup:
            log << "lumidrift-sim: lockup at " << readable_time(r.time) << ": " << r.message << "\n";
            return kExitLockup;
        case RunStop::Strict:
            log << "lumidrift-sim: --strict: stopped at " << readable_time(r.time) << ": " << r.message << "\n";
            return kExitStrict;
        default:
            log << "lumidrift-sim: the run stopped early (" << to_string(r.reason) << ")"
                << (r.message.empty() ? "" : ": " + r.message) << "\n";
            return kExitInternal;
    }
}

int run_machine(Machine& machine, const Config& config, std::ostream& log) {
    std::vector<FileUse> outputs;
    if (!config.dump_json.empty()) outputs.push_back({"--dump-json", config.dump_json});
    if (!config.trace.empty()) outputs.push_back({"--trace", config.trace});
    if (const std::string e = check_file_uses({{"the image", config.image}}, outputs); !e.empty()) {
        log << "lumidrift-sim: " << e << "\n";
        return kExitBadArgument;
    }
    machine.set_fast_idle(config.fast_idle);
    machine.set_timing(config.timing);
    std::string bytes;
    std::string error = read_image(config.image, bytes);
    if (error.empty()) {
        const LoadResult loaded =
            machine.load_elf_bytes({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
        if (!loaded) error = config.image + ": " + loaded.error;
    }
    if (!error.empty()) {
        log << "lumidrift-sim: cannot load the image: " << error << "\n";
        return kExitBadImage;
    }
    std::string().swap(bytes);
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

int main_with(int argc, const char* const* argv, Machine& machine, Config& config, OptionTable& table,
              std::ostream& out, std::ostream& err) {
    add_core_options(table, config);
    if (auto exit = table.parse_command_line(argc, argv, {}, out, err, config.image)) return *exit;
    return run_machine(machine, config, err);
}

std::optional<int> OptionTable::parse_command_line(int argc, const char* const* argv, std::string_view epilogue,
                                                   std::ostream& out, std::ostream& err, std::string& image) const {
    const auto parsed = parse(argc, argv);
    if (parsed.help) {
        out << help_text("lumidrift-sim", epilogue);
        return kExitOk;
    }
    if (!parsed.error.empty()) {
        err << "lumidrift-sim: " << parsed.error << "\n";
        return kExitBadArgument;
    }
    if (parsed.positional.size() != 1) {
        err << "lumidrift-sim: give exactly one image file (IMAGE.elf); see --help\n";
        return kExitBadArgument;
    }
    image = parsed.positional[0];
    return std::nullopt;
}

}  // namespace lumidrift::sim::cli
