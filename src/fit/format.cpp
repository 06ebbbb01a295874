/*
 * Turns numbers and parameter names into text for messages. A number is split into its shortest
 * digits and a decimal exponent, and the point is then placed by hand. A name is decoded code
 * point by code point, and each one is either escaped or encoded back to UTF-8. The named_values
 * overloads join both kinds of text into one list. Nothing here keeps state between calls.
 */
#include "format.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "unicode_table.hpp"

namespace tessfold::fit {

std::string format_double(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    // Scientific notation without a precision gives the shortest digit string
    // that reads back to the same double ("d.ddde+XX"); fixed notation would
    // give the shortest *string*, which for large values is the exact binary
    // expansion (1e23 -> 99999999999999991611392). Take the digits and the
    // exponent, then place the decimal point.
    char buffer[64];
    // The shortest scientific form of a double takes at most 24 characters, so the buffer cannot
    // run out.
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    if (ec != std::errc()) return "NaN";
    const std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
    const std::size_t e_pos = text.find('e');
    std::string_view mantissa = text.substr(0, e_pos);
    int exponent = 0;
    // from_chars accepts a minus sign but no plus sign, so a '+' after the 'e' has to be stepped
    // over first.
    std::from_chars(text.data() + e_pos + 1 + (text[e_pos + 1] == '+' ? 1 : 0), text.data() + text.size(), exponent);

    std::string out;
    // The sign comes off before the digits are counted; negative zero passes here too and comes
    // out as "-0".
    if (!mantissa.empty() && mantissa.front() == '-') {
        out.push_back('-');
        mantissa.remove_prefix(1);
    }
    std::string digits;
    for (char c : mantissa) {
        if (c != '.') digits.push_back(c);
    }
    // value = 0.d1d2...dn * 10^(exponent + 1): `point` digits stand before the point.
    const long point = static_cast<long>(exponent) + 1;
    const long n = static_cast<long>(digits.size());
    if (point <= 0) {
        // 1e-08 has digits "1" and point -7, so seven zeros follow "0." and give 0.00000001.
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else if (point >= n) {
        // 1e+23 has one digit and point 24, so 23 zeros are appended. Zero itself, "0e+00", has
        // point 1 and one digit and stays "0".
        out += digits;
        out.append(static_cast<std::size_t>(point - n), '0');
    } else {
        // 5.2e+00 has digits "52" and point 1, which gives "5.2".
        out.append(digits, 0, static_cast<std::size_t>(point));
        out.push_back('.');
        out.append(digits, static_cast<std::size_t>(point), std::string::npos);
    }
    return out;
}

namespace {

// Binary search that needs the ranges sorted by their first code point and free of overlap. The
// search finds the first range starting above cp, so only the range just before it can contain cp;
// if there is none before it, cp lies below the whole table.
bool is_escaped(std::uint32_t cp) {
    const CodeRange* begin = kEscapedRanges;
    const CodeRange* end = kEscapedRanges + kEscapedRangeCount;
    const CodeRange* it = std::upper_bound(begin, end, cp, [](std::uint32_t c, const CodeRange& r) {
        return c < r.first;
    });
    return it != begin && cp <= (it - 1)->last;
}

// Decodes one code point; malformed input yields U+FFFD and consumes one byte.
std::uint32_t next_code_point(std::string_view s, std::size_t& i) {
    // Through unsigned char, since a plain char may be signed and bytes from 0x80 up would then
    // turn negative in the mask tests.
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b0 = byte(i);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    std::uint32_t min = 0;
    if (b0 < 0x80) {
        ++i;
        return b0;
    } else if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        ++i;
        return 0xFFFD;
    }
    // A sequence cut off by the end of the string gives one U+FFFD per byte: E2 82 at the end
    // yields two.
    if (i + len > s.size()) {
        ++i;
        return 0xFFFD;
    }
    for (std::size_t k = 1; k < len; ++k) {
        const unsigned char b = byte(i + k);
        if ((b & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    // Refuses overlong forms (C0 80 decodes to 0, below its minimum 0x80), values past Unicode's
    // last code point, and UTF-16 surrogates.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return 0xFFFD;
    }
    i += len;
    return cp;
}

// Inverse of next_code_point, whose checks keep cp within four bytes. U+20AC takes the three-byte
// branch and becomes E2 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace

std::string quote_name(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size() + 2);
    out.push_back('"');
    std::size_t i = 0;
    while (i < utf8.size()) {
        // Moves i forward by at least one byte even on malformed input, so the loop ends.
        const std::uint32_t cp = next_code_point(utf8, i);
        switch (cp) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\t': out += "\\t"; continue;
            case '\r': out += "\\r"; continue;
            case '\n': out += "\\n"; continue;
            case 0: out += "\\0"; continue;
            default: break;
        }
        if (is_escaped(cp)) {
            char buffer[16];
            const int n = std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(cp));
            out.append(buffer, static_cast<std::size_t>(n));
        } else {
            append_utf8(out, cp);
        }
    }
    out.push_back('"');
    return out;
}

namespace {

void append_named_value(std::string& text, const std::string& name, double value) {
    // Non-empty text means an entry came before, since even an empty name adds its two quotes.
    if (!text.empty()) text += ", ";
    text += quote_name(name);
    text += " = ";
    text += format_double(value);
}

}  // namespace

std::string named_values(std::span<const std::string> names, std::span<const double> values) {
    std::string text;
    // With spans of unequal length the surplus entries of the longer one are left out.
    const std::size_t n = std::min(names.size(), values.size());
    for (std::size_t p = 0; p < n; ++p) append_named_value(text, names[p], values[p]);
    return text;
}

std::string named_values(const std::map<std::string, double>& point) {
    std::string text;
    for (const auto& [name, value] : point) append_named_value(text, name, value);
    return text;
}

}  // namespace tessfold::fit
