#include "lumidrift/sim/saved_state.hpp"

#include <algorithm>

namespace lumidrift::sim {

std::string SavedState::first_difference(const SavedState& other) const {
    const std::size_t common = std::min(bytes.size(), other.bytes.size());
    const auto mismatch =
        std::mismatch(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(common), other.bytes.begin());
    std::size_t at = static_cast<std::size_t>(mismatch.first - bytes.begin());
    if (at == common && bytes.size() == other.bytes.size()) {
        if (actions.size() == other.actions.size()) return {};
        at = bytes.size();
    }
    std::string name = "(before the first part)";
    for (const auto& [part, begin] : parts)
        if (begin <= at) name = part;
    return name;
}

}  // namespace lumidrift::sim
