#pragma once

// The fit covariance at the edges of the model: which free directions of the
// Hessian are not positive, and the covariance with chosen parameters held
// where the fit left them.

#include <cstddef>
#include <span>
#include <vector>

#include "model.hpp"
#include "result.hpp"

namespace tessfold::fit {

// Each parameter's share of the directions along which the Hessian, over the
// free parameters (at_bound[i] == 0) and in its unit-diagonal form
// S H S with S = diag(|H_ii|^-1/2), has an eigenvalue below -cutoff: the
// squared components of those eigenvectors, summed. All zero when the free
// Hessian is positive definite up to the cut-off (directions within the
// cut-off are the pseudo-inverse's, named elsewhere); 0 for a parameter at a
// bound.
std::vector<double> indefinite_share(const Matrix& hessian, std::span<const int> at_bound, double cutoff);

// The covariance of the other parameters R with `fixed` (F) held where the
// fit left them: (H_RR)^-1, which is what the fit with F held reports (its
// Hessian is H_RR at the same point), and which equals the Schur complement
// C_RR - C_RF C_FF^-1 C_FR of C = H^-1 wherever that inverse exists. It is
// formed as the fit covariance is (the pseudo-inverse of the unit-diagonal
// form with `cutoff`) and returned at full size with zero rows and columns
// for F, so the axes stay those of C. Refuses an index out of range or
// repeated, and an H_RR along which the pseudo-inverse would drop a
// direction: there is no inverse to report.
Result<Matrix> conditional_covariance(const Matrix& hessian, std::span<const std::size_t> fixed, double cutoff);

}  // namespace tessfold::fit
