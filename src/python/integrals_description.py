"""Docstrings and stub entries of the normalisation check and the covariance's labels.

These names are module attributes outside ``__all__`` and outside the
exported API description; tools/gen_api_description.py turns the texts into
docstring macros, and tools/generate_stubs.py renders the two entries below.
"""

PDF_INTEGRALS_SIGNATURE = '(pdfs, ranges, *, shape_parameters=None)'

PDF_INTEGRALS_DOC = (
    'Integrate each PDF over a box: a check that the PDFs are normalised.\n'
    '\n'
    'Every PDF is integrated over the box ``ranges`` at the shape parameters\'\n'
    'initial values, called as `splot` calls it: with a float64 array of shape\n'
    '``(n_nodes, n_dim)`` in place of the data and a dict of the shape values\n'
    '(or of the ones it declares in its attribute ``shape_parameters``). A\n'
    'control PDF is checked the same way, with its control parameters as\n'
    '``shape_parameters``. `splot` itself never calls this.\n'
    '\n'
    'Parameters\n'
    '----------\n'
    'pdfs : callable or sequence of callables\n'
    '    The PDFs, as given to `splot` (or one PDF, a control PDF say).\n'
    'ranges : array_like of shape (n_dim, 2)\n'
    '    One ``(low, high)`` pair per data column, 1 to 3 columns: a sequence\n'
    '    of pairs or an array; a single pair is a 1-D box. The bounds must be\n'
    '    finite, with low < high. A PDF that ignores a column has the width of\n'
    '    its range as a factor.\n'
    'shape_parameters : sequence of ShapeParameter, optional\n'
    '    As given to `splot` (the control parameters for a control PDF): each\n'
    '    PDF is called at their ``initial`` values. Defaults to none.\n'
    '\n'
    'Returns\n'
    '-------\n'
    'numpy.ndarray\n'
    '    One integral per PDF, float64, with shape ``(n_pdfs,)``: about 1 for\n'
    '    a PDF normalised over ``ranges``.\n'
    '\n'
    'Raises\n'
    '------\n'
    'TypeError\n'
    '    If an argument is not of the kind described above.\n'
    'ValueError\n'
    '    If ``ranges`` has another shape or a bound is not finite or not\n'
    '    ordered, or a PDF returns a value that is not finite, or not one\n'
    '    float64 value per node.\n'
    '\n'
    'Warns\n'
    '-----\n'
    'RuntimeWarning\n'
    '    If an integral did not reach its tolerance within the evaluation\n'
    '    budget (a PDF with a step or a kink across the box in 2-D or 3-D);\n'
    '    the estimate is returned.\n'
    '\n'
    'Notes\n'
    '-----\n'
    'Globally adaptive product Gauss-Kronrod cubature: the box starts as 16\n'
    'intervals (1-D), 4 x 4 or 2 x 2 x 2 regions; each region carries the\n'
    'tensor product of the 15-point Kronrod rule, whose difference from the\n'
    'embedded 7-point Gauss rule estimates its error, and the regions with the\n'
    'largest errors are halved until the summed estimate is below\n'
    '``max(1e-10 * |integral|, 1e-15)``, within 2**22 nodes per PDF. The\n'
    'estimate bounds the Gauss rule\'s error, so smooth PDFs come out far more\n'
    'accurate (about 1e-14). A peak much narrower than about 1/1000 of a\n'
    'range can fall between the first level\'s nodes and be missed: give it a\n'
    'range around the peak. Each PDF is called once per level with the nodes\n'
    'of all the regions that level adds.'
)

COVARIANCE_LABELS_SIGNATURE = '(result, shape_parameters)'

COVARIANCE_LABELS_DOC = (
    'The names of the axes of ``result.fit_covariance``, in its order.\n'
    '\n'
    'The joint fit\'s covariance has the yields first, then the shape\n'
    'parameters in the order they were declared, while the dicts\n'
    '``result.shape_parameters`` and ``result.shape_errors`` are ordered by\n'
    'name: label the covariance\'s rows and columns with this list.\n'
    '\n'
    'Parameters\n'
    '----------\n'
    'result : SPlotResult\n'
    '    The fit.\n'
    'shape_parameters : sequence of ShapeParameter or None\n'
    '    The shape parameters given to `splot` for it, in the same order.\n'
    '\n'
    'Returns\n'
    '-------\n'
    'list of str\n'
    '    ``"yield 0"``, ``"yield 1"``, ... (one per PDF), then the shape\n'
    '    parameters\' names in declaration order.\n'
    '\n'
    'Raises\n'
    '------\n'
    'TypeError\n'
    '    If ``result`` is not an SPlotResult or ``shape_parameters`` not a\n'
    '    sequence of ShapeParameter.\n'
    'ValueError\n'
    '    If ``shape_parameters`` are not the result\'s shape parameters, or\n'
    '    not in the order the fit was given them (seen from the errors: the\n'
    '    square roots of the covariance\'s diagonal, which two parameters with\n'
    '    equal errors do not tell apart).'
)

_ARRAY = "numpy.typing.NDArray[numpy.float64]"
_PDF = f"collections.abc.Callable[[{_ARRAY}, dict[builtins.str, builtins.float]], {_ARRAY}]"


def _stub_function(name, doc, args, kwonly, returns):
    return {
        "name": name,
        "doc": doc,
        "arguments": {"posonlyargs": [], "args": args, "vararg": None, "kwonlyargs": kwonly, "kwarg": None},
        "returns": returns,
    }


# The two entries of the stub, in the description's format of functions.
STUB_FUNCTIONS = [
    _stub_function(
        "pdf_integrals",
        PDF_INTEGRALS_DOC,
        [
            {"name": "pdfs", "annotation": f"{_PDF} | collections.abc.Sequence[{_PDF}]"},
            {"name": "ranges", "annotation": "numpy.typing.ArrayLike"},
        ],
        [{"name": "shape_parameters", "annotation": "collections.abc.Sequence[ShapeParameter] | None",
          "default": "None"}],
        _ARRAY,
    ),
    _stub_function(
        "covariance_labels",
        COVARIANCE_LABELS_DOC,
        [
            {"name": "result", "annotation": "SPlotResult"},
            {"name": "shape_parameters", "annotation": "collections.abc.Sequence[ShapeParameter] | None"},
        ],
        [],
        "builtins.list[builtins.str]",
    ),
]
