#include "result.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "args.hpp"
#include "arrays.hpp"
#include "docs.hpp"
#include "members.hpp"
#include "once.hpp"
#include "result_type.hpp"

namespace tessfold::py {

namespace {

// Owns engine memory (a std::vector or a buffer) that an array exposes
// without copying; one heap type per kind of storage.
template <typename Storage>
struct Holder {
    PyObject_HEAD
    Storage values;
};

template <typename Storage>
void holder_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    std::destroy_at(&reinterpret_cast<Holder<Storage>*>(self)->values);
    type->tp_free(self);
    Py_DECREF(type);
}

template <typename Storage>
struct HolderType {
    static inline PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(&holder_dealloc<Storage>)},
        {0, nullptr},
    };
    // Called once per process for each storage (through a OnceObject).
    static PyObject* create(const char* name) {
        static PyType_Spec spec = {name, sizeof(Holder<Storage>), 0,
                                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
        return PyType_FromSpec(&spec);
    }
};

OnceObject vector_holder_type;
OnceObject buffer_holder_type;
PyObject* create_vector_holder_type() { return HolderType<std::vector<double>>::create("tessfold._VectorHolder"); }
PyObject* create_buffer_holder_type() {
    return HolderType<std::unique_ptr<double[]>>::create("tessfold._BufferHolder");
}

// An array of `dims` over `data`, whose base is a holder (of `type`) that
// takes `values`, the storage of `data`.
template <typename Storage>
PyObject* adopt(PyObject* type, Storage values, int ndim, npy_intp* dims, double* (*data)(Storage&)) {
    if (type == nullptr) return nullptr;
    auto* tp = reinterpret_cast<PyTypeObject*>(type);
    PyRef holder = PyRef::steal(tp->tp_alloc(tp, 0));
    if (!holder) return nullptr;
    auto* h = reinterpret_cast<Holder<Storage>*>(holder.get());
    new (&h->values) Storage(std::move(values));
    PyRef array = PyRef::steal(PyArray_SimpleNewFromData(ndim, dims, NPY_FLOAT64, data(h->values)));
    if (!array) return nullptr;
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), holder.release()) < 0) return nullptr;
    return array.release();
}

// A 1-D array whose base is a holder that owns `values`.
PyObject* adopt_vector(std::vector<double> values) {
    npy_intp dims[1] = {static_cast<npy_intp>(values.size())};
    return adopt(vector_holder_type.get(&create_vector_holder_type), std::move(values), 1, dims,
                 +[](std::vector<double>& v) {
                     static double empty_storage = 0.0;
                     return v.empty() ? &empty_storage : v.data();
                 });
}

// Everything a result holds, complete before the object is made.
struct ResultFields {
    PyRef yields;
    PyRef yield_errors;
    PyRef covariance;
    PyRef sweights;
    fit::ShapeValueMap shape_parameters;
    fit::ShapeValueMap shape_errors;
    PyRef fit_covariance;
    double minimum_nll = 0.0;
    bool success = false;
    std::string message;
    std::uint64_t objective_evaluations = 0;
    std::uint64_t gradient_evaluations = 0;
    std::uint64_t hessian_evaluations = 0;
    std::uint64_t n_components = 0;
    // The fit's convergence tolerance: the later estimates rebuild its sPlot
    // stage with the same tests. Not a property.
    double tolerance = fit::kDefaultTolerance;
    // The final Hessian (yields, then shape parameters as declared), from
    // which the covariance with parameters held is formed. Not a property.
    fit::Matrix hessian;
    // Per component, the rows its PDF describes when that is a CategoryPdf
    // (a read-only index array), else empty: the events its sWeights count.
    std::vector<PyRef> component_rows;
};

std::string format_fixed6(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    // printf rounds the exact binary value, ties to even.
    char buffer[400];
    const int n = std::snprintf(buffer, sizeof buffer, "%.6f", value);
    return std::string(buffer, static_cast<std::size_t>(n));
}

// Arrays and values only, which never refer back to a result: no part in
// cyclic garbage collection, and no pickling (module.cpp refuses it for
// every protocol).
struct SPlotResultTraits {
    using Fields = ResultFields;
    using F = ResultFields;
    static constexpr const char* kName = "tessfold.SPlotResult";
    static constexpr const char* kDoc = TESSFOLD_RESULT_DOC;
    static constexpr bool kGc = false;
    static inline PyGetSetDef getset[] = {
        member<SPlotResultTraits, &F::yields>("yields"),
        member<SPlotResultTraits, &F::yield_errors>("yield_errors"),
        member<SPlotResultTraits, &F::covariance>("covariance"),
        member<SPlotResultTraits, &F::sweights>("sweights"),
        member<SPlotResultTraits, &F::shape_parameters>("shape_parameters"),
        member<SPlotResultTraits, &F::shape_errors>("shape_errors"),
        member<SPlotResultTraits, &F::fit_covariance>("fit_covariance"),
        member<SPlotResultTraits, &F::minimum_nll>("minimum_nll"),
        member<SPlotResultTraits, &F::success>("success"),
        member<SPlotResultTraits, &F::message>("message"),
        member<SPlotResultTraits, &F::objective_evaluations>("objective_evaluations"),
        member<SPlotResultTraits, &F::gradient_evaluations>("gradient_evaluations"),
        member<SPlotResultTraits, &F::hessian_evaluations>("hessian_evaluations"),
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    static bool readable(const Fields&) { return true; }
    static PyObject* repr(const Fields& r) {
        const std::string text = "SPlotResult(yields=<" + std::to_string(r.n_components) +
                                 " components>, success=" + (r.success ? "true" : "false") +
                                 ", minimum_nll=" + format_fixed6(r.minimum_nll) + ")";
        return to_str(text);
    }
};

using SPlotResultType = ResultType<SPlotResultTraits>;

}  // namespace

PyObject* result_type() { return SPlotResultType::type(); }

namespace {

// "float32 array of shape (10, 2)": what a changed result array holds now.
std::string describe_array(PyArrayObject* array) {
    std::string text;
    PyRef dtype = PyRef::steal(PyObject_Str(reinterpret_cast<PyObject*>(PyArray_DESCR(array))));
    const char* name = dtype ? PyUnicode_AsUTF8(dtype.get()) : nullptr;
    if (name == nullptr) {
        PyErr_Clear();
        name = "?";
    }
    text = std::string(name) + " array of shape (";
    for (int i = 0; i < PyArray_NDIM(array); ++i) {
        text += (i > 0 ? ", " : "") + std::to_string(PyArray_DIM(array, i));
    }
    return text + (PyArray_NDIM(array) == 1 ? ",)" : ")");
}

// The result's arrays are ordinary writeable arrays: their dtype and shape
// may have been changed in place since the fit. Each is checked before its
// memory is read, and read through its strides.
bool check_result_array(PyObject* object, const char* field, int ndim, npy_intp columns, const char* expected) {
    auto* array = reinterpret_cast<PyArrayObject*>(object);
    const bool fits = is_float64_array(object, ndim) && PyArray_DIM(array, 0) >= 0 &&
                      (ndim == 1 ? PyArray_DIM(array, 0) == columns : PyArray_DIM(array, 1) == columns);
    if (fits) return true;
    const std::string now = describe_array(array);
    PyErr_Format(PyExc_ValueError, "the result's '%s' was changed: expected a float64 array of shape %s, got a %s",
                 field, expected, now.c_str());
    return false;
}

}  // namespace

bool read_result_point(PyObject* object, ResultPoint& out) {
    const Borrowed type(result_type());
    if (!type) return false;
    if (!SPlotResultType::is_instance(object, type.get())) {
        raise_type_mismatch(object, "SPlotResult");
        return false;
    }
    const ResultFields& r = fields_of<ResultFields>(object);
    const auto K = static_cast<npy_intp>(r.n_components);
    const std::string k_text = std::to_string(K);
    if (!check_result_array(r.yields.get(), "yields", 1, K, ("(" + k_text + ",)").c_str()) ||
        !check_result_array(r.sweights.get(), "sweights", 2, K, ("(n_events, " + k_text + ")").c_str())) {
        return false;
    }
    out.yields = copy_vector(reinterpret_cast<PyArrayObject*>(r.yields.get()));
    out.shapes = r.shape_parameters;
    out.success = r.success;
    out.message = r.message;
    out.tolerance = r.tolerance;
    auto* table = reinterpret_cast<PyArrayObject*>(r.sweights.get());
    const auto rows = static_cast<std::size_t>(PyArray_DIM(table, 0));
    const auto width = static_cast<std::size_t>(K);
    std::vector<double> values(rows * width);
    const char* base = PyArray_BYTES(table);
    for (std::size_t e = 0; e < rows; ++e) {
        for (std::size_t k = 0; k < width; ++k) {
            std::memcpy(&values[e * width + k],
                        base + static_cast<npy_intp>(e) * PyArray_STRIDE(table, 0) +
                            static_cast<npy_intp>(k) * PyArray_STRIDE(table, 1),
                        sizeof(double));
        }
    }
    out.sweights = fit::EventRows(std::move(values), width);
    return true;
}

namespace {

// The record of an SPlotResult, or nullptr with TypeError set for another object.
const ResultFields* result_fields(PyObject* object) {
    const Borrowed type(result_type());
    if (!type) return nullptr;
    if (!SPlotResultType::is_instance(object, type.get())) {
        raise_type_mismatch(object, "SPlotResult");
        return nullptr;
    }
    return &fields_of<ResultFields>(object);
}

}  // namespace

const std::vector<PyRef>* result_component_rows(PyObject* object) {
    const ResultFields* fields = result_fields(object);
    return fields == nullptr ? nullptr : &fields->component_rows;
}

const fit::Matrix* result_hessian(PyObject* object) {
    const ResultFields* fields = result_fields(object);
    return fields == nullptr ? nullptr : &fields->hessian;
}

PyObject* adopt_matrix(std::unique_ptr<double[]> values, std::size_t n_rows, std::size_t n_columns) {
    npy_intp dims[2] = {static_cast<npy_intp>(n_rows), static_cast<npy_intp>(n_columns)};
    return adopt(buffer_holder_type.get(&create_buffer_holder_type), std::move(values), 2, dims,
                 +[](std::unique_ptr<double[]>& v) { return v.get(); });
}

PyObject* matrix_to_numpy(const fit::Matrix& matrix) {
    npy_intp dims[2] = {static_cast<npy_intp>(matrix.rows()), static_cast<npy_intp>(matrix.cols())};
    PyRef array = PyRef::steal(PyArray_SimpleNew(2, dims, NPY_FLOAT64));
    if (!array) return nullptr;
    // The engine's matrices are column-major, the array C-ordered.
    auto* out = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())));
    for (Eigen::Index i = 0; i < matrix.rows(); ++i) {
        for (Eigen::Index j = 0; j < matrix.cols(); ++j) *out++ = matrix(i, j);
    }
    return array.release();
}

PyObject* matrix_to_numpy(const fit::EventRows& rows) {
    npy_intp dims[2] = {static_cast<npy_intp>(rows.size()), static_cast<npy_intp>(rows.empty() ? 0 : rows.width())};
    PyRef array = PyRef::steal(PyArray_SimpleNew(2, dims, NPY_FLOAT64));
    if (!array) return nullptr;
    const auto values = rows.values();
    std::copy(values.begin(), values.end(),
              static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get()))));
    return array.release();
}

PyObject* result_to_python(fit::SPlotOutput output, double tolerance, std::vector<PyRef> component_rows) {
    ResultFields parts;
    parts.component_rows = std::move(component_rows);
    parts.tolerance = tolerance;
    parts.covariance = PyRef::steal(matrix_to_numpy(output.covariance));
    if (!parts.covariance) return nullptr;
    parts.sweights = PyRef::steal(matrix_to_numpy(output.sweights));
    if (!parts.sweights) return nullptr;
    parts.fit_covariance = PyRef::steal(matrix_to_numpy(output.fit_covariance));
    if (!parts.fit_covariance) return nullptr;
    parts.n_components = output.yields.size();
    parts.yields = PyRef::steal(adopt_vector(std::move(output.yields)));
    if (!parts.yields) return nullptr;
    parts.yield_errors = PyRef::steal(adopt_vector(std::move(output.yield_errors)));
    if (!parts.yield_errors) return nullptr;
    parts.shape_parameters = std::move(output.shape_parameters);
    parts.shape_errors = std::move(output.shape_errors);
    parts.minimum_nll = output.minimum_nll;
    parts.success = output.success;
    parts.message = std::move(output.message);
    parts.objective_evaluations = output.objective_evaluations;
    parts.gradient_evaluations = output.gradient_evaluations;
    parts.hessian_evaluations = output.hessian_evaluations;
    parts.hessian = std::move(output.hessian);
    return SPlotResultType::make(std::move(parts));
}

}  // namespace tessfold::py
