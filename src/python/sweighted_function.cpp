#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "args.hpp"
#include "control_check.hpp"
#include "arrays.hpp"
#include "docs.hpp"
#include "errors.hpp"
#include "members.hpp"
#include "pdf_inputs.hpp"
#include "result.hpp"
#include "sweighted.hpp"
#include "sweighted_result.hpp"

namespace tessfold::py {

namespace {

// The arguments that name an sPlot point, which all three functions take;
// the initialisers are the defaults.
struct PointArguments {
    PyRef data;
    std::vector<PyRef> pdfs;
    PyRef result;
    std::vector<Py_ssize_t> components{0};
    std::vector<PyRef> shape_parameters;
    PyRef weights;
    bool allow_unconverged = false;
};

struct FitArguments : PointArguments {
    PyRef control;
    PyRef control_pdf;
    std::vector<PyRef> control_parameters;
    std::optional<std::uint64_t> max_steps = fit::kDefaultMaxSteps;
    double tolerance = fit::kDefaultTolerance;
};

// `bins` as numpy.histogram takes it: a number of bins of equal width, or
// the edges.
struct Bins {
    std::optional<std::size_t> count;
    std::vector<double> edges;
};

// `range` as given (for the messages) and as (low, high).
struct Range {
    PyRef given;
    std::array<double, 2> bounds{};
};

struct HistogramArguments : PointArguments {
    PyRef control;
    Bins bins;
    std::optional<Range> range;
};

// How a refused argument came: an array by its dtype and shape, a list or
// tuple by its length, a number by its value, anything else by its type.
std::string describe(PyObject* object) {
    if (PyArray_Check(object)) {
        auto* array = reinterpret_cast<PyArrayObject*>(object);
        PyRef dtype = PyRef::steal(PyObject_Str(reinterpret_cast<PyObject*>(PyArray_DESCR(array))));
        const char* name = dtype ? PyUnicode_AsUTF8(dtype.get()) : nullptr;
        if (name == nullptr) {
            PyErr_Clear();
            name = "?";
        }
        std::string shape = "(";
        for (int k = 0; k < PyArray_NDIM(array); ++k) {
            if (k > 0) shape += ", ";
            shape += std::to_string(PyArray_DIM(array, k));
        }
        shape += PyArray_NDIM(array) == 1 ? ",)" : ")";
        const bool vowel = name[0] == 'i' || name[0] == 'o';
        return std::string(vowel ? "an " : "a ") + name + " array of shape " + shape;
    }
    if (PyList_Check(object) || PyTuple_Check(object)) {
        return std::string(PyList_Check(object) ? "a list" : "a tuple") + " of length " +
               std::to_string(PySequence_Size(object));
    }
    if (PyLong_Check(object) || PyFloat_Check(object)) {
        PyRef repr = PyRef::steal(PyObject_Repr(object));
        const char* text = repr ? PyUnicode_AsUTF8(repr.get()) : nullptr;
        if (text != nullptr) return text;
        PyErr_Clear();
    }
    return std::string("an object of type '") + Py_TYPE(object)->tp_name + "'";
}

bool refuse(PyObject* type, const char* expected, PyObject* object) {
    PyErr_Format(type, "%s, got %s", expected, describe(object).c_str());
    return false;
}

constexpr const char* kFitControl = "control must be a float64 array of shape (n_events,) or (n_events, n_columns)";
constexpr const char* kHistogramControl = "control must be a float64 array of shape (n_events,) or (n_events, 1)";
constexpr const char* kBins = "bins must be a positive integer or a 1-D sequence of increasing edges";
constexpr const char* kRange = "range must be None or a pair (low, high) of floats";

// A 1-D or 2-D float64 array, taken as it is: the control PDF receives it.
bool convert_fit_control(PyObject* object, PyRef& out) {
    if (!is_float64_array(object, 1) && !is_float64_array(object, 2)) {
        return refuse(PyExc_TypeError, kFitControl, object);
    }
    out = PyRef::borrow(object);
    return true;
}

// The same with one column when 2-D: a histogram has one variable.
bool convert_histogram_control(PyObject* object, PyRef& out) {
    if (!is_float64_array(object, 1) && !is_float64_array(object, 2)) {
        return refuse(PyExc_TypeError, kHistogramControl, object);
    }
    auto* array = reinterpret_cast<PyArrayObject*>(object);
    if (PyArray_NDIM(array) == 2 && PyArray_DIM(array, 1) != 1) {
        return refuse(PyExc_ValueError, kHistogramControl, object);
    }
    out = PyRef::borrow(object);
    return true;
}

// The floats of a list, tuple or other sequence (not a str or bytes);
// an item that is no float is refused with the message `expected`.
bool convert_float_items(PyObject* object, const char* expected, std::vector<double>& out) {
    if (PyUnicode_Check(object) || PyBytes_Check(object) || !PySequence_Check(object)) {
        return refuse(PyExc_TypeError, expected, object);
    }
    std::vector<PyRef> items;
    if (!collect_sequence(object, items)) return false;
    out.resize(items.size());
    for (std::size_t k = 0; k < items.size(); ++k) {
        if (to_double(items[k].get(), out[k])) continue;
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "%s, got %s whose item %zu is %s", expected, describe(object).c_str(), k,
                     describe(items[k].get()).c_str());
        return false;
    }
    return true;
}

// An integer (operator.index, not a bool and not an array), or a 1-D
// sequence or array of edges; the engine checks the edges' order.
bool convert_bins(PyObject* object, Bins& out) {
    const bool is_array = PyArray_Check(object);
    if (!is_array && !PyBool_Check(object) && PyIndex_Check(object)) {
        PyRef integer = PyRef::steal(PyNumber_Index(object));
        if (!integer) return false;
        int overflow = 0;
        const long long count = PyLong_AsLongLongAndOverflow(integer.get(), &overflow);
        if (count == -1 && PyErr_Occurred()) return false;
        if (overflow < 0 || (overflow == 0 && count < 1)) return refuse(PyExc_ValueError, kBins, object);
        if (overflow > 0) return refuse(PyExc_OverflowError, "bins is too large", object);
        out.count = static_cast<std::size_t>(count);
        return true;
    }
    if (is_array && PyArray_NDIM(reinterpret_cast<PyArrayObject*>(object)) != 1) {
        return refuse(PyExc_TypeError, kBins, object);
    }
    return convert_float_items(object, kBins, out.edges);
}

bool convert_range(PyObject* object, std::optional<Range>& out) {
    if (object == Py_None) return true;
    std::vector<double> bounds;
    if (!convert_float_items(object, kRange, bounds)) return false;
    if (bounds.size() != 2) return refuse(PyExc_TypeError, kRange, object);
    out = Range{PyRef::borrow(object), {bounds[0], bounds[1]}};
    return true;
}

// Unlike shape_parameters, a sequence even when empty: None is refused.
bool convert_control_parameters(PyObject* object, std::vector<PyRef>& out) {
    if (object == Py_None) {
        raise_type_mismatch(object, "Sequence");
        return false;
    }
    return convert_shape_parameters(object, out);
}

// The parameters each function shares with the others, in one place.
// One component (an integer), or a non-empty sequence of them whose sWeights
// are summed (a signal over several categories, say).
bool convert_components(PyObject* object, std::vector<Py_ssize_t>& out) {
    out.clear();
    const bool array = PyArray_Check(object) && PyArray_NDIM(reinterpret_cast<PyArrayObject*>(object)) > 0;
    if (!array && PyIndex_Check(object)) {
        Py_ssize_t component = 0;
        if (!convert_index(object, component)) return false;
        out.push_back(component);
        return true;
    }
    if (PyUnicode_Check(object) || PyBytes_Check(object) || !PySequence_Check(object)) {
        PyErr_Format(PyExc_TypeError, "component must be an integer or a sequence of integers, got '%s'",
                     type_name(object).c_str());
        return false;
    }
    std::vector<PyRef> items;
    if (!collect_sequence(object, items)) return false;
    if (items.empty()) {
        PyErr_SetString(PyExc_ValueError, "component must name at least one component, got an empty sequence");
        return false;
    }
    for (std::size_t i = 0; i < items.size(); ++i) {
        Py_ssize_t component = 0;
        if (PyBool_Check(items[i].get()) || !PyIndex_Check(items[i].get())) {
            PyErr_Format(PyExc_TypeError, "component[%zu] must be an integer, got '%s'", i,
                         type_name(items[i].get()).c_str());
            return false;
        }
        if (!convert_index(items[i].get(), component)) return false;
        out.push_back(component);
    }
    return true;
}

template <typename A>
constexpr Parameter<A> kData = parameter<A, &A::data, convert_matrix>("data");
template <typename A>
constexpr Parameter<A> kPdfs = parameter<A, &A::pdfs, collect_sequence>("pdfs");
template <typename A>
constexpr Parameter<A> kResult = parameter<A, &A::result, convert_object>("result");
template <typename A>
constexpr Parameter<A> kComponent = parameter<A, &A::components, convert_components>("component");
template <typename A>
constexpr Parameter<A> kShapeParameters = parameter<A, &A::shape_parameters, convert_shape_parameters>("shape_parameters");
template <typename A>
constexpr Parameter<A> kWeights = parameter<A, &A::weights, convert_optional_column>("weights");
template <typename A>
constexpr Parameter<A> kAllowUnconverged = parameter<A, &A::allow_unconverged, convert_bool>("allow_unconverged");

using Fit = FitArguments;
constexpr ArgumentTable<Fit, 12> kFitArguments{"sweighted_fit", 6, 6, {{
    kData<Fit>,
    kPdfs<Fit>,
    kResult<Fit>,
    parameter<Fit, &Fit::control, convert_fit_control>("control"),
    parameter<Fit, &Fit::control_pdf, convert_object>("control_pdf"),
    parameter<Fit, &Fit::control_parameters, convert_control_parameters>("control_parameters"),
    kComponent<Fit>,
    kShapeParameters<Fit>,
    kWeights<Fit>,
    parameter<Fit, &Fit::max_steps, convert_max_steps>("max_steps"),
    parameter<Fit, &Fit::tolerance, to_double>("tolerance"),
    kAllowUnconverged<Fit>,
}}};

using Histogram = HistogramArguments;
constexpr ArgumentTable<Histogram, 10> kHistogramArguments{"sweighted_histogram", 5, 5, {{
    kData<Histogram>,
    kPdfs<Histogram>,
    kResult<Histogram>,
    parameter<Histogram, &Histogram::control, convert_histogram_control>("control"),
    parameter<Histogram, &Histogram::bins, convert_bins>("bins"),
    parameter<Histogram, &Histogram::range, convert_range>("range"),
    kComponent<Histogram>,
    kShapeParameters<Histogram>,
    kWeights<Histogram>,
    kAllowUnconverged<Histogram>,
}}};

using Asymptotic = PointArguments;
constexpr ArgumentTable<Asymptotic, 6> kAsymptoticArguments{"asymptotic_covariance", 3, 3, {{
    kData<Asymptotic>,
    kPdfs<Asymptotic>,
    kResult<Asymptotic>,
    kShapeParameters<Asymptotic>,
    kWeights<Asymptotic>,
    kAllowUnconverged<Asymptotic>,
}}};

void raise_foreign_result(const std::string& reason) {
    const std::string text =
        "invalid input: the result does not belong to these data, PDFs, shape parameters and weights: " + reason;
    PyErr_SetString(PyExc_ValueError, text.c_str());
}

// Through the warnings machinery, so that filters apply (an error filter
// makes the call raise).
bool emit_warnings(const char* function, const std::vector<std::string>& warnings) {
    for (const std::string& warning : warnings) {
        const std::string text = std::string("tessfold.") + function + ": " + warning;
        if (PyErr_WarnEx(PyExc_RuntimeWarning, text.c_str(), 1) < 0) return false;
    }
    return true;
}

// The engine's error as a Python exception. A PDF's own exception that is no
// Exception (KeyboardInterrupt, SystemExit) propagates unchanged; any other
// becomes the cause of the SPlotError that describes it.
void raise_failure(Interruption& interruption, const fit::SPlotError& error,
                   std::initializer_list<const PreparedPdfs*> prepared) {
    PyRef original;
    if (error.kind() == fit::SPlotError::Kind::PdfEvaluation) {
        for (const PreparedPdfs* pdfs : prepared) {
            for (const auto& adapter : pdfs->adapters) {
                if (adapter->raised()) original = adapter->raised().ref();
            }
        }
    }
    if (!original) {
        interruption.raise(error);
        return;
    }
    if (!PyObject_TypeCheck(original.get(), reinterpret_cast<PyTypeObject*>(PyExc_Exception))) {
        PyErr_SetRaisedException(original.release());
        return;
    }
    raise_engine_error(error);
    PyRef raised = PyRef::steal(PyErr_GetRaisedException());
    if (!raised) return;
    PyException_SetCause(raised.get(), original.release());
    PyErr_SetRaisedException(raised.release());
}

// The sPlot point of the arguments, with the component PDFs prepared.
struct Point {
    fit::EventRows events;
    fit::EventRows sweights;
    PreparedPdfs pdfs;
    fit::SPlotPoint point;
    Interruption interruption;
};

// The result's point, refused when it cannot be these arguments' fit: other
// numbers of components or events, other shape parameters.
bool read_point(const PointArguments& arguments, std::size_t n_events, Point& out, fit::ShapeValueMap& shapes) {
    fit::SPlotPoint& point = out.point;
    ResultPoint read;
    if (!read_result_point(arguments.result.get(), read)) {
        add_processing_note("result");
        return false;
    }
    point.yields = std::move(read.yields);
    shapes = std::move(read.shapes);
    out.sweights = std::move(read.sweights);
    point.converged = read.success;
    point.minimiser_message = std::move(read.message);
    point.allow_unconverged = arguments.allow_unconverged;
    point.tolerance = read.tolerance;
    if (point.yields.size() != arguments.pdfs.size()) {
        raise_foreign_result("it has " + std::to_string(point.yields.size()) + " yields for " +
                             std::to_string(arguments.pdfs.size()) + " PDFs");
        return false;
    }
    if (out.sweights.size() != n_events) {
        raise_foreign_result("its sWeights are for " + std::to_string(out.sweights.size()) + " events, not " +
                             std::to_string(n_events));
        return false;
    }
    return true;
}

// The declared shape parameters, which must be the result's, in the point.
bool match_shapes(const PointArguments& arguments, const fit::ShapeValueMap& shapes, fit::SPlotPoint& point) {
    std::vector<fit::ShapeParameter> shape_parameters;
    if (!engine_shape_parameters(arguments.shape_parameters, shape_parameters)) return false;
    fit::ShapeValueMap declared;
    for (const fit::ShapeParameter& p : shape_parameters) {
        point.shape_names.push_back(p.name);
        point.shape_lower.push_back(p.lower);
        point.shape_upper.push_back(p.upper);
        declared[p.name] = 0.0;
    }
    const bool same_names = declared.size() == shapes.size() &&
                            std::equal(declared.begin(), declared.end(), shapes.begin(),
                                       [](const auto& a, const auto& b) { return a.first == b.first; });
    if (!same_names || declared.size() != shape_parameters.size()) {
        raise_foreign_result("its shape parameters are not these shape_parameters");
        return false;
    }
    for (const std::string& name : point.shape_names) point.shape_values.push_back(shapes.at(name));
    return true;
}

bool prepare_point(PointArguments& arguments, Point& out) {
    auto* data = reinterpret_cast<PyArrayObject*>(arguments.data.get());
    const auto n_events = static_cast<std::size_t>(PyArray_DIM(data, 0));
    if (!check_data_and_pdfs(data, arguments.pdfs.size())) return false;
    fit::SPlotPoint& point = out.point;
    fit::ShapeValueMap shapes;
    if (!read_point(arguments, n_events, out, shapes) || !match_shapes(arguments, shapes, point)) return false;
    if (arguments.weights) {
        // Read through the strides, as data and control are.
        point.weights = copy_vector(reinterpret_cast<PyArrayObject*>(arguments.weights.get()));
    } else {
        point.weights.assign(n_events, 1.0);
    }
    // The engine refuses a component out of range too, but only after the
    // PDFs' probe calls and after its checks of the data and weights: made
    // here, a bad component is refused before any PDF is called and ahead
    // of those faults, as it always was. A negative one has no engine value.
    point.components.clear();
    for (const Py_ssize_t component : arguments.components) {
        if (component < 0 || static_cast<std::size_t>(component) >= arguments.pdfs.size()) {
            PyErr_Format(PyExc_ValueError, "invalid input: component %zd is out of range for %zu PDFs", component,
                         arguments.pdfs.size());
            return false;
        }
        const auto c = static_cast<std::size_t>(component);
        if (std::find(point.components.begin(), point.components.end(), c) != point.components.end()) {
            PyErr_Format(PyExc_ValueError, "component %zd is given twice: each component's sWeights are summed once",
                         component);
            return false;
        }
        point.components.push_back(c);
    }
    out.events = copy_event_rows(data);
    if (!prepare_pdfs(arguments.pdfs, arguments.data, shapes, n_events, out.pdfs)) return false;
    point.events = &out.events;
    point.pdfs = out.pdfs.list;
    point.sweights = &out.sweights;
    point.stop_requested = out.interruption.check();
    return true;
}

// Refuses a control with another number of events, or a control column
// that repeats a column of the data or is a strictly monotone function of
// one. The engine checks the number of events again; here it guards the
// comparison, which reads n_events rows of the control, and refuses before
// the control PDF's probe call and ahead of the rebuilt sPlot stage's faults.
bool check_control(const PointArguments& arguments, const PyRef& control_array) {
    auto* data = reinterpret_cast<PyArrayObject*>(arguments.data.get());
    auto* control = reinterpret_cast<PyArrayObject*>(control_array.get());
    const npy_intp n_events = PyArray_DIM(data, 0);
    if (PyArray_DIM(control, 0) != n_events) {
        PyErr_Format(PyExc_ValueError, "invalid input: control has %zd events, expected %zd",
                     static_cast<Py_ssize_t>(PyArray_DIM(control, 0)), static_cast<Py_ssize_t>(n_events));
        return false;
    }
    return refuse_data_columns(data, control, "sWeights are not valid for a discriminating variable");
}

// The control's rows as the engine reads events: (i, control[i, 0], ...),
// or (i, control[i]) for a 1-D control.
fit::EventRows control_event_rows(PyArrayObject* control) {
    if (PyArray_NDIM(control) == 2) return copy_event_rows(control);
    const std::vector<double> values = copy_vector(control);
    std::vector<double> rows(2 * values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        rows[2 * i] = static_cast<double>(i);
        rows[2 * i + 1] = values[i];
    }
    return fit::EventRows(std::move(rows), 2);
}

// The values of a 1-D control, or of the one column of a 2-D control.
std::vector<double> control_values(PyArrayObject* control) {
    if (PyArray_NDIM(control) == 1) return copy_vector(control);
    std::vector<double> values(static_cast<std::size_t>(PyArray_DIM(control, 0)));
    for (std::size_t i = 0; i < values.size(); ++i) {
        std::memcpy(&values[i], PyArray_BYTES(control) + static_cast<npy_intp>(i) * PyArray_STRIDE(control, 0),
                    sizeof(double));
    }
    return values;
}

// Refuses a range that numpy.histogram would refuse, and a range with edges.
bool check_range(const HistogramArguments& arguments) {
    if (!arguments.range) return true;
    PyObject* given = arguments.range->given.get();
    const auto [low, high] = arguments.range->bounds;
    if (!arguments.bins.count) {
        PyErr_Format(PyExc_ValueError, "range must be None when bins are edges, got %R", given);
        return false;
    }
    if (low > high) {
        PyErr_Format(PyExc_ValueError, "range must have low <= high, got %R", given);
        return false;
    }
    if (!std::isfinite(low) || !std::isfinite(high)) {
        PyErr_Format(PyExc_ValueError, "range must be finite, got %R", given);
        return false;
    }
    return true;
}

// The edges numpy.histogram_bin_edges makes of an integer `bins`: over
// `range`, else from the control's least to its greatest value (NaN when
// a value is NaN, which the engine refuses), widened by 0.5 on each side
// when the two are equal.
std::vector<double> count_edges(std::size_t count, const std::optional<Range>& range,
                                const std::vector<double>& control) {
    double low = 0.0;
    double high = 0.0;
    if (range) {
        low = range->bounds[0];
        high = range->bounds[1];
    } else {
        low = control.front();
        high = control.front();
        for (double t : control) {
            if (std::isnan(t)) {
                low = high = t;
                break;
            }
            low = std::min(low, t);
            high = std::max(high, t);
        }
    }
    if (low == high) {
        low -= 0.5;
        high += 0.5;
    }
    return fit::equal_width_edges(count, low, high);
}

// One 1-D float64 array for the values.
PyObject* vector_to_numpy(const std::vector<double>& values) {
    npy_intp dims[1] = {static_cast<npy_intp>(values.size())};
    PyRef array = PyRef::steal(PyArray_SimpleNew(1, dims, NPY_FLOAT64));
    if (!array) return nullptr;
    std::copy(values.begin(), values.end(),
              static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get()))));
    return array.release();
}

PyObject* run_sweighted_fit(PyObject* args, PyObject* kwargs) {
    FitArguments arguments;
    if (!parse_arguments(kFitArguments, args, kwargs, arguments)) return nullptr;
    Point point;
    if (!prepare_point(arguments, point) || !check_control(arguments, arguments.control)) return nullptr;

    fit::ControlFit control;
    if (!engine_shape_parameters(arguments.control_parameters, control.parameters)) return nullptr;
    // The engine makes this check after the sPlot stage; made here, the
    // control PDF's probe is never called with no parameter at all (it would
    // raise its own KeyError first).
    if (control.parameters.empty()) {
        raise_engine_error(fit::SPlotError::invalid_input("the control PDF needs at least one parameter"));
        return nullptr;
    }
    fit::ShapeValueMap initial;
    for (const fit::ShapeParameter& p : control.parameters) initial[p.name] = p.initial;
    const fit::EventRows control_events = control_event_rows(reinterpret_cast<PyArrayObject*>(arguments.control.get()));
    std::vector<PyRef> control_pdfs;
    control_pdfs.push_back(std::move(arguments.control_pdf));
    PreparedPdfs prepared;
    if (!prepare_pdfs(control_pdfs, arguments.control, initial, control_events.size(), prepared, "control PDF")) {
        return nullptr;
    }
    control.events = &control_events;
    control.pdf = prepared.list[0];
    control.max_steps = arguments.max_steps;
    control.tolerance = arguments.tolerance;

    auto outcome = fit::sweighted_fit(point.point, control);
    if (!outcome) {
        raise_failure(point.interruption, outcome.error(), {&point.pdfs, &prepared});
        return nullptr;
    }
    PyRef result = PyRef::steal(sweighted_fit_result_to_python(outcome.value()));
    if (!result) return nullptr;
    std::vector<std::string> warnings = outcome.value().warnings;
    // The control fit's derivatives are numerical, as the sPlot fit's.
    if (prepared.adapters[0]->reads_shape_parameters() && prepared.adapters[0]->returned_single_precision()) {
        warnings.push_back(single_precision_warning("control PDF"));
    }
    if (!emit_warnings("sweighted_fit", warnings)) return nullptr;
    return result.release();
}

// The memory the system can still give without swapping: MemAvailable, else
// the free pages; unlimited when neither can be read.
double available_memory_bytes() {
    if (std::FILE* meminfo = std::fopen("/proc/meminfo", "r")) {
        char line[256];
        unsigned long long kilobytes = 0;
        bool found = false;
        while (!found && std::fgets(line, sizeof line, meminfo) != nullptr) {
            found = std::sscanf(line, "MemAvailable: %llu kB", &kilobytes) == 1;
        }
        std::fclose(meminfo);
        if (found) return 1024.0 * static_cast<double>(kilobytes);
    }
    const long pages = sysconf(_SC_AVPHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    if (pages > 0 && page_size > 0) return static_cast<double>(pages) * static_cast<double>(page_size);
    return std::numeric_limits<double>::infinity();
}

PyObject* run_sweighted_histogram(PyObject* args, PyObject* kwargs) {
    HistogramArguments arguments;
    if (!parse_arguments(kHistogramArguments, args, kwargs, arguments) || !check_range(arguments)) return nullptr;
    Point point;
    if (!prepare_point(arguments, point) || !check_control(arguments, arguments.control)) return nullptr;
    const std::vector<double> control = control_values(reinterpret_cast<PyArrayObject*>(arguments.control.get()));
    std::vector<double> edges = std::move(arguments.bins.edges);
    if (arguments.bins.count) {
        // Refused before the edges are made, as the engine refuses before any work.
        const auto fits = fit::check_histogram_memory(point.point, *arguments.bins.count, available_memory_bytes());
        if (!fits) {
            raise_failure(point.interruption, fits.error(), {&point.pdfs});
            return nullptr;
        }
        edges = count_edges(*arguments.bins.count, arguments.range, control);
    }
    auto outcome = fit::sweighted_histogram(point.point, control, edges, available_memory_bytes());
    if (!outcome) {
        raise_failure(point.interruption, outcome.error(), {&point.pdfs});
        return nullptr;
    }
    fit::SWeightedHistogram& histogram = outcome.value();
    PyRef counts = PyRef::steal(vector_to_numpy(histogram.counts));
    if (!counts) return nullptr;
    const std::size_t bins = histogram.counts.size();
    PyRef covariance = PyRef::steal(adopt_matrix(std::move(histogram.covariance), bins, bins));
    if (!covariance) return nullptr;
    if (!emit_warnings("sweighted_histogram", outcome.value().warnings)) return nullptr;
    return PyTuple_Pack(2, counts.get(), covariance.get());
}

PyObject* run_asymptotic_covariance(PyObject* args, PyObject* kwargs) {
    PointArguments arguments;
    if (!parse_arguments(kAsymptoticArguments, args, kwargs, arguments)) return nullptr;
    Point point;
    if (!prepare_point(arguments, point)) return nullptr;
    auto outcome = fit::asymptotic_covariance(point.point);
    if (!outcome) {
        raise_failure(point.interruption, outcome.error(), {&point.pdfs});
        return nullptr;
    }
    PyRef covariance = PyRef::steal(matrix_to_numpy(outcome.value().covariance));
    if (!covariance || !emit_warnings("asymptotic_covariance", outcome.value().warnings)) return nullptr;
    return covariance.release();
}

PyMethodDef methods[] = {
    {"sweighted_fit", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&guarded_entry<run_sweighted_fit>)),
     METH_VARARGS | METH_KEYWORDS,
     "sweighted_fit" TESSFOLD_SWEIGHTED_FIT_SIGNATURE "\n--\n\n" TESSFOLD_SWEIGHTED_FIT_DOC},
    {"sweighted_histogram",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&guarded_entry<run_sweighted_histogram>)),
     METH_VARARGS | METH_KEYWORDS,
     "sweighted_histogram" TESSFOLD_SWEIGHTED_HISTOGRAM_SIGNATURE "\n--\n\n" TESSFOLD_SWEIGHTED_HISTOGRAM_DOC},
    {"asymptotic_covariance",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&guarded_entry<run_asymptotic_covariance>)),
     METH_VARARGS | METH_KEYWORDS,
     "asymptotic_covariance" TESSFOLD_ASYMPTOTIC_COVARIANCE_SIGNATURE "\n--\n\n" TESSFOLD_ASYMPTOTIC_COVARIANCE_DOC},
};

}  // namespace

PyObject* asymptotic_covariance_entry(PyObject* args, PyObject* kwargs) {
    return guarded_entry<run_asymptotic_covariance>(nullptr, args, kwargs);
}

int add_sweighted_functions(PyObject* module) {
    if (add_functions(module, methods) < 0) return -1;
    const Borrowed type(sweighted_fit_result_type());
    if (!type) return -1;
    return PyObject_SetAttrString(module, "SWeightedFitResult", type.get());
}

}  // namespace tessfold::py
