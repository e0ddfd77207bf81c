"""The Dask client a sharded build or engine works with."""

from __future__ import annotations

import contextlib
import os
from typing import Iterator, Optional

__all__ = ["dask_client", "worker_pids"]

# Upkeep of the local workers that searches do not need: the statistical profiler (a stack
# sample every 10 ms, for a dashboard these clusters do not start), the event-loop tick every
# 20 ms and the system monitor every 0.5 s. Together they took 52 ms of processor time a second
# of an idle worker; without them, 12 ms. The memory monitor keeps its interval.
_QUIET_WORKERS = {
    "distributed.worker.profile.enabled": False,
    "distributed.admin.tick.interval": "1s",
    "distributed.admin.system-monitor.interval": "2s",
}


@contextlib.contextmanager
def dask_client(scheduler: Optional[str] = None,
                workers: Optional[int] = None) -> Iterator["object"]:
    """A ``distributed.Client``: connected to ``scheduler`` (an address such as
    ``tcp://host:8786``), or to a local cluster of ``workers`` processes (default: one per
    core) started for the block and stopped after it.

    Local workers run one task at a time with one OpenMP thread each, so that a worker is
    one core and N workers are N cores.
    """
    from distributed import Client, LocalCluster

    if scheduler is not None:
        if workers is not None:
            raise ValueError("give a scheduler address or a number of local workers, not both")
        with Client(scheduler) as client:
            yield client
        return
    n = (os.cpu_count() or 1) if workers is None else int(workers)
    if n < 1:
        raise ValueError(f"workers must be >= 1, got {workers}")
    import dask

    with dask.config.set(_QUIET_WORKERS):  # the workers take the configuration of their start
        cluster = LocalCluster(n_workers=n, threads_per_worker=1, processes=True, dashboard_address=None,
                               env={"OMP_NUM_THREADS": "1"})
    with cluster, Client(cluster) as client:
        yield client


def worker_pids(client) -> dict:
    """Process id of every worker, by worker address."""
    return client.run(os.getpid)
