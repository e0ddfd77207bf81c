"""The service's caps and the checks of request values against them."""

from __future__ import annotations

import math
from dataclasses import asdict, dataclass
from typing import Any, Dict, List

from .errors import ServiceError

__all__ = ["ServiceLimits", "check_smiles", "check_search", "check_batch"]


@dataclass(frozen=True)
class ServiceLimits:
    """Caps on what one request may ask for.

    SMILES parsing time grows quickly with length and drawing time with the
    number of atoms, so both are bounded; 1000 characters hold any drug-like
    molecule (the database stores at most 1023).
    """

    max_smiles_chars: int = 1000
    max_batch: int = 1000
    max_limit: int = 1000
    max_depiction_atoms: int = 200
    max_body_bytes: int = 4 * 1024 * 1024
    # The work of one request: hits asked for (queries x limit), SMILES looked up (each a
    # read of the molecule table), and the time its searches and look-ups may take.
    max_hits: int = 100_000
    max_smiles_lookups: int = 10_000
    max_request_seconds: int = 30

    def as_dict(self) -> Dict[str, Any]:
        return asdict(self)


def check_smiles(text: str, limits: ServiceLimits, what: str = "smiles") -> str:
    """The SMILES without surrounding blanks; 422 when empty, too long or not text."""
    smiles = text.strip()
    if not smiles:
        raise ServiceError(422, f"{what} is empty")
    if len(smiles) > limits.max_smiles_chars:
        raise ServiceError(422, f"{what} has {len(smiles)} characters, at most "
                                f"{limits.max_smiles_chars} are accepted")
    try:
        smiles.encode("utf-8")
    except UnicodeEncodeError:
        raise ServiceError(422, f"{what} is not valid Unicode text") from None
    return smiles


def check_search(threshold: float, limit: int, limits: ServiceLimits) -> None:
    if not (math.isfinite(threshold) and 0.0 <= threshold <= 1.0):
        raise ServiceError(422, f"threshold must be between 0 and 1, got {threshold}")
    if limit < 1:
        raise ServiceError(422, f"limit must be at least 1, got {limit}")
    if limit > limits.max_limit:
        raise ServiceError(422, f"limit {limit} is too large: at most {limits.max_limit} hits "
                                "per query")


def check_batch(queries: List[str], limits: ServiceLimits) -> List[str]:
    if not queries:
        raise ServiceError(422, "smiles: the batch is empty")
    if len(queries) > limits.max_batch:
        raise ServiceError(422, f"the batch has {len(queries)} queries, at most "
                                f"{limits.max_batch} are accepted")
    return [check_smiles(q, limits, f"query #{i}") for i, q in enumerate(queries)]
