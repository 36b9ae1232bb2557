#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumidrift/sim/expected.hpp"

// What the insight tools need to know about an image besides its bytes: its functions (from the
// symbol table, without mapping symbols), its source lines (the DWARF line table), where its
// conditional branches are, and where its static RAM ends.
namespace lumidrift::sim::insight {

struct Function {
    std::string name;
    std::uint32_t address;  // without the Thumb bit
    std::uint32_t size;     // bytes; a symbol without a size reaches to the next function
};

struct SourceLine {
    unsigned file;  // index into ImageInfo::files()
    unsigned line;
    bool operator==(const SourceLine&) const = default;
};

// A conditional branch instruction: B<cond> (16 or 32 bit), CBZ or CBNZ.
struct BranchSite {
    std::uint32_t address;
    std::uint8_t size;  // 2 or 4
};

class ImageInfo {
public:
    // Reads `path`; nullopt with `error` set when it is not a readable ELF file. An image without
    // DWARF line information loads (with no lines) so that profiles still show its functions.
    static Expected<ImageInfo> load(const std::string& path);

    const std::vector<Function>& functions() const { return functions_; }
    const std::vector<std::string>& files() const { return files_; }
    const std::vector<BranchSite>& branch_sites() const { return branches_; }

    // Index into functions() of the function holding `address`, or -1.
    int function_at(std::uint32_t address) const;
    // Source line of the instruction at `address`, if the line table covers it.
    std::optional<SourceLine> line_at(std::uint32_t address) const;
    // Start addresses of the line-table rows, in address order: where each line's code begins.
    const std::vector<std::uint32_t>& row_starts() const { return row_starts_; }

    std::uint32_t initial_sp() const { return initial_sp_; }
    // First SRAM address above the image's static data (.data, .bss and the like).
    std::uint32_t static_ram_end() const { return static_ram_end_; }

    // Converts an address to its slot in the per-halfword tables of flash, or -1 outside flash.
    static long flash_slot(std::uint32_t address);
    static constexpr std::size_t kFlashSlots = 128 * 1024 / 2;

private:
    std::vector<Function> functions_;
    std::vector<std::string> files_;
    std::vector<BranchSite> branches_;
    std::vector<std::uint32_t> row_starts_;
    std::vector<int> function_of_;       // per flash halfword
    std::vector<std::int32_t> line_of_;  // per flash halfword: index into lines_, -1 none
    std::vector<SourceLine> lines_;
    std::uint32_t initial_sp_ = 0;
    std::uint32_t static_ram_end_ = 0;
};

}  // namespace lumidrift::sim::insight
