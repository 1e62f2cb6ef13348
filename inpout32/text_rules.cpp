// SPDX-License-Identifier: MIT
// Text from files and paths made safe for a terminal, and the small text
// helpers the settings and the messages share.
#include "inpout32/internal.h"

#include <cstdio>

namespace inpout32 {

namespace {

// The length of the valid UTF-8 sequence at s[i], or 0. C1 controls
// (U+0080..U+009F) count as invalid: some terminals act on them.
size_t utf8Length(std::string_view s, size_t i)
{
    const auto byte = [&s](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = byte(i);
    size_t n = 0;
    if (c >= 0xc2 && c <= 0xdf)
        n = 2;
    else if (c >= 0xe0 && c <= 0xef)
        n = 3;
    else if (c >= 0xf0 && c <= 0xf4)
        n = 4;
    if (n == 0 || i + n > s.size())
        return 0;
    for (size_t k = 1; k < n; ++k)
        if ((byte(i + k) & 0xc0) != 0x80)
            return 0;
    const unsigned char c1 = byte(i + 1);
    if ((c == 0xc2 && c1 < 0xa0) || (c == 0xe0 && c1 < 0xa0) || (c == 0xed && c1 > 0x9f)
        || (c == 0xf0 && c1 < 0x90) || (c == 0xf4 && c1 > 0x8f))
        return 0; // C1 control, overlong, surrogate or beyond U+10FFFF
    return n;
}

std::string hexByte(unsigned char c)
{
    char s[8];
    std::snprintf(s, sizeof s, "\\x%02x", unsigned(c));
    return s;
}

} // namespace

std::string hex(unsigned value)
{
    char s[16];
    std::snprintf(s, sizeof s, "0x%x", value);
    return s;
}

std::string_view trimmed(std::string_view s)
{
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!s.empty() && blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && blank(s.back()))
        s.remove_suffix(1);
    return s;
}

std::string printable(std::string_view text, size_t max)
{
    std::string out;
    size_t shown = 0;
    for (size_t i = 0; i < text.size();) {
        if (shown >= max)
            return out + "…";
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7f) {
            out += char(c);
            ++i;
        } else if (const size_t n = c >= 0x80 ? utf8Length(text, i) : 0) {
            out.append(text.substr(i, n));
            i += n;
        } else {
            out += c == '\t' ? std::string("\\t")
                : c == '\r'  ? std::string("\\r")
                : c == '\n'  ? std::string("\\n")
                             : hexByte(c);
            ++i;
        }
        ++shown;
    }
    return out;
}

} // namespace inpout32
