"""Joint extended-likelihood fitting and sWeight calculation."""

import _typeshed
import builtins
import collections.abc
import numpy
import numpy.typing
import typing


__version__: builtins.str
__all__ = ['ShapeParameter', 'SPlotResult', 'splot', 'SPlotError']

@typing.final
class ShapeParameter:
    """Shared shape parameter used by the joint yield-and-shape fit.

    Parameters
    ----------
    name : str
        Unique name identifying the parameter.
    initial : float
        Initial value supplied to the optimizer.
    lower : float, optional
        Inclusive lower bound. Defaults to negative infinity.
    upper : float, optional
        Inclusive upper bound. Defaults to positive infinity.

    Attributes
    ----------
    name : str
        Parameter name.
    initial : float
        Initial optimizer value.
    lower : float
        Lower optimizer bound.
    upper : float
        Upper optimizer bound.

    Notes
    -----
    The initial value must be finite and lie within the configured bounds.
    Parameter names must be unique within a call to `splot`."""
    def __new__(cls, /, name: builtins.str, initial: builtins.float, lower: builtins.float = ..., upper: builtins.float = ...) -> ShapeParameter:
        """Create a shape parameter.

        Parameters
        ----------
        name : str
            Unique name identifying the parameter.
        initial : float
            Initial value supplied to the optimizer.
        lower : float, optional
            Inclusive lower bound. Defaults to negative infinity.
        upper : float, optional
            Inclusive upper bound. Defaults to positive infinity.

        Returns
        -------
        ShapeParameter
            Immutable shape-parameter specification."""
    @property
    def name(self, /) -> builtins.str: ...
    @property
    def initial(self, /) -> builtins.float: ...
    @property
    def lower(self, /) -> builtins.float: ...
    @property
    def upper(self, /) -> builtins.float: ...
    def __repr__(self, /) -> builtins.str: ...

@typing.final
class SPlotResult:
    """Result of a joint yield-and-shape fit and its sWeight calculation.

    Attributes
    ----------
    yields : numpy.ndarray
        Fitted component yields with shape ``(n_components,)``.
    yield_errors : numpy.ndarray
        Yield uncertainties derived from the full joint covariance, with
        shape ``(n_components,)``.
    covariance : numpy.ndarray
        Event-summed sPlot covariance matrix for the fitted yields, with shape
        ``(n_components, n_components)``.
    sweights : numpy.ndarray
        Per-event sWeights with shape ``(n_events, n_components)``.
    shape_parameters : dict[str, float]
        Fitted shape-parameter values keyed by parameter name.
    shape_errors : dict[str, float]
        Shape-parameter uncertainties keyed by parameter name.
    fit_covariance : numpy.ndarray
        Full covariance matrix from the joint fit. Yields precede shape
        parameters along both axes.
    minimum_nll : float
        Minimum joint negative log-likelihood.
    success : bool
        Whether the optimizer reported successful convergence.
    message : str
        Optimizer termination message.
    objective_evaluations : int
        Number of objective-function evaluations.
    gradient_evaluations : int
        Number of gradient evaluations.
    hessian_evaluations : int
        Number of Hessian evaluations."""
    @property
    def yields(self, /) -> _typeshed.Incomplete: ...
    @property
    def yield_errors(self, /) -> _typeshed.Incomplete: ...
    @property
    def covariance(self, /) -> _typeshed.Incomplete: ...
    @property
    def sweights(self, /) -> _typeshed.Incomplete: ...
    @property
    def shape_parameters(self, /) -> builtins.dict[builtins.str, builtins.float]: ...
    @property
    def shape_errors(self, /) -> builtins.dict[builtins.str, builtins.float]: ...
    @property
    def fit_covariance(self, /) -> _typeshed.Incomplete: ...
    @property
    def minimum_nll(self, /) -> builtins.float: ...
    @property
    def success(self, /) -> builtins.bool: ...
    @property
    def message(self, /) -> builtins.str: ...
    @property
    def objective_evaluations(self, /) -> builtins.int: ...
    @property
    def gradient_evaluations(self, /) -> builtins.int: ...
    @property
    def hessian_evaluations(self, /) -> builtins.int: ...
    def __repr__(self, /) -> builtins.str: ...

def splot(data: numpy.typing.NDArray[numpy.float64], pdfs: collections.abc.Sequence[collections.abc.Callable[[numpy.typing.NDArray[numpy.float64], dict[str, float]], numpy.typing.NDArray[numpy.float64]]], *, shape_parameters: 'list[ShapeParameter] | None' = None, initial_yields: 'list[float] | None' = None, weights: numpy.typing.NDArray[numpy.float64] | None = None, max_steps: 'int | None' = ..., tolerance: 'float' = 1e-08) -> 'SPlotResult':
    """Fit component yields and shared shape parameters, then calculate sWeights.

    The yields and shape parameters are determined in a single joint extended
    maximum-likelihood fit. After optimization, the yield information matrix is
    evaluated at the fitted point and inverted to obtain the sPlot covariance.

    Parameters
    ----------
    data : array_like
        Two-dimensional event data with shape ``(n_events, n_features)``.
        Values must be finite, and both dimensions must be nonzero.
    pdfs : list of callable
        Component probability-density functions. Each callable must have the
        signature ``pdf(data, shape_parameters)`` and return a one-dimensional
        ``float64`` NumPy array of length ``n_events`` containing finite,
        nonnegative density values.
    shape_parameters : list of ShapeParameter or None, optional
        Shared shape parameters used by the component PDFs. Each PDF receives
        the complete parameter dictionary keyed by name. Defaults to no free
        shape parameters.
    initial_yields : list of float or None, optional
        Initial component yields. The list must contain one finite,
        nonnegative value per PDF and have a positive sum. When omitted, equal
        yields summing to the event-weight sum are used.
    weights : array_like or None, optional
        Signed event weights with shape ``(n_events,)``. These weights enter the
        likelihood, yield information matrix, and final sWeights. Unit weights
        are used when omitted.
    max_steps : int or None, optional
        Maximum number of optimizer steps. Passing ``None`` disables the
        explicit step limit. Defaults to 1000.
    tolerance : float, optional
        Positive finite convergence tolerance used for the objective and
        gradient termination criteria. Defaults to ``1e-8``.

    Returns
    -------
    SPlotResult
        Joint fit parameters, covariance matrices, diagnostics, and per-event
        sWeights.

    Raises
    ------
    ValueError
        If the data, weights, initial yields, shape parameters, or optimizer
        configuration are invalid.
    SPlotError
        If a PDF raises an exception, returns invalid values, the optimizer
        fails numerically, or the yield information matrix is singular.

    Notes
    -----
    PDF callables are vectorized over the complete data array. Their outputs
    are cached for each shape-parameter point to avoid reevaluating a PDF once
    per event.

    The rows of ``sweights`` follow the input event order, and its columns
    follow the order of ``pdfs``.

    Signed input weights are supported, but they can make the information
    matrix indefinite or singular for some datasets."""


@typing.type_check_only
class Pdf(typing.Protocol):
    """A component or control PDF, as tessfold calls it (for type checkers only).

    ``pdf(data, shape_parameters)`` returns one density per event. A function
    annotated with this protocol may then be given the attribute
    ``shape_parameters`` that declares the parameters it reads::

        def gaussian(data: NDArray[float64], p: dict[str, float]) -> NDArray[float64]: ...
        signal: "tessfold.Pdf" = gaussian
        signal.shape_parameters = ("mu", "sigma")
    """

    def __call__(self, data: numpy.typing.NDArray[numpy.float64], shape_parameters: dict[builtins.str, builtins.float], /) -> numpy.typing.NDArray[numpy.float64]: ...
    def __setattr__(self, name: builtins.str, value: collections.abc.Sequence[builtins.str | ShapeParameter], /) -> None: ...


@typing.type_check_only
class DeclaredPdf(typing.Protocol):
    """A PDF callable that declares the shape parameters it reads (for type checkers only).

    A PDF carrying the attribute ``shape_parameters``, a tuple or list of
    shape-parameter names or `ShapeParameter` objects, is called with a dict
    holding only those parameters (in ascending UTF-8 byte order of the
    names) and evaluated again only when one of them changes. An empty tuple
    declares a PDF without shape parameters; any other value of the
    attribute declares nothing."""

    @property
    def shape_parameters(self) -> collections.abc.Sequence[builtins.str | ShapeParameter]: ...
    def __call__(self, data: numpy.typing.NDArray[numpy.float64], shape_parameters: dict[builtins.str, builtins.float], /) -> numpy.typing.NDArray[numpy.float64]: ...


class SPlotError(builtins.RuntimeError):
    ...


@typing.final
class SWeightedFitResult:
    """Result of `sweighted_fit`: values, errors and three covariance matrices."""
    @property
    def values(self, /) -> builtins.dict[builtins.str, builtins.float]: ...
    @property
    def errors(self, /) -> builtins.dict[builtins.str, builtins.float]: ...
    @property
    def covariance(self, /) -> numpy.typing.NDArray[numpy.float64]: ...
    @property
    def covariance_fixed_weights(self, /) -> numpy.typing.NDArray[numpy.float64]: ...
    @property
    def covariance_naive(self, /) -> numpy.typing.NDArray[numpy.float64]: ...
    @property
    def minimum_nll(self, /) -> builtins.float: ...
    @property
    def success(self, /) -> builtins.bool: ...
    @property
    def message(self, /) -> builtins.str: ...


@typing.final
class FactorisationTestResult:
    """Result of `factorisation_test`.

    Attributes
    ----------
    statistic : float
        The likelihood ratio or the Wald statistic.
    ndof : int
        The number of shape parameters times the number of splits less one;
        a shape parameter the shared fit leaves unconstrained (error 0: no PDF
        reads it) counts in none, and ``message`` names it.
    p_value : float
        The chi-square probability of a statistic at least as large.
    method : str
        ``"likelihood-ratio"`` or ``"wald"``.
    edges : numpy.ndarray
        The splits' edges in the control, shape ``(splits + 1,)``.
    split_values, split_errors : list of dict[str, float]
        Each split's fitted shape parameters and their errors.
    shared_values, shared_errors : dict[str, float]
        The shared fit's shape parameters and their errors.
    split_results : tuple of SPlotResult
        The fits of the splits, in the order of the edges.
    shared_result : SPlotResult
        The shared fit, yields split-major.
    success : bool
        Whether every fit converged with no yield or shape parameter at a
        bound; where one is, the p-value does not follow the chi-square
        distribution (a split too small for a component, say).
    message : str
        The first fit that did not converge or ended at a bound, and why; or
        that all converged."""
    @property
    def statistic(self, /) -> builtins.float: ...
    @property
    def ndof(self, /) -> builtins.int: ...
    @property
    def p_value(self, /) -> builtins.float: ...
    @property
    def method(self, /) -> typing.Literal['likelihood-ratio', 'wald']: ...
    @property
    def edges(self, /) -> numpy.typing.NDArray[numpy.float64]: ...
    @property
    def split_values(self, /) -> builtins.list[builtins.dict[builtins.str, builtins.float]]: ...
    @property
    def split_errors(self, /) -> builtins.list[builtins.dict[builtins.str, builtins.float]]: ...
    @property
    def shared_values(self, /) -> builtins.dict[builtins.str, builtins.float]: ...
    @property
    def shared_errors(self, /) -> builtins.dict[builtins.str, builtins.float]: ...
    @property
    def split_results(self, /) -> builtins.tuple[SPlotResult, ...]: ...
    @property
    def shared_result(self, /) -> SPlotResult: ...
    @property
    def success(self, /) -> builtins.bool: ...
    @property
    def message(self, /) -> builtins.str: ...
    def __repr__(self, /) -> builtins.str: ...


@typing.final
class CategoryPdf:
    """A PDF on the events of one category, zero elsewhere: made by `category_pdfs`.

    Attributes
    ----------
    pdf : callable
        The PDF it calls.
    category : object
        The category value it stands for.
    mask : numpy.ndarray
        1.0 for the events of the category, 0.0 elsewhere (a new array on
        every read).
    rows : numpy.ndarray
        The indices of the category's events, ascending (read-only).
    shape_parameters : sequence
        The PDF's declaration; absent when the PDF declares nothing."""
    def __call__(self, data: numpy.typing.NDArray[numpy.float64], shape_parameters: dict[builtins.str, builtins.float], /) -> numpy.typing.NDArray[numpy.float64]: ...
    @property
    def pdf(self, /) -> collections.abc.Callable[[numpy.typing.NDArray[numpy.float64], dict[builtins.str, builtins.float]], numpy.typing.NDArray[numpy.float64]]: ...
    @property
    def category(self, /) -> typing.Any: ...
    @property
    def mask(self, /) -> numpy.typing.NDArray[numpy.float64]: ...
    @property
    def rows(self, /) -> numpy.typing.NDArray[numpy.float64]: ...
    @property
    def shape_parameters(self, /) -> collections.abc.Sequence[builtins.str | ShapeParameter]: ...
    def __repr__(self, /) -> builtins.str: ...


@typing.final
class FixedPdf:
    """A PDF with shape parameters held at constants: made by `fix_parameters`.

    Attributes
    ----------
    pdf : callable
        The PDF it calls.
    values : dict of str to float
        The held values (a new dict on every read).
    shape_parameters : tuple
        The PDF's declaration without the held names; absent when the PDF
        declares nothing."""
    def __call__(self, data: numpy.typing.NDArray[numpy.float64], shape_parameters: dict[builtins.str, builtins.float], /) -> numpy.typing.NDArray[numpy.float64]: ...
    @property
    def pdf(self, /) -> collections.abc.Callable[[numpy.typing.NDArray[numpy.float64], dict[builtins.str, builtins.float]], numpy.typing.NDArray[numpy.float64]]: ...
    @property
    def values(self, /) -> builtins.dict[builtins.str, builtins.float]: ...
    @property
    def shape_parameters(self, /) -> builtins.tuple[builtins.str | ShapeParameter, ...]: ...
    def __repr__(self, /) -> builtins.str: ...


def sweighted_fit(data: numpy.typing.NDArray[numpy.float64], pdfs: collections.abc.Sequence[collections.abc.Callable[[numpy.typing.NDArray[numpy.float64], dict[builtins.str, builtins.float]], numpy.typing.NDArray[numpy.float64]]], result: SPlotResult, control: numpy.typing.NDArray[numpy.float64], control_pdf: collections.abc.Callable[[numpy.typing.NDArray[numpy.float64], dict[builtins.str, builtins.float]], numpy.typing.NDArray[numpy.float64]], control_parameters: list[ShapeParameter], *, component: builtins.int | collections.abc.Sequence[builtins.int] = 0, shape_parameters: list[ShapeParameter] | None = None, weights: numpy.typing.NDArray[numpy.float64] | None = None, max_steps: builtins.int | None = 1000, tolerance: builtins.float = 1e-08, allow_unconverged: builtins.bool = False) -> SWeightedFitResult:
    """Fit a normalised control PDF to one component's sWeights, with errors that cover.

    Minimises -sum_e s_c(e) ln h(t_e; phi) by L-BFGS-B within the parameters'
    bounds. The covariance is the sandwich of the stacked estimating equations
    of the whole chain (sPlot fit, weight matrix, control fit): it includes the
    uncertainty of the yields, the shapes and the weight matrix.

    Parameters
    ----------
    data, pdfs : as given to `splot`
        The events and component PDFs the result was fitted to.
    result : SPlotResult
        The sPlot fit, converged. Its sWeights are recomputed at its point and
        must match, and its yields must solve the fit's equations for these
        data and weights (they sum to the sum of the weights).
    control : numpy.ndarray
        Float64 control variables in event order: shape (n_events,) for one
        variable, or (n_events, n_columns), one row per event. No column may
        repeat a column of ``data`` or be a strictly monotone function of one
        (the same variable in other units).
    control_pdf : callable
        ``control_pdf(control, params)`` returning the normalised density per
        event. It receives ``control`` as given, the array itself: 1-D stays
        1-D (``control[e]`` is event e's value), 2-D stays 2-D, as `splot`
        passes ``data`` to its PDFs. It may declare its parameters like a
        component PDF.
    control_parameters : list of ShapeParameter
        The control PDF's parameters with their starting values and bounds.
    component : int or sequence of int, optional
        Index of the component whose sWeights are used, or several whose
        sWeights are summed (a signal over categories: ``[0, 2]``), with the
        covariance of the sum. Defaults to 0.
    shape_parameters, weights : as given to `splot`
    allow_unconverged : bool, optional
        Use a result that is not a converged fit (``success=False``, or yields
        that do not solve the fit's equations) instead of raising ValueError;
        a RuntimeWarning says why. Defaults to False.
    max_steps, tolerance : as for `splot`

    Returns
    -------
    SWeightedFitResult
        ``values`` and ``errors`` (from ``covariance``), ``covariance``,
        ``covariance_fixed_weights`` (sWeights taken as known constants),
        ``covariance_naive`` (inverse Hessian of the weighted NLL, for
        comparison only), ``minimum_nll``, ``success`` (False for an
        unconverged result taken with ``allow_unconverged``) and ``message``."""

def sweighted_histogram(data: numpy.typing.NDArray[numpy.float64], pdfs: collections.abc.Sequence[collections.abc.Callable[[numpy.typing.NDArray[numpy.float64], dict[builtins.str, builtins.float]], numpy.typing.NDArray[numpy.float64]]], result: SPlotResult, control: numpy.typing.NDArray[numpy.float64], bins: builtins.int | collections.abc.Sequence[builtins.float] | numpy.typing.NDArray[numpy.float64], *, range: builtins.tuple[builtins.float, builtins.float] | None = None, component: builtins.int | collections.abc.Sequence[builtins.int] = 0, shape_parameters: list[ShapeParameter] | None = None, weights: numpy.typing.NDArray[numpy.float64] | None = None, allow_unconverged: builtins.bool = False) -> builtins.tuple[numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.float64]]:
    """Sums of one component's sWeights in bins of a control variable, with their full covariance.

    Parameters
    ----------
    data, pdfs : as given to `splot`
        The events and component PDFs the result was fitted to.
    result : SPlotResult
        The sPlot fit, converged. Its sWeights are recomputed at its point and
        must match, and its yields must solve the fit's equations for these
        data and weights (they sum to the sum of the weights).
    control : numpy.ndarray
        Float64 control variable, one value per event: shape (n_events,) or
        (n_events, 1); neither a column of ``data`` nor a strictly monotone
        function of one.
    bins : int or sequence of float
        As for ``numpy.histogram``: a number of bins of equal width over
        ``range``, with the edges of ``numpy.histogram_bin_edges`` bit for
        bit, or at least two strictly increasing edges (a 1-D sequence or
        array). Event e counts in bin b when ``edges[b] <= control[e] <
        edges[b + 1]``; the last bin is closed on the right, and events
        outside the edges count in no bin.
    range : (float, float), optional
        The lower and upper edge for an integer ``bins``, finite with low <=
        high; by default the least and the greatest control value. When the
        two are equal they are widened by 0.5 each way, as numpy does. Must
        be None when ``bins`` are edges.
    component : int or sequence of int, optional
        Index of the component whose sWeights are summed, or several whose
        sWeights are summed together (a signal over categories:
        ``[0, 2]``), with the full covariance. Defaults to 0.
    shape_parameters, weights : as given to `splot`
    allow_unconverged : bool, optional
        Use a result that is not a converged fit (``success=False``, or yields
        that do not solve the fit's equations) instead of raising ValueError;
        a RuntimeWarning says why. Defaults to False.

    Returns
    -------
    tuple of numpy.ndarray
        ``(counts, covariance)``: the bins are correlated through the fit."""

def asymptotic_covariance(data: numpy.typing.NDArray[numpy.float64], pdfs: collections.abc.Sequence[collections.abc.Callable[[numpy.typing.NDArray[numpy.float64], dict[builtins.str, builtins.float]], numpy.typing.NDArray[numpy.float64]]], result: SPlotResult, *, shape_parameters: list[ShapeParameter] | None = None, weights: numpy.typing.NDArray[numpy.float64] | None = None, allow_unconverged: builtins.bool = False) -> numpy.typing.NDArray[numpy.float64]:
    """The sandwich covariance of the sPlot fit's yields and shape parameters.

    A^-1 B A^-T with A the Hessian of the log-likelihood and B the sum of the
    outer products of the per-event scores: the right covariance for weighted
    events, where the inverse Hessian is not.

    Parameters
    ----------
    data, pdfs : as given to `splot`
        The events and component PDFs the result was fitted to.
    result : SPlotResult
        The sPlot fit, converged. Its sWeights are recomputed at its point and
        must match, and its yields must solve the fit's equations for these
        data and weights (they sum to the sum of the weights).
    shape_parameters, weights : as given to `splot`
    allow_unconverged : bool, optional
        Use a result that is not a converged fit (``success=False``, or yields
        that do not solve the fit's equations) instead of raising ValueError;
        a RuntimeWarning says why. Defaults to False.

    Returns
    -------
    numpy.ndarray
        Yields, then shape parameters in declaration order, along both axes."""

def pdf_integrals(pdfs: collections.abc.Callable[[numpy.typing.NDArray[numpy.float64], dict[builtins.str, builtins.float]], numpy.typing.NDArray[numpy.float64]] | collections.abc.Sequence[collections.abc.Callable[[numpy.typing.NDArray[numpy.float64], dict[builtins.str, builtins.float]], numpy.typing.NDArray[numpy.float64]]], ranges: numpy.typing.ArrayLike, *, shape_parameters: collections.abc.Sequence[ShapeParameter] | None = None) -> numpy.typing.NDArray[numpy.float64]:
    """Integrate each PDF over a box: a check that the PDFs are normalised.

    Every PDF is integrated over the box ``ranges`` at the shape parameters'
    initial values, called as `splot` calls it: with a float64 array of shape
    ``(n_nodes, n_dim)`` in place of the data and a dict of the shape values
    (or of the ones it declares in its attribute ``shape_parameters``). A
    control PDF is checked the same way, with its control parameters as
    ``shape_parameters``. `splot` itself never calls this.

    Parameters
    ----------
    pdfs : callable or sequence of callables
        The PDFs, as given to `splot` (or one PDF, a control PDF say). A
        `CategoryPdf` is integrated as the PDF it evaluates on its category's
        events.
    ranges : array_like of shape (n_dim, 2)
        One ``(low, high)`` pair per data column, 1 to 3 columns: a sequence
        of pairs or an array; a single pair is a 1-D box. The bounds must be
        finite, with low < high. A PDF that ignores a column has the width of
        its range as a factor.
    shape_parameters : sequence of ShapeParameter, optional
        As given to `splot` (the control parameters for a control PDF): each
        PDF is called at their ``initial`` values. Defaults to none.

    Returns
    -------
    numpy.ndarray
        One integral per PDF, float64, with shape ``(n_pdfs,)``: about 1 for
        a PDF normalised over ``ranges``.

    Raises
    ------
    TypeError
        If an argument is not of the kind described above.
    ValueError
        If ``ranges`` has another shape or a bound is not finite or not
        ordered, or a PDF returns a value that is not finite, or not one
        float64 value per node.

    Warns
    -----
    RuntimeWarning
        If an integral did not reach its tolerance within the evaluation
        budget (a PDF with a step or a kink across the box in 2-D or 3-D);
        the estimate is returned. Also where a narrow peak may have been
        missed: a maximum between the nodes still unresolved, an integral of
        0, or one that met only the absolute tolerance.

    Notes
    -----
    Globally adaptive product Gauss-Kronrod cubature: the box starts as 16
    intervals (1-D), 4 x 4 or 2 x 2 x 2 regions; each region carries the
    tensor product of the 15-point Kronrod rule, whose difference from the
    embedded 7-point Gauss rule estimates its error, and the regions with the
    largest errors are halved until the summed estimate is below
    ``max(1e-10 * |integral|, 1e-15)``, within 2**22 nodes per PDF. The
    estimate bounds the Gauss rule's error, so smooth PDFs come out far more
    accurate (about 1e-14). A region whose nodes straddle a maximum the rule
    has not resolved is halved until it is; still, a peak narrower than
    about 3e-4 of a range in 1-D, 5e-4 in 2-D or 1e-3 in 3-D can fall between
    the first level's nodes and be missed: give it a range around the peak.
    Each PDF is called once per level, with the nodes of all the regions
    that level adds and a dict of its own."""

def covariance_labels(result: SPlotResult, shape_parameters: collections.abc.Sequence[ShapeParameter] | None) -> builtins.list[builtins.str]:
    """The names of the axes of ``result.fit_covariance``, in its order.

    The joint fit's covariance has the yields first, then the shape
    parameters in the order they were declared, while the dicts
    ``result.shape_parameters`` and ``result.shape_errors`` are ordered by
    name: label the covariance's rows and columns with this list.

    Parameters
    ----------
    result : SPlotResult
        The fit.
    shape_parameters : sequence of ShapeParameter or None
        The shape parameters given to `splot` for it, in the same order.

    Returns
    -------
    list of str
        ``"yield 0"``, ``"yield 1"``, ... (one per PDF), then the shape
        parameters' names in declaration order.

    Raises
    ------
    TypeError
        If ``result`` is not an SPlotResult or ``shape_parameters`` not a
        sequence of ShapeParameter.
    ValueError
        If ``shape_parameters`` are not the result's shape parameters, or
        not in the order the fit was given them (seen from the errors: the
        square roots of the covariance's diagonal, which two parameters with
        equal errors do not tell apart)."""

def conditional_covariance(result: SPlotResult, shape_parameters: collections.abc.Sequence[ShapeParameter] | None, *, fixed: builtins.str | collections.abc.Sequence[builtins.str]) -> numpy.typing.NDArray[numpy.float64]:
    """The fit covariance with chosen shape parameters held where the fit left them.

    Where a shape parameter ends at a bound, or the Hessian of the negative
    log-likelihood is not positive definite along it, ``result.fit_covariance``
    is not the covariance of a minimum, and through the correlations the
    yields' errors it gives can be far too small (below sqrt(N)) or NaN;
    `splot` warns then and names this function. Holding those parameters
    gives the errors of the fit with them fixed: with H the Hessian at the
    fitted point, R the parameters left free and F the held ones, the
    covariance is (H_RR)^-1, the Schur complement
    C_RR - C_RF C_FF^-1 C_FR of C = H^-1 wherever that inverse exists, and
    exactly what a fit with F fixed at these values reports.

    Parameters
    ----------
    result : SPlotResult
        The fit.
    shape_parameters : sequence of ShapeParameter or None
        The shape parameters given to `splot` for it, in the same order.
    fixed : str or sequence of str
        The names of the shape parameters to hold.

    Returns
    -------
    numpy.ndarray
        A new array of the shape and axes of ``result.fit_covariance``
        (`covariance_labels` names them), with zero rows and columns for the
        held parameters.

    Raises
    ------
    TypeError
        If ``result`` is not an SPlotResult, or ``fixed`` not a name or a
        sequence of names.
    ValueError
        If ``shape_parameters`` are not the result's (as for
        `covariance_labels`), ``fixed`` names something else or a name
        twice, or the Hessian over the parameters left free is singular (a
        combination the data do not constrain: it has no inverse, and the
        degenerate parameters must be held too)."""

def sweight_diagnostics(result: SPlotResult, weights: numpy.typing.NDArray[numpy.float64] | None = None) -> builtins.dict[builtins.str, numpy.typing.NDArray[numpy.float64]]:
    """How much the sWeights of a fit tell, component by component.

    Four numbers per component ``j`` (per column of ``result.sweights``),
    from the sWeights ``s_ej`` of the events ``e``:

    - ``effective_sample_size``: ``(sum_e s_ej)**2 / sum_e s_ej**2``, the
      number of unit-weight events that would carry as much information (0
      when every sWeight is 0). With unit event weights it is
      ``yields[j]**2 / covariance[j, j]``, the squared ratio of the yield to
      its sPlot error; `splot` warns when it is below 10.
    - ``negative_fraction``: the fraction of events whose sWeight is
      negative, among the events the component's PDF describes: every
      event, or for a `CategoryPdf` the events of its category (whose
      sWeights are 0 elsewhere).
    - ``negative_weight_fraction``: ``sum |s_ej|`` over the events with a
      negative sWeight, divided by ``sum_e |s_ej|`` (0 when every sWeight is
      0).
    - ``sum_rule_pull``: ``(sum_e s_ej - yields[j]) / yield_errors[j]``, the
      residual of the sum rule in units of the yield's error; it is about 0
      at a converged fit. An error of 0 gives inf or NaN, as IEEE 754
      division does, and a NaN error gives NaN.

    Every sum runs over the events in order, left to right in double
    precision, so the values agree with NumPy's (pairwise) sums to rounding.

    Parameters
    ----------
    result : SPlotResult
        The fit.
    weights : numpy.ndarray or None, optional
        The event weights given to `splot` for it, a float64 array of shape
        ``(n_events,)``. The sWeights already carry them (each is its event's
        weight times a ratio of densities), so they change no sum: they only
        leave the events of weight 0, which carry no information, out of
        ``negative_fraction``, from its count of negative sWeights and from
        its count of events alike (a fraction of 0 when no event is left).
        Defaults to none: every event counts.

    Returns
    -------
    dict of str to numpy.ndarray
        ``"effective_sample_size"``, ``"negative_fraction"``,
        ``"negative_weight_fraction"`` and ``"sum_rule_pull"``, each a float64
        array of shape ``(n_components,)``.

    Raises
    ------
    TypeError
        If ``result`` is not an SPlotResult or ``weights`` not a 1-D float64
        array or None.
    ValueError
        If ``weights`` does not hold one weight per event of the result, or an
        array of the result was changed in place to another dtype or shape."""

def factorisation_test(data: numpy.typing.NDArray[numpy.float64], pdfs: collections.abc.Sequence[collections.abc.Callable[[numpy.typing.NDArray[numpy.float64], dict[builtins.str, builtins.float]], numpy.typing.NDArray[numpy.float64]]], control: numpy.typing.NDArray[numpy.float64], *, bins: builtins.int | collections.abc.Sequence[builtins.float] | numpy.typing.NDArray[numpy.float64] = 2, shape_parameters: collections.abc.Sequence[ShapeParameter], weights: numpy.typing.NDArray[numpy.float64] | None = None, method: typing.Literal['likelihood-ratio', 'wald'] | None = None, initial_yields: collections.abc.Sequence[builtins.float] | None = None, max_steps: builtins.int | None = 1000, tolerance: builtins.float = 1e-08) -> FactorisationTestResult:
    """Test whether the discriminating shapes change with a control variable.

    sWeights unfold a control variable only if, within each component, it is
    independent of the variables the fit discriminates on. Split the events by
    ``control`` into ranges, fit every split on its own (its own yields and
    shapes), and fit all events with the shapes shared and yields per split.
    Under independence the shapes agree between the splits, and the statistic
    is chi-square distributed with ``len(shape_parameters) * (splits - 1)``
    degrees of freedom.

    Parameters
    ----------
    data, pdfs : as given to `splot`
    control : numpy.ndarray
        Float64 control variable, one value per event: shape (n_events,) or
        (n_events, 1), finite; neither a column of ``data`` nor a strictly
        monotone function of one.
    bins : int or sequence of float, optional
        The number of splits (at least 2, at most the number of events),
        ranges of the control holding equal sums of ``|weight|`` (equal counts
        for unit weights; events of equal control value stay in one split), or
        at least three strictly increasing
        edges: split b holds the events with ``edges[b] <= control <
        edges[b + 1]``, the last split closed on the right, and events outside
        the edges take no part in the test. Defaults to 2.
    shape_parameters : list of ShapeParameter
        The shape parameters, as given to `splot`; at least one. All of them
        are compared between the splits.
    weights : array_like or None, optional
        Event weights, as given to `splot`: finite, any strides. Every split
        needs an event of nonzero weight and a positive summed weight.
    method : {"likelihood-ratio", "wald"} or None, optional
        ``"likelihood-ratio"``: twice the shared fit's minimum NLL less the
        splits' (for unit weights only: with event weights the likelihood ratio
        is not chi-square distributed). ``"wald"``: the Wald statistic of the
        splits' shape values with their sandwich covariances
        (`asymptotic_covariance` of each split; the splits are independent),
        right for event weights too. Defaults to the likelihood ratio for unit
        weights and the Wald statistic otherwise.
    initial_yields : list of float or None, optional
        Starting yields for all events, as for `splot`: the shared fit starts
        each split's yields from them times the split's share of the summed
        weight. By default from `splot`'s default for each split (its summed
        weight over the number of PDFs).
    max_steps, tolerance : as for `splot`
        Used by every fit.

    Returns
    -------
    FactorisationTestResult
        ``statistic``, ``ndof``, ``p_value`` (the chi-square probability of a
        statistic at least as large), ``method``, the splits' ``edges``, each
        split's ``split_values`` and ``split_errors``, the shared fit's
        ``shared_values`` and ``shared_errors``, the fits themselves
        (``split_results``, ``shared_result``), ``success`` (every fit
        converged with its yields and shapes inside their bounds, where the
        chi-square distribution holds) and ``message``.

    Raises
    ------
    ValueError
        If no shape parameter is given, ``bins`` exceeds the number of events,
        a split holds no events, none of nonzero weight or a summed weight
        that is not positive, the Wald statistic is asked for with a shape
        parameter the shared fit leaves unconstrained, the control is
        a data column or a strictly monotone function of one, the likelihood
        ratio is asked for with event weights, or an argument is refused as
        `splot` refuses it.
    SPlotError
        If a fit fails as `splot` fails; notes name the fit and the caller's
        PDF and event its message means.

    Notes
    -----
    The shared fit is `splot` with one `CategoryPdf` per split and component,
    split-major; its yields are ``shared_result.yields.reshape(splits,
    len(pdfs))``. It runs first, and each split fit starts from its point (the
    split's yields and the shared shapes), so a split fit ends at or below
    the shared fit's likelihood; a likelihood ratio below zero, possible only
    within rounding, is reported as 0. Every fit is a `splot` call and warns
    as `splot` warns."""

def category_pdfs(pdfs: collections.abc.Sequence[collections.abc.Callable[[numpy.typing.NDArray[numpy.float64], dict[builtins.str, builtins.float]], numpy.typing.NDArray[numpy.float64]]], category: numpy.typing.ArrayLike) -> builtins.list[CategoryPdf]:
    """The PDFs of a simultaneous fit over categories, with the shapes shared.

    A component j in category c is the PDF f_j(x; theta) * [category == c]:
    `splot` given these PDFs fits every category with its own yields and the
    shapes shared between them, and its sWeights are per category: the column
    ``c * len(pdfs) + j`` is component j's sWeights in the c-th category and
    zero elsewhere. `sweighted_fit` and `sweighted_histogram` take the same
    PDFs, so their covariance carries the shared shapes' uncertainty across
    the categories.

    Parameters
    ----------
    pdfs : sequence of callable
        The component PDFs, as given to `splot`.
    category : array_like
        One category value per event (integers, say run periods or charges),
        1-D.

    Returns
    -------
    list of CategoryPdf
        ``len(pdfs) * C`` callables for the C distinct values of ``category``
        in ``numpy.unique`` order, category-major: item ``c * len(pdfs) + j``
        is PDF j in the c-th category. Each calls its PDF on the rows of its
        category only (``data[rows]``, or ``data`` itself when the category
        holds every event) and returns its values there and 0.0 elsewhere; it
        carries the PDF's ``shape_parameters`` declaration, if any. It must be
        called with the events it was made for (the same number of rows).

    Notes
    -----
    Each CategoryPdf calls its PDF: an undeclared PDF is called once per
    category at every point of the fit, each time on that category's rows,
    so the PDFs of C categories together cost what one PDF over all events
    costs. A category value that is NaN is refused: NaN equals no value."""

def fix_parameters(pdf: collections.abc.Callable[[numpy.typing.NDArray[numpy.float64], dict[builtins.str, builtins.float]], numpy.typing.NDArray[numpy.float64]], /, **values: builtins.float) -> FixedPdf:
    """A PDF with some of its shape parameters held at constants.

    The returned `FixedPdf` calls ``pdf`` with the dict it is given and the
    held values merged in (all in the byte order of their names, as a fit
    that floated them would pass them), so it computes exactly what ``pdf``
    computes with the constants written in. Give it to `splot`, the
    sWeighted functions, `factorisation_test`, `pdf_integrals` or
    `category_pdfs` in place of ``pdf``, and leave the held parameters out of
    their ``shape_parameters``.

    Parameters
    ----------
    pdf : callable
        The PDF, ``pdf(data, shape_parameters)``.
    **values : float
        The values to hold, by shape parameter name (``n=1.05``; a name that
        is no identifier as ``**{"n 2": 1.05}``). Each must be finite.

    Returns
    -------
    FixedPdf
        The held PDF. When ``pdf`` declares its shape parameters
        (``pdf.shape_parameters``), it declares them without the held names.

    Raises
    ------
    TypeError
        If ``pdf`` is not callable, no value is given, or a value is no float.
    ValueError
        If a value is not finite, or ``pdf`` declares its shape parameters
        and a held name is not among them.

    Examples
    --------
    >>> held = tessfold.fix_parameters(crystal_ball, n=1.05)  # doctest: +SKIP
    >>> tessfold.splot(data, [held, background], shape_parameters=others)  # doctest: +SKIP"""
