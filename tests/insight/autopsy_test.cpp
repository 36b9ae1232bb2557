// The autopsy of a planted bug: a pointer overwritten three calls before the read through it faults.
#include "lumidrift/sim/insight/autopsy.hpp"

#include <algorithm>

#include "fixture.hpp"

namespace lumidrift::sim::insight::test {
namespace {

constexpr std::uint32_t kBadPointer = 0x3000'0000;  // what retune() stores over the sample pointer

// Line of the "mark:NAME" comment of the C image's source.
unsigned c_mark(const std::string& name) {
    std::ifstream in(std::string(LUMIDRIFT_INSIGHT_SOURCES) + "/overwritten.c");
    std::string line;
    for (unsigned n = 1; std::getline(in, line); ++n)
        if (line.find("mark:" + name + " ") != std::string::npos) return n;
    ADD_FAILURE() << "no mark " << name;
    return 0;
}

struct PlantedBug {
    Machine machine;
    ImageInfo info;
    std::optional<Unwinder> unwinder;
    std::unique_ptr<Autopsy> autopsy;

    explicit PlantedBug(bool keep_ring) : machine(MachineOptions{.log_ram_writes = true}) {
        const Expected<> r = machine.load_elf(image_path("overwritten"));
        EXPECT_TRUE(r) << r.error();
        info = load_info(image_path("overwritten"));
        auto loaded = Unwinder::load(image_path("overwritten"));
        EXPECT_TRUE(loaded) << loaded.error();
        if (loaded) unwinder = std::move(*loaded);
        machine.enable_bus_write_log(true);
        autopsy = std::make_unique<Autopsy>(info, unwinder ? &*unwinder : nullptr, keep_ring);
        autopsy->attach(machine);
        machine.run_for(kPsPerMs);
    }
};

TEST(Autopsy, PlantedBugGivesTheCallStackAtTheFaultWithLines) {
    PlantedBug run(true);
    const auto& r = run.autopsy->report();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->cause.rfind("fault taken: HardFault", 0), 0u) << r->cause;
    struct Expected {
        const char* function;
        unsigned line;
    };
    const Expected frames[] = {
        {"sample_of", c_mark("fault")}, {"measure", c_mark("measure")}, {"Reset_Handler", c_mark("reset")}};
    ASSERT_GE(r->stack.size(), std::size(frames)) << summary(*r);
    for (std::size_t i = 0; i < std::size(frames); ++i) {
        EXPECT_EQ(r->stack[i].function, frames[i].function) << "frame " << i;
        EXPECT_EQ(r->stack[i].line, frames[i].line) << "frame " << i;
        EXPECT_NE(r->stack[i].file.find("overwritten.c"), std::string::npos) << r->stack[i].file;
    }
    EXPECT_EQ(r->stack.size(), std::size(frames)) << "the walk ends at the reset handler\n" << summary(*r);
}

TEST(Autopsy, PlantedBugDecodesThePreciseBusFaultAndItsAddress) {
    PlantedBug run(false);
    const auto& r = run.autopsy->report();
    ASSERT_TRUE(r);
    for (const char* bit : {"PRECISERR", "BFARVALID", "FORCED"})
        EXPECT_NE(std::find(r->status.begin(), r->status.end(), bit), r->status.end()) << bit;
    EXPECT_EQ(r->bfar, kBadPointer);
    EXPECT_EQ(run.info.functions()[static_cast<std::size_t>(run.info.function_at(r->pc))].name, "sample_of");
    // Without the ring there are no instructions to show nor a writer to find; the stack is there.
    EXPECT_TRUE(r->last_instructions.empty());
    ASSERT_TRUE(r->origin);
    EXPECT_FALSE(r->origin->writer);
    EXPECT_EQ(r->stack.size(), 3u);
}

TEST(Autopsy, PlantedBugTracesThePointerToTheStoreThatOverwroteIt) {
    PlantedBug run(true);
    const auto& r = run.autopsy->report();
    ASSERT_TRUE(r);
    ASSERT_FALSE(r->last_instructions.empty());
    EXPECT_EQ(r->last_instructions.back().pc, r->pc);
    EXPECT_LE(r->last_instructions.size(), Autopsy::kRing);
    ASSERT_TRUE(r->origin) << summary(*r);
    const AddressOrigin& a = *r->origin;
    EXPECT_EQ(a.base_value, kBadPointer);
    // The faulting read's base came from the load of the channel's pointer field...
    ASSERT_TRUE(a.writer) << summary(*r);
    EXPECT_TRUE(a.writer_is_load);
    EXPECT_EQ(a.writer->function, "sample_of");
    EXPECT_EQ(a.writer->line, c_mark("fault"));
    ASSERT_TRUE(a.loaded_from);
    EXPECT_EQ(*a.loaded_from, *run.machine.symbol("chan"));
    // ... which retune() overwrote, three calls before.
    ASSERT_TRUE(a.store) << summary(*r);
    EXPECT_EQ(a.store->value, kBadPointer);
    ASSERT_TRUE(a.stored_by) << summary(*r);
    EXPECT_EQ(a.stored_by->function, "retune");
    EXPECT_EQ(a.stored_by->line, c_mark("overwrite"));
    const std::string text = summary(*r);
    EXPECT_NE(text.find("retune"), std::string::npos) << text;
}

}  // namespace
}  // namespace lumidrift::sim::insight::test
