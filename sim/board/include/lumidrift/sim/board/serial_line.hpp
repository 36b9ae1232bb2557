#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lumidrift/sim/user_text.hpp"

// The board's serial line to USART2, in the text forms users write it in: characters to feed the
// receiver at given times, and the transmitted bytes as a file.
namespace lumidrift::sim {

// Characters that reach the receiver back to back from `time` on (the first one's stop bit ends
// then, each further one a character frame later).
struct SerialInput {
    Picoseconds time;
    std::string text;
    bool operator==(const SerialInput&) const = default;
};

// TEXT with its escapes resolved: \n \r \t \\ \s (a blank, for one at the end of a line) and \xHH.
Expected<std::string> unescape_serial_text(std::string_view text);

// Serial script: one "TIME TEXT" a line (TEXT is the rest of the line after one blank, escapes as
// above), '#' at the start of a line makes it a comment, blank lines are skipped. Times must not go
// backwards. Errors name the line: "line 3: ...".
Expected<std::vector<SerialInput>> parse_serial_script(std::string_view text);

// One transmitted byte for the capture file: "TIME_NS,BYTE" (decimal), the time being the start
// bit's leading edge.
std::string serial_capture_line(Picoseconds start, std::uint16_t data);
inline constexpr std::string_view kSerialCaptureHeader = "time_ns,byte\n";

}  // namespace lumidrift::sim
