"""``kelbrac substructure DB QUERY``: the molecules of DB that contain a query, in row order.

QUERY is a SMARTS (or SMILES) or a file of queries (``-``: standard input): lines
``QUERY[ ID]`` (blank lines and ``#`` comments skipped), CSV/TSV with a header line, or SDF
records.  The output formats are those of ``search``, without scores: table and CSV/TSV rows
hold rank and id (and SMILES with ``--smiles``).  Every query of a file keeps its place: one
that does not parse is shown with the status "unparsable", one without hits has a row of status
"no hits" in CSV and TSV.  How many candidates the screen passed and how many were checked goes
with each query (table: its header line; JSON: ``candidates``, ``checked``; CSV/TSV: standard
error with ``-v``).
"""

from __future__ import annotations

import csv
import json
import os
import sys
import time
from typing import Any, List, Optional, Sequence, Tuple

from ..results import STATUS_NO_HITS, STATUS_OK, STATUS_UNPARSABLE
from .arguments import (SEARCH_MODE_HELP, CommandError, add_command, add_input_flags, add_mode_flag,
                        add_output_flags, add_scheduler_flag, hit_limit, native_output, require_database,
                        warn)


def add_parser(sub) -> None:
    p = add_command(
        sub, "substructure", run,
        help="molecules that contain a substructure (SMARTS)",
        description="List the molecules of DB (built with --fp-type pattern) that contain QUERY, "
                    "in the order they are stored. The pattern fingerprints screen the molecules "
                    "through the popcount bins and clusters, then RDKit matches the query against "
                    "the stored SMILES of the candidates, on every core.")
    p.add_argument("query", metavar="QUERY_OR_FILE",
                   help="a SMARTS (text that is no SMARTS is read as SMILES), or a file of queries "
                        "('-': standard input): lines 'QUERY[ ID]', CSV/TSV or SDF records")
    p.add_argument("-n", "--limit", type=hit_limit, default=100,
                   help="at most this many hits per query, 0 for all (default: %(default)s)")
    p.add_argument("--timeout", type=float, default=None, metavar="SECONDS",
                   help="stop checking a query's candidates after this many seconds (the hits "
                        "found so far are shown, marked as timed out)")
    p.add_argument("-s", "--smiles", action="store_true", help="add the hits' SMILES")
    p.add_argument("--format", choices=("table", "csv", "tsv", "json"), default="table",
                   help="output format (default: %(default)s)")
    add_input_flags(p, "a query file", "the query ID", "from its name, else lines 'QUERY[ ID]'; "
                    "standard input: sniffed")
    add_mode_flag(p, SEARCH_MODE_HELP)
    add_scheduler_flag(p, "holding the shards of a sharded database")
    add_output_flags(p, verbose_help="print the time, candidates and checked molecules of each "
                                      "query (on standard error)")


def _read_queries(args) -> List[Tuple[Optional[str], Any, str]]:
    """[(id or None, query, where)] of a query file, in order: the text of a line or a CSV/TSV
    row, the molecule of an SDF record (``None`` when it does not parse)."""
    from ..readers import STDIN, format_from_name, iter_records, parse_record

    fmt = args.input_format
    if fmt is None and args.query != STDIN:
        fmt = format_from_name(args.query) or "smi"  # any other name: lines 'QUERY[ ID]'
    queries = []
    try:
        for rec in iter_records(args.query, fmt, args.id_field, args.smiles_column, args.id_column):
            query = parse_record(rec) if rec.is_sdf else rec.text
            queries.append((rec.id or None, query, rec.where()))
    except (UnicodeDecodeError, OSError, ValueError) as exc:
        raise CommandError(f"cannot read query file {args.query!r}: {exc}") from None
    if not queries:
        raise CommandError(f"no query in {args.query!r}")
    return queries


def run(args) -> int:
    from rdkit import RDLogger

    from ..database import open_database

    RDLogger.DisableLog("rdApp.*")
    require_database(args.db, args.query)
    if args.timeout is not None and not args.timeout > 0:
        raise CommandError(f"--timeout must be a positive number of seconds, got {args.timeout:g}")
    from_file = args.query == "-" or os.path.isfile(args.query)
    queries = _read_queries(args) if from_file else [(None, args.query, "")]
    limit = args.limit or None
    results = []
    t_open = time.perf_counter()
    with open_database(args.db, args.mode, scheduler=args.scheduler, keep_open=True,
                       native_output=native_output(args), allow_unclustered=True) as engine:
        open_seconds = time.perf_counter() - t_open
        # A query of a file that does not parse keeps its place, with the result None.
        for qid, query, where in queries:
            if query is None:
                warn(f"{where}: cannot parse query molecule, not searched")
                results.append(None)
                continue
            try:
                results.append(engine.substructure(query, max_hits=limit, timeout=args.timeout))
            except ValueError as exc:
                if not from_file:
                    raise
                warn(f"{where}: {exc}, not searched")
                results.append(None)
    if all(r is None for r in results):
        raise CommandError(f"no usable query in {args.query!r} ({len(results)} skipped)")
    labels = [(qid, _query_text(query, r)) for (qid, query, _), r in zip(queries, results)]
    _WRITERS[args.format](sys.stdout, labels, results, args.smiles)
    if not args.quiet:
        for n, r in enumerate(results, 1):
            if r is not None and r.timed_out:
                print(f"kelbrac: note: query {n} timed out after {args.timeout:g} s: {r.checked:,} "
                      f"of {r.candidates:,} candidates checked, the hits found so far are shown",
                      file=sys.stderr)
        cut = sum(r is not None and r.truncated for r in results)
        if cut and args.format in ("csv", "tsv"):
            print(f"kelbrac: note: the limit of {limit} hits cut the list of {cut} of {len(results)} "
                  "queries; -n 0 shows all", file=sys.stderr)
    if args.verbose:
        print(f"kelbrac: database opened in {open_seconds:.2f} s ({args.mode} mode)", file=sys.stderr)
        for n, r in enumerate(results, 1):
            if r is None:
                continue
            print(f"kelbrac: query {n}: {r.seconds * 1e3:.4g} ms (screen {r.screen_seconds * 1e3:.3g} ms); "
                  f"{r.candidates:,} candidates, {r.checked:,} checked, {len(r.ids):,} hits",
                  file=sys.stderr)
    return 0


def _query_text(query: Any, result) -> str:
    """How a query is shown: the text the search reports, else (not searched) the text read;
    an SDF record that did not parse shows nothing."""
    if result is not None:
        return result.query
    return query if isinstance(query, str) else ""


def _status(r) -> str:
    """The table's status of a query: its counts, or "unparsable"."""
    if r is None:
        return STATUS_UNPARSABLE
    text = f"{len(r.ids)} hit{'s' if len(r.ids) != 1 else ''}; {r.candidates} candidates, {r.checked} checked"
    if r.truncated:
        text += "; cut by the limit: -n 0 shows all"
    if r.timed_out:
        text += "; timed out"
    return text


def _row_status(r) -> str:
    if r is None:
        return STATUS_UNPARSABLE
    return STATUS_OK if r.ids else STATUS_NO_HITS


def _write_table(out, labels: Sequence[Tuple[Optional[str], str]], results, with_smiles: bool) -> None:
    found = [r for r in results if r is not None]
    rank_width = max(4, len(str(max((len(r.ids) for r in found), default=0))))
    id_width = max([2] + [len(i) for r in found for i in r.ids])
    for n, ((qid, text), r) in enumerate(zip(labels, results), 1):
        if n > 1:
            out.write("\n")
        label = f"query {n}" + (f" ({qid})" if qid else "")
        out.write(f"# {label}: {text}  [{_status(r)}]\n")
        if r is None or not r.ids:
            continue
        out.write(f"{'rank':>{rank_width}}  {'id':<{id_width}}" + ("  smiles" if with_smiles else "") + "\n")
        for rank, (mol_id, smiles) in enumerate(r.hits, 1):
            line = f"{rank:>{rank_width}}  {mol_id:<{id_width}}"
            out.write((line + f"  {smiles}" if with_smiles else line.rstrip()) + "\n")


def _write_rows(out, labels, results, with_smiles: bool, dialect) -> None:
    # The status column comes last, as in the output of search.
    w = csv.writer(out, dialect=dialect, lineterminator="\n")
    w.writerow(["query_index", "query_id", "query", "rank", "id"] + (["smiles"] if with_smiles else [])
               + ["status"])
    for n, ((qid, text), r) in enumerate(zip(labels, results), 1):
        head = [n, qid or "", text]
        if r is None or not r.ids:
            w.writerow(head + [""] * (3 if with_smiles else 2) + [_row_status(r)])
            continue
        for rank, (mol_id, smiles) in enumerate(r.hits, 1):
            w.writerow(head + [rank, mol_id] + ([smiles] if with_smiles else []) + [STATUS_OK])


def _write_json(out, labels, results, with_smiles: bool) -> None:
    doc = []
    for (qid, text), r in zip(labels, results):
        item = {"query": text, "query_id": qid, "status": _row_status(r)}
        if r is None:
            item.update(hits=[], truncated=False, timed_out=False, candidates=None, checked=None)
        else:
            hits = [{"id": i, "smiles": s} if with_smiles else {"id": i} for i, s in r.hits]
            item.update(hits=hits, truncated=r.truncated, timed_out=r.timed_out, candidates=r.candidates,
                        checked=r.checked)
        doc.append(item)
    json.dump(doc, out, indent=2)
    out.write("\n")


_WRITERS = {
    "table": _write_table,
    "csv": lambda out, labels, results, s: _write_rows(out, labels, results, s, csv.excel),
    "tsv": lambda out, labels, results, s: _write_rows(out, labels, results, s, csv.excel_tab),
    "json": _write_json,
}
