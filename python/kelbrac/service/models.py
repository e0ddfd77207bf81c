"""The shapes of the JSON answers, as the OpenAPI page documents them."""

from __future__ import annotations

from typing import Any, Dict, List, Optional

from pydantic import BaseModel, Field

from .._defaults import DEFAULT_SEARCH_LIMIT, DEFAULT_SEARCH_THRESHOLD


class Hit(BaseModel):
    id: str
    score: float = Field(description="similarity to the query (Tanimoto unless another metric was asked for)")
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
    threshold: Optional[float] = Field(None, description=f"default {DEFAULT_SEARCH_THRESHOLD}; with k: 0")
    limit: int = DEFAULT_SEARCH_LIMIT
    with_smiles: bool = False
    k: Optional[int] = Field(None, description="the k nearest molecules of each query instead of limit")
    metric: str = Field("tanimoto", description="tanimoto, dice, cosine or tversky")
    alpha: Optional[float] = Field(None, description="Tversky weight of the query's own bits")
    beta: Optional[float] = Field(None, description="Tversky weight of the molecule's own bits")


class BatchResult(BaseModel):
    threshold: float
    limit: int
    seconds: float
    results: List[QueryHits] = Field(description="one entry per query, in order")


class CountResult(BaseModel):
    query: str
    threshold: float
    count: int = Field(description="molecules scoring at least the threshold")
    seconds: float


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
