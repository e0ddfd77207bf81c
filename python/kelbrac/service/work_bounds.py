"""Bounds on the work of one request: what it may ask for, how long it may run, and an end
to it when its client goes away or the service stops.

A request's searches and SMILES look-ups run on worker threads in small steps; before each
step the thread asks its :class:`WorkBudget` whether to go on.  An asynchronous watcher beside
the request notices a closed connection, so that nobody's abandoned request keeps a core busy.
"""

from __future__ import annotations

import contextlib
import logging
import threading
import time
from typing import AsyncIterator

import anyio

from .checks import ServiceLimits
from .errors import ServiceError

__all__ = ["WorkBudget", "RunningWork", "check_work", "watching_client"]

log = logging.getLogger("kelbrac.service")
_WATCH_SECONDS = 0.1


def check_work(queries: int, limit: int, with_smiles: bool, limits: ServiceLimits) -> None:
    """422 for a request whose hits (queries x limit), or SMILES look-ups, pass the caps."""
    hits = queries * limit
    if hits > limits.max_hits:
        raise ServiceError(422, f"the request asks for up to {queries} x {limit} = {hits} hits, at "
                                f"most {limits.max_hits} are answered per request: send fewer "
                                "queries or a smaller limit")
    if with_smiles and hits > limits.max_smiles_lookups:
        raise ServiceError(422, f"the request asks for the SMILES of up to {queries} x {limit} = "
                                f"{hits} hits, at most {limits.max_smiles_lookups} are looked up "
                                "per request: send fewer queries or a smaller limit, or leave "
                                "with_smiles off")


class WorkBudget:
    """Whether a request's work may go on: its time cap, its client, the service."""

    def __init__(self, seconds: float, stopping: threading.Event):
        self.seconds = seconds
        self.deadline = time.monotonic() + seconds
        self.stopping = stopping
        self.client_gone = threading.Event()

    def check(self) -> None:
        """Raise :class:`ServiceError` when the work must stop."""
        if self.stopping.is_set():
            raise ServiceError(503, "the service is stopping")
        if self.client_gone.is_set():
            raise ServiceError(499, "the client closed the connection")
        if time.monotonic() > self.deadline:
            raise ServiceError(503, f"the request passed its time cap of {self.seconds:g} s: send "
                                    "fewer queries, ask for fewer hits or a higher threshold")


class RunningWork:
    """How many requests have work on a thread: the service waits for them when it stops."""

    def __init__(self) -> None:
        self._count = 0
        self._idle = threading.Condition()

    @contextlib.contextmanager
    def running(self):
        with self._idle:
            self._count += 1
        try:
            yield
        finally:
            with self._idle:
                self._count -= 1
                self._idle.notify_all()

    def wait_idle(self, seconds: float) -> bool:
        """Whether every request's work ended within ``seconds``."""
        with self._idle:
            return self._idle.wait_for(lambda: self._count == 0, timeout=max(0.0, seconds))


@contextlib.asynccontextmanager
async def watching_client(request, budget: WorkBudget) -> AsyncIterator[None]:
    """Mark ``budget``'s client as gone as soon as its connection closes (the request's body
    has been read by then)."""

    async def watch() -> None:
        while not await request.is_disconnected():
            await anyio.sleep(_WATCH_SECONDS)
        budget.client_gone.set()
        log.info("client of %s %s went away: its work stops", request.method, request.url.path)

    async with anyio.create_task_group() as group:
        group.start_soon(watch)
        try:
            yield
        finally:
            group.cancel_scope.cancel()
