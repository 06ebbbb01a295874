"""RooFit side of the Z-peak comparison in bench_declared.py; runs in bench/.root-venv.

A Gaussian Z peak (mean, sigma floated) over an exponential background
(exp(c m), c floated) in m in [0, 200] GeV, both yields floated: an extended
RooAddPdf fitted with fitTo(Extended, Minuit2 MIGRAD, HESSE), then
RooStats::SPlot on the fitted model.

The script reads one JSON request a line on standard input,
{"path": events.npy, "start": {"mean":, "sigma":, "slope":}, "bounds": {...}},
and answers each with one line "RESULT {json}" on standard output (ROOT's own
messages may go there too): the seconds of the fit (fitTo) and of the sPlot
(the SPlot constructor, which refits the yields with the shapes fixed and then
computes the sWeights), the seconds to make the RooDataSet from NumPy and to
read the sWeights back, the values and errors, and the path of an .npy file
with the sWeights. A small fit runs first, untimed, so that ROOT's
just-in-time compilation is not counted.
"""

from __future__ import annotations

import json
import sys
import time
import warnings

warnings.simplefilter("ignore", UserWarning)

import numpy as np  # noqa: E402

import ROOT  # noqa: E402

ROOT.RooMsgService.instance().setGlobalKillBelow(ROOT.RooFit.ERROR)
ROOT.gErrorIgnoreLevel = ROOT.kError


def fit(x, start, bounds):
    n = x.size
    m = ROOT.RooRealVar("m", "m", 0.0, 200.0)
    mean = ROOT.RooRealVar("mean", "mean", start["mean"], *bounds["mean"])
    sigma = ROOT.RooRealVar("sigma", "sigma", start["sigma"], *bounds["sigma"])
    # exp(c m) with c = -slope.
    c = ROOT.RooRealVar("c", "c", -start["slope"], -bounds["slope"][1], -bounds["slope"][0])
    gauss = ROOT.RooGaussian("gauss", "gauss", m, mean, sigma)
    expo = ROOT.RooExponential("expo", "expo", m, c)
    nsig = ROOT.RooRealVar("nsig", "nsig", n / 2.0, 0.0, 3.0 * n)
    nbkg = ROOT.RooRealVar("nbkg", "nbkg", n / 2.0, 0.0, 3.0 * n)
    model = ROOT.RooAddPdf("model", "model", ROOT.RooArgList(gauss, expo), ROOT.RooArgList(nsig, nbkg))

    t0 = time.perf_counter()
    data = ROOT.RooDataSet.from_numpy({"m": x}, ROOT.RooArgSet(m))
    t1 = time.perf_counter()
    result = model.fitTo(data, Extended=True, Save=True, Minimizer=("Minuit2", "migrad"), Hesse=True, PrintLevel=-1)
    t2 = time.perf_counter()
    values = {v.GetName(): (v.getVal(), v.getError()) for v in (nsig, nbkg, mean, sigma, c)}
    splot = ROOT.RooStats.SPlot("sData", "sData", data, model, ROOT.RooArgList(nsig, nbkg))
    t3 = time.perf_counter()
    columns = data.to_numpy()
    weights = np.stack([columns["nsig_sw"], columns["nbkg_sw"]], axis=1)
    t4 = time.perf_counter()
    del splot
    return {
        "dataset_seconds": t1 - t0,
        "fit_seconds": t2 - t1,
        "splot_seconds": t3 - t2,
        "read_seconds": t4 - t3,
        "status": int(result.status()),
        "cov_quality": int(result.covQual()),
        "yields": [values["nsig"][0], values["nbkg"][0]],
        "yield_errors": [values["nsig"][1], values["nbkg"][1]],
        "mean": values["mean"],
        "sigma": values["sigma"],
        "slope": [-values["c"][0], values["c"][1]],
    }, weights


def main():
    start = {"mean": 90.0, "sigma": 3.5, "slope": 0.08}
    bounds = {"mean": (80.0, 100.0), "sigma": (1.0, 10.0), "slope": (0.01, 0.5)}
    rng = np.random.default_rng(0)
    warm = np.concatenate([rng.normal(91.19, 3.0, 300), rng.exponential(10.0, 700)])
    fit(warm[(warm > 0) & (warm < 200)], start, bounds)
    print("READY", ROOT.gROOT.GetVersion(), flush=True)
    for line in sys.stdin:
        request = json.loads(line)
        x = np.load(request["path"])
        answer, weights = fit(x, request.get("start", start), request.get("bounds", bounds))
        out = request["path"].replace(".npy", "_roofit_sweights.npy")
        np.save(out, weights)
        answer["sweights_path"] = out
        print("RESULT " + json.dumps(answer), flush=True)


if __name__ == "__main__":
    main()
