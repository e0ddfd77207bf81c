"""The Dask client a sharded build or engine works with."""

from __future__ import annotations

import contextlib
import os
from typing import Iterator, Optional

__all__ = ["dask_client", "worker_pids"]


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
    with LocalCluster(n_workers=n, threads_per_worker=1, processes=True, dashboard_address=None,
                      env={"OMP_NUM_THREADS": "1"}) as cluster, Client(cluster) as client:
        yield client


def worker_pids(client) -> dict:
    """Process id of every worker, by worker address."""
    return client.run(os.getpid)
