#include "lumidrift/sim/xml_text.hpp"

namespace lumidrift::sim {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// The UTF-8 sequence at the start of `s`: its length, and whether it is well formed (no overlong
// forms, surrogates or values above U+10FFFF) and a character XML 1.0 allows (not U+FFFE or
// U+FFFF). An ill-formed byte counts alone.
struct Utf8Char {
    std::size_t length = 1;
    bool ok = false;
};
Utf8Char utf8_char(std::string_view s) {
    auto byte = [&](std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
    auto cont = [&](std::size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) { return byte(i) >= lo && byte(i) <= hi; };
    const unsigned b0 = byte(0);
    if (b0 < 0x80) return {1, true};
    if (b0 >= 0xC2 && b0 <= 0xDF && cont(1)) return {2, true};
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        const unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80, hi = b0 == 0xED ? 0x9F : 0xBF;
        if (!cont(1, lo, hi) || !cont(2)) return {};
        const bool nonchar = b0 == 0xEF && byte(1) == 0xBF && (byte(2) == 0xBE || byte(2) == 0xBF);
        return {3, !nonchar};
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        const unsigned lo = b0 == 0xF0 ? 0x90 : 0x80, hi = b0 == 0xF4 ? 0x8F : 0xBF;
        if (cont(1, lo, hi) && cont(2) && cont(3)) return {4, true};
    }
    return {};
}

}  // namespace

std::string xml_text(std::string_view s) {
    std::string out;
    while (!s.empty()) {
        const Utf8Char u = utf8_char(s);
        const char c = s[0];
        if (!u.ok) {
            out += kReplacement;
        } else if (c == '&') {
            out += "&amp;";
        } else if (c == '<') {
            out += "&lt;";
        } else if (c == '>') {
            out += "&gt;";
        } else if (c == '"') {
            out += "&quot;";
        } else if (c == '\'') {
            out += "&apos;";
        } else if (c == '\n') {
            out += "&#10;";
        } else if (u.length == 1 && static_cast<unsigned char>(c) < 0x20 && c != '\t') {
            out += '?';  // other control characters are not allowed in XML 1.0 at all
        } else {
            out += s.substr(0, u.length);
        }
        s.remove_prefix(u.length);
    }
    return out;
}

}  // namespace lumidrift::sim
