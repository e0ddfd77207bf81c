#!/usr/bin/python3
"""Update benchmark: on a copy of a clustered N-molecule file (clustering threshold 0.2 by
default, KELBRAC_BENCH_UPDATE_CLUSTER), 10,000 stored molecules (KELBRAC_BENCH_UPDATES) get new
fingerprints in one update call:
  * half change their popcount (three random bits flipped: the popcount moves by 1 or 3, so the
    molecule moves to another bin);
  * half keep it (one set bit cleared and one unset bit set).
Run by bench_update (C++): FingerprintStore in mode "a", updateFingerprints, then the store's
lastUpdateTimings (id lookup, writes, re-clustering of the touched bins). The same update is
also timed from Python (update_fingerprints, fresh copy, fresh process). Afterwards every
updated fingerprint of a sample is searched at threshold 0.999 to check it is found under its id
(just below 1.0, so that builds that scored two identical fingerprints c * (1/u), 0.99999994 for
some popcounts, find them too).
Result part: bench/results/parts/update.json.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common as C  # noqa: E402


def make_updates(cache, k, seed=C.QUERY_SEED + 1):
    import numpy as np

    rng = np.random.default_rng(seed)
    idx = np.sort(rng.choice(cache.n, size=min(k, cache.n), replace=False))
    bits = np.unpackbits(cache.fps[idx], axis=1)
    kinds = []
    for r in range(len(idx)):
        row = bits[r]
        if r % 2 == 0:  # popcount changes
            pos = rng.choice(row.size, size=3, replace=False)
            row[pos] ^= 1
            kinds.append("popcount_changed")
        else:  # same popcount: move one set bit
            on, off = np.flatnonzero(row), np.flatnonzero(row == 0)
            if len(on) and len(off):
                row[rng.choice(on)] = 0
                row[rng.choice(off)] = 1
            kinds.append("same_popcount")
    text = (bits + ord("0")).tobytes().decode("ascii")
    nb = bits.shape[1]
    new_bits = [text[i * nb:(i + 1) * nb] for i in range(len(idx))]
    ids = [cache.ids(int(i), int(i) + 1)[0] for i in idx]
    smiles = [cache.smiles(int(i), int(i) + 1)[0] for i in idx]
    return ids, new_bits, smiles, kinds


def w_py_update(p):
    kl = C.import_kelbrac()
    mols = []
    with open(p["updates"]) as fh:
        for line in fh:
            i, b, s = line.rstrip("\n").split("\t")
            mols.append((i, b, s))
    t0 = C.now()
    store = kl.FingerprintStore(p["file"], 15, "a", 1024, "", "", 0.2, "memory", False)
    open_s = C.now() - t0
    t0 = C.now()
    store.update_fingerprints(mols)
    update_s = C.now() - t0
    store.close()
    return {"open_s": open_s, "update_s": update_s, "molecules": len(mols), "peak_rss_mb": C.peak_rss_mb()}


def w_verify(p):
    kl = C.import_kelbrac()
    e = kl.FPSearchEngineBase(p["file"], "memory")
    found = 0
    for mid, bits in p["sample"]:
        r = e._search(bits, 0.999, 50)
        found += any(h[0] == mid for h in r)
    n = e.num_mols
    e.close()
    return {"sample": len(p["sample"]), "found_at_0.999": found, "num_mols": n}


def main():
    ap = C.common_args(__doc__)
    a = C.finish_args(ap.parse_args())
    P = C.paths(a)
    ct = float(os.environ.get("KELBRAC_BENCH_UPDATE_CLUSTER", "0.2"))
    k = int(os.environ.get("KELBRAC_BENCH_UPDATES", "10000"))
    src = P["clustered"](ct)
    if not os.path.exists(src):
        sys.exit("bench_update: %s missing: run bench_cluster.py with a config at %s first" % (src, C.fmt_t(ct)))
    cache = C.load_cache(a.num, a.cache_dir)
    ids, new_bits, smiles, kinds = make_updates(cache, k)
    del cache
    upd = os.path.join(a.workdir, "updates.tsv")
    with open(upd, "w") as fh:
        for i, b, s in zip(ids, new_bits, smiles):
            fh.write("%s\t%s\t%s\n" % (i, b, s))
    scratch = os.path.join(a.workdir, "update_scratch.h5")

    C.copy_file(src, scratch)
    C.log(a, "update: %d molecules (C++ bench_update) on a copy of %s" % (len(ids), src))
    cpp = C.run_binary("bench_update", [scratch, upd], log=a.log)
    sample = [(ids[i], new_bits[i]) for i in range(0, len(ids), max(1, len(ids) // 50))]
    verify = C.run_worker("bench_update.py", "verify", {"file": scratch, "sample": sample}, log=a.log)
    C.log(a, "update: total %.0f ms (lookup %.0f, writes %.0f, re-clustering %.0f); %d/%d updated found at 0.999"
          % (cpp["update_total_ms"], cpp["lookup_ms"], cpp["write_ms"], cpp["cluster_ms"],
             verify["found_at_0.999"], verify["sample"]))

    C.copy_file(src, scratch)
    py = C.run_worker("bench_update.py", "py_update", {"file": scratch, "updates": upd}, log=a.log)
    C.log(a, "update from Python: %.2f s" % py["update_s"])
    os.unlink(scratch)
    C.write_part(a, "update", {
        "cluster_threshold": ct, "updates": len(ids),
        "popcount_changed": kinds.count("popcount_changed"), "same_popcount": kinds.count("same_popcount"),
        "cpp": cpp, "python": py, "verify": verify,
    })


C.worker_entry({"py_update": w_py_update, "verify": w_verify})
if __name__ == "__main__":
    main()
