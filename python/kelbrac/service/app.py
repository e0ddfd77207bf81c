"""The FastAPI application: the JSON API under /api, the web page at /, the OpenAPI page at /docs.

The application holds one open engine and never opens a file named by a
request.  The work of a search runs in FastAPI's thread pool, within the
request's bounds: the native searches release the interpreter lock, so
requests are answered concurrently.
"""

from __future__ import annotations

import csv
import io
import re
import threading
import time
from pathlib import Path
from typing import Any, Callable, Dict, List, Optional, Tuple

import numpy as np
from fastapi import Depends, FastAPI, Query, Request
from fastapi.responses import FileResponse, JSONResponse, Response
from fastapi.staticfiles import StaticFiles
from starlette.concurrency import run_in_threadpool

from .. import __version__
from .._defaults import DEFAULT_SEARCH_LIMIT, DEFAULT_SEARCH_THRESHOLD
from ..fingerprints import silence_rdkit
from ..search import METRICS, metric_arguments
from .body_limit import BodySizeLimit
from .checks import ServiceLimits, check_batch, check_search, check_smiles
from .depict import depict_svg
from .engine import ServedEngine
from .errors import ServiceError, install_error_handlers
from .models import BatchRequest, BatchResult, CountResult, Error, Info, Molecule, SearchResult
from .request_guard import RequestGuard, served_hosts
from .substructure_api import add_substructure_routes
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


def _single(score: float) -> float:
    """A score as the single-precision value it is: the shortest decimal that reads back as the
    same 32-bit float (0.6129032, not the 0.6129032373428345 of its double)."""
    return float(np.format_float_positional(np.float32(score), unique=True, trim="-"))


def _hits(query: str, hits: List[tuple], limit: int, smiles_of: Optional[Callable]) -> Dict[str, Any]:
    """The JSON form of one hit list searched with ``limit + 1`` (the extra hit says "more").

    SMILES are looked up for the hits shown only, all at once (``smiles_of`` takes a list of ids)."""
    items = [{"id": mol_id, "score": _single(score)} for mol_id, score in hits[:limit]]
    if smiles_of and items:
        for item, smiles in zip(items, smiles_of([item["id"] for item in items])):
            item["smiles"] = smiles
    return {"query": query, "count": len(items), "more": len(hits) > limit, "hits": items}


def _metric(metric: str, alpha: Optional[float], beta: Optional[float]) -> Dict[str, Any]:
    """The metric keyword arguments of the engine's calls; 422 when they do not fit."""
    try:
        metric_arguments(metric, alpha, beta)
    except ValueError as exc:
        raise ServiceError(422, str(exc)) from None
    return {"metric": metric, "alpha": alpha, "beta": beta}


def _threshold(threshold: Optional[float], k: Optional[int]) -> float:
    """The threshold asked for; without one, none for the k nearest, else the default."""
    if threshold is not None:
        return threshold
    return 0.0 if k is not None else DEFAULT_SEARCH_THRESHOLD


METRIC_HELP = f"similarity metric: {', '.join(METRICS)} (tversky with alpha and beta)"
K_HELP = "the k nearest molecules (exact, equal scores by id) instead of limit; the threshold is then 0 unless given"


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
        def lookup(mol_ids: List[str]) -> List[str]:
            budget.check()
            return _call(engine.get_smiles_list, mol_ids)

        return lookup if with_smiles else None

    async def bounded(request: Request, work: Callable):
        """Run ``work(budget)`` on a worker thread, within the request's bounds."""
        budget = WorkBudget(limits.max_request_seconds, stopping)

        def counted():
            with running.running():
                return work(budget)

        async with watching_client(request, budget):
            return await run_in_threadpool(counted)

    def check_k(k: Optional[int]) -> None:
        if k is not None and not 1 <= k <= limits.max_limit:
            raise ServiceError(422, f"k must be between 1 and {limits.max_limit}, got {k}")

    async def search(request: Request, smiles: str, threshold: float, limit: int, with_smiles: bool,
                     k: Optional[int] = None, metric: Optional[Dict[str, Any]] = None,
                     query: Optional[str] = None) -> Tuple[Dict, float]:
        """``smiles`` (a SMILES, or the stored fingerprint of ``query``) searched at
        ``threshold`` for ``limit`` hits, or for the ``k`` nearest."""
        if query is None:
            smiles = query = check_smiles(smiles, limits)
        check_k(k)
        if k is not None:
            limit = k
        check_search(threshold, limit, limits)
        check_work(1, limit, with_smiles, limits)
        metric = metric or {}

        def work(budget: WorkBudget) -> Tuple[Dict, float]:
            budget.check()
            start = time.perf_counter()
            if k is None:
                hits = _call(engine.search, smiles, threshold, limit + 1, **metric)
            else:
                hits = _call(engine.top_k, smiles, k + 1, threshold, **metric)
            result = _hits(query, hits, limit, smiles_of(with_smiles, budget))
            return result, time.perf_counter() - start

        return await bounded(request, work)

    def stored(mol_id: str) -> str:
        try:
            if 0 < len(mol_id) <= 255:
                return _call(engine.stored_fingerprint, mol_id)
        except KeyError:
            pass
        raise ServiceError(404, f"unknown molecule id {mol_id[:255]!r}")

    def search_options(
        threshold: Optional[float] = Query(None, description="minimum similarity, 0 to 1 (default "
                                           f"{DEFAULT_SEARCH_THRESHOLD}; with k: 0)"),
        limit: int = Query(DEFAULT_SEARCH_LIMIT, description=f"maximum hits, 1 to {limits.max_limit}"),
        with_smiles: bool = Query(False, description="add the hits' stored SMILES"),
        k: Optional[int] = Query(None, description=K_HELP),
        metric: str = Query("tanimoto", description=METRIC_HELP),
        alpha: Optional[float] = Query(None, description="Tversky weight of the query's own bits"),
        beta: Optional[float] = Query(None, description="Tversky weight of the molecule's own bits"),
    ) -> Dict[str, Any]:
        """The options every listing search takes, checked in this order: threshold, metric."""
        return {"threshold": _threshold(threshold, k), "limit": limit, "with_smiles": with_smiles,
                "k": k, "metric": _metric(metric, alpha, beta)}

    async def answer(request: Request, smiles: str, options: Dict[str, Any],
                     query: Optional[str] = None) -> JSONResponse:
        """The JSON answer of a listing search with ``options`` (see search_options)."""
        result, seconds = await search(request, smiles, options["threshold"], options["limit"],
                                       options["with_smiles"], options["k"], options["metric"],
                                       query=query)
        return JSONResponse(dict(result, threshold=options["threshold"],
                                 limit=options["k"] or options["limit"], seconds=seconds))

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
        options: Dict[str, Any] = Depends(search_options),
    ):
        return await answer(request, smiles, options)

    @app.get("/api/search_by_id", response_model=SearchResult, responses=ERRORS,
             summary="Molecules similar to a stored molecule, given by its id")
    async def search_by_id(
        request: Request,
        id: str = Query(..., description="id of the stored molecule whose fingerprint is the query"),
        options: Dict[str, Any] = Depends(search_options),
    ):
        return await answer(request, stored(id), options, query=id)

    @app.get("/api/count", response_model=CountResult, responses=ERRORS,
             summary="How many molecules reach the threshold (without listing them)")
    async def count(
        request: Request,
        smiles: str = Query(..., description="query SMILES"),
        threshold: float = Query(DEFAULT_SEARCH_THRESHOLD, description="minimum similarity, 0 to 1"),
        metric: str = Query("tanimoto", description=METRIC_HELP),
        alpha: Optional[float] = None,
        beta: Optional[float] = None,
    ):
        smiles = check_smiles(smiles, limits)
        check_search(threshold, 1, limits)
        chosen = _metric(metric, alpha, beta)
        start = time.perf_counter()
        n = await bounded(request, lambda budget: _call(engine.count, smiles, threshold, **chosen))
        return JSONResponse({"query": smiles, "threshold": threshold, "count": n,
                             "seconds": time.perf_counter() - start})

    @app.get("/api/search.csv", responses={200: {"content": {"text/csv": {}}}, **ERRORS},
             response_class=Response,
             summary="The same search as CSV (with the hits' SMILES), by a SMILES or a stored id")
    async def search_csv(request: Request, smiles: Optional[str] = None, id: Optional[str] = None,
                         threshold: Optional[float] = None, limit: int = DEFAULT_SEARCH_LIMIT,
                         k: Optional[int] = None, metric: str = "tanimoto",
                         alpha: Optional[float] = None, beta: Optional[float] = None):
        if (smiles is None) == (id is None):
            raise ServiceError(422, "give either smiles or id")
        chosen = _metric(metric, alpha, beta)
        if id is None:
            result, _ = await search(request, smiles, _threshold(threshold, k), limit, True, k, chosen)
        else:
            result, _ = await search(request, stored(id), _threshold(threshold, k), limit, True, k,
                                     chosen, query=id)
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
        threshold = _threshold(body.threshold, body.k)
        check_k(body.k)
        limit = body.limit if body.k is None else body.k
        check_search(threshold, limit, limits)
        metric = _metric(body.metric, body.alpha, body.beta)
        queries = check_batch(body.smiles, limits)
        check_work(len(queries), limit, body.with_smiles, limits)

        def work(budget: WorkBudget) -> List[Dict[str, Any]]:
            lookup = smiles_of(body.with_smiles, budget)
            results = []
            for i in range(0, len(queries), BATCH_STEP):
                budget.check()
                step = queries[i:i + BATCH_STEP]
                try:
                    if body.k is None:
                        found = _call(engine.batch_search, step, threshold, limit + 1, **metric)
                    else:
                        found = _call(engine.batch_top_k, step, limit + 1, threshold, **metric)
                except ServiceError as exc:  # the engine numbers the step's queries from 0
                    raise ServiceError(exc.status, re.sub(
                        r"^query #(\d+)", lambda m: f"query #{int(m.group(1)) + i}",
                        exc.message)) from None
                results += [_hits(q, hits, limit, lookup) for q, hits in zip(step, found)]
            return results

        start = time.perf_counter()
        results = await bounded(request, work)
        return JSONResponse({"threshold": threshold, "limit": limit,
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

    add_substructure_routes(app, engine, limits)
    return app
