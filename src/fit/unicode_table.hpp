#pragma once

#include <cstddef>
#include <cstdint>

namespace tessfold::fit {

struct CodeRange {
    std::uint32_t first;
    std::uint32_t last;
};

// Closed, sorted, disjoint ranges of code points that name quoting writes as
// \u{...}: characters that are not printable and characters that extend a
// grapheme (combining marks and the like).
extern const CodeRange kEscapedRanges[];
extern const std::size_t kEscapedRangeCount;

}  // namespace tessfold::fit
