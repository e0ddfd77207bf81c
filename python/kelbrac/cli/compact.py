"""``kelbrac compact DB``: give back the space that updates left unused."""

from __future__ import annotations

from .arguments import add_command, add_output_flags, human_size


def add_parser(sub) -> None:
    p = add_command(
        sub, "compact", run,
        help="give back the space that updates left unused in a database",
        description="Rewrite DB without the space that earlier appends, updates and "
                    "re-clusterings left unused inside it, and put the new file in place of "
                    "the old one in one atomic step. DB must not be open for writing.")
    add_output_flags(p)


def run(args) -> int:
    from ..compact import compact_database

    before, after = compact_database(args.db)
    if not args.quiet:
        print(f"compacted {args.db}: {human_size(before)} -> {human_size(after)}")
    return 0
