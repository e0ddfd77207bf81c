"""``kelbrac neighbours`` (every pair above a threshold) and ``kelbrac cluster`` (Taylor-Butina
clusters) on the command line.  Output to a regular file goes to a temporary file next to it
that replaces it only when complete, so a failed or interrupted run leaves no partial file;
a device or a FIFO is written as it is (:func:`kelbrac.output_file.output_file`)."""

from __future__ import annotations

import csv
import json
import sys
import time

from .output_file import output_file


def add_neighbour_commands(sub) -> None:
    """Register ``neighbours`` and ``cluster`` on the command line's subparsers."""
    _add_pairs_command(
        sub, "neighbours", cmd_neighbours, 0.7,
        "minimum Tanimoto similarity, in (0, 1] (default: %(default)s)", default_format="tsv",
        help="every pair of molecules above a similarity threshold",
        description="Write every pair of molecules of DB whose Tanimoto similarity is at least "
                    "THRESHOLD, each pair once, as tab-separated lines 'id1 id2 score' after a "
                    "header line; pairs come in no particular order.")
    _add_pairs_command(
        sub, "cluster", cmd_cluster, 0.6, "similarity threshold, in (0, 1] (default: %(default)s)",
        default_format="csv",
        help="Taylor-Butina clustering of a database",
        description="Cluster the molecules of DB by the Taylor-Butina rule at Tanimoto "
                    "similarity THRESHOLD: the molecule with the most neighbours not yet "
                    "clustered becomes a centroid, its unclustered neighbours its members (equal "
                    "neighbour counts: the molecule later in the database's order first). "
                    "Writes CSV lines 'id,cluster,is_centroid' (clusters numbered from 0 in the "
                    "order they were made, centroid first).")


def _add_pairs_command(sub, name: str, func, threshold: float, threshold_help: str, *,
                       help: str, description: str, default_format: str) -> None:
    """A command over the pairs of DB above a threshold, writing to a file or standard output."""
    from .cli import _add_command, _add_output_flags, _threshold  # loaded by then: cli calls this

    p = _add_command(sub, name, func, help=help, description=description)
    p.add_argument("-t", "--threshold", type=_threshold, default=threshold, help=threshold_help)
    p.add_argument("-o", "--output", default="-", metavar="FILE",
                   help="output file (default: standard output)")
    p.add_argument("--format", choices=("csv", "tsv", "json"), default=default_format,
                   help="output format (default: %(default)s); json: one array of objects")
    _add_output_flags(p, verbose_help="also print the time taken (on standard error)")


class _Rows:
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


def _open(args):
    from .cli import CommandError, _native, _require_database
    from .neighbours import check_threshold
    from .search import FPSearchEngine

    try:
        check_threshold(args.threshold)
    except ValueError as exc:
        raise CommandError(str(exc)) from None
    _require_database(args.db, "")
    return FPSearchEngine(args.db, native_output=_native(args))


def _summary(args, text: str, start: float) -> None:
    if not args.quiet:
        took = f" in {time.monotonic() - start:.1f} s" if args.verbose else ""
        print(f"{text}{took}", file=sys.stderr)


def cmd_neighbours(args) -> int:
    from .cli import _progress
    from .neighbours import for_each_pair_block

    start = time.monotonic()
    with _open(args) as engine:
        ids = engine.molecule_ids()
        count = 0
        with output_file(args.output) as out:
            rows = _Rows(out, args.format, ("id1", "id2", "score"))
            as_number = args.format == "json"

            def write(first, second, score) -> None:
                nonlocal count
                rows.write((ids[a], ids[b], float(f"{s:.6g}") if as_number else f"{s:.6g}")
                           for a, b, s in zip(first.tolist(), second.tolist(), score.tolist()))
                count += len(score)

            for_each_pair_block(engine, args.threshold, write, progress=_progress(args))
            rows.close()
    _summary(args, f"{count} pairs among {len(ids)} molecules at threshold {args.threshold:g}", start)
    return 0


def cmd_cluster(args) -> int:
    from .cli import _progress
    from .neighbours import butina_order, similarity_matrix

    start = time.monotonic()
    with _open(args) as engine:
        ids = engine.molecule_ids()
        clusters = butina_order(similarity_matrix(engine, args.threshold, progress=_progress(args)))
    with output_file(args.output) as out:
        rows = _Rows(out, args.format, ("id", "cluster", "is_centroid"))
        for number, members in enumerate(clusters):
            rows.write((ids[i], number, int(k == 0)) for k, i in enumerate(members.tolist()))
        rows.close()
    _summary(args, f"{len(clusters)} clusters of {len(ids)} molecules at threshold {args.threshold:g}", start)
    return 0
