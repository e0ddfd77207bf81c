"""Ctrl-C stops long native calls: SIGINT during a clustering pass, a large batch search, the
preparation of a large append, the clustering an update does or the all-neighbours scan raises
KeyboardInterrupt in the calling thread soon after; the file stays usable, and a stopped writing
call (or the read-only scan) leaves it as it was before the call.

Each case runs in a child process that sends SIGINT to itself from a timer thread a moment into
a call sized to take far longer, and reports how the call ended."""

import os
import subprocess
import sys
import textwrap

import pytest

import kelbracLib

PACKAGE = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "python")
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
    delay = 1.0

    def snapshot():
        # Digest of every attribute and dataset of the file, as h5py reads them.
        import hashlib
        import h5py

        h = hashlib.sha256()
        def add(name, obj):
            h.update(name.encode())
            for k in sorted(obj.attrs):
                h.update(k.encode() + repr(obj.attrs[k]).encode())
            if isinstance(obj, h5py.Dataset):
                h.update(obj[()].tobytes())
        with h5py.File(path, "r") as f:
            add("/", f)
            f.visititems(add)
        return h.hexdigest()

    def fingerprints(n, pops):
        m = np.zeros((n, 1024), np.uint8)
        for i, p in enumerate(pops):
            m[i, rng.choice(1024, size=int(p), replace=False)] = 1
        text = (m + 48).tobytes().decode()
        return [text[i * 1024:(i + 1) * 1024] for i in range(n)]

    def new_store(n, threshold, pops, cluster):
        # A new file of n random fingerprints with these popcounts; the store stays open.
        s = kl.FingerprintStore(path, mode="w", cluster_threshold=threshold)
        s.append_fingerprints([(f"m{i}", b, "C") for i, b in enumerate(fingerprints(n, pops))])
        if cluster:
            s.perform_clustering_write()
        return s

    before = None
    after_line = None
    if case == "append":
        # The checks and packing of a million molecules come before any write.
        new_store(1000, 0.3, [64] * 1000, False).close()
        before = snapshot()
        pool = fingerprints(1000, rng.integers(40, 200, size=1000))
        more = [(f"x{i}", pool[i % 1000], "C") for i in range(1000000)]
        s = kl.FingerprintStore(path, mode="a")
        call = lambda: s.append_fingerprints(more)
        delay = 0.3
    elif case == "update":
        # Every molecule of one bin of random fingerprints moves to the next bin: the update
        # clusters that bin, and nearly every fingerprint starts its own cluster. The SIGINT
        # comes once the moves are written, during that clustering.
        n = 30000
        new_store(n, 0.9, [64] * n, False).close()
        before = snapshot()
        moved = [(f"m{i}", b, "D") for i, b in enumerate(fingerprints(n, [65] * n))]
        s = kl.FingerprintStore(path, mode="a")
        call = lambda: s.update_fingerprints(moved)
        after_line, delay = b"Performing inner clustering", 0.3
    elif case == "neighbours":
        import kelbrac

        # Random fingerprints score low: pairs at 0.3 are few, so blocks of pairs seldom reach
        # the caller and the scan itself must notice the stop.
        n = 40000
        new_store(n, 0.3, rng.integers(40, 200, size=n), True).close()
        before = snapshot()
        e = kelbrac.FPSearchEngine(path)
        call = lambda: e.neighbour_pairs(0.3)
        delay = 0.5
    elif case == "clustering":
        # One bin of random fingerprints: nearly every one starts its own cluster.
        n = 60000
        s = new_store(n, 0.9, [64] * n, False)
        call = s.perform_clustering_write
    else:
        # One cluster per bin (threshold 0): every query scores every molecule of its bins.
        n = 30000
        new_store(n, 0.0, rng.integers(40, 200, size=n), True).close()
        e = kl.FPSearchEngineBase(path, "memory")
        queries = fingerprints(60000, rng.integers(40, 200, size=60000))
        call = lambda: e._batch_search(queries, 0.3, 0)

    sent = []
    timer = threading.Timer(delay, lambda: (sent.append(time.monotonic()), os.kill(os.getpid(), signal.SIGINT)))
    if after_line is None:
        timer.start()
    else:
        # The timer starts when the library reports that phase on its output (fd 1).
        read_end, write_end = os.pipe()
        stdout = os.dup(1)
        os.dup2(write_end, 1)
        os.close(write_end)

        def watch():
            with os.fdopen(read_end, "rb", 0) as fh:
                for line in fh:
                    os.write(stdout, line)
                    if after_line in line and not timer.is_alive() and not sent:
                        timer.start()

        watcher = threading.Thread(target=watch)
        watcher.start()
    try:
        call()
        outcome = "FINISHED"
    except KeyboardInterrupt:
        outcome = "INTERRUPTED %s" % (time.monotonic() - sent[0])
    if after_line is not None:
        os.dup2(stdout, 1)   # the pipe's last write end closes: the watcher ends
        watcher.join()
    print(outcome, flush=True)
    s.close() if case in ("clustering", "append", "update") else e.close()
    if before is not None:
        print("AS_BEFORE" if snapshot() == before else "CHANGED", flush=True)
    e = kl.FPSearchEngineBase(path, "memory")
    print("MOLECULES", e.num_mols, flush=True)
""")


@pytest.mark.parametrize("case,molecules", [("clustering", 60000), ("batch", 30000), ("append", 1000),
                                           ("update", 30000), ("neighbours", 40000)])
def test_sigint_stops_a_long_call(tmp_path, case, molecules):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(os.path.abspath(kelbracLib.__file__)), PACKAGE,
                                         env.get("PYTHONPATH", "")])
    env.pop("KELBRAC_LSAN_CHECK", None)
    proc = subprocess.run([sys.executable, "-c", CHILD, case, str(tmp_path / "db.h5")], env=env,
                          capture_output=True, text=True, timeout=600)
    lines = [line.split() for line in proc.stdout.splitlines()
             if line.split()[:1] in (["INTERRUPTED"], ["FINISHED"], ["MOLECULES"], ["AS_BEFORE"], ["CHANGED"])]
    assert proc.returncode == 0, proc.stderr[-4000:]
    assert lines[0][0] == "INTERRUPTED", "the call ended before the interrupt: make it longer"
    # Generous: the library checks for a stop request every few tens of milliseconds.
    assert float(lines[0][1]) < 5.0, f"{case}: stopped {lines[0][1]} s after SIGINT"
    if case in ("append", "update", "neighbours"):
        assert lines[1] == ["AS_BEFORE"], "the stopped call changed the file"
        lines.pop(1)
    assert lines[1] == ["MOLECULES", str(molecules)]
