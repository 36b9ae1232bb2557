#pragma once
#include <string>
#include <string_view>

namespace lumidrift::sim {

// `s` as a JSON string, quotes included: quotes and backslashes escaped, control characters as
// \u00XX. Bytes above 0x7F pass as they are.
std::string json_string(std::string_view s);

}  // namespace lumidrift::sim
