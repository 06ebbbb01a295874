"""A signal during a fit ends it at once with the exception its handler raises."""

import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

from tessfold import SPlotError, splot

# A yields-only fit of eight Gaussian bumps: after the probe pass no Python
# runs until splot returns, for several seconds at 2e6 events.
CHILD = textwrap.dedent(
    """
    import signal, sys, time
    import numpy as np
    from tessfold import splot

    class Stop(Exception):
        pass

    def handler(signum, frame):
        raise Stop("asked to stop")

    signal.signal(signal.SIGUSR1, handler)
    # A shell without job control starts background commands with SIGINT
    # ignored, and Python then leaves it ignored: install its handler anyway.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    K, n = 8, 2_000_000
    centres = np.linspace(0.1, 0.9, K)
    rng = np.random.default_rng(1)
    data = rng.normal(centres[rng.integers(0, K, n)], 0.05)[:, None]

    def bump(c, last):
        def pdf(d, p):
            values = np.exp(-0.5 * ((d[:, 0] - c) / 0.05) ** 2) / (0.05 * np.sqrt(2 * np.pi))
            if last:
                print("probed", flush=True)
            return values
        return pdf

    pdfs = [bump(c, k == K - 1) for k, c in enumerate(centres)]
    try:
        splot(data, pdfs, tolerance=1e-12)
        print("finished", flush=True)
    except BaseException as error:
        frames = []
        tb = error.__traceback__
        while tb is not None:
            frames.append(tb.tb_frame.f_code.co_name)
            tb = tb.tb_next
        print(type(error).__name__, repr(str(error)), ",".join(frames), time.monotonic(), flush=True)
    """
)


@pytest.mark.parametrize(
    "signum, expected",
    [(signal.SIGINT, "KeyboardInterrupt ''"), (signal.SIGUSR1, "Stop 'asked to stop'")],
)
def test_a_signal_after_the_probe_pass_ends_the_fit_with_its_handlers_exception(signum, expected):
    child = subprocess.Popen([sys.executable, "-c", CHILD], stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "probed\n"
        time.sleep(0.3)
        child.send_signal(signum)
        sent = time.monotonic()
        name, message, frames, ended = child.stdout.readline().rsplit(" ", 3)
        child.wait(timeout=60)
    finally:
        child.kill()
    assert f"{name} {message}" == expected
    # The traceback runs from the call in the child to the handler, nothing of tessfold's own.
    assert frames.split(",") == (["<module>"] if signum == signal.SIGINT else ["<module>", "handler"])
    # Uninterrupted the fit runs for seconds more; a check between passes ends it within one pass.
    assert float(ended) - sent < 2.0


class Stop(Exception):
    pass


def test_interrupted_fits_leave_references_and_memory_flat(assert_flat):
    rng = np.random.default_rng(2)
    K, n = 8, 200_000
    centres = np.linspace(0.1, 0.9, K)
    data = rng.normal(centres[rng.integers(0, K, n)], 0.05)[:, None]

    def bump(c, last):
        def pdf(d, p):
            if last:  # the alarm goes off once the engine has the fit
                signal.setitimer(signal.ITIMER_REAL, 0.02)
            return np.exp(-0.5 * ((d[:, 0] - c) / 0.05) ** 2) / (0.05 * np.sqrt(2 * np.pi))
        return pdf

    pdfs = [bump(c, k == K - 1) for k, c in enumerate(centres)]
    raised = []

    def handler(signum, frame):
        error = Stop()
        raised.append(error)
        raise error

    previous = signal.signal(signal.SIGALRM, handler)
    try:
        def run():
            with pytest.raises(Stop) as info:
                splot(data, pdfs, tolerance=1e-14)
            assert info.value is raised[-1]

        assert_flat(run, [data, *pdfs, pdfs], repeats=15, memory_limit=16 * 2**20)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


def test_keyboard_interrupt_inside_a_pdf_during_the_fit_is_reported_as_a_pdf_failure():
    data = np.linspace(0.01, 0.99, 500)[:, None]
    from tessfold import ShapeParameter

    def interrupted(d, p):
        if p["s"] != 1.0:
            raise KeyboardInterrupt
        return 2.0 * d[:, 0]

    with pytest.raises(SPlotError) as info:
        splot(data, [interrupted, lambda d, p: 2.0 * (1.0 - d[:, 0])], shape_parameters=[ShapeParameter("s", 1.0, 0.5, 2.0)])
    assert str(info.value) == "PDF evaluation failed: KeyboardInterrupt: "


@pytest.mark.parametrize("fit", ["shared", "split"])
def test_ctrl_c_during_a_pdf_call_ends_the_factorisation_test_as_keyboard_interrupt(fit):
    import os
    import threading

    from tessfold import ShapeParameter, factorisation_test

    rng = np.random.default_rng(5)
    n = 2000
    data = np.concatenate([rng.normal(0.5, 0.05, n // 2), rng.uniform(0, 1, n // 2)])[:, None]
    control = rng.uniform(0, 1, n)
    calls = {"shared": 0, "split": 0}
    seen = {"first": None, "split": False}
    sent = []

    def interrupt():
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)

    def peak(d, p):
        # The shared fit calls its category PDFs in pairs, one split's rows
        # after the other's; a split fit calls on the same rows again.
        seen["split"] = seen["split"] or d[0, 0] == seen["first"]
        seen["first"] = d[0, 0]
        stage = "split" if seen["split"] else "shared"
        calls[stage] += 1
        if stage == fit and calls[stage] == 4:
            threading.Timer(0.01, interrupt).start()
        # The PDF's own time, where the signal lands: the handler raises here.
        time.sleep(0.02)
        return np.exp(-0.5 * ((d[:, 0] - p["mu"]) / 0.05) ** 2) / (0.05 * np.sqrt(2 * np.pi))

    def flat(d, p):
        return np.ones(len(d))

    with pytest.raises(KeyboardInterrupt) as raised:
        factorisation_test(data, [peak, flat], control, shape_parameters=[ShapeParameter("mu", 0.5, 0.3, 0.7)])
    ended = time.monotonic()
    assert sent and ended - sent[0] < 0.5
    assert not getattr(raised.value, "__notes__", None)
