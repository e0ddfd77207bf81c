"""A sharded database on a Dask cluster started as separate processes from the command line
(`dask scheduler`, `dask worker`), as on several machines: built and searched through
--scheduler, and a batch that loses a worker midway still gives the one-file answer."""

import concurrent.futures
import os
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

REPO_ROOT = Path(__file__).resolve().parents[2]
if str(REPO_ROOT / "python") not in sys.path:
    sys.path.insert(0, str(REPO_ROOT / "python"))

distributed = pytest.importorskip("distributed")

import fpgen  # noqa: E402
import kelbrac  # noqa: E402
from kelbrac.cli import main  # noqa: E402
from kelbrac.sharded import ShardedSearchEngine  # noqa: E402

TIMEOUT = 120  # seconds any one start, Dask call or search may take before the test fails
DASK = shutil.which("dask")

pytestmark = [
    pytest.mark.skipif(not fpgen.NCI_SMI.exists(), reason="needs Debian's rdkit-data"),
    pytest.mark.skipif(DASK is None, reason="the dask command line (python3-distributed) is not installed"),
]


def _deadline_wait(what, ready):
    deadline = time.monotonic() + TIMEOUT
    while not ready():
        if time.monotonic() > deadline:
            raise AssertionError(f"{what} not ready after {TIMEOUT} s")
        time.sleep(0.1)


@pytest.fixture
def cluster(tmp_path):
    """(scheduler address, {worker address: its process}): a scheduler and two single-thread
    workers without nannies (a killed worker stays dead), all on 127.0.0.1."""
    # The workers import this package and the native module this test process uses.
    native_dir = os.path.dirname(os.path.abspath(kelbrac._native.kelbracLib.__file__))
    env = dict(os.environ, OMP_NUM_THREADS="1",
               PYTHONPATH=os.pathsep.join([str(REPO_ROOT / "python"), native_dir]))
    sched_file = tmp_path / "scheduler.json"
    logs = []
    procs = []

    def start(*args):
        log = open(tmp_path / f"dask-{len(procs)}.log", "w")
        logs.append(log)
        procs.append(subprocess.Popen([DASK, *args], cwd=tmp_path, env=env, stdout=log,
                                      stderr=subprocess.STDOUT, start_new_session=True))
        return procs[-1]

    try:
        start("scheduler", "--host", "127.0.0.1", "--port", "0", "--no-dashboard",
              "--scheduler-file", str(sched_file))
        _deadline_wait("dask scheduler", sched_file.exists)
        workers = [start("worker", "--scheduler-file", str(sched_file), "--host", "127.0.0.1",
                         "--nthreads", "1", "--no-nanny", "--no-dashboard",
                         "--local-directory", str(tmp_path / f"w{i}"))
                   for i in range(2)]
        with distributed.Client(scheduler_file=str(sched_file), timeout=TIMEOUT) as client:
            client.wait_for_workers(2, timeout=TIMEOUT)
            pids = client.run(os.getpid)
            by_pid = {p.pid: p for p in workers}
            yield client, {addr: by_pid[pid] for addr, pid in pids.items()}
    finally:
        for p in reversed(procs):
            if p.poll() is None:
                p.send_signal(signal.SIGINT)
        for p in reversed(procs):
            try:
                p.wait(timeout=30)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait(timeout=30)
        for log in logs:
            log.close()


def test_separate_processes_build_search_and_survive_a_killed_worker(tmp_path, cluster, capfd):
    client, workers = cluster
    address = client.scheduler.address
    mols = fpgen.nci_molecules(300)
    src = tmp_path / "mols.smi"
    src.write_text("".join(f"{s}\t{i}\n" for s, i in mols))
    one, db = tmp_path / "one.h5", tmp_path / "sharded"
    kelbrac.build_database(src, one, progress=False)
    assert main(["build", str(src), str(db), "--shards", "3", "--scheduler", address, "-q"]) == 0
    capfd.readouterr()
    query = mols[11][0]
    assert main(["search", str(db), query, "-t", "0.4", "--format", "csv", "--scheduler", address]) == 0
    sharded_out = capfd.readouterr().out
    assert main(["search", str(one), query, "-t", "0.4", "--format", "csv"]) == 0
    assert sharded_out == capfd.readouterr().out

    queries = [s for s, _ in mols] * 40  # a batch long enough to be seen running, even under load
    with kelbrac.FPSearchEngine(one) as ref:
        expected = ref.batch_search(queries, 0.3, None)
        single = ref.search(query, 0.4, 5)
    with ShardedSearchEngine(db, scheduler=address, timeout=TIMEOUT) as eng, \
            concurrent.futures.ThreadPoolExecutor(1) as pool:
        assert eng.search(query, 0.4, 5) == single  # through the workers' actors
        call = pool.submit(eng.batch_search, queries, 0.3, None)
        victim = workers[_worker_running(client, ("search_shards", "ShardSearcher.search_batch"))]
        victim.kill()
        victim.wait(timeout=TIMEOUT)
        assert call.result(TIMEOUT) == expected
        assert eng.search(query, 0.4, 5) == single  # its actor gone: tasks on the worker left


def _worker_running(client, prefixes):
    """Address of a worker while one of its threads runs a task whose key starts with one of
    ``prefixes``, or an actor's method of that name ("Class.method")."""
    def running(dask_worker):
        return [str(k) for k in list(dask_worker.active_threads.values())]

    deadline = time.monotonic() + TIMEOUT
    while time.monotonic() < deadline:
        for worker, keys in client.run(running).items():
            if any(k.startswith(prefixes) for k in keys):
                return worker
        time.sleep(0.002)
    raise AssertionError(f"nothing named {prefixes} ever ran")
