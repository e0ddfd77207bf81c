"""The ``kelbrac`` command line.

Commands: ``build``, ``search``, ``info``, ``update``, ``recluster``, ``serve``,
``neighbours``, ``cluster``, ``substructure``
(``kelbrac COMMAND --help`` describes each).  Exit status: 0 on success,
1 on a runtime error (message on standard error as ``kelbrac: error: ...``),
2 on a usage error.

Standard output carries only results; progress bars (when standard error is a
terminal), warnings and errors go to standard error.  The native module's own
progress lines are discarded, or sent to standard error with ``--verbose``.
SIGTERM and SIGHUP stop a command like Ctrl-C does (exit status 128 + signal
number), so a build leaves no temporary file behind.
"""

from __future__ import annotations

import argparse
import contextlib
import csv
import functools
import json
import os
import shutil
import signal
import sys
import threading
import time
from typing import Any, Dict, List, Optional, Sequence, Tuple

from . import __version__
from ._defaults import DEFAULT_CLUSTER_THRESHOLD, DEFAULT_SEARCH_LIMIT, DEFAULT_SEARCH_THRESHOLD
from .neighbours_command import add_neighbour_commands
from .output_file import output_file
from .service.command import add_serve_command
from .substructure_command import add_substructure_command

PROG = "kelbrac"
FP_TYPE_NAMES = ("morgan", "featmorgan", "rdkit", "atompair", "torsion", "maccs", "pattern")


class CommandError(Exception):
    """A failure to report as ``kelbrac: error: ...`` with exit status 1."""


class _Stopped(Exception):
    """Raised by SIGTERM or SIGHUP in the main thread, so that clean-up runs as for Ctrl-C."""

    def __init__(self, signum: int):
        super().__init__(signal.Signals(signum).name)
        self.signum = signum


# --------------------------------------------------------------------------------------------
# helpers
# --------------------------------------------------------------------------------------------
def _warn(msg: str) -> None:
    print(f"{PROG}: warning: {msg}", file=sys.stderr, flush=True)


def _threshold(text: str) -> float:
    try:
        v = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not 0.0 <= v <= 1.0:
        raise argparse.ArgumentTypeError(f"must be between 0 and 1: {text}")
    return v


def _int_at_least(minimum: int, note: str = ""):
    """An argparse type: an integer of at least ``minimum``."""

    def parse(text: str) -> int:
        try:
            v = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not an integer: {text!r}") from None
        if v < minimum:
            raise argparse.ArgumentTypeError(f"must be at least {minimum}{note}: {text}")
        return v

    return parse


_positive_int = _int_at_least(1)


def _weight(text: str) -> float:
    try:
        v = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not 0.0 <= v <= 1e6:
        raise argparse.ArgumentTypeError(f"must be a number >= 0: {text}")
    return v
_hit_limit = _int_at_least(0, " (0: all hits)")


def _key_value(text: str) -> Tuple[str, str]:
    key, sep, value = text.partition("=")
    if not sep or not key.strip():
        raise argparse.ArgumentTypeError(f"expected KEY=VALUE, got {text!r}")
    return key.strip().replace("-", "_"), value.strip()


def _progress(args) -> bool:
    if args.quiet:
        return False
    try:
        return sys.stderr.isatty()
    except (AttributeError, ValueError):
        return False


def _native(args) -> str:
    return "stderr" if getattr(args, "verbose", False) else "silent"


def _human_size(n: int) -> str:
    size = float(n)
    for unit in ("B", "KiB", "MiB", "GiB"):
        if size < 1024 or unit == "GiB":
            return f"{size:.0f} {unit}" if unit == "B" else f"{size:.1f} {unit}"
        size /= 1024
    return f"{n} B"  # pragma: no cover


def _is_sharded(db: str) -> bool:
    from .sharded.manifest import is_sharded

    return is_sharded(db)


def _shards_note(args) -> str:
    return "" if args.shards is None else f" ({args.shards} shards)"


def _add_scheduler_flag(p: argparse.ArgumentParser, what: str) -> None:
    p.add_argument("--scheduler", metavar="ADDRESS", default=None,
                   help=f"address of a running Dask scheduler (e.g. tcp://host:8786) {what}")


def _report_problems(summary, verbose: bool) -> None:
    text = summary.problems_text()
    for line in text.splitlines():
        _warn(line)
    if text and verbose:
        for example in summary.examples:
            print(f"  {example}", file=sys.stderr)
    elif text:
        print("  (run with --verbose to see examples)", file=sys.stderr)


# --------------------------------------------------------------------------------------------
# build / update / recluster
# --------------------------------------------------------------------------------------------
def cmd_build(args) -> int:
    if args.shards is not None:
        from .sharded import build_sharded_database

        build = functools.partial(build_sharded_database, shards=args.shards,
                                  scheduler=args.scheduler)
    elif args.scheduler is not None:
        raise CommandError("--scheduler applies to a sharded build (--shards N)")
    else:
        from .build import build_database as build
    options: Dict[str, Any] = dict(args.fp_option or [])
    if args.radius is not None:
        if args.fp_type not in ("morgan", "featmorgan"):
            raise CommandError(f"--radius applies to Morgan fingerprints, not {args.fp_type!r}")
        options["radius"] = args.radius
    try:
        summary = build(
            args.sources,
            args.db,
            fp_type=args.fp_type,
            fp_size=args.fp_size,
            fp_options=options,
            mol_id_max_chars=args.max_id_chars,
            cluster_threshold=args.threshold,
            cluster_mode=args.mode,
            cluster_parallel=args.parallel,
            batch_size=args.batch_size,
            progress=_progress(args),
            workers=args.workers,
            fmt=args.input_format,
            id_field=args.id_field,
            overwrite=args.force,
            native_output=_native(args),
            allow_empty=False,
        )
    except FileExistsError:
        if args.shards is not None and not _is_sharded(args.db):
            raise  # its message says what is in the way
        what = "database file" if args.shards is None else "sharded database"
        raise CommandError(f"{what} already exists: {args.db!r} "
                           "(use -f/--force to overwrite it)") from None
    _report_problems(summary, args.verbose)
    if not args.quiet:
        print(
            f"built {args.db}{_shards_note(args)}: {summary.molecules} molecules from "
            f"{summary.read} records "
            f"({summary.skipped} skipped), IDs up to {summary.mol_id_max_chars} characters, "
            f"clustering threshold {summary.cluster_threshold:g}, "
            f"{summary.seconds:.1f} s (clustering {summary.clustering_seconds:.1f} s)"
        )
    return 0


def cmd_update(args) -> int:
    extra: Dict[str, Any] = {"workers": args.workers}
    if _is_sharded(args.db):
        from .sharded import update_sharded_database as update

        extra = {"scheduler": args.scheduler, "workers": None if args.scheduler else args.workers}
    elif args.scheduler is not None:
        raise CommandError("--scheduler applies to a sharded database")
    else:
        from .build import update_database as update
    summary = update(
        args.db,
        args.sources,
        batch_size=args.batch_size,
        progress=_progress(args),
        **extra,
        fmt=args.input_format,
        id_field=args.id_field,
        cluster_mode=args.mode,
        native_output=_native(args),
    )
    _report_problems(summary, args.verbose)
    if not args.quiet:
        print(
            f"updated {args.db}: {summary.replaced} replaced, {summary.appended} appended, "
            f"{summary.skipped} skipped; {summary.molecules} molecules, {summary.seconds:.1f} s"
        )
    return 0


def cmd_recluster(args) -> int:
    from .build import recluster_database

    seconds = recluster_database(args.db, args.threshold, cluster_mode=args.mode,
                                 native_output=_native(args))
    if not args.quiet:
        print(f"reclustered {args.db} with threshold {args.threshold:g} in {seconds:.1f} s")
    return 0


def cmd_compact(args) -> int:
    from .compact import compact_database

    before, after = compact_database(args.db)
    if not args.quiet:
        print(f"compacted {args.db}: {_human_size(before)} -> {_human_size(after)}")
    return 0


# --------------------------------------------------------------------------------------------
# info
# --------------------------------------------------------------------------------------------
def cmd_info(args) -> int:
    from .info import database_info

    if _is_sharded(args.db):
        return _info_sharded(args)
    info = database_info(args.db, bins=True)
    out = sys.stdout
    if args.format == "json":
        if args.brief:
            info = {k: v for k, v in info.items() if k != "bins"}
        info["info"] = _json_or_text(info["info"])
        json.dump(info, out, indent=2)
        out.write("\n")
        return 0
    mols = info["molecules"]
    clusters = info["num_clusters"]
    rows = [
        ("database", f"{info['path']} ({_human_size(info['file_size'])})"),
        ("molecules", str(mols)),
        ("fingerprint", info["fingerprint"]),
        ("fp bits", str(info["fp_bits"])),
        ("max ID length", f"{info['mol_id_max_chars']} characters"),
        ("clustering", f"threshold {info['cluster_threshold']:g}: {clusters} clusters in "
                       f"{info['num_bins']} popcount bins"
                       + (f", {mols / clusters:.1f} molecules per cluster" if clusters else "")),
    ]
    if info["unclustered"]:
        where = ", ".join(str(p) for p in info["unclustered_bins"])
        rows.append(("not clustered", f"{info['unclustered']} molecules in popcount bins {where} (not searchable; "
                                      f"run 'kelbrac recluster')"))
    if isinstance(info["fp_params"], dict):
        params = json.dumps(info["fp_params"])
    else:
        params = repr(info["fp_params"])
    rows.append(("fp parameters", params))
    if info["info"]:
        rows.append(("info", info["info"]))
    for key, value in rows:
        out.write(f"{key + ':':<16}{value}\n")
    if info["bins"] and not args.brief:
        out.write("popcount bins:\n")
        _write_bins(out, info["bins"])
    return 0


def _info_sharded(args) -> int:
    """Info of a sharded database: the whole, then one line per shard (and, with
    --scheduler, the workers holding it open)."""
    from .sharded import dask_client, sharded_info

    if args.scheduler is None:
        info = sharded_info(args.db)
    else:
        with dask_client(args.scheduler) as client:
            info = sharded_info(args.db, client=client)
    out = sys.stdout
    if args.format == "json":
        json.dump(info, out, indent=2)
        out.write("\n")
        return 0
    rows = [
        ("database", f"{info['path']} (sharded, {len(info['shards'])} shards, "
                     f"{_human_size(info['file_size'])})"),
        ("molecules", str(info["molecules"])),
        ("fingerprint", info["fingerprint"]),
        ("fp bits", str(info["fp_bits"])),
        ("max ID length", f"{info['mol_id_max_chars']} characters"),
        ("clustering", f"threshold {info['cluster_threshold']:g}"),
        ("routing", f"{info['routing']['hash']} hash of the ID modulo {info['routing']['shards']}"),
    ]
    for key, value in rows:
        out.write(f"{key + ':':<16}{value}\n")
    out.write("shards:\n")
    for shard in info["shards"]:
        held = f"  {', '.join(shard['workers']) or 'no worker'}" if "workers" in shard else ""
        out.write(f"  {shard['file']}  {shard['molecules']:>10} molecules  "
                  f"{_human_size(shard['size']):>10}{held}\n")
    return 0


def _json_or_text(text: str) -> Any:
    """The stored info text as a JSON value when it is a JSON object or list (build writes
    one), so that JSON output does not nest JSON inside a string."""
    try:
        value = json.loads(text)
    except (TypeError, ValueError):
        return text
    return value if isinstance(value, (dict, list)) else text


def _write_bins(out, bins: List[Dict[str, int]], columns: int = 3) -> None:
    cell = "{:>8} {:>9} {:>8}"
    header = cell.format("popcount", "molecules", "clusters")
    per_col = (len(bins) + columns - 1) // columns
    cols = [bins[i * per_col:(i + 1) * per_col] for i in range(columns)]
    cols = [c for c in cols if c]
    out.write("   ".join([header] * len(cols)).rstrip() + "\n")
    for r in range(per_col):
        cells = []
        for c in cols:
            if r < len(c):
                b = c[r]
                cells.append(cell.format(b["popcount"], b["molecules"], b["clusters"]))
        out.write("   ".join(cells).rstrip() + "\n")


# --------------------------------------------------------------------------------------------
# search
# --------------------------------------------------------------------------------------------
def _require_database(db: str, query: str) -> None:
    """Check DB before anything reads QUERY, so that swapped arguments give one clear line."""
    import h5py

    if (os.path.isfile(db) and h5py.is_hdf5(db)) or _is_sharded(db):
        return
    hint = ""
    if os.path.isfile(query) and h5py.is_hdf5(query):
        hint = f"; {query!r} is an HDF5 file: the database comes first (kelbrac search DB QUERY)"
    if os.path.isdir(db):
        raise CommandError(f"database path is a directory: {db!r}{hint}")
    if not os.path.exists(db):
        raise CommandError(f"database file not found: {db!r}{hint}")
    raise CommandError(f"{db!r} is not a kelbrac database (not an HDF5 file){hint}")


def _names_a_file(query: str) -> bool:
    """Whether a query that names no existing file was meant as a file name: it has a
    molecule-file ending, or a path separator and is no SMILES (stereo bonds use '/')."""
    from rdkit import Chem

    from .readers import format_from_name

    if format_from_name(query) is not None:
        return True
    return os.sep in query and Chem.MolFromSmiles(query) is None


def _read_id_file(path: str) -> List[str]:
    """The ids of an id file: one per line, blank lines and '#' comments skipped."""
    try:
        with open(path, encoding="utf-8") as fh:
            ids = [line.strip() for line in fh]
    except FileNotFoundError:
        raise CommandError(f"id file not found: {path!r}") from None
    except UnicodeDecodeError:
        raise CommandError(f"id file {path!r} is not UTF-8 text") from None
    ids = [i for i in ids if i and not i.startswith("#")]
    if not ids:
        raise CommandError(f"no id in {path!r}")
    return ids


def _check_search_options(args) -> None:
    """The combinations of search options that mean nothing: usage errors, before any work."""
    fail = args.search_parser.error  # exits with status 2 and the usage
    args.limit_given = args.limit is not None
    given = sum(x is not None for x in (args.query, args.ids, args.id_file))
    if given != 1:
        fail("give exactly one of QUERY_OR_FILE, --id or --id-file")
    if args.count and args.k is not None:
        fail("--count counts every molecule reaching the threshold; it takes no -k")
    if args.k is not None and args.limit_given:
        fail("-k K returns the K nearest molecules; it takes no -n/--limit")
    if (args.alpha is None) != (args.beta is None) or (args.alpha is not None and args.metric != "tversky"):
        fail("--alpha and --beta go together, with --metric tversky")
    if args.metric == "tversky" and args.alpha is None:
        fail("--metric tversky needs its weights --alpha and --beta")


def _read_queries(args) -> List[Tuple[Optional[str], str, Any]]:
    """[(query id or None, display SMILES, query)], from a SMILES or a query file; queries
    by stored id carry the id itself (their fingerprint is read by the engine)."""
    if args.query is None:
        ids = args.ids if args.ids is not None else _read_id_file(args.id_file)
        return [(i, i, _StoredId(i)) for i in ids]
    if args.query == "-":
        path = _stdin_as_file(args.input_format)
        try:
            return _read_query_records(args, path, "standard input")
        finally:
            os.unlink(path)
    if not os.path.exists(args.query):
        if _names_a_file(args.query):
            raise CommandError(f"query file not found: {args.query!r}")
        # A single SMILES (or bit string) on the command line.
        return [(None, args.query, args.query)]
    return _read_query_records(args, args.query, repr(args.query))


def _stdin_as_file(fmt: Optional[str]) -> str:
    """Standard input copied to a temporary file of the query format (default SMILES), which
    the readers take like any other file (they detect its encoding and compression)."""
    import tempfile

    fd, path = tempfile.mkstemp(prefix=".kelbrac-stdin-", suffix=".sdf" if fmt == "sdf" else ".smi")
    with os.fdopen(fd, "wb") as out:
        shutil.copyfileobj(sys.stdin.buffer, out)
    return path


def _read_query_records(args, path: str, name: str) -> List[Tuple[Optional[str], str, Any]]:
    from rdkit import Chem

    from .readers import iter_records, parse_record

    queries = []
    bad = 0
    for rec in iter_records(path, args.input_format, args.id_field):
        if rec.too_long:
            bad += 1
            _warn(f"{rec.where()}: query SMILES of {len(rec.text)} characters is too long, skipped")
            continue
        mol = parse_record(rec)
        if mol is None:
            bad += 1
            _warn(f"{rec.where()}: cannot parse query molecule "
                  f"{rec.text[:60] if not rec.is_sdf else '(mol block)'!r}, skipped")
            continue
        text = Chem.MolToSmiles(mol) if rec.is_sdf else rec.text
        queries.append((rec.id or None, text, mol))
    if not queries:
        raise CommandError(f"no usable query molecule in {name}"
                           + (f" ({bad} skipped)" if bad else ""))
    return queries


class _StoredId(str):
    """A query given by the id of a stored molecule."""


def cmd_search(args) -> int:
    from rdkit import RDLogger

    RDLogger.DisableLog("rdApp.*")
    _check_search_options(args)
    _require_database(args.db, args.query or "")
    queries = _read_queries(args)
    metric = {"metric": args.metric, "alpha": args.alpha, "beta": args.beta}
    if args.threshold is None:
        # With -k the nearest molecules are wanted, however far: no threshold unless given.
        args.threshold = 0.0 if args.k is not None else DEFAULT_SEARCH_THRESHOLD
    if _is_sharded(args.db):
        from .sharded import ShardedSearchEngine

        # On a running cluster the shards stay open for the next command.
        open_engine = functools.partial(ShardedSearchEngine, scheduler=args.scheduler,
                                        keep_open=True)
    elif args.scheduler is not None:
        raise CommandError("--scheduler applies to a sharded database")
    else:
        from .search import FPSearchEngine

        # A partly clustered file is searched all the same: the engine warns on standard error.
        open_engine = functools.partial(FPSearchEngine, allow_unclustered=True)
    limit = 10 if args.limit is None else (args.limit or None)
    # One hit more than the limit tells whether the limit cut the list.
    wanted = None if limit is None else limit + 1
    t_open = time.perf_counter()
    with open_engine(args.db, args.mode, native_output=_native(args)) as engine:
        open_seconds = time.perf_counter() - t_open
        bits = []
        for i, (qid, _, query) in enumerate(queries):
            if isinstance(query, _StoredId):
                try:
                    bits.append(engine.stored_fingerprint(query))
                except KeyError as exc:
                    raise CommandError(exc.args[0]) from None
                queries[i] = (qid, engine.get_smiles(query) or query, query)
            else:
                bits.append(engine.query_bits(query))
        t_search = time.perf_counter()
        if args.count:
            counts = [engine.count(b, args.threshold, **metric) for b in bits]
            seconds = time.perf_counter() - t_search
            _COUNT_WRITERS[args.format](sys.stdout, queries, counts)
            if args.verbose:
                _report_search(args, bits, seconds, open_seconds, engine.num_mols)
            return 0
        if args.k is not None:
            limit = wanted = args.k
            if len(bits) == 1:
                results = [engine.top_k(bits[0], args.k, args.threshold, **metric)]
            else:
                results = engine.batch_top_k(bits, args.k, args.threshold, **metric)
        elif len(bits) == 1:
            results = [engine.search(bits[0], args.threshold, wanted, **metric)]
        else:
            results = engine.batch_search(bits, args.threshold, wanted, **metric)
        seconds = time.perf_counter() - t_search
        # -k asks for k hits: a list of k is complete, not cut.
        cut = [args.k is None and limit is not None and len(hits) > limit for hits in results]
        results = [hits[:limit] for hits in results]
        if args.smiles:
            results = [[(i, score, engine.get_smiles(i)) for i, score in hits] for hits in results]
        num_mols = engine.num_mols
    with output_file(args.output) as out:
        _WRITERS[args.format](out, queries, results, args.smiles, cut)
    if any(cut) and args.format in ("csv", "tsv") and not args.quiet:
        print(f"{PROG}: note: the limit of {limit} hits cut the list of {sum(cut)} of "
              f"{len(cut)} queries; -n 0 shows all", file=sys.stderr)
    if args.verbose:
        _report_search(args, bits, seconds, open_seconds, num_mols)
    return 0


def _report_search(args, bits: List[str], seconds: float, open_seconds: float,
                   num_mols: int) -> None:
    """Time of the search calls and the molecules they could score, on standard error.

    The engine does not count what it scores; the molecules of the popcount bins within
    reach of the threshold are what it could score (the cluster scan skips part of them).
    """
    from .info import clustered_per_bin
    from .search import molecules_in_reach

    n = len(bits)
    if args.k is not None or args.metric != "tanimoto" or _is_sharded(args.db):
        print(f"{PROG}: search of {n} quer{'y' if n == 1 else 'ies'}: {seconds * 1e3:.3g} ms "
              f"(database opened in {open_seconds:.2f} s, {args.mode} mode)", file=sys.stderr)
        return
    sizes = clustered_per_bin(args.db)
    reach = sum(molecules_in_reach(sizes, b.count("1"), args.threshold) for b in bits)
    n = len(bits)
    scope = (f"at most {reach:,} of {num_mols:,}" if n == 1 else
             f"at most {reach:,} over the {n} queries (database of {num_mols:,} molecules)")
    print(f"{PROG}: search of {n} quer{'y' if n == 1 else 'ies'}: {seconds * 1e3:.3g} ms "
          f"(database opened in {open_seconds:.2f} s, {args.mode} mode); molecules scored: "
          f"{scope}, those in the popcount bins within reach of threshold {args.threshold:g} "
          "(the cluster scan skips part of them)", file=sys.stderr)


def _write_table(out, queries, results, with_smiles: bool, cut: Sequence[bool] = ()) -> None:
    # Widths over all queries, so that ids, scores and SMILES line up in every block.
    rank_width = max(4, len(str(max((len(hits) for hits in results), default=0))))
    id_width = max([2] + [len(h[0]) for hits in results for h in hits])
    for n, ((qid, qtext, _), hits) in enumerate(zip(queries, results), 1):
        if n > 1:
            out.write("\n")
        label = f"query {n}" + (f" ({qid})" if qid else "")
        count = f"{len(hits)} hit{'s' if len(hits) != 1 else ''}"
        if n <= len(cut) and cut[n - 1]:
            count += ", cut by the limit: -n 0 shows all"
        out.write(f"# {label}: {qtext}  [{count}]\n")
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
    w = csv.writer(out, dialect=dialect, lineterminator="\n")
    w.writerow(["query_index", "query_id", "query", "rank", "id", "score"]
               + (["smiles"] if with_smiles else []))
    for n, ((qid, qtext, _), hits) in enumerate(zip(queries, results), 1):
        for rank, hit in enumerate(hits, 1):
            row = [n, qid or "", qtext, rank, hit[0], f"{hit[1]:.6f}"]
            if with_smiles:
                row.append(hit[2])
            w.writerow(row)


def _write_csv(out, queries, results, with_smiles: bool, cut: Sequence[bool] = ()) -> None:
    _write_rows(out, queries, results, with_smiles, csv.excel)


def _write_tsv(out, queries, results, with_smiles: bool, cut: Sequence[bool] = ()) -> None:
    _write_rows(out, queries, results, with_smiles, csv.excel_tab)


def _write_json(out, queries, results, with_smiles: bool, cut: Sequence[bool] = ()) -> None:
    doc = []
    for n, ((qid, qtext, _), hits) in enumerate(zip(queries, results)):
        items = []
        for hit in hits:
            item = {"id": hit[0], "score": round(float(hit[1]), 6)}
            if with_smiles:
                item["smiles"] = hit[2]
            items.append(item)
        doc.append({"query": qtext, "query_id": qid, "hits": items,
                    "truncated": bool(n < len(cut) and cut[n])})
    json.dump(doc, out, indent=2)
    out.write("\n")


_WRITERS = {"table": _write_table, "csv": _write_csv, "tsv": _write_tsv, "json": _write_json}


def _write_count_table(out, queries, counts: Sequence[int]) -> None:
    for n, ((qid, qtext, _), count) in enumerate(zip(queries, counts), 1):
        label = f"query {n}" + (f" ({qid})" if qid else "")
        out.write(f"# {label}: {qtext}  [{count} hit{'s' if count != 1 else ''}]\n")


def _count_rows(dialect):
    def write(out, queries, counts: Sequence[int]) -> None:
        w = csv.writer(out, dialect=dialect, lineterminator="\n")
        w.writerow(["query_index", "query_id", "query", "count"])
        for n, ((qid, qtext, _), count) in enumerate(zip(queries, counts), 1):
            w.writerow([n, qid or "", qtext, count])
    return write


def _write_count_json(out, queries, counts: Sequence[int]) -> None:
    doc = [{"query": qtext, "query_id": qid, "count": count}
           for (qid, qtext, _), count in zip(queries, counts)]
    json.dump(doc, out, indent=2)
    out.write("\n")


_COUNT_WRITERS = {"table": _write_count_table, "csv": _count_rows(csv.excel),
                  "tsv": _count_rows(csv.excel_tab), "json": _write_count_json}


# --------------------------------------------------------------------------------------------
# parser
# --------------------------------------------------------------------------------------------
def _add_output_flags(p: argparse.ArgumentParser, verbose_help: str = (
        "show examples of skipped records and the native module's progress lines (on "
        "standard error)")) -> None:
    p.add_argument("-q", "--quiet", action="store_true",
                   help="no progress bar and no summary line (warnings and errors still go to "
                        "standard error)")
    p.add_argument("-v", "--verbose", action="store_true", help=verbose_help)


_SEARCH_MODE_HELP = ("memory: load the whole database (fast); disk: read cluster members from the "
                     "file (less memory)")
_CLUSTER_MODE_HELP = "clustering mode (default: %(default)s)"


def _add_mode_flag(p: argparse.ArgumentParser, help: str) -> None:
    p.add_argument("--mode", choices=("memory", "disk"), default="memory", help=help)


def _add_command(sub, name: str, func, help: str, description: str,
                 db_help: Optional[str] = "database file") -> argparse.ArgumentParser:
    """Register the command ``name``, run as ``func(args)``; its first argument is the
    database DB, unless ``db_help`` is None."""
    p = sub.add_parser(name, help=help, description=description)
    if db_help is not None:
        p.add_argument("db", metavar="DB", help=db_help)
    p.set_defaults(func=func)
    return p


def _add_input_flags(p: argparse.ArgumentParser) -> None:
    p.add_argument("--input-format", choices=("smi", "sdf"), default=None,
                   help="format of the input files (default: from the file name: .smi/.smiles/"
                        ".txt[.gz] or .sdf[.gz])")
    p.add_argument("--id-field", metavar="NAME", default=None,
                   help="SDF data field holding the molecule ID (default: the record title)")
    p.add_argument("--batch-size", type=_positive_int, default=100000, metavar="N",
                   help="molecules written per batch (default: %(default)s)")
    p.add_argument("--workers", type=_positive_int, default=None, metavar="N",
                   help="processes computing fingerprints (default: 1 for small inputs, "
                        "else one per CPU, at most 8)")


def _add_loading_flags(p: argparse.ArgumentParser, scheduler_what: str) -> None:
    """The flags of a command that loads molecules into a database (build, update)."""
    _add_scheduler_flag(p, scheduler_what)
    _add_input_flags(p)
    _add_output_flags(p)


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Build fingerprint databases from SMILES/SDF files and search them by "
                    "Tanimoto similarity.",
        epilog="Run 'kelbrac COMMAND --help' for the options of a command.",
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    sub = parser.add_subparsers(dest="command", metavar="COMMAND")
    sub.required = True

    # build
    p = _add_command(
        sub, "build", cmd_build, help="build a database from SMILES/SDF files", db_help=None,
        description="Read molecules from SMILES (SMILES<TAB or space>ID per line) and/or SDF "
                    "files, plain or gzip-compressed, compute their fingerprints, store them "
                    "in the database file DB and cluster them. Molecules that fail to parse, "
                    "have an ID that is too long or repeated, or an empty fingerprint are "
                    "skipped and counted.")
    p.add_argument("sources", nargs="+", metavar="SOURCE", help="input file(s)")
    p.add_argument("db", metavar="DB", help="database file to create")
    p.add_argument("--fp-type", choices=FP_TYPE_NAMES, default="morgan",
                   help="fingerprint type (default: %(default)s)")
    p.add_argument("--radius", type=int, default=None,
                   help="Morgan radius (default: 2)")
    p.add_argument("--fp-size", type=int, default=None, metavar="BITS",
                   help="fingerprint size in bits, a multiple of 64 (default: 1024; pattern: 2048; "
                        "MACCS: always 192, i.e. 167 keys padded)")
    p.add_argument("--fp-option", type=_key_value, action="append", metavar="KEY=VALUE",
                   help="further fingerprint option, e.g. chirality=true, max_path=6, "
                        "max_distance=10 (repeatable)")
    p.add_argument("--threshold", type=_threshold, default=DEFAULT_CLUSTER_THRESHOLD,
                   help="inner clustering threshold (default: %(default)s)")
    _add_mode_flag(p, "clustering mode: memory (fast) or disk (for inputs larger than memory)")
    p.add_argument("--parallel", action="store_true",
                   help="parallel cluster search while clustering (large bins)")
    p.add_argument("--max-id-chars", type=int, default=None, metavar="N",
                   help="longest molecule ID to store (default: the longest ID of the input, "
                        "at least 15, at most 63); longer IDs are skipped")
    p.add_argument("-f", "--force", action="store_true", help="overwrite an existing DB")
    p.add_argument("--shards", type=_positive_int, default=None, metavar="N",
                   help="build a sharded database: DB is a folder of N database files, built in "
                        "parallel as Dask tasks (with --workers N local worker processes, "
                        "default one per core)")
    _add_loading_flags(p, "to build the shards on, instead of a local cluster")

    # search
    p = _add_command(
        sub, "search", cmd_search, help="search a database by similarity",
        description="Find the molecules of DB most similar to a query. QUERY is a SMILES, "
                    "a string of 0/1 of the database's fingerprint size, or the name of a "
                    "SMILES/SDF file with one query per molecule (unparsable lines are "
                    "reported and skipped).")
    p.add_argument("query", metavar="QUERY_OR_FILE", nargs="?", default=None,
                   help="query SMILES or query file ('-': a query file on standard input; or --id / --id-file)")
    p.add_argument("-t", "--threshold", type=_threshold, default=None,
                   help=f"minimum similarity (default: {DEFAULT_SEARCH_THRESHOLD}, with -k: 0)")
    p.add_argument("-n", "--limit", type=_hit_limit, default=None,
                   help="maximum hits per query, 0 for all (default: 10, a screenful; "
                        f"the Python API and the service's JSON API default to {DEFAULT_SEARCH_LIMIT}, "
                        "the service's web page to 20); the output says when the limit cut a list")
    p.add_argument("-k", type=_positive_int, default=None, metavar="K",
                   help="the K nearest molecules of each query (exact; ties by id), with no "
                        "threshold unless -t is given")
    p.add_argument("--metric", choices=("tanimoto", "dice", "cosine", "tversky"), default="tanimoto",
                   help="similarity metric (default: %(default)s)")
    p.add_argument("--alpha", type=_weight, default=None,
                   help="Tversky weight of the query's bits missing from a molecule")
    p.add_argument("--beta", type=_weight, default=None,
                   help="Tversky weight of a molecule's bits missing from the query "
                        "(--alpha 1 --beta 0: how much of the query a molecule contains)")
    p.add_argument("--id", dest="ids", action="append", default=None, metavar="ID",
                   help="query with the stored fingerprint of molecule ID (repeatable)")
    p.add_argument("--id-file", default=None, metavar="FILE",
                   help="query with the stored molecules whose ids FILE lists, one per line")
    p.add_argument("--count", action="store_true",
                   help="print how many molecules reach the threshold instead of listing them")
    p.set_defaults(search_parser=p)
    p.add_argument("-s", "--smiles", action="store_true", help="also print the hits' SMILES")
    p.add_argument("--format", choices=tuple(_WRITERS), default="table",
                   help="output format (default: %(default)s)")
    p.add_argument("-o", "--output", default="-", metavar="FILE",
                   help="output file, written in full or not at all (default: standard output)")
    _add_mode_flag(p, _SEARCH_MODE_HELP)
    p.add_argument("--input-format", choices=("smi", "sdf"), default=None,
                   help="format of a query file (default: from its name)")
    p.add_argument("--id-field", metavar="NAME", default=None,
                   help="SDF data field holding the query ID (default: the record title)")
    _add_scheduler_flag(p, "whose workers search the shards of a sharded DB (default: local threads)")
    _add_output_flags(p, verbose_help="also print the time of the search and how many molecules "
                                      "it scored (on standard error)")

    # info
    p = _add_command(
        sub, "info", cmd_info, help="describe a database",
        description="Print the number of molecules, the fingerprint parameters, the clustering "
                    "threshold and the popcount bins (molecules and clusters per bin) of DB.")
    p.add_argument("--format", choices=("table", "json"), default="table",
                   help="output format (default: %(default)s)")
    p.add_argument("--brief", action="store_true", help="leave out the per-bin table")
    _add_scheduler_flag(p, "to show which workers hold the shards of a sharded DB")
    p.set_defaults(quiet=False, verbose=False)

    # update
    p = _add_command(
        sub, "update", cmd_update, help="replace or add molecules",
        description="Fingerprint the molecules of SOURCE with the database's own parameters; "
                    "molecules whose ID is in DB get their fingerprint and SMILES replaced, the "
                    "others are appended. The touched popcount bins are clustered again. For an "
                    "ID given several times, the last one wins.")
    p.add_argument("sources", nargs="+", metavar="SOURCE", help="input file(s)")
    _add_mode_flag(p, _CLUSTER_MODE_HELP)
    _add_loading_flags(p, "to update the shards of a sharded DB on (default: a local cluster)")

    # recluster
    p = _add_command(
        sub, "recluster", cmd_recluster, help="cluster a database again with a new threshold",
        description="Cluster every popcount bin of DB again with the inner clustering "
                    "threshold THRESHOLD. Search results do not depend on it; search speed does.")
    p.add_argument("threshold", metavar="THRESHOLD", type=_threshold,
                   help="new inner clustering threshold, in (0, 1]")
    _add_mode_flag(p, _CLUSTER_MODE_HELP)
    _add_output_flags(p)

    # compact
    p = _add_command(
        sub, "compact", cmd_compact,
        help="give back the space that updates left unused in a database",
        description="Rewrite DB without the space that earlier appends, updates and "
                    "re-clusterings left unused inside it, and put the new file in place of "
                    "the old one in one atomic step. DB must not be open for writing.")
    _add_output_flags(p)
    add_serve_command(sub)
    add_neighbour_commands(sub)
    add_substructure_command(sub)
    return parser


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Run the command line; returns the exit status (argparse usage errors exit with 2)."""
    parser = build_parser()
    args = parser.parse_args(argv)
    try:
        with _stop_on_signals():
            return args.func(args)
    except KeyboardInterrupt:
        print(f"{PROG}: interrupted", file=sys.stderr)
        return 130
    except _Stopped as exc:
        print(f"{PROG}: stopped by {exc}", file=sys.stderr)
        return 128 + exc.signum
    except BrokenPipeError:
        # Output piped into e.g. 'head': stop quietly, and keep Python from
        # complaining about the closed pipe at exit.
        try:
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, sys.stdout.fileno())
        except (OSError, ValueError):
            pass
        return 1
    except (CommandError, ValueError, RuntimeError, OSError, TypeError, ImportError) as exc:
        if os.environ.get("KELBRAC_DEBUG"):
            raise
        print(f"{PROG}: error: {_message(exc)}", file=sys.stderr, flush=True)
        return 1


@contextlib.contextmanager
def _stop_on_signals():
    """SIGTERM and SIGHUP raise :class:`_Stopped` while a command runs (main thread only)."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return

    def stop(signum, _frame):
        raise _Stopped(signum)

    saved = {s: signal.signal(s, stop) for s in (signal.SIGTERM, signal.SIGHUP)}
    try:
        yield
    finally:
        for s, handler in saved.items():
            signal.signal(s, handler)


def _message(exc: BaseException) -> str:
    readers = sys.modules.get(f"{__package__}.readers")  # not loaded: not its exception
    if readers is not None and isinstance(exc, readers.UnknownFormatError):
        return str(readers.UnknownFormatError(exc.path, "use --input-format smi|sdf"))
    text = str(exc)
    if isinstance(exc, OSError) and exc.filename and exc.strerror:
        text = f"{exc.strerror}: {exc.filename!r}"
    return text or type(exc).__name__
