// The flash programming controller: key sequence, half-word programming, erases, errors.
#include <algorithm>
#include <vector>

#include "../case_name.hpp"
#include "fixture.hpp"

namespace lumidrift::sim::test {
namespace {

// Exercises the flash controller through its registers and through CPU writes, over a byte array
// the fixture owns. The usual path is to unlock with two keys, choose the operation in CR, start
// it, and poll BSY while simulated time passes. The controller reaches the array through two
// callbacks, while tests also read and fill it directly to see what really changed. Status bits,
// refused bus writes, diagnostics and the interrupt level are the results compared.
constexpr std::uint32_t kKeyr = 0x04, kSr = 0x0C, kCr = 0x10, kAr = 0x14;
constexpr std::uint32_t kBsy = 1u << 0, kPgerr = 1u << 2, kEop = 1u << 5;
constexpr std::uint32_t kPg = 1u << 0, kPer = 1u << 1, kMer = 1u << 2, kStrt = 1u << 6, kLock = 1u << 7,
                        kErrie = 1u << 10, kEopie = 1u << 12;
constexpr std::uint32_t kFlash = 0x0800'0000;

// The controller over an array of its own.
struct FlashFixture : ChipFixture {
    // Starts fully erased, and is indexed by offset from the flash base, not by address.
    std::vector<std::uint8_t> array = std::vector<std::uint8_t>(FlashInterface::kArraySize, 0xFF);
    FlashInterface& f = chip.flash;

    void SetUp() override {
        // Half-words are little-endian: the low byte lies at the lower offset.
        f.set_array({[this](std::uint32_t off) { return static_cast<std::uint16_t>(array[off] | array[off + 1] << 8); },
                     [this](std::uint32_t off, std::span<const std::uint8_t> b) {
                         std::copy(b.begin(), b.end(), array.begin() + off);
                     }});
    }
    void unlock() {
        w(f, kKeyr, FlashInterface::kKey1);
        w(f, kKeyr, FlashInterface::kKey2);
    }
    // Takes a full address, which must be at least kFlash, or the unsigned subtraction wraps.
    std::uint16_t half(std::uint32_t addr) const {
        const std::uint32_t off = addr - kFlash;
        return static_cast<std::uint16_t>(array[off] | array[off + 1] << 8);
    }
    // Waits for BSY to clear, as a firmware polls it.
    void wait_idle() {
        while (r(f, kSr) & kBsy) run_for(10 * kPsPerUs);
    }
};

struct KeyCase {
    const char* what;
    std::vector<std::uint32_t> keys;
    bool unlocked;
};

class KeySequence : public FlashFixture, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(KeySequence, UnlocksOnlyWithBothKeysInOrder) {
    const auto& c = GetParam();
    for (std::uint32_t k : c.keys) w(f, kKeyr, k);
    EXPECT_EQ((r(f, kCr) & kLock) == 0, c.unlocked) << c.what;
    if (c.unlocked) return;
    unlock();  // after a wrong key the right sequence no longer helps
    // Only the row with no keys can still be unlocked; in the other rows that reach this point a
    // wrong key has locked the controller until reset.
    EXPECT_EQ((r(f, kCr) & kLock) == 0, c.keys.empty()) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Table, KeySequence,
    ::testing::Values(KeyCase{"no key", {}, false},
                      KeyCase{"both keys", {FlashInterface::kKey1, FlashInterface::kKey2}, true},
                      KeyCase{"swapped", {FlashInterface::kKey2, FlashInterface::kKey1}, false},
                      KeyCase{"wrong second key", {FlashInterface::kKey1, 0x1234'5678}, false},
                      KeyCase{"first key twice", {FlashInterface::kKey1, FlashInterface::kKey1}, false}),
    lumidrift::case_names::named_by(&KeyCase::what));

TEST_F(FlashFixture, WrongKeyLocksUntilReset) {
    w(f, kKeyr, 0xDEAD'BEEF);
    EXPECT_EQ(diag.count(Diagnostic::Kind::FirmwareError), 1u);
    EXPECT_TRUE(f.take_write_error().has_value()) << "the chip answers the wrong key with a bus error";
    w(f, kKeyr, FlashInterface::kKey1);
    EXPECT_TRUE(f.take_write_error().has_value()) << "and every key after it until reset";
    EXPECT_EQ(diag.count(Diagnostic::Kind::NotModelled), 0u);
    f.reset();
    unlock();
    EXPECT_FALSE(f.take_write_error().has_value()) << "the right keys after reset are taken";
    EXPECT_EQ(r(f, kCr) & kLock, 0u);
    w(f, kCr, kLock);
    EXPECT_EQ(r(f, kCr) & kLock, kLock) << "software locks it again";
    w(f, kCr, kPg);
    EXPECT_EQ(r(f, kCr), kLock) << "CR ignores writes while locked";
}

TEST_F(FlashFixture, HalfWordProgrammingIsBusyThenEndsWithEop) {
    unlock();
    w(f, kCr, kPg);
    ASSERT_TRUE(f.cpu_write(kFlash + 0x400, 0xA55A, 2));
    EXPECT_EQ(r(f, kSr) & (kBsy | kEop), kBsy);
    // Stops one picosecond before the end: the data reaches the array when the programming time is
    // over, not at the bus write.
    run_for(f.program_time() - 1);
    EXPECT_EQ(half(kFlash + 0x400), 0xFFFFu) << "not yet programmed";
    run_for(1);
    EXPECT_EQ(r(f, kSr) & (kBsy | kEop), kEop);
    EXPECT_EQ(half(kFlash + 0x400), 0xA55Au);
    w(f, kSr, kEop);
    EXPECT_EQ(r(f, kSr), 0u) << "EOP is cleared by writing 1";
}

// A half-word that is neither erased nor overwritten with zero keeps its content and sets PGERR. A
// refused access changes nothing and leaves SR at 0.
struct ProgramCase {
    const char* what;
    bool pg;
    std::uint32_t address;
    unsigned size;
    std::uint16_t before;  // half-word already at the address
    std::uint16_t value;
    bool bus_ok;
    std::uint32_t sr;  // after the operation
    std::uint16_t after;
};

class Programming : public FlashFixture, public ::testing::WithParamInterface<ProgramCase> {};

TEST_P(Programming, ResultAndStatus) {
    const auto& c = GetParam();
    // Maps both views of the flash to one offset: 0x08000010 and its alias 0x10 both give 0x10.
    const std::uint32_t off = (c.address & 0x1'FFFF) & ~1u;
    // The old content goes straight into the array, past the controller, so it needs no unlock and
    // sets no status.
    array[off] = static_cast<std::uint8_t>(c.before);
    array[off + 1] = static_cast<std::uint8_t>(c.before >> 8);
    unlock();
    if (c.pg) w(f, kCr, kPg);
    EXPECT_EQ(f.cpu_write(c.address, c.value, c.size), c.bus_ok) << c.what;
    wait_idle();
    EXPECT_EQ(r(f, kSr), c.sr) << c.what;
    EXPECT_EQ(half(kFlash + off), c.after) << c.what;
    // PGERR alone is not reported: that row's bus write is accepted, and only the status register
    // shows the failure.
    EXPECT_EQ(diag.count(Diagnostic::Kind::FirmwareError), c.bus_ok ? 0u : 1u) << c.what << ": reported";
}

INSTANTIATE_TEST_SUITE_P(
    Table, Programming,
    ::testing::Values(ProgramCase{"erased half-word", true, kFlash + 0x10, 2, 0xFFFF, 0x1234, true, kEop, 0x1234},
                      ProgramCase{"through the alias at 0", true, 0x10, 2, 0xFFFF, 0x4321, true, kEop, 0x4321},
                      ProgramCase{"not erased: PGERR", true, kFlash + 0x10, 2, 0x00FF, 0x1234, true, kPgerr, 0x00FF},
                      ProgramCase{"zero over anything", true, kFlash + 0x10, 2, 0x00FF, 0x0000, true, kEop, 0x0000},
                      ProgramCase{"a word with PG set", true, kFlash + 0x10, 4, 0xFFFF, 0x1234, false, 0, 0xFFFF},
                      ProgramCase{"a byte with PG set", true, kFlash + 0x10, 1, 0xFFFF, 0x12, false, 0, 0xFFFF},
                      ProgramCase{"PG clear", false, kFlash + 0x10, 2, 0xFFFF, 0x1234, false, 0, 0xFFFF}),
    lumidrift::case_names::named_by(&ProgramCase::what));

struct EraseCase {
    const char* what;
    std::uint32_t cr;  // erase selection, written before STRT
    std::uint32_t ar;
    // A page is 0x400 bytes, so offset 0x7F2A lies in the page that runs from 0x7C00 up to, but
    // not including, 0x8000.
    std::uint32_t first_erased, end_erased;  // offsets, end exclusive
};

class Erase : public FlashFixture, public ::testing::WithParamInterface<EraseCase> {};

TEST_P(Erase, ClearsTheSelectedRangeOnly) {
    const auto& c = GetParam();
    // All zeros, so that erased bytes stand out as 0xFF.
    std::fill(array.begin(), array.end(), 0x00);
    unlock();
    w(f, kCr, c.cr);
    w(f, kAr, c.ar);
    // STRT goes in last, once the selection and the address are in place.
    w(f, kCr, c.cr | kStrt);
    EXPECT_EQ(r(f, kSr) & kBsy, kBsy);
    EXPECT_EQ(r(f, kCr) & kStrt, kStrt);
    wait_idle();
    EXPECT_EQ(r(f, kSr), kEop);
    EXPECT_EQ(r(f, kCr) & kStrt, 0u) << "STRT clears with BSY";
    // Only the edges are checked: the first and last byte inside the range, then the neighbours
    // outside it where they exist. The first page has none below, and a mass erase has none at
    // all.
    for (std::uint32_t off : {c.first_erased, c.end_erased - 1}) EXPECT_EQ(array[off], 0xFF) << c.what << " at " << off;
    if (c.first_erased > 0) {
        EXPECT_EQ(array[c.first_erased - 1], 0x00) << c.what;
    }
    if (c.end_erased < array.size()) {
        EXPECT_EQ(array[c.end_erased], 0x00) << c.what;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Erase,
                         ::testing::Values(EraseCase{"page from an address inside it", kPer, kFlash + 0x7F2A, 0x7C00,
                                                     0x8000},
                                           EraseCase{"first page", kPer, kFlash, 0, 0x400},
                                           EraseCase{"mass erase", kMer, 0, 0, FlashInterface::kArraySize}),
                         lumidrift::case_names::named_by(&EraseCase::what));

TEST_F(FlashFixture, EndOfOperationAndErrorInterrupts) {
    unlock();
    w(f, kCr, kPg | kEopie | kErrie);
    f.cpu_write(kFlash, 0x0001, 2);
    wait_idle();
    EXPECT_TRUE(irq.high(FlashInterface::kIrq));
    w(f, kSr, kEop);
    EXPECT_FALSE(irq.high(FlashInterface::kIrq));
    // The first write left 0x0001 here, so 0x0002 cannot be programmed over it. The line is high
    // at once, with no time run in between.
    f.cpu_write(kFlash, 0x0002, 2);  // not erased any more
    EXPECT_TRUE(irq.high(FlashInterface::kIrq)) << "PGERR with ERRIE";
}

TEST_F(FlashFixture, CrIsFrozenWhileBusy) {
    unlock();
    w(f, kCr, kPer);
    w(f, kAr, kFlash);
    w(f, kCr, kPer | kStrt);
    // Arrives while the erase is running: CR keeps PER and STRT, and the attempt counts as one
    // FirmwareError.
    w(f, kCr, 0);
    EXPECT_EQ(r(f, kCr), kPer | kStrt);
    EXPECT_EQ(diag.count(Diagnostic::Kind::FirmwareError), 1u);
}

// OPTWRE: set by the option key sequence to OPTKEYR once CR is unlocked, cleared by writing 0.
struct OptionKeyCase {
    const char* name;
    bool unlock_first;
    std::vector<std::uint32_t> keys;
    bool optwre;
};

class OptionKeys : public FlashFixture, public ::testing::WithParamInterface<OptionKeyCase> {};

TEST_P(OptionKeys, SetOptwreOnlyAfterTheSequence) {
    constexpr std::uint32_t kOptkeyr = 0x08, kOptwre = 1u << 9;
    const auto& c = GetParam();
    if (c.unlock_first) unlock();
    for (std::uint32_t k : c.keys) w(f, kOptkeyr, k);
    EXPECT_EQ((r(f, kCr) & kOptwre) != 0, c.optwre);
    EXPECT_EQ(diag.count(Diagnostic::Kind::FirmwareError), c.optwre ? 0u : 1u);
    EXPECT_EQ(diag.count(Diagnostic::Kind::NotModelled), 0u);
    if (!c.optwre) return;
    w(f, kCr, r(f, kCr) & ~kOptwre);
    EXPECT_EQ(r(f, kCr) & kOptwre, 0u) << "software clears it";
}

INSTANTIATE_TEST_SUITE_P(
    Flash, OptionKeys,
    ::testing::Values(OptionKeyCase{"BothKeys", true, {FlashInterface::kKey1, FlashInterface::kKey2}, true},
                      OptionKeyCase{"WhileCrIsLocked", false, {FlashInterface::kKey1, FlashInterface::kKey2}, false},
                      OptionKeyCase{"Swapped", true, {FlashInterface::kKey2, FlashInterface::kKey1}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FlashFixture, OptionBytesReadAsOnAnErasedPart) {
    const auto it =
        std::find_if(blocks.begin(), blocks.end(), [](const auto& b) { return b->name() == "OPTION_BYTES"; });
    ASSERT_NE(it, blocks.end());
    Peripheral& ob = **it;
    EXPECT_EQ(ob.base(), 0x1FFF'F800u);
    EXPECT_EQ(ob.read(0x00, 2), 0x5AA5u) << "RDP: no read protection";
    EXPECT_EQ(ob.read(0x02, 2), 0x00FFu) << "USER";
    for (std::uint32_t off : {0x04u, 0x08u, 0x0Cu}) EXPECT_EQ(ob.read(off, 4), 0x00FF'00FFu) << off;
    EXPECT_TRUE(diag.empty()) << "documented values are served without a report";
    EXPECT_EQ(r(f, 0x1C) & 0x2u, 0u) << "OBR agrees: RDPRT clear";
}

}  // namespace
}  // namespace lumidrift::sim::test
