/*
 * Turns error objects into readable text by putting a prefix chosen by kind before the stored
 * detail; an SPlotError from the minimiser hands over to MinimizerError's formatter.
 */
#include "error.hpp"

namespace tessfold::fit {

std::string MinimizerError::to_string() const {
    switch (kind_) {
        case Kind::Configuration: return "Configuration error: " + text_;
        case Kind::Numerical: return "Numerical error: " + text_;
    }
    return text_;
}

std::string SPlotError::to_string() const {
    switch (kind_) {
        case Kind::InvalidInput: return "invalid input: " + detail_;
        case Kind::PdfEvaluation: return "PDF evaluation failed: " + detail_;
        case Kind::Optimization: return "optimization failed: " + detail_;
        case Kind::SingularCovariance: return "singular yield covariance: " + detail_;
        // Rebuilt from the stored kind and text, so a Configuration error with text "x" gives
        // "Configuration error: x".
        case Kind::Minimizer: return minimizer_error().to_string();
        case Kind::Interrupted: return "interrupted: " + detail_;
        case Kind::Memory: return "not enough memory: " + detail_;
    }
    // Reached only if kind_ holds no listed enumerator.
    return detail_;
}

}  // namespace tessfold::fit
