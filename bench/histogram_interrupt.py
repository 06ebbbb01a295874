"""Ctrl-C during `sweighted_histogram` with many bins, and the call's duration.

A child process fits the classic toy (bench/toy_study.py: a Gaussian mass peak over an exponential,
mu, sigma and the slope floated; 4,000 events) and makes the sWeighted histogram of the decay time
(exponential lifetimes) in equal bins on [0, 10] ps. The parent measures the call's duration
undisturbed, then sends SIGINT at several fractions of that duration into fresh calls and reports
the latency from the signal to the KeyboardInterrupt the child catches (both read CLOCK_MONOTONIC,
which all processes share).

Run: nice .venv/bin/python bench/histogram_interrupt.py [--edges 2501,10001] [--repeat 3]
         [--python OTHER_VENV/bin/python] [--output bench/results/histogram_interrupt.txt]
--python runs the children with another build (e.g. an older one, for a "before" figure).
"""

from __future__ import annotations

import argparse
import os
import signal
import subprocess
import sys
import time

BENCH = os.path.dirname(os.path.abspath(__file__))
N_EVENTS = 4000
FRACTIONS = (0.1, 0.3, 0.5, 0.7, 0.9)


def child(n_edges: int, mode: str) -> None:
    """Sets up the toy, then one call: prints its duration, or when interrupted the moment it was."""
    sys.path.insert(0, BENCH)
    import numpy as np

    import tessfold
    import toy_study as classic

    rng = np.random.default_rng(1)
    mass, time_, _ = classic.generate(rng, 1300.0, 3000.0)
    mass, time_ = mass[:N_EVENTS, None].copy(), time_[:N_EVENTS].copy()
    pdfs = [classic.tessfold_signal, classic.tessfold_background]
    result = tessfold.splot(mass, pdfs, shape_parameters=classic.shape_parameters())
    edges = np.linspace(0.0, 10.0, n_edges)
    print(f"ready {len(time_)}", flush=True)
    if mode == "interrupt":
        sys.stdin.readline()
    start = time.monotonic()
    print(f"start {start!r}", flush=True)
    try:
        counts, covariance = tessfold.sweighted_histogram(mass, pdfs, result, time_, edges,
                                                          shape_parameters=classic.shape_parameters())
    except KeyboardInterrupt:
        print(f"interrupted {time.monotonic()!r}", flush=True)
        return
    end = time.monotonic()
    # A signal that comes after the call has nothing left to interrupt.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    print(f"finished {end!r} {end - start!r} {covariance.shape[0]}", flush=True)


def spawn(python: str, n_edges: int, mode: str) -> subprocess.Popen:
    return subprocess.Popen([python, "-B", os.path.abspath(__file__), "--child", str(n_edges), mode],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, cwd=BENCH)


def read(process: subprocess.Popen, word: str) -> list[str]:
    line = process.stdout.readline().split()
    if not line or line[0] != word:
        raise RuntimeError(f"child said {line!r}, expected {word!r}")
    return line[1:]


def duration(python: str, n_edges: int) -> float:
    process = spawn(python, n_edges, "time")
    read(process, "ready")
    read(process, "start")
    seconds = float(read(process, "finished")[1])
    process.wait()
    return seconds


def latency(python: str, n_edges: int, delay: float) -> tuple[str, float]:
    """SIGINT `delay` s after the call started: ('interrupted', latency) or ('finished', call time)."""
    process = spawn(python, n_edges, "interrupt")
    read(process, "ready")
    process.stdin.write("\n")
    process.stdin.flush()
    start = float(read(process, "start")[0])
    time.sleep(max(0.0, start + delay - time.monotonic()))
    sent = time.monotonic()
    process.send_signal(signal.SIGINT)
    line = process.stdout.readline().split()
    process.wait()
    if line and line[0] == "interrupted":
        return "interrupted", float(line[1]) - sent
    if line and line[0] == "finished":
        return "finished", float(line[2])
    raise RuntimeError(f"child said {line!r}")


def main(argv=None) -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--child", nargs=2, metavar=("EDGES", "MODE"), help=argparse.SUPPRESS)
    parser.add_argument("--edges", default="2501,10001", help="edge counts, comma-separated")
    parser.add_argument("--repeat", type=int, default=3, help="undisturbed calls per edge count")
    parser.add_argument("--python", default=sys.executable, help="interpreter of the children")
    parser.add_argument("--output", help="also write the report here")
    args = parser.parse_args(argv)
    if args.child:
        child(int(args.child[0]), args.child[1])
        return
    lines = []

    def say(text=""):
        print(text, flush=True)
        lines.append(text)

    head = subprocess.run(["git", "-C", BENCH, "rev-parse", "--short", "HEAD"], capture_output=True, text=True)
    version = subprocess.run([args.python, "-B", "-c", "import numpy, sys; print(numpy.__version__, sys.version.split()[0])"],
                             capture_output=True, text=True).stdout.split()
    say(f"commit {head.stdout.strip() or '?'}; load average before the run {os.getloadavg()[0]:.1f} on "
        f"{os.cpu_count()} cores; numpy {version[0]}, Python {version[1]}; interpreter {args.python}")
    say()
    say(f"Classic toy, {N_EVENTS:,} events (mu, sigma, slope floated); `sweighted_histogram` of the decay time in "
        f"equal bins on [0, 10] ps, component 0.")
    say()
    say("| edges | bins | call time (each of the repeats) | SIGINT at (fraction of the median call) | latency to KeyboardInterrupt |")
    say("|---|---|---|---|---|")
    wall = time.perf_counter()
    for n_edges in (int(e) for e in args.edges.split(",")):
        times = sorted(duration(args.python, n_edges) for _ in range(args.repeat))
        median = times[len(times) // 2]
        for fraction in FRACTIONS:
            outcome, seconds = latency(args.python, n_edges, fraction * median)
            shown = f"{seconds * 1e3:.1f} ms" if outcome == "interrupted" else f"none: the call ended first ({seconds:.3f} s)"
            say(f"| {n_edges:,} | {n_edges - 1:,} | {', '.join(f'{t:.3f} s' for t in times)} | "
                f"{fraction * median:.3f} s ({fraction}) | {shown} |")
    say()
    say(f"Total run time {time.perf_counter() - wall:.0f} s.")
    if args.output:
        with open(args.output, "w") as out:
            out.write("# sweighted_histogram: Ctrl-C latency and call time\n\n" + "\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
