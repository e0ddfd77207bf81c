"""Ctrl-C stops long native calls: SIGINT during a clustering pass or a large batch search
raises KeyboardInterrupt in the calling thread soon after, and the file stays usable.

Each case runs in a child process that sends SIGINT to itself from a timer thread one second
into a call sized to take far longer, and reports how the call ended."""

import os
import subprocess
import sys
import textwrap

import pytest

import kelbracLib

CHILD = textwrap.dedent(r"""
    import os, signal, sys, threading, time
    import numpy as np
    import kelbracLib as kl

    # A child inherits the runner's signal mask and dispositions, which libraries loaded by
    # other tests may have changed: Ctrl-C must reach this process as it reaches a user's.
    signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})
    signal.signal(signal.SIGINT, signal.default_int_handler)

    case, path = sys.argv[1], sys.argv[2]
    rng = np.random.default_rng(3)

    def fingerprints(n, pops):
        m = np.zeros((n, 1024), np.uint8)
        for i, p in enumerate(pops):
            m[i, rng.choice(1024, size=int(p), replace=False)] = 1
        text = (m + 48).tobytes().decode()
        return [text[i * 1024:(i + 1) * 1024] for i in range(n)]

    if case == "clustering":
        # One bin of random fingerprints: nearly every one starts its own cluster.
        n = 60000
        s = kl.FingerprintStore(path, mode="w", cluster_threshold=0.9)
        s.append_fingerprints([(f"m{i}", b, "C") for i, b in enumerate(fingerprints(n, [64] * n))])
        call = s.perform_clustering_write
    else:
        # One cluster per bin (threshold 0): every query scores every molecule of its bins.
        n = 30000
        s = kl.FingerprintStore(path, mode="w", cluster_threshold=0.0)
        s.append_fingerprints([(f"m{i}", b, "C") for i, b in
                               enumerate(fingerprints(n, rng.integers(40, 200, size=n)))])
        s.perform_clustering_write()
        s.close()
        e = kl.FPSearchEngineBase(path, "memory")
        queries = fingerprints(60000, rng.integers(40, 200, size=60000))
        call = lambda: e._batch_search(queries, 0.3, 0)

    sent = []
    timer = threading.Timer(1.0, lambda: (sent.append(time.monotonic()), os.kill(os.getpid(), signal.SIGINT)))
    timer.start()
    try:
        call()
        print("FINISHED", flush=True)
    except KeyboardInterrupt:
        print("INTERRUPTED", time.monotonic() - sent[0], flush=True)
    s.close() if case == "clustering" else e.close()
    e = kl.FPSearchEngineBase(path, "memory")
    print("MOLECULES", e.num_mols, flush=True)
""")


@pytest.mark.parametrize("case,molecules", [("clustering", 60000), ("batch", 30000)])
def test_sigint_stops_a_long_call(tmp_path, case, molecules):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.path.dirname(os.path.abspath(kelbracLib.__file__)) + os.pathsep + env.get("PYTHONPATH", "")
    env.pop("KELBRAC_LSAN_CHECK", None)
    proc = subprocess.run([sys.executable, "-c", CHILD, case, str(tmp_path / "db.h5")], env=env,
                          capture_output=True, text=True, timeout=600)
    lines = [line.split() for line in proc.stdout.splitlines() if line.split()[:1] in (["INTERRUPTED"],
                                                                                   ["FINISHED"], ["MOLECULES"])]
    assert proc.returncode == 0, proc.stderr[-4000:]
    assert lines[0][0] == "INTERRUPTED", "the call ended before the interrupt: make it longer"
    # Generous: the library checks for a stop request every few tens of milliseconds.
    assert float(lines[0][1]) < 5.0
    assert lines[1] == ["MOLECULES", str(molecules)]
