// Two builds' event sums in one process, called alternately: the old tree's
// event_sum.cpp compiled with -Dtessfold=tessfold_before (its namespace
// renamed), this tree's as it is, on the data of event_sum_speed. Prints per
// path and variant the best of `rounds` calls of each and their ratio, and
// whether the sums have the same bits. Not built by CMake; the commands are
// in bench/results/event_sum_tuning.md. The old tree's sum_log_densities
// takes trailing flags, this tree's an options record.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <span>
#include <vector>
#include <string_view>
#include <bit>
// The macro is in force only for the next header, so that header's declarations land in namespace
// tessfold_before, matching the symbols of the object compiled with the same rename. Ending it
// before this tree's header keeps the two sets of types and functions distinct in one program.
// TESSFOLD_BEFORE_HEADER must expand to a quoted or bracketed header name.
#define tessfold tessfold_before
#include TESSFOLD_BEFORE_HEADER
#undef tessfold
#include "event_sum.hpp"

namespace nb = tessfold_before::fit;
namespace na = tessfold::fit;

// Times a single call and leaves taking the minimum to the caller, so that calls of the two builds
// can be interleaved round by round.
template <typename F>
double once(F&& f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    const auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

int main(int argc, char** argv) {
    const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 40;
    std::mt19937_64 generator(1);
    std::uniform_real_distribution<double> unit(0.01, 1.0);
    std::uniform_real_distribution<double> signed_weight(-0.5, 1.5);
    std::vector<double> f0(n), f1(n), f2(n), weights(n, 1.0), signed_weights(n);
    for (std::size_t e = 0; e < n; ++e) {
        f0[e] = unit(generator);
        f1[e] = unit(generator);
        f2[e] = unit(generator);
        signed_weights[e] = signed_weight(generator);
    }
    const std::vector<const double*> columns{f0.data(), f1.data()};
    const std::vector<const double*> columns3{f0.data(), f1.data(), f2.data()};
    const std::vector<double> yields{600.0, 400.0};
    const std::vector<double> yields3{600.0, 400.0, 200.0};
    // Four rows of two yields, one row for each sum: the first sum uses 600.01 and 400.0, the
    // second 599.99 and 400.0.
    const std::vector<double> steps{600.01, 400.0, 599.99, 400.0, 600.0, 400.01, 600.0, 399.99};
    const std::vector<double> starts(4, 1000.0);
    // Each build has its own ValueBounds type, so the same column ranges are stored twice.
    std::vector<na::ValueBounds> ba;
    std::vector<nb::ValueBounds> bb;
    for (const auto* column : {&f0, &f1}) {
        const auto [low, high] = std::minmax_element(column->begin(), column->end());
        ba.push_back({*low, *high});
        bb.push_back({*low, *high});
    }
    // The first column keeps its range and the last gets a default ValueBounds; the variants that
    // use these lists also set the check-last flag.
    std::vector<na::ValueBounds> la = ba;
    la.back() = {};
    std::vector<nb::ValueBounds> lb = bb;
    lb.back() = {};
    // The pointers borrow vectors of main, which outlive the table. M is the number of sums, and y
    // must hold M yields for each column: "4 sums" has 2 columns and 8 yields, "unit K3" has 3
    // columns and 3 yields. The unit flag goes only with the weights that are all 1.0.
    struct Variant {
        const char* name;
        const std::vector<const double*>* cols;
        const std::vector<double>* w;
        const std::vector<double>* y;
        std::size_t M;
        bool unit;
        bool last;
        int bounds;  // 0 none, 1 bounds, 2 last unchecked
    };
    const Variant variants[] = {
        {"plain", &columns, &weights, &yields, 1, false, false, 0},
        {"signed", &columns, &signed_weights, &yields, 1, false, false, 0},
        {"4 sums", &columns, &weights, &steps, 4, false, false, 0},
        {"bounds", &columns, &weights, &yields, 1, false, false, 1},
        {"last", &columns, &weights, &yields, 1, false, true, 2},
        {"4 last", &columns, &weights, &steps, 4, false, true, 2},
        {"unit K3", &columns3, &weights, &yields3, 1, true, false, 0},
    };
    const char* names[] = {"generic", "SSE2", "AVX2", "AVX-512"};
    // The third argument selects one variant by name and the fourth one path by index; "all" keeps
    // every variant so that a path can still be chosen. For example "all 2" runs each variant on
    // AVX2, and a negative index leaves the paths unfiltered.
    const char* only = argc > 3 && std::string_view(argv[3]) != "all" ? argv[3] : nullptr;
    const int only_path = argc > 4 ? std::atoi(argv[4]) : -1;
    for (int p = 0; p < 3; ++p) {
        if (only_path >= 0 && p != only_path) continue;
        // One index is cast to both builds' enums, so a row compares like with like only while
        // both number their paths the same way.
        const auto pa = static_cast<na::EventSumPath>(p);
        const auto pb = static_cast<nb::EventSumPath>(p);
        for (const Variant& v : variants) {
            if (only && std::string_view(only) != v.name) continue;
            std::vector<double> sa(v.M), sb(v.M);
            // The options are rebuilt within the timed call, as the old build's bounds span is in
            // call_b, so both sides carry their own set-up. Bounds kind 0 leaves the default in
            // place, and first(v.M) cuts the four starts to one per sum.
            const auto call_a = [&] {
                na::EventSumOptions o{.unit_weights = v.unit, .check_last = v.last};
                if (v.bounds == 1) o.bounds = ba;
                if (v.bounds == 2) o.bounds = la;
                na::sum_log_densities(*v.cols, *v.w, *v.y, std::span(starts).first(v.M), sa, pa, o);
            };
            const auto call_b = [&] {
                std::span<const nb::ValueBounds> b;
                if (v.bounds == 1) b = bb;
                if (v.bounds == 2) b = lb;
                nb::sum_log_densities(*v.cols, *v.w, *v.y, std::span(starts).first(v.M), sb, pb, v.unit, v.last, b);
            };
            double best_a = 1e300, best_b = 1e300;
            for (int r = 0; r < rounds; ++r) {
                // The order flips each round: round 0 times the old build first, round 1 this
                // tree's. Otherwise one build would always run on caches the other had just
                // warmed.
                if (r % 2) {
                    best_a = std::min(best_a, once(call_a));
                    best_b = std::min(best_b, once(call_b));
                } else {
                    best_b = std::min(best_b, once(call_b));
                    best_a = std::min(best_a, once(call_a));
                }
            }
            bool same = true;
            // Comparing bits is stricter than ==, since 0.0 and -0.0 count as different, yet
            // identical NaNs count as the same. The sums compared are those left by the last
            // round.
            for (std::size_t m = 0; m < v.M; ++m) same = same && std::bit_cast<std::uint64_t>(sa[m]) == std::bit_cast<std::uint64_t>(sb[m]);
            // A ratio below 1 means this tree is faster: 2.0 ms before and 1.5 ms after print
            // 0.750.
            std::printf("%-8s %-8s before %8.3f ms  after %8.3f ms  ratio %.3f  %s\n", names[p], v.name, best_b, best_a,
                        best_a / best_b, same ? "same bits" : "BITS DIFFER");
        }
    }
}
