#!/usr/bin/python3
"""Append benchmark and molecule-id map benchmark.

Append: a new database file of N molecules (default 1,000,000) written with
append_fingerprints in batches of 100,000 (id, bits, smiles) tuples. Only the
append_fingerprints calls are timed (building each batch's Python list is not); the whole
run happens in a fresh subprocess so that its peak RSS (ru_maxrss) is this run's alone.

Id map: build_mol_id_to_index_map on the appended file opened in mode "a" (map built from the
N rows of "MoleculeDataTable" and written as "MolIdIndexTable"), then, in another fresh
process, the same call on the file reopened in mode "r" (map loaded from "MolIdIndexTable").

Result part: bench/results/parts/append.json. The appended file stays in bench/work/n<N>/
as the input of the clustering stage.
"""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common as C  # noqa: E402

FP_PARAMS = json.dumps({"type": "morgan", "radius": 2, "fpSize": 1024, "generator": "rdFingerprintGenerator"})


def w_append(p):
    kl = C.import_kelbrac()
    rss_import = C.rss_mb()
    cache = C.load_cache(p["n"], p.get("cache_dir"))
    n = cache.n
    rss_data = C.rss_mb()
    if os.path.exists(p["out"]):
        os.unlink(p["out"])
    t0 = C.now()
    store = kl.FingerprintStore(p["out"], 15, "w", 1024, FP_PARAMS, "kelbracLib benchmark database")
    open_s = C.now() - t0
    batch_s, batch_bytes, rss_before_first = [], None, None
    for start in range(0, n, p["batch"]):
        mols = cache.tuples(start, min(n, start + p["batch"]))
        if batch_bytes is None:
            batch_bytes = C.deep_size_of_batch(mols)
            rss_before_first = C.rss_mb()
        t = C.now()
        store.append_fingerprints(mols)
        batch_s.append(C.now() - t)
        del mols
    num = store.num_mols
    t = C.now()
    store.close()
    close_s = C.now() - t
    total = sum(batch_s)
    return {
        "molecules": n, "num_mols_in_file": num, "batch_size": p["batch"], "batches": len(batch_s),
        "append_s": total, "molecules_per_s": n / total if total else None,
        "batch_s": batch_s, "open_s": open_s, "close_s": close_s,
        "batch_input_bytes": batch_bytes, "batch_input_mb": batch_bytes / 1048576.0 if batch_bytes else None,
        "rss_after_import_mb": rss_import, "rss_with_cache_mb": rss_data,
        "rss_before_first_append_mb": rss_before_first, "peak_rss_mb": C.peak_rss_mb(),
        "file_mb": C.file_mb(p["out"]),
    }


def w_idmap(p):
    kl = C.import_kelbrac()
    rss0 = C.rss_mb()
    t0 = C.now()
    store = kl.FingerprintStore(p["file"], 15, p["mode"])
    open_s = C.now() - t0
    rss_open = C.rss_mb()
    t0 = C.now()
    store.build_mol_id_to_index_map()
    call_s = C.now() - t0
    # A few look-ups through the map (get_smiles_for_id) to show it works.
    ok = all(store.get_smiles_for_id(i) != "" for i in p.get("probe_ids", []))
    n = store.num_mols
    store.close()
    return {"mode": p["mode"], "open_s": open_s, "call_s": call_s, "rows": n, "probe_ok": ok,
            "rss_before_mb": rss0, "rss_after_open_mb": rss_open, "rss_after_call_mb": C.rss_mb(), "peak_rss_mb": C.peak_rss_mb()}


def has_index_table(path):
    import h5py

    with h5py.File(path, "r") as f:
        return "MolIdIndexTable" in f


def drop_index_table(path):
    import h5py

    with h5py.File(path, "a") as f:
        if "MolIdIndexTable" in f:
            del f["MolIdIndexTable"]


def main():
    ap = C.common_args(__doc__)
    ap.add_argument("--batch", type=int, default=100_000)
    a = C.finish_args(ap.parse_args())
    P = C.paths(a)
    C.log(a, "append: %d molecules in batches of %d -> %s" % (a.num, a.batch, P["appended"]))
    tmp = P["appended"] + ".partial.h5"
    res = C.run_worker("bench_append.py", "append",
                       {"n": a.num, "batch": a.batch, "out": tmp, "cache_dir": a.cache_dir}, log=a.log)
    os.replace(tmp, P["appended"])
    C.log(a, "append: %.1f s, %.0f molecules/s, peak RSS %.0f MiB, one batch of Python input %.0f MiB"
          % (res["append_s"], res["molecules_per_s"], res["peak_rss_mb"], res["batch_input_mb"]))

    cache = C.load_cache(a.num, a.cache_dir)
    probe = cache.ids(0, 1) + cache.ids(cache.n - 1, cache.n)
    existed = has_index_table(P["appended"])
    if existed:
        drop_index_table(P["appended"])
    build = C.run_worker("bench_append.py", "idmap", {"file": P["appended"], "mode": "a", "probe_ids": probe},
                         log=a.log)
    stored = has_index_table(P["appended"])
    load = C.run_worker("bench_append.py", "idmap", {"file": P["appended"], "mode": "r", "probe_ids": probe},
                        log=a.log)
    C.log(a, "id map: built from the table in %.2f s (open %.2f s), loaded from MolIdIndexTable in %.2f s"
          % (build["call_s"], build["open_s"], load["call_s"]))
    C.write_part(a, "append", {
        "append": res,
        "idmap": {"build_from_table": build, "load_from_index_table": load,
                  "index_table_written": stored, "index_table_existed_after_append": existed},
        "file_mb_after_idmap": C.file_mb(P["appended"]),
    })


C.worker_entry({"append": w_append, "idmap": w_idmap})
if __name__ == "__main__":
    main()
