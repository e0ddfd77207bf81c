"""The outputs of ``kelbrac search``: hit lists (and counts) as a table, CSV, TSV or JSON.

Every query of the input has its place: a query that did not parse has the result ``None``
and is shown with the status "unparsable"; a query without hits has one row of status
"no hits" in CSV and TSV; the rows of hits have the status "ok".
"""

from __future__ import annotations

import csv
import json
from typing import Optional, Sequence

from ..results import STATUS_NO_HITS, STATUS_OK, STATUS_UNPARSABLE

__all__ = ["WRITERS", "COUNT_WRITERS"]


def _status(found: Optional[Sequence]) -> str:
    """The status of a query by its hits (or count): ``None`` when it did not parse."""
    if found is None:
        return STATUS_UNPARSABLE
    return STATUS_OK if found else STATUS_NO_HITS


def _label(n: int, qid: Optional[str], qtext: str) -> str:
    return f"# query {n}" + (f" ({qid})" if qid else "") + f": {qtext}"


def _write_table(out, queries, results, with_smiles: bool, cut: Sequence[bool] = ()) -> None:
    # Widths over all queries, so that ids, scores and SMILES line up in every block.
    searched = [hits for hits in results if hits is not None]
    rank_width = max(4, len(str(max((len(hits) for hits in searched), default=0))))
    id_width = max([2] + [len(h[0]) for hits in searched for h in hits])
    for n, ((qid, qtext, _), hits) in enumerate(zip(queries, results), 1):
        if n > 1:
            out.write("\n")
        if hits is None:
            out.write(f"{_label(n, qid, qtext)}  [{STATUS_UNPARSABLE}]\n")
            continue
        count = f"{len(hits)} hit{'s' if len(hits) != 1 else ''}"
        if n <= len(cut) and cut[n - 1]:
            count += ", cut by the limit: -n 0 shows all"
        out.write(f"{_label(n, qid, qtext)}  [{count}]\n")
        if not hits:
            continue
        head = f"{'rank':>{rank_width}}  {'id':<{id_width}}  {'score':>6}"
        out.write(head + ("  smiles" if with_smiles else "") + "\n")
        for rank, hit in enumerate(hits, 1):
            line = f"{rank:>{rank_width}}  {hit[0]:<{id_width}}  {hit[1]:6.4f}"
            if with_smiles:
                line += f"  {hit[2]}"
            out.write(line + "\n")

def _write_rows(out, queries, results, with_smiles: bool, dialect) -> None:
    # The status column comes last: readers of the columns before it read them as they were.
    w = csv.writer(out, dialect=dialect, lineterminator="\n")
    w.writerow(["query_index", "query_id", "query", "rank", "id", "score"]
               + (["smiles"] if with_smiles else []) + ["status"])
    for n, ((qid, qtext, _), hits) in enumerate(zip(queries, results), 1):
        head = [n, qid or "", qtext]
        if not hits:
            w.writerow(head + [""] * (4 if with_smiles else 3) + [_status(hits)])
            continue
        for rank, hit in enumerate(hits, 1):
            row = head + [rank, hit[0], f"{hit[1]:.6f}"]
            if with_smiles:
                row.append(hit[2])
            w.writerow(row + [STATUS_OK])

def _write_csv(out, queries, results, with_smiles: bool, cut: Sequence[bool] = ()) -> None:
    _write_rows(out, queries, results, with_smiles, csv.excel)

def _write_tsv(out, queries, results, with_smiles: bool, cut: Sequence[bool] = ()) -> None:
    _write_rows(out, queries, results, with_smiles, csv.excel_tab)

def _write_json(out, queries, results, with_smiles: bool, cut: Sequence[bool] = ()) -> None:
    doc = []
    for n, ((qid, qtext, _), hits) in enumerate(zip(queries, results)):
        items = []
        for hit in hits or ():
            item = {"id": hit[0], "score": round(float(hit[1]), 6)}
            if with_smiles:
                item["smiles"] = hit[2]
            items.append(item)
        doc.append({"query": qtext, "query_id": qid, "status": _status(hits), "hits": items,
                    "truncated": bool(n < len(cut) and cut[n])})
    json.dump(doc, out, indent=2)
    out.write("\n")

WRITERS = {"table": _write_table, "csv": _write_csv, "tsv": _write_tsv, "json": _write_json}

def _count_status(count: Optional[int]) -> str:
    return _status(None if count is None else range(count))

def _write_count_table(out, queries, counts: Sequence[Optional[int]]) -> None:
    for n, ((qid, qtext, _), count) in enumerate(zip(queries, counts), 1):
        found = STATUS_UNPARSABLE if count is None else f"{count} hit{'s' if count != 1 else ''}"
        out.write(f"{_label(n, qid, qtext)}  [{found}]\n")

def _count_rows(dialect):
    def write(out, queries, counts: Sequence[Optional[int]]) -> None:
        w = csv.writer(out, dialect=dialect, lineterminator="\n")
        w.writerow(["query_index", "query_id", "query", "count", "status"])
        for n, ((qid, qtext, _), count) in enumerate(zip(queries, counts), 1):
            w.writerow([n, qid or "", qtext, "" if count is None else count, _count_status(count)])
    return write

def _write_count_json(out, queries, counts: Sequence[Optional[int]]) -> None:
    doc = [{"query": qtext, "query_id": qid, "count": count, "status": _count_status(count)}
           for (qid, qtext, _), count in zip(queries, counts)]
    json.dump(doc, out, indent=2)
    out.write("\n")


COUNT_WRITERS = {"table": _write_count_table, "csv": _count_rows(csv.excel),
                 "tsv": _count_rows(csv.excel_tab), "json": _write_count_json}
