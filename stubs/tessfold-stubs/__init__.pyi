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


def sweighted_fit(data: numpy.typing.NDArray[numpy.float64], pdfs: collections.abc.Sequence[collections.abc.Callable[[numpy.typing.NDArray[numpy.float64], dict[builtins.str, builtins.float]], numpy.typing.NDArray[numpy.float64]]], result: SPlotResult, control: numpy.typing.NDArray[numpy.float64], control_pdf: collections.abc.Callable[[numpy.typing.NDArray[numpy.float64], dict[builtins.str, builtins.float]], numpy.typing.NDArray[numpy.float64]], control_parameters: list[ShapeParameter], *, component: builtins.int = 0, shape_parameters: list[ShapeParameter] | None = None, weights: numpy.typing.NDArray[numpy.float64] | None = None, max_steps: builtins.int | None = 1000, tolerance: builtins.float = 1e-08, allow_unconverged: builtins.bool = False) -> SWeightedFitResult:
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
        Two-dimensional float64 control variables, one row per event in event
        order; no column may repeat a column of ``data``.
    control_pdf : callable
        ``control_pdf(control, params)`` returning the normalised density per
        event; it may declare its parameters like a component PDF.
    control_parameters : list of ShapeParameter
        The control PDF's parameters with their starting values and bounds.
    component : int, optional
        Index of the component whose sWeights are used. Defaults to 0.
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

def sweighted_histogram(data: numpy.typing.NDArray[numpy.float64], pdfs: collections.abc.Sequence[collections.abc.Callable[[numpy.typing.NDArray[numpy.float64], dict[builtins.str, builtins.float]], numpy.typing.NDArray[numpy.float64]]], result: SPlotResult, control: numpy.typing.NDArray[numpy.float64], bins: collections.abc.Sequence[builtins.float] | numpy.typing.NDArray[numpy.float64], *, component: builtins.int = 0, shape_parameters: list[ShapeParameter] | None = None, weights: numpy.typing.NDArray[numpy.float64] | None = None, allow_unconverged: builtins.bool = False) -> builtins.tuple[numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.float64]]:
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
        One-dimensional float64 control variable, one value per event.
    bins : sequence of float
        Increasing bin edges; the last bin is closed and events outside the
        edges count in no bin, as in ``numpy.histogram``.
    component : int, optional
        Index of the component whose sWeights are summed. Defaults to 0.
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

def pdf_integrals(pdfs: collections.abc.Sequence[collections.abc.Callable[[numpy.typing.NDArray[numpy.float64], dict[builtins.str, builtins.float]], numpy.typing.NDArray[numpy.float64]]], ranges: collections.abc.Sequence[builtins.tuple[builtins.float, builtins.float]], *, shape_parameters: list[ShapeParameter] | None = None) -> numpy.typing.NDArray[numpy.float64]: ...

def covariance_labels(result: SPlotResult, shape_parameters: list[ShapeParameter] | None) -> builtins.list[builtins.str]: ...
