"""PDFs that declare their shape parameters: speed and memory, each figure a ratio timed side by side.

A PDF with a `shape_parameters` attribute is called with those values alone and
its outputs are cached by them (an LRU of 2p + 2 entries), so a PDF is called
only when one of its own parameters changes. Sections (select with --sections):

1. Whole sPlot, tessfold with declared PDFs against the fastest chain a user
   writes by hand: iminuit MIGRAD + HESSE on a plain NumPy extended NLL,
   sum(N) - sum(log(sum_k N_k f_k)), calling the same PDFs, then the classic
   sWeights W_ij = sum_e f_i f_j / D_e^2, V = W^-1, s_n(e) = sum_j V_nj f_j(e) / D_e.
   The classic toy at N = 2e5 and 1e6 and the three-component model at its
   nominal size (13,500 events) and x10; then, on the classic toy at 2e5,
   against iminuit's ExtendedUnbinnedNLL + the sweights package (the chain of
   bench_fit_speed.py). PDF calls of both sides are counted.
2. Declared / undeclared tessfold at N = 1e6 on each model (classic toy,
   three-component model, Z peak), with each PDF's calls; the results of the
   two are checked to be bit-identical.
3. Time outside the PDFs per likelihood evaluation, declared, N = 1e6, over
   numpy.log of N doubles. The PDF wrappers add up the time spent inside the
   PDFs; (total - PDF time) / L, with L the likelihood evaluations of the fit:
   1 start check + objective evaluations + 2n per gradient evaluation
   + (2n + 4n^2) per Hessian evaluation (n = K + P parameters; central
   differences). The total also holds the fixed costs (data copy, sPlot
   stage), so this overstates the per-evaluation time a little.
4. The Z peak against RooFit (Minuit2 MIGRAD + HESSE, then RooStats::SPlot)
   at N = 2e5 and 1e6; RooFit runs in bench/.root-venv (made by
   bench/setup_root_venv.sh) in a subprocess (bench/roofit_zpeak.py) that
   answers with JSON; skipped with a message when that venv is missing.
5. Peak resident memory (ru_maxrss) of a classic-toy sPlot at N = 1e7,
   declared and undeclared, each in a fresh process, with the peak added by
   the fit alone (VmHWM reset before the fit).

Every ratio is the median over the repeats of the ratio within each repeat (the
two sides timed one right after the other, their order swapped every repeat),
with the range [min, max] of those ratios; one untimed run of each side comes
first.

Models:
* classic toy (bench_fit_speed.py): a Gaussian (mu 0.5, sigma 0.1) over an
  exponential (lambda 2) on [0, 1], 30% signal; mu, sigma, lambda float.
* three-component (three_component_toys.py): m in [5.0, 5.6] GeV times t in
  [0, 10] ps, signal / partially reconstructed / combinatorial, P = 7, yields
  2,000 / 1,500 / 10,000 (Poisson; scaled for the larger sizes), a third
  column never fitted; each PDF declares its 2 or 3 parameters.
* Z peak: a Gaussian (mean 91.19, sigma 3.0) over an exponential (slope
  0.1 / GeV) on [0, 200] GeV, 30% / 70%; mean, sigma, slope and the yields float.

Run: nice -n 5 .venv/bin/python bench/bench_declared.py [--quick] [--repeat 3] [--sections 1,2,3,4,5]
Needs iminuit, sweights (pip install .[bench]); section 4 needs bash bench/setup_root_venv.sh.
"""

from __future__ import annotations

import argparse
import json
import math
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time
import warnings

import numpy as np

import tessfold
from tessfold import ShapeParameter

BENCH = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, BENCH)

import bench_fit_speed as classic  # noqa: E402
import three_component_toys as three  # noqa: E402

ROOT_PYTHON = os.path.join(BENCH, ".root-venv", "bin", "python")
SQRT2 = math.sqrt(2.0)


class Counted:
    """A PDF wrapper that counts its calls and adds up the time spent in them.

    With `declared`, it carries the `shape_parameters` attribute that tessfold reads.
    """

    def __init__(self, name, function, declared=None):
        self.name = name
        self.function = function
        self.calls = 0
        self.seconds = 0.0
        if declared is not None:
            self.shape_parameters = tuple(declared)

    def __call__(self, data, p):
        start = time.perf_counter()
        try:
            return self.function(data, p)
        finally:
            self.seconds += time.perf_counter() - start
            self.calls += 1


class Model:
    """Data, PDFs (name, function, declared names) and shape parameters of one fit."""

    def __init__(self, label, data, pdfs, shapes):
        self.label = label
        self.data = data
        self.pdfs = pdfs
        self.shapes = shapes

    @property
    def n(self):
        return self.data.shape[0]

    def wrapped(self, declared):
        return [Counted(name, f, names if declared else None) for name, f, names in self.pdfs]


# --- the models --------------------------------------------------------------

def classic_model(n_events, seed=1):
    data = np.ascontiguousarray(classic.toy(n_events, seed)[:, None])
    pdfs = [
        ("signal", lambda d, p: classic.gauss_pdf(d[:, 0], p["mu"], p["sigma"]), ("mu", "sigma")),
        ("background", lambda d, p: classic.expo_pdf(d[:, 0], p["lambda"]), ("lambda",)),
    ]
    return Model(f"classic toy, N = {n_events:,}", data, pdfs, classic.shape_parameters())


THREE_DECLARED = {
    "signal": ("mu_s", "sigma_s", "tau_s"),
    "partial": ("sigma_p", "tau_p"),
    "combinatorial": ("slope_c", "tau_c"),
}


def three_model(scale, seed=7):
    rng = np.random.default_rng(seed)
    counts = [rng.poisson(y * scale) for y in three.YIELDS]
    m = [
        three.truncated_normal(rng, three.TRUE["mu_s"], three.TRUE["sigma_s"], counts[0]),
        three.truncated_normal(rng, three.MU_P, three.TRUE["sigma_p"], counts[1]),
        three.truncated_exponential(rng, three.TRUE["slope_c"], three.M_LO, three.M_HI, counts[2]),
    ]
    taus = (three.TRUE["tau_s"], three.TRUE["tau_p"], three.TRUE["tau_c"])
    t = [three.truncated_exponential(rng, 1.0 / tau, 0.0, three.T_HI, n) for tau, n in zip(taus, counts)]
    z = [rng.normal(mean, three.Z_WIDTH, n) for mean, n in zip(three.Z_MEANS, counts)]
    data = np.column_stack([np.concatenate(m), np.concatenate(t), np.concatenate(z)])
    data = np.ascontiguousarray(data[rng.permutation(data.shape[0])])
    shapes = [ShapeParameter(name, 0.97 * three.TRUE[name] if name != "mu_s" else 5.279, *three.BOUNDS[name])
              for name in three.TRUE]
    pdfs = [(name, f, THREE_DECLARED[name]) for name, f in zip(three.NAMES, three.PDFS)]
    size = "nominal size" if scale == 1 else f"yields x{scale:.3g}"
    return Model(f"three-component, {size}, N = {data.shape[0]:,}", data, pdfs, shapes)


Z_LO, Z_HI = 0.0, 200.0
Z_TRUTH = {"mean": 91.19, "sigma": 3.0, "slope": 0.1}
Z_START = {"mean": 90.0, "sigma": 3.5, "slope": 0.08}
Z_BOUNDS = {"mean": (80.0, 100.0), "sigma": (1.0, 10.0), "slope": (0.01, 0.5)}


def z_gauss(m, mean, sigma):
    norm = 0.5 * (math.erf((Z_HI - mean) / (sigma * SQRT2)) - math.erf((Z_LO - mean) / (sigma * SQRT2)))
    return np.exp(-0.5 * ((m - mean) / sigma) ** 2) / (sigma * math.sqrt(2.0 * math.pi) * norm)


def z_expo(m, slope):
    return slope * np.exp(-slope * (m - Z_LO)) / (-math.expm1(-slope * (Z_HI - Z_LO)))


def z_model(n_events, seed=3):
    rng = np.random.default_rng(seed)
    n_signal = int(0.3 * n_events)
    signal = np.empty(0)
    while signal.size < n_signal:
        x = rng.normal(Z_TRUTH["mean"], Z_TRUTH["sigma"], n_signal + 100)
        signal = np.concatenate([signal, x[(x > Z_LO) & (x < Z_HI)]])
    u = rng.uniform(size=n_events - n_signal)
    s = Z_TRUTH["slope"]
    background = Z_LO - np.log1p(-u * (-math.expm1(-s * (Z_HI - Z_LO)))) / s
    x = np.concatenate([signal[:n_signal], background])
    rng.shuffle(x)
    pdfs = [
        ("Z", lambda d, p: z_gauss(d[:, 0], p["mean"], p["sigma"]), ("mean", "sigma")),
        ("QCD", lambda d, p: z_expo(d[:, 0], p["slope"]), ("slope",)),
    ]
    shapes = [ShapeParameter(name, Z_START[name], *Z_BOUNDS[name]) for name in Z_START]
    return Model(f"Z peak, N = {n_events:,}", np.ascontiguousarray(x[:, None]), pdfs, shapes)


# --- the two sides -----------------------------------------------------------

def run_tessfold(model, declared):
    pdfs = model.wrapped(declared)
    start = time.perf_counter()
    result = tessfold.splot(model.data, pdfs, shape_parameters=model.shapes)
    seconds = time.perf_counter() - start
    if not result.success:
        print(f"warning: tessfold fit of {model.label} did not converge: {result.message}", file=sys.stderr)
    return seconds, result, pdfs


def run_by_hand(model):
    """iminuit MIGRAD + HESSE on a plain NumPy extended NLL, then the classic sWeights."""
    from iminuit import Minuit

    pdfs = model.wrapped(False)
    data = model.data
    k = len(pdfs)
    names = [s.name for s in model.shapes]

    def nll(x):
        p = dict(zip(names, x[k:]))
        density = x[0] * pdfs[0](data, p)
        for j in range(1, k):
            density += x[j] * pdfs[j](data, p)
        return x[:k].sum() - np.sum(np.log(density))

    start = time.perf_counter()
    x0 = [model.n / k] * k + [s.initial for s in model.shapes]
    m = Minuit(nll, x0, name=[f"N_{pdf.name}" for pdf in pdfs] + names)
    m.errordef = Minuit.LIKELIHOOD
    m.limits = [(0.0, None)] * k + [(s.lower, s.upper) for s in model.shapes]
    m.migrad()
    m.hesse()
    values = np.array(m.values)
    yields = values[:k]
    p = dict(zip(names, values[k:]))
    f = np.column_stack([pdf(data, p) for pdf in pdfs])
    g = f / (f @ yields)[:, None]
    v = np.linalg.inv(g.T @ g)
    sweights = g @ v
    seconds = time.perf_counter() - start
    if not m.valid:
        print(f"warning: iminuit fit of {model.label} is not valid", file=sys.stderr)
    return seconds, yields, np.array(m.errors)[:k], sweights, pdfs


def interleaved(repeat, first, second):
    """Runs the two sides `repeat` times, swapping their order every repeat.

    One untimed run of each side first: the first fit in a process pays for
    first-touch page faults of fresh large allocations and lazy imports.
    """
    first()
    second()
    a, b = [], []
    for r in range(repeat):
        if r % 2 == 0:
            a.append(first())
            b.append(second())
        else:
            b.append(second())
            a.append(first())
    return a, b


def ratio_text(times_a, times_b):
    ratios = [x / y for x, y in zip(times_a, times_b)]
    return (f"{statistics.median(times_a):.3f} s / {statistics.median(times_b):.3f} s: "
            f"**{statistics.median(ratios):.3f}** [{min(ratios):.3f}, {max(ratios):.3f}]"), statistics.median(ratios)


def calls_text(pdfs):
    return ", ".join(f"{pdf.name} {pdf.calls}" for pdf in pdfs)


def verdict(value, target):
    return "met" if value <= target else "MISSED"


# --- sections ------------------------------------------------------------------

def section_by_hand(repeat, quick):
    print("## 1. tessfold (declared PDFs) / iminuit MIGRAD + HESSE on a hand-written NumPy NLL + classic sWeights")
    print()
    print("By hand: NLL = sum_k N_k - np.sum(np.log(sum_k N_k f_k)) with every PDF called at every evaluation, "
          "Minuit.LIKELIHOOD, the same bounds and start, MIGRAD + HESSE; then the PDFs at the minimum and "
          "sWeights G V with G = f / D, V = (G^T G)^-1. Its PDF calls include those final ones.")
    print()
    print("| model | tessfold / by hand (median [range]) | PDF calls, tessfold | PDF calls, by hand "
          "| yields differ by (in errors) | max abs sWeight difference | target |")
    print("|---|---|---|---|---|---|---|")
    cases = [(classic_model, n, 0.75) for n in ((20_000, 100_000) if quick else (200_000, 1_000_000))]
    cases += [(three_model, s, 0.6) for s in (1, 10)]
    for make, size, target in cases:
        model = make(size)
        ours, hand = interleaved(repeat, lambda: run_tessfold(model, True), lambda: run_by_hand(model))
        text, ratio = ratio_text([o[0] for o in ours], [h[0] for h in hand])
        result, our_pdfs = ours[-1][1], ours[-1][2]
        _, yields, errors, sweights, hand_pdfs = hand[-1]
        differ = np.max(np.abs(result.yields - yields) / errors)
        sw_diff = np.max(np.abs(result.sweights - sweights))
        print(f"| {model.label} | {text} | {calls_text(our_pdfs)} | {calls_text(hand_pdfs)} | {differ:.4f} "
              f"| {sw_diff:.2e} | <= {target} ({verdict(ratio, target)}) |", flush=True)
    print()

    n = 20_000 if quick else 200_000
    model = classic_model(n)
    x = model.data[:, 0].copy()

    def peer():
        start = time.perf_counter()
        minuit, weights, calls = classic.peer_chain(x)
        return time.perf_counter() - start, minuit, weights, calls

    ours, peers = interleaved(repeat, lambda: run_tessfold(model, True), peer)
    text, ratio = ratio_text([o[0] for o in ours], [p[0] for p in peers])
    result, our_pdfs = ours[-1][1], ours[-1][2]
    _, minuit, weights, peer_calls = peers[-1]
    differ = max(abs(result.yields[0] - minuit.values["n_s"]) / minuit.errors["n_s"],
                 abs(result.yields[1] - minuit.values["n_b"]) / minuit.errors["n_b"])
    print("| model | tessfold / (iminuit ExtendedUnbinnedNLL + sweights package) | PDF calls, tessfold "
          "| PDF calls, peer | yields differ by (in errors) | max abs sWeight difference | target |")
    print("|---|---|---|---|---|---|---|")
    print(f"| {model.label} | {text} | {calls_text(our_pdfs)} | {peer_calls} (both PDFs) | {differ:.4f} "
          f"| {np.max(np.abs(result.sweights - weights)):.2e} | <= 0.45 ({verdict(ratio, 0.45)}) |")
    print(flush=True)


def section_undeclared(repeat, quick):
    n = 100_000 if quick else 1_000_000
    print(f"## 2. tessfold declared / undeclared PDFs, N = {n:,}")
    print()
    print("| model | declared / undeclared (median [range]) | PDF calls, declared | PDF calls, undeclared "
          "| bit-identical | target |")
    print("|---|---|---|---|---|---|")
    for model in (classic_model(n), three_model(n / sum(three.YIELDS)), z_model(n)):
        ours, theirs = interleaved(repeat, lambda: run_tessfold(model, True), lambda: run_tessfold(model, False))
        text, ratio = ratio_text([o[0] for o in ours], [t[0] for t in theirs])
        a, b = ours[-1][1], theirs[-1][1]
        same = (a.yields.tobytes() == b.yields.tobytes() and a.sweights.tobytes() == b.sweights.tobytes()
                and a.fit_covariance.tobytes() == b.fit_covariance.tobytes()
                and a.shape_parameters == b.shape_parameters and a.minimum_nll == b.minimum_nll)
        print(f"| {model.label} | {text} | {calls_text(ours[-1][2])} | {calls_text(theirs[-1][2])} "
              f"| {'yes' if same else 'NO'} | <= 0.6 ({verdict(ratio, 0.6)}) |", flush=True)
    print()


def likelihood_evaluations(result, n_parameters):
    n = n_parameters
    return (1 + result.objective_evaluations + 2 * n * result.gradient_evaluations
            + (2 * n + 4 * n * n) * result.hessian_evaluations)


def section_outside(repeat, quick):
    n = 100_000 if quick else 1_000_000
    print(f"## 3. Time outside the PDFs per likelihood evaluation (declared PDFs, N = {n:,}) / numpy.log over N")
    print()
    print("PDF time: added up by the wrappers. L = 1 start check + objective evaluations + 2n per gradient "
          "evaluation + (2n + 4n^2) per Hessian evaluation, n = K + P (central differences). The total holds "
          "the fixed costs too (data copy, sPlot stage), so the figure is an upper estimate.")
    print()
    print("| model | total | in PDFs (calls) | likelihood evaluations L | (total - PDF time) / L "
          "| numpy.log over N | ratio (median [range]) |")
    print("|---|---|---|---|---|---|---|")
    values = np.random.default_rng(0).uniform(0.5, 2.0, n)
    for model in (classic_model(n), three_model(n / sum(three.YIELDS)), z_model(n)):
        run_tessfold(model, True)  # untimed, as in `interleaved`
        rows = []
        for _ in range(repeat):
            seconds, result, pdfs = run_tessfold(model, True)
            log_time = classic.median_time(lambda: np.log(values), 5)
            inside = sum(p.seconds for p in pdfs)
            evaluations = likelihood_evaluations(result, len(pdfs) + len(model.shapes))
            per = (seconds - inside) / evaluations
            rows.append((seconds, inside, evaluations, per, log_time, per / log_time, sum(p.calls for p in pdfs)))
        med = [statistics.median(r[i] for r in rows) for i in range(6)]
        ratios = [r[5] for r in rows]
        print(f"| {model.label} | {med[0]:.3f} s | {med[1]:.3f} s ({rows[-1][6]}) | {rows[-1][2]} "
              f"| {med[3] * 1e3:.3f} ms | {med[4] * 1e3:.3f} ms | **{med[5]:.2f}** [{min(ratios):.2f}, "
              f"{max(ratios):.2f}] |", flush=True)
    print()


class RooFitChild:
    def __init__(self):
        self.process = subprocess.Popen([ROOT_PYTHON, os.path.join(BENCH, "roofit_zpeak.py")],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.version = self._read("READY")

    def _read(self, prefix):
        for line in self.process.stdout:
            if line.startswith(prefix):
                return line[len(prefix):].strip()
        raise RuntimeError("the RooFit process ended early")

    def fit(self, path):
        self.process.stdin.write(json.dumps({"path": path, "start": Z_START, "bounds": Z_BOUNDS}) + "\n")
        self.process.stdin.flush()
        answer = json.loads(self._read("RESULT "))
        answer["sweights"] = np.load(answer["sweights_path"])
        return answer

    def close(self):
        self.process.stdin.close()
        self.process.wait()


def section_roofit(repeat, quick):
    print("## 4. Z peak: tessfold (declared PDFs) / RooFit (Minuit2 MIGRAD + HESSE, then RooStats::SPlot)")
    print()
    if not os.path.exists(ROOT_PYTHON):
        print("skipped: bench/.root-venv is missing (make it with: bash bench/setup_root_venv.sh)")
        print()
        return
    check = subprocess.run([ROOT_PYTHON, "-c", "import ROOT; ROOT.RooStats.SPlot"], capture_output=True)
    if check.returncode != 0:
        print("skipped: ROOT does not import in bench/.root-venv")
        print()
        return
    child = RooFitChild()
    print(f"ROOT {child.version} from PyPI's `root` wheel, default evaluation backend, one thread. RooFit time = "
          "fitTo + SPlot constructor (its yields refit and sWeights); making the RooDataSet from NumPy and "
          "reading the sWeights back are shown apart and not counted.")
    print()
    print("| N | tessfold / RooFit fit + sPlot (median [range]) | RooFit fit, sPlot, dataset, read-back "
          "| PDF calls, tessfold | yields, tessfold vs RooFit | yields differ by (in errors) "
          "| shapes, tessfold vs RooFit | max abs sWeight difference | target |")
    print("|---|---|---|---|---|---|---|---|---|")
    with tempfile.TemporaryDirectory() as tmp:
        for n in ((20_000, 100_000) if quick else (200_000, 1_000_000)):
            model = z_model(n)
            path = os.path.join(tmp, f"z_{n}.npy")
            np.save(path, model.data[:, 0])
            roofit_answers = []

            def roofit():
                answer = child.fit(path)
                roofit_answers.append(answer)
                return answer["fit_seconds"] + answer["splot_seconds"]

            ours, theirs = interleaved(repeat, lambda: run_tessfold(model, True), roofit)
            text, ratio = ratio_text([o[0] for o in ours], theirs)
            result, pdfs = ours[-1][1], ours[-1][2]
            rf = roofit_answers[-1]
            differ = max(abs(result.yields[j] - rf["yields"][j]) / rf["yield_errors"][j] for j in range(2))
            parts = [statistics.median(a[key] for a in roofit_answers)
                     for key in ("fit_seconds", "splot_seconds", "dataset_seconds", "read_seconds")]
            sp, se = result.shape_parameters, result.shape_errors
            shapes = "; ".join(
                f"{name} {sp[name]:.4f} ± {se[name]:.4f} vs {rf[name][0]:.4f} ± {rf[name][1]:.4f}"
                for name in ("mean", "sigma", "slope"))
            yields = (f"{result.yields[0]:.1f} ± {result.yield_errors[0]:.1f}, {result.yields[1]:.1f} ± "
                      f"{result.yield_errors[1]:.1f} vs {rf['yields'][0]:.1f} ± {rf['yield_errors'][0]:.1f}, "
                      f"{rf['yields'][1]:.1f} ± {rf['yield_errors'][1]:.1f}")
            sw = np.max(np.abs(result.sweights - rf["sweights"]))
            print(f"| {n:,} | {text} | {parts[0]:.3f} s, {parts[1]:.3f} s, {parts[2]:.3f} s, {parts[3]:.3f} s "
                  f"(status {rf['status']}, covariance quality {rf['cov_quality']}) | {calls_text(pdfs)} "
                  f"| {yields} | {differ:.4f} | {shapes} | {sw:.2e} | <= 0.6 ({verdict(ratio, 0.6)}) |", flush=True)
    child.close()
    print()




def memory_child(kind, n_events):
    model = classic_model(n_events)
    before = classic._memory_kib("VmRSS")
    with open("/proc/self/clear_refs", "w") as clear_refs:
        clear_refs.write("5")  # resets VmHWM to the current resident size
    seconds, result, pdfs = run_tessfold(model, kind == "declared")
    added = classic._memory_kib("VmHWM") - before
    print(json.dumps({
        "kind": kind, "seconds": seconds, "maxrss_kib": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss,
        "before_kib": before, "added_kib": added, "calls": calls_text(pdfs), "success": result.success,
    }))


def section_memory(quick):
    n = 1_000_000 if quick else 10_000_000
    print(f"## 5. Peak resident memory, classic toy, N = {n:,}, each in a fresh process")
    print()
    print("| PDFs | ru_maxrss of the process | resident before the fit | peak added by the fit "
          "| per event | fit time | PDF calls |")
    print("|---|---|---|---|---|---|---|")
    rows = {}
    for kind in ("declared", "undeclared"):
        out = subprocess.run([sys.executable, __file__, "--memory-child", kind, str(n)], check=True,
                             capture_output=True, text=True).stdout
        row = json.loads(out.strip().splitlines()[-1])
        rows[kind] = row
        print(f"| {kind} | {row['maxrss_kib'] / 1024:.0f} MiB | {row['before_kib'] / 1024:.0f} MiB "
              f"| {row['added_kib'] / 1024:.0f} MiB | {row['added_kib'] * 1024 / n:.0f} B | {row['seconds']:.1f} s "
              f"| {row['calls']} |", flush=True)
    d, u = rows["declared"], rows["undeclared"]
    print()
    print(f"declared / undeclared: ru_maxrss {d['maxrss_kib'] / u['maxrss_kib']:.2f}, "
          f"peak added by the fit {d['added_kib'] / u['added_kib']:.2f} "
          f"(+{(d['added_kib'] - u['added_kib']) / 1024:.0f} MiB, "
          f"{(d['added_kib'] - u['added_kib']) * 1024 / (8 * n):.1f} columns of N doubles)")
    print()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--quick", action="store_true", help="smaller sizes, one repeat")
    parser.add_argument("--sections", default="1,2,3,4,5", help="comma-separated section numbers")
    parser.add_argument("--memory-child", nargs=2, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.memory_child:
        memory_child(args.memory_child[0], int(args.memory_child[1]))
        return
    warnings.simplefilter("ignore", RuntimeWarning)
    repeat = 1 if args.quick else args.repeat
    sections = {int(s) for s in args.sections.split(",") if s.strip()}
    import iminuit
    import sweights
    from importlib.metadata import version
    head = subprocess.run(["git", "-C", BENCH, "rev-parse", "--short", "HEAD"], capture_output=True, text=True)
    print(f"commit {head.stdout.strip() or '?'}; load average before the run {os.getloadavg()[0]:.1f} on "
          f"{os.cpu_count()} cores")
    print(f"tessfold {version('tessfold')}, numpy {np.__version__}, iminuit {iminuit.__version__}, "
          f"sweights {sweights.__version__}, Python {sys.version.split()[0]}; {repeat} repeat(s)")
    print()
    wall = time.perf_counter()
    if 1 in sections:
        section_by_hand(repeat, args.quick)
    if 2 in sections:
        section_undeclared(repeat, args.quick)
    if 3 in sections:
        section_outside(repeat, args.quick)
    if 4 in sections:
        section_roofit(repeat, args.quick)
    if 5 in sections:
        section_memory(args.quick)
    print(f"(whole run: {time.perf_counter() - wall:.0f} s)")


if __name__ == "__main__":
    main()
