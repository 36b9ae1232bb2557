#include "lumidrift/sim/cli/cli.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <variant>
#include <vector>

#include "../case_name.hpp"
#include "../temp_dir.hpp"
#include "test_support.hpp"

namespace lumidrift::sim::test {
namespace {

// --- times ----------------------------------------------------------------------------------------

struct TimeCase {
    const char* text;
    // No value means that parse_time must refuse the text.
    std::optional<Picoseconds> ps;
};
class ParseTime : public ::testing::TestWithParam<TimeCase> {};
TEST_P(ParseTime, NeedsAUnitAndIsExact) { EXPECT_EQ(parse_time(GetParam().text), GetParam().ps) << GetParam().text; }
INSTANTIATE_TEST_SUITE_P(Table, ParseTime,
                         ::testing::Values(TimeCase{"10ms", 10_ms}, TimeCase{"1.5s", 1'500_ms},
                                           TimeCase{"250us", 250_us}, TimeCase{"100ns", 100_ns},
                                           TimeCase{"10 ms", std::nullopt}, TimeCase{"0.001ns", 1},
                                           TimeCase{"0.0001ns", std::nullopt}, TimeCase{"10", std::nullopt},
                                           TimeCase{"ms", std::nullopt}, TimeCase{"-1ms", std::nullopt},
                                           TimeCase{"1e3ms", std::nullopt}, TimeCase{"5min", std::nullopt},
                                           TimeCase{"99999999999999999999s", std::nullopt}, TimeCase{"", std::nullopt}),
                         lumidrift::case_names::named_by(&TimeCase::text));

// --- option table ---------------------------------------------------------------------------------

TEST(OptionTable, ParsesValuesFlagsAndPositionals) {
    OptionTable t;
    std::string adc;
    bool flag = false;
    t.add({"adc", "VALUE", "knob sample", [&](std::string_view v) -> std::optional<std::string> {
               if (v == "bad") return "not a sample";
               adc = v;
               return std::nullopt;
           }});
    t.add({"flag", "", "a flag", [&](std::string_view) -> std::optional<std::string> {
               flag = true;
               return std::nullopt;
           }});
    const char* ok[] = {"prog", "--adc", "17", "--flag", "image.elf"};
    auto p = t.parse(5, ok);
    EXPECT_TRUE(p.error.empty()) << p.error;
    EXPECT_EQ(adc, "17");
    EXPECT_TRUE(flag);
    EXPECT_EQ(p.positional, std::vector<std::string>{"image.elf"});
    const char* eq[] = {"prog", "--adc=42"};
    EXPECT_TRUE(t.parse(2, eq).error.empty());
    EXPECT_EQ(adc, "42");

    struct Bad {
        std::vector<const char*> argv;
        const char* error;
    };
    for (const Bad& b :
         {Bad{{"prog", "--nope"}, "unknown option --nope"}, Bad{{"prog", "--adc"}, "needs a value"},
          Bad{{"prog", "--flag=1"}, "takes no value"}, Bad{{"prog", "--adc", "bad"}, "--adc: not a sample"},
          Bad{{"prog", "-x"}, "unknown option -x"}}) {
        const auto r = t.parse(static_cast<int>(b.argv.size()), b.argv.data());
        EXPECT_NE(r.error.find(b.error), std::string::npos) << r.error;
    }
    EXPECT_NE(t.help_text("prog").find("--adc VALUE"), std::string::npos);
}

// --- a small JSON reader, to check that the dump is valid JSON -----------------------------------

struct Json {
    // Null comes first, so a default-constructed Json is null.
    std::variant<std::nullptr_t, bool, double, std::string, std::map<std::string, Json>, std::vector<Json>> v;
    // An absent key, or a lookup in something that is no object, gives a shared null instead of
    // throwing, so lookups can be chained. A wrong path then shows as the fallback value of str()
    // or num().
    const Json& operator[](const std::string& k) const {
        static const Json missing;
        const auto* o = std::get_if<std::map<std::string, Json>>(&v);
        if (!o || !o->count(k)) return missing;
        return o->at(k);
    }
    std::string str() const { return std::holds_alternative<std::string>(v) ? std::get<std::string>(v) : "<none>"; }
    double num() const { return std::holds_alternative<double>(v) ? std::get<double>(v) : -1; }
    // Elements of an array; -1 for anything else.
    long items() const {
        const auto* a = std::get_if<std::vector<Json>>(&v);
        return a ? static_cast<long>(a->size()) : -1;
    }
};

// A recursive descent reader: value() calls itself for members and elements, and each call leaves
// i just after what it read. ok only goes from true to false, so one check at the end is enough. s
// is a view, so the text must outlive the reader.
struct JsonReader {
    std::string_view s;
    std::size_t i = 0;
    bool ok = true;
    void ws() {
        while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    }
    bool eat(char c) {
        ws();
        if (i < s.size() && s[i] == c) return ++i, true;
        return false;
    }
    std::string string() {
        std::string out;
        if (!eat('"')) return ok = false, out;
        while (i < s.size() && s[i] != '"') {
            if (s[i] == '\\') ++i;
            out += s[i++];
        }
        if (!eat('"')) ok = false;
        return out;
    }
    Json value() {
        ws();
        Json j;
        if (i >= s.size()) return ok = false, j;
        if (s[i] == '{') {
            ++i;
            std::map<std::string, Json> o;
            // The empty object is handled first because the loop reads at least one key. After a
            // comma a key has to follow, so a trailing comma fails in string() on the missing
            // quote.
            if (!eat('}')) {
                do {
                    std::string k = string();
                    if (!eat(':')) ok = false;
                    o[k] = value();
                } while (ok && eat(','));
                if (!eat('}')) ok = false;
            }
            j.v = std::move(o);
        } else if (s[i] == '[') {
            ++i;
            std::vector<Json> a;
            if (!eat(']')) {
                do a.push_back(value());
                while (ok && eat(','));
                if (!eat(']')) ok = false;
            }
            j.v = std::move(a);
        } else if (s.substr(i, 4) == "null") {
            i += 4;
        } else if (s[i] == '"') {
            j.v = string();
        } else if (s.substr(i, 4) == "true" || s.substr(i, 5) == "false") {
            j.v = s[i] == 't';
            i += s[i] == 't' ? 4 : 5;
        } else {
            // stod stores in n how many characters it used: from 12000 followed by a comma it
            // takes 5, and i stops at the comma.
            std::size_t n = 0;
            j.v = std::stod(std::string(s.substr(i)), &n);
            if (n == 0) ok = false;
            i += n;
        }
        return j;
    }
};

// A file that cannot be opened gives an empty string, which makes the JSON reader report failure.
std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// --- the program ----------------------------------------------------------------------------------

class Program : public ::testing::Test {
protected:
    int run(std::vector<std::string> args) {
        std::vector<const char*> argv{"lumidrift-sim"};
        for (auto& a : args) argv.push_back(a.c_str());
        Machine m;
        cli::Config config;
        OptionTable table;
        out.str("");
        err.str("");
        return cli::main_with(static_cast<int>(argv.size()), argv.data(), m, config, table, out, err);
    }
    std::string tmp(const char* name) { return dir_.file(name); }
    const lumidrift::test::TempDir dir_;
    std::ostringstream out, err;
};

TEST_F(Program, HelpDocumentsTheExitCodes) {
    EXPECT_EQ(run({"--help"}), kExitOk);
    for (const char* s : {"--run-for TIME", "--dump-json FILE", "--trace FILE", "--no-fast-idle", "exit codes",
                          "0  ran to the end", "2  bad argument", "3  bad image", "4  lockup"})
        EXPECT_NE(out.str().find(s), std::string::npos) << s;
}

struct ExitCase {
    const char* name;
    std::vector<std::string> args;
    int code;
    const char* message;
};
class ExitCodes : public Program, public ::testing::WithParamInterface<ExitCase> {};
TEST_P(ExitCodes, TellTheOutcome) {
    const ExitCase& c = GetParam();
    EXPECT_EQ(run(c.args), c.code) << err.str();
    EXPECT_NE(err.str().find(c.message), std::string::npos) << err.str();
}
INSTANTIATE_TEST_SUITE_P(
    Table, ExitCodes,
    ::testing::Values(ExitCase{"RanToTheEnd", {"--run-for", "2ms", image_path("tick_wait")}, kExitOk, ""},
                      ExitCase{"NoImage", {"--run-for", "2ms"}, kExitBadArgument, "exactly one image"},
                      ExitCase{"BadTime", {"--run-for", "2", image_path("tick_wait")}, kExitBadArgument, "not a time"},
                      ExitCase{
                          "UnknownOption", {"--frob", image_path("tick_wait")}, kExitBadArgument, "unknown option"},
                      ExitCase{"MissingImage", {"/nonexistent.elf"}, kExitBadImage, "cannot open"},
                      ExitCase{"NotAnElf", {"/etc/hostname"}, kExitBadImage, "not an ELF"},
                      ExitCase{"Lockup", {"--run-for", "1ms", image_path("lockup")}, kExitLockup, "lockup"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Program, DumpJsonHasTimeCoreAndEveryBlock) {
    const std::string file = tmp("dump.json");
    ASSERT_EQ(run({"--run-for", "1500us", "--dump-json", file, image_path("tick_wait")}), kExitOk) << err.str();
    const std::string text = slurp(file);
    JsonReader r{text};
    const Json j = r.value();
    ASSERT_TRUE(r.ok) << text;
    EXPECT_EQ(j["time_ns"].num(), 1'500'000);
    EXPECT_EQ(j["cycles"].num(), 12'000);
    for (int k = 0; k < 16; ++k) EXPECT_EQ(j["core"]["r" + std::to_string(k)].str().size(), 10u) << "r" << k;
    EXPECT_EQ(j["core"]["mode"].str(), "thread");
    EXPECT_EQ(j["core"]["xpsr"].str().substr(0, 2), "0x");
    EXPECT_EQ(j["core"]["primask"].num(), 0);
    EXPECT_EQ(j["peripherals"]["SCB"]["CPUID"].str(), "0x411fc231");
    EXPECT_EQ(j["peripherals"]["SysTick"]["LOAD"].str(), "0x00001f3f");
    EXPECT_EQ(j["peripherals"]["NVIC"]["ISER0"].str(), "0x00000000");
    EXPECT_EQ(j["diagnostics"].items(), 0) << "the image uses only what the core models";
}

// The disassembly of an address follows its bytes: code a debugger rewrote shows as it is now.
TEST(TraceWriter, ShowsCodeThatChangedAtAnAddress) {
    Machine m;
    load(m, "tick_wait");
    std::ostringstream out;
    cli::TraceWriter tracer(out);
    tracer.attach(m);
    const std::uint32_t entry = m.read_reg(DebugTarget::Reg::PC);
    m.step();
    const std::uint8_t nop[2] = {0x00, 0xBF};
    ASSERT_TRUE(m.write_memory(entry, nop));
    // Reset brings the PC back to the entry point but leaves the patched bytes in memory, so the
    // second step runs new code at the same address.
    m.reset();
    m.step();
    std::istringstream lines(out.str());
    std::string first, second;
    std::getline(lines, first);
    std::getline(lines, second);
    EXPECT_EQ(first.find("nop"), std::string::npos) << first;
    EXPECT_NE(second.find("bf00      nop"), std::string::npos) << second;
    // Cuts out what lies between the first space and the first colon. In a line that starts with 0
    // 0x08000100: these are at 1 and 12, so 10 characters are taken from index 2.
    auto address = [](const std::string& l) { return l.substr(l.find(' ') + 1, l.find(':') - l.find(' ') - 1); };
    EXPECT_EQ(address(first), address(second));
}

TEST_F(Program, TraceListsExecutedInstructionsWithTheirAddresses) {
    const std::string fast = tmp("fast.trace"), slow = tmp("slow.trace");
    ASSERT_EQ(run({"--run-for", "1100us", "--trace", fast, image_path("tick_wait")}), kExitOk);
    ASSERT_EQ(run({"--run-for", "1100us", "--no-fast-idle", "--trace", slow, image_path("tick_wait")}), kExitOk);
    const std::string a = slurp(fast);
    EXPECT_EQ(a, slurp(slow)) << "the fast path changed the trace";
    std::istringstream lines(a);
    std::string first;
    std::getline(lines, first);
    EXPECT_EQ(first.rfind("0 0x080", 0), 0u) << first;  // time 0, an address in flash
    EXPECT_NE(first.find("ldr"), std::string::npos) << first;
    EXPECT_NE(a.find("bx lr"), std::string::npos) << "the SysTick handler ran";
    EXPECT_GT(std::count(a.begin(), a.end(), '\n'), 8000) << "one line per instruction";
}

}  // namespace
}  // namespace lumidrift::sim::test
