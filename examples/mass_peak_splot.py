"""Unfold a decay-time distribution under a mass peak with sWeights.

A toy B-meson sample: a Gaussian mass peak over an exponential combinatorial
background. Each event also has a decay time, exponential with a lifetime of
1.5 ps for signal and 0.5 ps for background, independent of the mass.
`tessfold.splot` fits the mass alone, with the peak position and width as
shared shape parameters; the sWeights then unfold the decay-time
distributions of signal and background without ever modelling decay time.

Run: python examples/mass_peak_splot.py [--events N] [--output FILE]
"""

from __future__ import annotations

import argparse
import math
import time

import numpy as np
import numpy.typing as npt

import tessfold

MASS_RANGE = (5.0, 5.6)  # GeV
TRUE_MU, TRUE_SIGMA = 5.28, 0.02  # GeV
BACKGROUND_SLOPE = 4.0  # 1/GeV
SIGNAL_LIFETIME, BACKGROUND_LIFETIME = 1.5, 0.5  # ps


def generate(n_signal: int, n_background: int, seed: int = 7) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64], npt.NDArray[np.bool_]]:
    rng = np.random.default_rng(seed)
    lo, hi = MASS_RANGE
    signal_mass = rng.normal(TRUE_MU, TRUE_SIGMA, 3 * n_signal)
    signal_mass = signal_mass[(signal_mass > lo) & (signal_mass < hi)][:n_signal]
    # Inverse-CDF sampling of a truncated exponential in mass.
    u = rng.uniform(size=n_background)
    span = 1.0 - math.exp(-BACKGROUND_SLOPE * (hi - lo))
    background_mass = lo - np.log(1.0 - u * span) / BACKGROUND_SLOPE
    mass = np.concatenate([signal_mass, background_mass])
    decay_time = np.concatenate(
        [rng.exponential(SIGNAL_LIFETIME, signal_mass.size), rng.exponential(BACKGROUND_LIFETIME, n_background)]
    )
    is_signal = np.concatenate([np.ones(signal_mass.size, bool), np.zeros(n_background, bool)])
    order = rng.permutation(mass.size)
    return mass[order], decay_time[order], is_signal[order]


def gaussian(data: npt.NDArray[np.float64], shape: dict[str, float]) -> npt.NDArray[np.float64]:
    """Gaussian in mass, normalised over the mass window."""
    mu, sigma = shape["mu"], shape["sigma"]
    lo, hi = MASS_RANGE
    norm = 0.5 * (math.erf((hi - mu) / (sigma * math.sqrt(2.0))) - math.erf((lo - mu) / (sigma * math.sqrt(2.0))))
    x = data[:, 0]
    density: npt.NDArray[np.float64] = np.exp(-0.5 * ((x - mu) / sigma) ** 2) / (sigma * math.sqrt(2.0 * math.pi) * norm)
    return density


def exponential(data: npt.NDArray[np.float64], shape: dict[str, float]) -> npt.NDArray[np.float64]:
    """Falling exponential in mass, normalised over the mass window."""
    lo, hi = MASS_RANGE
    norm = (1.0 - math.exp(-BACKGROUND_SLOPE * (hi - lo))) / BACKGROUND_SLOPE
    density: npt.NDArray[np.float64] = np.exp(-BACKGROUND_SLOPE * (data[:, 0] - lo)) / norm
    return density


# Each PDF declares the shape parameters it reads, so tessfold calls it only when
# those change (the background reads none: it is computed once). Typed as
# tessfold.Pdf, a protocol of the stub, the functions may carry the attribute.
signal_pdf: "tessfold.Pdf" = gaussian
signal_pdf.shape_parameters = ("mu", "sigma")
background_pdf: "tessfold.Pdf" = exponential
background_pdf.shape_parameters = ()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--events", type=int, default=200_000, help="total number of events")
    parser.add_argument("--output", default="mass_peak_splot.png", help="figure to write")
    args = parser.parse_args()

    n_signal = args.events // 4
    mass, decay_time, is_signal = generate(n_signal, args.events - n_signal)
    data = np.ascontiguousarray(mass[:, None])

    pdfs = [signal_pdf, background_pdf]
    shapes = [
        tessfold.ShapeParameter("mu", 5.27, lower=5.2, upper=5.35),
        tessfold.ShapeParameter("sigma", 0.03, lower=0.005, upper=0.1),
    ]
    start = time.perf_counter()
    result = tessfold.splot(data, pdfs, shape_parameters=shapes)
    elapsed = time.perf_counter() - start

    print(result)
    print(f"events:           {mass.size} ({int(is_signal.sum())} signal, {int((~is_signal).sum())} background)")
    print(f"fit time:         {elapsed:.3f} s")
    print(f"message:          {result.message}")
    print(f"evaluations:      {result.objective_evaluations} objective, {result.gradient_evaluations} gradient, "
          f"{result.hessian_evaluations} Hessian")
    for k, (name, count) in enumerate((("signal", int(is_signal.sum())), ("background", int((~is_signal).sum())))):
        print(f"{name:10s} yield: {result.yields[k]:.1f} +- {result.yield_errors[k]:.1f} (true {count})")
    for name, truth in (("mu", TRUE_MU), ("sigma", TRUE_SIGMA)):
        print(f"{name:10s}      : {result.shape_parameters[name]:.5f} +- {result.shape_errors[name]:.5f} (true {truth})")
    print("sWeight sums:    ", np.round(result.sweights.sum(axis=0), 3))

    # Unfolded lifetimes: the sWeighted mean decay time estimates each lifetime.
    for k, (name, tau) in enumerate((("signal", SIGNAL_LIFETIME), ("background", BACKGROUND_LIFETIME))):
        w = result.sweights[:, k]
        print(f"{name:10s} mean decay time from sWeights: {np.sum(w * decay_time) / np.sum(w):.4f} ps (true {tau})")

    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("matplotlib is not installed; no figure written")
        return

    fig, (ax_mass, ax_time) = plt.subplots(1, 2, figsize=(12, 4.5))
    bins = np.linspace(*MASS_RANGE, 121)
    width = bins[1] - bins[0]
    centres = 0.5 * (bins[1:] + bins[:-1])
    counts, _ = np.histogram(mass, bins)
    ax_mass.errorbar(centres, counts, yerr=np.sqrt(counts), fmt=".k", label="toy data")
    curve = np.linspace(*MASS_RANGE, 600)[:, None]
    sig = result.yields[0] * signal_pdf(curve, result.shape_parameters) * width
    bkg = result.yields[1] * background_pdf(curve, result.shape_parameters) * width
    ax_mass.plot(curve[:, 0], sig + bkg, "b-", label="fit")
    ax_mass.plot(curve[:, 0], bkg, "r--", label="background")
    ax_mass.set_xlabel("mass [GeV]")
    ax_mass.set_ylabel(f"events / {width * 1000:.0f} MeV")
    ax_mass.legend()

    # The sWeighted histograms with errors from their full covariance, which
    # includes the mass fit's uncertainty (sqrt(sum w^2) leaves it out and
    # under-covers). Linear axes: a bin's sum of sWeights can be negative where
    # the other component dominates, and a log scale would hide it.
    time_bins = np.linspace(0.0, 8.0, 41)
    time_centres = 0.5 * (time_bins[1:] + time_bins[:-1])
    inset = ax_time.inset_axes((0.42, 0.14, 0.55, 0.38))
    tail = time_centres > 3.0
    marked = False
    for k, (name, colour, truth_mask) in enumerate((("signal", "b", is_signal), ("background", "r", ~is_signal))):
        weighted, covariance = tessfold.sweighted_histogram(
            data, pdfs, result, decay_time, time_bins, component=k, shape_parameters=shapes)
        errors = np.sqrt(np.diag(covariance))
        true_counts, _ = np.histogram(decay_time[truth_mask], time_bins)
        ax_time.errorbar(time_centres, weighted, yerr=errors, fmt="o", color=colour, ms=3, label=f"sWeighted {name}")
        ax_time.step(time_centres, true_counts, where="mid", color=colour, alpha=0.5, label=f"true {name}")
        inset.errorbar(time_centres[tail], weighted[tail], yerr=errors[tail], fmt="o", color=colour, ms=2)
        negative = weighted < 0
        for axes in (ax_time, inset):
            axes.plot(time_centres[negative], weighted[negative], "x", color="k", ms=6,
                      label="negative bin" if axes is ax_time and negative.any() and not marked else None)
        marked = marked or bool(negative.any())
        print(f"{name:10s} sWeighted decay-time bins: {int(negative.sum())} of {weighted.size} negative")
    for axes in (ax_time, inset):
        axes.axhline(0.0, color="0.5", lw=0.8)
    inset.set_title("t > 3 ps: the bins near zero, negative ones kept", fontsize=8)
    inset.tick_params(labelsize=7)
    ax_time.set_xlabel("decay time [ps]")
    ax_time.set_ylabel("events / 0.2 ps")
    ax_time.legend(loc="upper right", fontsize=8)
    fig.suptitle("tessfold: sPlot unfolding of decay time under a mass peak")
    fig.tight_layout()
    fig.savefig(args.output, dpi=110)
    print(f"figure written to {args.output}")


if __name__ == "__main__":
    main()
