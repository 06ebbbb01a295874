#pragma once

#include <utility>
#include <variant>

#include "error.hpp"

namespace tessfold::fit {

// The value of a fallible engine operation: either its result or the first
// error met. Errors travel up unchanged; nothing is thrown across the engine.
template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(SPlotError error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const noexcept { return state_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }

    SPlotError& error() & { return std::get<1>(state_); }
    const SPlotError& error() const& { return std::get<1>(state_); }
    SPlotError&& error() && { return std::get<1>(std::move(state_)); }

private:
    std::variant<T, SPlotError> state_;
};

// Result of an operation that produces nothing but may fail.
struct Unit {};
using Status = Result<Unit>;
inline Status ok_status() { return Status(Unit{}); }

}  // namespace tessfold::fit

// Evaluates a Result expression; on error returns the error from the enclosing
// function, otherwise binds the value to `var`.
#define TF_CONCAT_INNER(a, b) a##b
#define TF_CONCAT(a, b) TF_CONCAT_INNER(a, b)
#define TF_TRY_IMPL(tmp, var, expr)                \
    auto tmp = (expr);                             \
    if (!tmp.ok()) return std::move(tmp).error();  \
    var = std::move(tmp).value()
#define TF_TRY(var, expr) TF_TRY_IMPL(TF_CONCAT(tf_try_, __LINE__), var, expr)
