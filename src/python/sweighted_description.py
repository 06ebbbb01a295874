"""Docstrings of the functions that follow the sWeights.

These names are module attributes outside ``__all__`` and outside the
exported API description; tools/gen_api_description.py turns the texts into
docstring macros, and tools/generate_stubs.py types the names.
"""

_POINT_ARGUMENTS = (
    'data, pdfs : as given to `splot`\n'
    '    The events and component PDFs the result was fitted to.\n'
    'result : SPlotResult\n'
    '    The sPlot fit, converged. Its sWeights are recomputed at its point and\n'
    '    must match, and its yields must solve the fit\'s equations for these\n'
    '    data and weights (they sum to the sum of the weights).\n'
)

_POINT_KEYWORDS = (
    'shape_parameters, weights : as given to `splot`\n'
    'allow_unconverged : bool, optional\n'
    '    Use a result that is not a converged fit (``success=False``, or yields\n'
    '    that do not solve the fit\'s equations) instead of raising ValueError;\n'
    '    a RuntimeWarning says why. Defaults to False.\n'
)

SWEIGHTED_FIT_SIGNATURE = (
    '(data, pdfs, result, control, control_pdf, control_parameters, *, component=0, '
    'shape_parameters=None, weights=None, max_steps=1000, tolerance=1e-8, allow_unconverged=False)'
)

SWEIGHTED_FIT_DOC = (
    'Fit a normalised control PDF to one component\'s sWeights, with errors that cover.\n'
    '\n'
    'Minimises -sum_e s_c(e) ln h(t_e; phi) by L-BFGS-B within the parameters\'\n'
    'bounds. The covariance is the sandwich of the stacked estimating equations\n'
    'of the whole chain (sPlot fit, weight matrix, control fit): it includes the\n'
    'uncertainty of the yields, the shapes and the weight matrix.\n'
    '\n'
    'Parameters\n'
    '----------\n'
    + _POINT_ARGUMENTS +
    'control : numpy.ndarray\n'
    '    Float64 control variables in event order: shape (n_events,) for one\n'
    '    variable, or (n_events, n_columns), one row per event. No column may\n'
    '    repeat a column of ``data`` or be a strictly monotone function of one\n'
    '    (the same variable in other units).\n'
    'control_pdf : callable\n'
    '    ``control_pdf(control, params)`` returning the normalised density per\n'
    '    event. It receives ``control`` as given, the array itself: 1-D stays\n'
    '    1-D (``control[e]`` is event e\'s value), 2-D stays 2-D, as `splot`\n'
    '    passes ``data`` to its PDFs. It may declare its parameters like a\n'
    '    component PDF.\n'
    'control_parameters : list of ShapeParameter\n'
    '    The control PDF\'s parameters with their starting values and bounds.\n'
    'component : int or sequence of int, optional\n'
    '    Index of the component whose sWeights are used, or several whose\n'
    '    sWeights are summed (a signal over categories: ``[0, 2]``), with the\n'
    '    covariance of the sum. Defaults to 0.\n'
    + _POINT_KEYWORDS +
    'max_steps, tolerance : as for `splot`\n'
    '\n'
    'Returns\n'
    '-------\n'
    'SWeightedFitResult\n'
    '    ``values`` and ``errors`` (from ``covariance``), ``covariance``,\n'
    '    ``covariance_fixed_weights`` (sWeights taken as known constants),\n'
    '    ``covariance_naive`` (inverse Hessian of the weighted NLL, for\n'
    '    comparison only), ``minimum_nll``, ``success`` (False for an\n'
    '    unconverged result taken with ``allow_unconverged``) and ``message``.'
)

SWEIGHTED_HISTOGRAM_SIGNATURE = (
    '(data, pdfs, result, control, bins, *, range=None, component=0, shape_parameters=None, weights=None, '
    'allow_unconverged=False)'
)

SWEIGHTED_HISTOGRAM_DOC = (
    'Sums of one component\'s sWeights in bins of a control variable, with their full covariance.\n'
    '\n'
    'Parameters\n'
    '----------\n'
    + _POINT_ARGUMENTS +
    'control : numpy.ndarray\n'
    '    Float64 control variable, one value per event: shape (n_events,) or\n'
    '    (n_events, 1); neither a column of ``data`` nor a strictly monotone\n'
    '    function of one.\n'
    'bins : int or sequence of float\n'
    '    As for ``numpy.histogram``: a number of bins of equal width over\n'
    '    ``range``, with the edges of ``numpy.histogram_bin_edges`` bit for\n'
    '    bit, or at least two strictly increasing edges (a 1-D sequence or\n'
    '    array). Event e counts in bin b when ``edges[b] <= control[e] <\n'
    '    edges[b + 1]``; the last bin is closed on the right, and events\n'
    '    outside the edges count in no bin.\n'
    'range : (float, float), optional\n'
    '    The lower and upper edge for an integer ``bins``, finite with low <=\n'
    '    high; by default the least and the greatest control value. When the\n'
    '    two are equal they are widened by 0.5 each way, as numpy does. Must\n'
    '    be None when ``bins`` are edges.\n'
    'component : int or sequence of int, optional\n'
    '    Index of the component whose sWeights are summed, or several whose\n'
    '    sWeights are summed together (a signal over categories:\n'
    '    ``[0, 2]``), with the full covariance. Defaults to 0.\n'
    + _POINT_KEYWORDS +
    '\n'
    'Returns\n'
    '-------\n'
    'tuple of numpy.ndarray\n'
    '    ``(counts, covariance)``: the bins are correlated through the fit.'
)

ASYMPTOTIC_COVARIANCE_SIGNATURE = (
    '(data, pdfs, result, *, shape_parameters=None, weights=None, allow_unconverged=False)'
)

ASYMPTOTIC_COVARIANCE_DOC = (
    'The sandwich covariance of the sPlot fit\'s yields and shape parameters.\n'
    '\n'
    'A^-1 B A^-T with A the Hessian of the log-likelihood and B the sum of the\n'
    'outer products of the per-event scores: the right covariance for weighted\n'
    'events, where the inverse Hessian is not.\n'
    '\n'
    'Parameters\n'
    '----------\n'
    + _POINT_ARGUMENTS + _POINT_KEYWORDS +
    '\n'
    'Returns\n'
    '-------\n'
    'numpy.ndarray\n'
    '    Yields, then shape parameters in declaration order, along both axes.'
)

SWEIGHTED_FIT_RESULT_DOC = (
    'Result of `sweighted_fit`: values, errors and three covariance matrices.'
)
