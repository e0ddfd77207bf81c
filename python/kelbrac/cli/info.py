"""``kelbrac info DB``: what a database holds, as a table or JSON."""

from __future__ import annotations

import json
import sys
from typing import Any, Dict, List

from .arguments import add_command, add_scheduler_flag, human_size


def add_parser(sub) -> None:
    p = add_command(
        sub, "info", run, help="describe a database",
        description="Print the number of molecules, the fingerprint parameters, the clustering "
                    "threshold and the popcount bins (molecules and clusters per bin) of DB.")
    p.add_argument("--format", choices=("table", "json"), default="table",
                   help="output format (default: %(default)s)")
    p.add_argument("--brief", action="store_true", help="leave out the per-bin table")
    add_scheduler_flag(p, "to show which workers hold the shards of a sharded DB")
    p.set_defaults(quiet=False, verbose=False)


def run(args) -> int:
    from ..database import database_info

    info = database_info(args.db, bins=True, scheduler=args.scheduler)
    out = sys.stdout
    if args.format == "json":
        if args.brief:
            info = {k: v for k, v in info.items() if k != "bins"}
        if "info" in info:
            info["info"] = _json_or_text(info["info"])
        json.dump(info, out, indent=2)
        out.write("\n")
        return 0
    # A sharded database lists its shards; a file, its popcount bins.
    rows, write_parts = (_shards_table, _write_shards) if "shards" in info else (_file_table, _write_bins)
    for key, value in rows(info):
        out.write(f"{key + ':':<16}{value}\n")
    write_parts(out, info, args.brief)
    return 0


def _file_table(info: Dict[str, Any]) -> List[tuple]:
    mols = info["molecules"]
    clusters = info["num_clusters"]
    rows = [
        ("database", f"{info['path']} ({human_size(info['file_size'])})"),
        ("molecules", str(mols)),
        ("fingerprint", info["fingerprint"]),
        ("fp bits", str(info["fp_bits"])),
        ("max ID length", f"{info['mol_id_max_chars']} characters"),
        ("clustering", f"threshold {info['cluster_threshold']:g}: {clusters} clusters in "
                       f"{info['num_bins']} popcount bins"
                       + (f", {mols / clusters:.1f} molecules per cluster" if clusters else "")),
    ]
    if info["unclustered"]:
        where = ", ".join(str(p) for p in info["unclustered_bins"])
        rows.append(("not clustered", f"{info['unclustered']} molecules in popcount bins {where} (not searchable; "
                                      f"run 'kelbrac recluster')"))
    if isinstance(info["fp_params"], dict):
        params = json.dumps(info["fp_params"])
    else:
        params = repr(info["fp_params"])
    rows.append(("fp parameters", params))
    if info["info"]:
        rows.append(("info", info["info"]))
    return rows


def _shards_table(info: Dict[str, Any]) -> List[tuple]:
    return [
        ("database", f"{info['path']} (sharded, {len(info['shards'])} shards, "
                     f"{human_size(info['file_size'])})"),
        ("molecules", str(info["molecules"])),
        ("fingerprint", info["fingerprint"]),
        ("fp bits", str(info["fp_bits"])),
        ("max ID length", f"{info['mol_id_max_chars']} characters"),
        ("clustering", f"threshold {info['cluster_threshold']:g}"),
        ("routing", f"{info['routing']['hash']} hash of the ID modulo {info['routing']['shards']}"),
    ]


def _json_or_text(text: str) -> Any:
    """The stored info text as a JSON value when it is a JSON object or list (build writes
    one), so that JSON output does not nest JSON inside a string."""
    try:
        value = json.loads(text)
    except (TypeError, ValueError):
        return text
    return value if isinstance(value, (dict, list)) else text


def _write_shards(out, info: Dict[str, Any], _brief: bool) -> None:
    """One line per shard (and, with --scheduler, the workers holding it open), even with
    --brief: the shards are the database's parts, not a statistic."""
    out.write("shards:\n")
    for shard in info["shards"]:
        held = f"  {', '.join(shard['workers']) or 'no worker'}" if "workers" in shard else ""
        out.write(f"  {shard['file']}  {shard['molecules']:>10} molecules  "
                  f"{human_size(shard['size']):>10}{held}\n")


def _write_bins(out, info: Dict[str, Any], brief: bool, columns: int = 3) -> None:
    bins: List[Dict[str, int]] = info["bins"]
    if not bins or brief:
        return
    out.write("popcount bins:\n")
    cell = "{:>8} {:>9} {:>8}"
    header = cell.format("popcount", "molecules", "clusters")
    per_col = (len(bins) + columns - 1) // columns
    cols = [bins[i * per_col:(i + 1) * per_col] for i in range(columns)]
    cols = [c for c in cols if c]
    out.write("   ".join([header] * len(cols)).rstrip() + "\n")
    for r in range(per_col):
        cells = []
        for c in cols:
            if r < len(c):
                b = c[r]
                cells.append(cell.format(b["popcount"], b["molecules"], b["clusters"]))
        out.write("   ".join(cells).rstrip() + "\n")
