#!/usr/bin/python3
"""Computes RDKit Morgan fingerprints (radius 2, 1024 bits) of the shared molecule files and
caches them under bench/cache/ so that benchmark reruns do not recompute them.

Input: {chembl,zinc,pubchem,misc}*.smi.gz (SMILES<TAB>ID) in the data directory, read in that
order, or, when none of them exists, the NCI set shipped by Debian's rdkit-data package. The
data directory is ../shared/data next to the repository, or KELBRAC_BENCH_DATA.
The first N parsable molecules are kept (default 1,000,000).

Cache file: bench/cache/morgan2_1024_<N>.npz (uncompressed numpy archive) with
  fps             (N, 128) uint8   fingerprint bits packed with np.packbits (bit 0 first)
  ids             (N,)     S<k>    molecule ids (ASCII)
  smiles_data     (M,)     uint8   all SMILES concatenated (UTF-8)
  smiles_offsets  (N + 1,) int64   SMILES i is smiles_data[offsets[i]:offsets[i + 1]]
  popcounts       (N,)     int16   bits set per fingerprint
  sources         (S,)     S<k>    the input files used

A cache of the first N molecules is cut from a larger cache when one exists (the first N
molecules are the same), so `-n 100000` after `-n 1000000` takes seconds.

Usage: make_fingerprints.py [-n N] [--procs 2] [--cache-dir bench/cache] [--force]
"""
import argparse
import glob
import gzip
import multiprocessing as mp
import os
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_CACHE = os.path.join(HERE, "cache")
SHARED = os.environ.get("KELBRAC_BENCH_DATA",
                        os.path.normpath(os.path.join(HERE, "..", "..", "shared", "data")))
NCI_DIR = "/usr/share/RDKit/Data/NCI"  # Debian's rdkit-data
NBITS = 1024
CHUNK = 2000


def input_files():
    files = []
    for prefix in ("chembl", "zinc", "pubchem", "misc"):
        files += sorted(glob.glob(os.path.join(SHARED, prefix + "*.smi.gz")))
    if files:
        return files
    nci = glob.glob(os.path.join(NCI_DIR, "*.smi")) + glob.glob(os.path.join(NCI_DIR, "*.smi.gz"))
    if nci:
        return sorted(nci)
    sys.exit("make_fingerprints: no input: neither %s/*.smi.gz nor Debian's rdkit-data NCI set "
             "(apt-get install rdkit-data)" % SHARED)


def read_lines(files, limit):
    """Yields (smiles, id) pairs; stops after `limit` lines (parsing may drop a few later)."""
    n = 0
    for path in files:
        opener = gzip.open if path.endswith(".gz") else open
        with opener(path, "rt", encoding="utf-8") as fh:
            for line in fh:
                parts = line.split()
                if len(parts) < 2:
                    continue
                yield parts[0], parts[1]
                n += 1
                if n >= limit:
                    return


_GEN = None


def _init_worker():
    global _GEN
    from rdkit import RDLogger
    from rdkit.Chem import rdFingerprintGenerator

    RDLogger.DisableLog("rdApp.*")
    _GEN = rdFingerprintGenerator.GetMorganGenerator(radius=2, fpSize=NBITS)


def _fingerprint_chunk(chunk):
    """[(smiles, id)] -> (packed bits (k, 128) uint8, kept indices within the chunk)."""
    from rdkit import Chem

    out = np.zeros((len(chunk), NBITS // 8), dtype=np.uint8)
    kept = []
    for i, (smi, _) in enumerate(chunk):
        mol = Chem.MolFromSmiles(smi)
        if mol is None:
            continue
        out[len(kept)] = np.packbits(_GEN.GetFingerprintAsNumPy(mol).astype(np.uint8))
        kept.append(i)
    return out[: len(kept)], kept


def chunks(pairs, size):
    buf = []
    for p in pairs:
        buf.append(p)
        if len(buf) == size:
            yield buf
            buf = []
    if buf:
        yield buf


def cache_path(cache_dir, n):
    return os.path.join(cache_dir, "morgan2_1024_%d.npz" % n)


def find_cache(n, cache_dir=DEFAULT_CACHE):
    """Smallest existing cache holding at least n molecules, or None."""
    best = None
    for path in glob.glob(os.path.join(cache_dir, "morgan2_1024_*.npz")):
        try:
            size = int(os.path.basename(path)[len("morgan2_1024_"):-4])
        except ValueError:
            continue
        if size >= n and (best is None or size < best[0]):
            best = (size, path)
    return best[1] if best else None


def derive(n, src, cache_dir):
    """Writes the cache of the first n molecules of a larger cache file (no recomputation)."""
    t0 = time.time()
    z = np.load(src)
    off = z["smiles_offsets"][: n + 1]
    out = cache_path(cache_dir, n)
    tmp = out + ".tmp.npz"
    np.savez(tmp, fps=z["fps"][:n], ids=z["ids"][:n], smiles_data=z["smiles_data"][: off[-1]],
             smiles_offsets=off, popcounts=z["popcounts"][:n], sources=z["sources"])
    os.replace(tmp, out)
    print("make_fingerprints: first %d molecules of %s -> %s in %.1f s" % (n, src, out, time.time() - t0))
    return out


def make(n, procs, cache_dir, quiet=False):
    files = input_files()
    os.makedirs(cache_dir, exist_ok=True)
    t0 = time.time()
    # Read a little more than n lines so that unparsable SMILES still leave n molecules.
    pairs = list(read_lines(files, int(n * 1.001) + 100))
    fps_parts, ids, smiles = [], [], []
    try:
        from tqdm import tqdm
    except ImportError:  # pragma: no cover
        tqdm = None
    work = list(chunks(pairs, CHUNK))
    with mp.get_context("fork").Pool(procs, initializer=_init_worker) as pool:
        it = pool.imap(_fingerprint_chunk, work)
        if tqdm is not None and not quiet:
            it = tqdm(it, total=len(work), unit="chunk", desc="fingerprints (%d per chunk)" % CHUNK)
        for chunk, (packed, kept) in zip(work, it):
            fps_parts.append(packed)
            for i in kept:
                smiles.append(chunk[i][0])
                ids.append(chunk[i][1])
    fps = np.concatenate(fps_parts)[:n]
    ids = ids[:n]
    smiles = smiles[:n]
    n_real = len(ids)
    enc = [s.encode("utf-8") for s in smiles]
    offsets = np.zeros(n_real + 1, dtype=np.int64)
    offsets[1:] = np.cumsum([len(s) for s in enc])
    smiles_data = np.frombuffer(b"".join(enc), dtype=np.uint8)
    popcounts = np.unpackbits(fps, axis=1).sum(axis=1).astype(np.int16)
    out = cache_path(cache_dir, n_real)
    tmp = out + ".tmp.npz"
    np.savez(tmp, fps=fps, ids=np.array(ids, dtype="S"), smiles_data=smiles_data, smiles_offsets=offsets,
             popcounts=popcounts, sources=np.array([os.path.basename(f) for f in files], dtype="S"))
    os.replace(tmp, out)
    dt = time.time() - t0
    print("make_fingerprints: %d molecules -> %s in %.1f s (%.0f molecules/s, %d processes)"
          % (n_real, out, dt, n_real / dt, procs))
    if n_real < n:
        print("make_fingerprints: only %d molecules available (asked for %d)" % (n_real, n))
    return out


class FingerprintCache:
    """Read access to a cache file, restricted to its first n molecules."""

    def __init__(self, path, n=None):
        z = np.load(path)
        total = len(z["ids"])
        self.n = total if n is None else min(n, total)
        self.path = path
        self.fps = z["fps"][: self.n]
        self.ids_raw = z["ids"][: self.n]
        self.popcounts = z["popcounts"][: self.n]
        self._smiles_data = z["smiles_data"]
        self._smiles_offsets = z["smiles_offsets"]

    def ids(self, start=0, stop=None):
        stop = self.n if stop is None else stop
        return [b.decode("ascii") for b in self.ids_raw[start:stop]]

    def smiles(self, start=0, stop=None):
        stop = self.n if stop is None else stop
        off = self._smiles_offsets
        data = self._smiles_data[off[start]:off[stop]].tobytes()
        base = off[start]
        return [data[off[i] - base:off[i + 1] - base].decode("utf-8") for i in range(start, stop)]

    @staticmethod
    def bit_strings(packed):
        """Packed rows (k, 128) -> list of k strings of 1024 '0'/'1' characters (bit 0 first)."""
        if len(packed) == 0:
            return []
        text = (np.unpackbits(packed, axis=1) + ord("0")).tobytes().decode("ascii")
        return [text[i * NBITS:(i + 1) * NBITS] for i in range(len(packed))]

    def bits(self, start=0, stop=None):
        stop = self.n if stop is None else stop
        return self.bit_strings(self.fps[start:stop])

    def tuples(self, start=0, stop=None):
        """[(id, bits, smiles)] for molecules [start, stop), built in one go."""
        stop = self.n if stop is None else stop
        return list(zip(self.ids(start, stop), self.bits(start, stop), self.smiles(start, stop)))


def load(n, cache_dir=DEFAULT_CACHE):
    path = find_cache(n, cache_dir)
    if path is None:
        raise FileNotFoundError("no fingerprint cache with %d molecules in %s: run bench/make_fingerprints.py -n %d"
                                % (n, cache_dir, n))
    return FingerprintCache(path, n)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("-n", "--num", type=int, default=1_000_000, help="molecules to fingerprint (default 1000000)")
    ap.add_argument("--procs", type=int, default=2, help="worker processes (default 2)")
    ap.add_argument("--cache-dir", default=DEFAULT_CACHE)
    ap.add_argument("--force", action="store_true", help="recompute even if a large enough cache exists")
    ap.add_argument("--quiet", action="store_true", help="no progress bar")
    ap.add_argument("--write-bits", nargs=2, metavar=("K", "FILE"),
                    help="instead: write K bit strings of the cache (fixed random sample), one a line, to FILE")
    a = ap.parse_args()
    if a.write_bits:
        k, path = int(a.write_bits[0]), a.write_bits[1]
        c = load(a.num, a.cache_dir)
        rng = np.random.default_rng(7)
        idx = np.sort(rng.choice(c.n, size=min(k, c.n), replace=False))
        with open(path, "w") as fh:
            for b in c.bit_strings(c.fps[idx]):
                fh.write(b + "\n")
        return
    if not a.force:
        existing = find_cache(a.num, a.cache_dir)
        if existing == cache_path(a.cache_dir, a.num):
            print("make_fingerprints: cache %s exists" % existing)
            return
        if existing:
            # A larger cache holds these molecules: cut it (the first N are the same molecules).
            derive(a.num, existing, a.cache_dir)
            return
    make(a.num, a.procs, a.cache_dir, a.quiet)


if __name__ == "__main__":
    main()
