"""The answers of the search calls: lists of hits that also make pandas DataFrames.

A search answers a :class:`SearchHits`, a list of ``(id, score)`` tuples (``(id, score, smiles)``
with ``with_smiles``), best first; a batch answers a :class:`BatchHits`, one such list per query.
Both compare equal to the plain lists they hold.  Their DataFrames have the columns of the
command line's CSV output, a batch's with a row of status "no hits" for a query without hits,
so that the frame joins back to the queries.
"""

from __future__ import annotations

from typing import Any, Iterable, List, Optional, Sequence, Tuple, Union

__all__ = ["Hit", "SearchHits", "BatchHits", "STATUS_OK", "STATUS_NO_HITS", "STATUS_UNPARSABLE",
           "require_pandas"]

Hit = Union[Tuple[str, float], Tuple[str, float, str]]

#: The status of a row of hits, of a query without hits, and of a query that did not parse.
STATUS_OK = "ok"
STATUS_NO_HITS = "no hits"
STATUS_UNPARSABLE = "unparsable"


def require_pandas():
    """The pandas module, or ``ImportError`` saying how to install it (it is needed only for
    DataFrames, so it is imported only when one is asked for)."""
    try:
        import pandas
    except ImportError:
        raise ImportError("DataFrames of results need pandas: install it (Debian: "
                          "apt-get install python3-pandas)") from None
    return pandas


def _hit_columns(with_smiles: bool) -> List[str]:
    return ["rank", "id", "score"] + (["smiles"] if with_smiles else [])


class SearchHits(list):
    """The hits of one query, best first (equal scores by id): ``(id, score)`` tuples, or
    ``(id, score, smiles)`` with ``with_smiles``."""

    def __init__(self, hits: Iterable[Hit] = (), with_smiles: bool = False):
        super().__init__(hits)
        self.with_smiles = with_smiles

    def to_dataframe(self):
        """The hits as a pandas DataFrame with the columns ``rank`` (from 1), ``id``,
        ``score`` and, with SMILES, ``smiles``."""
        pd = require_pandas()
        columns = _hit_columns(self.with_smiles)
        rows = [(rank,) + tuple(hit) for rank, hit in enumerate(self, 1)]
        return pd.DataFrame(rows, columns=columns).astype({"rank": "int64", "id": "object",
                                                           "score": "float64"})


class BatchHits(list):
    """The hits of every query of a batch: one :class:`SearchHits` per query, in the order of
    the queries."""

    def __init__(self, results: Iterable[Iterable[Hit]] = (), with_smiles: bool = False,
                 queries: Optional[Sequence[Any]] = None):
        super().__init__(SearchHits(hits, with_smiles) for hits in results)
        self.with_smiles = with_smiles
        self._queries = queries

    def to_dataframe(self, query_ids: Optional[Sequence[Any]] = None):
        """The hits of every query as one pandas DataFrame with the columns of ``kelbrac search
        --format csv``: ``query_index`` (from 1, the query's position in the batch),
        ``query_id`` (``query_ids``, one per query, or ""), ``query`` (the query when it was a
        SMILES or bit string, else ""), ``rank``, ``id``, ``score``, ``smiles`` (with SMILES)
        and ``status``: "ok" on a row of a hit, "no hits" on the one row of a query without
        hits (empty rank, id and score)."""
        pd = require_pandas()
        if query_ids is not None:
            query_ids = list(query_ids)
            if len(query_ids) != len(self):
                raise ValueError(f"{len(query_ids)} query ids for {len(self)} queries")
        texts = self._query_texts()
        columns = ["query_index", "query_id", "query"] + _hit_columns(self.with_smiles) + ["status"]
        empty = (None,) * (len(columns) - 4)
        rows = []
        for n, hits in enumerate(self, 1):
            head = (n, "" if query_ids is None else query_ids[n - 1], texts[n - 1])
            if not hits:
                rows.append(head + empty + (STATUS_NO_HITS,))
            rows.extend(head + (rank,) + tuple(hit) + (STATUS_OK,) for rank, hit in enumerate(hits, 1))
        return pd.DataFrame(rows, columns=columns).astype(
            {"query_index": "int64", "rank": "Int64", "id": "object", "score": "float64"})

    def _query_texts(self) -> List[str]:
        given = () if self._queries is None else self._queries
        texts = [q if isinstance(q, str) else "" for q in given]
        return texts if len(texts) == len(self) else [""] * len(self)
