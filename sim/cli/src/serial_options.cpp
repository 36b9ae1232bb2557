#include "lumidrift/sim/cli/serial_options.hpp"

#include "lumidrift/sim/board/serial_line.hpp"

namespace lumidrift::sim::cli {

SerialSession::SerialSession() = default;
SerialSession::~SerialSession() = default;

Expected<SerialTarget> parse_serial_target(std::string_view value) {
    SerialTarget out;
    constexpr std::string_view kPrefix = "usart";
    const std::size_t colon = value.find(':');
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    bool named = colon != std::string_view::npos && colon > kPrefix.size();
    for (std::size_t i = 0; named && i < colon; ++i)
        named = i < kPrefix.size() ? lower(value[i]) == kPrefix[i] : value[i] >= '0' && value[i] <= '9';
    if (!named) {
        out.file = value;
    } else {
        const std::string_view number = value.substr(kPrefix.size(), colon - kPrefix.size());
        if (number.size() != 1 || number[0] < '1' || number[0] > '3') {
            return Error{"usart" + std::string(number) +
                         " is no serial port of this chip; name usart1, usart2 or usart3 (or write ./" +
                         std::string(value) + " for a file of that name)"};
        }
        out.usart = static_cast<unsigned>(number[0] - '0');
        out.file = value.substr(colon + 1);
    }
    if (out.file.empty()) return Error{"needs a file name, e.g. usart1:capture.csv"};
    return out;
}

namespace {

// The option's apply: takes the port and file once.
std::function<std::optional<std::string>(std::string_view)> serial_target_option(std::string& file, unsigned& port) {
    return [&file, &port](std::string_view v) -> std::optional<std::string> {
        if (!file.empty()) return "given twice; the simulator takes one serial port for each direction";
        auto t = parse_serial_target(v);
        if (!t) return t.error();
        file = std::move(t->file);
        port = t->usart;
        return std::nullopt;
    };
}

}  // namespace

void add_serial_options(OptionTable& table, SerialSession& s) {
    const std::string group = "serial line (USART2, or the port named as usart1:FILE, usart3:FILE)";
    table.add({"serial-in", "[usartN:]FILE",
               "feed the USART's RX (USART2 unless usart1: or usart3: comes first) from FILE: one 'TIME TEXT' a "
               "line (e.g. '10ms hello\\r\\n'; escapes \\n \\r \\t \\s \\\\ \\xHH), the characters back to "
               "back from TIME on, '#' comments",
               serial_target_option(s.in_file, s.in_port), group});
    table.add({"serial-out", "[usartN:]FILE",
               "write every byte the firmware sends on the USART's TX (USART2 unless usart1: or usart3: comes "
               "first) to FILE as 'time_ns,byte' lines (the time of its start bit)",
               serial_target_option(s.out_file, s.out_port), group});
}

Expected<> SerialSession::start(Board& board) {
    if (!in_file.empty()) {
        const auto text = read_input_file(in_file, kMaxTextBytes);
        if (!text) return Error{"--serial-in: cannot read " + in_file + ": " + text.error()};
        const auto script = parse_serial_script(*text);
        if (!script) return expected_from(in_file + ": " + script.error());
        for (const SerialInput& in : *script) board.send_serial_text(in.text, in.time, in_port);
    }
    if (!out_file.empty()) {
        out_ = std::make_unique<OutputFile>(out_file);
        if (out_->failed()) return expected_from(out_->error());
        out_->stream() << kSerialCaptureHeader;
        capture_ = board.serial_port(out_port).on_transmit([this, &board](const Usart::Frame& f) {
            out_->stream() << serial_capture_line(board.time_before_reset() + f.start, f.data);
        });
    }
    return {};
}

Expected<> SerialSession::finish() {
    if (!out_ || out_->close()) return {};
    return expected_from(out_->error());
}

}  // namespace lumidrift::sim::cli
