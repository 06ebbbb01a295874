"""A small toy study (bench/toy_study.py) on a thread pool, a process pool and
a Dask LocalCluster: every toy's record, and the histograms gathered from
them, equal the serial run's bit for bit."""

import gc
import os
import pickle
import socket
import ssl
import sys

import numpy as np
import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "bench"))

import toy_study  # noqa: E402

N_TOYS, N_EVENTS, SEED = 6, 1000, 11


def _study(pool):
    toys, _ = toy_study.run_toys(N_TOYS, N_EVENTS, SEED, pool)
    signed, _ = toy_study.run_toys(2, N_EVENTS, SEED + 1, pool, weights_kind="signed")
    seeds = np.random.SeedSequence(SEED + 2).spawn(2)
    edge = list((pool or toy_study._Serial()).map(toy_study.edge_task, seeds, [10] * 2, [990] * 2, [0.3] * 2,
                                                  [3.0] * 2))
    return toys, signed, toy_study.histogram_closure(toys), edge


@pytest.fixture(scope="module")
def serial():
    return _study(None)


@pytest.mark.parametrize("kind", ["threads", "processes", "dask"])
def test_engines_give_the_serial_records(serial, kind):
    if kind == "dask":
        pytest.importorskip("distributed")
    with toy_study.executor(kind, workers=2) as pool:
        toys, signed, histograms, edge = _study(pool)
    assert toy_study.identical([t.__dict__ for t in toys + signed], [t.__dict__ for t in serial[0] + serial[1]])
    assert toy_study.identical(histograms, serial[2]) and edge == serial[3]
    assert all(t.weighted_signal is not None for t in signed)


def test_records_are_compact():
    record = toy_study.toy_task(np.random.SeedSequence(1), 5000)
    assert len(pickle.dumps(record)) < 3000  # a few dozen numbers and two small histograms, not 5,000 sWeights


def test_identical_tells_bits_apart():
    assert toy_study.identical([0.0, {"a": np.ones(2)}], [0.0, {"a": np.ones(2)}])
    assert not toy_study.identical(0.0, -0.0)
    assert toy_study.identical(float("nan"), float("nan"))
    assert not toy_study.identical({"a": 1.0, "b": 2.0}, {"b": 2.0, "a": 1.0})
    assert not toy_study.identical(np.ones(2), np.ones(2, np.float32))


def test_unknown_engine_is_refused():
    with pytest.raises(ValueError, match="unknown executor 'gpu'; choose one of serial, threads, processes, dask"):
        with toy_study.executor("gpu"):
            pass


@pytest.fixture(scope="module")
def tls_cluster():
    # A cluster that only holders of its certificates may use: every
    # connection is TLS with a client certificate signed by the cluster's CA.
    distributed = pytest.importorskip("distributed")
    pytest.importorskip("cryptography")
    security = distributed.security.Security.temporary()
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  protocol="tls", security=security, dashboard_address=None) as cluster:
        yield cluster, security


def test_a_tls_cluster_runs_the_serial_study(serial, tls_cluster):
    cluster, security = tls_cluster
    assert cluster.scheduler_address.startswith("tls://127.0.0.1:")
    with toy_study.executor("dask", workers=2, scheduler=cluster.scheduler_address, security=security) as pool:
        toys, signed, histograms, edge = _study(pool)
    assert toy_study.identical([t.__dict__ for t in toys + signed], [t.__dict__ for t in serial[0] + serial[1]])
    assert toy_study.identical(histograms, serial[2]) and edge == serial[3]


@pytest.mark.parametrize("credentials", ["none", "another cluster's", "plain tcp"])
def test_a_tls_cluster_refuses_clients_without_its_credentials(tls_cluster, credentials):
    from distributed import Client
    from distributed.security import Security

    cluster, _ = tls_cluster
    address = cluster.scheduler_address
    security = Security.temporary() if credentials == "another cluster's" else None
    if credentials == "plain tcp":
        address = address.replace("tls://", "tcp://")
    # No TLS context at all (TypeError), or the connection closed in the handshake (OSError).
    with pytest.raises((TypeError, OSError)):
        Client(address, security=security, timeout="3s").close()
    # The refused client is finalised here, not later inside another client's start-up, where its
    # finaliser's stop of the shared event loop can wait for that client forever.
    gc.collect()


def test_a_tls_cluster_refuses_a_client_that_trusts_it_but_has_no_certificate(tls_cluster, tmp_path):
    cluster, security = tls_cluster
    ca = tmp_path / "ca.pem"
    ca.write_text(security.tls_ca_file)
    host, port = cluster.scheduler_address.removeprefix("tls://").rsplit(":", 1)
    context = ssl.create_default_context(cafile=str(ca))
    context.check_hostname = False
    with socket.create_connection((host, int(port)), timeout=5) as raw:
        with pytest.raises((ssl.SSLError, ConnectionError)):
            with context.wrap_socket(raw) as tls:
                # Under TLS 1.3 the server's demand for a certificate arrives after the handshake.
                tls.sendall(b"\0" * 8)
                assert tls.recv(1) != b"", "the scheduler answered a client without a certificate"
                raise AssertionError("the scheduler answered a client without a certificate")


@pytest.mark.parametrize(
    ("arguments", "message"),
    [
        (["--scheduler", "tls://h:8786"], "a tls:// --scheduler needs --tls-ca-file, --tls-cert and --tls-key"),
        (["--scheduler", "tls://h:8786", "--tls-ca-file", "ca.pem"], "--tls-ca-file, --tls-cert and --tls-key go together"),
        (["--tls-ca-file", "a", "--tls-cert", "b", "--tls-key", "c"], "the --tls options need a tls:// --scheduler"),
    ],
)
def test_tls_options_are_checked(arguments, message, capsys):
    with pytest.raises(SystemExit):
        toy_study.main(["--executor", "dask", *arguments])
    assert capsys.readouterr().err.endswith(f"error: {message}\n")
