"""The FastAPI application: the JSON API under /api, the web page at /, the OpenAPI page at /docs.

The application holds one open engine and never opens a file named by a
request.  Search endpoints are plain functions, which FastAPI runs in its
thread pool: the native searches release the interpreter lock, so requests
are answered concurrently.
"""

from __future__ import annotations

import csv
import io
import re
import threading
import time
from pathlib import Path
from typing import Any, Callable, Dict, List, Optional, Tuple

from fastapi import FastAPI, Query, Request
from fastapi.responses import FileResponse, JSONResponse, Response
from fastapi.staticfiles import StaticFiles
from starlette.concurrency import run_in_threadpool

from .. import __version__
from .._defaults import DEFAULT_SEARCH_LIMIT, DEFAULT_SEARCH_THRESHOLD
from ..fingerprints import silence_rdkit
from .body_limit import BodySizeLimit
from .checks import ServiceLimits, check_batch, check_search, check_smiles
from .depict import depict_svg
from .engine import ServedEngine
from .errors import ServiceError, install_error_handlers
from .models import BatchRequest, BatchResult, Error, Info, Molecule, SearchResult
from .request_guard import RequestGuard, served_hosts
from .work_bounds import RunningWork, WorkBudget, check_work, watching_client

__all__ = ["create_app"]

STATIC = Path(__file__).resolve().parent / "static"

# The page loads nothing but what this service serves, and runs no inline script.
PAGE_HEADERS = {
    "Content-Security-Policy": "default-src 'self'; img-src 'self'; object-src 'none'; "
                               "base-uri 'none'; frame-ancestors 'none'",
    "X-Content-Type-Options": "nosniff",
}
ERRORS = {404: {"model": Error}, 422: {"model": Error}}
# Queries searched in one step of a batch: between steps the work may stop.
BATCH_STEP = 16


def _call(fn: Callable, *args, **kwargs):
    """Run an engine call; a query it cannot use is the client's error (422)."""
    try:
        return fn(*args, **kwargs)
    except ValueError as exc:
        raise ServiceError(422, str(exc)) from None
    except RuntimeError as exc:
        raise ServiceError(503, f"the database cannot be searched: {exc}") from None


def _hits(query: str, hits: List[tuple], limit: int, smiles_of: Optional[Callable]) -> Dict[str, Any]:
    """The JSON form of one hit list searched with ``limit + 1`` (the extra hit says "more").

    SMILES are looked up for the hits shown only: each lookup costs more than the search."""
    items = [{"id": mol_id, "score": score} for mol_id, score in hits[:limit]]
    if smiles_of:
        for item in items:
            item["smiles"] = smiles_of(item["id"])
    return {"query": query, "count": len(items), "more": len(hits) > limit, "hits": items}


def create_app(engine: ServedEngine, limits: ServiceLimits = ServiceLimits(), *,
               hosts=served_hosts("127.0.0.1"),
               stopping: Optional[threading.Event] = None) -> FastAPI:
    """The service answering from ``engine`` (left open: its owner closes it), for the
    host names ``hosts``; setting ``stopping`` ends the work of every running request
    (``app.state.work`` tells when it has ended)."""
    stopping = threading.Event() if stopping is None else stopping
    running = RunningWork()
    silence_rdkit()
    app = FastAPI(
        title="kelbrac similarity search",
        version=__version__,
        description="Tanimoto similarity search over a molecular fingerprint database, by SMILES. "
                    "Errors are JSON objects `{\"detail\": message}` with a 4xx status.",
        redoc_url=None,
    )
    install_error_handlers(app)
    app.state.work = running
    app.add_middleware(BodySizeLimit, max_bytes=limits.max_body_bytes)
    app.add_middleware(RequestGuard, hosts=hosts)
    app.mount("/static", StaticFiles(directory=STATIC), name="static")

    def smiles_of(with_smiles: bool, budget: WorkBudget) -> Optional[Callable]:
        def lookup(mol_id: str) -> str:
            budget.check()
            return _call(engine.get_smiles, mol_id)

        return lookup if with_smiles else None

    async def bounded(request: Request, work: Callable):
        """Run ``work(budget)`` on a worker thread, within the request's bounds."""
        budget = WorkBudget(limits.max_request_seconds, stopping)

        def counted():
            with running.running():
                return work(budget)

        async with watching_client(request, budget):
            return await run_in_threadpool(counted)

    async def search(request: Request, smiles: str, threshold: float, limit: int,
                     with_smiles: bool) -> Tuple[Dict, float]:
        smiles = check_smiles(smiles, limits)
        check_search(threshold, limit, limits)
        check_work(1, limit, with_smiles, limits)

        def work(budget: WorkBudget) -> Tuple[Dict, float]:
            budget.check()
            start = time.perf_counter()
            hits = _call(engine.search, smiles, threshold, limit + 1)
            result = _hits(smiles, hits, limit, smiles_of(with_smiles, budget))
            return result, time.perf_counter() - start

        return await bounded(request, work)

    @app.get("/", include_in_schema=False)
    def page():
        return FileResponse(STATIC / "index.html", headers=PAGE_HEADERS)

    @app.get("/api/info", response_model=Info, summary="The database and the service's caps")
    def info():
        return JSONResponse(dict(engine.info(), limits=limits.as_dict(), version=__version__))

    @app.get("/api/search", response_model=SearchResult, responses=ERRORS,
             summary="Molecules similar to a SMILES")
    async def search_json(
        request: Request,
        smiles: str = Query(..., description=f"query SMILES (at most {limits.max_smiles_chars} "
                                             "characters)"),
        threshold: float = Query(DEFAULT_SEARCH_THRESHOLD, description="minimum Tanimoto "
                                 "similarity, 0 to 1"),
        limit: int = Query(DEFAULT_SEARCH_LIMIT, description=f"maximum hits, 1 to {limits.max_limit}"),
        with_smiles: bool = Query(False, description="add the hits' stored SMILES"),
    ):
        result, seconds = await search(request, smiles, threshold, limit, with_smiles)
        return JSONResponse(dict(result, threshold=threshold, limit=limit, seconds=seconds))

    @app.get("/api/search.csv", responses={200: {"content": {"text/csv": {}}}, **ERRORS},
             response_class=Response, summary="The same search as CSV (with the hits' SMILES)")
    async def search_csv(request: Request, smiles: str = Query(...),
                         threshold: float = DEFAULT_SEARCH_THRESHOLD,
                         limit: int = DEFAULT_SEARCH_LIMIT):
        result, _ = await search(request, smiles, threshold, limit, True)
        out = io.StringIO()
        writer = csv.writer(out, lineterminator="\n")
        writer.writerow(["query", "rank", "id", "score", "smiles"])
        for rank, hit in enumerate(result["hits"], 1):
            writer.writerow([result["query"], rank, hit["id"], f"{hit['score']:.6f}", hit["smiles"]])
        return Response(out.getvalue(), media_type="text/csv",
                        headers={"Content-Disposition": 'attachment; filename="kelbrac-hits.csv"'})

    @app.post("/api/batch_search", response_model=BatchResult, responses={413: {"model": Error},
                                                                           **ERRORS},
              summary="Several SMILES searched together")
    async def batch_search(body: BatchRequest, request: Request):
        check_search(body.threshold, body.limit, limits)
        queries = check_batch(body.smiles, limits)
        check_work(len(queries), body.limit, body.with_smiles, limits)

        def work(budget: WorkBudget) -> List[Dict[str, Any]]:
            lookup = smiles_of(body.with_smiles, budget)
            results = []
            for i in range(0, len(queries), BATCH_STEP):
                budget.check()
                step = queries[i:i + BATCH_STEP]
                try:
                    found = _call(engine.batch_search, step, body.threshold, body.limit + 1)
                except ServiceError as exc:  # the engine numbers the step's queries from 0
                    raise ServiceError(exc.status, re.sub(
                        r"^query #(\d+)", lambda m: f"query #{int(m.group(1)) + i}",
                        exc.message)) from None
                results += [_hits(q, hits, body.limit, lookup) for q, hits in zip(step, found)]
            return results

        start = time.perf_counter()
        results = await bounded(request, work)
        return JSONResponse({"threshold": body.threshold, "limit": body.limit,
                             "seconds": time.perf_counter() - start, "results": results})

    @app.get("/api/molecules/{mol_id:path}", response_model=Molecule, responses=ERRORS,
             summary="A stored molecule by id")
    def molecule(mol_id: str):
        smiles = _call(engine.get_smiles, mol_id) if 0 < len(mol_id) <= 255 else ""
        if not smiles:
            # A molecule stored without its SMILES (1024 characters or more) looks the same.
            raise ServiceError(404, f"unknown molecule id {mol_id[:255]!r}")
        return JSONResponse({"id": mol_id, "smiles": smiles})

    @app.get("/api/depict", response_class=Response, responses={200: {"content": {"image/svg+xml": {}}},
                                                                **ERRORS},
             summary="A 2D depiction of a SMILES (SVG)")
    def depict(smiles: str = Query(...)):
        svg = depict_svg(check_smiles(smiles, limits), limits.max_depiction_atoms)
        return Response(svg, media_type="image/svg+xml",
                        headers={"Cache-Control": "public, max-age=86400"})

    return app
