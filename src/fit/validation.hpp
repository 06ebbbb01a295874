#pragma once

#include <span>
#include <string>
#include <vector>

#include "model.hpp"

namespace tessfold::fit {

// Builds one engine ShapeParameter, refusing a non-finite initial value, an
// empty name, unordered or NaN bounds, and an initial value outside them.
Result<ShapeParameter> make_shape_parameter(std::string name, double initial, double lower,
                                            double upper);

struct ValidatedInputs {
    std::vector<double> initial_yields;  // K values, each at least kEpsilon
    std::vector<double> event_weights;   // N values
};

// The engine's first step: checks events, PDF count, settings and the shape
// parameter list as a whole, in a fixed order; the earliest fault wins.
Result<ValidatedInputs> validate_inputs(const EventRows& events, PdfList pdfs,
                                        std::span<const ShapeParameter> shape_parameters,
                                        const SPlotConfig& config);

}  // namespace tessfold::fit
