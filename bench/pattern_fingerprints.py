#!/usr/bin/python3
"""Pattern fingerprints (RDKit, 2048 bits) of the benchmark molecules, cached in pieces.

The molecules are those of the Morgan cache (bench/make_fingerprints.py, which reads
../shared/data), taken in a fixed random order, so that any number of finished pieces is a
sample of every source file. Each piece of 20,000 molecules is written as it finishes
(pattern2048_<N>_piece<k>.npz: `fps` (k, 256) uint8 packed bits, `index` the molecules'
positions in the Morgan cache), so the computation can be stopped and resumed; `load` returns
the molecules of the finished pieces.

Usage: pattern_fingerprints.py [-n 1000000] [--procs 2] [--cache-dir bench/cache] [--out-dir DIR]
                               [--pieces K]
"""
import argparse
import multiprocessing as mp
import os
import time

import numpy as np

import make_fingerprints

NBITS = 2048
PIECE = 20000
ORDER_SEED = 20261217


def _piece_path(cache_dir, n, k):
    return os.path.join(cache_dir, "pattern%d_%d_piece%03d.npz" % (NBITS, n, k))


def order(n):
    return np.random.default_rng(ORDER_SEED).permutation(n)


def _fingerprint(smiles_list):
    from rdkit import Chem, RDLogger

    RDLogger.DisableLog("rdApp.*")
    out = np.zeros((len(smiles_list), NBITS // 8), dtype=np.uint8)
    ok = np.zeros(len(smiles_list), dtype=bool)
    for i, smi in enumerate(smiles_list):
        mol = Chem.MolFromSmiles(smi)
        if mol is None:
            continue
        fp = Chem.PatternFingerprint(mol, fpSize=NBITS)
        bits = np.zeros(NBITS, dtype=np.uint8)
        bits[list(fp.GetOnBits())] = 1
        out[i] = np.packbits(bits)
        ok[i] = True
    return out, ok


def smiles_at(cache, idx):
    data, off = cache._smiles_data, cache._smiles_offsets
    return [data[off[i]:off[i + 1]].tobytes().decode("utf-8") for i in idx]


def ids_at(cache, idx):
    return [cache.ids_raw[i].decode("ascii") for i in idx]


def make(n, procs, cache_dir, out_dir, pieces):
    cache = make_fingerprints.load(n, cache_dir)
    os.makedirs(out_dir, exist_ok=True)
    perm = order(n)
    todo = [k for k in range(min(pieces, (n + PIECE - 1) // PIECE)) if not os.path.exists(_piece_path(out_dir, n, k))]
    with mp.Pool(procs) as pool:
        for k in todo:
            t0 = time.time()
            idx = perm[k * PIECE:(k + 1) * PIECE]
            smis = smiles_at(cache, idx)
            step = (len(smis) + procs - 1) // procs
            parts = pool.map(_fingerprint, [smis[i:i + step] for i in range(0, len(smis), step)])
            fps = np.concatenate([p[0] for p in parts])
            ok = np.concatenate([p[1] for p in parts])
            tmp = _piece_path(out_dir, n, k) + ".tmp.npz"
            np.savez(tmp, fps=fps[ok], index=idx[ok])
            os.replace(tmp, _piece_path(out_dir, n, k))
            print("piece %d: %d molecules in %.1f s" % (k, int(ok.sum()), time.time() - t0), flush=True)


def load(n, cache_dir, limit=None):
    """(fps (m, 256) uint8, index (m,)) of the finished pieces, in order, at most `limit`."""
    fps, index = [], []
    k = 0
    while os.path.exists(_piece_path(cache_dir, n, k)):
        z = np.load(_piece_path(cache_dir, n, k))
        fps.append(z["fps"])
        index.append(z["index"])
        k += 1
    if not fps:
        raise SystemExit("pattern_fingerprints: no finished piece in %s" % cache_dir)
    fps, index = np.concatenate(fps), np.concatenate(index)
    return (fps[:limit], index[:limit]) if limit else (fps, index)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("-n", "--num", type=int, default=1_000_000)
    ap.add_argument("--procs", type=int, default=2)
    ap.add_argument("--cache-dir", default=make_fingerprints.DEFAULT_CACHE, help="the Morgan cache")
    ap.add_argument("--out-dir", default=None, help="where the pieces go (default: --cache-dir)")
    ap.add_argument("--pieces", type=int, default=10**9, help="stop after this many pieces")
    a = ap.parse_args()
    make(a.num, a.procs, a.cache_dir, a.out_dir or a.cache_dir, a.pieces)


if __name__ == "__main__":
    main()
