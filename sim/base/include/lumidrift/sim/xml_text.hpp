#pragma once
#include <string>
#include <string_view>

namespace lumidrift::sim {

// Text for an XML attribute or element (SVD, SVG, JUnit). What the text holds may come from the
// user's files and command line in any encoding: what is not UTF-8 becomes U+FFFD, the characters
// XML reserves are escaped, a newline becomes a character reference and other control characters,
// which XML 1.0 does not allow at all, become '?', so that every XML reader takes the file.
std::string xml_text(std::string_view s);

}  // namespace lumidrift::sim
