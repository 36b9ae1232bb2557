#pragma once
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "../temp_dir.hpp"
#include "lumidrift/sim/core/machine.hpp"
#include "lumidrift/sim/insight/image_info.hpp"
#include "lumidrift/sim/insight/recorder.hpp"

namespace lumidrift::sim::insight::test {

inline std::string image_path(const std::string& name) {
    return std::string(LUMIDRIFT_INSIGHT_IMAGES) + "/" + name + ".elf";
}
inline std::string source_path(const std::string& name) {
    return std::string(LUMIDRIFT_INSIGHT_SOURCES) + "/" + name + ".S";
}

// Line numbers of the "@ mark:NAME" comments of an image's source.
inline std::map<std::string, unsigned> marks(const std::string& name) {
    std::map<std::string, unsigned> out;
    std::ifstream in(source_path(name));
    std::string line;
    // Counting starts at 1, as debug line tables do. The name is all that follows the seven
    // characters of "@ mark:", so a trailing blank would become part of the key. A repeated name
    // keeps its last line, and a source that cannot be opened gives an empty map.
    for (unsigned n = 1; std::getline(in, line); ++n)
        if (const auto p = line.find("@ mark:"); p != std::string::npos) out[line.substr(p + 7)] = n;
    return out;
}

inline ImageInfo load_info(const std::string& path) {
    auto info = ImageInfo::load(path);
    EXPECT_TRUE(info) << info.error();
    return info ? std::move(*info) : ImageInfo{};
}

// Output of a shell command and its exit status.
struct Command {
    std::string out;
    // Stays -1 when the shell cannot be started, which no test takes for success.
    int status = -1;
};
inline Command run_command(const std::string& command) {
    Command c;
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (!p) return c;
    std::array<char, 4096> buf;
    std::size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) c.out.append(buf.data(), n);
    // This is a wait status, not an exit code: 0 means success, but other values need WIFEXITED
    // and WEXITSTATUS.
    c.status = ::pclose(p);
    return c;
}

// A machine running one of the small images under a recorder.
struct RecordedRun {
    Machine machine;
    ImageInfo info;
    std::unique_ptr<Recorder> recorder;

    explicit RecordedRun(const std::string& name, bool fast_idle = true) : machine(MachineOptions{fast_idle}) {
        const Expected<> r = machine.load_elf(image_path(name));
        EXPECT_TRUE(r) << r.error();
        info = load_info(image_path(name));
        recorder = std::make_unique<Recorder>(info);
        recorder->attach(machine);
    }
    // Address of the first instruction of a source line of the image.
    std::uint32_t address_of(unsigned line) const {
        for (const std::uint32_t a : info.row_starts())
            if (const auto l = info.line_at(a); l && l->line == line) return a;
        ADD_FAILURE() << "no code for line " << line;
        return 0;
    }
    int function(const std::string& name) const {
        for (std::size_t i = 0; i < info.functions().size(); ++i)
            if (info.functions()[i].name == name) return static_cast<int>(i);
        ADD_FAILURE() << "no function " << name;
        return -2;
    }
};

}  // namespace lumidrift::sim::insight::test
