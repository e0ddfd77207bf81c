"""``kelbrac search DB QUERY``: the molecules of a database most similar to queries given as
SMILES, a query file, or the ids of stored molecules."""

from __future__ import annotations

import os
import shutil
import sys
import time
from typing import Any, List, Optional, Tuple

import numpy as np

from .._defaults import DEFAULT_SEARCH_LIMIT, DEFAULT_SEARCH_THRESHOLD
from ..output_file import output_file
from .arguments import (PROG, SEARCH_MODE_HELP, CommandError, add_command, add_input_flags, add_metric_flags,
                        add_mode_flag, add_output_flags, add_scheduler_flag, hit_limit, metric_flags_error,
                        metric_options, native_output, positive_int, require_database, threshold, warn)
from .search_output import COUNT_WRITERS, WRITERS


def add_parser(sub) -> None:
    p = add_command(
        sub, "search", run, help="search a database by similarity",
        description="Find the molecules of DB most similar to a query. QUERY is a SMILES, "
                    "a string of 0/1 of the database's fingerprint size, or the name of a "
                    "SMILES/SDF file with one query per molecule (a query that does not parse "
                    "is reported on standard error and gets a row of status 'unparsable', one "
                    "without hits a row of status 'no hits', so that the output joins back to "
                    "the file).")
    p.add_argument("query", metavar="QUERY_OR_FILE", nargs="?", default=None,
                   help="query SMILES or query file ('-': a query file on standard input; or --id / --id-file)")
    p.add_argument("-t", "--threshold", type=threshold, default=None,
                   help=f"minimum similarity (default: {DEFAULT_SEARCH_THRESHOLD}, with -k: 0)")
    p.add_argument("-n", "--limit", type=hit_limit, default=None,
                   help=f"maximum hits per query, 0 for all (default: {DEFAULT_SEARCH_LIMIT}, as in "
                        "the Python API and the service); the output says when the limit cut a list")
    p.add_argument("-k", type=positive_int, default=None, metavar="K",
                   help="the K nearest molecules of each query (exact; ties by id), with no "
                        "threshold unless -t is given")
    add_metric_flags(p)
    p.add_argument("--id", dest="ids", action="append", default=None, metavar="ID",
                   help="query with the stored fingerprint of molecule ID (repeatable)")
    p.add_argument("--id-file", default=None, metavar="FILE",
                   help="query with the stored molecules whose ids FILE lists, one per line")
    p.add_argument("--count", action="store_true",
                   help="print how many molecules reach the threshold instead of listing them")
    p.set_defaults(search_parser=p)
    p.add_argument("-s", "--smiles", action="store_true", help="also print the hits' SMILES")
    p.add_argument("--format", choices=tuple(WRITERS), default="table",
                   help="output format (default: %(default)s)")
    p.add_argument("-o", "--output", default="-", metavar="FILE",
                   help="output file, written in full or not at all (default: standard output)")
    add_mode_flag(p, SEARCH_MODE_HELP)
    add_input_flags(p, "a query file", "the query ID", "from its name; standard input: SMILES")
    add_scheduler_flag(p, "whose workers search the shards of a sharded DB (default: local threads)")
    add_output_flags(p, verbose_help="also print the time of the search and how many molecules "
                                      "it scored (on standard error)")


def _names_a_file(query: str) -> bool:
    """Whether a query that names no existing file was meant as a file name: it has a
    molecule-file ending, or a path separator and is no SMILES (stereo bonds use '/')."""
    from rdkit import Chem

    from ..readers import format_from_name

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
    metric_flags_error(args)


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
    """The queries of a file, in order; one that does not parse has the query ``None``."""
    from rdkit import Chem

    from ..readers import iter_records, parse_record

    queries = []
    for rec in iter_records(path, args.input_format, args.id_field, args.smiles_column, args.id_column):
        mol = None
        if rec.too_long:
            warn(f"{rec.where()}: query SMILES of {len(rec.text)} characters is too long, not searched")
        else:
            mol = parse_record(rec)
            if mol is None:
                warn(f"{rec.where()}: cannot parse query molecule "
                     f"{rec.text[:60] if not rec.is_sdf else '(mol block)'!r}, not searched")
        if rec.is_sdf:
            text = Chem.MolToSmiles(mol) if mol is not None else ""
        else:
            text = rec.text
        queries.append((rec.id or None, text, mol))
    bad = sum(q[2] is None for q in queries)
    if bad == len(queries):
        raise CommandError(f"no usable query molecule in {name}"
                           + (f" ({bad} skipped)" if bad else ""))
    return queries


class _StoredId(str):
    """A query given by the id of a stored molecule."""


def run(args) -> int:
    from rdkit import RDLogger

    from ..database import open_database

    RDLogger.DisableLog("rdApp.*")
    _check_search_options(args)
    require_database(args.db, args.query or "")
    queries = _read_queries(args)
    metric = metric_options(args)
    if args.threshold is None:
        # With -k the nearest molecules are wanted, however far: no threshold unless given.
        args.threshold = 0.0 if args.k is not None else DEFAULT_SEARCH_THRESHOLD
    limit = DEFAULT_SEARCH_LIMIT if args.limit is None else (args.limit or None)
    # One hit more than the limit tells whether the limit cut the list.
    wanted = None if limit is None else limit + 1
    t_open = time.perf_counter()
    # On a running cluster the shards stay open for the next command; a partly clustered
    # file is searched all the same (the engine warns on standard error).
    with open_database(args.db, args.mode, scheduler=args.scheduler, keep_open=True,
                       native_output=native_output(args), allow_unclustered=True) as engine:
        open_seconds = time.perf_counter() - t_open
        rows = []
        # The queries that parsed are searched; the others keep their place with no result.
        searched = [i for i, q in enumerate(queries) if q[2] is not None]
        for i in searched:
            qid, _, query = queries[i]
            if isinstance(query, _StoredId):
                try:
                    rows.append(engine.query_words(engine.stored_fingerprint(query)))
                except KeyError as exc:
                    raise CommandError(exc.args[0]) from None
                queries[i] = (qid, engine.get_smiles(query) or query, query)
            else:
                rows.append(engine.query_words(query))
        words = np.stack(rows)
        bin_sizes = engine.bin_sizes() if args.verbose else None
        t_search = time.perf_counter()
        if args.count:
            counts = [engine.count(w, args.threshold, **metric) for w in words]
            counts = _in_place(counts, searched, len(queries))
            seconds = time.perf_counter() - t_search
            COUNT_WRITERS[args.format](sys.stdout, queries, counts)
            if args.verbose:
                _report_search(args, words, seconds, open_seconds, engine.num_mols, bin_sizes)
            return 0
        if args.k is not None:
            limit = wanted = args.k
            if len(words) == 1:
                results = [engine.top_k(words[0], args.k, args.threshold, **metric)]
            else:
                results = engine.batch_top_k(words, args.k, args.threshold, **metric)
        elif len(words) == 1:
            results = [engine.search(words[0], args.threshold, wanted, **metric)]
        else:
            results = engine.batch_search(words, args.threshold, wanted, **metric)
        seconds = time.perf_counter() - t_search
        # -k asks for k hits: a list of k is complete, not cut.
        cut = _in_place([args.k is None and limit is not None and len(hits) > limit for hits in results],
                        searched, len(queries), False)
        results = [hits[:limit] for hits in results]
        if args.smiles:
            smiles = iter(engine.get_smiles_list([i for hits in results for i, _ in hits]))
            results = [[(i, score, next(smiles)) for i, score in hits] for hits in results]
        results = _in_place(results, searched, len(queries))
        num_mols = engine.num_mols
    with output_file(args.output) as out:
        WRITERS[args.format](out, queries, results, args.smiles, cut)
    if any(cut) and args.format in ("csv", "tsv") and not args.quiet:
        print(f"{PROG}: note: the limit of {limit} hits cut the list of {sum(cut)} of "
              f"{len(cut)} queries; -n 0 shows all", file=sys.stderr)
    if args.verbose:
        _report_search(args, words, seconds, open_seconds, num_mols, bin_sizes)
    return 0


def _in_place(values: list, searched: List[int], n: int, missing: Any = None) -> list:
    """``values`` of the queries ``searched`` at their places among ``n``; ``missing`` at the
    places of the queries that did not parse."""
    placed = [missing] * n
    for i, value in zip(searched, values):
        placed[i] = value
    return placed


def _report_search(args, words: np.ndarray, seconds: float, open_seconds: float, num_mols: int,
                   bin_sizes: Optional[dict]) -> None:
    """Time of the search calls and the molecules they could score, on standard error.

    The engine does not count what it scores; the molecules of the popcount bins within
    reach of the threshold are what it could score (the cluster scan skips part of them).
    Databases that do not know their bins cheaply (sharded ones) report the time only.
    """
    from ..search import molecules_in_reach

    n = len(words)
    if args.k is not None or args.metric != "tanimoto" or bin_sizes is None:
        print(f"{PROG}: search of {n} quer{'y' if n == 1 else 'ies'}: {seconds * 1e3:.3g} ms "
              f"(database opened in {open_seconds:.2f} s, {args.mode} mode)", file=sys.stderr)
        return
    popcounts = np.unpackbits(words.view(np.uint8), axis=1).sum(axis=1)
    reach = sum(molecules_in_reach(bin_sizes, int(p), args.threshold) for p in popcounts)
    scope = (f"at most {reach:,} of {num_mols:,}" if n == 1 else
             f"at most {reach:,} over the {n} queries (database of {num_mols:,} molecules)")
    print(f"{PROG}: search of {n} quer{'y' if n == 1 else 'ies'}: {seconds * 1e3:.3g} ms "
          f"(database opened in {open_seconds:.2f} s, {args.mode} mode); molecules scored: "
          f"{scope}, those in the popcount bins within reach of threshold {args.threshold:g} "
          "(the cluster scan skips part of them)", file=sys.stderr)
