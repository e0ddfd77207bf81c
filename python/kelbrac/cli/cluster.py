"""``kelbrac cluster DB``: Taylor-Butina clusters of a database."""

from __future__ import annotations

import time

from ..output_file import output_file
from .arguments import metric_options, progress_wanted
from .pairs import Rows, add_pairs_command, open_for_pairs, summary


def add_parser(sub) -> None:
    add_pairs_command(
        sub, "cluster", run, 0.6, "similarity threshold, in (0, 1] (default: %(default)s)",
        default_format="csv",
        help="Taylor-Butina clustering of a database",
        description="Cluster the molecules of DB by the Taylor-Butina rule at similarity "
                    "THRESHOLD (Tanimoto, or --metric: Dice, cosine, Tversky with equal weights): "
                    "the molecule with the most neighbours not yet clustered becomes a centroid, its "
                    "unclustered neighbours its members (equal neighbour counts: the molecule added "
                    "to DB later first; members in the order they were added). Writes CSV lines "
                    "'id,cluster,is_centroid' (clusters numbered from 0 in the order they were made, "
                    "centroid first).")


def run(args) -> int:
    from ..neighbours import butina_numbers

    start = time.monotonic()
    with open_for_pairs(args) as engine:
        ids = engine.molecule_ids()
        clusters = butina_numbers(engine, args.threshold, progress_wanted(args), **metric_options(args))
    with output_file(args.output) as out:
        rows = Rows(out, args.format, ("id", "cluster", "is_centroid"))
        for number, members in enumerate(clusters):
            rows.write((ids[i], number, int(k == 0)) for k, i in enumerate(members.tolist()))
        rows.close()
    summary(args, f"{len(clusters)} clusters of {len(ids)} molecules at {args.metric} threshold {args.threshold:g}",
            start)
    return 0
