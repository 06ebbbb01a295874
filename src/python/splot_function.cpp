#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

#include "args.hpp"
#include "arrays.hpp"
#include "diagnostics.hpp"
#include "docs.hpp"
#include "errors.hpp"
#include "format.hpp"
#include "members.hpp"
#include "pdf_adapter.hpp"
#include "pdf_inputs.hpp"
#include "result.hpp"
#include "shape_parameter.hpp"
#include "validation.hpp"

namespace tessfold::py {

namespace {

constexpr const char* kNames[] = {"data",    "pdfs",      "shape_parameters", "initial_yields",
                                  "weights", "max_steps", "tolerance"};
constexpr Signature kSignature{"splot", kNames, 2, 2};
enum Parameter { kData, kPdfs, kShapeParameters, kInitialYields, kWeights, kMaxSteps, kTolerance };

// The converted arguments of one call.
struct Arguments {
    PyRef data;
    std::vector<PyRef> pdfs;
    std::vector<PyRef> shape_parameters;
    std::optional<std::vector<double>> initial_yields;
    PyRef weights;
    std::optional<std::uint64_t> max_steps = fit::kDefaultMaxSteps;
    double tolerance = fit::kDefaultTolerance;
};

// Converts one parameter; returns false with the error set (note not yet added).
bool convert(Parameter parameter, PyObject* object, Arguments& out) {
    switch (parameter) {
        case kData:
            return convert_array(object, 2, out.data);
        case kPdfs:
            return collect_sequence(object, out.pdfs);
        case kShapeParameters:
            return convert_shape_parameters(object, out.shape_parameters);
        case kInitialYields: {
            if (object == Py_None) return true;
            std::vector<PyRef> items;
            if (!collect_sequence(object, items)) return false;
            std::vector<double> values(items.size());
            for (std::size_t i = 0; i < items.size(); ++i) {
                if (!to_double(items[i].get(), values[i])) return false;
            }
            out.initial_yields = std::move(values);
            return true;
        }
        case kWeights:
            return object == Py_None || convert_array(object, 1, out.weights);
        case kMaxSteps:
            return convert_max_steps(object, out.max_steps);
        case kTolerance:
            return to_double(object, out.tolerance);
    }
    return false;
}

PyObject* run_splot(PyObject* args, PyObject* kwargs) {
    PyObject* bound[7];
    if (!bind_arguments(kSignature, args, kwargs, bound)) return nullptr;
    Arguments arguments;
    for (int p = kData; p <= kTolerance; ++p) {
        if (bound[p] == nullptr) continue;
        if (!convert(static_cast<Parameter>(p), bound[p], arguments)) {
            add_processing_note(kNames[p]);
            return nullptr;
        }
    }

    auto* data = reinterpret_cast<PyArrayObject*>(arguments.data.get());
    const auto n_events = static_cast<std::size_t>(PyArray_DIM(data, 0));
    if (!check_data_and_pdfs(data, arguments.pdfs.size())) return nullptr;

    fit::SPlotConfig config;
    config.max_steps = arguments.max_steps;
    config.tolerance = arguments.tolerance;
    config.initial_yields = std::move(arguments.initial_yields);
    if (arguments.weights) {
        if (!copy_weights(arguments.weights.get(), config.event_weights.emplace())) return nullptr;
        arguments.weights = PyRef();
    }

    std::vector<fit::ShapeParameter> shape_parameters;
    if (!engine_shape_parameters(arguments.shape_parameters, shape_parameters)) return nullptr;
    arguments.shape_parameters.clear();

    const fit::EventRows events = copy_event_rows(data);

    // Later declarations win for a repeated name; the engine refuses duplicates later.
    fit::ShapeValueMap initial_shape;
    for (const fit::ShapeParameter& p : shape_parameters) initial_shape[p.name] = p.initial;
    PreparedPdfs prepared;
    if (!prepare_pdfs(arguments.pdfs, arguments.data.get(), initial_shape, n_events, prepared)) return nullptr;
    const auto& adapters = prepared.adapters;
    const std::vector<const fit::ParametricPdf*>& pdf_list = prepared.list;
    // An undeclared PDF is called once per evaluation, so the final Hessian
    // evaluates every point it visits; declared PDFs (or a fit of yields
    // alone) let it evaluate each point once.
    config.reuse_hessian_points =
        shape_parameters.empty() ||
        std::all_of(adapters.begin(), adapters.end(), [](const auto& pdf) { return pdf->declared(); });

    Interruption interruption;
    config.stop_requested = interruption.check();
    auto outcome = fit::splot(events, pdf_list, shape_parameters, std::move(config));
    if (!outcome) {
        interruption.raise(outcome.error());
        return nullptr;
    }
    std::vector<std::string> names;
    names.reserve(shape_parameters.size());
    for (const fit::ShapeParameter& p : shape_parameters) names.push_back(p.name);
    std::vector<std::string> warnings = fit::convergence_warnings(outcome.value(), names);
    // Only derivatives along shape parameters are numerical: a PDF that reads
    // none (declared so, or a fit of yields alone) may hold coarse values.
    for (std::size_t i = 0; i < adapters.size(); ++i) {
        if (shape_parameters.empty() || !adapters[i]->reads_shape_parameters()) continue;
        if (!adapters[i]->returned_single_precision()) continue;
        warnings.push_back(single_precision_warning("PDF " + std::to_string(i)));
    }
    PyRef result = PyRef::steal(result_to_python(std::move(outcome).value(), arguments.tolerance));
    if (!result) return nullptr;
    // Through the warnings machinery, so filters apply; a filter that turns a
    // warning into an exception makes splot raise it (the result is released).
    for (const std::string& warning : warnings) {
        if (PyErr_WarnEx(PyExc_RuntimeWarning, ("tessfold.splot: " + warning).c_str(), 1) < 0) return nullptr;
    }
    return result.release();
}

PyMethodDef splot_method = {
    "splot",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&guarded_entry<run_splot>)),
    METH_VARARGS | METH_KEYWORDS,
    "splot" TESSFOLD_SPLOT_SIGNATURE "\n--\n\n" TESSFOLD_SPLOT_DOC,
};

}  // namespace

PyObject* make_splot_function(PyObject* module) {
    PyRef name = PyRef::steal(PyModule_GetNameObject(module));
    if (!name) return nullptr;
    return PyCFunction_NewEx(&splot_method, nullptr, name.get());
}

}  // namespace tessfold::py
