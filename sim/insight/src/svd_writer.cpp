#include "lumidrift/sim/insight/svd_writer.hpp"

#include <cstdio>
#include <string>
#include <vector>

#include "lumidrift/sim/periph/irq.hpp"
#include "lumidrift/sim/xml_text.hpp"
#include "svd_descriptions.hpp"

namespace lumidrift::sim::insight {

namespace {

// Interrupts of the device's vector table by the block that raises them (position = IRQ number).
struct Interrupt {
    std::string_view block;
    std::string_view name;
    unsigned number;
};
constexpr Interrupt kInterrupts[] = {
    {"PWR", "PVD", irq::kPvd},
    {"FLASH", "FLASH", irq::kFlash},
    {"RCC", "RCC", irq::kRcc},
    {"EXTI", "EXTI0", irq::kExti0},
    {"EXTI", "EXTI1", irq::kExti1},
    {"EXTI", "EXTI2", irq::kExti2},
    {"EXTI", "EXTI3", irq::kExti3},
    {"EXTI", "EXTI4", irq::kExti4},
    {"DMA1", "DMA1_Channel1", irq::kDma1Channel1},
    {"DMA1", "DMA1_Channel2", irq::kDma1Channel1 + 1},
    {"DMA1", "DMA1_Channel3", irq::kDma1Channel1 + 2},
    {"DMA1", "DMA1_Channel4", irq::kDma1Channel1 + 3},
    {"DMA1", "DMA1_Channel5", irq::kDma1Channel1 + 4},
    {"DMA1", "DMA1_Channel6", irq::kDma1Channel1 + 5},
    {"DMA1", "DMA1_Channel7", irq::kDma1Channel1 + 6},
    {"ADC1", "ADC1_2", irq::kAdc1_2},
    {"EXTI", "EXTI9_5", irq::kExti9_5},
    {"TIM1", "TIM1_BRK", irq::kTim1Brk},
    {"TIM1", "TIM1_UP", irq::kTim1Up},
    {"TIM1", "TIM1_TRG_COM", irq::kTim1TrgCom},
    {"TIM1", "TIM1_CC", irq::kTim1Cc},
    {"TIM2", "TIM2", irq::kTim2},
    {"TIM3", "TIM3", irq::kTim3},
    {"TIM4", "TIM4", irq::kTim4},
    {"USART1", "USART1", irq::kUsart1},
    {"USART2", "USART2", irq::kUsart2},
    {"USART3", "USART3", irq::kUsart3},
    {"EXTI", "EXTI15_10", irq::kExti15_10},
};

// The result is ten characters long, such as 0x40012400, so the buffer has room for the
// terminator.
std::string hex(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

// The clear-on-write kinds fall into the default and read as read-write; modified_write supplies
// the rest of their meaning.
std::string_view svd_access(Access a) {
    switch (a) {
        case Access::ro:
            return "read-only";
        case Access::wo:
            return "write-only";
        default:
            return "read-write";
    }
}

// What writing does to a bit, for the access kinds that clear on write.
std::string_view modified_write(Access a) {
    // An empty result means a plain write, and write_access then omits the element.
    switch (a) {
        case Access::rc_w0:
            return "zeroToClear";
        case Access::rc_w1:
            return "oneToClear";
        default:
            return {};
    }
}

// Bits a register answers with: declared fields, or the implemented bits of a field-less register.
std::uint32_t declared_bits(const RegisterSpec& r) {
    if (r.fields.empty()) return r.implemented;
    std::uint32_t m = 0;
    for (const FieldSpec& f : r.fields) m |= f.mask();
    return m;
}

Access register_access(const RegisterSpec& r) {
    if (r.fields.empty()) return r.access;
    bool readable = false, writable = false;
    for (const FieldSpec& f : r.fields) {
        readable |= f.access != Access::wo;
        writable |= f.access != Access::ro;
    }
    return readable && writable ? Access::rw : readable ? Access::ro : Access::wo;
}

void write_description(std::ostream& out, const std::optional<std::string>& text, const char* indent) {
    if (text) out << indent << "<description>" << xml_text(*text) << "</description>\n";
}

// A field's own description, and a word when the simulator only stores it.
std::optional<std::string> describe_field(std::string_view kind, const FieldSpec& f) {
    auto text = field_description(kind, f.name);
    if (text && !f.modelled) *text += " (stored; the simulator does not act on it)";
    return text;
}

void write_access(std::ostream& out, Access a, const char* indent) {
    out << indent << "<access>" << svd_access(a) << "</access>\n";
    if (const auto m = modified_write(a); !m.empty())
        out << indent << "<modifiedWriteValues>" << m << "</modifiedWriteValues>\n";
}

}  // namespace

void write_svd(Machine& machine, std::ostream& out) {
    out << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
           "<device schemaVersion=\"1.3\" xmlns:xs=\"http://www.w3.org/2001/XMLSchema-instance\" "
           "xs:noNamespaceSchemaLocation=\"CMSIS-SVD.xsd\">\n"
           "  <vendor>lumidrift</vendor>\n"
           "  <name>STM32F103RB_sim</name>\n"
           "  <version>1.0</version>\n"
           "  <description>STM32F103RB as the lumidrift simulator models it</description>\n"
           "  <cpu>\n"
           "    <name>CM3</name>\n"
           "    <revision>r1p1</revision>\n"
           "    <endian>little</endian>\n"
           "    <mpuPresent>false</mpuPresent>\n"
           "    <fpuPresent>false</fpuPresent>\n"
           "    <nvicPrioBits>4</nvicPrioBits>\n"
           "    <vendorSystickConfig>false</vendorSystickConfig>\n"
           "  </cpu>\n"
           "  <addressUnitBits>8</addressUnitBits>\n"
           "  <width>32</width>\n"
           "  <size>32</size>\n"
           "  <resetValue>0x00000000</resetValue>\n"
           "  <resetMask>0xFFFFFFFF</resetMask>\n"
           "  <peripherals>\n";
    for (Peripheral* block : machine.blocks()) {
        const auto* regs = dynamic_cast<const RegisterPeripheral*>(block);
        if (!regs || regs->regs().specs().empty()) continue;
        const std::string kind = block_kind(block->name());
        out << "    <peripheral>\n"
            << "      <name>" << block->name() << "</name>\n";
        write_description(out, block_description(kind), "      ");
        out << "      <baseAddress>" << hex(block->base()) << "</baseAddress>\n"
            << "      <addressBlock>\n"
            << "        <offset>0x0</offset>\n"
            << "        <size>" << hex(block->size()) << "</size>\n"
            << "        <usage>registers</usage>\n"
            << "      </addressBlock>\n";
        for (const Interrupt& irq : kInterrupts) {
            if (irq.block != block->name()) continue;
            out << "      <interrupt>\n"
                << "        <name>" << irq.name << "</name>\n"
                << "        <value>" << irq.number << "</value>\n"
                << "      </interrupt>\n";
        }
        out << "      <registers>\n";
        for (const RegisterSpec& r : regs->regs().specs()) {
            out << "        <register>\n"
                << "          <name>" << r.name << "</name>\n";
            write_description(out, register_description(kind, r.name), "          ");
            out << "          <addressOffset>" << hex(r.offset) << "</addressOffset>\n"
                << "          <size>32</size>\n";
            write_access(out, register_access(r), "          ");
            out << "          <resetValue>" << hex(r.reset) << "</resetValue>\n"
                << "          <resetMask>" << hex(declared_bits(r)) << "</resetMask>\n";
            if (!r.fields.empty()) {
                out << "          <fields>\n";
                for (const FieldSpec& f : r.fields) {
                    out << "            <field>\n"
                        << "              <name>" << f.name << "</name>\n";
                    write_description(out, describe_field(kind, f), "              ");
                    out << "              <bitOffset>" << f.lsb << "</bitOffset>\n"
                        << "              <bitWidth>" << f.width << "</bitWidth>\n";
                    write_access(out, f.access, "              ");
                    out << "            </field>\n";
                }
                out << "          </fields>\n";
            }
            out << "        </register>\n";
        }
        out << "      </registers>\n"
            << "    </peripheral>\n";
    }
    out << "  </peripherals>\n</device>\n";
}

}  // namespace lumidrift::sim::insight
