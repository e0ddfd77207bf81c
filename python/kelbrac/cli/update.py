"""``kelbrac update DB SOURCE...``: replace or add molecules, in a file or a sharded database."""

from __future__ import annotations

from .arguments import (CLUSTER_MODE_HELP, add_command, add_loading_flags, add_mode_flag, loading_options,
                        report_problems)


def add_parser(sub) -> None:
    p = add_command(
        sub, "update", run, help="replace or add molecules",
        description="Fingerprint the molecules of SOURCE with the database's own parameters; "
                    "molecules whose ID is in DB get their fingerprint and SMILES replaced, the "
                    "others are appended. The touched popcount bins are clustered again. For an "
                    "ID given several times, the last one wins.")
    p.add_argument("sources", nargs="+", metavar="SOURCE", help="input file(s); '-': standard input")
    add_mode_flag(p, CLUSTER_MODE_HELP)
    add_loading_flags(p, "to update the shards of a sharded DB on (default: a local cluster)")


def run(args) -> int:
    from ..database import update

    summary = update(args.db, args.sources, scheduler=args.scheduler, cluster_mode=args.mode,
                     **loading_options(args))
    report_problems(summary, args.verbose)
    if not args.quiet:
        print(
            f"updated {args.db}: {summary.replaced} replaced, {summary.appended} appended, "
            f"{summary.skipped} skipped; {summary.molecules} molecules, {summary.seconds:.1f} s"
        )
    return 0
