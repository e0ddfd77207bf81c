"""What the commands of the command line share: the error they report, argument types,
flags, and the messages on standard error."""

from __future__ import annotations

import argparse
import os
import sys
from typing import Any, Dict, Optional, Tuple

PROG = "kelbrac"

SEARCH_MODE_HELP = ("memory: load the whole database (fast); disk: read cluster members from the "
                    "file (less memory)")
CLUSTER_MODE_HELP = "clustering mode (default: %(default)s)"
INPUT_FORMATS = ("smi", "sdf", "csv", "tsv")


class CommandError(Exception):
    """A failure to report as ``kelbrac: error: ...`` with exit status 1."""


def warn(msg: str) -> None:
    print(f"{PROG}: warning: {msg}", file=sys.stderr, flush=True)


# --------------------------------------------------------------------------------------------
# argument types
# --------------------------------------------------------------------------------------------
def number_between(low: float, high: float, problem: str):
    """An argparse type: a number from ``low`` to ``high``; ``problem`` says what else is not."""

    def parse(text: str) -> float:
        try:
            v = float(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
        if not low <= v <= high:
            raise argparse.ArgumentTypeError(f"{problem}: {text}")
        return v

    return parse


threshold = number_between(0.0, 1.0, "must be between 0 and 1")
weight = number_between(0.0, 1e6, "must be a number >= 0")


def int_at_least(minimum: int, note: str = ""):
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


positive_int = int_at_least(1)
hit_limit = int_at_least(0, " (0: all hits)")


def key_value(text: str) -> Tuple[str, str]:
    key, sep, value = text.partition("=")
    if not sep or not key.strip():
        raise argparse.ArgumentTypeError(f"expected KEY=VALUE, got {text!r}")
    return key.strip().replace("-", "_"), value.strip()


# --------------------------------------------------------------------------------------------
# what the flags ask for
# --------------------------------------------------------------------------------------------
def progress_wanted(args) -> bool:
    """Progress unless --quiet: a bar on a terminal, else a line every few seconds."""
    return not args.quiet


def native_output(args) -> str:
    """Where the native module's progress lines go: standard error with --verbose."""
    return "stderr" if getattr(args, "verbose", False) else "silent"


def human_size(n: int) -> str:
    size = float(n)
    for unit in ("B", "KiB", "MiB", "GiB"):
        if size < 1024 or unit == "GiB":
            return f"{size:.0f} {unit}" if unit == "B" else f"{size:.1f} {unit}"
        size /= 1024
    return f"{n} B"  # pragma: no cover


def require_database(db: str, query: str) -> None:
    """Check DB before anything reads QUERY, so that swapped arguments give one clear line."""
    import h5py

    from ..database import is_database

    if is_database(db):
        return
    hint = ""
    if os.path.isfile(query) and h5py.is_hdf5(query):
        hint = f"; {query!r} is an HDF5 file: the database comes first (kelbrac search DB QUERY)"
    if os.path.isdir(db):
        raise CommandError(f"database path is a directory: {db!r}{hint}")
    if not os.path.exists(db):
        raise CommandError(f"database file not found: {db!r}{hint}")
    raise CommandError(f"{db!r} is not a kelbrac database (not an HDF5 file){hint}")


# --------------------------------------------------------------------------------------------
# flags
# --------------------------------------------------------------------------------------------
def add_command(sub, name: str, func, help: str, description: str,
                db_help: Optional[str] = "database file") -> argparse.ArgumentParser:
    """Register the command ``name``, run as ``func(args)``; its first argument is the
    database DB, unless ``db_help`` is None."""
    p = sub.add_parser(name, help=help, description=description)
    if db_help is not None:
        p.add_argument("db", metavar="DB", help=db_help)
    p.set_defaults(func=func)
    return p


def add_metric_flags(p: argparse.ArgumentParser) -> None:
    """--metric, and --alpha and --beta, the weights of --metric tversky (checked by
    :func:`metric_flags_error`)."""
    from ..queries import METRICS

    p.add_argument("--metric", choices=METRICS, default="tanimoto",
                   help="similarity metric (default: %(default)s)")
    p.add_argument("--alpha", type=weight, default=None,
                   help="Tversky weight of the query's bits missing from a molecule")
    p.add_argument("--beta", type=weight, default=None,
                   help="Tversky weight of a molecule's bits missing from the query "
                        "(--alpha 1 --beta 0: how much of the query a molecule contains)")
    p.set_defaults(metric_parser=p)


def metric_flags_error(args) -> None:
    """Exit with the usage (status 2) when --alpha and --beta do not go with --metric."""
    fail = args.metric_parser.error
    if (args.alpha is None) != (args.beta is None) or (args.alpha is not None and args.metric != "tversky"):
        fail("--alpha and --beta go together, with --metric tversky")
    if args.metric == "tversky" and args.alpha is None:
        fail("--metric tversky needs its weights --alpha and --beta")


def metric_options(args) -> Dict[str, Any]:
    """The keyword arguments of a search or scan that the metric flags give."""
    return {"metric": args.metric, "alpha": args.alpha, "beta": args.beta}


def add_output_flags(p: argparse.ArgumentParser, verbose_help: str = (
        "show examples of skipped records and the native module's progress lines (on "
        "standard error)")) -> None:
    p.add_argument("-q", "--quiet", action="store_true",
                   help="no progress bar and no summary line (warnings and errors still go to "
                        "standard error)")
    p.add_argument("-v", "--verbose", action="store_true", help=verbose_help)


def add_mode_flag(p: argparse.ArgumentParser, help: str) -> None:
    p.add_argument("--mode", choices=("memory", "disk"), default="memory", help=help)


def add_scheduler_flag(p: argparse.ArgumentParser, what: str) -> None:
    p.add_argument("--scheduler", metavar="ADDRESS", default=None,
                   help=f"address of a running Dask scheduler (e.g. tcp://host:8786) {what}")


def add_loading_flags(p: argparse.ArgumentParser, scheduler_what: str) -> None:
    """The flags of a command that loads molecules into a database (build, update)."""
    add_scheduler_flag(p, scheduler_what)
    add_input_flags(p, "the input files", "the molecule ID",
                    "from the file name: .smi/.smiles/.txt, .sdf, .csv or .tsv, each also .gz; "
                    "standard input '-': sniffed, and said on standard error")
    p.add_argument("--batch-size", type=positive_int, default=100000, metavar="N",
                   help="molecules written per batch (default: %(default)s)")
    p.add_argument("--workers", type=positive_int, default=None, metavar="N",
                   help="processes computing fingerprints (default: 1 for small inputs, "
                        "else one per CPU, at most 8)")
    add_output_flags(p)


def add_input_flags(p: argparse.ArgumentParser, files: str, id_what: str, default: str) -> None:
    """The flags that say how to read molecule files: their format, and where the ID (and
    the SMILES) are in an SDF record or a CSV/TSV row."""
    p.add_argument("--input-format", choices=INPUT_FORMATS, default=None,
                   help=f"format of {files} (default: {default})")
    p.add_argument("--id-field", metavar="NAME", default=None,
                   help=f"SDF data field holding {id_what} (default: the record title)")
    p.add_argument("--smiles-column", metavar="NAME", default=None,
                   help="CSV/TSV column holding the SMILES (default: the one named smiles, any case)")
    p.add_argument("--id-column", metavar="NAME", default=None,
                   help=f"CSV/TSV column holding {id_what} (default: the one named id or name, any "
                        "case; none: generated IDs)")


def loading_options(args) -> Dict[str, Any]:
    """The keyword arguments of a build or update that its loading flags give; says on
    standard error in which format standard input is read."""
    if args.sources.count("-") > 1:
        raise CommandError("standard input ('-') can be read once: give it once")
    if "-" in args.sources and not args.quiet:
        from ..readers import stdin_format

        fmt = stdin_format(args.input_format, args.smiles_column)
        how = "--input-format" if args.input_format else "sniffed; --input-format sets it"
        print(f"{PROG}: reading standard input as {fmt} ({how})", file=sys.stderr, flush=True)
    return dict(batch_size=args.batch_size, progress=progress_wanted(args), workers=args.workers,
                fmt=args.input_format, id_field=args.id_field, smiles_column=args.smiles_column,
                id_column=args.id_column, native_output=native_output(args))


def report_problems(summary, verbose: bool) -> None:
    """The records a build or update skipped, on standard error (examples with --verbose)."""
    text = summary.problems_text()
    for line in text.splitlines():
        warn(line)
    if text and verbose:
        for example in summary.examples:
            print(f"  {example}", file=sys.stderr)
    elif text:
        print("  (run with --verbose to see examples)", file=sys.stderr)
