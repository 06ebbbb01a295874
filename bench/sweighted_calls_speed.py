"""Time of splot, sweighted_fit and a 100-bin sweighted_histogram on one classic toy (N = 200,000,
declared PDFs), best of 5; run it with two builds' interpreters in turn to compare them.

Run: taskset -c 1 .venv/bin/python bench/sweighted_calls_speed.py
"""
import sys, time, math, warnings
import numpy as np, tessfold
warnings.simplefilter("ignore")
rng = np.random.default_rng(5); N = 200_000
ns = N // 3
m = np.concatenate([rng.normal(5.28, 0.02, ns), 5.0 + rng.exponential(1/3, 4*N)[:N-ns]])
keep = (m > 5.0) & (m < 5.6); m = m[keep]
t = np.concatenate([rng.exponential(1.5, ns), rng.exponential(0.5, N - ns)])[keep]
data = m[:, None].copy()
def sig(d, p):
    mu, s = p["mu"], p["sigma"]
    norm = 0.5 * (math.erf((5.6 - mu) / (s * 2**0.5)) - math.erf((5.0 - mu) / (s * 2**0.5)))
    return np.exp(-0.5 * ((d[:, 0] - mu) / s) ** 2) / (s * math.sqrt(2 * math.pi) * norm)
sig.shape_parameters = ("mu", "sigma")
def bkg(d, p):
    k = p["k"]; return k * np.exp(-k * (d[:, 0] - 5.0)) / (1 - math.exp(-0.6 * k))
bkg.shape_parameters = ("k",)
def shapes():
    return [tessfold.ShapeParameter("mu", 5.28, 5.2, 5.35), tessfold.ShapeParameter("sigma", 0.025, 0.005, 0.1),
            tessfold.ShapeParameter("k", 3.0, 0.5, 10.0)]
def life(c, p):
    tau = p["tau"]; return np.exp(-c[:, 0] / tau) / (tau * (1 - math.exp(-20 / tau)))
best = {}
for _ in range(5):
    t0 = time.perf_counter(); r = tessfold.splot(data, [sig, bkg], shape_parameters=shapes()); t1 = time.perf_counter()
    tessfold.sweighted_fit(data, [sig, bkg], r, t[:, None].copy(), life, [tessfold.ShapeParameter("tau", 1.0, 0.1, 10.0)], shape_parameters=shapes()); t2 = time.perf_counter()
    tessfold.sweighted_histogram(data, [sig, bkg], r, t, np.linspace(0, 10, 101), shape_parameters=shapes()); t3 = time.perf_counter()
    for k, v in (("splot", t1 - t0), ("sweighted_fit", t2 - t1), ("histogram_100", t3 - t2)):
        best[k] = min(best.get(k, 1e9), v)
print(" ".join(f"{k}={v:.4f}" for k, v in best.items()), r.objective_evaluations)
