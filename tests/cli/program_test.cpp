// lumidrift-sim as a user runs it: the real binary on the real firmware image, its exit codes, its
// messages and the files it writes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../temp_dir.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// posix_spawn in Child does not search PATH, so this must be a path to the program and not a bare
// name.
const std::string kSim = LUMIDRIFT_SIM;
const std::string kFirmware = LUMIDRIFT_FIRMWARE_ELF;

// A file that cannot be opened gives an empty string, so a caller can poll for a file that is not
// there yet. Binary mode and the stream buffer keep every byte, which the ELF images and the
// byte-for-byte comparisons need.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The temporary stream is flushed and closed at the end of the statement, so a program started
// next sees the whole text.
void write_file(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Line ends are dropped, a last line without one still counts, and an empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// A program started with its standard output and error going to files.
class Child {
public:
    Child(const std::vector<std::string>& argv, const fs::path& out, const fs::path& err) {
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~Child() {
        if (pid_ > 0) wait(0s);
    }
    // Sends `sig` to the child; 0 on success.
    int signal(int sig) const { return pid_ > 0 ? ::kill(pid_, sig) : -1; }
    // The exit code (128 + signal when killed by one); kills the child when `limit` passes first.
    int wait(std::chrono::milliseconds limit) {
        if (pid_ <= 0) return -1;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        int status = 0;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(5ms);
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    pid_t pid_ = -1;
};

// Result of a finished program; code is what Child::wait returned, so -1 means that it did not
// start.
struct Outcome {
    int code;
    std::string out, err;
};

class Program : public ::testing::Test {
protected:
    fs::path file(const std::string& name) const { return dir_ / name; }

    Outcome run_program(std::vector<std::string> argv, std::chrono::milliseconds limit = 60s) {
        // The output names are the same on every call, so the next run overwrites them; earlier
        // text survives only in the Outcome already returned. A program that runs alongside this
        // one needs other files.
        Child child(argv, file("stdout.txt"), file("stderr.txt"));
        // The files are read after the child has ended; read sooner, they could be incomplete.
        const int code = child.wait(limit);
        return {code, slurp(file("stdout.txt")), slurp(file("stderr.txt"))};
    }
    // lumidrift-sim with `args` and then the image.
    Outcome sim(std::vector<std::string> args, const std::string& image = kFirmware) {
        args.insert(args.begin(), kSim);
        args.push_back(image);
        return run_program(args);
    }

    // Address and size of a function of the firmware image; size 0 when it has none.
    std::pair<std::uint32_t, std::uint32_t> firmware_symbol(const std::string& name) {
        // With -S, nm prints address, size, type and name, as in "08000100 00000010 T name". The
        // line end in the pattern below keeps a name from matching the start of a longer one, and
        // [Tt] takes global and local functions.
        const Outcome nm = run_program({LUMIDRIFT_ARM_NM, "-S", "--defined-only", kFirmware});
        std::smatch m;
        if (!std::regex_search(nm.out, m, std::regex("([0-9a-f]{8}) ([0-9a-f]{8}) [Tt] " + name + "\n"))) return {0, 0};
        // The matches point into nm.out, so nm has to stay a named variable until they have been
        // converted.
        return {static_cast<std::uint32_t>(std::stoul(m[1], nullptr, 16)),
                static_cast<std::uint32_t>(std::stoul(m[2], nullptr, 16))};
    }

    const lumidrift::test::TempDir tmp_;
    const fs::path& dir_ = tmp_.path();
};

// The value of "NAME": "..." inside the block's object of a dump (the objects hold no nesting).
std::optional<std::string> dumped(const std::string& json, const std::string& block, const std::string& name) {
    // The search for the name is confined to the text from the block's heading to the next closing
    // brace, so a register of the same name in another block is not picked up.
    const auto start = json.find("\"" + block + "\": {");
    if (start == std::string::npos) return std::nullopt;
    const auto end = json.find('}', start);
    // The match refers to this string, so it cannot be a temporary.
    const std::string obj = json.substr(start, end - start);
    std::smatch match;
    // The quotes are optional in the pattern, so strings and bare numbers both come back without
    // them. A name that is absent gives nullopt, which fails a comparison instead of throwing.
    if (!std::regex_search(obj, match, std::regex("\"" + name + "\": \"?([^\",}]*)\"?"))) return std::nullopt;
    return match[1].str();
}

// --- the command line ----------------------------------------------------------------------------

TEST_F(Program, HelpListsEveryOptionWithinEightyColumns) {
    const Outcome r = run_program({kSim, "--help"});
    EXPECT_EQ(r.code, 0) << r.err;
    for (const char* s : {"--run-for TIME",
                          "--dump-json FILE",
                          "--trace FILE",
                          "--no-fast-idle",
                          "--adc VALUE",
                          "--knob FILE",
                          "--button TIMES",
                          "--fault NAME",
                          "--passes-csv FILE",
                          "--gdb PORT",
                          "--gdb-address ADDR",
                          "--vcd FILE",
                          "--plot FILE.svg",
                          "--demo",
                          "--knob-fixed VALUE",
                          "--sweep TIME",
                          "--paced",
                          "--fast",
                          "--speed X",
                          "exit codes",
                          "--trace-limit SIZE",
                          "2  bad argument",
                          "3  bad image",
                          "4  lockup"})
        EXPECT_NE(r.out.find(s), std::string::npos) << s;
    // size() counts bytes, so a character outside ASCII in the help text would count more than
    // once.
    for (const auto& line : lines_of(r.out)) EXPECT_LE(line.size(), 80u) << line;
}

// One command line that must be refused. message needs to be just a part of the error text, so the
// wording around it may change freely.
struct BadArgs {
    const char* name;
    std::vector<std::string> args;  // the firmware image follows them unless `last` is set
    const char* message;
    bool last = false;
};
// Lets GoogleTest print the case by its name. It has to be in the same namespace as the type to be
// found.
void PrintTo(const BadArgs& c, std::ostream* os) { *os << c.name; }
class BadCommandLine : public Program, public ::testing::WithParamInterface<BadArgs> {};

TEST_P(BadCommandLine, ExitsTwoNamingTheProblem) {
    std::vector<std::string> argv{kSim};
    argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
    // The image normally goes last. MissingValue sets `last` because an image after --passes-csv
    // would be taken as its value, and NoImage because it must have none. TwoImages relies on this
    // line to add the second one.
    if (!GetParam().last) argv.push_back(kFirmware);
    const Outcome r = run_program(argv);
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_NE(r.err.find(GetParam().message), std::string::npos) << r.err;
    // rfind with position 0 looks at the start alone, so this asks whether the message begins with
    // the program's name.
    EXPECT_EQ(r.err.rfind("lumidrift-sim: ", 0), 0u) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Table, BadCommandLine,
    ::testing::Values(
        BadArgs{"UnknownOption", {"--frob"}, "unknown option --frob"},
        BadArgs{"MissingValue", {kFirmware, "--passes-csv"}, "needs a value FILE", true},
        BadArgs{"NoImage", {"--run-for", "1ms"}, "exactly one image", true},
        BadArgs{"FlagWithValue", {"--no-fast-idle=1"}, "takes no value"},
        BadArgs{"TwoImages", {kFirmware}, "exactly one image"},
        BadArgs{"TimeWithoutUnit", {"--run-for", "10"}, "'10' is not a time"},
        BadArgs{"SampleOutOfRange", {"--adc", "4096"}, "outside 0-4095"},
        BadArgs{"VoltageOutOfRange", {"--adc", "3.4V"}, "outside 0-3.3 V"},
        BadArgs{"TwoKnobSources", {"--adc", "100", "--knob", "k.txt"}, "give only one"},
        BadArgs{"MissingKnobFile", {"--knob", "/nonexistent/knob.txt"}, "cannot read /nonexistent/knob.txt"},
        BadArgs{"ButtonReleasedBeforePressed", {"--button", "30ms-10ms"}, "release must come after the press"},
        BadArgs{"UnknownFault", {"--fault", "melt"}, "unknown fault 'melt'"},
        BadArgs{"PortOutOfRange", {"--gdb", "65536"}, "not a TCP port"},
        BadArgs{"NotAnAddress", {"--gdb", "0", "--gdb-address", "1.2.3"}, "not an IPv4 address"},
        BadArgs{"AddressWithoutGdb", {"--gdb-address", "127.0.0.1"}, "--gdb-address needs --gdb"},
        BadArgs{"GdbWithRunFor", {"--gdb", "0", "--run-for", "1s"}, "the debugger decides"},
        BadArgs{"HistoryWithoutGdb", {"--history", "30s"}, "--history needs --gdb"},
        BadArgs{"HistoryNoSpan", {"--gdb", "0", "--history", "0s"}, "no span of board time"},
        BadArgs{"TwoModes", {"--demo", "--plot", "x.svg"}, "give one of them"},
        BadArgs{"DemoWithAdc", {"--demo", "--adc", "100"}, "--knob-fixed"},
        BadArgs{"DemoWithRunFor", {"--demo", "--run-for", "1s"}, "--sweep TIME"},
        BadArgs{"PlotWithKnob", {"--plot", "x.svg", "--knob", "k.txt"}, "--plot sweeps the knob"},
        BadArgs{"SpeedWithoutDemo", {"--speed", "2"}, "--speed belongs to --demo"},
        BadArgs{"KnobFixedWithoutDemo", {"--knob-fixed", "100"}, "--adc VALUE"},
        BadArgs{"PacedAndFast", {"--demo", "--paced", "--fast"}, "contradict"},
        BadArgs{"SpeedWithFast", {"--demo", "--fast", "--speed", "2"}, "does not go with --fast"},
        BadArgs{"ZeroSpeed", {"--demo", "--speed", "0"}, "not a speed"},
        BadArgs{"ZeroSweep", {"--demo", "--sweep", "0s"}, "not a sweep time"},
        BadArgs{"UnwritableDump", {"--dump-json", "/nonexistent/dump.json"}, "cannot write /nonexistent/dump.json"},
        // One rule for every file, number and time the command line takes.
        BadArgs{"EmptyDumpName", {"--dump-json", ""}, "--dump-json: give a file name"},
        BadArgs{"EmptyTraceName", {"--trace="}, "--trace: give a file name"},
        BadArgs{"EmptyVcdName", {"--vcd", ""}, "--vcd: give a file name"},
        BadArgs{"KnobFromADevice", {"--knob", "/dev/zero"}, "cannot read /dev/zero: it is not a regular file"},
        BadArgs{"KnobFromADirectory", {"--knob", "/"}, "cannot read /: it is a directory"},
        BadArgs{"HexFloatVoltage", {"--adc", "0x1p0V"}, "bad voltage '0x1p0V'"},
        BadArgs{"ExponentSpeed", {"--demo", "--speed", "1e0"}, "'1e0' is not a speed"},
        BadArgs{"RunForPastTheLargest", {"--run-for", "8640000.000000000001s"}, "is beyond 8640000s (100 days)"},
        BadArgs{"SweepPastTheLargest", {"--demo", "--sweep", "9000000s"}, "is beyond 8640000s (100 days)"},
        BadArgs{"ButtonPastTheLargest", {"--button", "8640001s"}, "is beyond 8640000s (100 days)"},
        BadArgs{"BadTraceLimit", {"--trace-limit", "4XB"}, "'4XB' is not a size"},
        BadArgs{"LongValueIsCut", {"--adc", std::string(5000, '7')}, "...' (5000 characters)"},
        BadArgs{"VcdPinsWithoutVcd", {"--vcd-pins", "PB4"}, "--vcd-pins needs --vcd FILE"},
        BadArgs{"VcdPinNotOnThePackage", {"--vcd", "v.vcd", "--vcd-pins", "PA6,PD5"}, "'PD5' is not on the"},
        BadArgs{"VcdPinTwice", {"--vcd", "v.vcd", "--vcd-pins", "PA1-PA7,PA6"}, "names PA6 a second time"},
        BadArgs{"VcdPinsBackwards", {"--vcd", "v.vcd", "--vcd-pins", "PB7-PB0"}, "'PB7-PB0' is no range"},
        BadArgs{"VcdPinMisspelt", {"--vcd", "v.vcd", "--vcd-pins", "PA16"}, "'PA16' is no pin"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Program, GdbOnAPortInUseExitsTwo) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the address is still 0, so the system picks a free one; getsockname then reads
    // back which.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    // The socket has to stay open until the simulator has returned, or the port would be free
    // again. ntohs brings the port from network order to the host's before it is printed.
    const Outcome r = sim({"--gdb", std::to_string(ntohs(a.sin_port))});
    ::close(fd);
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_NE(r.err.find("cannot listen"), std::string::npos) << r.err;
}

// --- stimulus files -------------------------------------------------------------------------------

struct KnobFile {
    const char* name;
    // The whole contents of the knob file, line ends included.
    const char* text;
    const char* message;
};
void PrintTo(const KnobFile& c, std::ostream* os) { *os << c.name; }
class BadKnobFile : public Program, public ::testing::WithParamInterface<KnobFile> {};

TEST_P(BadKnobFile, ExitsTwoWithTheLine) {
    write_file(file("knob.txt"), GetParam().text);
    const Outcome r = sim({"--run-for", "10ms", "--knob", file("knob.txt").string()});
    EXPECT_EQ(r.code, 2) << r.err;
    // The message has to give the file's full path, not just the fault, so that the user knows
    // which file the line number belongs to.
    EXPECT_NE(r.err.find(file("knob.txt").string() + ": "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(GetParam().message), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Table, BadKnobFile,
    ::testing::Values(KnobFile{"TimeGoesBack", "0ms 100\n10ms 200\n5ms 300\n", "line 3: time '5ms' goes back"},
                      KnobFile{"SampleOutOfRange", "# knob\n0ms 100\n20ms 4096\n", "line 3: sample '4096' is outside"},
                      KnobFile{"NoSample", "0ms 100\n\n10ms\n", "line 3: expected 'TIME SAMPLE'"},
                      KnobFile{"BadTime", "0ms 1\n1ms 2\n3 4\n", "line 3: bad time '3'"},
                      KnobFile{"OnlyComments", "# nothing\n\n", "no 'TIME SAMPLE' line"}),
    [](const auto& info) { return std::string(info.param.name); });

// Blanks around a number or a time do not count, wherever it is written.
TEST_F(Program, BlanksAroundNumbersAndTimesDoNotCount) {
    // The first entry spells out its type because the list's element type is deduced from it; a
    // bare braced entry has none to offer.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--run-for", " 1ms"},
                                                 {"--run-for", "1ms "},
                                                 {"--adc", " 1.65V"},
                                                 {"--adc", "2048 "},
                                                 {"--demo", "--paced", "--sweep", "1ms ", "--speed", " 1000"},
                                                 {"--demo", "--paced", "--sweep", "1ms", "--speed", "1000 "}}) {
        const Outcome r = sim(args);
        EXPECT_EQ(r.code, 0) << args[0] << " '" << args[1] << "': " << r.err;
    }
}

// A UTF-8 byte-order mark (as some editors write) is not part of the first time.
TEST_F(Program, KnobFileWithAByteOrderMark) {
    // The literal is split after the mark because a hex escape takes as many hex digits as follow:
    // joined up, \xBF would swallow the 0 of "0ms".
    write_file(file("knob.txt"),
               "\xEF\xBB\xBF"
               "0ms 1024\n");
    const std::string csv = file("passes.csv").string();
    const Outcome r = sim({"--run-for", "10ms", "--knob", file("knob.txt").string(), "--passes-csv", csv});
    ASSERT_EQ(r.code, 0) << r.err;
    // The fields after the time are the sample and the five LED values. A row with 1024 shows that
    // the first line was read as a time and a sample despite the mark.
    EXPECT_NE(slurp(csv).find(",1024,63,40,50,100,192\n"), std::string::npos);
}

// No output may destroy an input or another output; devices may take several.
TEST_F(Program, OutputsNeverOverwriteInputsOrEachOther) {
    const std::string image = file("fw.elf").string(), knob = file("knob.txt").string(), out = file("out").string();
    fs::copy_file(kFirmware, image);
    write_file(knob, "0ms 100\n");
    const std::string before = slurp(image);
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--dump-json", image}, "--dump-json " + image + " is the image; writing it would destroy it"},
        {{"--trace", file("./fw.elf").string()}, "is the image"},
        {{"--knob", knob, "--passes-csv", knob}, "--passes-csv " + knob + " is the knob file"},
        {{"--vcd", out, "--dump-json", file("x/../out").string()}, "--dump-json and --vcd both name"},
        {{"--passes-csv", out, "--trace", out}, "--trace and --passes-csv both name " + out},
        {{"--coverage", image}, "--coverage " + image + " is the image"},
        {{"--profile", file("./fw.elf").string()}, "--profile " + file("./fw.elf").string() + " is the image"},
        {{"--profile-folded", image}, "--profile-folded " + image + " is the image"},
        {{"--svd", image}, "--svd " + image + " is the image"},
        {{"--knob", knob, "--stack-usage", knob}, "--stack-usage " + knob + " is the knob file"},
        {{"--coverage", out, "--profile", out}, "--coverage and --profile both name " + out},
        {{"--diagnostics", image}, "--diagnostics " + image + " is the image"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), {"--run-for", "1ms"});
        const Outcome r = sim(args, image);
        EXPECT_EQ(r.code, 2) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    EXPECT_EQ(slurp(image), before) << "the image is untouched";
    EXPECT_EQ(slurp(knob), "0ms 100\n");
    EXPECT_EQ(sim({"--run-for", "1ms", "--vcd", "/dev/null", "--trace", "/dev/null"}, image).code, 0);
}

// Every output checks its writes, its last flush and its close: a full disk is exit 1 naming the file.
TEST_F(Program, AnOutputThatCannotBeWrittenIsExitOne) {
    for (const char* option : {"--vcd", "--passes-csv", "--dump-json", "--trace", "--plot", "--coverage", "--profile",
                               "--profile-folded", "--svd", "--stack-usage"}) {
        std::vector<std::string> args{option, "/dev/full"};
        if (std::string(option) != "--plot") args.insert(args.begin(), {"--run-for", "5ms"});
        const Outcome r = sim(args);
        EXPECT_EQ(r.code, 1) << option << ": " << r.err;
        EXPECT_NE(r.err.find("cannot write /dev/full: No space left on device"), std::string::npos)
            << option << ": " << r.err;
    }
}

// The trace stops the run at its limit, with whole lines up to it.
TEST_F(Program, TraceStopsAtItsLimit) {
    const std::string whole = file("whole.trace").string(), cut = file("cut.trace").string();
    // The same run without the small limit, to compare the cut trace with.
    ASSERT_EQ(sim({"--run-for", "2ms", "--trace", whole}).code, 0);
    const Outcome r = sim({"--run-for", "2ms", "--trace", cut, "--trace-limit", "64KiB"});
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find("the trace " + cut + " reached --trace-limit (65536 bytes)"), std::string::npos) << r.err;
    const std::string a = slurp(whole), b = slurp(cut);
    // If the full trace were no larger than 64 KiB, nothing would be cut and the checks below
    // would prove nothing.
    ASSERT_GT(a.size(), 65536u);
    EXPECT_LE(b.size(), 65536u);
    // The size must lie above 65,436 and at most at 65,536, which assumes that the line that did
    // not fit is no longer than about 100 bytes.
    EXPECT_GT(b.size(), 65536u - 100) << "filled up to the line that did not fit";
    // Works because two runs of the same image give the same trace, so the cut one must be a
    // prefix of the whole.
    EXPECT_EQ(a.substr(0, b.size()), b);
    EXPECT_EQ(b.back(), '\n');
}

// A plot of an image that drives no LED is a wrong image for --plot, not an internal error.
TEST_F(Program, PlotOfAnImageThatShowsNothing) {
    // The fault makes the unchanged firmware behave like an image without LED output, so no second
    // image has to be built for this.
    const Outcome r = sim({"--plot", file("p.svg").string(), "--fault", "adc-never-powers-up"});
    EXPECT_EQ(r.code, 3) << r.err;
    EXPECT_NE(r.err.find("wrote no brightness values"), std::string::npos) << r.err;
}

// --- bad images ------------------------------------------------------------------------------------

struct BadImage {
    // Doubles as the test's name and as the key by which make_image chooses what to spoil.
    const char* name;
    const char* message;
};
void PrintTo(const BadImage& c, std::ostream* os) { *os << c.name; }
class BadImages : public Program, public ::testing::WithParamInterface<BadImage> {
protected:
    // Returns the path to load. The first three kinds need no file of their own; the others write
    // a damaged copy of the firmware into the test's directory. A new row in the table needs a
    // branch here: without one the firmware is written unchanged, loads well, and ExitThree fails.
    fs::path make_image() {
        const std::string elf = slurp(kFirmware);
        const std::string kind = GetParam().name;
        std::string bytes = elf;
        if (kind == "Missing") return file("missing.elf");
        if (kind == "Directory") return dir_;
        if (kind == "Device") return "/dev/zero";
        if (kind == "NotAnElf") bytes = "0 100\n10ms 2048\n";
        // A 32-bit ELF header is 52 bytes long, so 40 bytes end in the middle of it.
        if (kind == "TruncatedHeader") bytes = elf.substr(0, 40);
        if (kind == "TruncatedBody") bytes = elf.substr(0, elf.size() / 4);
        // Byte 18 is the low half of the little-endian e_machine. ARM is 40, whose high byte is 0
        // already, so changing one byte gives a valid number of another machine.
        if (kind == "WrongMachine") bytes[18] = 3;  // e_machine: x86
        if (kind == "SixtyFourBit") bytes[4] = 2;   // EI_CLASS: ELFCLASS64
        write_file(file("image.elf"), bytes);
        return file("image.elf");
    }
};

TEST_P(BadImages, ExitThree) {
    const Outcome r = sim({"--run-for", "1ms"}, make_image().string());
    EXPECT_EQ(r.code, 3) << r.err;
    // All the kinds share this wording, whether the file is absent, of the wrong sort or damaged;
    // the case's own message gives the reason.
    EXPECT_NE(r.err.find("cannot load the image"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(GetParam().message), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Table, BadImages,
                         ::testing::Values(BadImage{"Missing", "cannot open"}, BadImage{"NotAnElf", "not an ELF"},
                                           BadImage{"TruncatedHeader", "truncated"},
                                           BadImage{"TruncatedBody", "truncated"},
                                           BadImage{"WrongMachine", "not an ARM ELF"},
                                           BadImage{"SixtyFourBit", "not a 32-bit ELF"},
                                           BadImage{"Directory", "it is a directory"},
                                           BadImage{"Device", "/dev/zero: it is not a regular file"}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- runs of the firmware --------------------------------------------------------------------------

TEST_F(Program, SerialLineInAndOut) {
    const std::string in = file("serial.txt").string(), out = file("serial.csv").string();
    // The doubled backslash puts the two characters \r into the file for the simulator to decode,
    // while \n is a real line end that closes the entry.
    write_file(in, "# the firmware does not read RX: the characters only overrun\n1ms ping\\r\n");
    const Outcome r = sim({"--run-for", "20ms", "--serial-in", in, "--serial-out", out});
    ASSERT_EQ(r.code, 0) << r.err;
    // The heading is written even when no byte was sent, so an empty file would be a failure.
    EXPECT_EQ(slurp(out), "time_ns,byte\n") << "the firmware sends nothing";
    write_file(in, "1ms ok\n2ms \\q\n");
    const Outcome bad = sim({"--serial-in", in});
    EXPECT_EQ(bad.code, 2);
    EXPECT_NE(bad.err.find("line 2: unknown escape"), std::string::npos) << bad.err;
}

TEST_F(Program, NormalRunDumpsTheBringUpState) {
    const std::string dump = file("dump.json").string();
    const Outcome r = sim({"--run-for", "100ms", "--adc", "2048", "--dump-json", dump});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "") << "a normal run is quiet";
    const std::string json = slurp(dump);
    // Time is dumped in nanoseconds: 100 ms is 100,000,000.
    EXPECT_NE(json.find("\"time_ns\": 100000000,"), std::string::npos) << json.substr(0, 200);
    for (const char* block : {"RCC", "FLASH", "PWR", "AFIO", "EXTI", "GPIOA", "GPIOB", "GPIOC", "GPIOD", "ADC1", "TIM1",
                              "TIM3", "USART2", "SysTick", "NVIC", "SCB"})
        EXPECT_NE(json.find("\"" + std::string(block) + "\": {"), std::string::npos) << block;
    EXPECT_EQ(dumped(json, "RCC", "CFGR"), "0x0000040a");
    // The counter runs from the reload value down to 0, so 7999 means 8000 clocks per tick.
    EXPECT_EQ(dumped(json, "SysTick", "LOAD"), "0x00001f3f");  // 7999
    EXPECT_EQ(dumped(json, "USART2", "BRR"), "0x00000023");
    EXPECT_EQ(dumped(json, "TIM1", "ARR"), "0x000000ff");
    // 2048 * 255 / 4095 is 127.5, cut to 127 = 0x7f. The same rule gives 63 for sample 1024 and
    // 191 for 3072 in the tests of the pass CSV.
    EXPECT_EQ(dumped(json, "TIM3", "CCR1"), "0x0000007f") << "LED0 for sample 2048";
    EXPECT_EQ(dumped(json, "core", "mode"), "thread");
}

TEST_F(Program, PassesCsvHasOneRowPerPassTwoMillisecondsApart) {
    // Sample 1024 until 9 ms, then 3072.
    write_file(file("knob.txt"), "# two positions\n0ms 1024\n9ms 3072   # the upper quarter\n");
    const std::string csv = file("passes.csv").string();
    const Outcome r = sim({"--run-for", "30ms", "--knob", file("knob.txt").string(), "--passes-csv", csv});
    ASSERT_EQ(r.code, 0) << r.err;
    const auto rows = lines_of(slurp(csv));
    // A 30 ms run has room for about 15 passes at 2 ms; 14 lines are the heading and 13 passes,
    // which leaves some time for start-up.
    ASSERT_GE(rows.size(), 14u);
    EXPECT_EQ(rows[0], "time_ns,sample,led0,led1,led2,led3,led4");
    std::vector<std::uint64_t> times;
    for (std::size_t i = 1; i < rows.size(); ++i) {
        std::uint64_t t = 0;
        unsigned sample = 0, led[5]{};
        ASSERT_EQ(std::sscanf(rows[i].c_str(), "%lu,%u,%u,%u,%u,%u,%u", &t, &sample, &led[0], &led[1], &led[2], &led[3],
                              &led[4]),
                  7)
            << rows[i];
        times.push_back(t);
        // Drops the time, so the rest of the row can be compared as one text.
        const std::string values = rows[i].substr(rows[i].find(',') + 1);
        // Passes between 8.9 and 9.0 ms are left unchecked, because a pass so near the change of
        // the knob may hold either sample.
        if (t < 8'900'000) {
            EXPECT_EQ(values, "1024,63,40,50,100,192") << rows[i];
        } else if (t > 9'000'000) {
            // 1024 and 3072 lie almost evenly around the middle of the range, so led1 and led3
            // swap their values, 40 and 100, while led0 rises to 191 and led4 falls to 64.
            EXPECT_EQ(values, "3072,191,100,50,40,64") << rows[i];
        }
    }
    // Starting at 2 leaves out the gap between the first two passes. The later gaps may differ
    // from 2 ms by 5 us at most.
    for (std::size_t i = 2; i < times.size(); ++i)
        EXPECT_NEAR(static_cast<double>(times[i] - times[i - 1]), 2e6, 5e3) << "rows " << i - 1 << " and " << i;
}

TEST_F(Program, TraceListsDisassembledInstructions) {
    const std::string trace = file("run.trace").string();
    const Outcome r = sim({"--run-for", "1ms", "--trace", trace});
    ASSERT_EQ(r.code, 0) << r.err;
    const auto lines = lines_of(slurp(trace));
    ASSERT_GT(lines.size(), 1000u);
    // "TIME_NS 0xADDRESS: HALFWORDS  MNEMONIC OPERANDS"
    const std::regex form(R"(^\d+(\.\d+)? 0x080[0-9a-f]{5}: [0-9a-f]{4}( [0-9a-f]{4})? +[a-z][a-z0-9.]*( .*)?$)");
    // Matches one line in 97, spread over the whole trace, so the pattern is tried on code from
    // start-up onwards without running it on each line.
    for (std::size_t i = 0; i < lines.size(); i += 97) EXPECT_TRUE(std::regex_match(lines[i], form)) << lines[i];
    // The trace must begin with the first instruction, at time 0 and at an address in flash.
    EXPECT_EQ(lines.front().rfind("0 0x080", 0), 0u) << lines.front();
    const std::string all = slurp(trace);
    // " str" and " ldr" have no blank after them, so forms such as strb and ldr.w match as well.
    for (const char* insn : {" bl ", " str", " ldr", " bx lr"}) EXPECT_NE(all.find(insn), std::string::npos) << insn;
    EXPECT_EQ(all.find("(undecodable)"), std::string::npos);
}

TEST_F(Program, PllThatNeverLocksEndsInErrorHandler) {
    const auto [handler, size] = firmware_symbol("Error_Handler");
    // A missing symbol comes back as address 0 and size 0. Stopping here gives a clear message
    // instead of a failed range check further down.
    ASSERT_NE(size, 0u) << "Error_Handler not found in " << kFirmware;
    const std::string dump = file("dump.json").string();
    const Outcome r = sim({"--run-for", "50ms", "--fault", "pll-never-locks", "--dump-json", dump});
    // An endless loop is still a running program, so the simulator ends normally at 50 ms; exit 4
    // is kept for a locked-up core.
    ASSERT_EQ(r.code, 0) << "the firmware keeps running, in its error loop: " << r.err;
    const std::string json = slurp(dump);
    // r15 is the program counter. Should it be missing from the dump, the "0" makes the range
    // check below fail instead of throwing.
    const std::uint32_t pc =
        static_cast<std::uint32_t>(std::stoul(dumped(json, "core", "r15").value_or("0"), nullptr, 16));
    EXPECT_GE(pc, handler);
    EXPECT_LT(pc, handler + size);
    // With primask set the core takes no ordinary interrupts, so nothing gets the firmware out of
    // its loop.
    EXPECT_EQ(dumped(json, "core", "primask"), "1");
    // The fallback has all bits set, so a dump without CFGR fails the next check and cannot pass
    // as 0.
    const auto cfgr = std::stoul(dumped(json, "RCC", "CFGR").value_or("0xffffffff"), nullptr, 16);
    // Bits 2 and 3 report the clock in use, and 0 is the HSI. In the normal run CFGR is 0x40a,
    // where the same mask gives 8, the PLL.
    EXPECT_EQ(cfgr & 0xc, 0u) << "still on the HSI";
}

TEST_F(Program, LockupExitsFour) {
    // Uses an image of its own in place of the firmware. The 1 ms is an upper bound, so the lockup
    // has to happen within it.
    const Outcome r = sim({"--run-for", "1ms"}, LUMIDRIFT_LOCKUP_ELF);
    EXPECT_EQ(r.code, 4) << r.err;
    EXPECT_NE(r.err.find("lockup at"), std::string::npos) << r.err;
}

TEST_F(Program, PlotDrawsFiveCurves) {
    const std::string svg = file("curves.svg").string();
    const Outcome r = sim({"--plot", svg});
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string text = slurp(svg);
    // An XML declaration has to be the very first thing in the file, so the check is for position
    // 0.
    EXPECT_EQ(text.rfind("<?xml", 0), 0u);
    EXPECT_NE(text.find("<svg"), std::string::npos);
    EXPECT_NE(text.find("</svg>"), std::string::npos);
    std::size_t curves = 0;
    // Searching on from at + 1 steps past the tag just found; from at itself the loop would find
    // it for ever. One curve per LED is expected.
    for (auto at = text.find("<polyline"); at != std::string::npos; at = text.find("<polyline", at + 1)) ++curves;
    EXPECT_EQ(curves, 5u);
}

TEST_F(Program, VcdHasTheLedsAndTheirPwm) {
    const std::string vcd = file("pins.vcd").string();
    const Outcome r = sim({"--run-for", "20ms", "--adc", "1024", "--vcd", vcd});
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string text = slurp(vcd);
    EXPECT_NE(text.find("$timescale 1 ns $end"), std::string::npos) << text.substr(0, 300);
    for (int led = 0; led < 5; ++led) {
        std::smatch m;
        const std::string name = "led" + std::to_string(led);
        // A VCD file declares a short code for each signal and uses that code in the value
        // changes, so the code for "led0" and the others has to be looked up first.
        ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(\$var wire 1 (\S+) )" + name + R"( \$end)"))) << name;
        // 31.25 kHz for the last ~18 ms: hundreds of rising edges.
        const std::string rise = "\n1" + m[1].str() + "\n";
        std::size_t edges = 0;
        // A rise is a line holding 1 and the signal's code. Two such lines in a row share a line
        // end, and moving on by a single character still finds the second.
        for (auto at = text.find(rise); at != std::string::npos; at = text.find(rise, at + 1)) ++edges;
        // 18 ms at 31.25 kHz would give about 560 rises; more than 400 needs at least 12.8 ms of
        // PWM, which leaves room for start-up.
        EXPECT_GT(edges, 400u) << name;
    }
}

// --vcd-pins takes any pins of the package, in place of the default ones; the knob stays.
TEST_F(Program, VcdPinsNameThePinsTheDumpHolds) {
    const std::string vcd = file("pins.vcd").string();
    const Outcome r = sim({"--run-for", "10ms", "--adc", "1024", "--vcd", vcd, "--vcd-pins", "pb4, PA6,pc13-pc14"});
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string text = slurp(vcd);
    std::vector<std::string> wires;
    const std::regex var(R"(\$var \S+ \d+ \S+ (\S+) \$end)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), var); it != std::sregex_iterator(); ++it)
        wires.push_back((*it)[1]);
    EXPECT_EQ(wires, (std::vector<std::string>{"knob", "led0", "pb4", "b1", "pc14"}));
    // The dump reads as a waveform: sigrok finds LED0's PWM in it.
    const Outcome decode = run_program({SIGROK_PROGRAM, "-I", "vcd", "-i", vcd, "-P", "pwm:data=led0"});
    EXPECT_EQ(decode.code, 0) << decode.err;
    EXPECT_NE(decode.out.find("pwm-1: "), std::string::npos) << decode.out << decode.err;
}

// --coverage counts source lines; an image without a line table has none to count.
TEST_F(Program, CoverageOfAnImageWithoutLinesIsABadImage) {
    const std::string info = file("c.info").string();
    const Outcome r = sim({"--run-for", "1ms", "--coverage", info}, LUMIDRIFT_LOCKUP_ELF);
    EXPECT_EQ(r.code, 3) << r.err;
    EXPECT_NE(r.err.find("has no line table"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("build the image with -g"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(info)) << "no empty tracefile";
}

// --- stop signals ------------------------------------------------------------------------------------

// Ctrl-C or SIGTERM during a run or while the debugger server waits: the outputs are finished up
// to that moment and the exit code is 128 + the signal.
struct StopCase {
    const char* name;
    int signal;
    bool gdb;  // the server waits for a client; else a long plain run
};
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }
class StopSignal : public Program, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopSignal, FinishesTheOutputsAndExitsWithTheSignalsCode) {
    const std::string vcd = file("pins.vcd").string(), info = file("run.info").string(),
                      profile = file("run.callgrind").string(), stack = file("stack.json").string();
    std::vector<std::string> argv{kSim, "--vcd", vcd, "--stack-usage", stack};
    if (GetParam().gdb)
        argv.insert(argv.end(), {"--gdb", "0"});
    else
        argv.insert(argv.end(), {"--run-for", "1000s", "--adc", "1024", "--coverage", info, "--profile", profile});
    argv.push_back(kFirmware);
    Child child(argv, file("sim.out"), file("sim.err"));
    // Signalled once it is under way: the server listens, or the run has filled the waveform's buffer.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    auto under_way = [&] {
        if (GetParam().gdb) return slurp(file("sim.err")).find("listening on") != std::string::npos;
        return fs::exists(vcd) && fs::file_size(vcd) > 100'000;
    };
    while (!under_way() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(under_way()) << slurp(file("sim.err"));
    ASSERT_EQ(child.signal(GetParam().signal), 0);
    EXPECT_EQ(child.wait(30s), 128 + GetParam().signal);
    const std::string err = slurp(file("sim.err"));
    EXPECT_TRUE(std::regex_search(err, std::regex("SIG(INT|TERM): stopped at [0-9.]+ m?s of board time"))) << err;

    // sigrok reads the waveform whole; the stack file is there.
    const Outcome decode = run_program({SIGROK_PROGRAM, "-I", "vcd", "-i", vcd, "-P", "pwm:data=led0"});
    EXPECT_EQ(decode.code, 0) << decode.err;
    EXPECT_NE(slurp(stack).find("\"bytes\": "), std::string::npos) << slurp(stack);
    if (GetParam().gdb) return;
    // After a run the waveform closes with a last time stamp past its changes, LED0's PWM in it.
    const std::vector<std::string> vcd_lines = lines_of(slurp(vcd));
    ASSERT_FALSE(vcd_lines.empty());
    EXPECT_EQ(vcd_lines.back()[0], '#') << vcd_lines.back();
    EXPECT_NE(decode.out.find("pwm-1: 24.609375%"), std::string::npos) << decode.out.substr(0, 500);
    const Outcome lcov = run_program({LCOV_PROGRAM, "--summary", info});
    EXPECT_EQ(lcov.code, 0) << lcov.out << lcov.err;
    EXPECT_TRUE(std::regex_search(lcov.out + lcov.err, std::regex(R"(lines\.*: [0-9.]+% \([1-9][0-9]* of)")))
        << lcov.out << lcov.err;
    const Outcome annotate = run_program({CALLGRIND_ANNOTATE_PROGRAM, profile});
    EXPECT_EQ(annotate.code, 0) << annotate.err;
    EXPECT_NE(annotate.out.find("mapValue"), std::string::npos) << annotate.out;
}

INSTANTIATE_TEST_SUITE_P(Table, StopSignal,
                         ::testing::Values(StopCase{"Interrupt", SIGINT, false}, StopCase{"Terminate", SIGTERM, false},
                                           StopCase{"TerminateTheDebugger", SIGTERM, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- the demo --------------------------------------------------------------------------------------

struct DemoCase {
    const char* name;
    std::vector<std::string> args;
    unsigned knob_first, knob_last;  // knob of the first and last frame
};
void PrintTo(const DemoCase& c, std::ostream* os) { *os << c.name; }
class Demo : public Program, public ::testing::WithParamInterface<DemoCase> {};

TEST_P(Demo, PlainFramesThenASummary) {
    std::vector<std::string> args{"--demo", "--sweep", "400ms"};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    const Outcome r = sim(args);
    ASSERT_EQ(r.code, 0) << r.err;
    // Standard output goes to a file here, so the demo has to choose its plain form without being
    // told.
    EXPECT_EQ(r.out.find('\033'), std::string::npos) << "no terminal escapes into a file";
    const std::regex frame(R"(^t=\d+\.\d+s knob=(\d+) led0=(\d+) led1=(\d+) led2=(\d+) led3=(\d+) led4=(\d+)$)");
    std::vector<unsigned> knobs;
    for (const auto& line : lines_of(r.out)) {
        EXPECT_LE(line.size(), 80u) << line;
        std::smatch m;
        // The summary and other text are passed over; the lines that match are the frames.
        if (!std::regex_match(line, m, frame)) continue;
        knobs.push_back(static_cast<unsigned>(std::stoul(m[1])));
        // led0 rises with the knob as led4 falls, and led1 mirrors led3, so the pairs add up to
        // constants: at sample 1024 they are 63 + 192 = 255 and 40 + 100 = 140.
        EXPECT_EQ(std::stoul(m[2]) + std::stoul(m[6]), 255u) << line;
        EXPECT_EQ(std::stoul(m[3]) + std::stoul(m[5]), 140u) << line;
    }
    // Must stop the test here, since front() and back() on an empty vector are undefined.
    ASSERT_GE(knobs.size(), 1u) << r.out;
    EXPECT_EQ(knobs.front(), GetParam().knob_first);
    EXPECT_EQ(knobs.back(), GetParam().knob_last);
    EXPECT_NE(r.out.find("Summary"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("control passes"), std::string::npos) << r.out;
}

// The sweep has to reach both ends of the 12-bit range. 3.3V is full scale and so becomes 4095.
INSTANTIATE_TEST_SUITE_P(Table, Demo,
                         ::testing::Values(DemoCase{"Sweep", {}, 0, 4095},
                                           DemoCase{"FixedKnob", {"--knob-fixed", "1000"}, 1000, 1000},
                                           DemoCase{"FixedVoltage", {"--knob-fixed", "3.3V", "--fast"}, 4095, 4095}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Program, DemoScriptRunsTheBuiltProgramWithTheGivenArguments) {
    // The build directory layout the script expects, around this build's program and image.
    fs::create_directories(file("build/host"));
    fs::create_directories(file("build/firmware"));
    // The target of a symbolic link is looked up from the link's own directory, so kSim and
    // kFirmware have to be absolute paths.
    fs::create_symlink(kSim, file("build/host/lumidrift-sim"));
    fs::create_symlink(kFirmware, file("build/firmware/lumidrift.elf"));
    ::setenv("BUILD", file("build").c_str(), 1);
    // BUILD reaches the script through environ, which Child hands to the program it starts. It is
    // removed right afterwards so that later runs do not see it.
    const Outcome r = run_program({LUMIDRIFT_DEMO_SCRIPT, "--knob-fixed", "2048", "--sweep", "100ms"});
    ::unsetenv("BUILD");
    ASSERT_EQ(r.code, 0) << r.err;
    // The same sums hold here: 127 + 128 = 255 and 70 + 70 = 140.
    EXPECT_NE(r.out.find("knob=2048 led0=127 led1=70 led2=60 led3=70 led4=128"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Summary"), std::string::npos);

    ::setenv("BUILD", file("nothing-built").c_str(), 1);
    // With nothing built, the script has to fail and point the user to make.
    const Outcome missing = run_program({LUMIDRIFT_DEMO_SCRIPT});
    ::unsetenv("BUILD");
    EXPECT_NE(missing.code, 0);
    EXPECT_NE(missing.err.find("make"), std::string::npos) << missing.err;
}

// --- the debugger ----------------------------------------------------------------------------------

// The port a `--gdb 0` server says it listens on, from its stderr (empty if it says nothing in 20 s).
std::string gdb_port(const std::filesystem::path& err) {
    std::smatch m;
    std::string log;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!std::regex_search(log, m, std::regex(R"(listening on 127\.0\.0\.1:(\d+)\n)")) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
        log = slurp(err);
    }
    return m.empty() ? std::string() : m[1].str();
}

struct GdbCase {
    const char* name;
    // The debugger's way of leaving; after either one the simulator has to write its outputs and
    // exit with 0.
    const char* last_command;
};
void PrintTo(const GdbCase& c, std::ostream* os) { *os << c.name; }
class Gdb : public Program, public ::testing::WithParamInterface<GdbCase> {};

TEST_P(Gdb, WaitsBeforeTheFirstInstructionAndExitsWhenTheClientLeaves) {
    if (std::string(LUMIDRIFT_GDB).empty()) GTEST_SKIP() << "gdb-multiarch is not installed";
    const std::string dump = file("dump.json").string();
    Child server({kSim, "--gdb", "0", "--dump-json", dump, kFirmware}, file("sim.out"), file("sim.err"));
    const std::string port = gdb_port(file("sim.err"));
    ASSERT_FALSE(port.empty()) << slurp(file("sim.err"));
    const Outcome gdb = run_program({LUMIDRIFT_GDB, "-batch", "-nx", "-ex", "target remote :" + port, "-ex",
                                     "info symbol $pc", "-ex", "break mapValue", "-ex", "continue", "-ex",
                                     "print inMax", "-ex", GetParam().last_command, kFirmware});
    EXPECT_EQ(server.wait(30s), 0) << slurp(file("sim.err"));
    EXPECT_NE(gdb.out.find("Reset_Handler in section"), std::string::npos) << "stopped at the first instruction\n"
                                                                           << gdb.out << gdb.err;
    EXPECT_NE(gdb.out.find("$1 = 4095"), std::string::npos) << gdb.out << gdb.err;
    EXPECT_NE(slurp(dump).find("\"RCC\""), std::string::npos) << "the outputs are written after the session";
}

INSTANTIATE_TEST_SUITE_P(Table, Gdb, ::testing::Values(GdbCase{"Detach", "detach"}, GdbCase{"Kill", "kill"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A kill resets the board, which forgets its diagnostics: the summary at the end is the session's.
TEST_F(Program, GdbKillEndsWithTheSessionsDiagnostics) {
    if (std::string(LUMIDRIFT_GDB).empty()) GTEST_SKIP() << "gdb-multiarch is not installed";
    Child server({kSim, "--gdb", "0", "--fault", "adc-never-ends", kFirmware}, file("sim.out"), file("sim.err"));
    const std::string port = gdb_port(file("sim.err"));
    ASSERT_FALSE(port.empty()) << slurp(file("sim.err"));
    // The conversion the fault never ends is started again: the ADC reports it.
    const Outcome gdb =
        run_program({LUMIDRIFT_GDB, "-batch", "-nx", "-ex", "target remote :" + port, "-ex", "break HAL_ADC_Start",
                     "-ex", "continue", "-ex", "continue", "-ex", "continue", "-ex", "kill", kFirmware});
    EXPECT_EQ(server.wait(30s), 0) << slurp(file("sim.err"));
    const std::string err = slurp(file("sim.err"));
    EXPECT_TRUE(std::regex_search(err, std::regex(R"(the debugger killed the board at [1-9][0-9.]* ms of board time)")))
        << err;
    EXPECT_TRUE(
        std::regex_search(err, std::regex(R"(\n  [0-9.]+ ms info ADC1 .*conversion started while one was running)")))
        << err << gdb.out << gdb.err;
}

}  // namespace
