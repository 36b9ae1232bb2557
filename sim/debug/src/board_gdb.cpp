#include <cstdio>

#include "lumidrift/sim/debug/board_debug_target.hpp"

namespace lumidrift::sim::debug {

std::string board_memory_map() {
    constexpr std::uint32_t kFlashPage = 0x400;  // erase unit of the medium-density flash
    constexpr std::uint32_t kPeripheralBase = 0x4000'0000, kPeripheralSize = 0x2000'0000;
    constexpr std::uint32_t kSystemBase = 0xE000'0000, kSystemSize = 0x0010'0000;
    // System memory: the boot loader, the device signature (flash size, unique ID), the option bytes.
    constexpr std::uint32_t kSysMemBase = 0x1FFF'F000, kSysMemSize = 0x810;
    char buf[1024];
    std::snprintf(buf, sizeof buf,
                  "<?xml version=\"1.0\"?>\n"
                  "<!DOCTYPE memory-map PUBLIC \"+//IDN gnu.org//DTD GDB Memory Map V1.0//EN\" "
                  "\"http://sourceware.org/gdb/gdb-memory-map.dtd\">\n"
                  "<memory-map>\n"
                  "  <memory type=\"rom\" start=\"0x%x\" length=\"0x%x\"/>\n"
                  "  <memory type=\"flash\" start=\"0x%x\" length=\"0x%x\">\n"
                  "    <property name=\"blocksize\">0x%x</property>\n"
                  "  </memory>\n"
                  "  <memory type=\"rom\" start=\"0x%x\" length=\"0x%x\"/>\n"
                  "  <memory type=\"ram\" start=\"0x%x\" length=\"0x%x\"/>\n"
                  "  <memory type=\"ram\" start=\"0x%x\" length=\"0x%x\"/>\n"
                  "  <memory type=\"ram\" start=\"0x%x\" length=\"0x%x\"/>\n"
                  "</memory-map>\n",
                  kFlashAlias, kFlashSize, kFlashBase, kFlashSize, kFlashPage, kSysMemBase, kSysMemSize, kSramBase,
                  kSramSize, kPeripheralBase, kPeripheralSize, kSystemBase, kSystemSize);
    return buf;
}

SessionEnd serve_gdb(Board& board, GdbServerOptions options, std::ostream* log,
                     BoardDebugTarget::BeforeReset* before_kill, HistoryOptions history) {
    if (log && !options.log) options.log = log;
    if (options.stub.memory_map.empty()) options.stub.memory_map = board_memory_map();
    BoardDebugTarget target(board, history);
    GdbServer server(target, std::move(options));
    server.listen();
    const SessionEnd end = server.serve();
    board.flush();  // pin changes of what the debugger ran reach the listeners
    if (before_kill && end == SessionEnd::Killed) *before_kill = target.before_reset();
    return end;
}

}  // namespace lumidrift::sim::debug
