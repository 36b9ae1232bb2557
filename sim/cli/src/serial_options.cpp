/*
 * Connects USART2 of the board to files. The options store the file names in a SerialSession;
 * start queues the whole input script and hooks the transmitter before the run, and finish closes
 * the capture after it. start and finish return an empty string on success and a message
 * otherwise.
 */
#include "lumidrift/sim/cli/serial_options.hpp"

#include "lumidrift/sim/board/serial_line.hpp"

namespace lumidrift::sim::cli {

SerialSession::SerialSession() = default;
SerialSession::~SerialSession() = default;

void add_serial_options(OptionTable& table, SerialSession& s) {
    const std::string group = "serial line (USART2)";
    table.add({"serial-in", "FILE",
               "feed USART2 RX from FILE: one 'TIME TEXT' a line (e.g. '10ms hello\\r\\n'; escapes \\n \\r \\t "
               "\\s \\\\ \\xHH), the characters back to back from TIME on, '#' comments",
               [&s](std::string_view v) -> std::optional<std::string> {
                   if (v.empty()) return "--serial-in needs a file name";
                   s.in_file = v;
                   return std::nullopt;
               },
               group});
    table.add({"serial-out", "FILE",
               "write every byte the firmware sends on USART2 TX to FILE as 'time_ns,byte' lines (the time of "
               "its start bit)",
               [&s](std::string_view v) -> std::optional<std::string> {
                   if (v.empty()) return "--serial-out needs a file name";
                   s.out_file = v;
                   return std::nullopt;
               },
               group});
}

// Stops at the first error. The script is parsed completely before any of it is sent, so a bad
// line leaves the board without partial input.
std::string SerialSession::start(Board& board) {
    if (!in_file.empty()) {
        std::string text;
        if (const std::string e = read_input_file(in_file, kMaxTextBytes, text); !e.empty())
            return "--serial-in: cannot read " + in_file + ": " + e;
        const auto script = parse_serial_script(text);
        if (!script) return in_file + ": " + script.error;
        for (const SerialInput& in : script.value) board.send_serial_text(in.text, in.time);
    }
    if (!out_file.empty()) {
        out_ = std::make_unique<OutputFile>(out_file);
        if (out_->failed()) return out_->error();
        out_->stream() << kSerialCaptureHeader;
        // The callback uses this session and the board by reference, so both must stay alive while
        // the firmware can transmit.
        board.chip().usart2.on_transmit([this, &board](const Usart::Frame& f) {
            // The frame's start time is offset by the time before the reset, so captured times run
            // on across resets.
            out_->stream() << serial_capture_line(board.time_before_reset() + f.start, f.data);
        });
    }
    return {};
}

// Without a capture file there is nothing to close, which counts as success. Write errors during
// the run surface here.
std::string SerialSession::finish() {
    if (!out_ || out_->close()) return {};
    return out_->error();
}

}  // namespace lumidrift::sim::cli
