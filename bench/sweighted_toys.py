"""Coverage of the estimates after the sWeights: weighted control fits, histograms, yields of weighted events.

Models (the PDFs declare their shape parameters, so each is called only when one of its own changes):

* (a) classic toy (bench/toy_study.py): a Gaussian mass peak (mu 5.28, sigma 0.020) over an
  exponential (slope 3 /GeV) on [5.0, 5.6] GeV, 600 / 1,400 expected events, Poisson-fluctuated;
  mu, sigma and the slope floated. Control variable: decay time on [0, 10] ps, lifetimes 1.5
  (signal) and 0.5 ps (background); a lifetime fit (normalised truncated exponential) per
  component.
* (b) three-component model (bench/three_component_toys.py): mass times decay time, all seven shapes
  floated. The decay time is a discriminating variable there, so the control variable of each
  component is the column z the sPlot fit never sees (Normal, means 1.0 / 0.5 / 0.0, width 0.5);
  a Gaussian fit of z (mean and width floated) per component.
* (c) the classic toy with signed event weights (toy_study.py's: 5% of the events at -0.5, the rest
  uniform in [0.8, 1.2]); lifetime fits as in (a).

Reported: pull widths of every control parameter with `covariance`, `covariance_fixed_weights` and
`covariance_naive` (width w with its uncertainty w / sqrt(2 (n - 1))); the same at yields x4 where
a component is small; per-toy chi-square of `sweighted_histogram` counts against expected yield x
true bin probability, in equal-probability bins of each component and in one set of edges for all,
with the per-toy covariance and with the covariance averaged over toys;
`asymptotic_covariance` yield pulls on (c) against Poisson mean x mean weight; with shapes fixed,
`covariance` and `covariance_fixed_weights` against the sweights package's `cov_correct` and
`approx_cov_correct` after an iminuit weighted fit; a Poisson bootstrap of the whole chain on one
data set per model; and the time and PDF calls of `sweighted_fit` against the `splot` before it at
N = 1e6.

Run: nice .venv/bin/python bench/sweighted_toys.py [--toys 500] [--seed 1] [--quick]
         [--output bench/results/sweighted.txt] [--docs docs/validation.md]
Needs the validation extra (iminuit, sweights, scipy) for the peer section; skipped without them.
"""

from __future__ import annotations

import argparse
from importlib import metadata
import math
import os
import statistics
import subprocess
import sys
import time
import warnings

import numpy as np

import tessfold
from tessfold import ShapeParameter

BENCH = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, BENCH)

import three_component_toys as three  # noqa: E402
import toy_study as classic  # noqa: E402
from bench_declared import Counted  # noqa: E402

SECTION = "## sWeighted estimates: coverage"
T_HI = three.T_HI  # decay times on [0, 10] ps
LIFETIMES = classic.LIFETIMES  # signal, background
CLASSIC_YIELDS = (classic.SIGNAL_FRACTION * 2000.0, (1.0 - classic.SIGNAL_FRACTION) * 2000.0)
TIME_EDGES = np.array([0.0, 0.25, 0.5, 0.75, 1.0, 1.5, 2.0, 3.0, 4.0, 6.0, 10.0])
Z_EDGES = np.array([-1.0, -0.5, 0.0, 0.25, 0.5, 0.75, 1.0, 1.25, 1.5, 2.0, 2.5])


def declared(function, names):
    function.shape_parameters = tuple(names)
    return function


# --- models --------------------------------------------------------------------


def classic_pdfs():
    return [
        declared(lambda d, p: classic.signal_pdf(d[:, 0], p["mu"], p["sigma"]), ("mu", "sigma")),
        declared(lambda d, p: classic.background_pdf(d[:, 0], p["lambda"]), ("lambda",)),
    ]


def three_pdfs():
    names = {"signal": ("mu_s", "sigma_s", "tau_s"), "partial": ("sigma_p", "tau_p"),
             "combinatorial": ("slope_c", "tau_c")}
    return [declared(lambda d, p, f=f: f(d, p), names[name]) for name, f in zip(three.NAMES, three.PDFS)]


def fixed_shape_pdfs():
    """The classic toy's PDFs at the true shapes: a yields-only sPlot fit."""
    t = classic.TRUE
    return [lambda d, p: classic.signal_pdf(d[:, 0], t["mu"], t["sigma"]),
            lambda d, p: classic.background_pdf(d[:, 0], t["lambda"])]


def lifetime_pdf(control, p):
    return three.decay(control[:, 0], p["tau"])


lifetime_pdf.shape_parameters = ("tau",)


def normal_pdf(control, p):
    return np.exp(-0.5 * ((control[:, 0] - p["mean"]) / p["width"]) ** 2) / (p["width"] * math.sqrt(2.0 * math.pi))


normal_pdf.shape_parameters = ("mean", "width")


def lifetime_parameters():
    return [ShapeParameter("tau", 1.0, 0.05, 10.0)]


def normal_parameters():
    return [ShapeParameter("mean", 0.4, -2.0, 3.0), ShapeParameter("width", 0.6, 0.05, 3.0)]


def time_probabilities(tau, edges=TIME_EDGES):
    # Truncated exponential on [0, T_HI]: P(a < t < b) = (e^-a/tau - e^-b/tau) / (1 - e^-T/tau).
    return np.diff(-np.exp(-edges / tau)) / (-math.expm1(-T_HI / tau))


def z_probabilities(mean, width=three.Z_WIDTH, edges=Z_EDGES):
    cdf = np.array([0.5 * math.erfc(-(e - mean) / (width * math.sqrt(2.0))) for e in edges])
    return np.diff(cdf)


QUANTILE_BINS = 10


def time_quantile_edges(tau, bins=QUANTILE_BINS):
    """Edges of `bins` bins of equal probability under the component's own truncated exponential on [0, T_HI]."""
    q = np.arange(bins + 1) / bins
    edges = -tau * np.log1p(q * math.expm1(-T_HI / tau))
    edges[0], edges[-1] = 0.0, T_HI
    return edges


def z_quantile_edges(mean, width=three.Z_WIDTH, bins=QUANTILE_BINS):
    """Edges of `bins` equal-probability bins of the component's Normal between its 0.5% and 99.5% points."""
    normal = statistics.NormalDist(mean, width)
    return np.array([normal.inv_cdf(0.005 + 0.99 * i / bins) for i in range(bins + 1)])


class Model:
    """One model: a generator of toys and what each component's control fit is compared with."""

    def __init__(self, key, label, pdfs, shapes, control_pdf, control_parameters, truths, components,
                 quantile_bins, common_bins, means, generate, signed=False):
        self.key, self.label = key, label
        self.pdfs, self.shapes = pdfs, shapes  # shapes: a callable giving fresh ShapeParameters
        self.control_pdf, self.control_parameters = control_pdf, control_parameters
        self.truths = truths  # per component: {control parameter: true value}
        self.components = components
        # Histograms: per binning ("quantile": each component's own equal-probability edges; "common": one
        # set of edges for every component), per component the edges and the true bin probabilities.
        self.binnings = {"quantile": quantile_bins, "common": common_bins}
        self.means = means  # Poisson means of the yields at scale 1
        self.generate = generate  # (rng, scale) -> data, control, weights
        self.signed = signed

    def expected_yields(self, scale):
        # E[sum of event weights] = Poisson mean x mean weight (0.05 x -0.5 + 0.95 x 1.0 for signed weights).
        mean_weight = 0.05 * -0.5 + 0.95 * 1.0 if self.signed else 1.0
        return [m * scale * mean_weight for m in self.means]


def classic_generate(signed):
    def generate(rng, scale=1.0):
        mass, _, label = classic.generate(rng, CLASSIC_YIELDS[0] * scale, CLASSIC_YIELDS[1] * scale)
        # Decay times truncated to [0, T_HI], so the control PDF is normalised where the data are.
        t = np.where(label, three.truncated_exponential(rng, 1.0 / LIFETIMES[0], 0.0, T_HI, label.size),
                     three.truncated_exponential(rng, 1.0 / LIFETIMES[1], 0.0, T_HI, label.size))
        weights = None
        if signed:
            weights = np.where(rng.uniform(size=mass.size) < 0.05, -0.5, rng.uniform(0.8, 1.2, mass.size))
        return np.ascontiguousarray(mass[:, None]), t, weights
    return generate


def three_generate(rng, scale=1.0):
    """A toy of the three-component model with the yields times an integer scale: the union of `scale`
    independent nominal toys (a sum of Poisson counts is Poisson; the events are independent)."""
    toys = np.concatenate([three.toy(rng) for _ in range(int(scale))])
    return np.ascontiguousarray(toys[:, :2]), toys[:, 2].copy(), None


def three_shapes():
    return [ShapeParameter(name, 0.97 * three.TRUE[name] if name != "mu_s" else 5.279, *three.BOUNDS[name])
            for name in three.TRUE]


def models():
    lifetime = [{"tau": tau} for tau in LIFETIMES]
    time_quantiles = [time_quantile_edges(tau) for tau in LIFETIMES]
    z_quantiles = [z_quantile_edges(mu) for mu in three.Z_MEANS]
    classic_args = dict(pdfs=classic_pdfs(), shapes=classic.shape_parameters, control_pdf=lifetime_pdf,
                        control_parameters=lifetime_parameters, truths=lifetime, components=("signal", "background"),
                        quantile_bins=[(e, time_probabilities(tau, e)) for e, tau in zip(time_quantiles, LIFETIMES)],
                        common_bins=[(TIME_EDGES, time_probabilities(tau)) for tau in LIFETIMES],
                        means=CLASSIC_YIELDS)
    return {
        "a": Model("a", "(a) classic toy", generate=classic_generate(False), **classic_args),
        "b": Model("b", "(b) three-component", three_pdfs(), three_shapes, normal_pdf, normal_parameters,
                   [{"mean": mu, "width": three.Z_WIDTH} for mu in three.Z_MEANS], three.NAMES,
                   [(e, z_probabilities(mu, edges=e)) for e, mu in zip(z_quantiles, three.Z_MEANS)],
                   [(Z_EDGES, z_probabilities(mu)) for mu in three.Z_MEANS], three.YIELDS, three_generate),
        "c": Model("c", "(c) classic toy, signed weights", generate=classic_generate(True), signed=True,
                   **classic_args),
    }


# --- one toy -------------------------------------------------------------------


def quiet(function, *args, **kwargs):
    """Call with warnings recorded instead of shown; return (value, number of warnings)."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        value = function(*args, **kwargs)
    return value, len(caught)


def chain(model, data, control, weights, component, pdfs=None, shapes=None, result=None):
    """The sPlot fit (unless given) and one component's control fit."""
    pdfs = model.pdfs if pdfs is None else pdfs
    shapes = model.shapes() if shapes is None else shapes
    if result is None:
        result = tessfold.splot(data, pdfs, shape_parameters=shapes, weights=weights)
    fit = tessfold.sweighted_fit(data, pdfs, result, control[:, None].copy(), model.control_pdf,
                                 model.control_parameters(), component=component, shape_parameters=shapes,
                                 weights=weights)
    return result, fit


COVARIANCES = ("covariance", "covariance_fixed_weights", "covariance_naive")


def toy_record(model, rng, scale=1.0, histograms=True):
    """Pulls of every control parameter with each covariance, histogram residuals and covariances,
    and (weighted events) the yields with their sandwich and likelihood errors. None if a fit failed."""
    data, control, weights = model.generate(rng, scale)
    shapes = model.shapes()
    result, warned = quiet(tessfold.splot, data, model.pdfs, shape_parameters=shapes, weights=weights)
    if not result.success:
        return None
    record = {"pulls": {}, "histograms": {binning: [] for binning in model.binnings}, "warnings": warned,
              "refused": []}
    expected = model.expected_yields(scale)
    for c, name in enumerate(model.components):
        try:
            (_, fit), w = quiet(chain, model, data, control, weights, c, shapes=shapes, result=result)
        except tessfold.SPlotError as error:
            # A refusal of one component's fit: counted, the other components still fitted.
            record["refused"].append(f"{name}: {error}")
            for binning in model.binnings:
                record["histograms"][binning].append(None)
            continue
        record["warnings"] += w
        if not fit.success:
            return None
        for i, (parameter, truth) in enumerate(model.truths[c].items()):
            record["pulls"][(name, parameter)] = [
                (fit.values[parameter] - truth) / math.sqrt(getattr(fit, cov)[i, i]) for cov in COVARIANCES]
        for binning, bins in (model.binnings.items() if histograms else ()):
            edges, probabilities = bins[c]
            try:
                counts, covariance = tessfold.sweighted_histogram(data, model.pdfs, result, control, edges,
                                                                  component=c, shape_parameters=shapes,
                                                                  weights=weights)
                record["histograms"][binning].append((counts - expected[c] * probabilities, covariance))
            except tessfold.SPlotError:
                record["histograms"][binning].append(None)  # counted and reported beside the histogram table
    if model.signed:
        sandwich = tessfold.asymptotic_covariance(data, model.pdfs, result, shape_parameters=shapes, weights=weights)
        record["yields"] = [((result.yields[k] - expected[k]) / math.sqrt(sandwich[k, k]),
                             (result.yields[k] - expected[k]) / result.yield_errors[k]) for k in range(len(expected))]
    return record


def width(values):
    """Width of a sample and its uncertainty w / sqrt(2 (n - 1))."""
    v = np.asarray(values, float)
    w = float(v.std(ddof=1))
    return w, w / math.sqrt(2.0 * (v.size - 1))


def mean(values):
    v = np.asarray(values, float)
    return float(v.mean()), float(v.std(ddof=1) / math.sqrt(v.size))


def run_toys(model, n_toys, seed, scale=1.0, histograms=True):
    rng = np.random.default_rng([seed, ord(model.key), int(scale * 10)])
    records, failed, refused = [], 0, {}
    for _ in range(n_toys):
        record = toy_record(model, rng, scale, histograms)
        if record is None:
            failed += 1
            continue
        for reason in record["refused"]:
            refused[reason] = refused.get(reason, 0) + 1
        records.append(record)
    return records, failed, refused


def run_note(label, n_toys, records, failed, refused, seconds):
    note = f"- {label}: {len(records)} of {n_toys} toys used ({failed} not converged"
    note += "".join(f"; {count} control fits refused, {reason}" for reason, count in refused.items())
    return note + f"), {sum(r['warnings'] for r in records)} warnings, {seconds:.0f} s."


def coverage_rows(model, records, scale=1.0, target=0.06):
    """Markdown rows: pull mean and widths with each covariance; pass/fail of the full covariance."""
    rows = []
    for c, name in enumerate(model.components):
        for parameter in model.truths[c]:
            table = np.array([r["pulls"][name, parameter] for r in records if (name, parameter) in r["pulls"]])
            rows.append(coverage_row(model, scale, (name, parameter), table, target))
    return rows


def coverage_row(model, scale, key, table, target):
    """One parameter: pull mean with `covariance`, the widths with each covariance, pass/fail of the first."""
    if len(table) < 2:
        return f"| {model.label} | x{scale:g} | {key[0]} | {key[1]} | {len(table)} | - | - | - | - | not measured |"
    widths = [width(table[:, j]) for j in range(3)]
    m = mean(table[:, 0])
    verdict = "met" if abs(widths[0][0] - 1.0) <= target else "not met"
    return (f"| {model.label} | x{scale:g} | {key[0]} | {key[1]} | {len(table)} | {m[0]:+.3f} ± {m[1]:.3f} | "
            + " | ".join(f"{w:.3f} ± {e:.3f}" for w, e in widths) + f" | {verdict} |")


def head_commit():
    """The short hash of the checkout's HEAD, or "" in a source tree without git (an sdist, a chroot)."""
    try:
        return subprocess.run(["git", "rev-parse", "--short", "HEAD"], cwd=BENCH, capture_output=True,
                              text=True).stdout.strip()
    except OSError:
        return ""


def write_report(lines, output=None):
    """Prints the report's lines, and writes them to `output` too when given."""
    text = "\n".join(lines) + "\n"
    print(text)
    if output:
        os.makedirs(os.path.dirname(os.path.abspath(output)), exist_ok=True)
        with open(output, "w") as out:
            out.write(text)


def table_header(*columns):
    return ["| " + " | ".join(columns) + " |", "|" + "---|" * len(columns)]


COVERAGE_HEADER = table_header("model", "yields", "component", "parameter", "toys", "pull mean (`covariance`)",
                               "width, `covariance`", "width, `covariance_fixed_weights`",
                               "width, `covariance_naive`", "1.00 ± 0.06")


def histogram_rows(model, records, binning):
    rows = []
    for c, name in enumerate(model.components):
        kept = [r["histograms"][binning][c] for r in records if r["histograms"][binning][c] is not None]
        refused = len(records) - len(kept)
        if len(kept) < 2:
            rows.append(f"| {model.label} | {name} | {len(kept)} (refused {refused}) "
                        "| - | - | - | - | - | not measured |")
            continue
        residuals = np.array([k[0] for k in kept])
        covariances = np.array([k[1] for k in kept])
        bins = residuals.shape[1]
        per_toy = np.array([r @ np.linalg.solve(C, r) for r, C in zip(residuals, covariances)]) / bins
        averaged = np.linalg.inv(covariances.mean(axis=0))
        pooled = np.einsum("ti,ij,tj->t", residuals, averaged, residuals) / bins
        m_toy, m_pool = mean(per_toy), mean(pooled)
        variances = np.diagonal(covariances, axis1=1, axis2=2)
        spread = float(np.max(variances.std(axis=0, ddof=1) / variances.mean(axis=0)))
        verdict = "met" if abs(m_toy[0] - 1.0) <= 0.10 else "not met"
        rows.append(f"| {model.label} | {name} | {len(kept)} (refused {refused}) | {bins} "
                    f"| {m_toy[0]:.3f} ± {m_toy[1]:.3f} | {m_pool[0]:.3f} ± {m_pool[1]:.3f} "
                    f"| {100 * (m_toy[0] / m_pool[0] - 1):+.1f}% | {100 * spread:.0f}% | {verdict} |")
    return rows


HISTOGRAM_HEADER = table_header("model", "component", "toys (histogram refused)", "bins",
                                "mean chi2 / bin, per-toy covariance", "mean chi2 / bin, covariance averaged over toys",
                                "excess from per-toy noise", "largest toy-to-toy spread of a bin's variance",
                                "1.00 ± 0.10")

HISTOGRAM_INTRO = (
    "Per toy, chi2 = r^T C^-1 r of the `sweighted_histogram` counts against expected yield x true bin probability, "
    "with C the toy's own full covariance, and with C averaged over the toys. Each component is histogrammed in "
    f"{QUANTILE_BINS} bins of equal probability under its own true distribution (decay time: over [0, 10] ps; z: "
    "between its 0.5% and 99.5% points), as one bins a component where it lies, so that every bin holds "
    "about a tenth of the component's events.")

COMMON_INTRO = (
    f"The same with one set of edges for every component (decay time: {TIME_EDGES.tolist()} ps; z: "
    f"{Z_EDGES.tolist()}): the last bins of the short background lifetime expect 0.5 and 0.01 background events, "
    "and their variances, estimated per toy from the few events there, are noisy.")

HISTOGRAM_NOTE = (
    "The excess of the per-toy chi-square over the one with the averaged covariance is the noise of a covariance "
    "estimated on each toy: it grows where bins hold few events of the toy (the tails of a distribution, as those "
    "of the short background lifetime or of z), whose variance estimates spread from toy to toy by the figure in "
    "the next column.")


YIELD_HEADER = table_header("component", "toys", "pull mean", "width, `asymptotic_covariance`",
                            "width, `yield_errors`", "1.00 ± 0.06")

DOCS_INTRO = (
    "`bench/sweighted_toys.py`: pull widths of the control-fit parameters of `sweighted_fit` with its three "
    "covariances on (a) the classic toy (mu, sigma, slope floated; a lifetime fit of each component), (b) the "
    "three-component model (seven shapes floated; a Gaussian fit of the unfitted column z of each component, the "
    "decay time being a discriminating variable there) and (c) the classic toy with signed event weights; the width's "
    "uncertainty is w / sqrt(2 (n - 1)). Then the chi-square per bin of `sweighted_histogram` counts against their "
    "expectation with each toy's covariance and with the covariance averaged over toys.")


def yield_rows(model, records):
    rows = []
    for k, name in enumerate(model.components):
        table = np.array([r["yields"][k] for r in records])
        m, (w, e), (wl, el) = mean(table[:, 0]), width(table[:, 0]), width(table[:, 1])
        verdict = "met" if abs(w - 1.0) <= 0.06 else "not met"
        rows.append(f"| {name} | {len(records)} | {m[0]:+.3f} ± {m[1]:.3f} | {w:.3f} ± {e:.3f} | {wl:.3f} ± {el:.3f} "
                    f"| {verdict} |")
    return rows


# --- peers (shapes fixed) ------------------------------------------------------


def finite_difference(function, x, step=1e-5):
    """Central difference for sweights' _partial_derivative: scipy.differentiate.derivative expects an
    elementwise function of x, while sweights hands it one returning a value per event (ValueError)."""
    h = step * max(1.0, abs(x))
    return (function(x + h) - function(x - h)) / (2.0 * h)


def peer_record(model, rng):
    """tessfold (shapes fixed at their truth, yields-only sPlot) against iminuit's weighted fit corrected by
    the sweights package, for the signal lifetime of one toy of the classic model."""
    from iminuit import Minuit
    from sweights import SWeight, approx_cov_correct, cov_correct

    data, t, _ = model.generate(rng)
    pdfs = fixed_shape_pdfs()
    result, fit = chain(model, data, t, None, 0, pdfs=pdfs, shapes=[])
    m = data[:, 0]
    g = [lambda x: classic.signal_pdf(x, classic.TRUE["mu"], classic.TRUE["sigma"]),
         lambda x: classic.background_pdf(x, classic.TRUE["lambda"])]
    sw = SWeight(m, pdfs=g, yields=list(result.yields), discvarranges=((classic.LO, classic.HI),),
                 method="summation", verbose=False, checks=False)
    s = sw.get_weight(0, m)

    def h(x, tau):
        return three.decay(x, tau)

    def nll(tau):
        return -np.sum(s * np.log(h(t, tau)))

    minuit = Minuit(nll, tau=1.0)
    minuit.errordef = Minuit.LIKELIHOOD
    minuit.limits["tau"] = (0.05, 10.0)
    minuit.migrad()
    minuit.hesse()
    fvals, fcov = [minuit.values["tau"]], np.array(minuit.covariance)
    approx = approx_cov_correct(h, t, s, fvals, fcov)
    # W in sweights' order (i >= j): W00, W10, W11; s_0 = (W11 g0 - W10 g1) / (det W * D), D held fixed.
    f = np.stack([gk(m) for gk in g])
    D = result.yields[0] * f[0] + result.yields[1] * f[1]
    W = (f[:, None, :] * f[None, :, :] / D**2).sum(axis=2)
    Wvals = [W[0, 0], W[1, 0], W[1, 1]]

    def s0(a, b, c, g0, g1):
        return (c * g0 - b * g1) / ((a * c - b * b) * D)

    def d_dW(index):
        def derivative(a, b, c, g0, g1):
            point = [a, b, c]
            return finite_difference(lambda x: s0(*point[:index], x, *point[index + 1:], g0, g1), point[index], 1e-6)
        return derivative

    full = cov_correct(h, g, t, m, s, list(result.yields), fvals, fcov, [d_dW(i) for i in range(3)], Wvals)
    truth = LIFETIMES[0]
    return {
        "errors": (math.sqrt(fit.covariance[0, 0]), math.sqrt(fit.covariance_fixed_weights[0, 0]),
                   math.sqrt(full[0, 0]), math.sqrt(approx[0, 0])),
        "values": (fit.values["tau"], minuit.values["tau"]),
        "pulls": [(fit.values["tau"] - truth) / math.sqrt(fit.covariance[0, 0]),
                  (fit.values["tau"] - truth) / math.sqrt(fit.covariance_fixed_weights[0, 0]),
                  (minuit.values["tau"] - truth) / math.sqrt(full[0, 0]),
                  (minuit.values["tau"] - truth) / math.sqrt(approx[0, 0])],
    }


def peer_section(model, n_toys, seed):
    if n_toys < 2:
        return ["Peers: not compared in this run."]
    try:
        import iminuit  # noqa: F401
        import sweights
        import sweights.covariance
    except ImportError as error:
        return [f"Peers skipped: {error}."]
    sweights.covariance.derivative = finite_difference
    rng = np.random.default_rng([seed, 99])
    records = [quiet(peer_record, model, rng)[0] for _ in range(n_toys)]
    errors = np.array([r["errors"] for r in records])
    values = np.array([r["values"] for r in records])
    pulls = np.array([r["pulls"] for r in records])
    ratio_full = errors[:, 0] / errors[:, 2]
    ratio_fixed = errors[:, 1] / errors[:, 3]
    difference = np.abs(values[:, 0] - values[:, 1]) / errors[:, 0]
    lines = [
        f"Shapes fixed at their true values (yields-only sPlot fit), classic toy, signal lifetime, {n_toys} toys. "
        f"Peer chain: the sweights package's summation sWeights from tessfold's yields, iminuit MIGRAD + HESSE on "
        f"-sum s ln h (errordef 0.5), then sweights {sweights.__version__}'s corrections. Its internal derivative "
        "(scipy.differentiate.derivative) raises ValueError with this SciPy, so sweights.covariance.derivative is "
        "replaced by a central difference (relative step 1e-5); the derivatives of the sWeight with respect to "
        "W00, W10, W11 passed to `cov_correct` are central differences too, with the total density D held fixed. "
        "`cov_correct` takes the yields as known (its term is the weight matrix's alone), while `covariance` also "
        "holds the yields' estimation; `covariance_fixed_weights` and `approx_cov_correct` are the same "
        "H^-1 (sum s^2 d d^T) H^-1.",
        "",
        "| quantity | median | range |",
        "|---|---|---|",
        f"| lifetime, tessfold − iminuit, in units of `covariance` error | {np.median(difference):.1e} "
        f"| [{difference.min():.1e}, {difference.max():.1e}] |",
        f"| error ratio `covariance` / `cov_correct` | {np.median(ratio_full):.5f} "
        f"| [{ratio_full.min():.5f}, {ratio_full.max():.5f}] |",
        f"| error ratio `covariance_fixed_weights` / `approx_cov_correct` | {np.median(ratio_fixed):.5f} "
        f"| [{ratio_fixed.min():.5f}, {ratio_fixed.max():.5f}] |",
        "",
        "| error | pull width |",
        "|---|---|",
    ]
    for j, label in enumerate(["tessfold `covariance`", "tessfold `covariance_fixed_weights`",
                               "sweights `cov_correct`", "sweights `approx_cov_correct`"]):
        w, e = width(pulls[:, j])
        lines.append(f"| {label} | {w:.3f} ± {e:.3f} |")
    return lines


# --- bootstrap -----------------------------------------------------------------


def bootstrap_section(all_models, replicas, seed):
    """One data set per model; Poisson(1) multiplicities of its events, refit the whole chain."""
    lines = ["| model | component | parameter | error, `covariance` | bootstrap std (± its precision) "
             "| ratio | `covariance_fixed_weights` | `covariance_naive` | replicas (failed) |",
             "|---|---|---|---|---|---|---|---|---|"]
    for model in all_models.values():
        rng = np.random.default_rng([seed, ord(model.key), 7])
        data, control, weights = model.generate(rng)
        result = quiet(tessfold.splot, data, model.pdfs, shape_parameters=model.shapes(), weights=weights)[0]
        nominal = [quiet(chain, model, data, control, weights, c, result=result)[0][1]
                   for c in range(len(model.components))]
        samples, failed = [], 0
        for _ in range(replicas):
            take = np.repeat(np.arange(control.size), rng.poisson(1.0, control.size))
            w = None if weights is None else weights[take]
            try:
                replica = quiet(tessfold.splot, data[take], model.pdfs, shape_parameters=model.shapes(), weights=w)[0]
                fits = [quiet(chain, model, data[take], control[take], w, c, result=replica)[0][1]
                        for c in range(len(model.components))]
            except tessfold.SPlotError:
                failed += 1
                continue
            if not replica.success or not all(f.success for f in fits):
                failed += 1
                continue
            samples.append([f.values[p] for c, f in enumerate(fits) for p in model.truths[c]])
        samples = np.array(samples)
        j = 0
        for c, name in enumerate(model.components):
            for i, parameter in enumerate(model.truths[c]):
                error = [math.sqrt(getattr(nominal[c], cov)[i, i]) for cov in COVARIANCES]
                std, precision = width(samples[:, j])
                lines.append(f"| {model.label} | {name} | {parameter} | {error[0]:.4f} | {std:.4f} ± {precision:.4f} "
                             f"| {std / error[0]:.3f} | {error[1]:.4f} | {error[2]:.4f} | {len(samples)} ({failed}) |")
                j += 1
    return lines


# --- speed ---------------------------------------------------------------------


def speed_section(sizes, repeats, seed):
    """Time and PDF calls of `sweighted_fit` against the `splot` before it, at each size of the classic toy."""
    lines = ["Classic toy, declared PDFs; `splot` (mu, sigma, slope floated), then `sweighted_fit` of the signal "
             f"lifetime (full sandwich); {repeats} repeat(s) per size.", "",
             "| N | repeat | `splot` | PDF calls (signal, background) | `sweighted_fit` | PDF calls (signal, "
             "background, control) | ratio |", "|---|---|---|---|---|---|---|"]
    verdicts = []
    for n_events in sizes:
        rng = np.random.default_rng([seed, 1000])
        data, control, _ = models()["a"].generate(rng, n_events / sum(CLASSIC_YIELDS))
        control = control[:, None].copy()
        ratios = []
        for k in range(repeats):
            pdfs = [Counted("signal", classic_pdfs()[0], ("mu", "sigma")),
                    Counted("background", classic_pdfs()[1], ("lambda",))]
            control_pdf = Counted("control", lifetime_pdf, ("tau",))
            shapes = classic.shape_parameters()
            start = time.perf_counter()
            result = tessfold.splot(data, pdfs, shape_parameters=shapes)
            t_splot = time.perf_counter() - start
            calls = [p.calls for p in pdfs]
            start = time.perf_counter()
            try:
                fit = tessfold.sweighted_fit(data, pdfs, result, control, control_pdf, lifetime_parameters(),
                                             shape_parameters=shapes)
            except tessfold.SPlotError as error:
                lines.append(f"| {data.shape[0]:,} | {k + 1} | {t_splot:.2f} s | {calls[0]}, {calls[1]} "
                             f"| refused after {time.perf_counter() - start:.2f} s: {error} | - | - |")
                continue
            t_fit = time.perf_counter() - start
            fit_calls = [p.calls - c for p, c in zip(pdfs, calls)] + [control_pdf.calls]
            ratios.append(t_fit / t_splot)
            lines.append(f"| {data.shape[0]:,} | {k + 1} | {t_splot:.2f} s | {calls[0]}, {calls[1]} | {t_fit:.2f} s"
                         f"{'' if fit.success else ' (not converged)'} | {', '.join(map(str, fit_calls))} "
                         f"| {t_fit / t_splot:.3f} |")
        if ratios:
            median = statistics.median(ratios)
            verdicts.append(f"N = {data.shape[0]:,}: median ratio `sweighted_fit` / `splot` **{median:.3f}** "
                            f"(target ≤ 0.5: {'met' if median <= 0.5 else 'not met'}).")
        else:
            verdicts.append(f"N = {data.shape[0]:,}: not measured, `sweighted_fit` refused every repeat.")
    return lines + [""] + verdicts


# --- driver --------------------------------------------------------------------

SECTIONS = ("coverage", "peers", "bootstrap", "speed")


def coverage_study(n_toys, scaled_toys, seed):
    """Coverage, histogram and yield tables; returns (lines, coverage lines for the docs)."""
    all_models = models()
    coverage, histograms, common, yields, notes = [], [], [], [], []
    for model in all_models.values():
        start = time.perf_counter()
        records, failed, refused = run_toys(model, n_toys, seed)
        notes.append(run_note(model.label, n_toys, records, failed, refused, time.perf_counter() - start))
        coverage += coverage_rows(model, records)
        histograms += histogram_rows(model, records, "quantile")
        common += histogram_rows(model, records, "common")
        if model.signed:
            yields += yield_rows(model, records)
    scaled = []
    if scaled_toys:
        for key, scale in (("a", 4.0), ("b", 4.0), ("c", 4.0)):
            model = all_models[key]
            start = time.perf_counter()
            records, failed, refused = run_toys(model, scaled_toys, seed, scale=scale, histograms=False)
            notes.append(run_note(f"{model.label}, yields x{scale:g}", scaled_toys, records, failed, refused,
                                  time.perf_counter() - start))
            scaled += coverage_rows(model, records, scale=scale)
    table = COVERAGE_HEADER + coverage + scaled
    lines = ["## Coverage of the control fits", "", *notes, "", *table, "",
             "## sWeighted histograms", "", HISTOGRAM_INTRO, "", *HISTOGRAM_HEADER, *histograms, "",
             COMMON_INTRO, "", *HISTOGRAM_HEADER, *common, "", HISTOGRAM_NOTE, "",
             "## Yields of the signed-weight toys with `asymptotic_covariance`", "",
             "Pulls against the Poisson mean x mean weight (0.925); `yield_errors` (the likelihood's) beside.", "",
             *YIELD_HEADER, *yields]
    docs = [DOCS_INTRO, "", *notes, "", *table, "", HISTOGRAM_INTRO, "", *HISTOGRAM_HEADER, *histograms, "",
            COMMON_INTRO, "", *HISTOGRAM_HEADER, *common, "", HISTOGRAM_NOTE, "",
            "Yields of the signed-weight toys (c), pulls with `asymptotic_covariance` against Poisson mean x mean "
            "weight:", "", *YIELD_HEADER, *yields, "",
            "Peers and bootstrap: `bench/results/sweighted.txt`; speed: `bench/results/sweighted_speed.txt` "
            "(`--sections speed`)."]
    return lines, docs


def write_docs(path, header, docs):
    text = open(path).read()
    if SECTION in text:
        text = text[:text.index(SECTION)].rstrip("\n") + "\n"
    text += "\n" + "\n".join([SECTION, "", *header, "", *docs]) + "\n"
    with open(path, "w") as out:
        out.write(text)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--toys", type=int, default=500, help="toys per model (500)")
    parser.add_argument("--scaled-toys", type=int, default=None, help="toys of each model at yields x4 (toys / 2)")
    parser.add_argument("--peer-toys", type=int, default=None, help="toys compared with the peers (toys / 2)")
    parser.add_argument("--replicas", type=int, default=200, help="bootstrap replicas per model (200)")
    parser.add_argument("--speed-events", type=int, nargs="+", default=[1_000_000], help="sizes of the speed figure")
    parser.add_argument("--repeat", type=int, default=3, help="repeats of the speed figure (3)")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--quick", action="store_true", help="a few toys and replicas, small speed run")
    parser.add_argument("--sections", nargs="+", choices=SECTIONS, default=list(SECTIONS),
                        help="the parts to run (all)")
    parser.add_argument("--output", default=None, help="also write the output to this file")
    parser.add_argument("--docs", default=None, help="replace or append the coverage section of this markdown file")
    args = parser.parse_args(argv)
    if args.quick:
        args.toys, args.replicas, args.speed_events, args.repeat = min(args.toys, 6), 6, [20_000], 1
        args.scaled_toys = 2 if args.scaled_toys is None else args.scaled_toys
        args.peer_toys = 4 if args.peer_toys is None else args.peer_toys
    scaled_toys = args.toys // 2 if args.scaled_toys is None else args.scaled_toys
    peer_toys = args.toys // 2 if args.peer_toys is None else args.peer_toys

    start = time.perf_counter()
    commit = head_commit()
    header = [f"commit {commit.strip() or 'unknown'}; load average before the run {os.getloadavg()[0]:.1f} on "
              f"{os.cpu_count()} cores; tessfold {metadata.version('tessfold')}, numpy {np.__version__}, Python "
              f"{sys.version.split()[0]}; seed {args.seed}"
              + ("".join(part for section, part in (
                  ("coverage", f"; {args.toys} toys per model, {scaled_toys} per scaled-up study"),
                  ("peers", f"; {peer_toys} peer toys"), ("bootstrap", f"; {args.replicas} bootstrap replicas"),
                  ("speed", f"; speed at N = {', '.join(f'{n:,}' for n in args.speed_events)}"))
                  if section in args.sections)) + "."]
    lines = ["# sWeighted estimates: " + ", ".join(args.sections), "", *header, ""]
    docs = None
    if "coverage" in args.sections:
        coverage, docs = coverage_study(args.toys, scaled_toys, args.seed)
        lines += coverage
    if "peers" in args.sections:
        lines += ["", "## Peers (shapes fixed)", "", *peer_section(models()["a"], peer_toys, args.seed)]
    if "bootstrap" in args.sections:
        lines += ["", "## Bootstrap of the whole chain", "",
                  f"One data set per model, {args.replicas} replicas with Poisson(1) multiplicities of its events "
                  "(`splot`, then `sweighted_fit`); the bootstrap std's precision is std / sqrt(2 (n - 1)).", "",
                  *bootstrap_section(models(), args.replicas, args.seed)]
    if "speed" in args.sections:
        lines += ["", "## Speed", "", *speed_section(args.speed_events, args.repeat, args.seed)]
    lines += ["", f"Total run time {time.perf_counter() - start:.0f} s."]
    write_report(lines, args.output)
    if args.docs and docs is not None:
        write_docs(args.docs, header, docs)
    return lines


if __name__ == "__main__":
    main()
