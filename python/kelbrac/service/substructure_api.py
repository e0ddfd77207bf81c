"""The service's substructure search: ``GET /api/substructure`` (the page's second tab).

Answers from the served engine's ``substructure`` method; a database of another fingerprint
type answers 422 with the way to build one. Every request is bounded in time: the check of
the candidates stops after ``timeout`` seconds (at most :data:`MAX_TIMEOUT_SECONDS`) and the
answer says so (``timed_out``).
"""

from __future__ import annotations

import time
from typing import List, Optional

from fastapi import FastAPI, Query
from fastapi.responses import JSONResponse
from pydantic import BaseModel, Field

from .checks import ServiceLimits, check_smiles
from .errors import ServiceError
from .models import Error

__all__ = ["add_substructure_routes", "MAX_TIMEOUT_SECONDS", "SubstructureAnswer"]

MAX_TIMEOUT_SECONDS = 30.0
DEFAULT_TIMEOUT_SECONDS = 10.0
DEFAULT_LIMIT = 100


class SubstructureHit(BaseModel):
    id: str
    smiles: Optional[str] = Field(None, description="stored SMILES (with with_smiles=true)")


class SubstructureAnswer(BaseModel):
    query: str
    count: int = Field(description="number of hits returned")
    more: bool = Field(description="true when the limit stopped the search with candidates left")
    timed_out: bool = Field(description="true when the timeout stopped the check of the candidates")
    candidates: int = Field(description="molecules whose pattern fingerprint holds the query's bits")
    checked: int = Field(description="candidates matched against the query before the search ended")
    limit: int
    seconds: float = Field(description="time the service spent on the search")
    hits: List[SubstructureHit] = Field(description="in the order the molecules are stored")


def add_substructure_routes(app: FastAPI, engine, limits: ServiceLimits) -> None:
    """Add ``/api/substructure`` to ``app``, answering from ``engine`` (opened by
    :func:`kelbrac.service.engine.open_engine`, a database of pattern fingerprints has its
    stored SMILES loaded already, not by the first request)."""

    @app.get("/api/substructure", response_model=SubstructureAnswer,
             responses={422: {"model": Error}, 503: {"model": Error}},
             summary="Molecules that contain a substructure (SMARTS or SMILES)")
    def substructure(
        query: str = Query(..., description=f"SMARTS, or SMILES when it is no SMARTS (at most "
                                            f"{limits.max_smiles_chars} characters)"),
        limit: int = Query(DEFAULT_LIMIT, description=f"maximum hits, 1 to {limits.max_limit}"),
        timeout: float = Query(DEFAULT_TIMEOUT_SECONDS, description="seconds after which the check "
                               f"stops, at most {MAX_TIMEOUT_SECONDS:g}"),
        with_smiles: bool = Query(False, description="add the hits' stored SMILES"),
    ):
        text = check_smiles(query, limits, "query")
        if not 1 <= limit <= limits.max_limit:
            raise ServiceError(422, f"limit must be between 1 and {limits.max_limit}, got {limit}")
        if not 0 < timeout <= MAX_TIMEOUT_SECONDS:
            raise ServiceError(422, f"timeout must be above 0 and at most {MAX_TIMEOUT_SECONDS:g} "
                                    f"seconds, got {timeout}")
        start = time.perf_counter()
        try:
            result = engine.substructure(text, max_hits=limit, timeout=timeout)
        except ValueError as exc:
            raise ServiceError(422, str(exc)) from None
        except RuntimeError as exc:
            raise ServiceError(503, f"the database cannot be searched: {exc}") from None
        hits = [{"id": i, "smiles": s} if with_smiles else {"id": i} for i, s in result.hits]
        return JSONResponse({
            "query": result.query, "count": len(hits), "more": result.truncated,
            "timed_out": result.timed_out, "candidates": result.candidates, "checked": result.checked,
            "limit": limit, "seconds": time.perf_counter() - start, "hits": hits})
