#include "lumidrift/sim/core/elf_image.hpp"

#include <gelf.h>
#include <libelf.h>

#include <bit>
#include <cstdio>
#include <cstring>
#include <memory>

namespace lumidrift::sim {

namespace {

std::string hex(std::uint64_t v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%08llx", static_cast<unsigned long long>(v));
    return buf;
}

std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
// Each byte is widened before its shift, since a top byte of 0x80 or more shifted by 24 as an int
// would run into the sign bit. Reading by bytes also works at any alignment.
std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}

// Subtracts instead of adding, so offset + len cannot overflow; the first test keeps the
// subtraction from wrapping. With a total of 100, offset 90 and length 20 fail because 20 > 10.
bool fits(std::uint64_t offset, std::uint64_t len, std::uint64_t total) {
    return offset <= total && len <= total - offset;
}

Error fail(std::string message) { return Error{std::move(message)}; }

// Ends the libelf descriptor on every way out, including the early failures in the symbol loop.
struct ElfCloser {
    void operator()(Elf* e) const { elf_end(e); }
};

}  // namespace

Expected<ElfImage> parse_elf(std::span<const std::uint8_t> bytes, std::span<const MemoryRegion> regions) {
    // The header checks come first and by hand, so that each wrong kind of file gets its own message.
    if (bytes.size() < EI_NIDENT || std::memcmp(bytes.data(), ELFMAG, SELFMAG) != 0)
        return fail("not an ELF file (no ELF magic at the start); give the linked .elf image, not a .bin or .hex");
    if (bytes[EI_CLASS] != ELFCLASS32)
        return fail("not a 32-bit ELF file (class " + std::to_string(bytes[EI_CLASS]) +
                    "); build the image for the Cortex-M3 with arm-none-eabi-gcc");
    if (bytes[EI_DATA] != ELFDATA2LSB)
        return fail("not a little-endian ELF file; the Cortex-M3 image must be little-endian");
    if (bytes.size() < sizeof(Elf32_Ehdr))
        return fail("truncated ELF file: " + std::to_string(bytes.size()) + " bytes, shorter than its header");
    const std::uint8_t* h = bytes.data();
    const std::uint16_t machine = le16(h + 18);
    if (machine != EM_ARM)
        return fail("not an ARM ELF file (machine " + std::to_string(machine) +
                    "); build the image with arm-none-eabi-gcc -mcpu=cortex-m3");
    const std::uint16_t type = le16(h + 16);
    if (type != ET_EXEC)
        return fail("not an executable ELF file (type " + std::to_string(type) +
                    "); link the objects into an image first");
    const std::uint32_t phoff = le32(h + 28);
    const std::uint32_t shoff = le32(h + 32);
    const std::uint16_t phentsize = le16(h + 42);
    const std::uint16_t phnum = le16(h + 44);
    const std::uint16_t shentsize = le16(h + 46);
    const std::uint16_t shnum = le16(h + 48);
    if (phnum == 0) return fail("the ELF file has no program headers, so nothing to load");
    if (phentsize != sizeof(Elf32_Phdr))
        return fail("malformed ELF file: program header size " + std::to_string(phentsize));
    if (!fits(phoff, std::uint64_t{phnum} * phentsize, bytes.size()))
        return fail("truncated ELF file: the program headers end beyond its " + std::to_string(bytes.size()) +
                    " bytes");
    if (shnum != 0 && (shentsize != sizeof(Elf32_Shdr) || !fits(shoff, std::uint64_t{shnum} * shentsize, bytes.size())))
        return fail("truncated ELF file: the section headers end beyond its " + std::to_string(bytes.size()) +
                    " bytes");

    ElfImage image;
    image.entry = le32(h + 24);
    bool in_flash = false;
    for (unsigned i = 0; i < phnum; ++i) {
        const std::uint8_t* p = h + phoff + std::size_t{i} * phentsize;
        if (le32(p) != PT_LOAD) continue;
        const std::uint32_t offset = le32(p + 4);
        const std::uint32_t paddr = le32(p + 12);
        const std::uint32_t filesz = le32(p + 16);
        const std::uint32_t memsz = le32(p + 20);
        if (filesz == 0 && memsz == 0) continue;
        const std::string what = "segment " + std::to_string(i) + " at " + hex(paddr);
        if (!fits(offset, filesz, bytes.size()))
            return fail("truncated ELF file: " + what + " needs bytes up to " + hex(std::uint64_t{offset} + filesz) +
                        " but the file has " + std::to_string(bytes.size()));
        if (filesz > memsz) return fail("malformed ELF file: " + what + " has more file bytes than memory bytes");
        // Only the file bytes go to the load address. A segment loaded into flash (the initial
        // values of .data, say) has its memory size where it runs, which the start-up code fills;
        // one loaded where it runs (SRAM) gets its zeros here.
        const MemoryRegion* region = nullptr;
        for (const auto& r : regions)
            if (r.contains(paddr, r.is_flash ? filesz : memsz)) region = &r;
        if (region && region->is_flash && filesz == 0) continue;  // nothing to put into flash
        if (!region)
            return fail(what + " (" + std::to_string(memsz) +
                        " bytes) lies outside the memory map (flash 0x08000000-0x0801ffff, SRAM "
                        "0x20000000-0x20004fff); check the linker script");
        in_flash = in_flash || region->is_flash;
        ElfSegment seg{paddr, std::vector<std::uint8_t>(bytes.begin() + offset, bytes.begin() + offset + filesz),
                       region->is_flash ? 0 : memsz - filesz};
        image.segments.push_back(std::move(seg));
    }
    if (!in_flash)
        return fail(
            "no loadable segment in flash (0x08000000-0x0801ffff); the image must put its vector table and "
            "code in flash");

    // Symbols through libelf; the header and the section table were checked above.
    elf_version(EV_CURRENT);
    // libelf reads the bytes in place: it writes to them only to convert a byte order other than
    // the host's, and only little-endian files on a little-endian host get here.
    static_assert(std::endian::native == std::endian::little);
    std::unique_ptr<Elf, ElfCloser> elf(
        elf_memory(const_cast<char*>(reinterpret_cast<const char*>(bytes.data())), bytes.size()));
    if (!elf) return fail(std::string("unreadable ELF file: ") + elf_errmsg(-1));
    Elf_Scn* scn = nullptr;
    while ((scn = elf_nextscn(elf.get(), scn)) != nullptr) {
        GElf_Shdr sh;
        if (!gelf_getshdr(scn, &sh)) return fail(std::string("unreadable section header: ") + elf_errmsg(-1));
        if (sh.sh_type != SHT_SYMTAB) continue;
        if (!fits(sh.sh_offset, sh.sh_size, bytes.size()))
            return fail("truncated ELF file: the symbol table ends beyond the end of the file");
        Elf_Data* data = elf_getdata(scn, nullptr);
        if (!data || sh.sh_entsize == 0) return fail("unreadable symbol table in the ELF file");
        const std::size_t count = sh.sh_size / sh.sh_entsize;
        for (std::size_t k = 0; k < count; ++k) {
            GElf_Sym sym;
            if (!gelf_getsym(data, static_cast<int>(k), &sym)) break;
            const int kind = GELF_ST_TYPE(sym.st_info);
            if (kind != STT_FUNC && kind != STT_OBJECT && kind != STT_NOTYPE) continue;
            if (sym.st_shndx == SHN_UNDEF || sym.st_name == 0) continue;
            const char* name = elf_strptr(elf.get(), sh.sh_link, sym.st_name);
            if (!name || !*name || name[0] == '$') continue;  // mapping symbols $t, $d
            const bool fn = kind == STT_FUNC;
            image.symbols.push_back({name, static_cast<std::uint32_t>(fn ? sym.st_value & ~1ull : sym.st_value),
                                     static_cast<std::uint32_t>(sym.st_size), fn});
        }
    }
    return image;
}

}  // namespace lumidrift::sim
