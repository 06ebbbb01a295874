/*
 * Integrates PDFs over a box of ranges, names the axes of a fit result's covariance, and computes
 * a covariance with chosen shape parameters held. Each entry point first turns its Python
 * arguments into C++ values through an argument table, then works on those values and hands back a
 * new Python object. The two covariance functions share one gate, read_declared_axes, which has to
 * pass before an axis number is used: yields take the first axes, shape parameters follow in the
 * declared order. Failures travel as false, a null pointer or a failed status, with the Python
 * exception already set, except for the engine's own integration errors, which run_pdf_integrals
 * translates.
 */
#include "integrals_function.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "args.hpp"
#include "category_pdf.hpp"
#include "conditional.hpp"
#include "arrays.hpp"
#include "docs.hpp"
#include "errors.hpp"
#include "format.hpp"
#include "members.hpp"
#include "pdf_inputs.hpp"
#include "quadrature.hpp"
#include "result.hpp"
#include "shape_parameter.hpp"

namespace tessfold::py {

namespace {

// Appended piece by piece: GCC 12 warns (-Wrestrict) on the chain of operator+.
std::string pair_repr(double low, double high) {
    std::string text = "(";
    text += float_repr(low);
    text += ", ";
    text += float_repr(high);
    text += ")";
    return text;
}

// Only sets the exception; the caller still has to return its own failure value. The object's type
// name is added at the end, so the expected text is passed without a closing part.
void raise_type(const std::string& expected, PyObject* object) {
    PyErr_SetString(PyExc_TypeError, (expected + ", got '" + type_name(object) + "'").c_str());
}

// One callable, or a non-empty sequence of callables.
bool convert_pdfs(PyObject* object, std::vector<PyRef>& out) {
    // The callable test comes first, so an object that is both callable and a sequence counts as
    // one PDF.
    if (PyCallable_Check(object)) {
        out.push_back(PyRef::borrow(object));
        return true;
    }
    // A str or bytes object passes PySequence_Check, so both are refused by type here. Otherwise
    // "ab" would be split and the message would blame pdfs[0] instead of the argument itself.
    if (PyUnicode_Check(object) || PyBytes_Check(object) || !PySequence_Check(object)) {
        raise_type("pdfs must be a callable or a sequence of callables", object);
        return false;
    }
    if (!collect_sequence(object, out)) return false;
    if (out.empty()) {
        PyErr_SetString(PyExc_ValueError, "pdfs must hold at least one PDF, got an empty sequence");
        return false;
    }
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (PyCallable_Check(out[i].get())) continue;
        raise_type("pdfs[" + std::to_string(i) + "] must be callable", out[i].get());
        return false;
    }
    return true;
}

// Shared by the three refusals in convert_ranges (wrong type, failed conversion, wrong shape), so
// each of them states the same expectation and adds its own detail.
constexpr const char* kRangesExpected =
    "ranges must be (low, high) pairs, one per data column (1 to 3), as a sequence or an array of shape (n_dim, 2)";

// The conversion's own TypeError or ValueError, reworded to say what was expected.
void reword_conversion_error() {
    // Needs an exception to be set on entry. Fetching it also clears the error indicator, so each
    // path out of here has to set one again.
    PyRef raised = PyRef::steal(PyErr_GetRaisedException());
    const bool value_error = PyErr_GivenExceptionMatches(raised.get(), PyExc_ValueError);
    // Other exceptions, such as MemoryError or KeyboardInterrupt, say nothing about the shape of
    // ranges and are put back unchanged.
    if (!value_error && !PyErr_GivenExceptionMatches(raised.get(), PyExc_TypeError)) {
        PyErr_SetRaisedException(raised.release());
        return;
    }
    PyRef text = PyRef::steal(PyObject_Str(raised.get()));
    // Turning the exception into text can itself fail. The message then ends in "?", and the clear
    // below drops that second error so that it does not mix with the reworded one.
    const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
    const std::string message = std::string(kRangesExpected) + ": " + (utf8 != nullptr ? utf8 : "?");
    PyErr_Clear();
    PyErr_SetString(value_error ? PyExc_ValueError : PyExc_TypeError, message.c_str());
    // A cause can only be attached to an exception object, so the new error is fetched, linked and
    // set again. PyException_SetCause steals its reference, hence the release of the original.
    PyRef reworded = PyRef::steal(PyErr_GetRaisedException());
    PyException_SetCause(reworded.get(), raised.release());
    PyErr_SetRaisedException(reworded.release());
}

// Written as Python prints a shape: (3,) for one axis, (4, 2) for two and () for a scalar.
std::string shape_repr(PyArrayObject* array) {
    std::string text = "(";
    for (int k = 0; k < PyArray_NDIM(array); ++k) {
        text += (k > 0 ? ", " : "") + std::to_string(PyArray_DIM(array, k));
    }
    return text + (PyArray_NDIM(array) == 1 ? ",)" : ")");
}

// The box: (n_dim, 2) pairs, or one pair for 1-D; finite, ordered bounds.
bool convert_ranges(PyObject* object, std::vector<fit::Interval>& out) {
    if (PyUnicode_Check(object) || PyBytes_Check(object) || !(PySequence_Check(object) || PyArray_Check(object))) {
        raise_type(kRangesExpected, object);
        return false;
    }
    // The result is C-contiguous, aligned float64, which is what lets the bounds be read below as
    // one flat run of doubles. Lists of integers are converted as well. The two zeros set no limit
    // on the number of axes, so the shape is checked by hand afterwards.
    PyRef converted = PyRef::steal(PyArray_FROMANY(object, NPY_FLOAT64, 0, 0, NPY_ARRAY_CARRAY));
    if (!converted) {
        reword_conversion_error();
        return false;
    }
    auto* array = reinterpret_cast<PyArrayObject*>(converted.get());
    // A flat pair such as (0, 5) means the same box as ((0, 5),). Two flat numbers are never read
    // as two columns.
    const bool pair = PyArray_NDIM(array) == 1 && PyArray_DIM(array, 0) == 2;
    // The lower limit refuses an empty array of shape (0, 2), which would give a box without
    // dimensions. The upper limit matters to warn_missed_peaks too: its table of widths is indexed
    // by dimension and has three entries.
    const bool pairs = PyArray_NDIM(array) == 2 && PyArray_DIM(array, 1) == 2 && PyArray_DIM(array, 0) >= 1 &&
                       PyArray_DIM(array, 0) <= static_cast<npy_intp>(fit::kMaxQuadratureDimensions);
    if (!pair && !pairs) {
        PyErr_SetString(PyExc_ValueError, (std::string(kRangesExpected) + ", got shape " + shape_repr(array)).c_str());
        return false;
    }
    const auto* bounds = static_cast<const double*>(PyArray_DATA(array));
    const std::size_t n_dim = pair ? 1 : static_cast<std::size_t>(PyArray_DIM(array, 0));
    for (std::size_t k = 0; k < n_dim; ++k) {
        // Row k starts at element 2k. For [[0, 1], [2, 5]], k = 1 reads bounds[2] = 2 and
        // bounds[3] = 5.
        const double low = bounds[2 * k];
        const double high = bounds[2 * k + 1];
        const std::string which = (pair ? "ranges" : "ranges[" + std::to_string(k) + "]") + " is " + pair_repr(low, high);
        // Tested before the order: an infinite bound could pass low < high, and a NaN would be
        // reported as a wrong order.
        if (!std::isfinite(low) || !std::isfinite(high)) {
            PyErr_SetString(PyExc_ValueError, (which + ": both bounds must be finite").c_str());
            return false;
        }
        // Equal bounds are refused too, so each interval in the box has a positive width.
        if (!(low < high)) {
            PyErr_SetString(PyExc_ValueError, (which + ": low must be less than high").c_str());
            return false;
        }
        out.push_back({low, high});
    }
    return true;
}

// None, or a sequence of ShapeParameter objects (the engine's checks apply,
// as in splot), each name once.
bool convert_shape_list(PyObject* object, std::vector<fit::ShapeParameter>& out) {
    // None leaves the list empty, and pdf_integrals then calls the PDFs with no shape values.
    if (object == Py_None) return true;
    if (PyUnicode_Check(object) || PyBytes_Check(object) || !PySequence_Check(object)) {
        raise_type("shape_parameters must be a sequence of ShapeParameter or None", object);
        return false;
    }
    std::vector<PyRef> items;
    if (!collect_sequence(object, items)) return false;
    PyObject* type = shape_parameter_type();
    if (type == nullptr) return false;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const int is_shape = PyObject_IsInstance(items[i].get(), type);
        // A failed instance check gives -1, which would count as true in the next test, so it is
        // handled first with its exception left in place.
        if (is_shape < 0) return false;
        if (!is_shape) {
            raise_type("shape_parameters[" + std::to_string(i) + "] must be a ShapeParameter", items[i].get());
            return false;
        }
        const std::string& name = reinterpret_cast<const PyShapeParameter*>(items[i].get())->name;
        // Compares with the earlier items only, so the message can name both places: for names a,
        // b, a it reports 2 repeating 0. Without this check the later value would silently replace
        // the earlier one in the map that run_pdf_integrals builds by name.
        for (std::size_t j = 0; j < i; ++j) {
            if (reinterpret_cast<const PyShapeParameter*>(items[j].get())->name != name) continue;
            PyErr_Format(PyExc_ValueError, "shape_parameters[%zu] repeats the name %s of shape_parameters[%zu]", i,
                         fit::quote_name(name).c_str(), j);
            return false;
        }
    }
    return engine_shape_parameters(items, out);
}

// A marker for the engine: the Python exception set says what went wrong.
fit::SPlotError python_failure() { return fit::SPlotError::pdf_evaluation("a Python exception is set"); }

// Used for the message about a non-finite value: a single coordinate reads as x = value, several
// as a parenthesised point.
std::string node_repr(std::span<const double> node) {
    if (node.size() == 1) return "x = " + float_repr(node[0]);
    std::string text = "(";
    for (std::size_t k = 0; k < node.size(); ++k) text += (k > 0 ? ", " : "") + float_repr(node[k]);
    return text + ")";
}

// One level: every PDF called once on all its nodes, as prepare_pdfs calls
// PDFs for splot, its values checked and copied out.
fit::Status evaluate_pdfs(const std::vector<PyRef>& pdfs, const fit::ShapeValueMap& shape, std::size_t n_dim,
                          std::span<const double> nodes, std::span<double> values) {
    // Nodes arrive flat, one node after another, so 6 numbers in 2-D are 3 nodes. Values leave in
    // blocks, one per PDF: PDF i at node j belongs at i * n_nodes + j.
    const std::size_t n_nodes = nodes.size() / n_dim;
    npy_intp dims[2] = {static_cast<npy_intp>(n_nodes), static_cast<npy_intp>(n_dim)};
    for (std::size_t i = 0; i < pdfs.size(); ++i) {
        // One PDF at a time, each with nodes and a dict of its own: a PDF that
        // writes into its arguments cannot change another's integral.
        PyRef array = PyRef::steal(PyArray_SimpleNew(2, dims, NPY_FLOAT64));
        if (!array) return python_failure();
        // A fresh array is C-contiguous with one row per node, the same layout as the flat nodes,
        // so one copy fills it.
        std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())), nodes.data(),
                    nodes.size() * sizeof(double));
        // prepare_pdfs takes a list, so the PDF goes in as a list of one and comes back as
        // prepared.list[0]. The label passed along carries the real index i, which the list of one
        // has lost.
        std::vector<PyRef> callable;
        callable.push_back(PyRef::borrow(pdfs[i].get()));
        PreparedPdfs prepared;
        if (!prepare_pdfs(callable, array, shape, n_nodes, prepared, "PDF " + std::to_string(i))) {
            return python_failure();
        }
        // The probe's values, remembered by the adapter: no second call.
        auto remembered = prepared.list[0]->evaluate_batch(fit::EventRows(), shape);
        if (!remembered) {
            // The marker returned next says only that an exception is set, so the engine's error
            // has to become one here.
            raise_engine_error(remembered.error());
            return python_failure();
        }
        const std::vector<double>& own = remembered.value();
        for (std::size_t j = 0; j < n_nodes; ++j) {
            // A single NaN or infinity would spoil the whole weighted sum, so the first one stops
            // the integration. The message shows the node: in 2-D, j = 3 takes coordinates 6 and 7
            // of the flat list.
            if (std::isfinite(own[j])) continue;
            const std::string text = "PDF " + std::to_string(i) + " returned " + float_repr(own[j]) + " at " +
                                     node_repr(nodes.subspan(j * n_dim, n_dim)) +
                                     ": pdf_integrals needs finite values everywhere in ranges";
            PyErr_SetString(PyExc_ValueError, text.c_str());
            return python_failure();
        }
        // With 5 nodes, PDF 0 fills values 0 to 4 and PDF 1 starts at 5.
        std::copy(own.begin(), own.end(), values.begin() + static_cast<std::ptrdiff_t>(i * n_nodes));
    }
    return fit::ok_status();
}

// Gives one warning per unconverged PDF, with the value and error reached so far. An unconverged
// integral is still returned unless a warning is raised as an exception.
bool warn_unconverged(const fit::Quadrature& outcome, const fit::QuadratureSettings& settings) {
    for (std::size_t i = 0; i < outcome.integrals.size(); ++i) {
        const fit::Integral& integral = outcome.integrals[i];
        if (integral.converged) continue;
        const std::string text = "tessfold.pdf_integrals: the integral of PDF " + std::to_string(i) +
                                 " did not reach its tolerance within " + std::to_string(settings.max_evaluations) +
                                 " evaluations: " + float_repr(integral.value) + " with an error estimate of " +
                                 float_repr(integral.error) +
                                 ". A PDF with a step or a kink across ranges converges slowly in 2-D and 3-D.";
        // PyErr_WarnEx returns a negative number when the user's filters turn warnings into
        // errors. The exception is then set and the caller has to give up its result.
        if (PyErr_WarnEx(PyExc_RuntimeWarning, text.c_str(), 1) < 0) return false;
    }
    return true;
}

// A warning for each PDF whose integral may lack a narrow peak, with the sign
// the engine read it from.
bool warn_missed_peaks(const fit::Quadrature& outcome, const std::vector<fit::Interval>& box) {
    for (std::size_t i = 0; i < outcome.integrals.size(); ++i) {
        const fit::Integral& integral = outcome.integrals[i];
        // An unconverged integral has its own warning.
        if (!integral.peak_may_be_missed || !integral.converged) continue;
        std::string sign;
        // Regions known to hold an unresolved maximum are the most specific sign, so they are
        // named before the two signs read from the value and its error.
        if (integral.unresolved_peaks > 0) {
            sign = std::to_string(integral.unresolved_peaks) +
                   " region(s) still hold a maximum between their nodes that the rule has not resolved";
        } else if (!(integral.value > 0.0)) {
            sign = "the PDF is zero at every node";
        } else {
            sign = "its error estimate, " + float_repr(integral.error) +
                   ", is not small against the value: the PDF is tiny at every node";
        }
        // The widths found at every position tried (docs/normalisation.md).
        static constexpr const char* kReliable[] = {"3e-4", "5e-4", "1e-3"};
        // The width is a fraction of the range and depends on the dimension: entry 0 serves 1-D,
        // so on a range of length 10 the message's 3e-4 means a peak narrower than about 0.003.
        const std::string text = "tessfold.pdf_integrals: the integral of PDF " + std::to_string(i) + ", " +
                                 float_repr(integral.value) + ", may miss a narrow peak: " + sign + ". In " +
                                 std::to_string(box.size()) + "-D a peak narrower than about " +
                                 kReliable[box.size() - 1] +
                                 " of a range can fall between the nodes; integrate over a range around it as well.";
        if (PyErr_WarnEx(PyExc_RuntimeWarning, text.c_str(), 1) < 0) return false;
    }
    return true;
}

// Holds the converted arguments for the whole call. The handles in pdfs keep the callables
// referenced while their Python code runs.
struct IntegralArguments {
    std::vector<PyRef> pdfs;
    std::vector<fit::Interval> box;
    std::vector<fit::ShapeParameter> shape_parameters;
};

using Integrals = IntegralArguments;
// Each row ties an argument's name to the field it fills and the converter that checks it, so a
// new argument needs a field, a converter and a row.
constexpr ArgumentTable<Integrals, 3> kIntegralArguments{"pdf_integrals", 2, 2, {{
    parameter<Integrals, &Integrals::pdfs, convert_pdfs>("pdfs"),
    parameter<Integrals, &Integrals::box, convert_ranges>("ranges"),
    parameter<Integrals, &Integrals::shape_parameters, convert_shape_list>("shape_parameters"),
}}};

PyObject* run_pdf_integrals(PyObject* args, PyObject* kwargs) {
    IntegralArguments arguments;
    if (!parse_arguments(kIntegralArguments, args, kwargs, arguments)) return nullptr;
    // A category PDF is integrated as the PDF it evaluates on its category's
    // events: the nodes belong to no category, and its normalisation over
    // the box is that PDF's.
    for (PyRef& pdf : arguments.pdfs) {
        // A PDF for which category_target gives null stays as it is. Replacing in place keeps the
        // positions, so "PDF 1" in a message is still the second one the caller passed.
        if (PyObject* target = category_target(pdf.get())) pdf = PyRef::borrow(target);
    }
    const std::vector<PyRef>& pdfs = arguments.pdfs;
    const std::vector<fit::Interval>& box = arguments.box;
    const std::vector<fit::ShapeParameter>& shape_parameters = arguments.shape_parameters;
    fit::ShapeValueMap shape;
    // The PDFs are integrated at the initial values; nothing is fitted here. Names are unique by
    // now, so no entry overwrites another.
    for (const fit::ShapeParameter& p : shape_parameters) shape[p.name] = p.initial;

    const std::size_t n_dim = box.size();
    // Captures by reference, so it must not outlive this call. The engine hands it a batch of
    // nodes, and each batch is evaluated for all PDFs.
    const fit::BatchIntegrand integrand = [&](std::span<const double> nodes, std::span<double> values) {
        return evaluate_pdfs(pdfs, shape, n_dim, nodes, values);
    };
    // The defaults are kept in a variable because warn_unconverged quotes the evaluation limit
    // that was in force.
    const fit::QuadratureSettings settings;
    auto outcome = fit::integrate(integrand, pdfs.size(), box, settings);
    if (!outcome) {
        // An exception raised inside evaluate_pdfs, including one from the user's PDF, is already
        // set and must reach the caller unchanged. Only an error from the engine itself still has
        // to be translated; without the test, the marker's text would replace the real cause.
        if (!PyErr_Occurred()) raise_engine_error(outcome.error());
        return nullptr;
    }
    // The result is a 1-D array even for a single callable, which gives length 1.
    npy_intp dims[1] = {static_cast<npy_intp>(pdfs.size())};
    PyRef result = PyRef::steal(PyArray_SimpleNew(1, dims, NPY_FLOAT64));
    if (!result) return nullptr;
    auto* out = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(result.get())));
    for (std::size_t i = 0; i < pdfs.size(); ++i) out[i] = outcome.value().integrals[i].value;
    // Warnings come after the array is filled. If one of them is raised as an exception, the array
    // is dropped and the call fails.
    if (!warn_unconverged(outcome.value(), settings) || !warn_missed_peaks(outcome.value(), box)) return nullptr;
    return result.release();
}

// A list of quoted names for a message: ("a", "b").
std::string name_list(const std::vector<std::string>& names) {
    // One name gets no trailing comma, unlike a Python tuple, and no names give ().
    std::string text = "(";
    for (std::size_t i = 0; i < names.size(); ++i) text += (i > 0 ? ", " : "") + fit::quote_name(names[i]);
    return text + ")";
}

// What covariance_labels reads of a result, through its public attributes:
// the yields' count, the shape parameters' names and errors (by name) and
// the covariance.
struct ResultAxes {
    std::size_t n_yields = 0;
    std::vector<std::string> shapes;
    fit::ShapeValueMap errors;
    PyRef covariance;
};

// Fills values by name and, when names is not null, also appends the keys in the dict's order.
bool read_names_and_values(PyObject* dict, std::vector<std::string>* names, fit::ShapeValueMap& values) {
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t position = 0;
    while (PyDict_Next(dict, &position, &key, &value)) {
        Py_ssize_t size = 0;
        // The size is taken along with the text, so a name holding a null character is kept whole.
        const char* utf8 = PyUnicode_AsUTF8AndSize(key, &size);
        if (utf8 == nullptr) return false;
        std::string name(utf8, static_cast<std::size_t>(size));
        const double number = PyFloat_AsDouble(value);
        // -1.0 is also a legitimate value, so it counts as a failure only when an exception is
        // set.
        if (number == -1.0 && PyErr_Occurred()) return false;
        // Has to come before the push_back below, which moves the name away.
        values[name] = number;
        if (names != nullptr) names->push_back(std::move(name));
    }
    return true;
}

// Gathers the attributes without judging them. The names are compared afterwards in
// read_declared_axes, and the covariance's type and shape in check_order.
bool read_result_axes(PyObject* result, ResultAxes& out) {
    PyRef yields = PyRef::steal(PyObject_GetAttrString(result, "yields"));
    if (!yields) return false;
    const Py_ssize_t n_yields = PyObject_Length(yields.get());
    if (n_yields < 0) return false;
    out.n_yields = static_cast<std::size_t>(n_yields);
    PyRef shapes = PyRef::steal(PyObject_GetAttrString(result, "shape_parameters"));
    // Only the names are wanted from shape_parameters; the fitted values are read into this local
    // map and dropped.
    fit::ShapeValueMap values;
    if (!shapes || !read_names_and_values(shapes.get(), &out.shapes, values)) return false;
    PyRef errors = PyRef::steal(PyObject_GetAttrString(result, "shape_errors"));
    if (!errors || !read_names_and_values(errors.get(), nullptr, out.errors)) return false;
    out.covariance = PyRef::steal(PyObject_GetAttrString(result, "fit_covariance"));
    return static_cast<bool>(out.covariance);
}

// Whether `declared` names the same shape parameters as the result, once each.
bool same_parameters(std::vector<std::string> declared, std::vector<std::string> fitted) {
    // Both lists are copies, so sorting leaves the callers' order alone. Duplicates count: a, a
    // does not match a, b.
    std::sort(declared.begin(), declared.end());
    std::sort(fitted.begin(), fitted.end());
    return declared == fitted;
}

// Refuses a covariance whose shape was changed, and shape parameters in
// another order than the fit's: each shape parameter's error is the square
// root of its diagonal element, bit for bit, so an axis whose element does
// not give the error of the name declared there belongs to another (two
// parameters with equal errors cannot be told apart).
bool check_order(const ResultAxes& axes, const std::vector<std::string>& declared) {
    // Two yields and three shape parameters need a 5 by 5 matrix.
    const std::size_t n_axes = axes.n_yields + declared.size();
    auto* covariance = reinterpret_cast<PyArrayObject*>(axes.covariance.get());
    // The type test comes first in the chain, so the dimensions are read only from a 2-D float64
    // array.
    if (!is_float64_array(axes.covariance.get(), 2) || PyArray_DIM(covariance, 0) != static_cast<npy_intp>(n_axes) ||
        PyArray_DIM(covariance, 1) != static_cast<npy_intp>(n_axes)) {
        PyErr_Format(PyExc_ValueError, "the result's fit_covariance was changed: expected a float64 array of shape (%zu, %zu)",
                     n_axes, n_axes);
        return false;
    }
    for (std::size_t k = 0; k < declared.size(); ++k) {
        // With two yields, the second declared parameter (k = 1) is checked against diagonal
        // element (3, 3).
        const std::size_t axis = axes.n_yields + k;
        double variance = 0.0;
        // Found through the array's strides and copied bytewise, so the element need be neither
        // contiguous nor aligned.
        std::memcpy(&variance, PyArray_GETPTR2(covariance, axis, axis), sizeof variance);
        const double from_axis = std::sqrt(variance);
        const double error = axes.errors.at(declared[k]);
        // NaN never equals itself, so a parameter whose error is NaN matches an axis that also
        // gives NaN. Otherwise the comparison is exact: a variance of 0.25 matches only an error
        // of 0.5.
        if (from_axis == error || (std::isnan(from_axis) && std::isnan(error))) continue;
        const std::string text = "shape_parameters are not in the order given to splot: axis " + std::to_string(axis) +
                                 " of fit_covariance is not " + fit::quote_name(declared[k]) + "'s (its error is " +
                                 float_repr(error) + ", the axis gives " + float_repr(from_axis) + ")";
        PyErr_SetString(PyExc_ValueError, text.c_str());
        return false;
    }
    return true;
}

// The result is taken as a plain object here; its type is checked later, in read_declared_axes.
struct LabelArguments {
    PyRef result;
    std::vector<fit::ShapeParameter> shape_parameters;
};

using Labels = LabelArguments;
constexpr ArgumentTable<Labels, 2> kLabelArguments{"covariance_labels", 2, 2, {{
    parameter<Labels, &Labels::result, convert_object>("result"),
    parameter<Labels, &Labels::shape_parameters, convert_shape_list>("shape_parameters"),
}}};

// The result and its shape parameters in the order given to splot, checked
// as covariance_labels checks them. Returns false with the error set.
bool read_declared_axes(PyObject* result, const std::vector<fit::ShapeParameter>& shape_parameters,
                        ResultAxes& axes, std::vector<std::string>& declared) {
    PyObject* type = result_type();
    if (type == nullptr) return false;
    // Comes before the attributes are read, so another object gets a TypeError rather than a
    // missing attribute. Subclasses of the result type pass.
    if (!PyObject_TypeCheck(result, reinterpret_cast<PyTypeObject*>(type))) {
        raise_type("result must be an SPlotResult", result);
        return false;
    }
    for (const fit::ShapeParameter& p : shape_parameters) declared.push_back(p.name);
    if (!read_result_axes(result, axes)) return false;
    // The set of names has to match before the order is checked, because check_order sizes the
    // matrix by the number of declared names and looks up errors by those names.
    if (!same_parameters(declared, axes.shapes)) {
        const std::string text = "shape_parameters must be the result's " + std::to_string(axes.shapes.size()) +
                                 " shape parameters " + name_list(axes.shapes) + " in the order given to splot, got " +
                                 std::to_string(declared.size()) + " " + name_list(declared);
        PyErr_SetString(PyExc_ValueError, text.c_str());
        return false;
    }
    return check_order(axes, declared);
}

PyObject* run_covariance_labels(PyObject* args, PyObject* kwargs) {
    LabelArguments arguments;
    if (!parse_arguments(kLabelArguments, args, kwargs, arguments)) return nullptr;
    ResultAxes axes;
    std::vector<std::string> declared;
    if (!read_declared_axes(arguments.result.get(), arguments.shape_parameters, axes, declared)) return nullptr;
    PyRef labels = PyRef::steal(PyList_New(0));
    if (!labels) return nullptr;
    for (std::size_t i = 0; i < axes.n_yields + declared.size(); ++i) {
        // Two yields and one parameter named mean give "yield 0", "yield 1", "mean", one label per
        // row of the covariance.
        PyRef label = PyRef::steal(to_str(i < axes.n_yields ? "yield " + std::to_string(i) : declared[i - axes.n_yields]));
        // The list takes its own reference to the label, so the local handle can release its one
        // at the end of each turn.
        if (!label || PyList_Append(labels.get(), label.get()) < 0) return nullptr;
    }
    return labels.release();
}

// A shape parameter's name, or a sequence of them (not empty).
bool convert_names(PyObject* object, std::vector<std::string>& out) {
    std::vector<PyRef> items;
    // A str is itself a sequence, so it is tested first and taken as one name: "mu" must not
    // become "m" and "u".
    if (PyUnicode_Check(object)) {
        items.push_back(PyRef::borrow(object));
    } else if (PyBytes_Check(object) || !PySequence_Check(object)) {
        raise_type("fixed must be a shape parameter's name or a sequence of names", object);
        return false;
    } else if (!collect_sequence(object, items)) {
        return false;
    }
    if (items.empty()) {
        // An empty sequence is refused here, so the axis list built later holds at least one axis.
        PyErr_SetString(PyExc_ValueError, "fixed must name at least one shape parameter, got an empty sequence");
        return false;
    }
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (!PyUnicode_Check(items[i].get())) {
            raise_type("fixed[" + std::to_string(i) + "] must be a str", items[i].get());
            return false;
        }
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(items[i].get(), &size);
        if (utf8 == nullptr) return false;
        out.emplace_back(utf8, static_cast<std::size_t>(size));
    }
    return true;
}

// The names in fixed are only known to be strings at this point; whether they belong to the result
// is settled in run_conditional_covariance, once the declared order is checked.
struct ConditionalArguments {
    PyRef result;
    std::vector<fit::ShapeParameter> shape_parameters;
    std::vector<std::string> fixed;
};

using Conditional = ConditionalArguments;
constexpr ArgumentTable<Conditional, 3> kConditionalArguments{"conditional_covariance", 2, 3, {{
    parameter<Conditional, &Conditional::result, convert_object>("result"),
    parameter<Conditional, &Conditional::shape_parameters, convert_shape_list>("shape_parameters"),
    parameter<Conditional, &Conditional::fixed, convert_names>("fixed"),
}}};

PyObject* run_conditional_covariance(PyObject* args, PyObject* kwargs) {
    ConditionalArguments arguments;
    if (!parse_arguments(kConditionalArguments, args, kwargs, arguments)) return nullptr;
    ResultAxes axes;
    std::vector<std::string> declared;
    if (!read_declared_axes(arguments.result.get(), arguments.shape_parameters, axes, declared)) return nullptr;
    // Holds axis numbers of the full matrix, yields included, in the order the names were given.
    std::vector<std::size_t> fixed;
    for (const std::string& name : arguments.fixed) {
        const auto found = std::find(declared.begin(), declared.end(), name);
        if (found == declared.end()) {
            const std::string text = "fixed names " + fit::quote_name(name) +
                                     ", which is not a shape parameter of the result; its shape parameters are " +
                                     name_list(declared);
            PyErr_SetString(PyExc_ValueError, text.c_str());
            return nullptr;
        }
        // With two yields and declared names a, b, fixing b gives axis 2 + 1 = 3. Yields cannot be
        // named, so the axis is never below n_yields.
        const std::size_t axis = axes.n_yields + static_cast<std::size_t>(found - declared.begin());
        // Declared names are unique, so a repeated axis means a repeated name.
        if (std::find(fixed.begin(), fixed.end(), axis) != fixed.end()) {
            PyErr_Format(PyExc_ValueError, "fixed names %s twice", fit::quote_name(name).c_str());
            return nullptr;
        }
        fixed.push_back(axis);
    }
    // The calculation starts from the result's Hessian, not from the covariance array checked
    // above, so the axis numbers rely on both having the same axis order. The pointer is not owned
    // here; the arguments hold the result for the length of the call.
    const fit::Matrix* hessian = result_hessian(arguments.result.get());
    if (hessian == nullptr) return nullptr;
    auto covariance = fit::conditional_covariance(*hessian, fixed, std::cbrt(fit::kEpsilon));
    if (!covariance) {
        // A refusal by the engine becomes a ValueError with the engine's own detail, without
        // passing through raise_engine_error.
        PyErr_SetString(PyExc_ValueError, covariance.error().detail().c_str());
        return nullptr;
    }
    return matrix_to_numpy(covariance.value());
}

// Python keeps pointers to these entries for as long as the functions exist, so the table needs
// static storage. The step through void (*)() lets a function of another signature be stored as
// PyCFunction, and the flags make Python call it with args and kwargs. The "--" line after each
// signature lets Python split it from the docstring as the text signature.
PyMethodDef methods[] = {
    {"pdf_integrals", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&guarded_entry<run_pdf_integrals>)),
     METH_VARARGS | METH_KEYWORDS, "pdf_integrals" TESSFOLD_PDF_INTEGRALS_SIGNATURE "\n--\n\n" TESSFOLD_PDF_INTEGRALS_DOC},
    {"covariance_labels",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&guarded_entry<run_covariance_labels>)),
     METH_VARARGS | METH_KEYWORDS,
     "covariance_labels" TESSFOLD_COVARIANCE_LABELS_SIGNATURE "\n--\n\n" TESSFOLD_COVARIANCE_LABELS_DOC},
    {"conditional_covariance",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&guarded_entry<run_conditional_covariance>)),
     METH_VARARGS | METH_KEYWORDS,
     "conditional_covariance" TESSFOLD_CONDITIONAL_COVARIANCE_SIGNATURE "\n--\n\n" TESSFOLD_CONDITIONAL_COVARIANCE_DOC},
};

}  // namespace

int add_integral_functions(PyObject* module) {
    return add_functions(module, methods);
}

}  // namespace tessfold::py
