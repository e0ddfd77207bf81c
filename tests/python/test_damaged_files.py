"""Damaged database files: opening or searching them raises a Python exception with a clear
message, and never crashes or hangs.

A small valid clustered file (300 fingerprints in three popcount bins, threshold 0.3) is copied
and damaged with h5py, one way per row of DAMAGES. Each copy goes through four operations:

  memory   FPSearchEngineBase(path, "memory"), _search, _batch_search, num_mols
  disk     the same in mode "disk"
  r        FingerprintStore(path, mode="r"), load_data_in_memory (representatives only, then
           everything), get_smiles_for_id, num_mols
  a        FingerprintStore(path, mode="a"), get_smiles_for_id, redo_clustering_write (reads
           every bin's "cfpData" and rewrites every bin's clusters)
  p        FingerprintStore(path, mode="a"), perform_clustering_write (checks what every bin's
           clusters cover, and clusters anew or grows the bins that need it)

The operations a row names must raise RuntimeError/ValueError/OSError with a message matching
the row's pattern; the others may succeed or raise such an exception.

test_random_damage overwrites random byte ranges of further copies and runs the same operations
in child processes, so that a crash shows as a signal or sanitizer exit of the child instead of
killing pytest; a child that does not finish in time is a hang.
"""

import os
import queue
import random
import re
import shutil
import subprocess
import sys
import textwrap
import threading

import h5py
import numpy as np
import pytest

import kelbracLib

NBITS = 1024
CFP = 19                  # words per compact fingerprint of the test file (15-char ids, 1024 bits)
BINS = (40, 44, 52)       # popcounts of the test file
ALLOWED = (RuntimeError, ValueError, OSError)

INCONSISTENT = r"^Inconsistent root attributes"
DAMAGED = r"^Damaged clusters"


def missing(name):
    """The whole message of a path the file lacks, named by its last component."""
    return "^" + re.escape(f"The following path in h5 file does not exist: {name}!\n  There are inconsistencies "
                           "in h5 file. Please rebuild the file!") + "$"


NOT_OURS = r"not created by kelbrac"
# Errors raised by the HDF5 library itself (a file that is not HDF5, truncated, a group where a
# dataset should be, ...) reach Python as RuntimeError "Caught an unknown exception!" (the
# documented translation); a clearer message naming the file is accepted as well.
HDF5_ERROR = r"unknown exception|HDF5|h5|file"

ENGINE_OPS = ("memory", "disk", "r")
ALL_OPS = ENGINE_OPS + ("a", "p")


def make_molecules(n, seed):
    """n molecules with popcounts 40, 44 and 52, drawn from six families (several clusters per bin)."""
    rng = random.Random(seed)
    families = [rng.sample(range(NBITS), 60) for _ in range(6)]
    out = []
    for i in range(n):
        pc = BINS[i % 3]
        fam = list(families[rng.randrange(6)])
        rng.shuffle(fam)
        on = set(fam[: pc - 6]) | set(rng.sample(range(NBITS), 6))
        while len(on) < pc:
            on.add(rng.randrange(NBITS))
        out.append((f"id{i}", "".join("1" if k in on else "0" for k in range(NBITS)), "C" * (1 + i % 5)))
    return out


MOLS = make_molecules(300, seed=1)
QUERIES = [MOLS[0][1], MOLS[1][1], MOLS[5][1]]


@pytest.fixture(scope="module")
def clean_file(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("damaged") / "clean.h5")
    store = kelbracLib.FingerprintStore(path, mode="w", cluster_threshold=0.3)
    store.append_fingerprints(MOLS)
    store.perform_clustering_write()
    store.close()
    with h5py.File(path, "r") as f:
        assert list(f["popCountArray"][:]) == list(BINS)
        for p in BINS:
            assert len(f[f"popCountBins/popCountBin_{p}/clusters/clusterIDs"]) >= 3
    # The clean file passes every operation.
    for op in ALL_OPS:
        copy = path + f".{op}.h5"
        shutil.copy(path, copy)
        run_op(op, copy)
    return path


def run_op(op, path):
    if op in ("memory", "disk"):
        e = kelbracLib.FPSearchEngineBase(path, op)
        try:
            e._search(QUERIES[0], 0.3, 10)
            e._batch_search(QUERIES, 0.3, 10)
            e.num_mols
        finally:
            e.close()
    elif op == "r":
        s = kelbracLib.FingerprintStore(path, mode="r")
        try:
            s.load_data_in_memory(True)
            s.load_data_in_memory(False)
            s.get_smiles_for_id("id0")
            s.num_mols
        finally:
            s.close()
    elif op == "a":
        s = kelbracLib.FingerprintStore(path, mode="a", cluster_threshold=0.3)
        try:
            s.get_smiles_for_id("id0")
            s.redo_clustering_write(0.35)
        finally:
            s.close()
    elif op == "p":
        s = kelbracLib.FingerprintStore(path, mode="a")
        try:
            s.perform_clustering_write()
        finally:
            s.close()
    else:
        raise AssertionError(op)


# ---------------------------------------------------------------------------
# Damage functions: each takes an open h5py.File (mode "r+") or, for byte-level damage, a path.
# ---------------------------------------------------------------------------

def set_attr(name, value, dtype=np.int32):
    def damage(f):
        del f.attrs[name]
        f.attrs.create(name, value, dtype=dtype)
    return damage


def del_attr(name):
    def damage(f):
        del f.attrs[name]
    return damage


def replace_dataset(path, data=None, dtype=None, transform=None, chunked=None):
    """Replaces dataset `path` by new data (or by transform(old data)), keeping chunking unless told."""
    def damage(f):
        old = f[path]
        values = old[()] if data is None else np.asarray(data)
        if transform is not None:
            values = transform(values)
        if dtype is not None:
            values = np.asarray(values).astype(dtype)
        was_chunked = old.chunks is not None if chunked is None else chunked
        del f[path]
        if was_chunked and np.ndim(values) == 1:
            f.create_dataset(path, data=values, maxshape=(None,), chunks=(CFP * 1000,))
        else:
            f.create_dataset(path, data=values)
    return damage


def resize(path, delta):
    """`path` cut by -delta elements or grown by delta written ones (copies of its first), so that
    the file stores them whatever its chunks."""
    def damage(f):
        ds = f[path]
        length = ds.shape[0]
        ds.resize((length + delta,))
        if delta > 0:
            ds[length:] = ds[:delta]
    return damage


def rep_words(bin_p, edit):
    """edit(word0 values of the representatives of bin_p) -> new word0 values."""
    def damage(f):
        ds = f[f"popCountBins/popCountBin_{bin_p}/clusters/clusterFP"]
        words = ds[()]
        ends = words[0::CFP].copy()
        words[0::CFP] = np.asarray(edit(ends, len(f[f"popCountBins/popCountBin_{bin_p}/clusters/fpArrayInCluster"])),
                                   dtype=np.uint64)
        ds[...] = words
    return damage


def delete(path):
    def damage(f):
        del f[path]
    return damage


def group_to_dataset(path):
    def damage(f):
        del f[path]
        f.create_dataset(path, data=np.arange(4, dtype=np.int32))
    return damage


def swap(ends, i, j):
    ends = ends.copy()
    ends[i], ends[j] = ends[j], ends[i]
    return ends


def with_item(ends, i, value):
    ends = ends.copy()
    ends[i] = value
    return ends


def truncate_to(fraction=None, size=None):
    def damage(path):
        total = os.path.getsize(path)
        n = int(total * fraction) if size is None else (size if size >= 0 else total + size)
        with open(path, "r+b") as fh:
            fh.truncate(n)
    return damage


def overwrite_file(content):
    def damage(path):
        with open(path, "wb") as fh:
            fh.write(content)
    return damage


def new_plain_hdf5(path):
    with h5py.File(path, "w") as f:
        f.create_dataset("x", data=np.arange(10))


# Hand-made hostile files: shapes, types and links the library never writes.

def string_attr(name, value):
    """Replaces root attribute `name` by `value` (an array, an h5py.Empty, ...)."""
    def damage(f):
        del f.attrs[name]
        f.attrs[name] = value
    return damage


def table_dataset(name, build):
    """Replaces dataset `name` by build(old rows or None)."""
    def damage(f):
        old = f[name][()] if name in f else None
        if name in f:
            del f[name]
        f.create_dataset(name, data=build(old))
    return damage


ID_INDEX_ROW = np.dtype([("ID", "S64"), ("index", "<u8")])


def sparse_id_map(f):
    """A stored id map declaring 2^40 entries of which the file holds none."""
    if "MolIdIndexTable" in f:
        del f["MolIdIndexTable"]
    f.create_dataset("MolIdIndexTable", shape=(300,), maxshape=(None,), dtype=ID_INDEX_ROW,
                     chunks=(1000,)).resize((2**40,))
MOL_ROW = [("ID", "S64"), ("popcount", "<i4"), ("gap", "<i4"), ("fpIndex", "<u8"), ("SMILES", "S1024")]


def mol_rows(fields):
    """Rows of a "MoleculeDataTable" with the given (name, type) fields (offsets packed)."""
    return lambda old: np.zeros(300, dtype=np.dtype(fields))


def link(path, make):
    """Replaces `path` by the link make(f) returns."""
    def damage(f):
        target = make(f)
        del f[path]
        f[path] = target
    return damage


def victim_file(f):
    """Another database next to the damaged one, for links that leave the file."""
    victim = f.filename + ".victim.h5"
    shutil.copy(f.filename, victim)
    return h5py.ExternalLink(victim, "/popCountBins")


def fifo(f):
    path = f.filename + ".fifo"
    if not os.path.exists(path):
        os.mkfifo(path)
    return h5py.ExternalLink(path, "/MoleculeDataTable")


def external_storage(path):
    """`path` rewritten as a dataset whose data lives in a separate raw file."""
    def damage(f):
        values = f[path][()]
        raw = f.filename + ".raw"
        values.tofile(raw)
        del f[path]
        f.create_dataset(path, shape=values.shape, dtype=values.dtype, external=[(raw, 0, values.nbytes)])
    return damage


def sparse(path, length, dtype=None):
    """`path` extended (without writing) to `length` elements; chunked anew when needed."""
    def damage(f):
        ds = f[path]
        if ds.chunks is None or dtype is not None:
            values = ds[()].astype(dtype or ds.dtype)
            del f[path]
            ds = f.create_dataset(path, data=values, maxshape=(None,), chunks=(max(1, len(values)),))
        ds.resize((length,))
    return damage


def sparse_bin_without_record(f):
    """A bin's "cfpData" declaring 2^40 fingerprints, its clusters without the record of what
    they cover (so a clustering pass would count the stored fingerprints)."""
    for name in ("clusteredWords", "grownMembers"):
        if name in f[C40].attrs:
            del f[C40].attrs[name]
    sparse(B40 + "/cfpData", 2**40 * CFP)(f)


def sparse_members(f):
    """A consistent but sparse member list: 1,000,000 members, the last cluster ending there."""
    sparse(C40 + "/fpArrayInCluster", 1_000_000 * CFP)(f)
    rep_words(40, lambda e, n: with_item(e, len(e) - 1, 1_000_000 * CFP))(f)


def sparse_cluster_pair(f):
    k = 2**24
    sparse(C40 + "/clusterIDs", k)(f)
    sparse(C40 + "/clusterFP", k * CFP)(f)


def hard_link_bin(f):
    del f["popCountBins/popCountBin_44"]
    f["popCountBins/popCountBin_44"] = f["popCountBins/popCountBin_40"]


def member_words(path, edit, member=None):
    """edit(rows of compact fingerprints) on compact fingerprint `member` of dataset `path`, or on all."""
    def damage(f):
        ds = f[path]
        words = ds[()].reshape(-1, CFP)
        edit(words[slice(None) if member is None else slice(member, member + 1)])
        ds[...] = words.reshape(-1)
    return damage


def set_word(i, value):
    def edit(rows):
        rows[:, i] = value
    return edit


def flip_bit(rows):
    rows[:, 5] ^= np.uint64(1 << 60)


B40 = "popCountBins/popCountBin_40"
C40 = B40 + "/clusters"
C44 = "popCountBins/popCountBin_44/clusters"

# (id, damage, operations that must raise, pattern of their message)
DAMAGES = [
    # Root attributes
    ("CFPSize_plus_one", set_attr("CFPSize", CFP + 1), ALL_OPS, INCONSISTENT),
    ("CFPSize_zero", set_attr("CFPSize", 0), ALL_OPS, INCONSISTENT),
    ("CFPSize_negative", set_attr("CFPSize", -CFP), ALL_OPS, INCONSISTENT),
    ("fpSize_zero", set_attr("fpSize", 0), ALL_OPS, INCONSISTENT),
    ("fpSize_negative", set_attr("fpSize", -16), ALL_OPS, INCONSISTENT),
    ("fpSize_huge", set_attr("fpSize", 2**31 - 1), ALL_OPS, INCONSISTENT),
    ("fpSize_missing", del_attr("fpSize"), ALL_OPS, INCONSISTENT),
    ("fpSize_float32", set_attr("fpSize", 16.0, np.float32), ALL_OPS, INCONSISTENT),
    ("fpSize_int64", set_attr("fpSize", 16, np.int64), ALL_OPS, r"fpSize.*expected size"),
    ("fpSize_array", set_attr("fpSize", [16, 16]), ALL_OPS, r"fpSize.*single value"),
    ("molIdOffset_zero", set_attr("molIdOffset", 0), ALL_OPS, INCONSISTENT),
    ("molIdOffset_negative", set_attr("molIdOffset", -2), ALL_OPS, INCONSISTENT),
    ("CFPPopCountIndex_wrong", set_attr("CFPPopCountIndex", 17), ALL_OPS, INCONSISTENT),
    ("molIdMaxLength_fills_id_area", set_attr("molIdMaxLength", 16), ALL_OPS, INCONSISTENT),
    ("molIdMaxLength_too_large", set_attr("molIdMaxLength", 1000), ALL_OPS, INCONSISTENT),
    ("molIdMaxLength_negative", set_attr("molIdMaxLength", -1), ALL_OPS, INCONSISTENT),
    # A consistent layout for 512-bit fingerprints over data written with 1024 bits.
    ("layout_shrunk_consistently",
     lambda f: [set_attr(k, v)(f) for k, v in (("fpSize", 8), ("CFPPopCountIndex", 10), ("CFPSize", 11))],
     ALL_OPS, DAMAGED + r"|whole compact fingerprints"),
    # Magic string
    ("magic_removed", del_attr("magic-number"), ALL_OPS, NOT_OURS),
    ("magic_changed", lambda f: f.attrs.__setitem__("magic-number", "kelbracLib fingerprint database, format 1.0.1"),
     ALL_OPS, NOT_OURS),
    ("magic_not_a_string", set_attr("magic-number", 7), ALL_OPS, NOT_OURS + r"|not a string"),
    # popCountArray
    ("popCountArray_names_missing_bin", replace_dataset("popCountArray", data=[40, 44, 47, 52], dtype=np.int32),
     ENGINE_OPS, missing("popCountBin_47")),
    ("popCountArray_names_largest_bin", replace_dataset("popCountArray", data=[40, 44, 52, 1023], dtype=np.int32),
     ENGINE_OPS, missing("popCountBin_1023")),
    ("popCountArray_float64", replace_dataset("popCountArray", dtype=np.float64), ALL_OPS,
     r"popCountArray.*4-byte integers"),
    ("popCountArray_int64", replace_dataset("popCountArray", dtype=np.int64), ALL_OPS,
     r"popCountArray.*4-byte integers"),
    ("popCountArray_2d", replace_dataset("popCountArray", data=[[40, 44, 52]], dtype=np.int32), ALL_OPS,
     r"one-dimensional"),
    ("popCount_above_fp_bits", replace_dataset("popCountArray", data=[40, 44, 52, 5000], dtype=np.int32),
     ALL_OPS, INCONSISTENT),
    ("popCount_negative", replace_dataset("popCountArray", data=[-1, 40, 44, 52], dtype=np.int32),
     ALL_OPS, INCONSISTENT),
    ("popCount_min_int", replace_dataset("popCountArray", data=[-2**31, 40], dtype=np.int32),
     ALL_OPS, INCONSISTENT),
    ("popCountArray_unsorted", replace_dataset("popCountArray", data=[44, 40, 52], dtype=np.int32),
     ALL_OPS, INCONSISTENT),
    ("popCountArray_duplicate", replace_dataset("popCountArray", data=[40, 40, 44, 52], dtype=np.int32),
     ALL_OPS, INCONSISTENT),
    ("popCountBins_missing", delete("popCountBins"), ENGINE_OPS, missing("popCountBins")),
    ("bin_group_missing", delete("popCountBins/popCountBin_44"), ENGINE_OPS, missing("popCountBin_44")),
    ("bin_is_a_dataset", group_to_dataset("popCountBins/popCountBin_44"), ALL_OPS, HDF5_ERROR),
    ("clusters_is_a_dataset", group_to_dataset(C44), ENGINE_OPS, HDF5_ERROR),
    # Lengths that are not whole compact fingerprints
    ("cfpData_not_multiple", resize(B40 + "/cfpData", -1), ("a",), r"whole compact fingerprints"),
    ("cfpData_float64", replace_dataset(B40 + "/cfpData", dtype=np.float64), ("a",), r"64-bit words"),
    ("clusterFP_not_multiple", resize(C40 + "/clusterFP", -1), ENGINE_OPS, DAMAGED),
    ("clusterFP_one_rep_short", resize(C40 + "/clusterFP", -CFP), ENGINE_OPS, DAMAGED),
    ("fpArrayInCluster_not_multiple", resize(C40 + "/fpArrayInCluster", -1), ENGINE_OPS, DAMAGED),
    ("fpArrayInCluster_one_member_short", resize(C40 + "/fpArrayInCluster", -CFP), ENGINE_OPS, DAMAGED),
    ("fpArrayInCluster_longer", resize(C40 + "/fpArrayInCluster", CFP), ENGINE_OPS, DAMAGED),
    ("clusterFP_float64", replace_dataset(C40 + "/clusterFP", dtype=np.float64), ENGINE_OPS, r"64-bit words"),
    ("fpArrayInCluster_float64", replace_dataset(C40 + "/fpArrayInCluster", dtype=np.float64), ENGINE_OPS,
     r"64-bit words"),
    ("clusterFP_2d", replace_dataset(C40 + "/clusterFP", transform=lambda w: w.reshape(-1, CFP), chunked=False),
     ENGINE_OPS, r"one-dimensional|64-bit words"),
    ("clusterFP_missing", delete(C40 + "/clusterFP"), ENGINE_OPS, DAMAGED + r".*missing"),
    ("fpArrayInCluster_missing", delete(C40 + "/fpArrayInCluster"), ENGINE_OPS, DAMAGED + r".*missing"),
    # Representative end offsets (word 0 of each representative)
    ("rep_end_repeated", rep_words(40, lambda e, n: with_item(e, 1, e[0])), ENGINE_OPS, DAMAGED),
    ("rep_end_decreasing", rep_words(40, lambda e, n: swap(e, 0, 1)), ENGINE_OPS, DAMAGED),
    ("rep_end_zero", rep_words(40, lambda e, n: with_item(e, 0, 0)), ENGINE_OPS, DAMAGED),
    ("rep_end_not_multiple", rep_words(40, lambda e, n: with_item(e, 0, e[0] + 1)), ENGINE_OPS, DAMAGED),
    ("rep_end_beyond_members", rep_words(40, lambda e, n: with_item(e, len(e) - 1, n + CFP)), ENGINE_OPS, DAMAGED),
    ("rep_end_short_of_members", rep_words(40, lambda e, n: with_item(e, len(e) - 1, n - CFP)), ENGINE_OPS,
     DAMAGED),
    ("rep_end_huge", rep_words(40, lambda e, n: with_item(e, 0, 2**63 + CFP)), ENGINE_OPS, DAMAGED),
    ("rep_end_wraps", rep_words(40, lambda e, n: with_item(e, 1, 2**64 - CFP)), ENGINE_OPS, DAMAGED),
    # clusterIDs
    ("clusterIDs_float64", replace_dataset(C40 + "/clusterIDs", dtype=np.float64), ENGINE_OPS,
     r"clusterIDs.*4-byte integers"),
    ("clusterIDs_int64", replace_dataset(C40 + "/clusterIDs", dtype=np.int64), ENGINE_OPS,
     r"clusterIDs.*4-byte integers"),
    ("clusterIDs_one_short", replace_dataset(C40 + "/clusterIDs", transform=lambda v: v[:-1]), ENGINE_OPS, DAMAGED),
    ("clusterIDs_one_more", replace_dataset(C40 + "/clusterIDs", transform=lambda v: np.append(v, len(v)).astype(np.int32)),
     ENGINE_OPS, DAMAGED),
    ("clusterIDs_missing", delete(C40 + "/clusterIDs"), ENGINE_OPS, missing("clusterIDs")),
    # Molecule data table
    ("MoleculeDataTable_three_fields",
     replace_dataset("MoleculeDataTable", data=np.zeros(300, dtype=[("ID", "S64"), ("popcount", "<i4"),
                                                                    ("fpIndex", "<u8")])),
     ALL_OPS, r"MoleculeDataTable.*fields"),
    ("MoleculeDataTable_missing", delete("MoleculeDataTable"), (), ""),
    # Root string attributes that are not one string
    ("magic_array_of_strings", string_attr("magic-number", np.array([b"kelbrac", b"x"], dtype=h5py.string_dtype())),
     ALL_OPS, r"magic-number.*single string"),
    ("fp_params_null_dataspace", string_attr("fp_params", h5py.Empty(h5py.string_dtype())), ALL_OPS,
     r"fp_params.*single string"),
    ("info_zero_length", string_attr("info", np.array([], dtype=h5py.string_dtype())), ALL_OPS,
     r"info.*single string"),
    ("info_fixed_length_array", string_attr("info", np.array([b"abc", b"def"], dtype="S3")), ALL_OPS,
     r"info.*single string"),
    # Tables of another shape or row layout
    ("MoleculeDataTable_2d", table_dataset("MoleculeDataTable", lambda old: old.reshape(150, 2)), ALL_OPS,
     r"MoleculeDataTable.*one-dimensional"),
    ("MoleculeDataTable_3d", table_dataset("MoleculeDataTable", lambda old: old.reshape(25, 6, 2)), ALL_OPS,
     r"MoleculeDataTable.*one-dimensional"),
    ("MoleculeDataTable_scalar", table_dataset("MoleculeDataTable", lambda old: old[0]), ALL_OPS,
     r"MoleculeDataTable.*one-dimensional"),
    ("MoleculeDataTable_long_field_name",
     table_dataset("MoleculeDataTable", lambda old: old.astype(np.dtype(
         {"names": ["ID", "popcount", "fpIndex", "S" * 300], "formats": ["S64", "<i4", "<u8", "S1024"],
          "offsets": [0, 64, 72, 80], "itemsize": 1104}))),
     ALL_OPS, r"MoleculeDataTable.*field 3"),
    ("MoleculeDataTable_packed_offsets", table_dataset("MoleculeDataTable", mol_rows(
        [("ID", "S64"), ("popcount", "<i4"), ("fpIndex", "<u8"), ("SMILES", "S1028")])), ALL_OPS,
     r"MoleculeDataTable.*field 2"),
    ("MoleculeDataTable_int64_popcount", table_dataset("MoleculeDataTable", mol_rows(
        [("ID", "S64"), ("popcount", "<i8"), ("fpIndex", "<u8"), ("SMILES", "S1024")])), ALL_OPS,
     r"MoleculeDataTable.*field 1"),
    ("MoleculeDataTable_is_a_group", lambda f: (f.__delitem__("MoleculeDataTable"), f.create_group("MoleculeDataTable")),
     ALL_OPS, r"MoleculeDataTable.*not a dataset"),
    # The stored id map is a copy: one of another shape is ignored (rebuilt), never read.
    ("MolIdIndexTable_2d", table_dataset("MolIdIndexTable", lambda old: np.zeros((150, 2), ID_INDEX_ROW)), (), ""),
    ("MolIdIndexTable_long_field_name", table_dataset("MolIdIndexTable", lambda old: np.zeros(300, np.dtype(
        [("ID", "S64"), ("i" * 300, "<u8")]))), (), ""),
    ("MolIdIndexTable_sparse", sparse_id_map, (), ""),
    # Links that leave the file, objects reached twice, data stored outside the file
    ("popCountBins_external_link", link("popCountBins", victim_file), ALL_OPS, r"popCountBins.*external link"),
    ("MoleculeDataTable_link_to_fifo", link("MoleculeDataTable", fifo), ALL_OPS,
     r"MoleculeDataTable.*external link"),
    ("bin_soft_link", link("popCountBins/popCountBin_44", lambda f: h5py.SoftLink("/" + B40)), ALL_OPS,
     r"popCountBin_44.*soft link"),
    ("bin_hard_linked_to_another", hard_link_bin, ALL_OPS, r"popCountBin_4[04].*another path"),
    ("root_linked_into_itself", lambda f: f["popCountBins"].__setitem__("loop", f["/"]), ALL_OPS,
     r"loop.*another path"),
    ("cfpData_external_storage", external_storage(B40 + "/cfpData"), ("a",), r"cfpData.*outside the file"),
    ("clusterFP_external_storage", external_storage(C40 + "/clusterFP"), ENGINE_OPS, r"clusterFP.*outside the file"),
    # Declared extents the file does not store
    ("MoleculeDataTable_sparse_2_40_rows", sparse("MoleculeDataTable", 2**40), ALL_OPS,
     r"MoleculeDataTable.*declares"),
    ("cfpData_sparse_2_40_fingerprints", sparse(B40 + "/cfpData", 2**40 * CFP), ("a", "p"), r"cfpData.*declares"),
    ("cfpData_sparse_without_cover_record", sparse_bin_without_record, ("a", "p"), r"cfpData.*declares"),
    ("clusterIDs_sparse_2_28", sparse(C40 + "/clusterIDs", 2**28), ENGINE_OPS, r"clusterIDs.*declares"),
    ("cluster_pair_sparse_2_24", sparse_cluster_pair, ENGINE_OPS, r"clusterIDs.*declares|clusterFP.*declares"),
    ("members_sparse_1e6", sparse_members, ENGINE_OPS, r"fpArrayInCluster.*declares"),
    ("popCountArray_sparse", sparse("popCountArray", 2**30), ALL_OPS, r"popCountArray.*declares"),
    # Members whose popcount is not their bin's
    ("member_popcount_word_wrong", member_words(C40 + "/fpArrayInCluster", set_word(CFP - 1, 44)), ENGINE_OPS,
     DAMAGED + r".*bits set"),
    ("member_bit_count_wrong", member_words(C40 + "/fpArrayInCluster", flip_bit), ENGINE_OPS,
     DAMAGED + r".*bits set"),
    ("cfpData_popcount_word_wrong", member_words(B40 + "/cfpData", set_word(CFP - 1, 44), member=2), ("a",),
     r"cfpData.*bits set"),
    # Byte-level damage of the whole file
    ("truncated_empty", truncate_to(size=0), ALL_OPS, HDF5_ERROR),
    ("truncated_in_superblock", truncate_to(size=40), ALL_OPS, HDF5_ERROR),
    ("truncated_4k", truncate_to(size=4096), ALL_OPS, HDF5_ERROR),
    ("truncated_third", truncate_to(fraction=1 / 3), ALL_OPS, HDF5_ERROR),
    ("truncated_two_thirds", truncate_to(fraction=2 / 3), ALL_OPS, HDF5_ERROR),
    ("truncated_last_byte", truncate_to(size=-1), ALL_OPS, HDF5_ERROR),
    ("random_bytes", overwrite_file(random.Random(7).randbytes(65536)), ALL_OPS, HDF5_ERROR),
    ("text_file", overwrite_file(b"not a database\n"), ALL_OPS, HDF5_ERROR),
    ("plain_hdf5_file", new_plain_hdf5, ALL_OPS, NOT_OURS),
]

BYTE_LEVEL = {"truncated_empty", "truncated_in_superblock", "truncated_4k", "truncated_third",
              "truncated_two_thirds", "truncated_last_byte", "random_bytes", "text_file", "plain_hdf5_file"}


def damaged_copy(clean, tmp_path, row_id, damage, tag):
    path = str(tmp_path / f"{row_id}.{tag}.h5")
    shutil.copy(clean, path)
    if row_id in BYTE_LEVEL:
        damage(path)
    else:
        with h5py.File(path, "r+") as f:
            damage(f)
    return path


# Known library bugs (reported): the row fails until the library is fixed.
XFAIL = {}


@pytest.mark.parametrize("row_id,damage,must_fail,pattern", [
    pytest.param(*d, id=d[0], marks=[pytest.mark.xfail(reason=XFAIL[d[0]], strict=True)] if d[0] in XFAIL else [])
    for d in DAMAGES])
def test_damaged_file(clean_file, tmp_path, row_id, damage, must_fail, pattern):
    problems = []
    for op in ALL_OPS:
        # A fresh copy per operation: mode "a" may repair or change the file.
        path = damaged_copy(clean_file, tmp_path, row_id, damage, op)
        try:
            run_op(op, path)
        except ALLOWED as exc:
            msg = str(exc)
            if not msg.strip():
                problems.append(f"{op}: {type(exc).__name__} without a message")
            elif op in must_fail and not re.search(pattern, msg, re.S):
                problems.append(f"{op}: message does not match {pattern!r}: {type(exc).__name__}: {msg}")
        except Exception as exc:  # noqa: BLE001 - reported below
            problems.append(f"{op}: unexpected {type(exc).__name__}: {exc}")
        else:
            if op in must_fail:
                problems.append(f"{op}: no exception")
    assert not problems, "\n".join(problems)


# ---------------------------------------------------------------------------
# Random byte damage, checked in child processes
# ---------------------------------------------------------------------------

RANDOM_COPIES = 40
# Seconds one operation on one damaged file may take before the child counts as hung (generous:
# an operation takes well under a second, also under the sanitizers).
CHILD_TIMEOUT = float(os.environ.get("KELBRAC_DAMAGE_TIMEOUT", "30"))

CHILD = textwrap.dedent(r"""
    import sys
    import kelbracLib
    queries = sys.argv[1].split(",")
    for i, path in enumerate(sys.argv[2:]):
        print("START", i, flush=True)
        for op in ("memory", "disk", "r"):
            try:
                if op in ("memory", "disk"):
                    e = kelbracLib.FPSearchEngineBase(path, op)
                    e._search(queries[0], 0.3, 10)
                    e._batch_search(queries, 0.3, 10)
                    e.num_mols
                    e.close()
                else:
                    s = kelbracLib.FingerprintStore(path, mode="r")
                    s.load_data_in_memory(False)
                    s.get_smiles_for_id("id0")
                    s.close()
                print("OK", i, op, flush=True)
            except Exception as exc:
                msg = " ".join(str(exc).split())[:200]
                print("EXC", i, op, type(exc).__name__, msg, flush=True)
        print("DONE", i, flush=True)
""")


def file_regions(path):
    """(metadata ranges, raw data ranges) of the file: byte ranges holding HDF5 metadata (all
    that lies outside dataset storage) and the used parts of the datasets' storage. The unused
    tails of the preallocated chunks are in neither: damage there changes nothing."""
    size = os.path.getsize(path)
    storage, raw = [], []
    with h5py.File(path, "r") as f:
        def visit(name, obj):
            if not isinstance(obj, h5py.Dataset):
                return
            if obj.chunks is None:
                off = obj.id.get_offset()
                if off is not None:
                    storage.append((off, off + obj.id.get_storage_size()))
                    raw.append(storage[-1])
                return
            used = obj.shape[0] * obj.dtype.itemsize
            for i in range(obj.id.get_num_chunks()):
                info = obj.id.get_chunk_info(i)
                storage.append((info.byte_offset, info.byte_offset + info.size))
                take = info.size if obj.compression else max(0, min(info.size, used - i * info.size))
                if take:
                    raw.append((info.byte_offset, info.byte_offset + take))
        f.visititems(visit)
    meta, at = [], 0
    for lo, hi in sorted(storage):
        if lo > at:
            meta.append((at, lo))
        at = max(at, hi)
    if at < size:
        meta.append((at, size))
    return meta, raw


SUPERBLOCK = 96  # bytes at the start of the file holding the superblock (version 0)


def random_damage(clean, out_path, rng, trial, regions):
    """Overwrites 1-4 random byte ranges (half in metadata, half in raw data); every fourth copy
    also gets one hit in the superblock, the others none."""
    data = bytearray(open(clean, "rb").read())
    pieces = []
    if trial % 4 == 0:
        pieces.append((rng.randrange(SUPERBLOCK), rng.randint(1, 8)))
    for _ in range(rng.randint(1, 4)):
        ranges = [(max(lo, SUPERBLOCK), hi) for lo, hi in regions[rng.randrange(2)] if hi > max(lo, SUPERBLOCK)]
        lo, hi = rng.choices(ranges, weights=[h - l for l, h in ranges])[0]
        pieces.append((rng.randrange(lo, hi), rng.choice([1, 2, 4, 8, 16, 64])))
    for start, length in pieces:
        end = min(len(data), start + length)
        data[start:end] = rng.randbytes(end - start)
    with open(out_path, "wb") as fh:
        fh.write(bytes(data))
    return pieces


def child_env():
    env = dict(os.environ)
    build_dir = os.path.dirname(os.path.abspath(kelbracLib.__file__))
    env["PYTHONPATH"] = build_dir + os.pathsep + env.get("PYTHONPATH", "")
    env.pop("KELBRAC_LSAN_CHECK", None)
    if "asan" in env.get("LD_PRELOAD", ""):
        # A damaged dataset extent may ask for a huge allocation: let malloc fail (MemoryError in
        # Release builds) instead of ASan aborting on it.
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":allocator_may_return_null=1"
    return env


def run_children(paths, env):
    """Runs the child over paths; restarts it after the file it died or hung on. A child that
    prints nothing for CHILD_TIMEOUT seconds (one operation on one file) is killed as hung.

    Returns ({index: [outcome lines]}, [(index, failure description)])."""
    outcomes, failures = {}, []
    queries = ",".join(QUERIES)
    i = 0
    while i < len(paths):
        todo = paths[i:]
        proc = subprocess.Popen([sys.executable, "-c", CHILD, queries] + todo, env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        lines, err = queue.Queue(), []
        threading.Thread(target=lambda: ([lines.put(x) for x in proc.stdout], lines.put(None)), daemon=True).start()
        reader = threading.Thread(target=lambda: err.append(proc.stderr.read()), daemon=True)
        reader.start()
        last_started, last_done, hung = None, -1, False
        while True:
            try:
                line = lines.get(timeout=CHILD_TIMEOUT)
            except queue.Empty:
                hung = True
                proc.kill()
                break
            if line is None:
                break
            parts = line.rstrip("\n").split(" ", 2)
            if parts[0] == "START":
                last_started = int(parts[1])
            elif parts[0] == "DONE":
                last_done = int(parts[1])
            elif parts[0] in ("OK", "EXC"):
                outcomes.setdefault(i + int(parts[1]), []).append(line.rstrip("\n"))
        rc = proc.wait()
        reader.join(10)
        if rc == 0 and not hung and last_done == len(todo) - 1:
            break
        bad = i + (last_started if last_started is not None else 0)
        what = f"hang (no progress for {CHILD_TIMEOUT} s)" if hung else f"exit status {rc}"
        failures.append((bad, f"{what}; stderr tail:\n{''.join(err)[-8000:]}"))
        i = bad + 1
    return outcomes, failures


def test_random_damage(clean_file, tmp_path):
    rng = random.Random(20240607)
    regions = file_regions(clean_file)
    paths, pieces = [], []
    for trial in range(RANDOM_COPIES):
        path = str(tmp_path / f"random{trial}.h5")
        pieces.append(random_damage(clean_file, path, rng, trial, regions))
        paths.append(path)
    outcomes, failures = run_children(paths, child_env())
    summary = {"ok": 0, "exc": 0}
    for lines in outcomes.values():
        for line in lines:
            summary["ok" if line.startswith("OK") else "exc"] += 1
    print("random damage outcomes (operations):", summary)
    for idx, lines in sorted(outcomes.items()):
        for line in lines:
            if line.startswith("EXC"):
                print(f"  copy {idx} {pieces[idx]}: {line}")
    assert not failures, "\n\n".join(
        f"copy {idx} (damaged byte ranges {pieces[idx]}, kept at {paths[idx]}): {desc}" for idx, desc in failures)
    assert len(outcomes) == RANDOM_COPIES
