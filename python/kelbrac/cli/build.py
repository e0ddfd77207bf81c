"""``kelbrac build SOURCE... DB``: a database (a file, or with --shards a sharded database)
from SMILES/SDF files."""

from __future__ import annotations

from typing import Any, Dict

from .._defaults import DEFAULT_CLUSTER_THRESHOLD
from .arguments import (CommandError, add_command, add_loading_flags, add_mode_flag, key_value,
                        loading_options, positive_int, report_problems, threshold)

FP_TYPE_NAMES = ("morgan", "featmorgan", "rdkit", "atompair", "torsion", "maccs", "pattern")


def add_parser(sub) -> None:
    p = add_command(
        sub, "build", run, help="build a database from SMILES/SDF/CSV/TSV files", db_help=None,
        description="Read molecules from SMILES (SMILES<TAB or space>ID per line), SDF and/or "
                    "CSV/TSV files (a header line naming the columns), plain or gzip-compressed, "
                    "or from standard input ('-'), compute their fingerprints, store them "
                    "in the database file DB and cluster them. Molecules that fail to parse, "
                    "have an ID that is too long or repeated, or an empty fingerprint are "
                    "skipped and counted.")
    p.add_argument("sources", nargs="+", metavar="SOURCE", help="input file(s); '-': standard input")
    p.add_argument("db", metavar="DB", help="database file to create")
    p.add_argument("--fp-type", choices=FP_TYPE_NAMES, default="morgan",
                   help="fingerprint type (default: %(default)s)")
    p.add_argument("--radius", type=int, default=None,
                   help="Morgan radius (default: 2)")
    p.add_argument("--fp-size", type=int, default=None, metavar="BITS",
                   help="fingerprint size in bits, a multiple of 64 (default: 1024; pattern: 2048; "
                        "MACCS: always 192, i.e. 167 keys padded)")
    p.add_argument("--fp-option", type=key_value, action="append", metavar="KEY=VALUE",
                   help="further fingerprint option, e.g. chirality=true, max_path=6, "
                        "max_distance=10 (repeatable)")
    p.add_argument("--threshold", type=threshold, default=DEFAULT_CLUSTER_THRESHOLD,
                   help="inner clustering threshold (default: %(default)s)")
    add_mode_flag(p, "clustering mode: memory (fast) or disk (for inputs larger than memory)")
    p.add_argument("--parallel", action="store_true",
                   help="parallel cluster search while clustering (large bins)")
    p.add_argument("--max-id-chars", type=int, default=None, metavar="N",
                   help="longest molecule ID to store (default: the longest ID of the input, "
                        "at least 15, at most 63); longer IDs are skipped")
    p.add_argument("-f", "--force", action="store_true", help="overwrite an existing DB")
    p.add_argument("--shards", type=positive_int, default=None, metavar="N",
                   help="build a sharded database: DB is a folder of N database files, built in "
                        "parallel as Dask tasks (with --workers N local worker processes, "
                        "default one per core)")
    add_loading_flags(p, "to build the shards on, instead of a local cluster")


def run(args) -> int:
    from ..build import DatabaseExistsError
    from ..database import build

    if args.shards is None and args.scheduler is not None:
        raise CommandError("--scheduler applies to a sharded build (--shards N)")
    options: Dict[str, Any] = dict(args.fp_option or [])
    if args.radius is not None:
        if args.fp_type not in ("morgan", "featmorgan"):
            raise CommandError(f"--radius applies to Morgan fingerprints, not {args.fp_type!r}")
        options["radius"] = args.radius
    try:
        summary = build(
            args.sources,
            args.db,
            shards=args.shards,
            scheduler=args.scheduler,
            fp_type=args.fp_type,
            fp_size=args.fp_size,
            fp_options=options,
            mol_id_max_chars=args.max_id_chars,
            cluster_threshold=args.threshold,
            cluster_mode=args.mode,
            cluster_parallel=args.parallel,
            overwrite=args.force,
            allow_empty=False,
            **loading_options(args),
        )
    except DatabaseExistsError as exc:
        raise CommandError(f"{exc.what} already exists: {args.db!r} "
                           "(use -f/--force to overwrite it)") from None
    report_problems(summary, args.verbose)
    if not args.quiet:
        shards = "" if args.shards is None else f" ({args.shards} shards)"
        print(
            f"built {args.db}{shards}: {summary.molecules} molecules from "
            f"{summary.read} records "
            f"({summary.skipped} skipped), IDs up to {summary.mol_id_max_chars} characters, "
            f"clustering threshold {summary.cluster_threshold:g}, "
            f"{summary.seconds:.1f} s (clustering {summary.clustering_seconds:.1f} s)"
        )
    return 0
