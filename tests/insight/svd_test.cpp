// The SVD file read back with an XML reader, every register compared with the simulator's view.
#include <filesystem>
#include <set>

#include "../debug/xml_check.hpp"
#include "fixture.hpp"
#include "lumidrift/sim/board/board.hpp"
#include "lumidrift/sim/insight/svd_writer.hpp"

namespace lumidrift::sim::insight::test {
namespace {

// Looks at direct children only and returns the first of that name, or null. The element still
// belongs to its parent, so the pointer is good only while the tree lives.
const testing::XmlElement* child(const testing::XmlElement& e, std::string_view name) {
    for (const auto& c : e.children)
        if (c->name == name) return c.get();
    return nullptr;
}

// A missing child is reported but does not stop the test. The caller gets an empty string, on
// which number throws, and gtest records that as a failure as well.
std::string text(const testing::XmlElement& e, std::string_view name) {
    const auto* c = child(e, name);
    EXPECT_TRUE(c) << "<" << e.name << "> without <" << name << ">";
    return c ? c->text : std::string();
}

// Base 0 lets the prefix decide, so "0x1C" and "28" both give 28.
std::uint32_t number(const std::string& s) { return static_cast<std::uint32_t>(std::stoul(s, nullptr, 0)); }

TEST(Svd, EveryDeclaredRegisterIsDescribedAndReadsAsTheSimulatorShowsIt) {
    const std::string elf = LUMIDRIFT_FIRMWARE_ELF;
    // A missing firmware image is a failure here, not a skip.
    ASSERT_TRUE(std::filesystem::exists(elf)) << elf << " is missing: build the firmware first (make firmware)";
    Board board;
    ASSERT_TRUE(board.load(elf));
    board.run_for(20 * kPsPerMs);  // past the bring-up: clocks, timers and the ADC are set up
    Machine& m = board.machine();
    std::ostringstream out;
    write_svd(m, out);
    const std::string doc = out.str();
    testing::XmlReader reader(doc);
    const auto root = reader.parse();
    ASSERT_TRUE(root) << reader.error();
    ASSERT_EQ(root->name, "device");
    for (const char* tag : {"name", "addressUnitBits", "width", "peripherals"}) EXPECT_TRUE(child(*root, tag)) << tag;

    std::vector<const testing::XmlElement*> peripherals;
    root->find_all("peripheral", peripherals);
    std::set<std::string> described;
    std::size_t registers = 0;
    for (const auto* p : peripherals) {
        const std::string block = text(*p, "name");
        const std::uint32_t base = number(text(*p, "baseAddress"));
        // The simulator's own block of that name is the reference for the base address and,
        // further down, for the list of registers.
        const Peripheral* live = m.find_block(block);
        ASSERT_TRUE(live) << block;
        EXPECT_EQ(base, live->base()) << block;
        described.insert(block);
        std::vector<const testing::XmlElement*> regs;
        p->find_all("register", regs);
        std::set<std::string> names;
        for (const auto* r : regs) {
            const std::string name = text(*r, "name");
            names.insert(name);
            ++registers;
            // Offsets are relative to the block. The address worked out from the file and the
            // lookup by name are two separate ways to one register, and a wrong offset shows up as
            // different values.
            const std::uint32_t address = base + number(text(*r, "addressOffset"));
            EXPECT_EQ(text(*r, "size"), "32") << block << "." << name;
            // What the debugger's peripheral view reads at the address is the register's value.
            const auto by_name = m.read_register(block, name);
            ASSERT_TRUE(by_name) << block << "." << name;
            EXPECT_EQ(m.read_u32(address), by_name) << block << "." << name;
            const std::string access = text(*r, "access");
            EXPECT_TRUE(access == "read-write" || access == "read-only" || access == "write-only") << access;
            const std::uint32_t reset_mask = number(text(*r, "resetMask"));
            // The reset value may not claim bits that the mask leaves undefined.
            EXPECT_EQ(number(text(*r, "resetValue")) & ~reset_mask, 0u) << block << "." << name;
            std::uint32_t taken = 0;
            std::vector<const testing::XmlElement*> fields;
            r->find_all("field", fields);
            for (const auto* f : fields) {
                const unsigned lsb = number(text(*f, "bitOffset")), width = number(text(*f, "bitWidth"));
                ASSERT_LE(lsb + width, 32u) << block << "." << name << "." << text(*f, "name");
                // For bitOffset 4 and bitWidth 3 the mask is 7 << 4 = 0x70. A width of 32 is
                // handled apart because shifting a 32-bit value by 32 is undefined in C++.
                const std::uint32_t mask = width == 32 ? ~0u : ((1u << width) - 1u) << lsb;
                EXPECT_EQ(taken & mask, 0u) << "overlapping field " << block << "." << name << "." << text(*f, "name");
                // Collects the bits of the fields seen so far, so a later field that reuses one of
                // them fails the check above.
                taken |= mask;
            }
            // Together the fields must cover exactly the bits of the reset mask. A register
            // described without fields has nothing to compare.
            if (!fields.empty()) {
                EXPECT_EQ(taken, reset_mask) << block << "." << name;
            }
        }
        // Comparing sets works both ways: a register absent from the file fails, and so does one
        // the simulator does not have.
        std::set<std::string> declared;
        for (const auto& [n, v] : live->snapshot()) declared.insert(n);
        EXPECT_EQ(names, declared) << block;
    }
    std::set<std::string> blocks;
    // The same two-way check for blocks. Those that are not register peripherals, or that declare
    // no registers, must not appear in the file.
    for (Peripheral* b : m.blocks())
        if (auto* r = dynamic_cast<RegisterPeripheral*>(b); r && !r->regs().specs().empty())
            blocks.insert(std::string(b->name()));
    EXPECT_EQ(described, blocks);
    // Without a lower bound, a document with few registers could pass all the loops above.
    EXPECT_GT(registers, 50u);

    // The interrupts the firmware enables are named where the debugger looks for them.
    std::vector<const testing::XmlElement*> interrupts;
    root->find_all("interrupt", interrupts);
    std::set<std::pair<std::string, std::string>> irqs;
    // Values are compared as text, so the interrupt numbers have to be written in plain decimal.
    for (const auto* i : interrupts) irqs.insert({text(*i, "name"), text(*i, "value")});
    EXPECT_TRUE(irqs.count({"USART2", "38"}));
    EXPECT_TRUE(irqs.count({"ADC1_2", "18"}));
}

// The SVD of a freshly loaded board, parsed.
std::unique_ptr<testing::XmlElement> board_svd() {
    Board board;
    EXPECT_TRUE(board.load(image_path("depth")));
    std::ostringstream out;
    write_svd(board.machine(), out);
    const std::string doc = out.str();  // the reader reads it in place
    testing::XmlReader reader(doc);
    auto root = reader.parse();
    EXPECT_TRUE(root) << reader.error();
    return root;
}

// What a debugger's peripheral view shows next to each name: a text of its own, not the name again.
TEST(Svd, EveryPeripheralRegisterAndFieldIsDescribed) {
    const auto root = board_svd();
    ASSERT_TRUE(root);
    std::vector<const testing::XmlElement*> peripherals;
    root->find_all("peripheral", peripherals);
    std::size_t fields_seen = 0;
    auto described = [](const testing::XmlElement& e, const std::string& where) {
        const auto* d = child(e, "description");
        ASSERT_TRUE(d) << where << " has no description";
        EXPECT_GT(d->text.size(), 3u) << where;
        EXPECT_NE(d->text, text(e, "name")) << where;
    };
    for (const auto* p : peripherals) {
        const std::string block = text(*p, "name");
        described(*p, block);
        std::vector<const testing::XmlElement*> regs;
        p->find_all("register", regs);
        for (const auto* r : regs) {
            const std::string reg = block + "." + text(*r, "name");
            described(*r, reg);
            std::vector<const testing::XmlElement*> fields;
            r->find_all("field", fields);
            for (const auto* f : fields) {
                described(*f, reg + "." + text(*f, "name"));
                ++fields_seen;
            }
        }
    }
    EXPECT_GT(fields_seen, 300u);
}

// Fields carry RM0008's names, one field per channel, clock, pin or line where the manual has one.
TEST(Svd, FieldsHaveTheReferenceManualsNames) {
    const auto root = board_svd();
    ASSERT_TRUE(root);
    const struct {
        const char* block;
        const char* reg;
        const char* field;
        unsigned lsb, width;
    } cases[] = {
        {"TIM1", "SR", "CC1IF", 1, 1},     {"TIM1", "SR", "CC4IF", 4, 1},          {"TIM1", "SR", "CC1OF", 9, 1},
        {"TIM3", "SR", "CC4OF", 12, 1},    {"TIM3", "DIER", "CC2IE", 2, 1},        {"TIM1", "DIER", "CC4DE", 12, 1},
        {"TIM3", "EGR", "CC3G", 3, 1},     {"RCC", "CIR", "LSIRDYF", 0, 1},        {"RCC", "CIR", "PLLRDYF", 4, 1},
        {"RCC", "CIR", "HSERDYIE", 11, 1}, {"RCC", "CIR", "PLLRDYC", 20, 1},       {"GPIOA", "IDR", "IDR0", 0, 1},
        {"GPIOA", "ODR", "ODR5", 5, 1},    {"GPIOA", "BSRR", "BS5", 5, 1},         {"GPIOA", "BSRR", "BR5", 21, 1},
        {"GPIOB", "BRR", "BR4", 4, 1},     {"GPIOC", "LCKR", "LCK13", 13, 1},      {"GPIOC", "LCKR", "LCKK", 16, 1},
        {"FLASH", "KEYR", "FKEYR", 0, 32}, {"FLASH", "OPTKEYR", "OPTKEYR", 0, 32}, {"ADC1", "JOFR2", "JOFFSET2", 0, 12},
        {"EXTI", "EMR", "MR13", 13, 1},
    };
    std::vector<const testing::XmlElement*> peripherals;
    root->find_all("peripheral", peripherals);
    for (const auto& c : cases) {
        bool found = false;
        for (const auto* p : peripherals) {
            if (text(*p, "name") != c.block) continue;
            std::vector<const testing::XmlElement*> regs;
            p->find_all("register", regs);
            for (const auto* r : regs) {
                if (text(*r, "name") != c.reg) continue;
                std::vector<const testing::XmlElement*> fields;
                r->find_all("field", fields);
                for (const auto* f : fields) {
                    if (text(*f, "name") != c.field) continue;
                    found = true;
                    EXPECT_EQ(number(text(*f, "bitOffset")), c.lsb) << c.block << "." << c.reg << "." << c.field;
                    EXPECT_EQ(number(text(*f, "bitWidth")), c.width) << c.block << "." << c.reg << "." << c.field;
                }
            }
        }
        EXPECT_TRUE(found) << c.block << "." << c.reg << "." << c.field << " is not in the SVD";
    }
}

TEST(Svd, ResetValuesAreTheValuesAfterReset) {
    Board board;
    // The image is loaded but never run, so the live registers still hold what reset gave them and
    // can be compared with the file.
    ASSERT_TRUE(board.load(image_path("depth")));
    std::ostringstream out;
    write_svd(board.machine(), out);
    const std::string doc = out.str();
    testing::XmlReader reader(doc);
    const auto root = reader.parse();
    ASSERT_TRUE(root) << reader.error();
    std::vector<const testing::XmlElement*> peripherals;
    root->find_all("peripheral", peripherals);
    std::size_t compared = 0;
    for (const auto* p : peripherals) {
        const std::string block = text(*p, "name");
        std::vector<const testing::XmlElement*> regs;
        p->find_all("register", regs);
        for (const auto* r : regs) {
            const std::string name = text(*r, "name");
            // A read-only register shows what the board drives (an input pin, a status flag).
            if (text(*r, "access") == "read-only") continue;
            // Bits outside the mask have no defined reset value, so they are removed from the live
            // value before comparing.
            const std::uint32_t mask = number(text(*r, "resetMask"));
            const auto live = board.machine().read_register(block, name);
            ASSERT_TRUE(live) << block << "." << name;
            EXPECT_EQ(*live & mask, number(text(*r, "resetValue"))) << block << "." << name;
            ++compared;
        }
    }
    // Counts only the registers that were really compared, so skipping the read-only ones cannot
    // leave the test with nothing to check.
    EXPECT_GT(compared, 50u);
}

}  // namespace
}  // namespace lumidrift::sim::insight::test
