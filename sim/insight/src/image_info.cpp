#include "lumidrift/sim/insight/image_info.hpp"

#include <cxxabi.h>
#include <dwarf.h>
#include <elfutils/libdw.h>
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>

namespace lumidrift::sim::insight {

namespace {

// kFlashBytes has to stay twice ImageInfo::kFlashSlots: flash_slot checks against the bytes while
// the tables are sized by the slots. 131072 bytes give slots 0 to 65535.
constexpr std::uint32_t kFlashBase = 0x0800'0000;
constexpr std::uint32_t kFlashBytes = 128 * 1024;
constexpr std::uint32_t kSramBase = 0x2000'0000;
constexpr std::uint32_t kSramBytes = 20 * 1024;

// Closes the descriptor on all return paths of load.
struct FileCloser {
    int fd;
    ~FileCloser() {
        if (fd >= 0) ::close(fd);
    }
};

// A mapping symbol ($t, $d, $a and their numbered forms) marks code or data, it names nothing.
bool is_mapping_symbol(std::string_view name) { return name.size() >= 2 && name[0] == '$'; }

// C++ names as the source writes them; other names as they are.
std::string demangled(const char* name) {
    // The demangler allocates its result with malloc, so it is copied and then freed. A C name
    // such as main gives a nonzero status and is kept as it stands; free accepts the null pointer
    // of that case.
    int status = 0;
    char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    std::string out = status == 0 && d ? d : name;
    std::free(d);
    return out;
}

struct CodeSpan {
    std::uint32_t start;
    std::uint32_t end;
};

// True for B<cond> T1/T3, CBZ and CBNZ.
bool is_conditional_branch(std::uint16_t hw1, std::uint16_t hw2, unsigned size) {
    // Condition values 0xE and 0xF in the 0xDxxx group are not branches: 0xD1FE (BNE) has
    // condition 1 and passes, 0xDF00 (SVC) has 0xF and does not. The mask 0xF500 ignores bits 11
    // and 9, so one test covers both CBZ (0xB100) and CBNZ (0xB900).
    if (size == 2) {
        if ((hw1 & 0xF000u) == 0xD000u && ((hw1 >> 8) & 0xFu) < 0xEu) return true;
        return (hw1 & 0xF500u) == 0xB100u;
    }
    // In the wide form the condition sits in bits 6 to 9 of the first halfword. Values from 0xE up
    // encode other instructions, such as barriers and MSR, and have to be kept out.
    return (hw1 & 0xF800u) == 0xF000u && (hw2 & 0xD000u) == 0x8000u && ((hw1 >> 6) & 0xFu) < 0xEu;
}

// A first halfword whose top five bits are 0x1D, 0x1E or 0x1F starts a 32-bit instruction: 0xF000
// >> 11 is 0x1E, so 4 bytes; 0xE7FE >> 11 is 0x1C, so 2.
unsigned thumb_size(std::uint16_t hw1) { return (hw1 >> 11) >= 0x1Du ? 4 : 2; }

}  // namespace

// 0x08000102 lies 0x102 bytes into flash and gives slot 129. An odd address shares the slot of the
// even one below it, so a set Thumb bit does no harm here.
long ImageInfo::flash_slot(std::uint32_t address) {
    if (address < kFlashBase || address - kFlashBase >= kFlashBytes) return -1;
    return static_cast<long>((address - kFlashBase) / 2);
}

int ImageInfo::function_at(std::uint32_t address) const {
    const long slot = flash_slot(address);
    if (slot >= 0) return function_of_[static_cast<std::size_t>(slot)];
    // Code outside flash, for instance in SRAM, has no slot table and is searched for in the list.
    // Subtracting the start before comparing with the size avoids an overflow of address + size
    // near the top of the address space.
    for (std::size_t i = 0; i < functions_.size(); ++i)
        if (address >= functions_[i].address && address - functions_[i].address < functions_[i].size)
            return static_cast<int>(i);
    return -1;
}

// Gives nothing outside flash, even if the DWARF data has rows there, because line_of_ covers
// flash only.
std::optional<SourceLine> ImageInfo::line_at(std::uint32_t address) const {
    const long slot = flash_slot(address);
    if (slot < 0) return std::nullopt;
    const std::int32_t i = line_of_[static_cast<std::size_t>(slot)];
    if (i < 0) return std::nullopt;
    return lines_[static_cast<std::size_t>(i)];
}

Expected<ImageInfo> ImageInfo::load(const std::string& path) {
    elf_version(EV_CURRENT);
    FileCloser file{::open(path.c_str(), O_RDONLY)};
    if (file.fd < 0) {
        return Error{"cannot open " + path};
    }
    std::unique_ptr<Elf, decltype(&elf_end)> elf(elf_begin(file.fd, ELF_C_READ, nullptr), &elf_end);
    GElf_Ehdr ehdr;
    if (!elf || elf_kind(elf.get()) != ELF_K_ELF || !gelf_getehdr(elf.get(), &ehdr)) {
        return Error{path + " is not an ELF file"};
    }
    ImageInfo info;
    info.function_of_.assign(kFlashSlots, -1);
    info.line_of_.assign(kFlashSlots, -1);
    info.static_ram_end_ = kSramBase;

    std::size_t shstrndx = 0;
    elf_getshdrstrndx(elf.get(), &shstrndx);
    std::vector<std::uint8_t> flash(kFlashBytes, 0xFF);
    std::vector<std::pair<std::uint32_t, char>> mapping;  // address, 't' or 'd'
    std::vector<CodeSpan> exec_sections;
    struct Sym {
        std::string name;
        std::uint32_t address, size;
        bool weak;
        std::size_t index;
    };
    std::vector<Sym> syms;
    for (Elf_Scn* scn = elf_nextscn(elf.get(), nullptr); scn; scn = elf_nextscn(elf.get(), scn)) {
        GElf_Shdr sh;
        if (!gelf_getshdr(scn, &sh)) continue;
        if (sh.sh_flags & SHF_ALLOC) {
            const std::uint64_t end = sh.sh_addr + sh.sh_size;
            if (sh.sh_addr >= kSramBase && end <= kSramBase + kSramBytes && sh.sh_size > 0)
                info.static_ram_end_ = std::max<std::uint32_t>(info.static_ram_end_, static_cast<std::uint32_t>(end));
            if (sh.sh_type == SHT_PROGBITS && sh.sh_addr >= kFlashBase && end <= kFlashBase + kFlashBytes) {
                if (Elf_Data* d = elf_getdata(scn, nullptr); d && d->d_buf)
                    std::copy_n(static_cast<const std::uint8_t*>(d->d_buf),
                                std::min<std::size_t>(d->d_size, sh.sh_size),
                                flash.begin() + (sh.sh_addr - kFlashBase));
                if (sh.sh_flags & SHF_EXECINSTR)
                    exec_sections.push_back({static_cast<std::uint32_t>(sh.sh_addr), static_cast<std::uint32_t>(end)});
            }
        }
        if (sh.sh_type != SHT_SYMTAB) continue;
        Elf_Data* d = elf_getdata(scn, nullptr);
        if (!d) continue;
        const std::size_t n = sh.sh_entsize ? sh.sh_size / sh.sh_entsize : 0;
        for (std::size_t i = 0; i < n; ++i) {
            GElf_Sym s;
            if (!gelf_getsym(d, static_cast<int>(i), &s)) continue;
            const char* name = elf_strptr(elf.get(), sh.sh_link, s.st_name);
            if (!name) continue;
            const std::string_view nm = name;
            if (is_mapping_symbol(nm)) {
                mapping.emplace_back(static_cast<std::uint32_t>(s.st_value), nm[1]);
                continue;
            }
            if (GELF_ST_TYPE(s.st_info) != STT_FUNC || nm.empty()) continue;
            syms.push_back({demangled(name), static_cast<std::uint32_t>(s.st_value & ~1u),
                            static_cast<std::uint32_t>(s.st_size), GELF_ST_BIND(s.st_info) == STB_WEAK, i});
        }
    }

    // Several names at one address (weak aliases of a default handler): the one defined in its own
    // right first, then the first in the symbol table.
    std::sort(syms.begin(), syms.end(), [](const Sym& a, const Sym& b) {
        if (a.address != b.address) return a.address < b.address;
        if ((a.size != 0) != (b.size != 0)) return a.size != 0;
        if (a.weak != b.weak) return !a.weak;
        return a.index < b.index;
    });
    for (std::size_t i = 0; i < syms.size(); ++i) {
        if (i > 0 && syms[i].address == syms[i - 1].address) continue;
        std::uint32_t size = syms[i].size;
        if (size == 0) {
            std::uint32_t next = syms[i].address + 2;
            for (std::size_t j = i + 1; j < syms.size(); ++j)
                if (syms[j].address > syms[i].address) {
                    next = syms[j].address;
                    break;
                }
            size = next - syms[i].address;
        }
        info.functions_.push_back({syms[i].name, syms[i].address, size});
    }
    for (std::size_t f = 0; f < info.functions_.size(); ++f) {
        const Function& fn = info.functions_[f];
        for (std::uint32_t a = fn.address; a < fn.address + fn.size; a += 2) {
            const long slot = flash_slot(a);
            if (slot >= 0 && info.function_of_[static_cast<std::size_t>(slot)] < 0)
                info.function_of_[static_cast<std::size_t>(slot)] = static_cast<int>(f);
        }
    }

    // Conditional branches: walk the code between mapping symbols, skipping literal pools.
    std::sort(mapping.begin(), mapping.end());
    for (const CodeSpan& sec : exec_sections) {
        char kind = 't';
        std::size_t m = 0;
        std::uint32_t a = sec.start;
        while (a + 1 < sec.end) {
            while (m < mapping.size() && mapping[m].first <= a) kind = mapping[m++].second;
            const std::uint32_t next_map = m < mapping.size() ? mapping[m].first : sec.end;
            if (kind != 't') {
                a = std::min(std::max(next_map, a + 2), sec.end);
                continue;
            }
            const std::size_t off = a - kFlashBase;
            const auto hw1 = static_cast<std::uint16_t>(flash[off] | flash[off + 1] << 8);
            const unsigned size = thumb_size(hw1);
            const auto hw2 = size == 4 && off + 3 < flash.size()
                                 ? static_cast<std::uint16_t>(flash[off + 2] | flash[off + 3] << 8)
                                 : std::uint16_t{0};
            if (is_conditional_branch(hw1, hw2, size)) info.branches_.push_back({a, static_cast<std::uint8_t>(size)});
            a += size;
        }
    }

    // SP of the vector table at the start of flash.
    info.initial_sp_ = static_cast<std::uint32_t>(flash[0] | flash[1] << 8 | flash[2] << 16 | flash[3] << 24);

    // Line table.
    Dwarf* dw = dwarf_begin_elf(elf.get(), DWARF_C_READ, nullptr);
    if (dw) {
        std::map<std::string, unsigned> file_ids;
        std::map<std::pair<unsigned, unsigned>, std::int32_t> line_ids;
        struct Row {
            std::uint32_t address;
            std::int32_t line;  // index into lines_, -1 for the end of a sequence
        };
        std::vector<Row> rows;
        Dwarf_Off off = 0, next = 0;
        std::size_t header = 0;
        while (dwarf_nextcu(dw, off, &next, &header, nullptr, nullptr, nullptr) == 0) {
            Dwarf_Die cu;
            if (dwarf_offdie(dw, off + header, &cu)) {
                // Relative names are relative to the directory the unit was compiled in.
                Dwarf_Attribute attr;
                const char* comp_dir = dwarf_formstring(dwarf_attr(&cu, DW_AT_comp_dir, &attr));
                auto full_path = [&](const char* src) {
                    std::filesystem::path p(src);
                    if (p.is_relative() && comp_dir) p = std::filesystem::path(comp_dir) / p;
                    return p.lexically_normal().string();
                };
                Dwarf_Lines* lines = nullptr;
                std::size_t count = 0;
                if (dwarf_getsrclines(&cu, &lines, &count) == 0) {
                    for (std::size_t i = 0; i < count; ++i) {
                        Dwarf_Line* l = dwarf_onesrcline(lines, i);
                        Dwarf_Addr addr = 0;
                        int lineno = 0;
                        bool end = false;
                        dwarf_lineaddr(l, &addr);
                        dwarf_lineno(l, &lineno);
                        dwarf_lineendsequence(l, &end);
                        const char* src = dwarf_linesrc(l, nullptr, nullptr);
                        if (end || !src || lineno <= 0) {
                            rows.push_back({static_cast<std::uint32_t>(addr), -1});
                            continue;
                        }
                        auto [fit, fnew] =
                            file_ids.try_emplace(full_path(src), static_cast<unsigned>(info.files_.size()));
                        if (fnew) info.files_.push_back(fit->first);
                        const std::pair<unsigned, unsigned> key{fit->second, static_cast<unsigned>(lineno)};
                        auto [lit, lnew] = line_ids.try_emplace(key, static_cast<std::int32_t>(info.lines_.size()));
                        if (lnew) info.lines_.push_back({key.first, key.second});
                        rows.push_back({static_cast<std::uint32_t>(addr), lit->second});
                    }
                }
            }
            off = next;
        }
        dwarf_end(dw);
        // Each row holds from its address to the next row of its sequence.
        for (std::size_t i = 0; i + 1 < rows.size(); ++i) {
            if (rows[i].line < 0) continue;
            const std::uint32_t from = rows[i].address, to = rows[i + 1].address;
            if (to <= from) continue;
            info.row_starts_.push_back(from);
            for (std::uint32_t a = from; a < to; a += 2) {
                const long slot = flash_slot(a);
                if (slot >= 0) info.line_of_[static_cast<std::size_t>(slot)] = rows[i].line;
            }
        }
        std::sort(info.row_starts_.begin(), info.row_starts_.end());
        info.row_starts_.erase(std::unique(info.row_starts_.begin(), info.row_starts_.end()), info.row_starts_.end());
    }
    return info;
}

}  // namespace lumidrift::sim::insight
