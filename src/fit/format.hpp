#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>

namespace tessfold::fit {

// Shortest decimal that reads back to the same double, in positional notation
// (never an exponent): "1", "-0", "0.5", "0.00000001", "inf", "-inf", "NaN".
std::string format_double(double value);

// A name in double quotes with backslash escapes: \" \\ \t \r \n \0, and
// \u{hex} (lower case) for characters that are not printable or that extend a
// grapheme. Invalid UTF-8 bytes are shown as U+FFFD.
std::string quote_name(std::string_view utf8);

// A point of named parameters: `"mu" = 5.2, "sigma" = 0.1`, each name as
// quote_name gives it and each value as format_double, in the order given
// (the map's: ascending UTF-8 bytes); empty for no parameters.
std::string named_values(std::span<const std::string> names, std::span<const double> values);
std::string named_values(const std::map<std::string, double>& point);

}  // namespace tessfold::fit
