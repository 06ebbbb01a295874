import gc
import os
import resource
import sys

import numpy as np
import pytest


@pytest.fixture
def rng():
    return np.random.default_rng(20261215)


def _resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * resource.getpagesize()


@pytest.fixture
def assert_flat():
    """Runs `run` `warm_up` times, then `repeats` times more, and checks that
    the reference counts of `objects` did not change and that resident memory
    grew by less than `memory_limit` bytes (not checked when None, nor under
    ASan, whose quarantine keeps freed memory resident)."""

    def check(run, objects, repeats, warm_up=3, memory_limit=8 * 2**20):
        for _ in range(warm_up):
            run()
        gc.collect()
        counts = [sys.getrefcount(o) for o in objects]
        resident = _resident_bytes()
        for _ in range(repeats):
            run()
        gc.collect()
        assert [sys.getrefcount(o) for o in objects] == counts
        if memory_limit is not None and not os.environ.get("TESSFOLD_SANITIZED"):
            assert _resident_bytes() - resident < memory_limit

    return check
