#include "control_check.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace tessfold::py {

namespace {

// Whether `a` (n values at stride a_step) equals `b` value by value.
bool same_column(const char* a, npy_intp a_step, const char* b, npy_intp b_step, npy_intp n) {
    for (npy_intp i = 0; i < n; ++i) {
        double x = 0.0;
        double y = 0.0;
        std::memcpy(&x, a + i * a_step, sizeof x);
        std::memcpy(&y, b + i * b_step, sizeof y);
        if (!(x == y)) return false;
    }
    return true;
}

double value_at(const char* base, npy_intp step, npy_intp i) {
    double x = 0.0;
    std::memcpy(&x, base + i * step, sizeof x);
    return x;
}

// The events in increasing order of `a` (n values at stride a_step), or
// none when a value is NaN (which has no place in the order).
std::vector<npy_intp> sorted_events(const char* a, npy_intp a_step, npy_intp n) {
    std::vector<npy_intp> order(static_cast<std::size_t>(n));
    for (npy_intp i = 0; i < n; ++i) {
        if (std::isnan(value_at(a, a_step, i))) return {};
        order[static_cast<std::size_t>(i)] = i;
    }
    std::sort(order.begin(), order.end(),
              [&](npy_intp i, npy_intp j) { return value_at(a, a_step, i) < value_at(a, a_step, j); });
    return order;
}

// Whether neighbours in event order already show that `b` is no strictly
// monotone function of `a`: such a function maps equal values to equal ones
// and distinct to distinct, and the sign of (a1 - a0)(b1 - b0) is one for
// every pair of events. Unrelated columns are told apart within a few events,
// so only a function of a data column (or a rare coincidence) is sorted.
bool disproved_in_event_order(const char* a, npy_intp a_step, const char* b, npy_intp b_step, npy_intp n) {
    bool rising = false;
    bool falling = false;
    for (npy_intp i = 1; i < n; ++i) {
        const double a0 = value_at(a, a_step, i - 1);
        const double a1 = value_at(a, a_step, i);
        const double b0 = value_at(b, b_step, i - 1);
        const double b1 = value_at(b, b_step, i);
        if ((a0 == a1) != (b0 == b1)) return true;
        if (a0 == a1) continue;
        if ((a0 < a1) == (b0 < b1)) {
            rising = true;
        } else {
            falling = true;
        }
        if (rising && falling) return true;
    }
    return false;
}

// Whether `b` is a strictly monotone function of `a`, the events in `order`
// sorted by `a`: neighbours with equal values of `a` have equal values of
// `b`, and each rise of `a` is a rise of `b` throughout (or a fall
// throughout). Ties within a run of equal `a` make the run's `b` one value,
// so neighbours decide it for every pair.
bool monotone_function(const std::vector<npy_intp>& order, const char* a, npy_intp a_step, const char* b,
                       npy_intp b_step) {
    if (order.empty()) return false;
    bool rising = true;
    bool falling = true;
    for (std::size_t k = 1; k < order.size(); ++k) {
        const double b0 = value_at(b, b_step, order[k - 1]);
        const double b1 = value_at(b, b_step, order[k]);
        if (value_at(a, a_step, order[k - 1]) == value_at(a, a_step, order[k])) {
            if (!(b0 == b1)) return false;
            continue;
        }
        rising = rising && b0 < b1;
        falling = falling && b0 > b1;
        if (!rising && !falling) return false;
    }
    return true;
}

}  // namespace

bool refuse_data_columns(PyArrayObject* data, PyArrayObject* control, const char* consequence) {
    const npy_intp n_events = PyArray_DIM(data, 0);
    const bool one_column = PyArray_NDIM(control) == 1;
    const npy_intp n_control = one_column ? 1 : PyArray_DIM(control, 1);
    const npy_intp n_features = PyArray_DIM(data, 1);
    const npy_intp control_step = PyArray_STRIDE(control, 0);
    const npy_intp data_step = PyArray_STRIDE(data, 0);
    const auto control_column = [&](npy_intp j) {
        return PyArray_BYTES(control) + (one_column ? 0 : j * PyArray_STRIDE(control, 1));
    };
    const auto data_column = [&](npy_intp i) { return PyArray_BYTES(data) + i * PyArray_STRIDE(data, 1); };
    const auto refuse_pair = [&](npy_intp j, npy_intp i) {
        const std::string which = one_column ? "control" : "control column " + std::to_string(j);
        PyErr_Format(PyExc_ValueError,
                     "%s is identical to data column %zd: %s", which.c_str(), static_cast<Py_ssize_t>(i),
                     consequence);
        return false;
    };
    for (npy_intp j = 0; j < n_control; ++j) {
        for (npy_intp i = 0; i < n_features; ++i) {
            if (same_column(control_column(j), control_step, data_column(i), data_step, n_events)) {
                return refuse_pair(j, i);
            }
        }
    }
    // Among n events a control unrelated to a data column still falls in its
    // order with probability 2 / n!: too often for a refusal below 16 events.
    constexpr npy_intp kMonotoneMinEvents = 16;
    if (n_events < kMonotoneMinEvents) return true;
    // The data columns' orders, sorted when first needed.
    std::vector<std::optional<std::vector<npy_intp>>> orders(static_cast<std::size_t>(n_features));
    for (npy_intp j = 0; j < n_control; ++j) {
        for (npy_intp i = 0; i < n_features; ++i) {
            if (disproved_in_event_order(data_column(i), data_step, control_column(j), control_step, n_events)) {
                continue;
            }
            auto& order = orders[static_cast<std::size_t>(i)];
            if (!order) order = sorted_events(data_column(i), data_step, n_events);
            if (monotone_function(*order, data_column(i), data_step, control_column(j), control_step)) {
                return refuse_pair(j, i);
            }
        }
    }
    return true;
}


}  // namespace tessfold::py
