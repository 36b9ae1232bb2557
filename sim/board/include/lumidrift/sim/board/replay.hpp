#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lumidrift/sim/board/board.hpp"
#include "lumidrift/sim/board/inputs.hpp"
#include "lumidrift/sim/expected.hpp"
#include "lumidrift/sim/user_text.hpp"

// Replay files: what reproduces a run of the board exactly. The image by its SHA-256, how the
// board was built, every input with the board time it came at and where the run ended. Runs are
// deterministic, so giving the same inputs at the same times to the same image makes the same run.
// The text form is documented in docs/replay.md; this is its only reader and writer.
namespace lumidrift::sim {

inline constexpr std::string_view kReplayMagic = "lumidrift-replay";
inline constexpr unsigned kReplayVersion = 1;
// Largest replay file read: far above a day of typing on the page.
inline constexpr std::uintmax_t kMaxReplayBytes = 64ull << 20;

// How the board was built, beyond the image.
struct ReplaySetup {
    std::uint16_t knob = 0;  // Board::Options::knob
    Picoseconds bounce_interval = Board::Options{}.bounce_interval;
    bool spi_loopback = Board::Options{}.spi_loopback;
    std::optional<std::uint8_t> i2c_memory = Board::Options{}.i2c_memory;
    bool strict = false;  // the run stops at the first diagnostic
    // The machine served semihosting / RTT (a scenario that reads their output); what the host
    // side fed the firmware through them is not recorded, so only their output may be used.
    bool semihosting = false;
    bool rtt = false;
    bool operator==(const ReplaySetup&) const = default;
};

// A command from the page in a --web session, as the JSON text it is applied from.
struct PageCommand {
    std::string json;
    bool operator==(const PageCommand&) const = default;
};

struct ReplayEntry {
    Picoseconds at = 0;  // board time across resets (a page command: the session's time)
    std::variant<BoardInput, PageCommand> what;
    std::size_t line = 0;  // of the file it was read from, for messages; not part of the entry
    bool operator==(const ReplayEntry& o) const { return at == o.at && what == o.what; }
};

struct ReplayRecord {
    std::string image_sha256;  // 64 lower-case hex digits
    ReplaySetup setup;
    std::vector<ReplayEntry> entries;  // in the order given, times never going back
    // Board time the run goes to after the last entry: a plain run's whole budget (the board
    // may stop before it on its own, as the recorded run did), a session's last moment.
    Picoseconds end = 0;
    // The board had stopped by itself there (locked up, or the firmware exited): the replay takes
    // that stop too, which is due at `end` but not yet taken when the run reaches it.
    bool stopped = false;
    static constexpr Picoseconds kStopStep = 1;  // what the replay runs past `end` for it
    bool operator==(const ReplayRecord&) const = default;
};

std::string replay_text(const ReplayRecord& record);

// Reads the text of a replay file. Errors start with "line N: " and say what to do; a file cut
// short (without its closing "end" line) is an error, never a shorter run.
Expected<ReplayRecord> parse_replay(std::string_view text);

// `base` with the setup's board (strict mode is the machine's, set where the run sets it).
Board::Options board_options_for(const ReplaySetup& setup, Board::Options base = {});
// After the image is loaded: the machine's semihosting and RTT as the setup has them.
void serve_hosts(const ReplaySetup& setup, Machine& machine);

// Gives `board` one recorded input, as the recorded run did.
void give_input(Board& board, const BoardInput& input);

// Collects what a run takes in from the moment it is attached: the inputs the board is given
// (until stop_inputs()) and the page commands handed to page_command().
class ReplayRecorder {
public:
    ReplayRecorder(Board& board, std::string image_sha256, ReplaySetup setup);
    ReplayRecorder(const ReplayRecorder&) = delete;
    ReplayRecorder& operator=(const ReplayRecorder&) = delete;

    // From here on the board's inputs come from a session that records its own commands.
    void stop_inputs() { inputs_ = false; }
    void page_command(Picoseconds at, std::string json);
    // An input the board took before the recorder was there (a fault given before the image).
    void note(Picoseconds at, BoardInput input);
    // The record, ending at `end`; semihosting and RTT as the machine serves them now, and
    // whether the board has stopped by itself.
    ReplayRecord finish(Picoseconds end) const;
    // Board time now, across resets.
    Picoseconds board_time() const;

private:
    Board& board_;
    ReplayRecord record_;
    bool inputs_ = true;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace lumidrift::sim
