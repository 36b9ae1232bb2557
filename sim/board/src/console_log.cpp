#include "lumidrift/sim/board/console_log.hpp"

#include <algorithm>

namespace lumidrift::sim {

void ConsoleLog::State::add(const std::string& channel, std::string_view bytes) {
    auto it = std::find_if(channels.begin(), channels.end(), [&](const Channel& c) { return c.name == channel; });
    if (it == channels.end()) it = channels.insert(channels.end(), {channel, {}, 0});
    it->text += bytes;
    if (it->text.size() > kKeep) {
        const std::size_t cut = it->text.size() - kKeep;
        it->text.erase(0, cut);
        it->dropped += cut;
    }
}

ConsoleLog::ConsoleLog(Board& board) {
    auto add = [s = state_.get()](const std::string& channel, std::string_view bytes) { s->add(channel, bytes); };
    subscriptions_.push_back(board.chip().usart2.on_transmit([add](const Usart::Frame& f) {
        const char c = static_cast<char>(f.data);
        add("serial", std::string_view(&c, 1));
    }));
    Machine& m = board.machine();
    subscriptions_.push_back(m.itm().add_port_listener([add](unsigned port, std::span<const std::uint8_t> b) {
        add("itm:" + std::to_string(port), std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
    }));
    if (Semihosting* sh = m.semihosting())
        subscriptions_.push_back(sh->add_output([add](SemihostStream, std::string_view b) { add("semihosting", b); }));
    if (RttHost* rtt = m.rtt())
        subscriptions_.push_back(
            rtt->add_output([add](unsigned ch, std::string_view b) { add("rtt:" + std::to_string(ch), b); }));
}

std::string ConsoleLog::take() {
    std::string out;
    for (Channel& c : state_->channels) {
        if (c.text.empty()) continue;
        out += c.name + ":\n" + c.text + (c.text.back() == '\n' ? "" : "\n");
        c.text.clear();
        c.dropped = 0;
    }
    return out.empty() ? "nothing printed since the last look\n" : out;
}

std::vector<ConsoleLog::Printed> ConsoleLog::take_each(std::size_t max_bytes) {
    constexpr auto is_continuation = [](char c) { return (static_cast<unsigned char>(c) & 0xC0u) == 0x80u; };
    constexpr std::size_t kLongestSequence = 4;
    std::vector<Printed> out;
    for (Channel& c : state_->channels) {
        if (c.text.empty() && c.dropped == 0) continue;
        std::size_t n = std::min(max_bytes, c.text.size());
        if (n < c.text.size()) {
            std::size_t back = n;
            while (back > 0 && n - back < kLongestSequence && is_continuation(c.text[back])) --back;
            if (back > 0 && !is_continuation(c.text[back])) n = back;
        }
        out.push_back({c.name, c.text.substr(0, n), c.dropped});
        c.text.erase(0, n);
        c.dropped = 0;
    }
    return out;
}

bool ConsoleLog::waiting() const {
    return std::any_of(state_->channels.begin(), state_->channels.end(),
                       [](const Channel& c) { return !c.text.empty() || c.dropped != 0; });
}

}  // namespace lumidrift::sim
