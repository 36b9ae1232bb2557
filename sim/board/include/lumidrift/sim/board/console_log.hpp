#pragma once
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lumidrift/sim/board/board.hpp"

namespace lumidrift::sim {

// What the firmware printed on each of its channels (serial, semihosting, itm:N, rtt:N), kept for
// `monitor console` and the page's terminal: the text since the last look, the last kKeep bytes of
// each channel; what was cut off to keep to that is counted.
class ConsoleLog {
public:
    static constexpr std::size_t kKeep = 64 * 1024;
    // Listens to USART2 TX, the ITM's ports, and semihosting and RTT where they are served.
    explicit ConsoleLog(Board& board);
    // Each channel's new text under its name, or a line saying there is none.
    std::string take();

    struct Printed {
        std::string channel;
        std::string text;
        std::size_t dropped = 0;  // bytes printed before `text` that were no longer kept
    };
    // Up to `max_bytes` of each channel's oldest text not yet taken (never splitting a UTF-8
    // sequence unless one is longer than that); the rest waits for the next call. Channels with
    // nothing new are left out.
    std::vector<Printed> take_each(std::size_t max_bytes);
    // Some channel has text not taken yet.
    bool waiting() const;

private:
    struct Channel {
        std::string name;
        std::string text;  // since the last look
        std::size_t dropped = 0;
    };
    struct State {
        std::vector<Channel> channels;
        void add(const std::string& channel, std::string_view bytes);
    };
    std::unique_ptr<State> state_ = std::make_unique<State>();
    std::vector<Subscription> subscriptions_;  // to the board's outputs, gone before the state
};

}  // namespace lumidrift::sim
