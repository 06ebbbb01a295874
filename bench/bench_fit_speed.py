"""Fit-speed benchmarks of tessfold, each figure a ratio measured side by side in one run.

1. Per-evaluation time of the likelihood at N = 1e6, K = 2, against numpy.log over
   1e6 doubles. A yields-only fit (after the first PDF call every evaluation is a
   cache hit) is timed at two step limits; the difference of the times over the
   difference of the likelihood evaluations removes the fixed costs (data copy,
   first PDF calls, sPlot stage).
2. Share of a classic-toy sPlot (K = 2, P = 3, N = 1e6) spent outside the
   Python PDFs (engine and binding).
3. Whole sPlot of the classic toy at N = 200,000: tessfold against iminuit
   (MIGRAD + HESSE on ExtendedUnbinnedNLL with the same PDFs) followed by the
   sweights package's summation-method sWeights, with the PDF call counts of both.
4. Scaling: N = 1e4 ... 1e7, time per event and peak resident memory per event,
   each N in a fresh process; the peak over one fit and over three fits in a
   row (equal peaks: nothing grows with the number of evaluations or calls).

Ratios 1 and 3 are the medians over the repeats of the ratio within each repeat
(the two sides timed one right after the other), which this noisy kind of
machine, whose speed drifts by tens of percent, needs for a stable figure.

The classic toy: a Gaussian peak (mu = 0.5, sigma = 0.1) over an exponential
(lambda = 2), both truncated to [0, 1], 30% signal; mu, sigma and lambda float.

Run: .venv/bin/python bench/bench_fit_speed.py [--quick] [--repeat 3] [--skip-scaling]
Needs the bench extra: pip install .[bench]
"""

from __future__ import annotations

import argparse
import json
import math
import statistics
import subprocess
import sys
import time
import warnings

import numpy as np

import tessfold

SQRT2 = math.sqrt(2.0)
TRUTH = {"mu": 0.5, "sigma": 0.1, "lambda": 2.0}


def gauss_pdf(x, mu, sigma):
    norm = 0.5 * (math.erf((1.0 - mu) / (sigma * SQRT2)) - math.erf(-mu / (sigma * SQRT2)))
    return np.exp(-0.5 * ((x - mu) / sigma) ** 2) / (sigma * math.sqrt(2.0 * math.pi) * norm)


def expo_pdf(x, lam):
    return lam * np.exp(-lam * x) / (1.0 - math.exp(-lam))


def toy(n_events, seed=1):
    rng = np.random.default_rng(seed)
    n_signal = int(0.3 * n_events)
    signal = rng.normal(TRUTH["mu"], TRUTH["sigma"], 2 * n_signal)
    signal = signal[(signal > 0.0) & (signal < 1.0)][:n_signal]
    u = rng.uniform(size=n_events - n_signal)
    lam = TRUTH["lambda"]
    background = -np.log(1.0 - u * (1.0 - math.exp(-lam))) / lam
    x = np.concatenate([signal, background])
    rng.shuffle(x)
    return x


def shape_parameters():
    return [
        tessfold.ShapeParameter("mu", 0.45, 0.3, 0.7),
        tessfold.ShapeParameter("sigma", 0.12, 0.03, 0.3),
        tessfold.ShapeParameter("lambda", 1.5, 0.1, 10.0),
    ]


class Counted:
    """A PDF wrapper that counts its calls and the time spent in them."""

    def __init__(self, function):
        self.function = function
        self.calls = 0
        self.seconds = 0.0

    def __call__(self, *args):
        start = time.perf_counter()
        try:
            return self.function(*args)
        finally:
            self.seconds += time.perf_counter() - start
            self.calls += 1


def tessfold_pdfs():
    return (
        Counted(lambda data, p: gauss_pdf(data[:, 0], p["mu"], p["sigma"])),
        Counted(lambda data, p: expo_pdf(data[:, 0], p["lambda"])),
    )


def median_time(function, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        function()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def likelihood_evaluations(result, n):
    # Start check + objective calls + 2n per gradient + 2n + 4n^2 for the Hessian.
    return 1 + result.objective_evaluations + 2 * n * result.gradient_evaluations + 2 * n + 4 * n * n


def per_evaluation(repeat):
    data = toy(1_000_000)[:, None]
    f_signal = gauss_pdf(data[:, 0], TRUTH["mu"], TRUTH["sigma"])
    f_background = expo_pdf(data[:, 0], TRUTH["lambda"])
    pdfs = [lambda d, p: f_signal, lambda d, p: f_background]
    # A start far from the minimum and a tight tolerance give the long fit
    # about 180 more evaluations than the one-step fit, so the fixed costs'
    # noise hardly shows in the difference.
    start = {"initial_yields": [10.0, 1e7], "tolerance": 1e-12}

    def run(max_steps):
        start_time = time.perf_counter()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)  # the one-step fit stops unconverged on purpose
            result = tessfold.splot(data, pdfs, max_steps=max_steps, **start)
        return time.perf_counter() - start_time, likelihood_evaluations(result, 2)

    # numpy.log is timed right after each pair of fits, so that both sides of
    # each ratio see the machine in the same state; the ratio is to numpy.log
    # as a user calls it (a new output array), and its time into an existing
    # array is shown beside it.
    values = np.random.default_rng(0).uniform(0.5, 2.0, 1_000_000)
    into = np.empty_like(values)
    evals, logs, logs_into, ratios = [], [], [], []
    for _ in range(repeat):
        t_short, e_short = run(1)
        t_long, e_long = run(None)
        evals.append((t_long - t_short) / (e_long - e_short))
        logs.append(median_time(lambda: np.log(values), 5))
        logs_into.append(median_time(lambda: np.log(values, out=into), 5))
        ratios.append(evals[-1] / logs[-1])
    return statistics.median(evals), statistics.median(logs), statistics.median(logs_into), statistics.median(ratios)


def outside_share(repeat, n_events=1_000_000):
    data = toy(n_events)[:, None]
    shares, totals, pdf_times, calls = [], [], [], []
    for _ in range(repeat):
        pdfs = tessfold_pdfs()
        start = time.perf_counter()
        result = tessfold.splot(data, list(pdfs), shape_parameters=shape_parameters())
        total = time.perf_counter() - start
        inside = sum(p.seconds for p in pdfs)
        shares.append(1.0 - inside / total)
        totals.append(total)
        pdf_times.append(inside)
        calls.append(sum(p.calls for p in pdfs))
    assert result.success, result.message
    return statistics.median(shares), statistics.median(totals), statistics.median(pdf_times), calls[0]


def peer_chain(x):
    """iminuit MIGRAD + HESSE on the extended likelihood, then summation sWeights."""
    from iminuit import Minuit
    from iminuit.cost import ExtendedUnbinnedNLL
    from sweights import SWeight

    signal = Counted(gauss_pdf)
    background = Counted(expo_pdf)

    def density(xs, n_s, n_b, mu, sigma, lam):
        return n_s + n_b, n_s * signal(xs, mu, sigma) + n_b * background(xs, lam)

    n = x.size
    cost = ExtendedUnbinnedNLL(x, density)
    m = Minuit(cost, n_s=n / 2, n_b=n / 2, mu=0.45, sigma=0.12, lam=1.5)
    m.limits["n_s"] = (0, None)
    m.limits["n_b"] = (0, None)
    m.limits["mu"] = (0.3, 0.7)
    m.limits["sigma"] = (0.03, 0.3)
    m.limits["lam"] = (0.1, 10.0)
    m.migrad()
    m.hesse()
    mu, sigma, lam = m.values["mu"], m.values["sigma"], m.values["lam"]
    sw = SWeight(
        x,
        pdfs=[lambda v: signal(v, mu, sigma), lambda v: background(v, lam)],
        yields=[m.values["n_s"], m.values["n_b"]],
        discvarranges=((0.0, 1.0),),
        method="summation",
        verbose=False,
        checks=False,
    )
    weights = np.stack([sw.get_weight(0, x), sw.get_weight(1, x)], axis=1)
    return m, weights, signal.calls + background.calls


def versus_peers(repeat, n_events=200_000):
    x = toy(n_events)
    data = x[:, None]
    t_ours, t_peer = [], []
    for _ in range(repeat):
        pdfs = tessfold_pdfs()
        start = time.perf_counter()
        ours = tessfold.splot(data, list(pdfs), shape_parameters=shape_parameters())
        t_ours.append(time.perf_counter() - start)
        our_calls = sum(p.calls for p in pdfs)
        start = time.perf_counter()
        minuit, weights, peer_calls = peer_chain(x)
        t_peer.append(time.perf_counter() - start)
    ratio = statistics.median(ours / peer for ours, peer in zip(t_ours, t_peer))
    agreement = max(
        abs(ours.yields[0] - minuit.values["n_s"]) / minuit.errors["n_s"],
        abs(ours.yields[1] - minuit.values["n_b"]) / minuit.errors["n_b"],
    )
    return statistics.median(t_ours), statistics.median(t_peer), ratio, our_calls, peer_calls, agreement


def _memory_kib(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(field)


def _reset_peak():
    # Linux: writing 5 to clear_refs resets the peak resident size (VmHWM).
    with open("/proc/self/clear_refs", "w") as clear_refs:
        clear_refs.write("5")


def scaling_child(n_events):
    x = toy(n_events)
    data = x[:, None]
    tessfold.splot(data[:1000], list(tessfold_pdfs()), shape_parameters=shape_parameters())
    before = _memory_kib("VmRSS")
    _reset_peak()
    start = time.perf_counter()
    result = tessfold.splot(data, list(tessfold_pdfs()), shape_parameters=shape_parameters())
    seconds = time.perf_counter() - start
    peak_one = _memory_kib("VmHWM") - before
    del result
    _reset_peak()
    for _ in range(3):
        result = tessfold.splot(data, list(tessfold_pdfs()), shape_parameters=shape_parameters())
        del result
    peak_three = _memory_kib("VmHWM") - before
    print(json.dumps({
        "n": n_events, "seconds": seconds,
        "peak_kib": peak_one, "peak_kib_three": peak_three,
    }))


def scaling(sizes):
    rows = []
    for n in sizes:
        out = subprocess.run([sys.executable, __file__, "--scaling-child", str(n)], check=True,
                             capture_output=True, text=True).stdout
        rows.append(json.loads(out.strip().splitlines()[-1]))
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--quick", action="store_true", help="smaller sizes, one repeat")
    parser.add_argument("--skip-scaling", action="store_true")
    parser.add_argument("--scaling-child", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.scaling_child:
        scaling_child(args.scaling_child)
        return
    repeat = 1 if args.quick else args.repeat

    t_eval, t_log, t_log_into, eval_ratio = per_evaluation(repeat)
    share, total, inside, calls = outside_share(repeat, 200_000 if args.quick else 1_000_000)
    t_ours, t_peer, peer_ratio, our_calls, peer_calls, agreement = versus_peers(repeat)

    print("| figure | value | target |")
    print("|---|---|---|")
    print(f"| likelihood evaluation, N = 1e6, K = 2 / numpy.log over 1e6 doubles | {t_eval * 1e3:.2f} ms / "
          f"{t_log * 1e3:.2f} ms ({t_log_into * 1e3:.2f} ms into an existing array): **{eval_ratio:.2f}** | <= 1.0 |")
    print(f"| share of a classic-toy splot outside the PDFs (K = 2, P = 3) | {total:.2f} s total, {inside:.2f} s in "
          f"{calls} PDF calls: **{share:.2f}** | <= 0.15 |")
    print(f"| classic toy N = 200,000: tessfold / (iminuit MIGRAD + HESSE + sweights) | {t_ours:.2f} s / "
          f"{t_peer:.2f} s: **{peer_ratio:.2f}** (PDF calls {our_calls} vs {peer_calls}; yields agree to "
          f"{agreement:.3f} sigma) | <= 0.8 |")
    if args.skip_scaling:
        return
    sizes = [10_000, 100_000, 1_000_000] if args.quick else [10_000, 100_000, 1_000_000, 10_000_000]
    print()
    print("| events | fit time | time per event | peak memory added per event, one fit | same, three fits in a row |")
    print("|---|---|---|---|---|")
    for row in scaling(sizes):
        print(f"| {row['n']:,} | {row['seconds']:.2f} s | {row['seconds'] / row['n'] * 1e6:.2f} us | "
              f"{row['peak_kib'] * 1024 / row['n']:.0f} B | {row['peak_kib_three'] * 1024 / row['n']:.0f} B |")


if __name__ == "__main__":
    main()
