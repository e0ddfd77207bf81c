"""``kelbrac neighbours DB``: every pair of molecules above a similarity threshold."""

from __future__ import annotations

import time

from ..output_file import output_file
from .arguments import metric_options, progress_wanted
from .pairs import Rows, add_pairs_command, open_for_pairs, summary


def add_parser(sub) -> None:
    add_pairs_command(
        sub, "neighbours", run, 0.7,
        "minimum similarity, in (0, 1] (default: %(default)s)", default_format="tsv",
        help="every pair of molecules above a similarity threshold",
        description="Write every pair of molecules of DB whose similarity (Tanimoto, or --metric: "
                    "Dice, cosine, Tversky with equal weights) is at least THRESHOLD, each pair "
                    "once, as tab-separated lines 'id1 id2 score' after a header line; pairs come "
                    "in no particular order.")


def run(args) -> int:
    start = time.monotonic()
    with open_for_pairs(args) as engine:
        ids = engine.molecule_ids()
        count = 0
        with output_file(args.output) as out:
            rows = Rows(out, args.format, ("id1", "id2", "score"))
            as_number = args.format == "json"

            def write(first, second, score) -> None:
                nonlocal count
                rows.write((ids[a], ids[b], float(f"{s:.6g}") if as_number else f"{s:.6g}")
                           for a, b, s in zip(first.tolist(), second.tolist(), score.tolist()))
                count += len(score)

            engine.for_each_pair_block(args.threshold, write, progress=progress_wanted(args), **metric_options(args))
            rows.close()
    summary(args, f"{count} pairs among {len(ids)} molecules at {args.metric} threshold {args.threshold:g}", start)
    return 0
