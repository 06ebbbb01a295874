"""The Python API of the tessfold module, described once.

Every docstring of the module lives here. At build time
tools/gen_api_description.py turns this file into the C header of docstring
macros that the extension's types and functions use, and into the exported
read-only data symbols that describe the API to stub generators (one
length-prefixed JSON object per item; tools/generate_stubs.py reads them back).
"""

MODULE_DOC = (
    'Joint extended-likelihood fitting and sWeight calculation.'
)

SHAPE_PARAMETER_SIGNATURE = (
    '(name, initial, lower=..., upper=...)'
)

# The constructor arguments, documented alike on the class and on __new__.
_SHAPE_PARAMETER_ARGUMENTS = (
    'Parameters\n'
    '----------\n'
    'name : str\n'
    '    Unique name identifying the parameter.\n'
    'initial : float\n'
    '    Initial value supplied to the optimizer.\n'
    'lower : float, optional\n'
    '    Inclusive lower bound. Defaults to negative infinity.\n'
    'upper : float, optional\n'
    '    Inclusive upper bound. Defaults to positive infinity.\n'
)

SHAPE_PARAMETER_DOC = (
    'Shared shape parameter used by the joint yield-and-shape fit.\n'
    '\n'
    + _SHAPE_PARAMETER_ARGUMENTS +
    '\n'
    'Attributes\n'
    '----------\n'
    'name : str\n'
    '    Parameter name.\n'
    'initial : float\n'
    '    Initial optimizer value.\n'
    'lower : float\n'
    '    Lower optimizer bound.\n'
    'upper : float\n'
    '    Upper optimizer bound.\n'
    '\n'
    'Notes\n'
    '-----\n'
    'The initial value must be finite and lie within the configured bounds.\n'
    'Parameter names must be unique within a call to `splot`.'
)

SHAPE_PARAMETER_NEW_DOC = (
    'Create a shape parameter.\n'
    '\n'
    + _SHAPE_PARAMETER_ARGUMENTS +
    '\n'
    'Returns\n'
    '-------\n'
    'ShapeParameter\n'
    '    Immutable shape-parameter specification.'
)

SPLOT_SIGNATURE = (
    '(data, pdfs, *, shape_parameters=None, initial_yields=None, weights=None, max_steps=..., tolerance=1e-8)'
)

SPLOT_DOC = (
    'Fit component yields and shared shape parameters, then calculate sWeights.\n'
    '\n'
    'The yields and shape parameters are determined in a single joint extended\n'
    'maximum-likelihood fit. After optimization, the yield information matrix is\n'
    'evaluated at the fitted point and inverted to obtain the sPlot covariance.\n'
    '\n'
    'Parameters\n'
    '----------\n'
    'data : array_like\n'
    '    Two-dimensional event data with shape ``(n_events, n_features)``.\n'
    '    Values must be finite, and both dimensions must be nonzero.\n'
    'pdfs : list of callable\n'
    '    Component probability-density functions. Each callable must have the\n'
    '    signature ``pdf(data, shape_parameters)`` and return a one-dimensional\n'
    '    ``float64`` NumPy array of length ``n_events`` containing finite,\n'
    '    nonnegative density values.\n'
    'shape_parameters : list of ShapeParameter or None, optional\n'
    '    Shared shape parameters used by the component PDFs. Each PDF receives\n'
    '    the complete parameter dictionary keyed by name. Defaults to no free\n'
    '    shape parameters.\n'
    'initial_yields : list of float or None, optional\n'
    '    Initial component yields. The list must contain one finite,\n'
    '    nonnegative value per PDF and have a positive sum. When omitted, equal\n'
    '    yields summing to the event-weight sum are used.\n'
    'weights : array_like or None, optional\n'
    '    Signed event weights with shape ``(n_events,)``. These weights enter the\n'
    '    likelihood, yield information matrix, and final sWeights. Unit weights\n'
    '    are used when omitted.\n'
    'max_steps : int or None, optional\n'
    '    Maximum number of optimizer steps. Passing ``None`` disables the\n'
    '    explicit step limit. Defaults to 1000.\n'
    'tolerance : float, optional\n'
    '    Positive finite convergence tolerance used for the objective and\n'
    '    gradient termination criteria. Defaults to ``1e-8``.\n'
    '\n'
    'Returns\n'
    '-------\n'
    'SPlotResult\n'
    '    Joint fit parameters, covariance matrices, diagnostics, and per-event\n'
    '    sWeights.\n'
    '\n'
    'Raises\n'
    '------\n'
    'ValueError\n'
    '    If the data, weights, initial yields, shape parameters, or optimizer\n'
    '    configuration are invalid.\n'
    'SPlotError\n'
    '    If a PDF raises an exception, returns invalid values, the optimizer\n'
    '    fails numerically, or the yield information matrix is singular.\n'
    '\n'
    'Notes\n'
    '-----\n'
    'PDF callables are vectorized over the complete data array. Their outputs\n'
    'are cached for each shape-parameter point to avoid reevaluating a PDF once\n'
    'per event.\n'
    '\n'
    'The rows of ``sweights`` follow the input event order, and its columns\n'
    'follow the order of ``pdfs``.\n'
    '\n'
    'Signed input weights are supported, but they can make the information\n'
    'matrix indefinite or singular for some datasets.'
)

RESULT_DOC = (
    'Result of a joint yield-and-shape fit and its sWeight calculation.\n'
    '\n'
    'Attributes\n'
    '----------\n'
    'yields : numpy.ndarray\n'
    '    Fitted component yields with shape ``(n_components,)``.\n'
    'yield_errors : numpy.ndarray\n'
    '    Yield uncertainties derived from the full joint covariance, with\n'
    '    shape ``(n_components,)``.\n'
    'covariance : numpy.ndarray\n'
    '    Event-summed sPlot covariance matrix for the fitted yields, with shape\n'
    '    ``(n_components, n_components)``.\n'
    'sweights : numpy.ndarray\n'
    '    Per-event sWeights with shape ``(n_events, n_components)``.\n'
    'shape_parameters : dict[str, float]\n'
    '    Fitted shape-parameter values keyed by parameter name.\n'
    'shape_errors : dict[str, float]\n'
    '    Shape-parameter uncertainties keyed by parameter name.\n'
    'fit_covariance : numpy.ndarray\n'
    '    Full covariance matrix from the joint fit. Yields precede shape\n'
    '    parameters along both axes.\n'
    'minimum_nll : float\n'
    '    Minimum joint negative log-likelihood.\n'
    'success : bool\n'
    '    Whether the optimizer reported successful convergence.\n'
    'message : str\n'
    '    Optimizer termination message.\n'
    'objective_evaluations : int\n'
    '    Number of objective-function evaluations.\n'
    'gradient_evaluations : int\n'
    '    Number of gradient evaluations.\n'
    'hessian_evaluations : int\n'
    '    Number of Hessian evaluations.'
)

NDARRAY = "numpy.typing.NDArray[numpy.float64]"
PDF = (
    "collections.abc.Sequence[collections.abc.Callable[[numpy.typing.NDArray[numpy.float64], "
    "dict[str, float]], numpy.typing.NDArray[numpy.float64]]]"
)


def _arg(name, annotation=None, default=None):
    """One parameter; `annotation` and `default` are Python source text."""
    item = {"name": name}
    if annotation is not None:
        item["annotation"] = annotation
    if default is not None:
        item["default"] = default
    return item


def _function(name, doc=None, posonly=(), args=(), kwonly=(), returns=None, decorators=()):
    return {
        "type": "function",
        "name": name,
        "doc": doc,
        "decorators": list(decorators),
        "arguments": {
            "posonlyargs": list(posonly),
            "args": list(args),
            "vararg": None,
            "kwonlyargs": list(kwonly),
            "kwarg": None,
        },
        "returns": returns,
    }


def _property(name, returns):
    return _function(name, posonly=[_arg("self")], returns=returns, decorators=["property"])


def _repr():
    return _function("__repr__", posonly=[_arg("self")], returns="builtins.str")


SHAPE_PARAMETER_MEMBERS = [
    _function(
        "__new__",
        doc=SHAPE_PARAMETER_NEW_DOC,
        posonly=[_arg("cls")],
        args=[
            _arg("name", "builtins.str"),
            _arg("initial", "builtins.float"),
            _arg("lower", "builtins.float", "..."),
            _arg("upper", "builtins.float", "..."),
        ],
        returns="ShapeParameter",
    ),
    _property("name", "builtins.str"),
    _property("initial", "builtins.float"),
    _property("lower", "builtins.float"),
    _property("upper", "builtins.float"),
    _repr(),
]

RESULT_MEMBERS = [
    _property("yields", "_typeshed.Incomplete"),
    _property("yield_errors", "_typeshed.Incomplete"),
    _property("covariance", "_typeshed.Incomplete"),
    _property("sweights", "_typeshed.Incomplete"),
    _property("shape_parameters", "builtins.dict[builtins.str, builtins.float]"),
    _property("shape_errors", "builtins.dict[builtins.str, builtins.float]"),
    _property("fit_covariance", "_typeshed.Incomplete"),
    _property("minimum_nll", "builtins.float"),
    _property("success", "builtins.bool"),
    _property("message", "builtins.str"),
    _property("objective_evaluations", "builtins.int"),
    _property("gradient_evaluations", "builtins.int"),
    _property("hessian_evaluations", "builtins.int"),
    _repr(),
]

SPLOT = _function(
    "splot",
    doc=SPLOT_DOC,
    args=[_arg("data", NDARRAY), _arg("pdfs", PDF)],
    kwonly=[
        _arg("shape_parameters", repr("list[ShapeParameter] | None"), "None"),
        _arg("initial_yields", repr("list[float] | None"), "None"),
        _arg("weights", NDARRAY + " | None", "None"),
        _arg("max_steps", repr("int | None"), "..."),
        _arg("tolerance", repr("float"), "1e-08"),
    ],
    returns=repr("SPlotResult"),
)


def items():
    """The 24 items in id order, with ids assigned and references resolved."""
    ordered = []

    def add(item):
        item = dict(item)
        item["id"] = str(len(ordered) + 1)
        ordered.append(item)
        return item

    module = add({"type": "module", "name": "tessfold", "doc": MODULE_DOC, "incomplete": True})
    members = []
    for name, doc, class_members in (
        ("ShapeParameter", SHAPE_PARAMETER_DOC, SHAPE_PARAMETER_MEMBERS),
        ("SPlotResult", RESULT_DOC, RESULT_MEMBERS),
    ):
        cls = add({"type": "class", "name": name, "doc": doc, "decorators": ["typing.final"]})
        cls["members"] = [add(member)["id"] for member in class_members]
        members.append(cls["id"])
    members.append(add(SPLOT)["id"])
    module["members"] = members
    return ordered
