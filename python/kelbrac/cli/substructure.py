"""``kelbrac substructure DB QUERY``: the molecules of DB that contain a query, in row order.

QUERY is a SMARTS (or SMILES) or a file of queries: SDF records, or lines ``QUERY[ ID]``
(blank lines and ``#`` comments skipped).  The output formats are those of ``search``, without
scores: table and CSV/TSV rows hold rank and id (and SMILES with ``--smiles``).  How many candidates the screen passed and how many were
checked goes with each query (table: its header line; JSON: ``candidates``, ``checked``;
CSV/TSV: standard error with ``-v``).
"""

from __future__ import annotations

import csv
import json
import os
import sys
import time
from typing import Any, List, Optional, Sequence, Tuple

from .arguments import (SEARCH_MODE_HELP, CommandError, add_command, add_mode_flag, add_output_flags,
                        add_scheduler_flag, hit_limit, native_output, require_database, warn)

_SDF_ENDINGS = (".sdf", ".sd", ".sdf.gz", ".sd.gz")


def add_parser(sub) -> None:
    p = add_command(
        sub, "substructure", run,
        help="molecules that contain a substructure (SMARTS)",
        description="List the molecules of DB (built with --fp-type pattern) that contain QUERY, "
                    "in the order they are stored. The pattern fingerprints screen the molecules "
                    "through the popcount bins and clusters, then RDKit matches the query against "
                    "the stored SMILES of the candidates, on every core.")
    p.add_argument("query", metavar="QUERY_OR_FILE",
                   help="a SMARTS (text that is no SMARTS is read as SMILES), or a file of queries: "
                        "lines 'QUERY[ ID]' or SDF records")
    p.add_argument("-n", "--limit", type=hit_limit, default=100,
                   help="at most this many hits per query, 0 for all (default: %(default)s)")
    p.add_argument("--timeout", type=float, default=None, metavar="SECONDS",
                   help="stop checking a query's candidates after this many seconds (the hits "
                        "found so far are shown, marked as timed out)")
    p.add_argument("-s", "--smiles", action="store_true", help="add the hits' SMILES")
    p.add_argument("--format", choices=("table", "csv", "tsv", "json"), default="table",
                   help="output format (default: %(default)s)")
    add_mode_flag(p, SEARCH_MODE_HELP)
    add_scheduler_flag(p, "holding the shards of a sharded database")
    add_output_flags(p, verbose_help="print the time, candidates and checked molecules of each "
                                      "query (on standard error)")


def _read_queries(path: str) -> List[Tuple[Optional[str], Any]]:
    """[(id or None, query)] of a query file; SDF records become molecules."""
    if path.lower().endswith(_SDF_ENDINGS):
        from ..readers import iter_records, parse_record

        queries = []
        for rec in iter_records(path, "sdf", None):
            mol = parse_record(rec)
            if mol is None:
                warn(f"{rec.where()}: cannot parse query molecule, skipped")
                continue
            queries.append((rec.id or None, mol))
    else:
        import gzip

        opener = gzip.open if path.endswith(".gz") else open
        queries = []
        try:
            with opener(path, "rt", encoding="utf-8-sig") as fh:
                for line in fh:
                    parts = line.strip().split(None, 1)
                    if not parts or parts[0].startswith("#"):
                        continue
                    queries.append((parts[1].strip() if len(parts) > 1 else None, parts[0]))
        except (UnicodeDecodeError, OSError) as exc:
            raise CommandError(f"cannot read query file {path!r}: {exc}") from None
    if not queries:
        raise CommandError(f"no query in {path!r}")
    return queries


def run(args) -> int:
    from rdkit import RDLogger

    from ..database import open_database

    RDLogger.DisableLog("rdApp.*")
    require_database(args.db, args.query)
    if args.timeout is not None and not args.timeout > 0:
        raise CommandError(f"--timeout must be a positive number of seconds, got {args.timeout:g}")
    if os.path.isfile(args.query):
        queries = _read_queries(args.query)
    else:
        queries = [(None, args.query)]
    limit = args.limit or None
    results = []
    t_open = time.perf_counter()
    with open_database(args.db, args.mode, scheduler=args.scheduler, keep_open=True,
                       native_output=native_output(args), allow_unclustered=True) as engine:
        open_seconds = time.perf_counter() - t_open
        for n, (qid, query) in enumerate(queries, 1):
            try:
                results.append(engine.substructure(query, max_hits=limit, timeout=args.timeout))
            except ValueError as exc:
                if len(queries) == 1:
                    raise
                raise CommandError(f"query {n}{f' ({qid})' if qid else ''}: {exc}") from None
    ids = [q[0] for q in queries]
    _WRITERS[args.format](sys.stdout, ids, results, args.smiles)
    if not args.quiet:
        for n, r in enumerate(results, 1):
            if r.timed_out:
                print(f"kelbrac: note: query {n} timed out after {args.timeout:g} s: {r.checked:,} "
                      f"of {r.candidates:,} candidates checked, the hits found so far are shown",
                      file=sys.stderr)
        cut = sum(r.truncated for r in results)
        if cut and args.format in ("csv", "tsv"):
            print(f"kelbrac: note: the limit of {limit} hits cut the list of {cut} of {len(results)} "
                  "queries; -n 0 shows all", file=sys.stderr)
    if args.verbose:
        print(f"kelbrac: database opened in {open_seconds:.2f} s ({args.mode} mode)", file=sys.stderr)
        for n, r in enumerate(results, 1):
            print(f"kelbrac: query {n}: {r.seconds * 1e3:.4g} ms (screen {r.screen_seconds * 1e3:.3g} ms); "
                  f"{r.candidates:,} candidates, {r.checked:,} checked, {len(r.ids):,} hits",
                  file=sys.stderr)
    return 0


def _status(r) -> str:
    text = f"{len(r.ids)} hit{'s' if len(r.ids) != 1 else ''}; {r.candidates} candidates, {r.checked} checked"
    if r.truncated:
        text += "; cut by the limit: -n 0 shows all"
    if r.timed_out:
        text += "; timed out"
    return text


def _write_table(out, ids: Sequence[Optional[str]], results, with_smiles: bool) -> None:
    rank_width = max(4, len(str(max((len(r.ids) for r in results), default=0))))
    id_width = max([2] + [len(i) for r in results for i in r.ids])
    for n, (qid, r) in enumerate(zip(ids, results), 1):
        if n > 1:
            out.write("\n")
        label = f"query {n}" + (f" ({qid})" if qid else "")
        out.write(f"# {label}: {r.query}  [{_status(r)}]\n")
        if not r.ids:
            continue
        out.write(f"{'rank':>{rank_width}}  {'id':<{id_width}}" + ("  smiles" if with_smiles else "") + "\n")
        for rank, (mol_id, smiles) in enumerate(r.hits, 1):
            line = f"{rank:>{rank_width}}  {mol_id:<{id_width}}"
            out.write((line + f"  {smiles}" if with_smiles else line.rstrip()) + "\n")


def _write_rows(out, ids, results, with_smiles: bool, dialect) -> None:
    w = csv.writer(out, dialect=dialect, lineterminator="\n")
    w.writerow(["query_index", "query_id", "query", "rank", "id"] + (["smiles"] if with_smiles else []))
    for n, (qid, r) in enumerate(zip(ids, results), 1):
        for rank, (mol_id, smiles) in enumerate(r.hits, 1):
            w.writerow([n, qid or "", r.query, rank, mol_id] + ([smiles] if with_smiles else []))


def _write_json(out, ids, results, with_smiles: bool) -> None:
    doc = []
    for qid, r in zip(ids, results):
        hits = [{"id": i, "smiles": s} if with_smiles else {"id": i} for i, s in r.hits]
        doc.append({"query": r.query, "query_id": qid, "hits": hits, "truncated": r.truncated,
                    "timed_out": r.timed_out, "candidates": r.candidates, "checked": r.checked})
    json.dump(doc, out, indent=2)
    out.write("\n")


_WRITERS = {
    "table": _write_table,
    "csv": lambda out, ids, results, s: _write_rows(out, ids, results, s, csv.excel),
    "tsv": lambda out, ids, results, s: _write_rows(out, ids, results, s, csv.excel_tab),
    "json": _write_json,
}
