// Runs the classic bound-constrained problems through tessfold's L-BFGS-B and
// prints one JSON object per line: name, final point, value, counts, status.
// bench/compare_lbfgsb.py compares these with SciPy's L-BFGS-B.

#include <cstdio>
#include <string>

#include "classic_problems.hpp"
#include "lbfgsb.hpp"

namespace tf = tessfold::fit;

int main(int argc, char** argv) {
    const double tolerance = argc > 1 ? std::stod(argv[1]) : 1e-10;
    for (auto& problem : tessfold::test::classic_problems()) {
        // Built anew for each problem because configure takes the settings by move.
        tf::LbfgsbSettings settings;
        // All three convergence tests share the one tolerance from the command line.
        for (auto kind : {tf::ConvergenceTest::Kind::ObjectiveChange, tf::ConvergenceTest::Kind::GradientNorm,
                          tf::ConvergenceTest::Kind::ProjectedGradient}) {
            settings.tests.push_back(tf::ConvergenceTest::create(kind, tolerance).value());
        }
        auto minimizer = tf::Lbfgsb::configure(problem.bounds, std::move(settings));
        // A refused configuration ends the whole program with status 1, whereas a failed run below
        // only turns that problem's line into an error object and the loop goes on.
        if (!minimizer.ok()) return 1;
        auto outcome = minimizer.value().run(problem.objective, problem.x0);
        if (!outcome.ok()) {
            std::printf("{\"name\": \"%s\", \"error\": \"%s\"}\n", problem.name.c_str(),
                        outcome.error().to_string().c_str());
            continue;
        }
        const auto& r = outcome.value();
        std::string x;
        for (std::size_t i = 0; i < r.x.size(); ++i) {
            char buffer[64];
            // Seventeen significant digits let a reader recover the exact double. The longest
            // number takes 24 characters, so with the separator and the terminator it fits the 64
            // bytes.
            std::snprintf(buffer, sizeof buffer, "%s%.17g", i ? ", " : "", r.x[i]);
            x += buffer;
        }
        // The casts make the counters match %llu whatever integer type they have.
        std::printf("{\"name\": \"%s\", \"x\": [%s], \"f\": %.17g, \"nfev\": %llu, \"njev\": %llu, \"message\": \"%s\"}\n",
                    problem.name.c_str(), x.c_str(), r.value, static_cast<unsigned long long>(r.objective_evaluations),
                    static_cast<unsigned long long>(r.gradient_evaluations), r.status.to_string().c_str());
    }
    return 0;
}
