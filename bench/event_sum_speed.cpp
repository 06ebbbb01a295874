// One likelihood event sum (K = 2, N = 1e6 by default) per instruction-set
// path, forced, against a loop of std::log over the same number of doubles;
// the best of several repetitions, in milliseconds. Then the same with signed
// weights, uniform in [-0.5, 1.5) (a quarter negative, as sWeights are), whose
// terms move the running sum both ways, four sums in one pass (the yield
// steps of a gradient), per sum, and the one sum given the columns' bounds (as
// the likelihood passes them for checked PDF values), which spare the pass its
// density check. Last, the one sum and the four with the last column read
// unchecked (as the likelihood reads a PDF's values just computed), the other
// column's bounds given; and the 40 yield steps of a fit over 10 categories
// (20 columns, each zero outside its category) on a tenth of the events, as
// dense sums and with the unstepped yields, which skip the zero columns.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "event_sum.hpp"

namespace tf = tessfold::fit;

namespace {

template <typename F>
double best_ms(F&& run, int repeats) {
    double best = 1e300;
    for (int i = 0; i < repeats; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        run();
        const auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
    const int repeats = argc > 2 ? std::atoi(argv[2]) : 30;
    std::mt19937_64 generator(1);
    std::uniform_real_distribution<double> unit(0.01, 1.0);
    std::uniform_real_distribution<double> signed_weight(-0.5, 1.5);
    std::vector<double> f0(n), f1(n), weights(n, 1.0), signed_weights(n), logs(n);
    for (std::size_t e = 0; e < n; ++e) {
        f0[e] = unit(generator);
        f1[e] = unit(generator);
        signed_weights[e] = signed_weight(generator);
    }
    const std::vector<const double*> columns{f0.data(), f1.data()};
    const std::vector<double> yields{600.0, 400.0};
    const double start = 1000.0;
    const std::vector<double> steps{600.01, 400.0, 599.99, 400.0, 600.0, 400.01, 600.0, 399.99};
    const std::vector<double> starts(4, start);
    const std::size_t n_categories = 10;
    const std::size_t n_category_events = n / 10;
    const std::size_t K = 2 * n_categories;
    std::vector<std::vector<double>> category_values(K, std::vector<double>(n_category_events, 0.0));
    for (std::size_t e = 0; e < n_category_events; ++e) {
        const std::size_t c = generator() % n_categories;
        category_values[2 * c][e] = f0[e];
        category_values[2 * c + 1][e] = f1[e];
    }
    std::vector<const double*> category_columns;
    for (const auto& column : category_values) category_columns.push_back(column.data());
    std::vector<double> unstepped(K);
    for (std::size_t j = 0; j < K; ++j) unstepped[j] = j % 2 == 0 ? 60.0 : 40.0;
    std::vector<double> category_steps;
    for (std::size_t t = 0; t < 2 * K; ++t) {
        std::vector<double> row = unstepped;
        row[t / 2] += t % 2 == 0 ? 0.01 : -0.01;
        category_steps.insert(category_steps.end(), row.begin(), row.end());
    }
    const std::vector<double> category_starts(2 * K, start);
    const std::span<const double> category_weights(weights.data(), n_category_events);
    std::vector<tf::ValueBounds> bounds;
    for (const auto* column : {&f0, &f1}) {
        const auto [low, high] = std::minmax_element(column->begin(), column->end());
        bounds.push_back({*low, *high});
    }

    volatile double sink = 0.0;
    const double baseline = best_ms([&] {
        for (std::size_t e = 0; e < n; ++e) logs[e] = std::log(f0[e]);
        sink = logs[n / 2];
    }, repeats);
    std::printf("std::log loop over %zu doubles: %.3f ms\n", n, baseline);
    const char* names[] = {"generic (scalar)", "SSE2", "AVX2", "AVX-512"};
    for (auto path : {tf::EventSumPath::Scalar, tf::EventSumPath::Sse2, tf::EventSumPath::Avx2, tf::EventSumPath::Avx512}) {
        if (!tf::event_sum_path_supported(path)) {
            std::printf("%-17s not supported on this CPU\n", names[static_cast<int>(path)]);
            continue;
        }
        double sum = 0.0;
        const double ms = best_ms([&] {
            tf::sum_log_densities(columns, weights, yields, std::span(&start, 1), std::span(&sum, 1), path);
        }, repeats);
        double signed_sum = 0.0;
        const double signed_ms = best_ms([&] {
            tf::sum_log_densities(columns, signed_weights, yields, std::span(&start, 1), std::span(&signed_sum, 1), path);
        }, repeats);
        std::vector<double> step_sums(4);
        const double steps_ms = best_ms([&] {
            tf::sum_log_densities(columns, weights, steps, starts, step_sums, path);
        }, repeats);
        double bounded_sum = 0.0;
        const double bounded_ms = best_ms([&] {
            tf::sum_log_densities(columns, weights, yields, std::span(&start, 1), std::span(&bounded_sum, 1), path,
                                  {.bounds = bounds});
        }, repeats);
        std::vector<tf::ValueBounds> unchecked_last = bounds;
        unchecked_last.back() = tf::ValueBounds{};
        double last_sum = 0.0;
        const double last_ms = best_ms([&] {
            tf::sum_log_densities(columns, weights, yields, std::span(&start, 1), std::span(&last_sum, 1), path,
                                  {.check_last = true, .bounds = unchecked_last});
        }, repeats);
        std::vector<double> last_step_sums(4);
        const double last_steps_ms = best_ms([&] {
            tf::sum_log_densities(columns, weights, steps, starts, last_step_sums, path,
                                  {.check_last = true, .bounds = unchecked_last});
        }, repeats);
        std::vector<double> dense_sums(2 * K), sparse_sums(2 * K);
        const double dense_ms = best_ms([&] {
            tf::sum_log_densities(category_columns, category_weights, category_steps, category_starts, dense_sums, path);
        }, repeats);
        const double sparse_ms = best_ms([&] {
            tf::sum_log_densities(category_columns, category_weights, category_steps, category_starts, sparse_sums, path,
                                  {.unstepped = unstepped});
        }, repeats);
        std::printf("%-17s %.3f ms  (%.2fx std::log loop)  sum %a  signed weights %.3f ms  sum %a"
                    "  4 sums %.3f ms per sum  sum %a  with bounds %.3f ms  sum %a"
                    "  last unchecked %.3f ms  sum %a  4 sums last unchecked %.3f ms per sum  sum %a"
                    "  40 category steps %.3f ms  sum %a  skipping zeros %.3f ms  sum %a\n",
                    names[static_cast<int>(path)], ms, ms / baseline, sum, signed_ms, signed_sum, steps_ms / 4,
                    step_sums[3], bounded_ms, bounded_sum, last_ms, last_sum, last_steps_ms / 4, last_step_sums[3],
                    dense_ms, dense_sums[2 * K - 1], sparse_ms, sparse_sums[2 * K - 1]);
    }
    return sink == 12345.0;
}
