#!/usr/bin/python3
"""Substructure search against RDKit's SubstructLibrary (PatternHolder screen + SMILES holder),
side by side in one process, on the same molecules and the same 100 query fragments.

Molecules: the pattern fingerprints of bench/pattern_fingerprints.py (a fixed random order of
the Morgan cache's molecules, which come from ../shared/data), as many as are computed, at
most -n. Queries: 20 rings, 30 functional groups (SMARTS) and 50 Murcko scaffolds of
molecules of the set (seeded), each given to both systems as the same RDKit Mol.

Both check their candidates with RDKit on --threads threads, parsing the stored SMILES with
full sanitisation (kelbrac: chunks of candidates handed to SubstructLibrary's own threads;
RDKit: CachedSmilesMolHolder). Two runs:
  full   all hits of every query on the first --small molecules: the hit lists must be equal;
  large  at most --max-hits hits per query (the command line's default) on all molecules: the
         first --max-hits hits in row order for kelbrac, the first found for RDKit.
Each query runs kelbrac and RDKit one after the other, alternating which goes first.

Usage: bench_substructure.py [--cache-dir bench/cache] [--pattern-dir DIR] [--work DIR]
                             [-n 1000000] [--small 20000] [--max-hits 100] [--threads 2]
                             [--cluster-threshold 0.6] [--out bench/results]
"""
import argparse
import json
import os
import statistics
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "python"))

import make_fingerprints  # noqa: E402
import pattern_fingerprints  # noqa: E402
from common import cpu_model, import_kelbrac, loadavg, rss_mb  # noqa: E402

RINGS = ["c1ccccc1", "c1ccncc1", "c1ccoc1", "c1ccsc1", "c1cc[nH]c1", "c1cnc[nH]1", "c1ncncn1",
         "C1CCCCC1", "C1CCNCC1", "C1COCCN1", "C1CCNC1", "C1CC1", "c1ccc2ccccc2c1",
         "c1ccc2[nH]ccc2c1", "c1ccc2ncccc2c1", "c1ccc2occc2c1", "c1cnc2ccccc2n1", "C1CNCCN1",
         "c1ccc(cc1)-c1ccccc1", "O=C1CCCN1"]
GROUPS = ["C(=O)[OX2H1]", "C(=O)[OX2][#6]", "C(=O)[NX3]", "S(=O)(=O)[NX3]", "[NX3;H2][CX4]",
          "[NX3;H2]c", "[OX2H][CX4]", "[OX2H]c", "C#N", "[N+](=O)[O-]", "[CX3H1](=O)[#6]",
          "[#6][CX3](=O)[#6]", "[SX2H]", "[F,Cl,Br,I]c", "C(F)(F)F", "[NX3](C)(C)C",
          "NC(=O)N", "OC(=O)N", "C=CC(=O)", "[#6]OP(=O)(O)O", "[SX2]([#6])[#6]", "N=[N+]=[N-]",
          "[CX3]=[NX2][OX2H]", "[#7]C(=[NX2])[#7]", "[Si]", "[B]", "O=C1OC(=O)CC1",
          "[R2]", "[r3]", "[$(C=O)][NX3][$(C=O)]"]


def _queries(smiles, count, seed=20261217):
    from rdkit import Chem
    from rdkit.Chem.Scaffolds import MurckoScaffold

    queries = [("ring", s, Chem.MolFromSmiles(s)) for s in RINGS]
    queries += [("group", s, Chem.MolFromSmarts(s)) for s in GROUPS]
    rng = np.random.default_rng(seed)
    seen = set()
    for i in rng.permutation(len(smiles)):
        mol = Chem.MolFromSmiles(smiles[i])
        if mol is None:
            continue
        core = MurckoScaffold.GetScaffoldForMol(mol)
        text = Chem.MolToSmiles(core)
        if core.GetNumAtoms() < 6 or text in seen:
            continue
        seen.add(text)
        queries.append(("scaffold", text, Chem.MolFromSmiles(text)))
        if len(queries) >= count:
            break
    assert all(q[2] is not None for q in queries)
    return queries


def _build_database(kl, path, ids, smiles, fps, threshold):
    """A kelbrac database of pattern fingerprints (the same parameters as kelbrac build)."""
    from kelbrac.fingerprints import Fingerprinter

    from kelbrac import __version__

    params = Fingerprinter("pattern", pattern_fingerprints.NBITS).to_json()
    # As kelbrac build writes it: every SMILES stored here is one RDKit parsed and sanitised.
    info = json.dumps({"sources": "bench/pattern_fingerprints.py", "created_by": f"kelbrac {__version__}"})
    tmp = path + ".tmp"
    t0 = time.perf_counter()
    store = kl.FingerprintStore(tmp, mol_id_max_chars=31, mode="w", fpSize=pattern_fingerprints.NBITS,
                                fp_params=params, info=info, cluster_threshold=threshold)
    step = 250000  # each append is one writing call, which copies the file
    for start in range(0, len(ids), step):
        bits = _unpack(fps[start:start + step])
        store.append_fingerprints(list(zip(ids[start:start + step], bits, smiles[start:start + step])))
    appended = time.perf_counter() - t0
    store.perform_clustering_write()
    store.close()
    os.replace(tmp, path)
    return appended, time.perf_counter() - t0 - appended


def _unpack(packed):
    text = (np.unpackbits(packed, axis=1) + ord("0")).tobytes().decode("ascii")
    n = packed.shape[1] * 8
    return [text[i * n:(i + 1) * n] for i in range(len(packed))]


def _library(smiles, fps):
    from rdkit import DataStructs
    from rdkit.Chem import rdSubstructLibrary

    mols = rdSubstructLibrary.CachedSmilesMolHolder()
    patterns = rdSubstructLibrary.PatternHolder(pattern_fingerprints.NBITS)
    for s in smiles:
        mols.AddSmiles(s)
    for bits in _unpack(fps):
        patterns.AddFingerprint(DataStructs.CreateFromBitString(bits))
    return rdSubstructLibrary.SubstructLibrary(mols, patterns)


def _run(engine, library, queries, max_hits, threads, row_of_index, check_equal):
    rows = []
    for k, (kind, text, mol) in enumerate(queries):
        def ours():
            t = time.perf_counter()
            r = engine.substructure(mol, max_hits=max_hits)
            return r, time.perf_counter() - t

        def theirs():
            t = time.perf_counter()
            found = library.GetMatches(mol, useChirality=False, numThreads=threads,
                                       maxResults=max_hits or -1)
            return sorted(found), time.perf_counter() - t

        if k % 2 == 0:
            (r, t_ours), (found, t_rdkit) = ours(), theirs()
        else:
            (found, t_rdkit), (r, t_ours) = theirs(), ours()
        row = {"kind": kind, "query": text, "hits": len(r.ids), "candidates": r.candidates,
               "checked": r.checked, "kelbrac_s": t_ours, "screen_s": r.screen_seconds,
               "rdkit_s": t_rdkit, "rdkit_hits": len(found)}
        if check_equal:
            row["same_hits"] = r.ids == [row_of_index[i] for i in found]
        rows.append(row)
    return rows


def _summary(rows):
    ours = [r["kelbrac_s"] for r in rows]
    theirs = [r["rdkit_s"] for r in rows]

    def p95(v):
        return float(np.percentile(v, 95))

    return {"queries": len(rows),
            "kelbrac_median_ms": statistics.median(ours) * 1e3, "kelbrac_p95_ms": p95(ours) * 1e3,
            "rdkit_median_ms": statistics.median(theirs) * 1e3, "rdkit_p95_ms": p95(theirs) * 1e3,
            "median_ratio": statistics.median([t / o for o, t in zip(ours, theirs)]),
            "total_ratio": sum(theirs) / sum(ours),
            "screen_median_ms": statistics.median(r["screen_s"] for r in rows) * 1e3,
            "candidates_per_hit_median": statistics.median(
                r["candidates"] / r["hits"] for r in rows if r["hits"]),
            "same_hits": all(r.get("same_hits", True) for r in rows)}


def _measure(kl, a, n, ids_all, smiles_all, fps_all, max_hits, check_equal, queries):
    from kelbrac import FPSearchEngine, database_info

    ids, smiles, fps = ids_all[:n], smiles_all[:n], fps_all[:n]
    path = os.path.join(a.work, "pattern_%d_%s.h5" % (n, a.cluster_threshold))
    build = None
    if not os.path.exists(path):
        build = _build_database(kl, path, ids, smiles, fps, a.cluster_threshold)
    rss0 = rss_mb()
    t0 = time.perf_counter()
    engine = FPSearchEngine(path)
    from kelbrac.substructure import preload
    preload(engine)
    open_s = time.perf_counter() - t0
    rss1 = rss_mb()
    # RDKit's index follows the database's rows, so that both report hits in the same order.
    import h5py
    with h5py.File(path, "r") as h5:
        order = [x.decode() for x in h5["MoleculeDataTable"].fields(["ID"])[:]["ID"]]
    position = {m: i for i, m in enumerate(ids)}
    perm = np.array([position[m] for m in order])
    t0 = time.perf_counter()
    library = _library([smiles[i] for i in perm], fps[perm])
    library_s = time.perf_counter() - t0
    rss2 = rss_mb()
    load = [loadavg()]
    rows = _run(engine, library, queries, max_hits, a.threads, order, check_equal)
    load.append(loadavg())
    clusters = sum(b["clusters"] for b in database_info(path, bins=True)["bins"])
    engine.close()
    return {"molecules": n, "max_hits": max_hits, "build_s": build, "file_mb": os.path.getsize(path) / 2**20,
            "kelbrac_open_s": open_s, "kelbrac_rss_mb": rss1 - rss0, "rdkit_build_s": library_s,
            "rdkit_rss_mb": rss2 - rss1, "loadavg": load, "clusters": clusters,
            "summary": _summary(rows), "rows": rows}


def _report(doc):
    lines = ["# Substructure search against RDKit's SubstructLibrary", "",
             f"Machine: {doc['cpu']}, 2 cores shared with other work (load averages below); "
             f"{doc['threads']} threads for both. Molecules: {doc['available']:,} of the 1,000,000 "
             "had pattern fingerprints computed in the time (a seeded random sample of the shared "
             "data; see the text). kelbrac clustering threshold "
             f"{doc['cluster_threshold']}.", ""]
    for run in doc["runs"]:
        s = run["summary"]
        cap = "all hits" if not run["max_hits"] else f"at most {run['max_hits']} hits"
        lines += [f"## {run['molecules']:,} molecules, {cap}", "",
                  f"- same hits as SubstructLibrary for every query: **{'yes' if s['same_hits'] else 'NO'}**"
                  + ("" if run["max_hits"] is None else " (not compared: with a cap each returns its first hits)"),
                  f"- load average before / after: {run['loadavg'][0]} / {run['loadavg'][1]}",
                  f"- memory held: kelbrac {run['kelbrac_rss_mb']:.0f} MiB (clusters and SMILES, "
                  f"opened in {run['kelbrac_open_s']:.1f} s), SubstructLibrary "
                  f"{run['rdkit_rss_mb']:.0f} MiB (built in {run['rdkit_build_s']:.1f} s); "
                  f"file {run['file_mb']:.0f} MiB, {run['clusters']:,} clusters", "",
                  "| | median ms | p95 ms |", "| --- | ---: | ---: |",
                  f"| kelbrac | {s['kelbrac_median_ms']:.1f} | {s['kelbrac_p95_ms']:.1f} |",
                  f"| SubstructLibrary | {s['rdkit_median_ms']:.1f} | {s['rdkit_p95_ms']:.1f} |",
                  f"| kelbrac screen alone | {s['screen_median_ms']:.2f} | |", "",
                  f"Speed-up (SubstructLibrary time / kelbrac time): median over queries "
                  f"**{s['median_ratio']:.2f}x**, total {s['total_ratio']:.2f}x. Candidates per true "
                  f"hit (median over queries with hits): {s['candidates_per_hit_median']:.2f}.", ""]
        by_kind = {}
        for r in run["rows"]:
            by_kind.setdefault(r["kind"], []).append(r)
        lines += ["| queries | n | median hits | median candidates | kelbrac median ms | "
                  "SubstructLibrary median ms | median ratio |", "| --- | ---: | ---: | ---: | ---: | ---: | ---: |"]
        for kind, rs in by_kind.items():
            lines.append(f"| {kind} | {len(rs)} | {statistics.median(r['hits'] for r in rs):.0f} | "
                         f"{statistics.median(r['candidates'] for r in rs):.0f} | "
                         f"{statistics.median(r['kelbrac_s'] for r in rs) * 1e3:.1f} | "
                         f"{statistics.median(r['rdkit_s'] for r in rs) * 1e3:.1f} | "
                         f"{statistics.median(r['rdkit_s'] / r['kelbrac_s'] for r in rs):.2f} |")
        lines.append("")
    return "\n".join(lines)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--cache-dir", default=make_fingerprints.DEFAULT_CACHE)
    ap.add_argument("--pattern-dir", default=None, help="pattern fingerprint pieces (default: --cache-dir)")
    ap.add_argument("--work", default=os.path.join(HERE, "work"))
    ap.add_argument("-n", "--num", type=int, default=1_000_000)
    ap.add_argument("--small", type=int, default=20000)
    ap.add_argument("--max-hits", type=int, default=100)
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--queries", type=int, default=100)
    ap.add_argument("--cluster-threshold", type=float, default=0.6)
    ap.add_argument("--out", default=os.path.join(HERE, "results"))
    ap.add_argument("--skip-large", action="store_true")
    a = ap.parse_args()
    os.makedirs(a.work, exist_ok=True)
    kl = import_kelbrac()
    from rdkit import RDLogger
    RDLogger.DisableLog("rdApp.*")
    cache = make_fingerprints.load(1_000_000, a.cache_dir)
    fps, index = pattern_fingerprints.load(1_000_000, a.pattern_dir or a.cache_dir, a.num)
    ids = pattern_fingerprints.ids_at(cache, index)
    smiles = pattern_fingerprints.smiles_at(cache, index)
    queries = _queries(smiles[:a.small], a.queries)
    doc = {"cpu": cpu_model(), "threads": a.threads, "available": len(ids),
           "cluster_threshold": a.cluster_threshold, "runs": []}
    print(f"{len(ids)} molecules, {len(queries)} queries", flush=True)
    doc["runs"].append(_measure(kl, a, min(a.small, len(ids)), ids, smiles, fps, None, True, queries))
    print(json.dumps(doc["runs"][-1]["summary"]), flush=True)
    if not a.skip_large:
        doc["runs"].append(_measure(kl, a, len(ids), ids, smiles, fps, a.max_hits, False, queries))
        print(json.dumps(doc["runs"][-1]["summary"]), flush=True)
    os.makedirs(a.out, exist_ok=True)
    with open(os.path.join(a.out, "substructure.json"), "w") as fh:
        json.dump(doc, fh, separators=(",", ":"))
    with open(os.path.join(a.out, "substructure.md"), "w") as fh:
        fh.write(_report(doc))


if __name__ == "__main__":
    main()
