"""What ``kelbrac neighbours`` and ``kelbrac cluster``, the commands over every pair of
molecules above a threshold, share: their flags (threshold, metric, output), opening the
database, and rows written as
CSV, TSV or JSON.  Output to a regular file goes to a temporary file next to it that replaces
it only when complete, so a failed or interrupted run leaves no partial file; a device or a
FIFO is written as it is (:func:`kelbrac.output_file.output_file`)."""

from __future__ import annotations

import csv
import json
import sys
import time

from .arguments import (CommandError, add_command, add_metric_flags, add_output_flags, metric_flags_error,
                        metric_options, native_output, require_database, threshold)


def add_pairs_command(sub, name: str, func, default_threshold: float, threshold_help: str, *,
                      help: str, description: str, default_format: str) -> None:
    """A command over the pairs of DB above a threshold, writing to a file or standard output."""
    p = add_command(sub, name, func, help=help, description=description)
    p.add_argument("-t", "--threshold", type=threshold, default=default_threshold, help=threshold_help)
    add_metric_flags(p)
    p.add_argument("-o", "--output", default="-", metavar="FILE",
                   help="output file (default: standard output)")
    p.add_argument("--format", choices=("csv", "tsv", "json"), default=default_format,
                   help="output format (default: %(default)s); json: one array of objects")
    add_output_flags(p, verbose_help="also print the time taken (on standard error)")


class Rows:
    """Rows written as CSV, TSV (header line first) or one JSON array of objects, streamed."""

    def __init__(self, out, fmt: str, columns) -> None:
        self.out, self.fmt, self.columns, self.first = out, fmt, columns, True
        if fmt == "json":
            out.write("[")
        else:
            self.writer = csv.writer(out, delimiter="\t" if fmt == "tsv" else ",", lineterminator="\n")
            self.writer.writerow(columns)

    def write(self, rows) -> None:
        if self.fmt != "json":
            self.writer.writerows(rows)
            return
        for row in rows:
            self.out.write(("\n" if self.first else ",\n") + json.dumps(dict(zip(self.columns, row))))
            self.first = False

    def close(self) -> None:
        if self.fmt == "json":
            self.out.write("\n]\n")


def open_for_pairs(args):
    """The database of DB, its threshold and metric checked first."""
    from ..database import open_database
    from ..neighbours import check_pair_metric, check_threshold

    metric_flags_error(args)
    try:
        check_threshold(args.threshold)
        check_pair_metric(**metric_options(args))
    except ValueError as exc:
        raise CommandError(str(exc)) from None
    require_database(args.db, "")
    return open_database(args.db, native_output=native_output(args))


def summary(args, text: str, start: float) -> None:
    if not args.quiet:
        took = f" in {time.monotonic() - start:.1f} s" if args.verbose else ""
        print(f"{text}{took}", file=sys.stderr)
