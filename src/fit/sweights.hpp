#pragma once

#include <optional>

#include "likelihood.hpp"

namespace tessfold::fit {

// Inverse by LU decomposition with partial pivoting (largest magnitude, first
// row on ties). Empty exactly when a pivot of the upper factor is exactly zero.
std::optional<Matrix> invert_lu(const Matrix& matrix);

// Whether I*V reproduces the identity within tau = max(10*tolerance, 1e-8)
// in every entry (a difference equal to tau passes).
bool covariance_is_valid(const Matrix& information, const Matrix& covariance, double tolerance);

struct SPlotStage {
    Matrix covariance;
    EventRows sweights;
};

// The sPlot stage at a fitted point: model, information matrix, inversion,
// identifiability test, sWeights. With `model`, the evaluated model is moved there.
Result<SPlotStage> run_splot_stage(const JointLikelihood& likelihood, std::span<const double> x,
                                   double tolerance, EvaluatedModel* model = nullptr);

}  // namespace tessfold::fit
