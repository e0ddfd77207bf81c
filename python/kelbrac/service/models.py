"""The shapes of the JSON answers, as the OpenAPI page documents them."""

from __future__ import annotations

from typing import Any, Dict, List, Optional

from pydantic import BaseModel, Field

from .._defaults import DEFAULT_SEARCH_LIMIT, DEFAULT_SEARCH_THRESHOLD


class Hit(BaseModel):
    id: str
    score: float = Field(description="Tanimoto similarity to the query")
    smiles: Optional[str] = Field(None, description="stored SMILES (with with_smiles=true; "
                                                    "\"\" when none was stored)")


class QueryHits(BaseModel):
    query: str
    count: int = Field(description="number of hits returned")
    more: bool = Field(description="true when further molecules passed the threshold but the "
                                   "limit cut them off")
    hits: List[Hit] = Field(description="best first; equal scores by id")


class SearchResult(QueryHits):
    threshold: float
    limit: int
    seconds: float = Field(description="time the service spent on the search")


class BatchRequest(BaseModel):
    smiles: List[str] = Field(description="query SMILES")
    threshold: float = DEFAULT_SEARCH_THRESHOLD
    limit: int = DEFAULT_SEARCH_LIMIT
    with_smiles: bool = False


class BatchResult(BaseModel):
    threshold: float
    limit: int
    seconds: float
    results: List[QueryHits] = Field(description="one entry per query, in order")


class Molecule(BaseModel):
    id: str
    smiles: str


class Info(BaseModel):
    name: str = Field(description="the database's file name")
    mode: str = Field(description="memory or disk")
    molecules: int
    fingerprint: str
    fp_bits: int
    fp_params: Any
    limits: Dict[str, int]
    version: str


class Error(BaseModel):
    detail: str = Field(description="what was wrong")
