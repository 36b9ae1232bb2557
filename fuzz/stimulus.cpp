// Fuzz entry for the text forms of the board's stimuli: knob schedules, knob values, button
// times and time values. The first byte picks the parser, the rest is the text.
#include "lumidrift/sim/board/stimulus.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

}  // namespace

int lumidrift_fuzz_stimulus(const std::uint8_t* data, std::size_t size) {
    using namespace lumidrift::sim;
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 4) {
        case 0: {
            const auto r = parse_knob_schedule(text);
            if (!r) {
                check(r.error().starts_with("line "));
                break;
            }
            for (std::size_t i = 0; i < r->size(); ++i) {
                check((*r)[i].sample <= kKnobMax);
                check((*r)[i].time <= kMaxBoardTime);
                if (i > 0) check((*r)[i].time >= (*r)[i - 1].time);
            }
            break;
        }
        case 1: {
            const auto r = parse_button_times(text);
            if (!r) {
                check(!r.error().empty());
                break;
            }
            for (std::size_t i = 0; i < r->size(); ++i) {
                // The release never wraps below the press, however late the press.
                check((*r)[i].press < (*r)[i].release);
                check((*r)[i].press <= kMaxBoardTime);
                check((*r)[i].bounces <= kMaxBounces);
                if (i > 0) check((*r)[i].press >= (*r)[i - 1].release);
            }
            break;
        }
        case 2: {
            const auto r = parse_knob_value(text);
            if (r)
                check(*r <= kKnobMax);
            else
                check(!r.error().empty());
            break;
        }
        case 3: {
            // A time that parses prints back to text that parses to the same time.
            if (const auto t = parse_time(text)) check(parse_time(format_time(*t)) == t);
            if (const auto t = parse_board_time(text)) check(*t <= kMaxBoardTime && parse_time(text) == *t);
            // Messages quote at most a readable piece of what was written.
            if (const auto v = parse_knob_value(text); !v) check(v.error().size() < 200);
            break;
        }
    }
    return 0;
}

#ifdef LUMIDRIFT_FUZZ_ENTRY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return lumidrift_fuzz_stimulus(data, size);
}
#endif
