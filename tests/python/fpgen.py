"""Shared helpers of the Python tests.

* random fingerprints with realistic popcounts, including families of near
  duplicates (so that popcount bins hold non-trivial clusters);
* an independent brute-force Tanimoto over the same bit strings, scored in
  single precision exactly as the library defines it:
  ``float32(c) / float32(u)`` (the correctly rounded quotient), 0 when ``u == 0``;
* the compact-fingerprint word layout, recomputed here from first principles;
* small database builders and h5py readers (file snapshots, cluster checks);
* the first molecules of Debian's NCI set (rdkit-data) that RDKit parses.

The module never imports the library: tests pass ``kelbracLib`` in, so this
file stays usable from any test module after conftest has set ``sys.path``.
"""

import hashlib
from collections import Counter
from pathlib import Path

import h5py
import numpy as np

NBITS = 1024
F32 = np.float32


# ---------------------------------------------------------------------------
# Bit strings
# ---------------------------------------------------------------------------

def to_str(bits) -> str:
    """Bool vector -> string of '0'/'1' characters."""
    return (np.asarray(bits, dtype=np.uint8) + ord("0")).tobytes().decode("ascii")


def ones(k: int, nbits: int = NBITS) -> str:
    """Bit string of nbits characters whose first k are "1"."""
    return "1" * k + "0" * (nbits - k)


def from_str(text: str) -> np.ndarray:
    return np.frombuffer(text.encode("ascii"), dtype=np.uint8) == ord("1")


def from_indices(indices, nbits: int = NBITS) -> np.ndarray:
    v = np.zeros(nbits, dtype=bool)
    v[list(indices)] = True
    return v


def fp_str(indices, nbits: int = NBITS) -> str:
    """Bit string with exactly the given bit positions set."""
    return to_str(from_indices(indices, nbits))


def random_fp(rng, pop: int, nbits: int = NBITS) -> np.ndarray:
    return from_indices(rng.choice(nbits, size=pop, replace=False), nbits)


def mutate(rng, base: np.ndarray, n_off: int, n_on: int) -> np.ndarray:
    """Copy of base with n_off set bits cleared and n_on clear bits set."""
    v = base.copy()
    on = np.flatnonzero(v)
    off = np.flatnonzero(~v)
    v[rng.choice(on, size=min(n_off, len(on) - 1), replace=False)] = False
    v[rng.choice(off, size=min(n_on, len(off)), replace=False)] = True
    return v


def family_matrix(rng, n: int, nbits: int = NBITS, pop_range=(20, 120), family_size=(1, 9),
                  max_changes: int = 5) -> np.ndarray:
    """n fingerprints: families of near duplicates around random bases, rows shuffled.

    Bases have popcounts drawn uniformly from pop_range; family members differ
    from their base by a few cleared and set bits, so their popcounts spread
    over neighbouring bins and their Tanimoto to the base stays high.
    """
    rows = []
    while len(rows) < n:
        base = random_fp(rng, int(rng.integers(pop_range[0], pop_range[1] + 1)), nbits)
        rows.append(base)
        for _ in range(int(rng.integers(family_size[0], family_size[1] + 1)) - 1):
            rows.append(mutate(rng, base, int(rng.integers(0, max_changes + 1)),
                               int(rng.integers(0, max_changes + 1))))
    m = np.array(rows[:n])
    return m[rng.permutation(n)]


def fixed_pop_family_matrix(rng, n: int, pop: int, nbits: int = NBITS, family_size=(1, 8),
                            swaps: int = 4) -> np.ndarray:
    """n fingerprints of one popcount (one bin): families made by swapping bits."""
    rows = []
    while len(rows) < n:
        base = random_fp(rng, pop, nbits)
        rows.append(base)
        for _ in range(int(rng.integers(family_size[0], family_size[1] + 1)) - 1):
            k = int(rng.integers(1, swaps + 1))
            rows.append(mutate(rng, base, k, k))
    m = np.array(rows[:n])
    assert (m.sum(axis=1) == pop).all()
    return m[rng.permutation(n)]


# ---------------------------------------------------------------------------
# Independent Tanimoto
# ---------------------------------------------------------------------------

def tanimoto(query, db) -> np.ndarray:
    """float32 scores of one bool query against a bool matrix (rows)."""
    q = np.asarray(query, dtype=bool)
    db = np.asarray(db, dtype=bool)
    c = (db & q).sum(axis=1).astype(np.int64)
    u = int(q.sum()) + db.sum(axis=1).astype(np.int64) - c
    scores = np.zeros(len(db), dtype=F32)
    nz = u > 0
    scores[nz] = c[nz].astype(F32) / u[nz].astype(F32)
    return scores


def similarity(query, db, metric="tanimoto", alpha=1.0, beta=1.0) -> np.ndarray:
    """float32 scores of one bool query against a bool matrix under a metric (see
    :func:`scores_from_counts`)."""
    if metric == "tanimoto":
        return tanimoto(query, db)
    q = np.asarray(query, dtype=bool)
    db = np.asarray(db, dtype=bool)
    c = (db & q).sum(axis=1).astype(np.int64)
    return scores_from_counts(c, int(q.sum()), db.sum(axis=1).astype(np.int64), metric, alpha, beta)


def scores_from_counts(c, a, b, metric="tanimoto", alpha=1.0, beta=1.0) -> np.ndarray:
    """float32 scores from the counts a (query bits), b (molecule bits) and c (common bits),
    integer arrays that broadcast: Tanimoto and Dice as correctly rounded quotients of
    integers, cosine c / sqrt(a b) and Tversky c / (alpha (a - c) + beta (b - c) + c)
    (weights in single precision) in double precision rounded once; 0 where the denominator
    is 0."""
    c, a, b = np.broadcast_arrays(*(np.asarray(x, dtype=np.int64) for x in (c, a, b)))
    if metric == "tanimoto":
        num, den = c.astype(F32), (a + b - c).astype(F32)
    elif metric == "dice":
        num, den = (2 * c).astype(F32), (a + b).astype(F32)
    elif metric == "cosine":
        num, den = c.astype(np.float64), np.sqrt((a * b).astype(np.float64))
    elif metric == "tversky":
        wa, wb = float(F32(alpha)), float(F32(beta))
        num, den = c.astype(np.float64), wa * (a - c) + wb * (b - c) + c
    else:
        raise ValueError(metric)
    scores = np.zeros(c.shape, dtype=F32)
    nz = den > 0
    scores[nz] = (num[nz] / den[nz]).astype(F32)
    return scores


def exact_hits(query, db, ids, threshold, metric="tanimoto", alpha=1.0, beta=1.0):
    """Every (id, score) with score >= threshold, best first, then by id."""
    scores = similarity(query, db, metric, alpha, beta)
    t = F32(threshold)
    hits = [(ids[i], float(scores[i])) for i in np.flatnonzero(scores >= t)]
    hits.sort(key=lambda h: (-h[1], h[0]))
    return hits


def assert_hits(got, exact, limit, *, cut: bool, what: str = ""):
    """Check a search result against the exact hit list.

    cut=True (`_search`, and `_batch_search` with limit > 0): the result is
    exactly the best `limit` hits, ties at the cut resolved by id (nothing for
    limit <= 0). cut=False (a list that is not cut): it must start with the best
    `limit` hits and may hold further genuine hits after them.
    Scores must be identical.
    """
    got = [(h[0], h[1]) for h in got]
    truth = dict(exact)
    ids = [h[0] for h in got]
    assert len(set(ids)) == len(ids), f"{what}: duplicate ids in {got[:20]}"
    for mol_id, score in got:
        assert mol_id in truth, f"{what}: {mol_id!r} ({score}) is not a hit"
        assert F32(score) == F32(truth[mol_id]), f"{what}: {mol_id!r} scored {score}, exact {truth[mol_id]}"
    assert got == sorted(got, key=lambda h: (-h[1], h[0])), f"{what}: not sorted by score, then id"
    n_best = min(max(limit, 0), len(exact))
    if cut:
        assert len(got) == n_best, f"{what}: {len(got)} hits, expected {n_best}"
    else:
        assert len(got) >= n_best, f"{what}: {len(got)} hits, expected at least {n_best}"
    assert got[:n_best] == exact[:n_best], f"{what}: the best {n_best} hits differ from the exact list"
    if limit >= len(exact):
        assert got == exact, f"{what}: differs from the exact list"


# ---------------------------------------------------------------------------
# Compact fingerprint layout, recomputed
# ---------------------------------------------------------------------------

def layout(mol_id_max_chars: int = 15, fp_bits: int = NBITS):
    """(molIdOffset, fpSize words, CFPPopCountIndex, CFPSize)."""
    m = (mol_id_max_chars + 8) // 8
    f = fp_bits // 64
    return m, f, m + f, m + f + 1


def fp_words(bits: str, n_words: int) -> np.ndarray:
    """Fingerprint words: chars 64k..64k+63 in word k, first char most significant;
    an incomplete last chunk is right-aligned."""
    out = np.zeros(n_words, dtype=np.uint64)
    for k in range(0, len(bits), 64):
        out[k // 64] = int(bits[k:k + 64], 2)
    return out


def id_words(mol_id: str, n_words: int) -> np.ndarray:
    raw = mol_id.encode() + b"\0" * (8 * n_words - len(mol_id.encode()))
    return np.frombuffer(raw, dtype="<u8").astype(np.uint64)


def cfp(mol_id: str, bits: str, mol_id_max_chars: int = 15, fp_bits: int = NBITS) -> np.ndarray:
    m, f, _, n = layout(mol_id_max_chars, fp_bits)
    return np.concatenate([id_words(mol_id, m), fp_words(bits, f),
                           np.array([bits.count("1")], dtype=np.uint64)])


def popcount_words(words) -> int:
    return int(np.unpackbits(np.asarray(words, dtype=np.uint64).view(np.uint8)).sum())


def mol_id_of(words, m: int) -> str:
    raw = np.asarray(words[:m], dtype="<u8").tobytes()
    return raw.split(b"\0", 1)[0].decode()


# ---------------------------------------------------------------------------
# Databases
# ---------------------------------------------------------------------------

def molecules(ids, matrix, smiles=None):
    smiles = smiles if smiles is not None else [f"C{i}" for i in range(len(ids))]
    return [(i, to_str(row), s) for i, row, s in zip(ids, matrix, smiles)]


def build_db(lib, path, mols, *, cluster=True, threshold=0.15, cluster_mode="memory", parallel=False,
             mol_id_max_chars=15, fp_bits=NBITS, chunk=5000):
    """New file with the molecules appended (in chunks) and optionally clustered; closed."""
    s = lib.FingerprintStore(str(path), mol_id_max_chars, "w", fp_bits, "{}", "test", threshold,
                             cluster_mode, parallel)
    for a in range(0, len(mols), chunk):
        s.append_fingerprints(mols[a:a + chunk])
    if cluster:
        s.perform_clustering_write()
    s.close()
    return str(path)


def build_db_with_repeated_ids(lib, path, mols, **kwargs):
    """Like build_db, but ids may repeat, as in a file written by other means: the molecules
    are stored under distinct ids, which are then renamed in the table and the compact
    fingerprints before clustering."""
    stand_ins = [f"{k:x}#" for k in range(len(mols))]
    cluster = kwargs.pop("cluster", True)
    build_db(lib, path, [(t, bits, smi) for t, (_, bits, smi) in zip(stand_ins, mols)], cluster=False, **kwargs)
    real = dict(zip(stand_ins, (m[0] for m in mols)))
    with h5py.File(path, "a") as f:
        m, _, _, n = layout(int(f.attrs["molIdMaxLength"]), int(f.attrs["fpSize"]) * 64)
        table = f["MoleculeDataTable"]
        rows = table[()]
        rows["ID"] = [real[x.decode()].encode() for x in rows["ID"]]
        table[...] = rows
        for group in f["popCountBins"].values():
            words = group["cfpData"][()].reshape(-1, n)
            for row in words:
                row[:m] = id_words(real[mol_id_of(row, m)], m)
            group["cfpData"][...] = words.reshape(-1)
        if "MolIdIndexTable" in f:
            del f["MolIdIndexTable"]
    if cluster:
        s = lib.FingerprintStore(str(path), mode="a")
        s.perform_clustering_write()
        s.close()
    return str(path)


def file_digest(path) -> str:
    return hashlib.sha256(Path(path).read_bytes()).hexdigest()


def snapshot(path) -> dict:
    """Every object path with its attributes and (for datasets) its contents."""
    out = {}

    def attrs(obj):
        return {k: (v.tobytes() if isinstance(v, np.ndarray) else v) for k, v in obj.attrs.items()}

    def visit(name, obj):
        entry = {"attrs": attrs(obj)}
        if isinstance(obj, h5py.Dataset):
            entry["data"] = obj[()].tobytes()
            entry["dtype"] = str(obj.dtype)
        out[name] = entry

    with h5py.File(path, "r") as f:
        out["/"] = {"attrs": attrs(f)}
        f.visititems(visit)
    return out


def read_bin(path, p):
    """(cfpData words, clusters dict or None, bin attribute or None) of bin p."""
    with h5py.File(path, "r") as f:
        g = f[f"popCountBins/popCountBin_{p}"]
        cfp_data = g["cfpData"][()] if "cfpData" in g else np.zeros(0, np.uint64)
        attr = g.attrs.get("innerClusteringThreshold")
        clusters = None
        if "clusters" in g:
            c = g["clusters"]
            clusters = {k: c[k][()] for k in c}
        return cfp_data, clusters, attr


def check_clusters(path, threshold=None, complete=True, exact_representatives=True):
    """Assert the cluster invariants of every bin; return {popcount: number of clusters}.

    For each bin listed in "popCountArray" that has a "clusters" group:
    clusterIDs is 0..k-1 (int32); word 0 of representative i is the end offset
    of its members, strictly increasing, a multiple of CFPSize, the last equal
    to len(fpArrayInCluster); a representative's fingerprint words are the OR
    of its members' and its popcount word their popcount; the members are
    exactly the bin's non-vacated compact fingerprints (id words included), each
    once. Bins without clusters must hold no clusterable fingerprint.
    complete=False allows live fingerprints outside the clusters (appended after
    the bin was clustered); the members must still be live fingerprints of the bin.
    exact_representatives=False allows a representative to hold more bits than
    its members (members changed or removed by updates), never fewer.
    Where the group records what it covers ("memberSlots", "clusteredWords",
    "grownMembers"), member j is the live fingerprint at word memberSlots[j] of
    "cfpData", and the live fingerprints below "clusteredWords" are members, the
    others not.
    """
    result = {}
    with h5py.File(path, "r") as f:
        n = int(f.attrs["CFPSize"])
        m = int(f.attrs["molIdOffset"])
        pcs = f["popCountArray"][()] if "popCountArray" in f else np.zeros(0, np.int32)
        assert pcs.dtype == np.int32
        assert list(pcs) == sorted(set(int(x) for x in pcs)), "popCountArray not strictly ascending"
        for p in (int(x) for x in pcs):
            g = f[f"popCountBins/popCountBin_{p}"]
            data = g["cfpData"][()].reshape(-1, n) if "cfpData" in g else np.zeros((0, n), np.uint64)
            live = data[data[:, n - 1] != 0]
            assert (live[:, n - 1] == p).all(), f"bin {p}: a fingerprint with another popcount"
            if "clusters" not in g:
                assert len(live) == 0 or not complete, f"bin {p}: {len(live)} fingerprints and no clusters"
                result[p] = 0
                continue
            c = g["clusters"]
            ids = c["clusterIDs"]
            assert ids.dtype == np.int32
            k = len(ids)
            assert list(ids[()]) == list(range(k)), f"bin {p}: clusterIDs"
            if threshold is not None:
                assert g.attrs["innerClusteringThreshold"] == F32(threshold), f"bin {p}: threshold"
                assert g.attrs.get_id("innerClusteringThreshold").dtype == np.float32
            if k == 0:
                assert "clusterFP" not in c or len(c["clusterFP"]) == 0
                assert "fpArrayInCluster" not in c or len(c["fpArrayInCluster"]) == 0
                assert len(live) == 0 or not complete, f"bin {p}: no clusters but {len(live)} fingerprints"
                result[p] = 0
                continue
            reps = c["clusterFP"][()]
            members = c["fpArrayInCluster"][()]
            assert reps.dtype == np.uint64 and members.dtype == np.uint64
            assert len(reps) == k * n and len(members) % n == 0
            reps = reps.reshape(k, n)
            ends = reps[:, 0].astype(np.int64)
            assert (np.diff(ends) > 0).all() and ends[0] > 0, f"bin {p}: end offsets not increasing"
            assert (ends % n == 0).all() and ends[-1] == len(members), f"bin {p}: end offsets"
            members = members.reshape(-1, n)
            starts = np.concatenate([[0], ends[:-1]]) // n
            for i in range(k):
                mem = members[starts[i]:ends[i] // n]
                want = np.bitwise_or.reduce(mem[:, m:n - 1], axis=0)
                if exact_representatives:
                    assert (reps[i, m:n - 1] == want).all(), f"bin {p}: representative {i} is not the OR"
                else:
                    assert not (want & ~reps[i, m:n - 1]).any(), f"bin {p}: representative {i} misses bits"
                assert int(reps[i, n - 1]) == popcount_words(reps[i, m:n - 1]), f"bin {p}: rep popcount"
            assert (members[:, n - 1] == p).all(), f"bin {p}: member popcount"
            if "memberSlots" in c:
                check_coverage(p, c, data, members, n)
            got, want = sorted(map(bytes, members)), sorted(map(bytes, live))
            if complete:
                assert got == want, f"bin {p}: members are not the live fingerprints"
            else:
                assert not Counter(got) - Counter(want), f"bin {p}: a member that is not a live fingerprint"
            result[p] = k
    return result


def check_coverage(p, c, data, members, n):
    """The record of what bin p's clusters cover agrees with "cfpData" (`data`, one row per slot)."""
    slots = c["memberSlots"][()]
    covered = int(c.attrs["clusteredWords"])
    assert len(slots) == len(members), f"bin {p}: memberSlots"
    assert covered % n == 0 and covered <= data.size, f"bin {p}: clusteredWords"
    assert int(c.attrs["grownMembers"]) <= len(members), f"bin {p}: grownMembers"
    assert (slots % n == 0).all() and len(set(slots.tolist())) == len(slots), f"bin {p}: memberSlots"
    rows = (slots // n).astype(np.int64)
    assert (slots < covered).all(), f"bin {p}: a member beyond clusteredWords"
    assert (data[rows] == members).all(), f"bin {p}: a member is not the fingerprint of its slot"
    live_below = np.flatnonzero(data[: covered // n, n - 1] != 0)
    assert sorted(live_below.tolist()) == sorted(rows.tolist()), f"bin {p}: covered fingerprints are not the members"


def check_rows(path):
    """Every row of "MoleculeDataTable" points at a compact fingerprint of its bin whose id
    words hold the row's id and whose popcount word is the row's popcount; every bin holding
    a live fingerprint is listed in "popCountArray". Returns the rows."""
    with h5py.File(path, "r") as f:
        n = int(f.attrs["CFPSize"])
        m = int(f.attrs["molIdOffset"])
        rows = f["MoleculeDataTable"][()] if "MoleculeDataTable" in f else []
        listed = set(int(x) for x in f["popCountArray"][()]) if "popCountArray" in f else set()
        bins = {}
        for r in rows:
            p, o = int(r["popcount"]), int(r["fpIndex"])
            if p not in bins:
                bins[p] = f[f"popCountBins/popCountBin_{p}/cfpData"][()]
            words = bins[p]
            assert o % n == 0 and o + n <= len(words), f"row {r['ID']!r}: offset {o} outside bin {p}"
            assert int(words[o + n - 1]) == p, f"row {r['ID']!r}: popcount word"
            assert mol_id_of(words[o:o + n], m) == r["ID"].decode(), f"row {r['ID']!r}: id words"
            assert p in listed, f"bin {p} is not listed in popCountArray"
        hashes = f.get("MolIdHashes")
        if (isinstance(hashes, h5py.Dataset) and hashes.shape == (len(rows),) and hashes.dtype == np.dtype("<u8")
                and "MolIdIndexTable" in f and len(f["MolIdIndexTable"]) == len(rows)):
            # Stored id hashes of every row beside a stored id map of every row are used: then
            # each row whose id no later row repeats holds the hash of its id.
            hashes = hashes[()]
            last = {r["ID"]: i for i, r in enumerate(rows)}
            for i, r in enumerate(rows):
                if last[r["ID"]] == i:
                    assert int(hashes[i]) == id_hash(r["ID"]), f"row {r['ID']!r}: hash in MolIdHashes"
        return rows


def id_hash(mol_id):
    """The stored hash of a molecule id (bytes): FNV-1a, then a 64-bit finaliser."""
    mask = (1 << 64) - 1
    h = 0xcbf29ce484222325
    for c in mol_id:
        h = ((h ^ c) * 0x100000001b3) & mask
    h ^= h >> 33
    h = (h * 0xff51afd7ed558ccd) & mask
    h ^= h >> 33
    h = (h * 0xc4ceb9fe1a85ec53) & mask
    return h ^ (h >> 33)


def cluster_datasets(path):
    """{bin path: {dataset: bytes}} of every "clusters" group."""
    out = {}
    with h5py.File(path, "r") as f:
        for name, g in f["popCountBins"].items():
            if "clusters" in g:
                out[name] = {k: v[()].tobytes() for k, v in g["clusters"].items()}
    return out


# ---------------------------------------------------------------------------
# Real molecules
# ---------------------------------------------------------------------------

NCI_SMI = Path("/usr/share/RDKit/Data/NCI/first_5K.smi")


def nci_molecules(n):
    """[(smiles, id)] of the first n molecules of NCI_SMI that RDKit parses; [] without the file."""
    if not NCI_SMI.exists():
        return []
    from rdkit import Chem

    rows = []
    for line in NCI_SMI.read_text().splitlines():
        smi, mol_id = line.split("\t")[:2]
        if Chem.MolFromSmiles(smi) is not None:
            rows.append((smi, mol_id))
        if len(rows) == n:
            break
    return rows
