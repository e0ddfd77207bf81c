"""What a search is asked: the query made into the packed words the native module takes, and
the checks of thresholds, limits, k and metrics, one rule for every kind of database.

A fingerprint of ``n`` bits is ``n / 64`` words (``numpy.uint64``), bit ``i`` being bit
``i % 64`` (least significant first) of word ``i // 64``.  A batch is one row per query.
"""

from __future__ import annotations

from typing import Callable, Optional, Sequence, Tuple, Union

import numpy as np
from rdkit import Chem, DataStructs

from .fingerprints import Fingerprinter

__all__ = ["Query", "METRICS", "metric_arguments", "check_threshold_limit", "check_k",
           "query_words", "batch_query_words", "words_to_bits", "query_to_bits"]

Query = Union[str, "DataStructs.ExplicitBitVect", "Chem.Mol", "np.ndarray"]

_INT32_MAX = 2**31 - 1

#: Similarity metrics of every search; "tversky" takes the weights alpha and beta.
METRICS = ("tanimoto", "dice", "cosine", "tversky")


def metric_arguments(metric: str = "tanimoto", alpha: Optional[float] = None,
                     beta: Optional[float] = None) -> Tuple[str, float, float]:
    """The (metric, alpha, beta) the native calls take, checked: Tversky needs both weights
    (finite, >= 0); the other metrics take none."""
    if metric not in METRICS:
        raise ValueError(f"metric must be one of {', '.join(METRICS)}; got {metric!r}")
    if metric != "tversky":
        if alpha is not None or beta is not None:
            raise ValueError(f"alpha and beta are the weights of the Tversky metric, not of {metric}")
        return metric, 1.0, 1.0
    if alpha is None or beta is None:
        raise ValueError("the Tversky metric needs both weights, alpha and beta")
    weights = []
    for name, w in (("alpha", alpha), ("beta", beta)):
        if isinstance(w, bool) or not isinstance(w, (int, float)) or not 0.0 <= float(w) <= 1e6:
            raise ValueError(f"Tversky weight {name} must be a number >= 0, got {w!r}")
        weights.append(float(w))
    return metric, weights[0], weights[1]


def check_threshold_limit(threshold: float, limit: Optional[int]) -> Tuple[float, int]:
    """The threshold (in [0, 1]) and the limit (>= 1; ``None``: no limit) as the native
    calls take them."""
    t = float(threshold)
    if not 0.0 <= t <= 1.0:
        raise ValueError(f"threshold must be between 0 and 1, got {threshold!r}")
    if limit is None:
        return t, _INT32_MAX
    if isinstance(limit, bool) or int(limit) != limit:
        raise ValueError(f"limit must be an integer or None, got {limit!r}")
    limit = int(limit)
    if limit < 1:
        raise ValueError(f"limit must be >= 1, got {limit}")
    return t, min(limit, _INT32_MAX)


def check_k(k: int) -> int:
    if isinstance(k, bool) or not isinstance(k, (int, np.integer)) or k < 1:
        raise ValueError(f"k must be an integer >= 1, got {k!r}")
    return min(int(k), _INT32_MAX)


def _packed(bits: np.ndarray) -> np.ndarray:
    """One bool per bit (a multiple of 64 of them) -> words."""
    return np.packbits(bits, bitorder="little").view("<u8").astype(np.uint64, copy=False)


def _bitvect_words(fp: "DataStructs.ExplicitBitVect", fp_bits_size: int) -> np.ndarray:
    """A bit vector of at most ``fp_bits_size`` bits as words, zero bits after its last
    (the 167 MACCS keys stored as 192 bits)."""
    raw = DataStructs.BitVectToBinaryText(fp)
    if len(raw) * 8 != fp_bits_size:
        raw = raw.ljust(fp_bits_size // 8, b"\0")
    return np.frombuffer(raw, np.uint64)


def _array_words(query, fp_bits_size: int) -> np.ndarray:
    """A numpy array as words: one bool (or 0/1 integer) per bit; bytes packed by
    ``np.packbits`` (its default order: bit 0 is the top bit of byte 0); or 64-bit words."""
    a = np.asarray(query).reshape(-1)
    if a.dtype == np.bool_ or (a.size == fp_bits_size and a.dtype.kind in "iu"):
        if a.dtype != np.bool_ and not np.isin(a, (0, 1)).all():
            raise ValueError("an array of one integer per bit must hold only 0 and 1")
        bits = a.astype(bool)
    elif a.dtype == np.uint8 and a.size * 8 == fp_bits_size:
        bits = np.unpackbits(a).astype(bool)
    elif a.dtype == np.uint64 and a.size * 64 == fp_bits_size:
        return np.ascontiguousarray(a, dtype=np.uint64)
    else:
        raise ValueError(f"a numpy query must hold {fp_bits_size} bools, {fp_bits_size // 8} bytes of "
                         f"np.packbits or {fp_bits_size // 64} uint64 words; got {a.size} of {a.dtype}")
    if bits.size != fp_bits_size:
        raise ValueError(f"the array has {bits.size} bits, the database's fingerprints have {fp_bits_size}")
    return _packed(bits)


def _text_words(text: str, fp_bits_size: int) -> np.ndarray:
    if len(text) != fp_bits_size:
        raise ValueError(f"bit-string query has {len(text)} bits, the database's fingerprints have "
                         f"{fp_bits_size}")
    return _packed(np.frombuffer(text.encode("ascii"), np.uint8) == ord("1"))


def query_words(query: Query, fp_bits_size: int, fper: Optional[Fingerprinter],
                no_fper_reason: str = "") -> np.ndarray:
    """The fingerprint of a query as ``fp_bits_size / 64`` words, made by ``fper``; without
    one (``None``), only bit strings, bit vectors and arrays are accepted and other queries
    raise ``ValueError`` starting with ``no_fper_reason``."""
    if type(query).__module__ == "numpy":
        return _array_words(query, fp_bits_size)
    if isinstance(query, str):
        q = query.strip()
        if q and set(q) <= {"0", "1"}:
            return _text_words(q, fp_bits_size)
        mol = Chem.MolFromSmiles(q) if q else None
        if mol is None:
            raise ValueError(f"cannot parse SMILES {query!r}")
        query = mol
    if isinstance(query, Chem.Mol):
        if fper is None:
            raise ValueError(f"{no_fper_reason}; query with bit strings or bit vectors instead")
        # Fingerprints made here have the database's size: no check needed.
        return _bitvect_words(fper.bitvect(query), fp_bits_size)
    if isinstance(query, DataStructs.ExplicitBitVect):
        if fper is not None:
            fper.check_bitvect(query)
        elif query.GetNumBits() != fp_bits_size:
            raise ValueError(f"the bit vector has {query.GetNumBits()} bits, the database's fingerprints "
                             f"have {fp_bits_size}")
        return _bitvect_words(query, fp_bits_size)
    if query is None:
        raise ValueError("the query is None, not a molecule: RDKit returns None for a SMILES or "
                         "molecule block it cannot parse")
    raise TypeError(
        "a query must be a SMILES string, a '0'/'1' bit string, an RDKit Mol, an "
        f"ExplicitBitVect or a numpy array, not {type(query).__name__}"
    )


def batch_query_words(queries: Sequence[Query], to_words: Callable[[Query], np.ndarray],
                      width: int) -> np.ndarray:
    """Every query of a batch converted by ``to_words`` before anything is searched, one row
    of ``width`` words each: a single string raises ``TypeError``, the first unusable query
    ``ValueError`` naming its position."""
    if isinstance(queries, (str, bytes)):
        raise TypeError("batch_search takes a list of queries, not a single string")
    if isinstance(queries, np.ndarray) and queries.dtype == np.uint64 and queries.ndim == 2 \
            and queries.shape[1] == width:
        return np.ascontiguousarray(queries)  # already one row of words per query
    if isinstance(queries, (list, tuple)):
        words = _bit_string_rows(queries, width)
        if words is not None:
            return words
    rows = []
    for i, q in enumerate(queries):
        try:
            rows.append(to_words(q))
        except ValueError as exc:
            raise ValueError(f"query #{i}: {exc}") from None
    return np.stack(rows) if rows else np.zeros((0, width), np.uint64)


def _bit_string_rows(queries: Sequence, width: int) -> Optional[np.ndarray]:
    """The words of a batch of "0"/"1" strings of ``width`` words each, packed at once (a few
    ms for thousands, where one query at a time takes 8 us each); None when any query is
    something else, for the conversion one by one to take or refuse it."""
    bits = width * 64
    if not all(type(q) is str and len(q) == bits for q in queries):
        return None
    try:  # one array of the characters, worked on in place (no temporary of that size)
        chars = np.array(queries, dtype=f"S{bits}").view(np.uint8).reshape(len(queries), bits)
    except UnicodeEncodeError:
        return None
    np.subtract(chars, ord("0"), out=chars)  # "0" -> 0, "1" -> 1, any other character above 1
    if chars.size and chars.max() > 1:
        return None
    return np.packbits(chars, axis=1, bitorder="little").view("<u8").astype(np.uint64, copy=False)


def words_to_bits(words: np.ndarray) -> str:
    """Words as a "0"/"1" string."""
    bits = np.unpackbits(np.ascontiguousarray(words, "<u8").view(np.uint8), bitorder="little")
    return (bits + ord("0")).tobytes().decode("ascii")


def query_to_bits(query: Query, fp_bits_size: int, fper: Optional[Fingerprinter],
                  no_fper_reason: str = "") -> str:
    """:func:`query_words` as a "0"/"1" string of ``fp_bits_size`` bits."""
    return words_to_bits(query_words(query, fp_bits_size, fper, no_fper_reason))


class QueryConversion:
    """The query conversions of a database engine, which sets ``path``, ``fp_bits_size``,
    ``_fper`` (its :class:`Fingerprinter`, or ``None``) and ``_fper_error`` (why it has none)."""

    path: str
    fp_bits_size: int
    _fper: Optional[Fingerprinter]
    _fper_error: Optional[str]

    def query_words(self, query: Query) -> np.ndarray:
        """The fingerprint of a query as the database's number of 64-bit words."""
        reason = "" if self._fper is not None else \
            f"cannot fingerprint molecules for {self.path!r}: {self._fper_error}"
        return query_words(query, self.fp_bits_size, self._fper, reason)

    def batch_query_words(self, queries: Sequence[Query]) -> np.ndarray:
        """:meth:`query_words` of every query, one row each, all made before any search."""
        return batch_query_words(queries, self.query_words, self.fp_bits_size // 64)

    def query_bits(self, query: Query) -> str:
        """The fingerprint of a query as a "0"/"1" string of the database's size."""
        return words_to_bits(self.query_words(query))
