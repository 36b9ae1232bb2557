#include "lumidrift/sim/cli/console_options.hpp"

#include "lumidrift/sim/files.hpp"

namespace lumidrift::sim::cli {

ConsoleSession::ConsoleSession() = default;
ConsoleSession::~ConsoleSession() = default;

bool ConsoleSession::semihosting_given() const {
    return semihosting || !semihost.cmdline.empty() || !semihost.root.empty() || !semihosting_in.empty();
}

void add_console_options(OptionTable& table, ConsoleSession& s) {
    const std::string group = "semihosting";
    table.add({"semihosting", "",
               "serve the firmware's semihosting calls (BKPT 0xAB): console on stdout/stderr, clocks from board "
               "time; SYS_EXIT ends the run with the firmware's status as the exit code",
               [&s](std::string_view) -> std::optional<std::string> {
                   s.semihosting = true;
                   return std::nullopt;
               },
               group});
    table.add({"semihosting-cmdline", "TEXT", "what SYS_GET_CMDLINE returns to the firmware",
               [&s](std::string_view v) -> std::optional<std::string> {
                   s.semihost.cmdline = v;
                   return std::nullopt;
               },
               group});
    table.add({"semihosting-root", "DIR",
               "let the firmware open, write, remove and rename files inside DIR only (relative names, no '..', "
               "no symbolic links, at most 16 files open and 64 MiB written); without it only the console",
               [&s](std::string_view v) -> std::optional<std::string> {
                   if (v.empty()) return "give a directory";
                   s.semihost.root = v;
                   return std::nullopt;
               },
               group});
    table.add({"semihosting-in", "FILE",
               "what the firmware reads from the console (SYS_READ, SYS_READC) before its end",
               [&s](std::string_view v) -> std::optional<std::string> {
                   if (v.empty()) return "give a file name";
                   s.semihosting_in = v;
                   return std::nullopt;
               },
               group});
    const std::string trace = "software trace";
    table.add({"itm", "FILE",
               "write the bytes the firmware writes to the ITM's enabled stimulus ports to FILE ('-': standard "
               "output), all ports in the order written",
               [&s](std::string_view v) -> std::optional<std::string> {
                   if (v.empty()) return "give a file name, or - for standard output";
                   s.itm = v;
                   return std::nullopt;
               },
               trace});
    table.add({"swo", "FILE",
               "write the raw SWO byte stream (ITM packets as the TPIU sends them in SWO mode) to FILE, for a "
               "trace decoder",
               [&s](std::string_view v) -> std::optional<std::string> {
                   if (v.empty()) return "give a file name";
                   s.swo = v;
                   return std::nullopt;
               },
               trace});
    table.add({"rtt", "FILE",
               "serve RTT as a probe does: find the control block in SRAM, drain every up buffer as the firmware "
               "fills it and write up buffer 0's bytes to FILE ('-': standard output)",
               [&s](std::string_view v) -> std::optional<std::string> {
                   if (v.empty()) return "give a file name, or - for standard output";
                   s.rtt = v;
                   return std::nullopt;
               },
               trace});
    table.add({"rtt-up", "N", "write up buffer N (0-15) to --rtt instead of up buffer 0",
               [&s](std::string_view v) -> std::optional<std::string> {
                   const auto n = parse_whole(v, RttHost::kMaxBuffers - 1);
                   if (!n) return quoted_text(v) + " is no up buffer; give 0-15";
                   s.rtt_up = static_cast<unsigned>(*n);
                   s.rtt_up_given = true;
                   return std::nullopt;
               },
               trace});
    table.add({"rtt-in", "FILE", "feed RTT down buffer 0 with the bytes of FILE, as fast as the firmware reads them",
               [&s](std::string_view v) -> std::optional<std::string> {
                   if (v.empty()) return "give a file name";
                   s.rtt_in = v;
                   return std::nullopt;
               },
               trace});
}

std::string ConsoleSession::first_given() const {
    const std::pair<bool, const char*> kGiven[] = {
        {semihosting, "--semihosting"},
        {!semihost.cmdline.empty(), "--semihosting-cmdline"},
        {!semihost.root.empty(), "--semihosting-root"},
        {!semihosting_in.empty(), "--semihosting-in"},
        {!itm.empty(), "--itm"},
        {!swo.empty(), "--swo"},
        {!rtt.empty(), "--rtt"},
        {rtt_up_given, "--rtt-up"},
        {!rtt_in.empty(), "--rtt-in"},
    };
    for (auto [given, flag] : kGiven)
        if (given) return flag;
    return {};
}

std::vector<FileUse> ConsoleSession::inputs() const {
    std::vector<FileUse> in;
    if (!semihosting_in.empty()) in.push_back({"--semihosting-in", semihosting_in});
    if (!rtt_in.empty()) in.push_back({"--rtt-in", rtt_in});
    return in;
}

std::vector<FileUse> ConsoleSession::outputs() const {
    std::vector<FileUse> out;
    if (!itm.empty() && itm != "-") out.push_back({"--itm", itm});
    if (!swo.empty()) out.push_back({"--swo", swo});
    if (!rtt.empty() && rtt != "-") out.push_back({"--rtt", rtt});
    return out;
}

Expected<> ConsoleSession::start(Board& board, std::ostream& out, std::ostream& err) {
    out_ = &out;
    err_ = &err;
    Machine& m = board.machine();
    if (!itm.empty()) {
        std::ostream* to = &out;
        if (itm != "-") {
            itm_file_ = std::make_unique<OutputFile>(itm);
            if (itm_file_->failed()) return expected_from(itm_file_->error());
            to = &itm_file_->stream();
        }
        subscriptions_.push_back(m.itm().add_port_listener([to](unsigned, std::span<const std::uint8_t> b) {
            to->write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
        }));
    }
    if (!swo.empty()) {
        swo_file_ = std::make_unique<OutputFile>(swo);
        if (swo_file_->failed()) return expected_from(swo_file_->error());
        m.add_swo_listener([this](std::span<const std::uint8_t> b) {
            swo_file_->stream().write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
        });
    }
    if ((!rtt_in.empty() || rtt_up_given) && rtt.empty())
        return Error{"--rtt-in and --rtt-up need --rtt FILE (or --rtt - for standard output)"};
    if (!rtt.empty()) {
        RttOptions o;
        if (!rtt_in.empty()) {
            auto text = read_input_file(rtt_in, kMaxTextBytes);
            if (!text) return Error{"--rtt-in: cannot read " + rtt_in + ": " + text.error()};
            o.down_input = std::move(*text);
        }
        std::ostream* to = &out;
        if (rtt != "-") {
            rtt_file_ = std::make_unique<OutputFile>(rtt);
            if (rtt_file_->failed()) return expected_from(rtt_file_->error());
            to = &rtt_file_->stream();
        }
        subscriptions_.push_back(
            m.enable_rtt(std::move(o)).add_output([to, want = rtt_up](unsigned channel, std::string_view b) {
                if (channel != want) return;
                to->write(b.data(), static_cast<std::streamsize>(b.size()));
                to->flush();
            }));
    }
    if (!semihosting_given()) return {};
    if (!semihosting) return Error{"--semihosting-cmdline, --semihosting-root and --semihosting-in need --semihosting"};
    if (!semihosting_in.empty()) {
        auto text = read_input_file(semihosting_in, kMaxTextBytes);
        if (!text) return Error{"--semihosting-in: cannot read " + semihosting_in + ": " + text.error()};
        semihost.console_input = std::move(*text);
    }
    if (auto ok = board.machine().enable_semihosting(semihost); !ok) return ok;
    subscriptions_.push_back(
        board.machine().semihosting()->add_output([this](SemihostStream stream, std::string_view bytes) {
            std::ostream& o = stream == SemihostStream::Stderr ? *err_ : *out_;
            o.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            o.flush();
        }));
    return {};
}

Expected<> ConsoleSession::finish() {
    if (out_) out_->flush();
    for (auto* f : {itm_file_.get(), swo_file_.get(), rtt_file_.get()})
        if (f && !f->close()) return expected_from(f->error());
    return {};
}

}  // namespace lumidrift::sim::cli
