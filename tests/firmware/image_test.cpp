// The built firmware image: vector table, memory layout, boundary symbols, linkage, runtime tables.
#include <fcntl.h>
#include <gelf.h>
#include <gtest/gtest.h>
#include <libelf.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

// Holds one named entry of the symbol table. A function's value is stored without its Thumb bit,
// so a test that compares it with a vector word must put that bit back. The section stays empty
// for undefined symbols and for reserved indexes other than the absolute one.
struct Symbol {
    uint64_t value = 0;
    uint64_t size = 0;
    unsigned bind = 0;
    unsigned type = 0;
    std::string section;
};

// A section without file contents, such as .bss, still has its full size here but empty bytes.
// Check bytes.size(), not size, before indexing into the contents.
struct Section {
    std::string name;
    uint64_t addr = 0;
    uint64_t size = 0;
    uint32_t type = 0;
    uint64_t flags = 0;
    std::vector<uint8_t> bytes;
};

// Reads sections and symbols of an ELF file. Local symbols of the same name (there can be several) keep the
// first one; `locals` records every name that occurs with local binding.
class ElfFile {
public:
    // Failures are kept as text in error_ instead of being thrown, so callers must look at error()
    // first; after a failure the section and symbol containers are simply empty. Each early return
    // leaves fd_ and elf_ in a state the destructor can handle.
    explicit ElfFile(const std::string &path) {
        // libelf requires this version handshake before its other calls; without it elf_begin
        // refuses to work.
        if (elf_version(EV_CURRENT) == EV_NONE) {
            error_ = "libelf: elf_version failed";
            return;
        }
        fd_ = open(path.c_str(), O_RDONLY);
        if (fd_ < 0) {
            error_ = "cannot open " + path + ": build the firmware first (make firmware)";
            return;
        }
        elf_ = elf_begin(fd_, ELF_C_READ, nullptr);
        GElf_Ehdr ehdr;
        // elf_begin also succeeds on files that are not ELF, so it is the header read that rejects
        // them.
        if (elf_ == nullptr || gelf_getehdr(elf_, &ehdr) == nullptr) {
            error_ = path + " is not an ELF file";
            return;
        }
        type_ = ehdr.e_type;
        size_t shstrndx = 0;
        elf_getshdrstrndx(elf_, &shstrndx);
        // Passing null starts the walk at section 1, which leaves out the empty section 0 that ELF
        // reserves.
        for (Elf_Scn *scn = elf_nextscn(elf_, nullptr); scn != nullptr; scn = elf_nextscn(elf_, scn)) {
            GElf_Shdr shdr;
            gelf_getshdr(scn, &shdr);
            Section s;
            s.name = elf_strptr(elf_, shstrndx, shdr.sh_name);
            s.addr = shdr.sh_addr;
            s.size = shdr.sh_size;
            s.type = shdr.sh_type;
            s.flags = shdr.sh_flags;
            // A NOBITS section has a size in memory but no bytes in the file, so there is nothing
            // to copy.
            if (shdr.sh_type != SHT_NOBITS) {
                if (Elf_Data *data = elf_getdata(scn, nullptr); data != nullptr && data->d_buf != nullptr) {
                    const auto *p = static_cast<const uint8_t *>(data->d_buf);
                    s.bytes.assign(p, p + data->d_size);
                }
            }
            sections_.push_back(std::move(s));
            // Symbols can be read in the middle of the walk because readSymbols asks libelf for
            // the owning section. It must not use sections_, which is still incomplete at this
            // point.
            if (shdr.sh_type == SHT_SYMTAB) {
                readSymbols(scn, shdr);
            }
        }
    }
    ~ElfFile() {
        // The libelf handle goes first because it works on the descriptor that is closed after it.
        if (elf_ != nullptr) {
            elf_end(elf_);
        }
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    // A copy would end the same libelf handle and close the same descriptor a second time.
    ElfFile(const ElfFile &) = delete;
    ElfFile &operator=(const ElfFile &) = delete;

    const std::string &error() const { return error_; }
    unsigned type() const { return type_; }
    const std::vector<Section> &sections() const { return sections_; }
    // The first section of that name wins, and a missing one gives null. The pointer refers into
    // sections_, which does not change after construction, so it stays valid as long as the
    // ElfFile does.
    const Section *section(const std::string &name) const {
        for (const Section &s : sections_) {
            if (s.name == name) {
                return &s;
            }
        }
        return nullptr;
    }
    // Returns a copy, or nothing if the name is absent. Undefined references are in the map too,
    // with an empty section, so finding a name does not by itself show that it is defined here.
    std::optional<Symbol> symbol(const std::string &name) const {
        if (auto it = symbols_.find(name); it != symbols_.end()) {
            return it->second;
        }
        return std::nullopt;
    }
    const std::map<std::string, Symbol> &symbols() const { return symbols_; }
    // Symbol that starts exactly at addr (functions without their Thumb bit), preferring named functions.
    std::string nameAt(uint64_t addr) const {
        // A later match overwrites an earlier one, so among several functions at one address the
        // last name in map order is returned. Without a match the result is empty.
        std::string found;
        for (const auto &[name, sym] : symbols_) {
            if (sym.value == addr && sym.type == STT_FUNC) {
                found = name;
            }
        }
        return found;
    }
    // Little-endian word at a virtual address inside an allocated section with contents.
    std::optional<uint32_t> word(uint64_t addr) const {
        for (const Section &s : sections_) {
            // The bound uses bytes.size(), so .bss never matches. Addresses are run-time ones,
            // which means .data is found in RAM and not at its load address in flash. The last
            // vector word shows the upper limit: 0x08000108 + 4 equals 0x08000000 + 268, so it is
            // still accepted.
            if ((s.flags & SHF_ALLOC) != 0 && addr >= s.addr && addr + 4 <= s.addr + s.bytes.size()) {
                uint32_t w;
                // Copying the bytes avoids an unaligned access on the host and keeps their order,
                // which gives the right value on a little-endian host.
                std::memcpy(&w, &s.bytes[addr - s.addr], 4);
                return w;
            }
        }
        return std::nullopt;
    }

private:
    void readSymbols(Elf_Scn *scn, const GElf_Shdr &shdr) {
        Elf_Data *data = elf_getdata(scn, nullptr);
        // The entry size comes from the header, so the count is right for any ELF class: 320 bytes
        // of 16-byte entries make 20 symbols.
        const size_t count = shdr.sh_size / shdr.sh_entsize;
        size_t shstrndx = 0;
        elf_getshdrstrndx(elf_, &shstrndx);
        for (size_t i = 0; i < count; ++i) {
            GElf_Sym sym;
            gelf_getsym(data, static_cast<int>(i), &sym);
            // For a symbol table, sh_link holds the index of the string table with its names.
            // Entry 0 and section symbols have no name there and are skipped below.
            const char *name = elf_strptr(elf_, shdr.sh_link, sym.st_name);
            if (name == nullptr || *name == '\0') {
                continue;
            }
            Symbol s;
            s.value = sym.st_value;
            // Only functions are masked, since a data object may really start at an odd address. A
            // function recorded as 0x08000401 is stored as 0x08000400.
            if (GELF_ST_TYPE(sym.st_info) == STT_FUNC) {
                s.value &= ~1ULL;  // Thumb functions carry the state bit in their symbol value
            }
            s.size = sym.st_size;
            s.bind = GELF_ST_BIND(sym.st_info);
            s.type = GELF_ST_TYPE(sym.st_info);
            // Indexes from SHN_LORESERVE upwards are special markers and not section numbers, so
            // they must not be passed to elf_getscn.
            if (sym.st_shndx != SHN_UNDEF && sym.st_shndx < SHN_LORESERVE) {
                GElf_Shdr owner;
                gelf_getshdr(elf_getscn(elf_, sym.st_shndx), &owner);
                s.section = elf_strptr(elf_, shstrndx, owner.sh_name);
            } else if (sym.st_shndx == SHN_ABS) {
                s.section = "*ABS*";
            }
            // emplace leaves an existing entry alone, so the first symbol of a name stays. ELF
            // lists local symbols before global ones, so a local would hide a global of the same
            // name.
            symbols_.emplace(name, s);
        }
    }

    int fd_ = -1;
    Elf *elf_ = nullptr;
    unsigned type_ = 0;
    std::string error_;
    std::vector<Section> sections_;
    std::map<std::string, Symbol> symbols_;
};

constexpr uint32_t kFlash = 0x08000000U;
// The 67 words take 268 bytes, or 0x10C, which is why the layout test expects .text at 0x0800010C.
constexpr uint32_t kVectorWords = 67;

std::string mainObjectPath() {
    // The directory is kept with its trailing slash. For a path without a slash, npos + 1 wraps to
    // 0, the prefix becomes empty and the result is main.o in the working directory.
    std::string elf = LUMIDRIFT_FIRMWARE_ELF;
    return elf.substr(0, elf.find_last_of('/') + 1) + "main.o";
}

// Parses the image once for the whole suite and shares it between the tests. They reach it through
// a const reference, so no test can change what another one sees.
class Image : public ::testing::Test {
protected:
    static void SetUpTestSuite() { image_ = new ElfFile(LUMIDRIFT_FIRMWARE_ELF); }
    static void TearDownTestSuite() {
        delete image_;
        image_ = nullptr;
    }
    // A fatal failure in SetUp makes GoogleTest skip the test body. An image that was not built
    // therefore gives the loader's message in every test instead of a series of null sections.
    void SetUp() override { ASSERT_TRUE(image_->error().empty()) << image_->error(); }

    static const ElfFile &elf() { return *image_; }
    // Gives a function's address without its Thumb bit. A missing name is recorded as a failure
    // and gives 0, so the test goes on and reports its other findings. ASSERT is not possible here
    // because it needs a function that returns void.
    static uint64_t addressOf(const std::string &name) {
        auto s = elf().symbol(name);
        EXPECT_TRUE(s.has_value()) << name << " missing from the image";
        return s ? s->value : 0;
    }
    // An unreadable word becomes 0xDEADBEEF. That value is odd and would pass the Thumb check
    // alone, but it fails the comparison with the expected entry.
    static uint32_t vector(unsigned index) { return elf().word(kFlash + 4U * index).value_or(0xDEADBEEF); }

private:
    static inline ElfFile *image_ = nullptr;
};

TEST_F(Image, VectorTableIsSixtySevenWordsAtTheStartOfFlash) {
    const Section *vectors = elf().section(".isr_vector");
    ASSERT_NE(vectors, nullptr);
    EXPECT_EQ(vectors->addr, kFlash);
    EXPECT_EQ(vectors->size, 4U * kVectorWords);
    auto table = elf().symbol("g_pfnVectors");
    ASSERT_TRUE(table.has_value());
    EXPECT_EQ(table->value, kFlash);
    EXPECT_EQ(table->bind, static_cast<unsigned>(STB_GLOBAL));
    // The stack starts just past the end of RAM and grows down: 0x20000000 plus 20 KiB (0x5000).
    // The reservation test expects _estack at the same address.
    EXPECT_EQ(vector(0), 0x20005000U) << "initial stack pointer";
    EXPECT_EQ(vector(66), 0xF108F85FU) << "BootRAM word";
}

TEST_F(Image, VectorTableEntriesPointAtTheirHandlersInThumbState) {
    // Lists the words that must lead to a handler other than the default. Device interrupt n sits
    // at word 16 + n, so word 56 is interrupt 40.
    const std::map<unsigned, std::string> core = {
        {1, "Reset_Handler"},    {2, "NMI_Handler"},        {3, "HardFault_Handler"},    {4, "MemManage_Handler"},
        {5, "BusFault_Handler"}, {6, "UsageFault_Handler"}, {11, "SVC_Handler"},         {12, "DebugMon_Handler"},
        {14, "PendSV_Handler"},  {15, "SysTick_Handler"},   {56, "EXTI15_10_IRQHandler"}};
    const uint64_t defaultHandler = addressOf("Default_Handler");
    // Word 0 is the stack pointer and word 66 the BootRAM word. Neither is a handler address, so
    // the loop leaves both out.
    for (unsigned i = 1; i < kVectorWords - 1; ++i) {
        const uint32_t entry = vector(i);
        // Words 16 to 58 are the 43 device interrupts. The words after them, 59 to 65, must be
        // zero like the gaps among the core exceptions.
        const bool reserved = (i >= 7 && i <= 10) || i == 13 || i >= 59;
        if (reserved) {
            EXPECT_EQ(entry, 0U) << "word " << i << " is reserved";
            continue;
        }
        // The core executes only Thumb code, so taking an exception through an entry with bit 0
        // clear would end in a fault.
        EXPECT_EQ(entry & 1U, 1U) << "word " << i << " lacks the Thumb bit";
        if (auto it = core.find(i); it != core.end()) {
            EXPECT_EQ(entry, addressOf(it->second) | 1U) << "word " << i << " should be " << it->second;
            // The equality above would also hold if the name were still an alias of
            // Default_Handler, so this check is needed to show that a separate handler was linked.
            EXPECT_NE(entry, defaultHandler | 1U) << it->second << " must be the system's own, not the default";
        } else {
            EXPECT_EQ(entry, defaultHandler | 1U) << "word " << i << " should lead to Default_Handler";
        }
    }
}

TEST_F(Image, DeviceInterruptNamesAreWeakAliasesOfTheDefaultHandler) {
    // These 42 names and EXTI15_10_IRQHandler together account for the 43 device interrupts in
    // words 16 to 58.
    const char *names[] = {"WWDG_IRQHandler",
                           "PVD_IRQHandler",
                           "TAMPER_IRQHandler",
                           "RTC_IRQHandler",
                           "FLASH_IRQHandler",
                           "RCC_IRQHandler",
                           "EXTI0_IRQHandler",
                           "EXTI1_IRQHandler",
                           "EXTI2_IRQHandler",
                           "EXTI3_IRQHandler",
                           "EXTI4_IRQHandler",
                           "DMA1_Channel1_IRQHandler",
                           "DMA1_Channel2_IRQHandler",
                           "DMA1_Channel3_IRQHandler",
                           "DMA1_Channel4_IRQHandler",
                           "DMA1_Channel5_IRQHandler",
                           "DMA1_Channel6_IRQHandler",
                           "DMA1_Channel7_IRQHandler",
                           "ADC1_2_IRQHandler",
                           "USB_HP_CAN1_TX_IRQHandler",
                           "USB_LP_CAN1_RX0_IRQHandler",
                           "CAN1_RX1_IRQHandler",
                           "CAN1_SCE_IRQHandler",
                           "EXTI9_5_IRQHandler",
                           "TIM1_BRK_IRQHandler",
                           "TIM1_UP_IRQHandler",
                           "TIM1_TRG_COM_IRQHandler",
                           "TIM1_CC_IRQHandler",
                           "TIM2_IRQHandler",
                           "TIM3_IRQHandler",
                           "TIM4_IRQHandler",
                           "I2C1_EV_IRQHandler",
                           "I2C1_ER_IRQHandler",
                           "I2C2_EV_IRQHandler",
                           "I2C2_ER_IRQHandler",
                           "SPI1_IRQHandler",
                           "SPI2_IRQHandler",
                           "USART1_IRQHandler",
                           "USART2_IRQHandler",
                           "USART3_IRQHandler",
                           "RTC_Alarm_IRQHandler",
                           "USBWakeUp_IRQHandler"};
    const uint64_t defaultHandler = addressOf("Default_Handler");
    for (const char *name : names) {
        auto s = elf().symbol(name);
        ASSERT_TRUE(s.has_value()) << name;
        // Weak binding lets a strong definition of the same name take over at link time without a
        // duplicate symbol error. The equal value shows that no such definition was linked for
        // this name.
        EXPECT_EQ(s->bind, static_cast<unsigned>(STB_WEAK)) << name;
        EXPECT_EQ(s->value, defaultHandler) << name;
    }
    auto button = elf().symbol("EXTI15_10_IRQHandler");
    ASSERT_TRUE(button.has_value());
    EXPECT_EQ(button->bind, static_cast<unsigned>(STB_GLOBAL)) << "the system's own handler replaces the default";
}

TEST_F(Image, FlashSectionsFollowEachOtherInLayoutOrder) {
    const char *order[] = {".isr_vector", ".text",          ".rodata",     ".ARM.extab",
                           ".ARM",        ".preinit_array", ".init_array", ".fini_array"};
    // Carries the end of each section to the next one. Starting at the flash base, it ties the
    // first section to the beginning of flash as well.
    uint64_t previousEnd = kFlash;
    for (const char *name : order) {
        const Section *s = elf().section(name);
        ASSERT_NE(s, nullptr) << name;
        EXPECT_EQ(s->addr % 4, 0U) << name << " is not 4-byte aligned";
        EXPECT_GE(s->addr, previousEnd) << name << " overlaps or precedes the section before it";
        // Up to three bytes of alignment padding are allowed: a section ending at 0x0800100E may
        // be followed by one at 0x08001010. The subtraction is unsigned, so a section that starts
        // too early wraps to a huge gap and fails here too.
        EXPECT_LT(s->addr - previousEnd, 4U) << name << " does not follow the section before it";
        previousEnd = s->addr + s->size;
    }
    EXPECT_EQ(elf().section(".text")->addr, 0x0800010CU);
    // previousEnd is now the end of .fini_array. Unlike the steps between sections, this
    // comparison is exact and allows no padding.
    EXPECT_EQ(addressOf("_sidata"), previousEnd) << ".data's initial values follow the finaliser table";
    // Sections that must be empty still need a header, because the loop above asserts that each
    // one exists. That assertion is also what makes these lookups valid.
    EXPECT_EQ(elf().section(".ARM.extab")->size, 0U);
    EXPECT_EQ(elf().section(".preinit_array")->size, 0U);
}

TEST_F(Image, RamHoldsDataThenBssThenTheReservation) {
    const Section *data = elf().section(".data");
    const Section *bss = elf().section(".bss");
    const Section *reservation = elf().section("._user_heap_stack");
    ASSERT_NE(data, nullptr);
    ASSERT_NE(bss, nullptr);
    ASSERT_NE(reservation, nullptr);
    EXPECT_EQ(data->addr, 0x20000000U);
    EXPECT_EQ(addressOf("_sdata"), data->addr);
    EXPECT_EQ(addressOf("_edata"), data->addr + data->size);
    // With the next line this allows no gap between .data and .bss, so any padding has to be
    // counted inside .data.
    EXPECT_EQ(addressOf("_sbss"), addressOf("_edata"));
    EXPECT_EQ(addressOf("_sbss"), bss->addr);
    EXPECT_EQ(addressOf("_ebss"), bss->addr + bss->size);
    for (const char *name : {"_sdata", "_edata", "_sbss", "_ebss"}) {
        // Bounds on word boundaries allow memory to be copied and cleared in whole words without
        // running past the end.
        EXPECT_EQ(addressOf(name) % 4, 0U) << name;
    }
    EXPECT_EQ(reservation->type, static_cast<uint32_t>(SHT_NOBITS)) << "the reservation is neither loaded nor set";
    EXPECT_EQ(reservation->addr, addressOf("_ebss"));
}

TEST_F(Image, ReservationStartsAtTheNextEightByteBoundaryAndFitsBelowTheStackTop) {
    const uint64_t ebss = addressOf("_ebss");
    const uint64_t end = addressOf("_end");
    // Adding 7 and clearing the low three bits rounds up to a multiple of 8: 0x20000124 becomes
    // 0x20000128, while an address already on a boundary stays the same.
    EXPECT_EQ(end, (ebss + 7) & ~7ULL);
    // For these two linker symbols the value is the size itself and not a place in memory.
    // Together they make up the 0x600 used below.
    EXPECT_EQ(addressOf("_Min_Heap_Size"), 0x200U);
    EXPECT_EQ(addressOf("_Min_Stack_Size"), 0x400U);
    const Section *reservation = elf().section("._user_heap_stack");
    ASSERT_NE(reservation, nullptr);
    // The 0x600 counts from _end, but the section starts at _ebss, so its size also includes the
    // rounding. With _ebss at 0x20000124 the section runs up to 0x20000728.
    EXPECT_EQ(reservation->addr + reservation->size, end + 0x600) << "reservation ends 0x600 after _end";
    EXPECT_EQ(addressOf("_estack"), 0x20005000U);
    EXPECT_LE(end + 0x600, addressOf("_estack"));
}

TEST_F(Image, InitialRamValuesAreStoredInTheImage) {
    // .data is loaded from _sidata: read the initial values from the section contents.
    struct Expect {
        const char *name;
        uint32_t value;
        // Selects the bits that count. With 0xFF only the low byte is compared, whether the object
        // takes one byte or four.
        uint32_t mask;
    };
    const Expect expected[] = {
        {"SystemCoreClock", 8000000U, 0xFFFFFFFFU}, {"uwTickPrio", 16U, 0xFFFFFFFFU}, {"uwTickFreq", 1U, 0xFFU}};
    const Section *data = elf().section(".data");
    ASSERT_NE(data, nullptr);
    for (const Expect &e : expected) {
        auto s = elf().symbol(e.name);
        ASSERT_TRUE(s.has_value()) << e.name;
        EXPECT_EQ(s->section, ".data") << e.name;
        // Starting from zero defines the upper bytes when the object is shorter than a word. The
        // copy below uses the symbol's own size, so objects listed in this test must not exceed
        // four bytes.
        uint32_t value = 0;
        // Must be fatal, because the copy that follows would otherwise read past the section
        // contents. An object at offset 4 with size 4 needs at least 8 bytes.
        ASSERT_LE(s->value - data->addr + s->size, data->bytes.size());
        std::memcpy(&value, &data->bytes[s->value - data->addr], s->size);
        EXPECT_EQ(value & e.mask, e.value) << e.name;
    }
    for (const char *name : {"uwTick", "hadc1", "htim1", "htim3", "huart2"}) {
        auto s = elf().symbol(name);
        ASSERT_TRUE(s.has_value()) << name;
        EXPECT_EQ(s->section, ".bss") << name << " must start zeroed";
    }
}

TEST_F(Image, PrescalerTablesAreConstantsInFlash) {
    const uint8_t ahb[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 6, 7, 8, 9};
    const uint8_t apb[8] = {0, 0, 0, 0, 1, 2, 3, 4};
    const Section *rodata = elf().section(".rodata");
    ASSERT_NE(rodata, nullptr);
    // The arrays decay to pointers when the tuples are built, so their lengths travel as a
    // separate member.
    for (auto [name, table, size] : {std::tuple{"AHBPrescTable", ahb, 16}, std::tuple{"APBPrescTable", apb, 8}}) {
        auto s = elf().symbol(name);
        ASSERT_TRUE(s.has_value()) << name;
        EXPECT_EQ(s->section, ".rodata") << name;
        EXPECT_EQ(s->bind, static_cast<unsigned>(STB_GLOBAL)) << name;
        // Must be fatal so that memcmp compares exactly the object and does not run on into its
        // neighbours.
        ASSERT_EQ(s->size, static_cast<uint64_t>(size)) << name;
        EXPECT_EQ(std::memcmp(&rodata->bytes[s->value - rodata->addr], table, size), 0) << name;
    }
}

TEST_F(Image, BoundNamesHaveTheirLinkage) {
    const char *globalFunctions[] = {"main",
                                     "mapValue",
                                     "SystemClock_Config",
                                     "Error_Handler",
                                     "Reset_Handler",
                                     "Default_Handler",
                                     "SystemInit",
                                     "NMI_Handler",
                                     "HardFault_Handler",
                                     "MemManage_Handler",
                                     "BusFault_Handler",
                                     "UsageFault_Handler",
                                     "SVC_Handler",
                                     "DebugMon_Handler",
                                     "PendSV_Handler",
                                     "SysTick_Handler",
                                     "EXTI15_10_IRQHandler",
                                     "HAL_Init",
                                     "HAL_MspInit",
                                     "HAL_ADC_MspInit",
                                     "HAL_TIM_PWM_MspInit",
                                     "HAL_TIM_MspPostInit",
                                     "HAL_UART_MspInit",
                                     "HAL_RCC_OscConfig",
                                     "HAL_RCC_ClockConfig",
                                     "HAL_RCCEx_PeriphCLKConfig",
                                     "HAL_RCC_GetSysClockFreq",
                                     "HAL_RCC_GetPCLK1Freq",
                                     "HAL_ADC_Init",
                                     "HAL_ADC_ConfigChannel",
                                     "HAL_ADC_Start",
                                     "HAL_ADC_PollForConversion",
                                     "HAL_ADC_GetValue",
                                     "HAL_TIM_PWM_Init",
                                     "HAL_TIMEx_MasterConfigSynchronization",
                                     "HAL_TIM_PWM_ConfigChannel",
                                     "HAL_TIMEx_ConfigBreakDeadTime",
                                     "HAL_TIM_PWM_Start",
                                     "HAL_UART_Init",
                                     "HAL_GPIO_Init",
                                     "HAL_GPIO_WritePin",
                                     "HAL_GPIO_EXTI_IRQHandler",
                                     "HAL_NVIC_SetPriority",
                                     "HAL_NVIC_EnableIRQ",
                                     "HAL_NVIC_SetPriorityGrouping"};
    for (const char *name : globalFunctions) {
        auto s = elf().symbol(name);
        ASSERT_TRUE(s.has_value()) << name << " missing";
        // For names such as HAL_MspInit, whose library default is weak, global binding shows that
        // the application's own definition was linked.
        EXPECT_EQ(s->bind, static_cast<unsigned>(STB_GLOBAL)) << name;
        EXPECT_EQ(s->type, static_cast<unsigned>(STT_FUNC)) << name;
    }
    // The platform's defaults that an application may replace; this system replaces none of these.
    for (const char *name : {"HAL_InitTick", "HAL_IncTick", "HAL_GetTick", "HAL_Delay", "HAL_GPIO_EXTI_Callback"}) {
        auto s = elf().symbol(name);
        ASSERT_TRUE(s.has_value()) << name << " missing";
        EXPECT_EQ(s->bind, static_cast<unsigned>(STB_WEAK)) << name;
        EXPECT_EQ(s->type, static_cast<unsigned>(STT_FUNC)) << name;
    }
    for (const char *name : {"hadc1", "htim1", "htim3", "huart2", "uwTick", "uwTickPrio", "uwTickFreq",
                             "SystemCoreClock", "g_pfnVectors"}) {
        auto s = elf().symbol(name);
        ASSERT_TRUE(s.has_value()) << name << " missing";
        EXPECT_EQ(s->bind, static_cast<unsigned>(STB_GLOBAL)) << name;
        EXPECT_EQ(s->type, static_cast<unsigned>(STT_OBJECT)) << name;
    }
    // Static functions show up only if the image keeps its local symbols and the compiler has not
    // inlined them away. Build options that change either would fail this loop.
    for (const char *name : {"MX_GPIO_Init", "MX_USART2_UART_Init", "MX_ADC1_Init", "MX_TIM1_Init", "MX_TIM3_Init"}) {
        auto s = elf().symbol(name);
        ASSERT_TRUE(s.has_value()) << name << " missing";
        EXPECT_EQ(s->bind, static_cast<unsigned>(STB_LOCAL)) << name << " must stay private to main";
    }
}

TEST_F(Image, InitialiserTablesHoldOnlyTheRuntimesEntries) {
    struct Table {
        const char *section;
        const char *entry;
    };
    for (const Table &t : {Table{".init_array", "frame_dummy"}, Table{".fini_array", "__do_global_dtors_aux"}}) {
        const Section *s = elf().section(t.section);
        ASSERT_NE(s, nullptr) << t.section;
        // One entry is one 4-byte pointer. A global object that needs a constructor at start-up
        // would add a second one and fail here.
        ASSERT_EQ(s->size, 4U) << t.section << " must hold exactly the runtime's one entry";
        // The table stores the pointer with its Thumb bit, while nameAt compares addresses without
        // it.
        const uint32_t target = elf().word(s->addr).value_or(0) & ~1U;
        EXPECT_EQ(elf().nameAt(target), t.entry) << t.section;
    }
    EXPECT_EQ(addressOf("__init_array_end") - addressOf("__init_array_start"), 4U);
    EXPECT_EQ(addressOf("__preinit_array_end"), addressOf("__preinit_array_start"));
}

TEST_F(Image, FitsTheFlashBudgetWithoutHostedRuntimePieces) {
    uint64_t flash = 0;
    for (const Section &s : elf().sections()) {
        // Selects what takes up space in flash. Sections such as .bss and the heap and stack
        // reservation occupy only RAM, and debug sections are not allocated at all.
        if ((s.flags & SHF_ALLOC) != 0 && s.type != SHT_NOBITS) {
            flash += s.size;  // .data counts through its load image
        }
    }
    RecordProperty("flash_bytes", static_cast<int>(flash));
    EXPECT_LE(flash, 128U * 1024U);
    for (const auto &[name, sym] : elf().symbols()) {
        // Searching anywhere in the name also catches variants such as snprintf or _malloc_r.
        EXPECT_EQ(name.find("printf"), std::string::npos) << name;
        EXPECT_EQ(name.find("malloc"), std::string::npos) << name;
        // With position 0, rfind can match only at the very start, so this is a prefix test. It
        // keeps out C++ runtime helpers such as __cxa_guard_acquire, which a function-local static
        // with a run-time initialiser can pull in.
        EXPECT_NE(name.rfind("__cxa_", 0), 0U) << name;
    }
}

TEST(MainObject, IsRelocatableWithPublicEntryPointsAndPrivateBringUp) {
    ElfFile object(mainObjectPath());
    ASSERT_TRUE(object.error().empty()) << object.error();
    // In a relocatable object the symbol values are offsets within their sections and not
    // addresses, so the checks below look only at binding, type and section.
    EXPECT_EQ(object.type(), static_cast<unsigned>(ET_REL));
    for (const char *name : {"main", "mapValue", "SystemClock_Config", "Error_Handler"}) {
        auto s = object.symbol(name);
        ASSERT_TRUE(s.has_value()) << name;
        EXPECT_EQ(s->bind, static_cast<unsigned>(STB_GLOBAL)) << name;
        EXPECT_EQ(s->type, static_cast<unsigned>(STT_FUNC)) << name;
    }
    for (const char *name : {"hadc1", "htim1", "htim3", "huart2"}) {
        auto s = object.symbol(name);
        ASSERT_TRUE(s.has_value()) << name;
        EXPECT_EQ(s->bind, static_cast<unsigned>(STB_GLOBAL)) << name;
        EXPECT_EQ(s->type, static_cast<unsigned>(STT_OBJECT)) << name;
        // The object file may give each variable its own section, such as .bss.hadc1, so part of
        // the name is enough. In the linked image the name must be exactly .bss.
        EXPECT_NE(s->section.find(".bss"), std::string::npos) << name;
    }
    for (const char *name : {"MX_GPIO_Init", "MX_USART2_UART_Init", "MX_ADC1_Init", "MX_TIM1_Init", "MX_TIM3_Init"}) {
        auto s = object.symbol(name);
        ASSERT_TRUE(s.has_value()) << name;
        EXPECT_EQ(s->bind, static_cast<unsigned>(STB_LOCAL)) << name;
        EXPECT_EQ(s->type, static_cast<unsigned>(STT_FUNC)) << name;
    }
}

}  // namespace
