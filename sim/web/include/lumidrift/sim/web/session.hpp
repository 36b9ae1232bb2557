#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lumidrift/sim/board/board.hpp"
#include "lumidrift/sim/board/pass_recorder.hpp"
#include "lumidrift/sim/web/protocol.hpp"

// The board behind the page: its own thread runs the board (paced to a speed or as fast as it
// goes), applies the pages' commands between slices and sends every page the same events. Nobody
// waits on that thread: commands are queued, events are handed to each page's sink, which must
// not block.
namespace lumidrift::sim::web {

// The pins the page's strip shows unless told otherwise, in this order: led0..led4, ld2, b1.
inline constexpr std::size_t kStripPins = 7;
inline constexpr std::array<BoardPin, kStripPins> kDefaultStripPins = {
    kLedPins[0], kLedPins[1], kLedPins[2], kLedPins[3], kLedPins[4], kLd2Pin, kButtonPin};
// Pins a strip may show at most: every pin of the 64-pin package's ports.
inline constexpr std::size_t kMaxStripPins = 64;
// EXTI lines 10..15 share this interrupt; B1 on PC13 is line 13.
inline constexpr unsigned kButtonIrq = 40;

// Commands from all pages waiting for the board's thread; beyond them a command is refused with
// an error (the server bounds each page's share further).
inline constexpr std::size_t kMaxWaitingCommands = 256;

using Message = std::shared_ptr<const std::string>;
struct Frame;  // a frame's parts, for a page that skipped frames before it
using FramePtr = std::shared_ptr<const Frame>;
// Gets each message for one page: `frame` is set for a frame (which a slow page may skip, its
// text then going with the next one), null for the hello and the answers (which it must get).
using Sink = std::function<void(const Message&, const FramePtr& frame)>;

class BoardSession {
public:
    struct Options {
        double speed = 1.0;  // board seconds per wall second; kSpeedMax: as fast as it goes
        bool running = true;
        unsigned frames_per_second = 60;
        // Edges of the strip's pins one frame carries; beyond them the frame says where it cut.
        // The five LEDs make 312,500 edges a board second: a 60 Hz frame at 1x needs 5,200.
        std::size_t frame_edges = 12'000;
        // Pin changes kept for the waveform download (about 16 bytes each) and knob settings: it
        // holds the latest stretch, ending now, and says where it opens.
        std::size_t vcd_edges = 4'000'000;
        std::size_t vcd_knob_changes = 100'000;
        // The pins the strip and the download carry, each once; unset: the strip's default pins,
        // and the download PA1-PA15 and PC13.
        std::optional<std::vector<BoardPin>> pins;
        // Told each command from a page as it is applied, on the board's thread, with the
        // session's time then: what a record of the session keeps.
        std::function<void(Picoseconds, const ParsedCommand&)> on_command;
    };

    // The board must be loaded; the session runs it from where it is. The board must outlive it.
    BoardSession(Board& board, Options options);
    ~BoardSession();  // stops the thread
    BoardSession(const BoardSession&) = delete;
    BoardSession& operator=(const BoardSession&) = delete;

    void start();
    void stop();

    // From any thread. The page gets a "hello" event first, then every event for all pages.
    // Returns the subscription's number for unsubscribe.
    std::uint64_t subscribe(Sink sink);
    void unsubscribe(std::uint64_t id);
    // A parsed message from one page: applied on the board's thread; the answer ("ack", an
    // error, "registers") goes to `reply` only, the effect to every page.
    void post(ParsedCommand command, Sink reply);

    // The waveform of the latest stretch up to now (all of it since the session started while it
    // fits the options' caps): waits for the board's thread, which writes it between two slices.
    // Throws what writing it threw.
    std::string vcd();

    // Replaying a recorded session, on the calling thread and without start(): runs the board
    // to session time `at` (less when it stops by itself), then applies `command` as a page's.
    // Returns the answer a page would have got.
    std::string replay(Picoseconds at, const ParsedCommand& command);
    void replay_until(Picoseconds at);

    // Board time since the session started and the wall time it took, for benchmarks.
    Picoseconds board_time() const { return board_time_.load(std::memory_order_relaxed); }
    std::uint64_t frames_sent() const { return frames_sent_.load(std::memory_order_relaxed); }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::atomic<Picoseconds> board_time_{0};
    std::atomic<std::uint64_t> frames_sent_{0};
};

}  // namespace lumidrift::sim::web
