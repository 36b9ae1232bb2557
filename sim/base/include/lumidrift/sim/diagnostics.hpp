#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "lumidrift/sim/time.hpp"

namespace lumidrift::sim {

// What the simulator noticed about the firmware while running it. Nothing here stops a run:
// the firmware keeps going as it would on the chip, and tools decide what to make of the log.
struct Diagnostic {
    enum class Kind {
        FirmwareError,  // the firmware did something the chip would not do what it meant (unknown register, ...)
        NotModelled,    // a known register field the simulator does not model was changed
        Info,
    };
    Kind kind;
    Picoseconds time;
    std::string block;    // peripheral or core block name, e.g. "RCC"
    std::string message;  // what happened and what to check
};

class Diagnostics {
public:
    void report(Diagnostic d) {
        if (entries_.size() < kMax)
            entries_.push_back(std::move(d));
        else
            ++dropped_;
    }
    const std::vector<Diagnostic>& entries() const { return entries_; }
    std::size_t dropped() const { return dropped_; }
    std::size_t count(Diagnostic::Kind k) const {
        std::size_t n = 0;
        for (const auto& e : entries_) n += e.kind == k;
        return n;
    }
    void clear() {
        entries_.clear();
        dropped_ = 0;
    }

private:
    static constexpr std::size_t kMax = 10'000;  // a firmware stuck writing garbage must not eat the host's memory
    std::vector<Diagnostic> entries_;
    std::size_t dropped_ = 0;
};

}  // namespace lumidrift::sim
