#include "lumidrift/sim/core/rtt.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <vector>

#include "lumidrift/sim/core/machine.hpp"
#include "lumidrift/sim/hex.hpp"

namespace lumidrift::sim {

namespace {

// Layout of the control block: the ID, the two buffer counts, then the up and the down buffers'
// descriptors (name, buffer, size, write offset, read offset, flags), a word each.
constexpr std::uint32_t kCountsAt = 16;
constexpr std::uint32_t kDescriptorsAt = 24;
constexpr std::uint32_t kDescriptorSize = 24;
constexpr std::uint32_t kBufferAt = 4, kSizeAt = 8, kWrOffAt = 12, kRdOffAt = 16;

struct Descriptor {
    std::uint32_t buffer, size, wr, rd;
};

}  // namespace

struct RttHost::Impl {
    Machine& m;
    RttOptions options;
    Subscribers<unsigned, std::string_view> sinks;
    std::optional<std::uint32_t> block;
    std::set<std::uint32_t> refused;  // control blocks found bad (not followed)
    std::set<std::string> told;       // problems reported
    std::string down;                 // input not yet in down buffer 0
    std::size_t down_at = 0;

    Impl(Machine& machine, RttOptions o) : m(machine), options(std::move(o)), down(options.down_input) {}

    static bool in_sram(std::uint32_t addr, std::uint64_t len) {
        return addr >= kSramBase && addr - kSramBase <= kSramSize && len <= kSramSize - (addr - kSramBase);
    }
    std::optional<std::uint32_t> word(std::uint32_t addr) {
        if (!in_sram(addr, 4)) return std::nullopt;
        return m.read_u32(addr);
    }
    void put_word(std::uint32_t addr, std::uint32_t v) {
        const std::array<std::uint8_t, 4> b{static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                                            static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
        if (in_sram(addr, 4)) m.write_memory(addr, b);
    }
    void tell(const std::string& key, std::string message) {
        if (!told.insert(key).second) return;
        m.diagnostics().report(Diagnostic{Diagnostic::Kind::FirmwareError, m.now(), "RTT", std::move(message)});
    }

    bool id_at(std::uint32_t addr) {
        std::array<std::uint8_t, kId.size()> b{};
        return in_sram(addr, b.size()) && m.read_memory(addr, b) &&
               std::equal(b.begin(), b.end(), reinterpret_cast<const std::uint8_t*>(kId.data()));
    }

    // The block's counts, when they describe a block that fits in SRAM.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> counts(std::uint32_t at) {
        const auto up = word(at + kCountsAt), dn = word(at + kCountsAt + 4);
        if (!up || !dn) return std::nullopt;
        const std::uint64_t size = kDescriptorsAt + std::uint64_t{kDescriptorSize} * (std::uint64_t{*up} + *dn);
        if (*up > kMaxBuffers || *dn > kMaxBuffers || !in_sram(at, size)) {
            tell("block " + hex32(at), "the RTT control block at " + hex32(at) + " claims " + std::to_string(*up) +
                                           " up and " + std::to_string(*dn) + " down buffers (at most " +
                                           std::to_string(kMaxBuffers) +
                                           " each, all inside SRAM): it is not followed. Check its initialisation");
            return std::nullopt;
        }
        return std::pair{*up, *dn};
    }

    void find() {
        std::vector<std::uint8_t> sram(kSramSize);
        if (!m.read_memory(kSramBase, sram)) return;
        auto it = sram.begin();
        while (true) {
            it = std::search(it, sram.end(), kId.begin(), kId.end());
            if (it == sram.end()) return;
            const std::uint32_t at = kSramBase + static_cast<std::uint32_t>(it - sram.begin());
            if (!refused.contains(at)) {
                if (counts(at)) {
                    block = at;
                    return;
                }
                refused.insert(at);
            }
            ++it;
        }
    }

    // The descriptor of buffer `index` ("up 0", "down 0"), when it is in use and sound.
    std::optional<Descriptor> descriptor(std::uint32_t at, const std::string& name) {
        std::array<std::uint32_t, 4> w{};
        for (std::uint32_t i = 0; i < 4; ++i) {
            const auto v = word(at + kBufferAt + 4 * i);
            if (!v) return std::nullopt;
            w[i] = *v;
        }
        const Descriptor d{w[0], w[1], w[2], w[3]};
        if (d.buffer == 0 && d.size == 0) return std::nullopt;  // not in use
        std::string problem;
        if (!in_sram(d.buffer, d.size) || d.size < 2)
            problem = "its buffer " + hex32(d.buffer) + " of " + std::to_string(d.size) + " bytes is not inside SRAM";
        else if (d.wr >= d.size || d.rd >= d.size)
            problem = "its offsets (write " + std::to_string(d.wr) + ", read " + std::to_string(d.rd) +
                      ") are not below its size " + std::to_string(d.size);
        if (!problem.empty()) {
            tell(name + " " + problem, "RTT " + name + " buffer of the control block at " + hex32(*block) + ": " +
                                           problem + "; it is not followed");
            return std::nullopt;
        }
        return d;
    }

    void drain(std::uint32_t desc, unsigned channel) {
        const auto d = descriptor(desc, "up " + std::to_string(channel));
        if (!d || d->wr == d->rd) return;
        std::string bytes;
        auto take = [&](std::uint32_t from, std::uint32_t to) {
            const std::size_t at = bytes.size();
            bytes.resize(at + (to - from));
            m.read_memory(d->buffer + from, {reinterpret_cast<std::uint8_t*>(bytes.data() + at), to - from});
        };
        if (d->wr > d->rd) {
            take(d->rd, d->wr);
        } else {
            take(d->rd, d->size);
            take(0, d->wr);
        }
        put_word(desc + kRdOffAt, d->wr);
        sinks(channel, bytes);
    }

    void fill(std::uint32_t desc) {
        if (down_at >= down.size()) return;
        const auto d = descriptor(desc, "down 0");
        if (!d) return;
        // One slot stays free: a full ring would look empty.
        std::uint32_t room = (d->rd + d->size - d->wr - 1) % d->size;
        std::uint32_t wr = d->wr;
        while (room > 0 && down_at < down.size()) {
            const std::uint32_t run =
                std::min<std::uint32_t>({room, d->size - wr, static_cast<std::uint32_t>(down.size() - down_at)});
            m.write_memory(d->buffer + wr, {reinterpret_cast<const std::uint8_t*>(down.data() + down_at), run});
            down_at += run;
            room -= run;
            wr = (wr + run) % d->size;
        }
        put_word(desc + kWrOffAt, wr);
    }

    void poll() {
        if (block && !id_at(*block)) block.reset();  // a reset cleared it, or the firmware moved it
        if (!block) find();
        if (!block) return;
        const auto c = counts(*block);
        if (!c) {
            refused.insert(*block);
            block.reset();
            return;
        }
        const auto [up, dn] = *c;
        for (std::uint32_t i = 0; i < up; ++i) drain(*block + kDescriptorsAt + i * kDescriptorSize, i);
        if (dn > 0) fill(*block + kDescriptorsAt + up * kDescriptorSize);
    }

    void arm() {
        m.scheduler().schedule_in(options.poll_period, [this] {
            poll();
            arm();
        });
    }
};

RttHost::RttHost(Machine& machine, RttOptions options) : impl_(std::make_unique<Impl>(machine, std::move(options))) {}
RttHost::~RttHost() = default;
Subscription RttHost::add_output(std::function<void(unsigned, std::string_view)> sink) {
    return impl_->sinks.add(std::move(sink));
}
void RttHost::feed_down(std::string_view bytes) { impl_->down.append(bytes); }
std::optional<std::uint32_t> RttHost::control_block() const { return impl_->block; }
void RttHost::poll() { impl_->poll(); }
void RttHost::arm() { impl_->arm(); }

}  // namespace lumidrift::sim
