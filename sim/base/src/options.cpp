#include "lumidrift/sim/options.hpp"

#include <algorithm>
#include <sstream>

#include "lumidrift/sim/files.hpp"
#include "lumidrift/sim/user_text.hpp"

namespace lumidrift::sim {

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
        p.given.push_back("--" + opt->name);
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

bool CommandLine::has(std::string_view flag) const {
    return std::find(given.begin(), given.end(), flag) != given.end();
}

Expected<> check_file_uses(const std::vector<FileUse>& inputs, const std::vector<FileUse>& outputs) {
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        const FileUse& o = outputs[i];
        for (const FileUse& in : inputs)
            if (same_file(o.path, in.path))
                return Error{o.option + " " + o.path + " is " + in.option + "; writing it would destroy it. Give " +
                             o.option + " another file"};
        for (std::size_t k = 0; k < i; ++k)
            if (same_file(o.path, outputs[k].path))
                return Error{outputs[k].option + " and " + o.option + " both name " + o.path +
                             "; give each output its own file"};
    }
    return {};
}

Expected<std::string> read_image(const std::string& path) {
    auto bytes = read_input_file(path, kMaxImageBytes);
    if (!bytes) return Error{"cannot open " + path + ": " + bytes.error()};
    return bytes;
}

std::optional<int> OptionTable::parse_command_line(int argc, const char* const* argv, std::string_view epilogue,
                                                   std::ostream& out, std::ostream& err, std::string& image,
                                                   std::vector<std::string>* given) const {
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
    if (given) *given = parsed.given;
    return std::nullopt;
}

}  // namespace lumidrift::sim
