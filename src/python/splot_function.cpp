#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

#include "args.hpp"
#include "category_pdf.hpp"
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
#include "sweight_diagnostics.hpp"
#include "validation.hpp"

namespace tessfold::py {

namespace {

// The converted arguments of one call; the initialisers are the defaults.
struct Arguments {
    PyRef data;
    std::vector<PyRef> pdfs;
    std::vector<PyRef> shape_parameters;
    std::optional<std::vector<double>> initial_yields;
    PyRef weights;
    std::optional<std::uint64_t> max_steps = fit::kDefaultMaxSteps;
    double tolerance = fit::kDefaultTolerance;
};

using A = Arguments;
constexpr ArgumentTable<A, 7> kArguments{"splot", 2, 2, {{
    parameter<A, &A::data, convert_matrix>("data"),
    parameter<A, &A::pdfs, collect_sequence>("pdfs"),
    parameter<A, &A::shape_parameters, convert_shape_parameters>("shape_parameters"),
    parameter<A, &A::initial_yields, convert_optional_floats>("initial_yields"),
    parameter<A, &A::weights, convert_optional_column>("weights"),
    parameter<A, &A::max_steps, convert_max_steps>("max_steps"),
    parameter<A, &A::tolerance, to_double>("tolerance"),
}}};

// The fit's settings from the arguments, which lend it their weights.
bool make_config(Arguments& arguments, fit::SPlotConfig& config) {
    config.max_steps = arguments.max_steps;
    config.tolerance = arguments.tolerance;
    config.initial_yields = std::move(arguments.initial_yields);
    if (arguments.weights) {
        if (!copy_weights(arguments.weights.get(), config.event_weights.emplace())) return false;
        arguments.weights = PyRef();
    }
    return true;
}

// The fit's warnings, then one for each PDF whose values look computed in
// single precision where that matters: only derivatives along shape
// parameters are numerical, so a PDF that reads none (declared so, or a fit
// of yields alone) may hold coarse values.
// Last, one for each component whose sWeights carry little information.
std::vector<std::string> splot_warnings(const fit::SPlotOutput& output,
                                        const std::vector<fit::ShapeParameter>& shape_parameters,
                                        const PreparedPdfs& prepared) {
    std::vector<std::string> names;
    names.reserve(shape_parameters.size());
    for (const fit::ShapeParameter& p : shape_parameters) names.push_back(p.name);
    std::vector<std::string> warnings = fit::convergence_warnings(output, names);
    for (std::size_t i = 0; i < prepared.adapters.size(); ++i) {
        const auto& adapter = prepared.adapters[i];
        if (shape_parameters.empty() || !adapter->reads_shape_parameters()) continue;
        if (!adapter->returned_single_precision()) continue;
        warnings.push_back(single_precision_warning("PDF " + std::to_string(i)));
    }
    for (std::string& text : fit::low_information_warnings(output.sweights, "tessfold.sweight_diagnostics")) {
        warnings.push_back(std::move(text));
    }
    return warnings;
}

PyObject* run_splot(PyObject* args, PyObject* kwargs) {
    Arguments arguments;
    if (!parse_arguments(kArguments, args, kwargs, arguments)) return nullptr;

    auto* data = reinterpret_cast<PyArrayObject*>(arguments.data.get());
    const auto n_events = static_cast<std::size_t>(PyArray_DIM(data, 0));
    if (!check_data_and_pdfs(data, arguments.pdfs.size())) return nullptr;
    fit::SPlotConfig config;
    if (!make_config(arguments, config)) return nullptr;
    std::vector<fit::ShapeParameter> shape_parameters;
    if (!engine_shape_parameters(arguments.shape_parameters, shape_parameters)) return nullptr;
    arguments.shape_parameters.clear();

    const fit::EventRows events = copy_event_rows(data);

    // Later declarations win for a repeated name; the engine refuses duplicates later.
    fit::ShapeValueMap initial_shape;
    for (const fit::ShapeParameter& p : shape_parameters) initial_shape[p.name] = p.initial;
    // The rows each category PDF describes, kept by the result for its diagnostics.
    std::vector<PyRef> component_rows;
    for (const PyRef& pdf : arguments.pdfs) component_rows.push_back(PyRef::borrow(category_rows(pdf.get())));
    PreparedPdfs prepared;
    if (!prepare_pdfs(arguments.pdfs, arguments.data, initial_shape, n_events, prepared)) return nullptr;
    // An undeclared PDF is called once per evaluation, so the final Hessian
    // evaluates every point it visits; declared PDFs (or a fit of yields
    // alone) let it evaluate each point once.
    config.reuse_hessian_points =
        shape_parameters.empty() ||
        std::all_of(prepared.adapters.begin(), prepared.adapters.end(), [](const auto& pdf) { return pdf->declared(); });

    Interruption interruption;
    config.stop_requested = interruption.check();
    auto outcome = fit::splot(events, prepared.list, shape_parameters, std::move(config));
    if (!outcome) {
        interruption.raise(outcome.error());
        return nullptr;
    }
    const std::vector<std::string> warnings = splot_warnings(outcome.value(), shape_parameters, prepared);
    PyRef result = PyRef::steal(result_to_python(std::move(outcome).value(), arguments.tolerance, std::move(component_rows)));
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

PyObject* splot_entry(PyObject* args, PyObject* kwargs) { return guarded_entry<run_splot>(nullptr, args, kwargs); }

PyObject* make_splot_function(PyObject* module) {
    PyRef name = PyRef::steal(PyModule_GetNameObject(module));
    if (!name) return nullptr;
    return PyCFunction_NewEx(&splot_method, nullptr, name.get());
}

}  // namespace tessfold::py
