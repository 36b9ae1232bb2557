#include "lumidrift/sim/debug/gdb_stub.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <thread>

#include "lumidrift/sim/debug/rsp_codec.hpp"

namespace lumidrift::sim::debug {

namespace {

using Reg = DebugTarget::Reg;

// The regnum values are the wire numbers and are cast straight to Reg, so this list, the
// enumerators and kRegisterCount have to agree. Numbers travel in hex: "p10" asks for register 16,
// xpsr.
constexpr std::string_view kTargetXml = R"(<?xml version="1.0"?>
<!DOCTYPE target SYSTEM "gdb-target.dtd">
<target version="1.0">
  <architecture>arm</architecture>
  <feature name="org.gnu.gdb.arm.m-profile">
    <reg name="r0" bitsize="32" regnum="0" type="uint32" group="general"/>
    <reg name="r1" bitsize="32" regnum="1" type="uint32" group="general"/>
    <reg name="r2" bitsize="32" regnum="2" type="uint32" group="general"/>
    <reg name="r3" bitsize="32" regnum="3" type="uint32" group="general"/>
    <reg name="r4" bitsize="32" regnum="4" type="uint32" group="general"/>
    <reg name="r5" bitsize="32" regnum="5" type="uint32" group="general"/>
    <reg name="r6" bitsize="32" regnum="6" type="uint32" group="general"/>
    <reg name="r7" bitsize="32" regnum="7" type="uint32" group="general"/>
    <reg name="r8" bitsize="32" regnum="8" type="uint32" group="general"/>
    <reg name="r9" bitsize="32" regnum="9" type="uint32" group="general"/>
    <reg name="r10" bitsize="32" regnum="10" type="uint32" group="general"/>
    <reg name="r11" bitsize="32" regnum="11" type="uint32" group="general"/>
    <reg name="r12" bitsize="32" regnum="12" type="uint32" group="general"/>
    <reg name="sp" bitsize="32" regnum="13" type="data_ptr" group="general"/>
    <reg name="lr" bitsize="32" regnum="14" type="uint32" group="general"/>
    <reg name="pc" bitsize="32" regnum="15" type="code_ptr" group="general"/>
    <reg name="xpsr" bitsize="32" regnum="16" type="uint32" group="general"/>
  </feature>
  <feature name="org.gnu.gdb.arm.m-system">
    <reg name="msp" bitsize="32" regnum="17" type="data_ptr" group="system"/>
    <reg name="psp" bitsize="32" regnum="18" type="data_ptr" group="system"/>
    <reg name="primask" bitsize="32" regnum="19" type="uint32" group="system"/>
    <reg name="basepri" bitsize="32" regnum="20" type="uint32" group="system"/>
    <reg name="faultmask" bitsize="32" regnum="21" type="uint32" group="system"/>
    <reg name="control" bitsize="32" regnum="22" type="uint32" group="system"/>
  </feature>
</target>
)";

constexpr std::string_view kOk = "OK";
constexpr std::string_view kErrArgs = "E01";    // malformed arguments
constexpr std::string_view kErrMemory = "E0e";  // unmapped memory
constexpr std::string_view kErrTarget = "E02";  // the target refused

// Splits "a,b" (or "a,b:rest") into numbers; nullopt on anything malformed.
struct AddrLen {
    std::uint32_t addr;
    std::uint32_t len;
    std::string_view rest;
    // Tells "a,b:" with nothing after the colon from a plain "a,b"; rest is empty in both.
    bool has_rest;
};

std::optional<std::uint32_t> parse_u32(std::string_view s) {
    const auto v = parse_hex_number(s);
    // Larger values are refused, not truncated: 100000000 would otherwise become address 0.
    if (!v || *v > 0xFFFF'FFFFu) return std::nullopt;
    return static_cast<std::uint32_t>(*v);
}

std::optional<AddrLen> parse_addr_len(std::string_view s) {
    const auto comma = s.find(',');
    if (comma == std::string_view::npos) return std::nullopt;
    // Only the first colon after the comma splits, so colons inside binary data stay in rest. For
    // "20000000,4:ab:c" addr is 0x20000000, len is 4 and rest is "ab:c".
    const auto colon = s.find(':', comma);
    const std::string_view len_text = s.substr(comma + 1, colon == std::string_view::npos ? colon : colon - comma - 1);
    const auto addr = parse_u32(s.substr(0, comma));
    const auto len = parse_u32(len_text);
    if (!addr || !len) return std::nullopt;
    AddrLen out{*addr, *len, {}, colon != std::string_view::npos};
    if (out.has_rest) out.rest = s.substr(colon + 1);
    return out;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// An address range that wraps past 4 GiB is never valid memory.
bool range_ok(std::uint32_t addr, std::uint32_t len) { return len == 0 || addr <= 0xFFFF'FFFFu - (len - 1); }

// The value of attribute `name` in one element's text `tag` ("<memory type=... >"); empty if none.
std::string_view attribute(std::string_view tag, std::string_view name) {
    for (std::size_t at = tag.find(name); at != std::string_view::npos; at = tag.find(name, at + 1)) {
        const std::size_t eq = at + name.size();
        if ((at > 0 && tag[at - 1] != ' ' && tag[at - 1] != '\n') || tag.substr(eq, 2) != "=\"") continue;
        const std::size_t end = tag.find('"', eq + 2);
        if (end == std::string_view::npos) return {};
        return tag.substr(eq + 2, end - eq - 2);
    }
    return {};
}

// A number of the memory map: hexadecimal with 0x, else decimal.
std::optional<std::uint64_t> map_number(std::string_view s) {
    if (s.substr(0, 2) == "0x" || s.substr(0, 2) == "0X") return parse_hex_number(s.substr(2));
    if (s.empty() || s.size() > 10) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return v;
}

// The flash regions of a GDB memory map: where `load` erases and writes.
std::vector<GdbStub::Range> flash_regions(std::string_view xml) {
    std::vector<GdbStub::Range> out;
    for (std::size_t at = xml.find("<memory "); at != std::string_view::npos; at = xml.find("<memory ", at + 1)) {
        const std::size_t end = xml.find('>', at);
        if (end == std::string_view::npos) break;
        const std::string_view tag = xml.substr(at, end - at);
        if (attribute(tag, "type") != "flash") continue;
        const auto start = map_number(attribute(tag, "start"));
        const auto length = map_number(attribute(tag, "length"));
        if (start && length && *start <= 0xFFFF'FFFFu && *length <= 0x1'0000'0000ull - *start)
            out.push_back({static_cast<std::uint32_t>(*start), *length});
    }
    return out;
}

}  // namespace

GdbStub::GdbStub(DebugTarget& target, GdbStubOptions options)
    : target_(target), options_(options), flash_(flash_regions(options_.memory_map)) {
    options_.max_packet = std::max<std::size_t>(options_.max_packet, 256);
    options_.run_chunk = std::max<std::uint64_t>(options_.run_chunk, 1);
}

bool GdbStub::in_flash(std::uint32_t addr, std::uint64_t len) const {
    for (const Range& r : flash_)
        if (addr >= r.start && len <= r.length && addr - r.start <= r.length - len) return true;
    return false;
}

std::string_view GdbStub::target_xml() { return kTargetXml; }

GdbStub::Reply GdbStub::handle(std::string_view packet, const InterruptPoll& poll_interrupt, const SendNow& send_now) {
    Reply r;
    auto reply = [&](std::string_view p) {
        r.packets.emplace_back(p);
        return r;
    };
    if (packet.empty()) return reply("");
    const char cmd = packet[0];
    const std::string_view args = packet.substr(1);
    switch (cmd) {
        case '?':
            return reply(last_stop_);
        case 'g':
            return reply(read_registers());
        case 'G':
            return reply(write_registers(args));
        case 'p': {
            const auto n = parse_u32(args);
            if (!n || *n >= kRegisterCount) return reply(kErrArgs);
            return reply(le32_hex(target_.read_reg(static_cast<Reg>(*n))));
        }
        case 'P': {
            const auto eq = args.find('=');
            if (eq == std::string_view::npos) return reply(kErrArgs);
            const auto n = parse_u32(args.substr(0, eq));
            const auto v = parse_le32_hex(args.substr(eq + 1));
            if (!n || !v || *n >= kRegisterCount) return reply(kErrArgs);
            target_.write_reg(static_cast<Reg>(*n), *v);
            return reply(kOk);
        }
        case 'm':
            return reply(read_memory(args));
        case 'M':
            return reply(write_memory(args, false));
        case 'X':
            return reply(write_memory(args, true));
        case 's':
        case 'c':
            return reply(resume(cmd == 's', args, poll_interrupt, r, send_now));
        case 'S':
        case 'C': {
            // The signal is meaningless on bare metal; only the optional address counts.
            const auto semi = args.find(';');
            return reply(resume(cmd == 'S', semi == std::string_view::npos ? "" : args.substr(semi + 1), poll_interrupt,
                                r, send_now));
        }
        case 'b':
            if (!target_.can_reverse() || (args != "s" && args != "c")) return reply("");
            return reply(stop_reply(args == "s" ? target_.reverse_step() : target_.reverse_run()));
        case 'Z':
        case 'z':
            return reply(breakpoint(args, cmd == 'Z'));
        case 'H':
        case 'T':
            return reply(kOk);
        case 'k':
            target_.reset();
            breakpoints_.clear();
            r.action = Action::Kill;
            return r;
        case 'D':
            r.action = Action::Detach;
            return reply(kOk);
        case 'q':
            if (starts_with(packet, "qSupported")) {
                return reply("PacketSize=" + to_hex_size() + ";qXfer:features:read+;QStartNoAckMode+;vContSupported+" +
                             (options_.memory_map.empty() ? "" : ";qXfer:memory-map:read+") +
                             (target_.can_reverse() ? ";ReverseStep+;ReverseContinue+" : ""));
            }
            if (starts_with(packet, "qXfer:memory-map:read:")) return reply(read_memory_map(packet.substr(22)));
            if (starts_with(packet, "qXfer:features:read:")) return reply(read_features(packet.substr(20)));
            if (starts_with(packet, "qRcmd,")) return monitor(packet.substr(6));
            if (packet == "qAttached") return reply("1");
            if (packet == "qC") return reply("QC1");
            if (packet == "qfThreadInfo") return reply("m1");
            if (packet == "qsThreadInfo") return reply("l");
            if (packet == "qSymbol::") return reply(kOk);
            return reply("");
        case 'Q':
            if (packet == "QStartNoAckMode") {
                r.start_no_ack = true;
                return reply(kOk);
            }
            return reply("");
        case '!':
            return reply(kOk);  // extended mode: nothing changes for a board that is always there
        case 'v':
            if (starts_with(packet, "vFlash")) return reply(flash_packet(packet));
            if (packet == "vCont?") return reply("vCont;c;C;s;S");
            if (starts_with(packet, "vCont;")) {
                // One thread: the first action decides.
                std::string_view action = packet.substr(6);
                action = action.substr(0, std::min(action.find(';'), action.find(':')));
                if (action == "c" || (action.size() == 3 && action[0] == 'C'))
                    return reply(resume(false, "", poll_interrupt, r, send_now));
                if (action == "s" || (action.size() == 3 && action[0] == 'S'))
                    return reply(resume(true, "", poll_interrupt, r, send_now));
                return reply(kErrArgs);
            }
            return reply("");
        default:
            return reply("");
    }
}

std::string GdbStub::to_hex_size() const {
    std::string s;
    std::size_t v = options_.max_packet;
    do {
        s.insert(s.begin(), "0123456789abcdef"[v & 0xF]);
        v >>= 4;
    } while (v != 0);
    return s;
}

std::string GdbStub::stop_reply(const DebugTarget::Stop& stop) {
    std::string s;
    switch (stop.reason) {
        case DebugTarget::StopReason::Lockup:
            s = "T0b";  // SIGSEGV: the core is wedged in a fault, but its state can still be read
            break;
        case DebugTarget::StopReason::Halted:
            last_stop_ = "W00";
            return last_stop_;
        case DebugTarget::StopReason::Exited:  // the process ended with its status
            last_stop_ = "W" + hex32(stop.address).substr(6);
            return last_stop_;
        default:
            s = "T05";
            break;
    }
    if (stop.reason == DebugTarget::StopReason::Watchpoint) s += "watch:" + hex32(stop.address) + ";";
    if (stop.reason == DebugTarget::StopReason::HistoryStart) s += "replaylog:begin;";
    s += "0d:" + le32_hex(target_.read_reg(Reg::SP)) + ";";
    s += "0f:" + le32_hex(target_.read_reg(Reg::PC)) + ";";
    last_stop_ = s;
    return s;
}

std::string GdbStub::hex32(std::uint32_t v) {
    std::string s;
    for (int shift = 28; shift >= 0; shift -= 4) s.push_back("0123456789abcdef"[(v >> shift) & 0xF]);
    return s;
}

// T02 is SIGINT. No Stop is needed, because resume() polls only while the target is not inside
// run(), so its registers can be read here.
std::string GdbStub::interrupted_reply() {
    std::string s = "T02";
    s += "0d:" + le32_hex(target_.read_reg(Reg::SP)) + ";";
    s += "0f:" + le32_hex(target_.read_reg(Reg::PC)) + ";";
    last_stop_ = s;
    return s;
}

// Runs the target until there is something to report and returns that stop reply. reply is touched
// only when the core sleeps and there is no send_now.
std::string GdbStub::resume(bool step, std::string_view address, const InterruptPoll& poll_interrupt, Reply& reply,
                            const SendNow& send_now) {
    if (!address.empty()) {
        const auto a = parse_u32(address);
        if (!a) return std::string(kErrArgs);
        target_.write_reg(Reg::PC, *a);
    }
    if (step) return stop_reply(target_.step());

    // A breakpoint under the PC would stop the run before it starts: step off it first.
    auto breakpoint_at = [this](std::uint32_t pc) {
        // A stored address may carry the Thumb bit: a breakpoint at 0x8000101 has to match a PC of
        // 0x8000100.
        return breakpoints_.contains(pc) || breakpoints_.contains(pc | 1u);
    };
    if (breakpoint_at(target_.read_reg(Reg::PC))) {
        const auto first = target_.step();
        if (first.reason != DebugTarget::StopReason::Step && first.reason != DebugTarget::StopReason::Budget)
            return stop_reply(first);
        // With breakpoints at 0x100 and 0x102, stepping off the first can land on the second,
        // which counts as a hit.
        if (breakpoint_at(target_.read_reg(Reg::PC)))
            return stop_reply({DebugTarget::StopReason::Breakpoint, target_.read_reg(Reg::PC)});
    }
    for (;;) {
        // The poll comes before each slice, so run_chunk bounds how long Ctrl-C waits. Without a
        // poll function the run ends only by what the target reports.
        if (poll_interrupt && poll_interrupt()) return interrupted_reply();
        const auto stop = target_.run(options_.run_chunk);
        // Sleep is not reported as a stop: gdb gets a console note and still sees the target as
        // running, while run() is not called again before the interrupt.
        if (stop.reason == DebugTarget::StopReason::Sleeping) {
            const std::string note =
                "the core sleeps (WFI/WFE) at 0x" + hex32(stop.address) +
                " and nothing is due to wake it; interrupt (Ctrl-C) to stop it, then give it an event "
                "(monitor button, monitor knob) or change its state\n";
            const std::string packet = "O" + to_hex(note);
            // Sent at once, since the wait below may be long; a note queued in reply would reach
            // the user only after the interrupt.
            if (send_now)
                send_now(packet);
            else
                reply.packets.push_back(packet);
            // On a probe the core just sleeps: wait for the client's interrupt (or its leaving).
            if (!poll_interrupt) return interrupted_reply();
            while (!poll_interrupt()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return interrupted_reply();
        }
        if (stop.reason != DebugTarget::StopReason::Budget && stop.reason != DebugTarget::StopReason::Step)
            return stop_reply(stop);
    }
}

// Registers go out in number order, eight digits each and without separators, so gdb finds them by
// position alone.
std::string GdbStub::read_registers() {
    std::string s;
    s.reserve(kRegisterCount * 8);
    for (unsigned i = 0; i < kRegisterCount; ++i) s += le32_hex(target_.read_reg(static_cast<Reg>(i)));
    return s;
}

std::string GdbStub::write_registers(std::string_view hex) {
    // A shorter list is accepted and sets only the first registers: 128 digits set 16, r0 to pc.
    if (hex.size() % 8 != 0 || hex.size() / 8 > kRegisterCount) return std::string(kErrArgs);
    std::array<std::uint32_t, kRegisterCount> values{};
    const std::size_t n = hex.size() / 8;
    for (std::size_t i = 0; i < n; ++i) {
        const auto v = parse_le32_hex(hex.substr(i * 8, 8));
        if (!v) return std::string(kErrArgs);
        values[i] = *v;
    }
    // Written only after the whole text has parsed, so a bad digit leaves the target unchanged.
    for (std::size_t i = 0; i < n; ++i) target_.write_reg(static_cast<Reg>(i), values[i]);
    return std::string(kOk);
}

std::string GdbStub::read_memory(std::string_view args) {
    const auto al = parse_addr_len(args);
    if (!al || al->has_rest) return std::string(kErrArgs);
    // The reply must fit a packet: two hex digits a byte.
    const std::uint32_t len = std::min<std::uint32_t>(al->len, static_cast<std::uint32_t>(options_.max_packet / 2));
    // The check uses the shortened length. With max_packet 4096 a request for 0x1000 bytes has
    // been cut to 2048, and gdb can ask for the rest.
    if (!range_ok(al->addr, len)) return std::string(kErrMemory);
    std::vector<std::uint8_t> buf(len);
    if (target_.read_memory(al->addr, buf)) return to_hex(buf);
    // A range that runs into unmapped memory gives its readable start, as a probe does; an error
    // only when not even its first byte can be read.
    std::size_t readable = 0;
    // The read in one piece failed, so go byte by byte. If 16 bytes are asked for 4 before the end
    // of a region, 4 come back, as 8 digits. The address cannot wrap, as range_ok() has passed.
    while (readable < len &&
           target_.read_memory(al->addr + static_cast<std::uint32_t>(readable), std::span(buf).subspan(readable, 1)))
        ++readable;
    if (readable == 0) return std::string(kErrMemory);
    buf.resize(readable);
    return to_hex(buf);
}

std::string GdbStub::write_memory(std::string_view args, bool binary) {
    const auto al = parse_addr_len(args);
    if (!al || !al->has_rest) return std::string(kErrArgs);
    std::string data;
    if (binary) {
        // Taken as it is, so the escapes of binary packets must have been undone before handle().
        data = std::string(al->rest);
    } else {
        auto decoded = from_hex(al->rest);
        if (!decoded) return std::string(kErrArgs);
        data = std::move(*decoded);
    }
    // The length is hex and counts bytes, not digits: "10" needs 16 bytes, which is 32 digits for
    // 'M'.
    if (data.size() != al->len) return std::string(kErrArgs);
    // gdb tests for 'X' support with a zero-length write; it gets OK and the target is not
    // touched.
    if (al->len == 0) return std::string(kOk);
    if (!range_ok(al->addr, al->len)) return std::string(kErrMemory);
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
    return std::string(target_.write_memory(al->addr, bytes) ? kOk : kErrMemory);
}

// Sets or removes a breakpoint or watchpoint, as in "0,8000100,2". For types 0 and 1, which are
// treated alike, the last number is ignored; for 2 to 4 it is the watched length in bytes.
std::string GdbStub::breakpoint(std::string_view args, bool insert) {
    // type,addr,kind
    if (args.size() < 2 || args[1] != ',') return std::string(kErrArgs);
    const char type = args[0];
    const auto al = parse_addr_len(args.substr(2));
    if (!al) return std::string(kErrArgs);  // a trailing condition list (";X...") is not supported
    if (al->has_rest) return std::string(kErrArgs);
    switch (type) {
        case '0':
        case '1': {
            const bool ok = insert ? target_.add_breakpoint(al->addr) : target_.remove_breakpoint(al->addr);
            // breakpoints_ changes only when the target agreed, or resume() would step off
            // breakpoints that are not there.
            if (ok) {
                if (insert)
                    breakpoints_.insert(al->addr);
                else
                    breakpoints_.erase(al->addr);
            }
            return std::string(ok ? kOk : kErrTarget);
        }
        case '2':
        case '3':
        case '4': {
            if (al->len == 0 || !range_ok(al->addr, al->len)) return std::string(kErrArgs);
            const auto kind = type == '2'   ? DebugTarget::WatchKind::Write
                              : type == '3' ? DebugTarget::WatchKind::Read
                                            : DebugTarget::WatchKind::Access;
            const bool ok = insert ? target_.add_watchpoint(al->addr, al->len, kind)
                                   : target_.remove_watchpoint(al->addr, al->len, kind);
            return std::string(ok ? kOk : kErrTarget);
        }
        default:
            return "";  // unknown kinds are "not supported", which gdb handles on its own
    }
}

std::string GdbStub::read_features(std::string_view args) {
    // target.xml:offset,length
    const auto colon = args.find(':');
    if (colon == std::string_view::npos) return std::string(kErrArgs);
    if (args.substr(0, colon) != "target.xml") return "E00";
    const auto al = parse_addr_len(args.substr(colon + 1));
    if (!al || al->has_rest) return std::string(kErrArgs);
    const std::string_view xml = kTargetXml;
    // An offset at or past the end is no error: "l" with no data ends the transfer.
    if (al->addr >= xml.size()) return "l";
    // Leave room for the type byte and for escapes doubling some bytes.
    const std::size_t room = std::min<std::size_t>(al->len, (options_.max_packet - 1) / 2);
    // With max_packet 256 a piece holds at most 127 characters and is marked "m" while more
    // follows; gdb then asks again from offset 7f.
    const std::string_view part = xml.substr(al->addr, room);
    return (al->addr + part.size() >= xml.size() ? "l" : "m") + std::string(part);
}

std::string GdbStub::read_memory_map(std::string_view args) const {
    // :offset,length (the annex is empty)
    if (options_.memory_map.empty()) return "";
    if (args.empty() || args[0] != ':') return std::string(kErrArgs);
    const auto al = parse_addr_len(args.substr(1));
    if (!al || al->has_rest) return std::string(kErrArgs);
    const std::string_view xml = options_.memory_map;
    if (al->addr >= xml.size()) return "l";
    const std::size_t room = std::min<std::size_t>(al->len, (options_.max_packet - 1) / 2);
    const std::string_view part = xml.substr(al->addr, room);
    return (al->addr + part.size() >= xml.size() ? "l" : "m") + std::string(part);
}

// `load` into flash regions of the memory map: erase (to 0xFF), write, done. Only there: anywhere
// else an erase or write is refused, as a probe refuses to program what is no flash.
std::string GdbStub::flash_packet(std::string_view packet) {
    if (starts_with(packet, "vFlashErase:")) {
        const auto al = parse_addr_len(packet.substr(12));
        if (!al || al->has_rest || !range_ok(al->addr, al->len)) return std::string(kErrArgs);
        if (!in_flash(al->addr, al->len)) return std::string(kErrMemory);
        const std::vector<std::uint8_t> erased(al->len, 0xFF);
        return std::string(target_.write_memory(al->addr, erased) ? kOk : kErrMemory);
    }
    if (starts_with(packet, "vFlashWrite:")) {
        const std::string_view rest = packet.substr(12);
        const auto colon = rest.find(':');
        const auto addr = colon == std::string_view::npos ? std::nullopt : parse_u32(rest.substr(0, colon));
        if (!addr) return std::string(kErrArgs);
        const std::string_view data = rest.substr(colon + 1);
        if (!in_flash(*addr, data.size())) return std::string(kErrMemory);
        const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
        return std::string(target_.write_memory(*addr, bytes) ? kOk : kErrMemory);
    }
    if (packet == "vFlashDone") return std::string(kOk);
    return "";
}

// Runs a gdb monitor command, which arrives as hex: "7265736574" is "reset". Returns a whole
// Reply, since the output may take several packets ahead of the final status.
GdbStub::Reply GdbStub::monitor(std::string_view hex_command) {
    Reply r;
    const auto command = from_hex(hex_command);
    if (!command) {
        r.packets.emplace_back(kErrArgs);
        return r;
    }
    std::string text;
    // The three forms do the same, as nothing here resumes the target after a reset. breakpoints_
    // is kept, unlike for 'k'.
    if (*command == "reset" || *command == "reset halt" || *command == "reset init") {
        target_.reset();
        text = "target reset\n";
    } else if (*command == "halt") {
        text = "target halted\n";  // between packets the target is always stopped
    } else {
        text = target_.monitor(*command);
    }
    // Console output goes out in pieces that fit a packet ("O" + two hex digits a byte).
    const std::size_t piece = (options_.max_packet - 1) / 2;
    // For max_packet 256 a piece is 127 bytes: 'O' and 254 digits make 255 characters. Empty text
    // sends no console packet, only the status below.
    for (std::size_t i = 0; i < text.size(); i += piece) r.packets.push_back("O" + to_hex(text.substr(i, piece)));
    r.packets.emplace_back(starts_with(text, "error:") ? kErrTarget : kOk);
    return r;
}

}  // namespace lumidrift::sim::debug
