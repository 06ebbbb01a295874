#pragma once

#include <string>

namespace tessfold::fit {

// An error reported by the minimiser itself: a rejected setting or a
// numerical failure.
class MinimizerError {
public:
    enum class Kind { Configuration, Numerical };

    MinimizerError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

    Kind kind() const noexcept { return kind_; }
    const std::string& text() const noexcept { return text_; }
    std::string to_string() const;

private:
    Kind kind_;
    std::string text_;
};

// The engine's single error type. Every kind but Minimizer carries a detail
// text; Minimizer carries the minimiser's own error and formats without prefix.
// Any kind may carry a note besides: facts for the reader (the value and the
// point of a failure) that to_string leaves out.
class SPlotError {
public:
    // Interrupted: the caller's stop check asked the fit to end (the caller
    // knows why and reports it itself). Memory: a request larger than the
    // memory the caller said is available.
    enum class Kind { InvalidInput, PdfEvaluation, Optimization, SingularCovariance, Minimizer, Interrupted, Memory };

    static SPlotError invalid_input(std::string detail) { return {Kind::InvalidInput, std::move(detail)}; }
    static SPlotError pdf_evaluation(std::string detail) { return {Kind::PdfEvaluation, std::move(detail)}; }
    static SPlotError optimization(std::string detail) { return {Kind::Optimization, std::move(detail)}; }
    static SPlotError singular_covariance(std::string detail) {
        return {Kind::SingularCovariance, std::move(detail)};
    }
    static SPlotError interrupted() { return {Kind::Interrupted, "the caller asked the fit to stop"}; }
    static SPlotError memory(std::string detail) { return {Kind::Memory, std::move(detail)}; }
    static SPlotError minimizer(MinimizerError error) {
        return {Kind::Minimizer, error.text(), error.kind()};
    }

    Kind kind() const noexcept { return kind_; }
    // The detail text, or for Minimizer the minimiser error's own text.
    const std::string& detail() const noexcept { return detail_; }
    MinimizerError minimizer_error() const { return MinimizerError(minimizer_kind_, detail_); }
    std::string to_string() const;
    // The note, empty when there is none.
    const std::string& note() const noexcept { return note_; }
    SPlotError with_note(std::string note) && {
        note_ = std::move(note);
        return std::move(*this);
    }

private:
    SPlotError(Kind kind, std::string detail,
               MinimizerError::Kind minimizer_kind = MinimizerError::Kind::Numerical)
        : kind_(kind), detail_(std::move(detail)), minimizer_kind_(minimizer_kind) {}

    Kind kind_;
    std::string detail_;
    MinimizerError::Kind minimizer_kind_;
    std::string note_;
};

}  // namespace tessfold::fit
