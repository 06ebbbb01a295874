#pragma once

// How the engine reads its PDFs' values at one point: every PDF lends its
// column in place, and its length and values are checked before the next PDF
// is called, so an invalid value is reported for the first PDF that returned
// one. Only the last PDF may leave the check of values it has just computed to
// the reader, which looks at every value anyway (the event sum's pass does);
// the reader then settles that check after its read, before it asks anything
// else of the PDF. (Defined in likelihood.cpp, the protocol's main reader.)

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "event_sum.hpp"
#include "model.hpp"

namespace tessfold::fit {

// Names PDF j of a list in error messages ("PDF 2", "control PDF").
using PdfLabel = std::function<std::string(std::size_t)>;

// "PDF j": the label of the fit's component PDFs.
std::string pdf_number(std::size_t j);

// The K lent columns, each valid until its PDF is called again.
struct LentColumns {
    std::vector<const double*> columns;
    // Each column's bounds where its check worked them out (ValueBounds{} says nothing).
    std::vector<ValueBounds> bounds;
    // The last PDF when it lent values just computed without checking them;
    // its column must be read with the event sum's check_last and settled.
    const ParametricPdf* unchecked = nullptr;
    std::size_t n_events = 0;
};

// Calls the PDFs in order at `shape`, each checked (error, length, values);
// with `last` = ValueCheck::ByReader the last PDF may defer its value check.
// An invalid value's error carries a note with the value and `shape`.
Result<LentColumns> lend_columns(PdfList pdfs, const EventRows& events, const ShapeValueMap& shape, ValueCheck last,
                                 const PdfLabel& label);

// Ends a deferred check (of `unchecked`, the last column's PDF) after the pass
// that read the columns: a scan of its own only when the pass saw a suspect
// value or stopped early. The verdict goes back to the PDF; an invalid value
// is the error, which outranks every error the pass can find. Nothing without
// a deferred check (`unchecked` null). `shape` is the point the columns were
// lent at.
std::optional<SPlotError> settle_lent_check(std::span<const double* const> columns, std::size_t n_events,
                                            const ParametricPdf* unchecked, const EventSumStop& stop,
                                            const ShapeValueMap& shape, const PdfLabel& label);

}  // namespace tessfold::fit
