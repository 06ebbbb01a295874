// factorisation_test: whether the discriminating shapes change with a
// control variable. The events are split by the control; every split is
// fitted on its own (its own yields and shapes), and all events once with
// the shapes shared and yields per split, through one CategoryPdf per split
// and component. The fits are the module's own splot calls, so they take,
// check and report exactly what splot does.

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "args.hpp"
#include "arrays.hpp"
#include "category_pdf.hpp"
#include "control_check.hpp"
#include "docs.hpp"
#include "errors.hpp"
#include "factorisation.hpp"
#include "format.hpp"
#include "members.hpp"
#include "once.hpp"
#include "pdf_inputs.hpp"
#include "result_type.hpp"

namespace tessfold::py {

namespace {

constexpr const char* kLikelihoodRatio = "likelihood-ratio";
constexpr const char* kWald = "wald";

struct Splits {
    std::optional<std::size_t> count = 2;
    std::vector<double> edges;
    // The count as given, for a refusal that must name it.
    PyRef given;
};

struct TestArguments {
    PyRef data;
    std::vector<PyRef> pdfs;
    PyRef control;
    std::vector<PyRef> shape_parameters;
    Splits bins;
    PyRef weights;
    std::optional<std::string> method;
    PyRef initial_yields;
    PyRef max_steps;
    PyRef tolerance;
};

constexpr const char* kBins =
    "bins must be an integer of at least 2 or a 1-D sequence of at least 3 increasing finite edges";

bool refuse_bins(PyObject* type, PyObject* given) {
    PyErr_Format(type, "%s, got %R", kBins, given);
    return false;
}

bool convert_splits(PyObject* object, Splits& out) {
    if (!PyArray_Check(object) && !PyBool_Check(object) && PyIndex_Check(object)) {
        const Py_ssize_t count = PyNumber_AsSsize_t(object, nullptr);
        if (count == -1 && PyErr_Occurred()) return false;
        if (count < 2) return refuse_bins(PyExc_ValueError, object);
        out.count = static_cast<std::size_t>(count);
        out.given = PyRef::borrow(object);
        return true;
    }
    if (PyUnicode_Check(object) || PyBytes_Check(object) || !PySequence_Check(object)) {
        return refuse_bins(PyExc_TypeError, object);
    }
    PyRef edges = PyRef::steal(PyArray_FROMANY(object, NPY_FLOAT64, 0, 0, NPY_ARRAY_CARRAY));
    if (!edges) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError)) return false;
        PyErr_Clear();
        return refuse_bins(PyExc_TypeError, object);
    }
    auto* array = reinterpret_cast<PyArrayObject*>(edges.get());
    if (PyArray_NDIM(array) != 1 || PyArray_DIM(array, 0) < 3) return refuse_bins(PyExc_ValueError, object);
    out.count.reset();
    out.edges = copy_vector(array);
    for (std::size_t b = 0; b < out.edges.size(); ++b) {
        if (!std::isfinite(out.edges[b]) || (b > 0 && !(out.edges[b] > out.edges[b - 1]))) {
            return refuse_bins(PyExc_ValueError, object);
        }
    }
    return true;
}

bool convert_method(PyObject* object, std::optional<std::string>& out) {
    if (object == Py_None) return true;
    if (PyUnicode_Check(object)) {
        const char* text = PyUnicode_AsUTF8(object);
        if (text == nullptr) return false;
        if (std::strcmp(text, kLikelihoodRatio) == 0 || std::strcmp(text, kWald) == 0) {
            out = text;
            return true;
        }
    }
    PyErr_Format(PyUnicode_Check(object) ? PyExc_ValueError : PyExc_TypeError,
                 "method must be 'likelihood-ratio', 'wald' or None, got %R", object);
    return false;
}

// 1-D, or 2-D with one column: the splits are ranges of one variable.
bool convert_control(PyObject* object, PyRef& out) {
    const bool one_column = is_float64_array(object, 2) &&
                            PyArray_DIM(reinterpret_cast<PyArrayObject*>(object), 1) == 1;
    if (!is_float64_array(object, 1) && !one_column) {
        if (PyArray_Check(object)) {
            PyRef shape = PyRef::steal(PyObject_GetAttrString(object, "shape"));
            PyRef dtype = PyRef::steal(PyObject_GetAttrString(object, "dtype"));
            if (!shape || !dtype) return false;
            PyErr_Format(PyExc_TypeError,
                         "control must be a float64 array of shape (n_events,) or (n_events, 1), "
                         "got a %S array of shape %R",
                         dtype.get(), shape.get());
            return false;
        }
        PyErr_Format(PyExc_TypeError,
                     "control must be a float64 array of shape (n_events,) or (n_events, 1), "
                     "got an object of type '%s'",
                     Py_TYPE(object)->tp_name);
        return false;
    }
    out = PyRef::borrow(object);
    return true;
}

using A = TestArguments;
constexpr ArgumentTable<A, 10> kArguments{"factorisation_test", 3, 4, {{
    parameter<A, &A::data, convert_matrix>("data"),
    parameter<A, &A::pdfs, collect_sequence>("pdfs"),
    parameter<A, &A::control, convert_control>("control"),
    parameter<A, &A::shape_parameters, convert_shape_parameters>("shape_parameters"),
    parameter<A, &A::bins, convert_splits>("bins"),
    parameter<A, &A::weights, convert_optional_column>("weights"),
    parameter<A, &A::method, convert_method>("method"),
    parameter<A, &A::initial_yields, convert_object>("initial_yields"),
    parameter<A, &A::max_steps, convert_object>("max_steps"),
    parameter<A, &A::tolerance, convert_object>("tolerance"),
}}};

struct TestFields {
    double statistic = 0.0;
    std::uint64_t ndof = 0;
    double p_value = 1.0;
    std::string method;
    PyRef edges;
    PyRef split_values;
    PyRef split_errors;
    PyRef shared_values;
    PyRef shared_errors;
    PyRef split_results;
    PyRef shared_result;
    bool success = false;
    std::string message;
};

struct TestTraits {
    using Fields = TestFields;
    static constexpr const char* kName = "tessfold.FactorisationTestResult";
    static constexpr const char* kDoc = TESSFOLD_FACTORISATION_TEST_RESULT_DOC;
    static constexpr bool kGc = true;
    static inline PyGetSetDef getset[] = {
        member<TestTraits, &Fields::statistic>("statistic"),
        member<TestTraits, &Fields::ndof>("ndof"),
        member<TestTraits, &Fields::p_value>("p_value"),
        member<TestTraits, &Fields::method>("method"),
        member<TestTraits, &Fields::edges>("edges"),
        member<TestTraits, &Fields::split_values>("split_values"),
        member<TestTraits, &Fields::split_errors>("split_errors"),
        member<TestTraits, &Fields::shared_values>("shared_values"),
        member<TestTraits, &Fields::shared_errors>("shared_errors"),
        member<TestTraits, &Fields::split_results>("split_results"),
        member<TestTraits, &Fields::shared_result>("shared_result"),
        member<TestTraits, &Fields::success>("success"),
        member<TestTraits, &Fields::message>("message"),
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    static PyObject* repr(const Fields& f) {
        PyRef statistic = PyRef::steal(PyFloat_FromDouble(f.statistic));
        PyRef p_value = PyRef::steal(PyFloat_FromDouble(f.p_value));
        if (!statistic || !p_value) return nullptr;
        return PyUnicode_FromFormat("FactorisationTestResult(method='%s', statistic=%R, ndof=%llu, p_value=%R, success=%s)",
                                    f.method.c_str(), statistic.get(), static_cast<unsigned long long>(f.ndof),
                                    p_value.get(), f.success ? "True" : "False");
    }
    static bool readable(const Fields&) { return true; }
    template <typename Visit>
    static int for_each_object(Fields& f, Visit visit) {
        for (PyRef* object : {&f.edges, &f.split_values, &f.split_errors, &f.shared_values, &f.shared_errors,
                              &f.split_results, &f.shared_result}) {
            if (!*object) continue;
            if (const int status = visit(*object)) return status;
        }
        return 0;
    }
};

using TestResult = ResultType<TestTraits>;

// A caller's PDF as every fit of the test calls it: the call passed on
// unchanged, except that an exception that is not an Exception
// (KeyboardInterrupt, SystemExit) is also kept in `raised`, a list the
// wrappers of one test share. splot reports whatever a PDF raises during its
// fit as a PDF evaluation failure; the test raises the kept exception instead,
// so a Ctrl-C ends the test as KeyboardInterrupt. Attributes the wrapper
// lacks (the PDF's declaration) are the PDF's own.
struct GuardedPdf {
    PyObject_HEAD
    PyObject* pdf;
    PyObject* raised;
};

GuardedPdf* as_guarded(PyObject* self) { return reinterpret_cast<GuardedPdf*>(self); }

PyObject* guarded_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* values = PyObject_Call(as_guarded(self)->pdf, args, kwargs);
    if (values != nullptr) return values;
    PyObject* raised = PyErr_GetRaisedException();
    if (raised != nullptr && !PyErr_GivenExceptionMatches(raised, PyExc_Exception)) {
        // Failing to keep it leaves the fit's own report.
        if (PyList_Append(as_guarded(self)->raised, raised) < 0) PyErr_Clear();
    }
    PyErr_SetRaisedException(raised);
    return nullptr;
}

PyObject* guarded_getattr(PyObject* self, PyObject* name) {
    PyObject* own = PyObject_GenericGetAttr(self, name);
    if (own != nullptr || !PyErr_ExceptionMatches(PyExc_AttributeError)) return own;
    PyErr_Clear();
    return PyObject_GetAttr(as_guarded(self)->pdf, name);
}

PyObject* guarded_repr(PyObject* self) { return PyObject_Repr(as_guarded(self)->pdf); }

int guarded_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(as_guarded(self)->pdf);
    Py_VISIT(as_guarded(self)->raised);
    return 0;
}

int guarded_clear(PyObject* self) {
    Py_CLEAR(as_guarded(self)->pdf);
    Py_CLEAR(as_guarded(self)->raised);
    return 0;
}

void guarded_dealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    guarded_clear(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyObject* create_guarded_type() {
    static PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(&guarded_dealloc)},
        {Py_tp_call, reinterpret_cast<void*>(&guarded_call)},
        {Py_tp_getattro, reinterpret_cast<void*>(&guarded_getattr)},
        {Py_tp_repr, reinterpret_cast<void*>(&guarded_repr)},
        {Py_tp_traverse, reinterpret_cast<void*>(&guarded_traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(&guarded_clear)},
        {0, nullptr},
    };
    static PyType_Spec spec = {
        "tessfold._GuardedPdf", sizeof(GuardedPdf), 0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_HAVE_GC, slots};
    return PyType_FromSpec(&spec);
}

OnceObject guarded_pdf_type;

// `pdf` wrapped, or `pdf` itself when it is not callable (splot names it then).
PyObject* guard_pdf(PyObject* pdf, PyObject* raised) {
    if (!PyCallable_Check(pdf)) return Py_NewRef(pdf);
    auto* type = reinterpret_cast<PyTypeObject*>(guarded_pdf_type.get(&create_guarded_type));
    if (type == nullptr) return nullptr;
    auto* object = PyObject_GC_New(GuardedPdf, type);
    if (object == nullptr) return nullptr;
    object->pdf = Py_NewRef(pdf);
    object->raised = Py_NewRef(raised);
    PyObject_GC_Track(reinterpret_cast<PyObject*>(object));
    return reinterpret_cast<PyObject*>(object);
}

// After a failed fit: the exception a PDF raised that is not an Exception,
// in place of the fit's report of it. Returns whether there was one.
bool raise_kept(PyObject* raised) {
    if (PyList_GET_SIZE(raised) == 0) return false;
    PyErr_SetRaisedException(Py_NewRef(PyList_GET_ITEM(raised, 0)));
    return true;
}

// Adds `text` as a note to the exception being raised.
void add_note(const std::string& text) {
    PyObject* raised = PyErr_GetRaisedException();
    if (raised == nullptr) return;
    PyRef note = PyRef::steal(PyObject_CallMethod(raised, "add_note", "s", text.c_str()));
    if (!note) PyErr_Clear();
    PyErr_SetRaisedException(raised);
}

PyObject* intp_array(const std::vector<npy_intp>& values) {
    npy_intp dims[1] = {static_cast<npy_intp>(values.size())};
    PyObject* array = PyArray_SimpleNew(1, dims, NPY_INTP);
    if (array != nullptr && !values.empty()) {
        std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)), values.data(),
                    values.size() * sizeof(npy_intp));
    }
    return array;
}

PyObject* float_array(const std::vector<double>& values) {
    npy_intp dims[1] = {static_cast<npy_intp>(values.size())};
    PyObject* array = PyArray_SimpleNew(1, dims, NPY_FLOAT64);
    if (array != nullptr && !values.empty()) {
        std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)), values.data(),
                    values.size() * sizeof(double));
    }
    return array;
}

PyObject* float_list(const std::vector<double>& values) {
    PyRef list = PyRef::steal(PyList_New(0));
    if (!list) return nullptr;
    for (double v : values) {
        PyRef item = PyRef::steal(PyFloat_FromDouble(v));
        if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
    }
    return list.release();
}

// What one fit hands the test.
struct FitSummary {
    PyRef result;
    PyRef values;
    PyRef errors;
    double minimum_nll = 0.0;
    bool success = false;
    std::string message;
    // A yield or shape parameter the fit left at a bound, or empty.
    std::string at_bound;
};

bool summarise(PyRef result, FitSummary& out) {
    out.result = std::move(result);
    PyObject* r = out.result.get();
    out.values = PyRef::steal(PyObject_GetAttrString(r, "shape_parameters"));
    out.errors = PyRef::steal(PyObject_GetAttrString(r, "shape_errors"));
    PyRef nll = PyRef::steal(PyObject_GetAttrString(r, "minimum_nll"));
    PyRef success = PyRef::steal(PyObject_GetAttrString(r, "success"));
    PyRef message = PyRef::steal(PyObject_GetAttrString(r, "message"));
    if (!out.values || !out.errors || !nll || !success || !message) return false;
    out.minimum_nll = PyFloat_AsDouble(nll.get());
    out.success = PyObject_IsTrue(success.get()) == 1;
    const char* text = PyUnicode_AsUTF8(message.get());
    if (text == nullptr) return false;
    out.message = text;
    return !PyErr_Occurred();
}

// The keywords of every splot call: the caller's, with the split's weights
// and starting yields.
PyObject* fit_keywords(const TestArguments& arguments, PyObject* shape_list, PyObject* weights, PyObject* yields) {
    PyRef kwargs = PyRef::steal(PyDict_New());
    if (!kwargs) return nullptr;
    if (PyDict_SetItemString(kwargs.get(), "shape_parameters", shape_list) < 0) return nullptr;
    if (weights != nullptr && PyDict_SetItemString(kwargs.get(), "weights", weights) < 0) return nullptr;
    if (yields != nullptr && PyDict_SetItemString(kwargs.get(), "initial_yields", yields) < 0) return nullptr;
    if (arguments.max_steps && PyDict_SetItemString(kwargs.get(), "max_steps", arguments.max_steps.get()) < 0) {
        return nullptr;
    }
    if (arguments.tolerance && PyDict_SetItemString(kwargs.get(), "tolerance", arguments.tolerance.get()) < 0) {
        return nullptr;
    }
    return kwargs.release();
}

// The value of each shape parameter in declaration order, from a dict by name.
bool ordered_values(PyObject* dict, const std::vector<fit::ShapeParameter>& parameters, Eigen::VectorXd& out) {
    out.resize(static_cast<Eigen::Index>(parameters.size()));
    for (std::size_t k = 0; k < parameters.size(); ++k) {
        PyObject* value = PyDict_GetItemString(dict, parameters[k].name.c_str());
        if (value == nullptr) {
            PyErr_Format(PyExc_RuntimeError, "the fit returned no value for '%s'", parameters[k].name.c_str());
            return false;
        }
        out[static_cast<Eigen::Index>(k)] = PyFloat_AsDouble(value);
        if (PyErr_Occurred()) return false;
    }
    return true;
}

// Which yield or shape parameter of the fit ended at a bound (the first),
// or an empty text: the chi-square distribution of the statistics needs
// every parameter inside its bounds.
bool find_bound(const std::vector<fit::ShapeParameter>& parameters, FitSummary& summary) {
    PyRef yields = PyRef::steal(PyObject_GetAttrString(summary.result.get(), "yields"));
    if (!yields) return false;
    if (!is_float64_array(yields.get(), 1)) {
        PyErr_SetString(PyExc_RuntimeError, "the fit returned yields that are not a float64 vector");
        return false;
    }
    const std::vector<double> values = copy_vector(reinterpret_cast<PyArrayObject*>(yields.get()));
    for (std::size_t j = 0; j < values.size(); ++j) {
        if (values[j] <= fit::kEpsilon) {
            summary.at_bound = "yield " + std::to_string(j) +
                           " at its lower bound: too few events of that component for the chi-square "
                           "distribution to hold";
            return true;
        }
    }
    Eigen::VectorXd shapes;
    if (!ordered_values(summary.values.get(), parameters, shapes)) return false;
    for (std::size_t k = 0; k < parameters.size(); ++k) {
        const double v = shapes[static_cast<Eigen::Index>(k)];
        if (v <= parameters[k].lower || v >= parameters[k].upper) {
            summary.at_bound = "shape parameter " + fit::quote_name(parameters[k].name) + " at its " +
                           (v <= parameters[k].lower ? "lower" : "upper") +
                           " bound: the chi-square distribution does not hold there";
            return true;
        }
    }
    return true;
}

// The shape block (rows and columns K.. of yields-then-shapes order) of a
// covariance array.
bool shape_block(PyObject* covariance, std::size_t n_yields, std::size_t n_shapes, fit::Matrix& out) {
    auto* array = reinterpret_cast<PyArrayObject*>(covariance);
    const auto n = static_cast<npy_intp>(n_yields + n_shapes);
    if (!is_float64_array(covariance, 2) || PyArray_DIM(array, 0) != n || PyArray_DIM(array, 1) != n) {
        PyErr_SetString(PyExc_RuntimeError, "asymptotic_covariance returned a matrix of another shape");
        return false;
    }
    out.resize(static_cast<Eigen::Index>(n_shapes), static_cast<Eigen::Index>(n_shapes));
    for (std::size_t i = 0; i < n_shapes; ++i) {
        for (std::size_t k = 0; k < n_shapes; ++k) {
            double value = 0.0;
            std::memcpy(&value, PyArray_GETPTR2(array, n_yields + i, n_yields + k), sizeof value);
            out(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(k)) = value;
        }
    }
    return true;
}

// Appended piece by piece: GCC 12 warns (-Wrestrict) on the chain of operator+.
std::string range_text(const std::vector<double>& edges, std::size_t c) {
    const bool last = c + 2 == edges.size();
    std::string text = "[";
    text += float_repr(edges[c]);
    text += ", ";
    text += float_repr(edges[c + 1]);
    text += last ? "]" : ")";
    return text;
}

// The events of each split, in event order, and the sum of their weights.
struct SplitEvents {
    std::vector<std::vector<npy_intp>> events;
    std::vector<double> weight_sums;
    std::vector<npy_intp> in_range;
};

SplitEvents group_events(const std::vector<std::size_t>& split, std::size_t n_splits,
                         const std::vector<double>& weights) {
    SplitEvents out;
    out.events.resize(n_splits);
    out.weight_sums.assign(n_splits, 0.0);
    for (std::size_t e = 0; e < split.size(); ++e) {
        if (split[e] == fit::kNoSplit) continue;
        out.events[split[e]].push_back(static_cast<npy_intp>(e));
        out.weight_sums[split[e]] += weights.empty() ? 1.0 : weights[e];
        out.in_range.push_back(static_cast<npy_intp>(e));
    }
    return out;
}

// The values of a 1-D control, or of the one column of a 2-D control.
std::vector<double> column_values(PyArrayObject* control) {
    std::vector<double> values(static_cast<std::size_t>(PyArray_DIM(control, 0)));
    const npy_intp step = PyArray_STRIDE(control, 0);
    for (std::size_t i = 0; i < values.size(); ++i) {
        std::memcpy(&values[i], PyArray_BYTES(control) + static_cast<npy_intp>(i) * step, sizeof(double));
    }
    return values;
}

PyObject* pdf_list(const std::vector<PyRef>& pdfs) {
    PyRef list = PyRef::steal(PyList_New(0));
    if (!list) return nullptr;
    for (const PyRef& pdf : pdfs) {
        if (PyList_Append(list.get(), pdf.get()) < 0) return nullptr;
    }
    return list.release();
}

// The checked arguments and the splits they make.
struct Plan {
    std::vector<fit::ShapeParameter> parameters;
    std::vector<double> weights;
    std::string method;
    std::optional<std::vector<double>> given_yields;
    std::vector<double> edges;
    std::vector<std::size_t> assignment;
    SplitEvents groups;
    double total_weight = 0.0;
    std::size_t n_splits() const { return edges.size() - 1; }
};

// The shape parameters (at least one), the control (as many events, not of
// the data), the weights, the method and the starting yields.
bool check_arguments(const TestArguments& arguments, Plan& plan) {
    auto* data = reinterpret_cast<PyArrayObject*>(arguments.data.get());
    if (!check_data_and_pdfs(data, arguments.pdfs.size())) return false;
    const npy_intp n_events = PyArray_DIM(data, 0);
    if (!engine_shape_parameters(arguments.shape_parameters, plan.parameters)) return false;
    if (plan.parameters.empty()) {
        PyErr_SetString(PyExc_ValueError,
                        "no shape parameter is floated: the test compares the splits' fitted shapes, so "
                        "shape_parameters must hold at least one");
        return false;
    }
    auto* control = reinterpret_cast<PyArrayObject*>(arguments.control.get());
    if (PyArray_DIM(control, 0) != n_events) {
        PyErr_Format(PyExc_ValueError, "control has %zd events, expected %zd",
                     static_cast<Py_ssize_t>(PyArray_DIM(control, 0)), static_cast<Py_ssize_t>(n_events));
        return false;
    }
    if (!refuse_data_columns(data, control,
                             "the fit discriminates on it, so its independence of the discriminating variables "
                             "cannot be tested")) {
        return false;
    }
    if (arguments.weights) {
        // Read whatever the strides; every fit is given a contiguous copy.
        plan.weights = copy_vector(reinterpret_cast<PyArrayObject*>(arguments.weights.get()));
        if (plan.weights.size() != static_cast<std::size_t>(n_events)) {
            PyErr_Format(PyExc_ValueError, "weights has length %zu, expected %zd", plan.weights.size(),
                         static_cast<Py_ssize_t>(n_events));
            return false;
        }
        for (std::size_t e = 0; e < plan.weights.size(); ++e) {
            if (std::isfinite(plan.weights[e])) continue;
            PyErr_Format(PyExc_ValueError, "weights must be finite, got %s at event %zu",
                         float_repr(plan.weights[e]).c_str(), e);
            return false;
        }
    }
    plan.method = arguments.method.value_or(plan.weights.empty() ? kLikelihoodRatio : kWald);
    if (plan.method == kLikelihoodRatio && !plan.weights.empty()) {
        PyErr_SetString(PyExc_ValueError,
                        "method='likelihood-ratio' needs unit weights: with event weights the likelihood ratio is "
                        "not chi-square distributed; use method='wald'");
        return false;
    }
    if (arguments.initial_yields && arguments.initial_yields.get() != Py_None) {
        if (!convert_floats(arguments.initial_yields.get(), plan.given_yields.emplace())) {
            add_processing_note("initial_yields");
            return false;
        }
        if (plan.given_yields->size() != arguments.pdfs.size()) {
            PyErr_Format(PyExc_ValueError, "initial_yields has length %zu, expected %zu", plan.given_yields->size(),
                         arguments.pdfs.size());
            return false;
        }
    }
    return true;
}

// The edges, each event's split, and a refusal of a split without events.
bool make_splits(const TestArguments& arguments, Plan& plan) {
    const std::vector<double> control = column_values(reinterpret_cast<PyArrayObject*>(arguments.control.get()));
    for (std::size_t e = 0; e < control.size(); ++e) {
        if (!std::isfinite(control[e])) {
            PyErr_Format(PyExc_ValueError, "control must be finite, got %s at event %zu", float_repr(control[e]).c_str(),
                         e);
            return false;
        }
    }
    plan.edges = arguments.bins.edges;
    if (arguments.bins.count && *arguments.bins.count > control.size()) {
        PyErr_Format(PyExc_ValueError, "bins must be at most the number of events, %zu, as a number of splits, got %R",
                     control.size(), arguments.bins.given.get());
        return false;
    }
    if (arguments.bins.count) {
        auto made = fit::equal_weight_edges(control, plan.weights, *arguments.bins.count);
        if (!made) {
            raise_engine_error(made.error());
            return false;
        }
        plan.edges = std::move(made).value();
    }
    plan.assignment = fit::assign_splits(control, plan.edges);
    plan.groups = group_events(plan.assignment, plan.n_splits(), plan.weights);
    for (std::size_t c = 0; c < plan.n_splits(); ++c) {
        if (plan.groups.events[c].empty()) {
            PyErr_Format(PyExc_ValueError, "split %zu of %zu, control in %s, holds no events: choose other bins", c,
                         plan.n_splits(), range_text(plan.edges, c).c_str());
            return false;
        }
    }
    // A split's yields start at its summed weight, and a fit of events whose
    // weights are all zero has nothing to fit.
    for (std::size_t c = 0; c < plan.n_splits() && !plan.weights.empty(); ++c) {
        const bool all_zero = std::all_of(plan.groups.events[c].begin(), plan.groups.events[c].end(),
                                          [&](npy_intp e) { return plan.weights[static_cast<std::size_t>(e)] == 0.0; });
        if (all_zero) {
            PyErr_Format(PyExc_ValueError,
                         "split %zu of %zu, control in %s, holds only events of weight zero: choose other bins", c,
                         plan.n_splits(), range_text(plan.edges, c).c_str());
            return false;
        }
        if (!(plan.groups.weight_sums[c] > 0.0)) {
            PyErr_Format(PyExc_ValueError,
                         "weights sum to %s in split %zu of %zu, control in %s: the yields of every split need a "
                         "positive summed weight",
                         float_repr(plan.groups.weight_sums[c]).c_str(), c, plan.n_splits(),
                         range_text(plan.edges, c).c_str());
            return false;
        }
    }
    for (double w : plan.groups.weight_sums) plan.total_weight += w;
    return true;
}

// The objects every fit is given: the PDF and shape-parameter lists.
struct FitInputs {
    PyRef pdfs;
    PyRef shapes;
};

// Rows `index` of the data, or all rows, as a new array: every fit works on
// its own copy, so a PDF that writes into its input changes neither the
// caller's array nor another fit's rows.
PyObject* take_rows(PyObject* array, const std::vector<npy_intp>* index) {
    if (index == nullptr) return PyArray_NewCopy(reinterpret_cast<PyArrayObject*>(array), NPY_CORDER);
    PyRef rows = PyRef::steal(intp_array(*index));
    if (!rows) return nullptr;
    return PyObject_GetItem(array, rows.get());
}

// The weights of events `index` (all for none) as a new contiguous array,
// or nullptr without an error for unit weights.
PyObject* take_weights(const Plan& plan, const std::vector<npy_intp>* index) {
    if (plan.weights.empty()) return nullptr;
    if (index == nullptr) return float_array(plan.weights);
    std::vector<double> picked;
    picked.reserve(index->size());
    for (npy_intp e : *index) picked.push_back(plan.weights[static_cast<std::size_t>(e)]);
    return float_array(picked);
}

// Split c's own copies of its rows and weights (no weights for unit weights).
bool split_rows(const TestArguments& arguments, const Plan& plan, std::size_t c, PyRef& data, PyRef& weights) {
    const std::vector<npy_intp>& events = plan.groups.events[c];
    data = PyRef::steal(take_rows(arguments.data.get(), &events));
    if (!data) return false;
    weights = PyRef::steal(take_weights(plan, &events));
    return weights || !PyErr_Occurred();
}

// One split's fit, and for the Wald statistic its shapes' sandwich covariance.
struct SplitFit {
    FitSummary summary;
    Eigen::VectorXd shapes;
    fit::Matrix covariance;
};

bool shape_covariance(const TestArguments& arguments, const Plan& plan, const FitInputs& inputs, std::size_t c,
                      SplitFit& out) {
    PyRef data;
    PyRef weights;
    if (!split_rows(arguments, plan, c, data, weights)) return false;
    PyRef args = PyRef::steal(PyTuple_Pack(3, data.get(), inputs.pdfs.get(), out.summary.result.get()));
    PyRef kwargs = PyRef::steal(PyDict_New());
    if (!args || !kwargs || PyDict_SetItemString(kwargs.get(), "shape_parameters", inputs.shapes.get()) < 0) {
        return false;
    }
    if (weights && PyDict_SetItemString(kwargs.get(), "weights", weights.get()) < 0) return false;
    // An unconverged split is used as it is; its warning says so, and the
    // test's success and message say so again.
    if (!out.summary.success && PyDict_SetItemString(kwargs.get(), "allow_unconverged", Py_True) < 0) return false;
    PyRef covariance = PyRef::steal(asymptotic_covariance_entry(args.get(), kwargs.get()));
    if (!covariance) return false;
    return shape_block(covariance.get(), arguments.pdfs.size(), plan.parameters.size(), out.covariance);
}

// The shared fit's starting yields, split-major: the caller's scaled by each
// split's share of the summed weight, or splot's default for each split
// (its summed weight over the number of components).
std::vector<double> starting_yields(const Plan& plan, std::size_t n_pdfs) {
    std::vector<double> yields;
    for (std::size_t c = 0; c < plan.n_splits(); ++c) {
        const double weight = plan.groups.weight_sums[c];
        if (plan.given_yields) {
            const double share = plan.total_weight == 0.0 ? 0.0 : weight / plan.total_weight;
            for (double y : *plan.given_yields) yields.push_back(y * share);
        } else {
            yields.insert(yields.end(), n_pdfs, weight / static_cast<double>(n_pdfs));
        }
    }
    return yields;
}

// The shape parameters again, each starting at the shared fit's value.
PyObject* shapes_from(const std::vector<fit::ShapeParameter>& parameters, const FitSummary& shared) {
    Eigen::VectorXd values;
    if (!ordered_values(shared.values.get(), parameters, values)) return nullptr;
    PyObject* type = shape_parameter_type();
    if (type == nullptr) return nullptr;
    PyRef list = PyRef::steal(PyList_New(0));
    if (!list) return nullptr;
    for (std::size_t k = 0; k < parameters.size(); ++k) {
        const fit::ShapeParameter& p = parameters[k];
        PyRef item = PyRef::steal(PyObject_CallFunction(type, "sddd", p.name.c_str(), values[static_cast<Eigen::Index>(k)],
                                                        p.lower, p.upper));
        if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
    }
    return list.release();
}

// Fits split c on its own events from the shared fit's point (its yields of
// the split, the shapes in `inputs`): the shared point is a point of the
// split fits' model, so their minima lie at or below it and the likelihood
// ratio is not negative beyond rounding.
bool fit_split(const TestArguments& arguments, const Plan& plan, const FitInputs& inputs, std::size_t c,
               const std::vector<double>& shared_yields, const std::vector<std::string>& unconstrained,
               SplitFit& out) {
    PyRef data;
    PyRef weights;
    if (!split_rows(arguments, plan, c, data, weights)) return false;
    const std::size_t n_pdfs = arguments.pdfs.size();
    const auto first = shared_yields.begin() + static_cast<std::ptrdiff_t>(c * n_pdfs);
    PyRef yield_list = PyRef::steal(float_list(std::vector<double>(first, first + static_cast<std::ptrdiff_t>(n_pdfs))));
    if (!yield_list) return false;
    PyRef args = PyRef::steal(PyTuple_Pack(2, data.get(), inputs.pdfs.get()));
    PyRef kwargs = PyRef::steal(fit_keywords(arguments, inputs.shapes.get(), weights.get(), yield_list.get()));
    if (!args || !kwargs) return false;
    PyRef result = PyRef::steal(splot_entry(args.get(), kwargs.get()));
    if (!result || !summarise(std::move(result), out.summary)) return false;
    if (!ordered_values(out.summary.values.get(), plan.parameters, out.shapes)) return false;
    if (!find_bound(plan.parameters, out.summary)) return false;
    // A shape the shared fit constrains and this split does not (error 0):
    // its direction adds nothing here, so the chi-square distribution fails.
    Eigen::VectorXd errors;
    if (!ordered_values(out.summary.errors.get(), plan.parameters, errors)) return false;
    for (std::size_t k = 0; k < plan.parameters.size(); ++k) {
        const std::string& name = plan.parameters[k].name;
        if (errors[static_cast<Eigen::Index>(k)] != 0.0 ||
            std::find(unconstrained.begin(), unconstrained.end(), name) != unconstrained.end()) {
            continue;
        }
        const std::string what = "shape parameter " + fit::quote_name(name) +
                                 " unconstrained (error 0, while the shared fit constrains it)";
        if (plan.method == kWald) {
            const std::string text = "the fit of split " + std::to_string(c) + " leaves " + what +
                                     ": the Wald statistic needs its covariance in every split; choose other bins";
            PyErr_SetString(PyExc_ValueError, text.c_str());
            return false;
        }
        if (out.summary.at_bound.empty()) out.summary.at_bound = what + ": the chi-square distribution does not hold";
        break;
    }
    return plan.method != kWald || shape_covariance(arguments, plan, inputs, c, out);
}

// One CategoryPdf per split and component, split-major, over the events in
// range, each over its split's own PDFs (`guarded[c]`).
PyObject* split_pdfs(const std::vector<std::vector<PyRef>>& guarded, const Plan& plan) {
    PyRef pdfs = PyRef::steal(PyList_New(0));
    if (!pdfs) return nullptr;
    const std::vector<npy_intp>& in_range = plan.groups.in_range;
    for (std::size_t c = 0; c < plan.n_splits(); ++c) {
        std::vector<double> mask(in_range.size());
        for (std::size_t k = 0; k < mask.size(); ++k) {
            mask[k] = plan.assignment[static_cast<std::size_t>(in_range[k])] == c ? 1.0 : 0.0;
        }
        PyRef mask_array = PyRef::steal(float_array(mask));
        PyRef label = PyRef::steal(PyLong_FromSize_t(c));
        if (!mask_array || !label) return nullptr;
        for (const PyRef& pdf : guarded[c]) {
            PyRef item = PyRef::steal(make_category_pdf(pdf.get(), mask_array.get(), label.get()));
            if (!item || PyList_Append(pdfs.get(), item.get()) < 0) return nullptr;
        }
    }
    return pdfs.release();
}

// The shared fit: the events in range, shapes shared, yields per split,
// starting from the splits' starting yields.
bool fit_shared(const TestArguments& arguments, const Plan& plan, const FitInputs& inputs,
                const std::vector<std::vector<PyRef>>& guarded, const std::vector<double>& shared_yields,
                FitSummary& out) {
    const bool all_in_range = plan.groups.in_range.size() == plan.assignment.size();
    const std::vector<npy_intp>* rows = all_in_range ? nullptr : &plan.groups.in_range;
    PyRef data = PyRef::steal(take_rows(arguments.data.get(), rows));
    if (!data) return false;
    PyRef weights = PyRef::steal(take_weights(plan, rows));
    if (!weights && PyErr_Occurred()) return false;
    PyRef pdfs = PyRef::steal(split_pdfs(guarded, plan));
    PyRef yields = PyRef::steal(float_list(shared_yields));
    if (!pdfs || !yields) return false;
    PyRef args = PyRef::steal(PyTuple_Pack(2, data.get(), pdfs.get()));
    PyRef kwargs = PyRef::steal(fit_keywords(arguments, inputs.shapes.get(), weights.get(), yields.get()));
    if (!args || !kwargs) return false;
    PyRef result = PyRef::steal(splot_entry(args.get(), kwargs.get()));
    return result && summarise(std::move(result), out) && find_bound(plan.parameters, out);
}

// The statistic of the method, its degrees of freedom and p-value. A shape
// parameter in `unconstrained` counts in no degree of freedom: the
// likelihood is flat along it in the shared fit, hence in every split fit.
bool test_statistic(const Plan& plan, const std::vector<SplitFit>& splits, const FitSummary& shared,
                    std::size_t unconstrained, TestFields& fields) {
    fields.method = plan.method;
    fields.ndof = static_cast<std::uint64_t>((plan.parameters.size() - unconstrained) * (plan.n_splits() - 1));
    if (plan.method == kWald) {
        std::vector<Eigen::VectorXd> values;
        std::vector<fit::Matrix> covariances;
        for (const SplitFit& split : splits) {
            values.push_back(split.shapes);
            covariances.push_back(split.covariance);
        }
        auto statistic = fit::wald_homogeneity(values, covariances);
        if (!statistic) {
            raise_engine_error(statistic.error());
            return false;
        }
        fields.statistic = statistic.value();
    } else {
        double split_sum = 0.0;
        for (const SplitFit& split : splits) split_sum += split.summary.minimum_nll;
        // Below zero only within the fits' tolerance.
        fields.statistic = std::max(0.0, 2.0 * (shared.minimum_nll - split_sum));
    }
    fields.p_value = fit::chi_square_survival(fields.statistic, fields.ndof);
    return true;
}

// The fits' values, errors and results; success when every fit converged,
// the message naming the first that did not.
bool collect_fits(const Plan& plan, std::vector<SplitFit>& splits, FitSummary& shared, TestFields& fields) {
    fields.edges = PyRef::steal(float_array(plan.edges));
    fields.split_values = PyRef::steal(PyList_New(0));
    fields.split_errors = PyRef::steal(PyList_New(0));
    fields.split_results = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(splits.size())));
    if (!fields.edges || !fields.split_values || !fields.split_errors || !fields.split_results) return false;
    fields.success = shared.success;
    for (std::size_t c = 0; c < splits.size(); ++c) {
        const FitSummary& split = splits[c].summary;
        if (PyList_Append(fields.split_values.get(), split.values.get()) < 0 ||
            PyList_Append(fields.split_errors.get(), split.errors.get()) < 0) {
            return false;
        }
        PyTuple_SET_ITEM(fields.split_results.get(), static_cast<Py_ssize_t>(c), Py_NewRef(split.result.get()));
        const std::string which = "the fit of split " + std::to_string(c);
        if (!split.success && fields.message.empty()) fields.message = which + " did not converge: " + split.message;
        if (!split.at_bound.empty() && fields.message.empty()) fields.message = which + " ended with " + split.at_bound;
        fields.success = fields.success && split.success && split.at_bound.empty();
    }
    if (!shared.success && fields.message.empty()) {
        fields.message = "the shared fit did not converge: " + shared.message;
    }
    if (!shared.at_bound.empty() && fields.message.empty()) fields.message = "the shared fit ended with " + shared.at_bound;
    fields.success = fields.success && shared.at_bound.empty();
    if (fields.message.empty()) fields.message = "all " + std::to_string(splits.size() + 1) + " fits converged";
    fields.shared_values = std::move(shared.values);
    fields.shared_errors = std::move(shared.errors);
    fields.shared_result = std::move(shared.result);
    return true;
}

// The shape parameters whose error the shared fit gives as zero: a direction
// of zero curvature, which no PDF reads.
bool unconstrained_parameters(const Plan& plan, const FitSummary& shared, std::vector<std::string>& out) {
    Eigen::VectorXd errors;
    if (!ordered_values(shared.errors.get(), plan.parameters, errors)) return false;
    for (std::size_t k = 0; k < plan.parameters.size(); ++k) {
        if (errors[static_cast<Eigen::Index>(k)] == 0.0) out.push_back(plan.parameters[k].name);
    }
    return true;
}

std::string quoted_names(const std::vector<std::string>& names) {
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        text += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + fit::quote_name(names[i]);
    }
    return text;
}

// The number after the first "{word} " in `text`, if any.
std::optional<std::size_t> number_after(const std::string& text, const std::string& word) {
    const std::string key = word + " ";
    for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
        if (at > 0 && std::isalnum(static_cast<unsigned char>(text[at - 1]))) continue;
        std::size_t end = at + key.size();
        std::size_t value = 0;
        bool digits = false;
        for (; end < text.size() && text[end] >= '0' && text[end] <= '9'; ++end) {
            value = value * 10 + static_cast<std::size_t>(text[end] - '0');
            digits = true;
        }
        if (digits) return value;
    }
    return std::nullopt;
}

// The fits number their events as their own rows: the shared fit's are the
// events within the edges, split c's those of split c; the shared fit also
// numbers its PDFs split-major (split c's PDF j is PDF c K + j). A note on
// the raised exception names the caller's PDF and event its message means;
// `split` is the split fit's, or kNoSplit for the shared fit.
void add_numbering_note(const Plan& plan, std::size_t n_pdfs, std::size_t split) {
    const bool shared = split == fit::kNoSplit;
    const std::vector<npy_intp>& rows = shared ? plan.groups.in_range : plan.groups.events[split];
    const std::string fit_name = shared ? "the shared fit" : "the fit of split " + std::to_string(split);
    PyObject* raised = PyErr_GetRaisedException();
    if (raised == nullptr) return;
    PyRef text = PyRef::steal(PyObject_Str(raised));
    const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
    std::string note;
    if (utf8 != nullptr) {
        const std::string message = utf8;
        const auto pdf = number_after(message, "PDF");
        if (shared && pdf && *pdf < n_pdfs * plan.n_splits()) {
            note = fit_name + "'s PDF " + std::to_string(*pdf) + " is pdfs[" + std::to_string(*pdf % n_pdfs) +
                   "] in split " + std::to_string(*pdf / n_pdfs) + " (control in " +
                   range_text(plan.edges, *pdf / n_pdfs) + ")";
        }
        const auto event = number_after(message, "event");
        if (event && *event < rows.size()) {
            note += (note.empty() ? fit_name + "'s event " : "; its event ") + std::to_string(*event) + " is event " +
                    std::to_string(rows[*event]) + " of data";
        }
    }
    PyErr_Clear();
    PyErr_SetRaisedException(raised);
    if (!note.empty()) add_note(note);
}

// Whether the pending exception is an Exception: an interruption gets no note.
bool pending_is_exception() { return PyErr_ExceptionMatches(PyExc_Exception) != 0; }

PyObject* run_factorisation_test(PyObject* args, PyObject* kwargs) {
    TestArguments arguments;
    if (!parse_arguments(kArguments, args, kwargs, arguments)) return nullptr;
    Plan plan;
    if (!check_arguments(arguments, plan) || !make_splits(arguments, plan)) return nullptr;
    PyRef raised = PyRef::steal(PyList_New(0));
    if (!raised) return nullptr;
    // Each split's PDFs: a category PDF on the split's events (it sees the
    // categories of the rows it is given), each PDF guarded.
    const std::size_t n_splits = plan.n_splits();
    std::vector<std::vector<PyRef>> guarded(n_splits);
    std::vector<PyRef> split_lists;
    for (std::size_t c = 0; c < n_splits; ++c) {
        for (const PyRef& pdf : arguments.pdfs) {
            PyRef own = PyRef::steal(restrict_category_pdf(pdf.get(), plan.groups.events[c]));
            if (!own) return nullptr;
            guarded[c].push_back(PyRef::steal(guard_pdf(own.get(), raised.get())));
            if (!guarded[c].back()) return nullptr;
        }
        split_lists.push_back(PyRef::steal(pdf_list(guarded[c])));
        if (!split_lists.back()) return nullptr;
    }
    FitInputs inputs{PyRef(), PyRef::steal(pdf_list(arguments.shape_parameters))};
    if (!inputs.shapes) return nullptr;

    FitSummary shared;
    if (!fit_shared(arguments, plan, inputs, guarded, starting_yields(plan, arguments.pdfs.size()), shared)) {
        if (raise_kept(raised.get()) || !pending_is_exception()) return nullptr;
        add_note("in the shared fit of all " + std::to_string(n_splits) + " splits");
        add_numbering_note(plan, arguments.pdfs.size(), fit::kNoSplit);
        return nullptr;
    }
    std::vector<std::string> unconstrained;
    if (!unconstrained_parameters(plan, shared, unconstrained)) return nullptr;
    if (unconstrained.size() == plan.parameters.size() || (!unconstrained.empty() && plan.method == kWald)) {
        const std::string text = "shape parameter" + std::string(unconstrained.size() > 1 ? "s " : " ") +
                                 quoted_names(unconstrained) +
                                 (unconstrained.size() > 1 ? " are" : " is") +
                                 " constrained by no fit (error 0 in the shared fit: no PDF reads " +
                                 (unconstrained.size() > 1 ? "them" : "it") + "): " +
                                 (plan.method == kWald ? "the Wald statistic needs the covariance of every one"
                                                       : "the test has no degree of freedom left") +
                                 "; leave " + (unconstrained.size() > 1 ? "them" : "it") + " out of shape_parameters";
        PyErr_SetString(PyExc_ValueError, text.c_str());
        return nullptr;
    }
    std::vector<double> shared_yields;
    {
        PyRef yields = PyRef::steal(PyObject_GetAttrString(shared.result.get(), "yields"));
        if (!yields) return nullptr;
        shared_yields = copy_vector(reinterpret_cast<PyArrayObject*>(yields.get()));
    }
    PyRef split_shapes = PyRef::steal(shapes_from(plan.parameters, shared));
    if (!split_shapes) return nullptr;
    std::vector<SplitFit> splits(n_splits);
    for (std::size_t c = 0; c < n_splits; ++c) {
        const FitInputs split_inputs{PyRef::borrow(split_lists[c].get()), PyRef::borrow(split_shapes.get())};
        if (!fit_split(arguments, plan, split_inputs, c, shared_yields, unconstrained, splits[c])) {
            if (raise_kept(raised.get()) || !pending_is_exception()) return nullptr;
            add_note("in the fit of split " + std::to_string(c) + " of " + std::to_string(n_splits) +
                     " (control in " + range_text(plan.edges, c) + ")");
            add_numbering_note(plan, arguments.pdfs.size(), c);
            return nullptr;
        }
    }
    TestFields fields;
    if (!test_statistic(plan, splits, shared, unconstrained.size(), fields) ||
        !collect_fits(plan, splits, shared, fields)) {
        return nullptr;
    }
    if (!unconstrained.empty()) {
        fields.message += "; shape parameter" + std::string(unconstrained.size() > 1 ? "s " : " ") +
                          quoted_names(unconstrained) + (unconstrained.size() > 1 ? " are" : " is") +
                          " constrained by no fit (error 0 in the shared fit) and counted in no degree of freedom";
    }
    return TestResult::make(std::move(fields));
}

PyMethodDef methods[] = {
    {"factorisation_test",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&guarded_entry<run_factorisation_test>)),
     METH_VARARGS | METH_KEYWORDS,
     "factorisation_test" TESSFOLD_FACTORISATION_TEST_SIGNATURE "\n--\n\n" TESSFOLD_FACTORISATION_TEST_DOC},
};

}  // namespace

int add_factorisation_functions(PyObject* module) {
    if (add_functions(module, methods) < 0) return -1;
    const Borrowed type(TestResult::type());
    if (!type) return -1;
    return PyObject_SetAttrString(module, "FactorisationTestResult", type.get());
}

}  // namespace tessfold::py
