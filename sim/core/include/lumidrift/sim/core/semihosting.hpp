#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumidrift/sim/diagnostics.hpp"
#include "lumidrift/sim/expected.hpp"
#include "lumidrift/sim/subscription.hpp"
#include "lumidrift/sim/time.hpp"

// Semihosting: the calls a firmware makes with BKPT 0xAB (r0 the operation, r1 its parameter, the
// answer in r0), served as a debugger's probe serves them. The console goes to the host's streams;
// file operations stay inside one host directory the user names, and only there.
namespace lumidrift::sim {

class Machine;

struct SemihostingOptions {
    // What SYS_GET_CMDLINE returns (the program's arguments as one string).
    std::string cmdline;
    // Host directory the file operations work in; empty: only the console (":tt") can be opened.
    std::string root;
    // Bytes SYS_READ and SYS_READC on the console read; after them the console is at its end.
    std::string console_input;
    // Files open at once, and bytes written into files over the whole run.
    unsigned max_open_files = 16;
    std::uint64_t max_bytes_written = 64ull << 20;
};

// How the firmware ended the run with SYS_EXIT or SYS_EXIT_EXTENDED.
struct FirmwareExit {
    static constexpr std::uint32_t kApplicationExit = 0x20026;  // ADP_Stopped_ApplicationExit
    std::uint32_t reason = kApplicationExit;
    std::uint32_t subcode = 0;  // the exit status with ApplicationExit
    bool application_exit() const { return reason == kApplicationExit; }
    // As a process's exit status: the status's low 8 bits with ApplicationExit, else kOtherReason.
    static constexpr int kOtherReason = 7;
    int status() const { return application_exit() ? static_cast<int>(subcode & 0xFFu) : kOtherReason; }
    std::string describe() const;
};

enum class SemihostStream { Stdout, Stderr };

class Semihosting {
public:
    // The service names this directory in its messages; the root is opened once here. Fails when
    // the root cannot be opened as a directory.
    static Expected<std::unique_ptr<Semihosting>> open(Machine& machine, SemihostingOptions options);
    ~Semihosting();
    Semihosting(const Semihosting&) = delete;
    Semihosting& operator=(const Semihosting&) = delete;

    // Serves the call of the BKPT 0xAB the core is on. False when the call ends the run (an exit).
    bool serve();

    // One more place what the firmware writes to the console goes, as it writes it; for as long
    // as the handle lives.
    Subscription add_output(std::function<void(SemihostStream, std::string_view)> sink);
    // More console input (after what is left of the options' input).
    void feed_input(std::string_view bytes);

    const std::optional<FirmwareExit>& exit() const;
    // A power-on reset: the files the firmware had open are closed and the exit is forgotten (the
    // bytes written still count against the cap).
    void reset();

    // The operation numbers served.
    enum Op : std::uint32_t {
        kOpen = 0x01,
        kClose = 0x02,
        kWritec = 0x03,
        kWrite0 = 0x04,
        kWrite = 0x05,
        kRead = 0x06,
        kReadc = 0x07,
        kIserror = 0x08,
        kIstty = 0x09,
        kSeek = 0x0A,
        kFlen = 0x0C,
        kTmpnam = 0x0D,
        kRemove = 0x0E,
        kRename = 0x0F,
        kClock = 0x10,
        kTime = 0x11,
        kSystem = 0x12,
        kErrno = 0x13,
        kGetCmdline = 0x15,
        kHeapinfo = 0x16,
        kExit = 0x18,
        kExitExtended = 0x20,
        kElapsed = 0x30,
        kTickfreq = 0x31,
    };
    // SYS_ELAPSED counts board nanoseconds.
    static constexpr std::uint32_t kTicksPerSecond = 1'000'000'000;

    struct Impl;

private:
    explicit Semihosting(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace lumidrift::sim
