"""``kelbrac recluster DB THRESHOLD``: cluster every popcount bin again."""

from __future__ import annotations

from .arguments import CLUSTER_MODE_HELP, add_command, add_mode_flag, add_output_flags, native_output, threshold


def add_parser(sub) -> None:
    p = add_command(
        sub, "recluster", run, help="cluster a database again with a new threshold",
        description="Cluster every popcount bin of DB again with the inner clustering "
                    "threshold THRESHOLD. Search results do not depend on it; search speed does.")
    p.add_argument("threshold", metavar="THRESHOLD", type=threshold,
                   help="new inner clustering threshold, in (0, 1]")
    add_mode_flag(p, CLUSTER_MODE_HELP)
    add_output_flags(p)


def run(args) -> int:
    from ..build import recluster_database

    seconds = recluster_database(args.db, args.threshold, cluster_mode=args.mode,
                                 native_output=native_output(args))
    if not args.quiet:
        print(f"reclustered {args.db} with threshold {args.threshold:g} in {seconds:.1f} s")
    return 0
