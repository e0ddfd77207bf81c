#!/usr/bin/python3
"""What reading molecules costs by input kind, side by side in one run.

  * scan: the text pass a build makes first (count records, longest ID) over the same
    molecules as SMILES lines, a CSV file and a TSV file with a header (an extra column
    between ID and SMILES);
  * build: a whole one-worker build of a sample of them from each kind of input: a SMILES
    file, a CSV file, (id, SMILES) pairs and a pandas DataFrame.

Rounds alternate the kinds, so that the load of a shared machine falls on all of them;
medians are reported with each kind's ratio to SMILES lines.

  bench/bench_input_formats.py --source ../shared/data/chembl_subset.smi.gz \
      --work /tmp/input-formats [--sample 20000] [--rounds 3]

Report: bench/results/input_formats.md and .json.
"""
import argparse
import gzip
import json
import os
import statistics
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "python"))


def _molecules(source):
    opener = gzip.open if source.endswith(".gz") else open
    with opener(source, "rt") as fh:
        return [tuple(line.rstrip("\n").split("\t")[:2]) for line in fh if line.strip()]


def _write(work, name, mols):
    """The molecules as one kind of file: ``smi`` lines, or ``csv``/``tsv`` with a header."""
    path = os.path.join(work, f"{name}")
    sep = {"smi": None, "csv": ",", "tsv": "\t"}[name.rsplit(".", 1)[1]]
    with open(path, "w") as fh:
        if sep is None:
            fh.writelines(f"{s}\t{i}\n" for s, i in mols)
        else:
            fh.write(sep.join(["id", "mass", "smiles"]) + "\n")
            fh.writelines(sep.join([i, "1", s]) + "\n" for s, i in mols)
    return path


def _median_by_kind(rounds, kinds, run):
    times = {k: [] for k in kinds}
    for _ in range(rounds):
        for kind in kinds:
            t0 = time.perf_counter()
            run(kind)
            times[kind].append(time.perf_counter() - t0)
    return {k: statistics.median(v) for k, v in times.items()}


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--source", required=True, help="SMILES<TAB>ID file (.gz or plain)")
    ap.add_argument("--work", required=True, help="folder for the copies and databases")
    ap.add_argument("--sample", type=int, default=20000, help="molecules per build")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--out", default=os.path.join(ROOT, "bench", "results", "input_formats"))
    a = ap.parse_args()

    import pandas as pd

    import kelbrac
    from kelbrac.readers import scan

    os.makedirs(a.work, exist_ok=True)
    mols = _molecules(a.source)
    files = {kind: _write(a.work, f"all.{kind}", mols) for kind in ("smi", "csv", "tsv")}
    scans = _median_by_kind(a.rounds, list(files), lambda kind: scan(files[kind]))

    sample = mols[:a.sample]
    sources = {
        "smi file": lambda: _write(a.work, "sample.smi", sample),
        "csv file": lambda: _write(a.work, "sample.csv", sample),
        "pairs": lambda: [(i, s) for s, i in sample],
        "DataFrame": lambda: pd.DataFrame({"id": [i for _, i in sample], "smiles": [s for s, _ in sample]}),
    }
    made = {kind: make() for kind, make in sources.items()}
    db = os.path.join(a.work, "x.h5")
    builds = _median_by_kind(a.rounds, list(made), lambda kind: kelbrac.build_database(
        made[kind], db, overwrite=True, workers=1, progress=False))

    result = {
        "source": os.path.basename(a.source), "molecules": len(mols), "sample": len(sample),
        "rounds": a.rounds,
        "scan_seconds": {k: round(v, 3) for k, v in scans.items()},
        "build_seconds": {k: round(v, 3) for k, v in builds.items()},
    }
    with open(a.out + ".json", "w") as fh:
        json.dump(result, fh, separators=(",", ":"))
        fh.write("\n")
    lines = [
        "# Reading molecules by input kind",
        "",
        f"`bench/bench_input_formats.py --source {result['source']}`: {len(mols):,} molecules; "
        f"medians of {a.rounds} alternating rounds in one run (2 shared cores).",
        "",
        "| scan (text pass) | seconds | vs SMILES lines |",
        "| --- | ---: | ---: |",
    ]
    lines += [f"| {k} | {v:.2f} | {v / scans['smi']:.2f}x |" for k, v in scans.items()]
    lines += ["", f"| build of {len(sample):,} molecules, one worker | seconds | vs SMILES file |",
              "| --- | ---: | ---: |"]
    lines += [f"| {k} | {v:.2f} | {v / builds['smi file']:.2f}x |" for k, v in builds.items()]
    with open(a.out + ".md", "w") as fh:
        fh.write("\n".join(lines) + "\n")
    print("\n".join(lines))


if __name__ == "__main__":
    main()
