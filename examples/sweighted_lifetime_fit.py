"""Fit the signal lifetime to the sWeights, with errors that cover.

The toy of mass_peak_splot.py, smaller: a Gaussian mass peak over an
exponential background, each event with a decay time (lifetime 1.5 ps for
signal, 0.5 ps for background). `tessfold.splot` fits the mass with the
peak's position and width floated; `tessfold.sweighted_fit` then fits an
exponential decay-time density to the signal sWeights, and
`tessfold.sweighted_histogram` histograms the decay time with the full
covariance of its bins. The lifetime's error from `covariance` includes the
uncertainty of the yields, the mass shape and the sWeights' weight matrix;
the two other covariances are printed beside it for comparison.

Run: python examples/sweighted_lifetime_fit.py [--events N]
"""

from __future__ import annotations

import argparse
import math
import os
import sys

import numpy as np
import numpy.typing as npt

import tessfold

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mass_peak_splot import SIGNAL_LIFETIME, background_pdf, generate, signal_pdf  # noqa: E402


def lifetime_pdf(control: npt.NDArray[np.float64], p: dict[str, float]) -> npt.NDArray[np.float64]:
    """Exponential decay-time density, normalised over t >= 0."""
    tau = p["tau"]
    density: npt.NDArray[np.float64] = np.exp(-control[:, 0] / tau) / tau
    return density


lifetime_pdf.shape_parameters = ("tau",)  # type: ignore[attr-defined]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--events", type=int, default=20_000, help="total number of events")
    args = parser.parse_args()

    n_signal = args.events // 4
    mass, decay_time, _ = generate(n_signal, args.events - n_signal, seed=11)
    data = np.ascontiguousarray(mass[:, None])
    pdfs = [signal_pdf, background_pdf]
    shapes = [
        tessfold.ShapeParameter("mu", 5.27, lower=5.2, upper=5.35),
        tessfold.ShapeParameter("sigma", 0.03, lower=0.005, upper=0.1),
    ]
    result = tessfold.splot(data, pdfs, shape_parameters=shapes)
    print(result)

    # The control variables: one row per event, in event order.
    control = np.ascontiguousarray(decay_time[:, None])
    fit = tessfold.sweighted_fit(
        data, pdfs, result, control, lifetime_pdf, [tessfold.ShapeParameter("tau", 1.0, lower=0.1, upper=10.0)],
        component=0, shape_parameters=shapes,
    )
    print(fit)
    tau = fit.values["tau"]
    print(f"signal lifetime: {tau:.4f} +- {fit.errors['tau']:.4f} ps (true {SIGNAL_LIFETIME})")
    for name in ("covariance", "covariance_fixed_weights", "covariance_naive"):
        print(f"  error from {name:25s}: {math.sqrt(getattr(fit, name)[0, 0]):.4f} ps")

    edges = np.linspace(0.0, 6.0, 13)
    counts, covariance = tessfold.sweighted_histogram(
        data, pdfs, result, decay_time, edges, component=0, shape_parameters=shapes
    )
    errors = np.sqrt(np.diag(covariance))
    correlation = covariance / np.outer(errors, errors)
    print("signal decay-time histogram (sums of sWeights, errors from the full covariance):")
    for lo, hi, n, e in zip(edges[:-1], edges[1:], counts, errors):
        print(f"  [{lo:4.1f}, {hi:4.1f}) ps: {n:9.1f} +- {e:6.1f}")
    print(f"  largest correlation between two bins: {np.max(np.abs(correlation - np.eye(len(counts)))):.3f}")


if __name__ == "__main__":
    main()
