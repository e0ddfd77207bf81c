"""FingerprintStore: modes, magic string, root attributes, info, close, SMILES lookup, id map."""

import os
import re

import h5py
import numpy as np
import pytest

import fpgen
import kelbracLib as kl

MAGIC = "kelbracLib fingerprint database, format 1.0.0"
INT_ATTRS = ("molIdMaxLength", "fpSize", "CFPSize", "CFPPopCountIndex", "molIdOffset")
STR_ATTRS = ("magic-number", "fp_params", "info")
BUILD_LINES = [" Building map for molecule Id to index in molecule data table...", " ... finished building map."]


def five(path, mode="w"):
    """File with five molecules a0..a4 (popcounts 1..5); returns the closed path."""
    s = kl.FingerprintStore(path, mode=mode)
    s.append_fingerprints([(f"a{i}", fpgen.ones(i + 1), f"S{i}") for i in range(5)])
    s.close()
    return path


def lines(text):
    return [ln for ln in text.splitlines() if ln]


# ---------------------------------------------------------------------------
# Creation and root attributes
# ---------------------------------------------------------------------------

def test_new_file_holds_root_attributes_only(tmp_h5):
    kl.FingerprintStore(tmp_h5, mode="w").close()
    with h5py.File(tmp_h5, "r") as f:
        assert len(f) == 0
        assert sorted(f.attrs) == sorted(INT_ATTRS + STR_ATTRS + ("innerClusteringThreshold",))
        values = {k: f.attrs[k] for k in f.attrs}
        for name in INT_ATTRS:
            aid = f.attrs.get_id(name)
            t = aid.get_type()
            assert aid.shape == () and isinstance(t, h5py.h5t.TypeIntegerID), name
            assert (t.get_size(), t.get_sign(), t.get_order()) == (4, h5py.h5t.SGN_2, h5py.h5t.ORDER_LE), name
        aid = f.attrs.get_id("innerClusteringThreshold")
        assert aid.shape == () and isinstance(aid.get_type(), h5py.h5t.TypeFloatID)
        assert aid.get_type().get_size() == 4
        for name in STR_ATTRS:
            aid = f.attrs.get_id(name)
            t = aid.get_type()
            assert aid.shape == () and isinstance(t, h5py.h5t.TypeStringID), name
            assert t.is_variable_str() and t.get_cset() == h5py.h5t.CSET_ASCII, name
            assert t.get_strpad() == h5py.h5t.STR_NULLTERM, name
    assert values == {"magic-number": MAGIC, "molIdMaxLength": 15, "fpSize": 16, "CFPSize": 19,
                      "CFPPopCountIndex": 18, "molIdOffset": 2, "innerClusteringThreshold": np.float32(0.15),
                      "fp_params": "", "info": ""}


def test_file_values_win_over_constructor_arguments(tmp_h5):
    s = kl.FingerprintStore(tmp_h5, 20, "w", 2048, '{"radius": 2}', "my info", 0.3, "disk", True)
    assert (s.mol_id_max_chars, s.fp_bits_size, s.fp_params_json, s.info) == (20, 2048, '{"radius": 2}', "my info")
    assert s.inner_clustering_threshold == np.float32(0.3)
    s.close()
    for mode in ("r", "a", "x"):
        s = kl.FingerprintStore(tmp_h5, 40, mode, 512, "other", "other", 0.9, "memory", False)
        assert (s.mol_id_max_chars, s.fp_bits_size, s.fp_params_json, s.info, s.num_mols) == \
            (20, 2048, '{"radius": 2}', "my info", 0)
        assert s.inner_clustering_threshold == np.float32(0.3)
        s.close()


def test_mode_w_truncates_existing_file(tmp_h5):
    five(tmp_h5)
    s = kl.FingerprintStore(tmp_h5, mode="w", info="new")
    assert s.num_mols == 0
    s.close()
    with h5py.File(tmp_h5, "r") as f:
        assert len(f) == 0 and f.attrs["info"] == "new"


@pytest.mark.parametrize("kwargs", [
    dict(mol_id_max_chars=-1), dict(mol_id_max_chars=1024),
    dict(fpSize=63), dict(fpSize=0), dict(fpSize=-64),
])
def test_mode_w_rejects_bad_layout_without_touching_the_file(tmp_h5, kwargs):
    five(tmp_h5)
    before = fpgen.file_digest(tmp_h5)
    with pytest.raises(ValueError):
        kl.FingerprintStore(tmp_h5, mode="w", **kwargs)
    assert fpgen.file_digest(tmp_h5) == before


@pytest.mark.parametrize("max_chars, fp_bits", [(0, 64), (1023, 64), (15, 64)])
def test_mode_w_accepts_layout_limits(tmp_h5, max_chars, fp_bits):
    s = kl.FingerprintStore(tmp_h5, max_chars, "w", fp_bits)
    assert (s.mol_id_max_chars, s.fp_bits_size) == (max_chars, fp_bits)
    s.close()
    kl.FingerprintStore(tmp_h5, mode="r").close()


# ---------------------------------------------------------------------------
# Modes
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("mode", ["r", "x", "R", "rw", ""])
def test_read_only_modes(tmp_h5, capfd, mode):
    five(tmp_h5)
    before = fpgen.file_digest(tmp_h5)
    s = kl.FingerprintStore(tmp_h5, mode=mode)
    assert (s.num_mols, s.fp_bits_size, s.mol_id_max_chars) == (5, 1024, 15)
    assert s.magic_number_exists() is True
    assert s.get_smiles_for_id("a3") == "S3"
    for call in (lambda: s.append_fingerprints([("n", "1", "")]),
                 lambda: s.update_fingerprints([("a1", "1", "")]),
                 lambda: s.append_fingerprints([])):
        with pytest.raises(RuntimeError, match="read-only"):
            call()
    capfd.readouterr()
    assert s.set_info("changed") is False
    assert s.info == ""
    s.perform_clustering_write()
    s.redo_clustering_write(0.5)
    assert s.inner_clustering_threshold == np.float32(0.15)
    out, err = capfd.readouterr()
    assert lines(out) == ["Inner clustering not allowed!"] * 2
    assert lines(err) == ["Warning: Cannot set info attribute in read-only mode!"]
    s.close()
    assert fpgen.file_digest(tmp_h5) == before


def test_mode_a_appends_and_keeps_content(tmp_h5):
    five(tmp_h5)
    s = kl.FingerprintStore(tmp_h5, mode="a")
    assert s.num_mols == 5
    s.append_fingerprints([("b0", fpgen.ones(3), "B0")])
    assert s.num_mols == 6
    assert s.set_info("abc") is True and s.info == "abc"
    assert s.set_magic_number() is True
    s.close()
    s = kl.FingerprintStore(tmp_h5, mode="r")
    assert (s.num_mols, s.info) == (6, "abc")
    assert s.get_smiles_for_id("b0") == "B0" and s.get_smiles_for_id("a2") == "S2"
    s.close()


def test_other_mode_skips_the_magic_check(tmp_h5):
    with h5py.File(tmp_h5, "w") as f:
        f.attrs["unrelated"] = 1
    s = kl.FingerprintStore(tmp_h5, mode="x")
    assert s.magic_number_exists() is False
    assert (s.num_mols, s.fp_bits_size, s.mol_id_max_chars, s.info, s.fp_params_json) == \
        (0, 0, 0, "not-found", "not-found")
    assert s.inner_clustering_threshold == 0.0
    s.close()


def _set_magic(path, value):
    with h5py.File(path, "a") as f:
        if value is None:
            del f.attrs["magic-number"]
        else:
            f.attrs["magic-number"] = value


@pytest.mark.parametrize("value", [None, "not-found", MAGIC[:-1] + "1", MAGIC[:-1], MAGIC + " ", "k" + MAGIC[1:].upper()])
@pytest.mark.parametrize("mode", ["r", "a"])
def test_magic_string_required(tmp_h5, mode, value):
    five(tmp_h5)
    _set_magic(tmp_h5, value)
    before = fpgen.file_digest(tmp_h5)
    names_file = r"^The input h5 file '%s' is not created by kelbrac!$" % re.escape(str(tmp_h5))
    with pytest.raises(RuntimeError, match=names_file):
        kl.FingerprintStore(tmp_h5, mode=mode)
    assert fpgen.file_digest(tmp_h5) == before
    if mode == "r":
        with pytest.raises(RuntimeError, match=names_file):
            kl.FPSearchEngineBase(tmp_h5)


def test_plain_hdf5_file_is_rejected(tmp_h5):
    with h5py.File(tmp_h5, "w") as f:
        f.create_dataset("x", data=[1, 2])
    for mode in ("r", "a"):
        with pytest.raises(RuntimeError, match="not created by kelbrac"):
            kl.FingerprintStore(tmp_h5, mode=mode)


@pytest.mark.parametrize("cluster_mode", ["", "Memory", "DISK", "gpu", "memory "])
def test_unknown_cluster_mode(tmp_h5, cluster_mode):
    """Refused before the file is opened: mode "w" does not truncate it."""
    five(tmp_h5)
    before = fpgen.file_digest(tmp_h5)
    for mode in ("a", "w"):
        with pytest.raises(ValueError, match=f"^unknown cluster_mode '{cluster_mode}': expected 'memory', 'disk' or"):
            kl.FingerprintStore(tmp_h5, mode=mode, cluster_mode=cluster_mode)
        assert fpgen.file_digest(tmp_h5) == before
    kl.FingerprintStore(tmp_h5, mode="r", cluster_mode=cluster_mode).close()   # not used in mode "r"


@pytest.mark.parametrize("cluster_mode", ["memory", "disk", "cuda"])
def test_known_cluster_modes(tmp_h5, cluster_mode):
    kl.FingerprintStore(tmp_h5, mode="w", cluster_mode=cluster_mode).close()
    kl.FingerprintStore(tmp_h5, mode="a", cluster_mode=cluster_mode, cluster_parallel=True).close()


@pytest.mark.parametrize("mode", ["r", "a"])
def test_missing_file(tmp_path, mode):
    path = str(tmp_path / "missing.h5")
    with pytest.raises(RuntimeError, match=r"^Caught an unknown exception!$"):
        kl.FingerprintStore(path, mode=mode)
    assert not os.path.exists(path)


def test_unwritable_location(tmp_path):
    with pytest.raises(RuntimeError, match=r"^Caught an unknown exception!$"):
        kl.FingerprintStore(str(tmp_path / "no" / "such" / "dir.h5"), mode="w")


def test_hdf5_failure_is_the_cause_of_the_generic_error(tmp_path):
    path = tmp_path / "text.h5"
    path.write_text("not an HDF5 file\n")
    with pytest.raises(RuntimeError, match=r"^Caught an unknown exception!$") as info:
        kl.FingerprintStore(str(path), mode="r")
    cause = info.value.__cause__
    assert type(cause) is RuntimeError and re.search(r"H5F|open", str(cause)), repr(cause)


# ---------------------------------------------------------------------------
# set_info
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("mode", ["w", "a"])
def test_set_info_writes_the_attribute(tmp_h5, mode):
    if mode == "a":
        five(tmp_h5)
    s = kl.FingerprintStore(tmp_h5, mode=mode, info="first")
    assert s.set_info("abc ü ✓") is True
    assert s.set_info("abc") is True
    assert s.info == "abc"
    s.close()
    with h5py.File(tmp_h5, "r") as f:
        assert f.attrs["info"] == "abc"
        assert list(f.attrs).count("info") == 1
    s = kl.FingerprintStore(tmp_h5, mode="r")
    assert s.info == "abc"
    s.close()


# ---------------------------------------------------------------------------
# close
# ---------------------------------------------------------------------------

CLOSED_CALLS = [
    ("set_info", ("x",)),
    ("append_fingerprints", ([("n", "1", "")],)),
    ("append_fingerprints", ([],)),
    ("update_fingerprints", ([("a1", "11", "")],)),
    ("update_fingerprints", ([],)),
    ("perform_clustering_write", ()),
    ("redo_clustering_write", (0.5,)),
    ("magic_number_exists", ()),
    ("set_magic_number", ()),
    ("get_smiles_for_id", ("a1",)),
    ("build_mol_id_to_index_map", ()),
    ("build_mol_id_index_table", ()),
]


@pytest.mark.parametrize("mode", ["w", "a", "r"])
def test_closed_store(tmp_h5, mode):
    five(tmp_h5)
    s = kl.FingerprintStore(tmp_h5, mode=mode, info="ignored")
    props = (s.fp_params_json, s.info, s.mol_id_max_chars, s.fp_bits_size, s.inner_clustering_threshold,
             s.num_mols)
    s.close()
    s.close()
    assert (s.fp_params_json, s.info, s.mol_id_max_chars, s.fp_bits_size, s.inner_clustering_threshold,
            s.num_mols) == props
    calls = CLOSED_CALLS + ([("load_data_in_memory", (True,)), ("load_data_in_memory", (False,))]
                            if mode == "r" else [])
    msg = re.escape(f"the store of '{tmp_h5}' is closed")
    for name, args in calls:
        with pytest.raises(RuntimeError, match=msg):
            getattr(s, name)(*args)
    if mode != "w":
        s = kl.FingerprintStore(tmp_h5, mode="r")   # the file itself is intact and released
        assert s.num_mols == 5
        s.close()


def test_closed_store_releases_the_file(tmp_h5):
    five(tmp_h5)
    s = kl.FingerprintStore(tmp_h5, mode="a")
    s.close()
    with h5py.File(tmp_h5, "a") as f:           # no lock or open handle left behind
        f.attrs["extra"] = 1
    del s


# ---------------------------------------------------------------------------
# SMILES by id
# ---------------------------------------------------------------------------

def test_smiles_lookup(tmp_h5, capfd):
    s = kl.FingerprintStore(tmp_h5, 63, "w")
    long_id = "L" * 63
    s.append_fingerprints([
        ("a", fpgen.ones(10), "CCO"),
        ("b", fpgen.ones(11), "N" * 1023),
        ("c", fpgen.ones(12), "O" * 1024),
        (long_id, fpgen.ones(13), "c1ccccc1"),
        ("dup", fpgen.ones(14), "first"),
        ("dup2", fpgen.ones(15), "second"),
        ("zero", "0" * 1024, "empty"),
    ])
    out, err = capfd.readouterr()
    assert lines(err) == ["Warning: SMILES of molecule 'c' has 1024 characters (at most 1023 fit); "
                          "it is stored as an empty text"]
    assert s.num_mols == 7
    assert s.get_smiles_for_id("a") == "CCO"
    assert s.get_smiles_for_id("b") == "N" * 1023
    assert s.get_smiles_for_id("c") == ""
    assert s.get_smiles_for_id(long_id) == "c1ccccc1"
    assert s.get_smiles_for_id("dup") == "first"
    assert s.get_smiles_for_id("zero") == ""              # no bit set: counts as not stored
    capfd.readouterr()
    assert s.get_smiles_for_id("A") == ""
    assert s.get_smiles_for_id("a ") == ""
    out, err = capfd.readouterr()
    assert (out, err) == ("", "")  # unknown ids answer "" without a line each
    s.close()
    with h5py.File(tmp_h5, "r") as f:
        rows = f["MoleculeDataTable"][()]
        assert list(rows["ID"]) == [b"a", b"b", b"c", long_id.encode(), b"dup", b"dup2", b"zero"]  # as given
        assert rows["SMILES"][2] == b"" and rows["popcount"][2] == 12
        assert len(f["popCountBins/popCountBin_12/cfpData"]) == 8 + 16 + 1   # stored normally
    s = kl.FingerprintStore(tmp_h5, mode="r")
    assert s.get_smiles_for_id(long_id) == "c1ccccc1"
    s.close()


def test_smiles_of_many_ids_at_once(tmp_h5, capfd):
    # 2,500 rows over several compressed chunks, molecules appended in two calls; the answers
    # come in the order asked, whatever the rows' order, and match what h5py reads.
    rng = np.random.default_rng(11)
    mols = [(f"m{i}", fpgen.to_str(fpgen.random_fp(rng, 5 + i % 50)), f"C{i}" * (1 + i % 3)) for i in range(2500)]
    mols[7] = ("m7", "0" * 1024, "none")                  # no bit set: counts as not stored
    s = kl.FingerprintStore(tmp_h5, mode="w")
    s.append_fingerprints(mols[:1300])
    s.append_fingerprints(mols[1300:])
    s.close()
    with h5py.File(tmp_h5, "r") as f:
        stored = {r["ID"].decode(): r["SMILES"].decode() for r in f["MoleculeDataTable"][()]}
    stored["m7"] = ""
    picks = [f"m{i}" for i in rng.permutation(2500)[:400]] + ["m2499", "m0", "m0", "m7"]
    capfd.readouterr()
    for mode in ("r", "a"):
        s = kl.FingerprintStore(tmp_h5, mode=mode)
        assert kl._smiles_for_ids(s, picks) == [stored[m] for m in picks]
        assert kl._smiles_for_ids(s, ["nope", "m3", "", "m3 ", "m1"]) == [None, stored["m3"], None, None, stored["m1"]]
        assert kl._smiles_for_ids(s, []) == []
        with pytest.raises(TypeError):
            kl._smiles_for_ids(s, "m1")                   # one string is not a list of ids
        s.close()
        with pytest.raises(RuntimeError, match="closed"):
            kl._smiles_for_ids(s, ["m1"])
    assert capfd.readouterr().err == ""                   # unknown ids answer None, no line each


# ---------------------------------------------------------------------------
# Molecule-id map and its stored copy "MolIdIndexTable"
# ---------------------------------------------------------------------------

def _index_table(path):
    with h5py.File(path, "r") as f:
        if "MolIdIndexTable" not in f:
            return None
        t = f["MolIdIndexTable"]
        assert t.dtype.itemsize == 72
        assert t.dtype.names == ("ID", "index")
        assert (t.dtype.fields["ID"][0], t.dtype.fields["ID"][1]) == (np.dtype("S64"), 0)
        assert (t.dtype.fields["index"][0], t.dtype.fields["index"][1]) == (np.dtype("<u8"), 64)
        assert t.maxshape == (None,) and t.chunks == (1000,)
        return {r["ID"].decode(): int(r["index"]) for r in t[()]}


def _drop_index_table(path):
    with h5py.File(path, "a") as f:
        del f["MolIdIndexTable"]


def _ids(path):
    with h5py.File(path, "r") as f:
        return [x.decode() for x in f["MoleculeDataTable"]["ID"]]


def test_empty_table_needs_no_map(tmp_h5, capfd):
    s = kl.FingerprintStore(tmp_h5, mode="w")
    s.build_mol_id_to_index_map()
    s.build_mol_id_index_table()
    assert s.get_smiles_for_id("x") == ""
    s.close()
    out, _ = capfd.readouterr()
    assert out == ""
    assert _index_table(tmp_h5) is None


def test_appends_store_the_map_as_they_go(tmp_h5, capfd):
    five(tmp_h5)
    assert _index_table(tmp_h5) == {f"a{i}": i for i in range(5)}
    s = kl.FingerprintStore(tmp_h5, mode="a")
    s.append_fingerprints([("b0", fpgen.ones(7), "B0")])
    s.append_fingerprints([("b1", fpgen.ones(8), "B1"), ("b2", fpgen.ones(9), "B2")])
    assert s.get_smiles_for_id("b1") == "B1"
    s.close()
    assert capfd.readouterr().out == ""                     # loaded, never rebuilt
    assert _index_table(tmp_h5) == {x: i for i, x in enumerate(_ids(tmp_h5))}
    assert len(_ids(tmp_h5)) == 8


def test_map_is_built_once_for_many_appends(tmp_h5, capfd):
    five(tmp_h5)
    _drop_index_table(tmp_h5)
    capfd.readouterr()
    s = kl.FingerprintStore(tmp_h5, mode="a")
    for k in range(4):
        s.append_fingerprints([(f"b{k}.{j}", fpgen.ones(10 + j), "") for j in range(3)])
    s.close()
    assert lines(capfd.readouterr().out) == BUILD_LINES
    assert _index_table(tmp_h5) == {x: i for i, x in enumerate(_ids(tmp_h5))}
    assert len(_ids(tmp_h5)) == 17


def test_map_is_built_once_stored_and_reloaded(tmp_h5, capfd):
    five(tmp_h5)
    _drop_index_table(tmp_h5)
    capfd.readouterr()
    s = kl.FingerprintStore(tmp_h5, mode="a")
    assert s.get_smiles_for_id("a4") == "S4"
    assert lines(capfd.readouterr().out) == BUILD_LINES
    s.build_mol_id_to_index_map()
    s.build_mol_id_index_table()
    assert s.get_smiles_for_id("a0") == "S0"
    assert capfd.readouterr().out == ""
    s.close()
    assert _index_table(tmp_h5) == {f"a{i}": i for i in range(5)}
    before = fpgen.file_digest(tmp_h5)
    for mode in ("r", "a"):
        s = kl.FingerprintStore(tmp_h5, mode=mode)
        assert [s.get_smiles_for_id(f"a{i}") for i in range(5)] == [f"S{i}" for i in range(5)]
        s.close()
        assert capfd.readouterr().out == ""
    assert fpgen.file_digest(tmp_h5) == before


def test_build_mol_id_index_table_writes_the_copy(tmp_h5, capfd):
    five(tmp_h5)
    _drop_index_table(tmp_h5)
    s = kl.FingerprintStore(tmp_h5, mode="a")
    s.build_mol_id_index_table()
    s.build_mol_id_to_index_map()
    s.close()
    assert lines(capfd.readouterr().out) == BUILD_LINES
    assert _index_table(tmp_h5) == {f"a{i}": i for i in range(5)}


def test_read_only_map_is_not_stored(tmp_h5, capfd):
    five(tmp_h5)
    _drop_index_table(tmp_h5)
    before = fpgen.file_digest(tmp_h5)
    for _ in range(2):                          # no copy: every opening rebuilds in memory
        s = kl.FingerprintStore(tmp_h5, mode="r")
        s.build_mol_id_index_table()
        assert s.get_smiles_for_id("a2") == "S2"
        s.close()
        assert lines(capfd.readouterr().out) == BUILD_LINES
    assert fpgen.file_digest(tmp_h5) == before


def test_stale_copy_is_rebuilt(tmp_h5, capfd):
    five(tmp_h5)
    s = kl.FingerprintStore(tmp_h5, mode="a")
    s.append_fingerprints([("b0", fpgen.ones(7), "B0"), ("b1", fpgen.ones(8), "B1")])
    s.close()
    with h5py.File(tmp_h5, "a") as f:                       # a copy that misses the last rows
        f["MolIdIndexTable"].resize((5,))
    capfd.readouterr()
    before = fpgen.file_digest(tmp_h5)
    for _ in range(2):                          # mode "r": rebuilt in memory each time, file kept
        s = kl.FingerprintStore(tmp_h5, mode="r")
        assert s.get_smiles_for_id("b1") == "B1"
        s.close()
        assert lines(capfd.readouterr().out) == BUILD_LINES
    assert fpgen.file_digest(tmp_h5) == before
    s = kl.FingerprintStore(tmp_h5, mode="a")
    assert s.get_smiles_for_id("b0") == "B0"
    s.close()
    assert lines(capfd.readouterr().out) == BUILD_LINES
    assert _index_table(tmp_h5) == {x: i for i, x in enumerate(_ids(tmp_h5))}
    assert len(_ids(tmp_h5)) == 7


@pytest.mark.parametrize("batch, position, other", [
    ([("a1", fpgen.ones(9), "new")], 0, "already stored"),                             # stored before
    ([("b0", fpgen.ones(9), ""), ("b1", fpgen.ones(2), ""), ("a3", fpgen.ones(9), "")], 2, "already stored"),
    ([("b0", fpgen.ones(9), ""), ("b1", fpgen.ones(2), ""), ("b0", fpgen.ones(4), "")], 2, "#0"),  # twice
    ([("b0", fpgen.ones(9), ""), ("b0", fpgen.ones(9), "")], 1, "#0"),
])
def test_append_refuses_repeated_ids(tmp_h5, batch, position, other):
    five(tmp_h5)
    before = fpgen.snapshot(tmp_h5)
    s = kl.FingerprintStore(tmp_h5, mode="a")
    mol_id = batch[position][0]
    with pytest.raises(ValueError, match=rf"molecule #{position} \(id '{mol_id}'\).*{other}"):
        s.append_fingerprints(batch)
    assert s.num_mols == 5
    s.close()
    assert fpgen.snapshot(tmp_h5) == before                # nothing written
    s = kl.FingerprintStore(tmp_h5, mode="a")
    s.append_fingerprints([("c0", fpgen.ones(9), "C0")])
    assert (s.get_smiles_for_id("a1"), s.get_smiles_for_id("c0")) == ("S1", "C0")
    s.close()
    assert _index_table(tmp_h5) == {x: i for i, x in enumerate(_ids(tmp_h5))}


def test_refused_append_leaves_the_session_id_map_as_it_was(tmp_h5):
    # A refused batch leaves the open store as it was: its ids stay unknown, and the empty id
    # keeps the row it had.
    five(tmp_h5)
    s = kl.FingerprintStore(tmp_h5, mode="a")
    s.append_fingerprints([("", fpgen.ones(3), "E")])
    refused = [("b0", fpgen.ones(9), "B0"), ("", fpgen.ones(4), "F"), ("b1", fpgen.ones(2), "B1"),
               ("a1", fpgen.ones(9), "")]
    with pytest.raises(ValueError, match=r"molecule #3 \(id 'a1'\).*already stored"):
        s.append_fingerprints(refused)
    assert kl._smiles_for_ids(s, ["b0", "b1", ""]) == [None, None, "E"]
    s.append_fingerprints([("b1", fpgen.ones(2), "B1"), ("b0", fpgen.ones(9), "B0")])
    assert kl._smiles_for_ids(s, ["b0", "b1", "a1", ""]) == ["B0", "B1", "S1", "E"]
    s.close()


def _hashes(path):
    with h5py.File(path, "r") as f:
        return f["MolIdHashes"][()] if "MolIdHashes" in f else None


def test_writers_find_ids_through_the_stored_hashes(tmp_h5, capfd):
    # A session's appends and updates read the stored id hashes and the rows they match, not the
    # id map; each call keeps both stored copies whole.
    five(tmp_h5)
    capfd.readouterr()
    s = kl.FingerprintStore(tmp_h5, mode="a")
    with pytest.raises(ValueError, match=r"molecule #1 \(id 'a3'\).*already stored \(row 3\)"):
        s.append_fingerprints([("b0", fpgen.ones(9), "B0"), ("a3", fpgen.ones(9), "")])
    s.append_fingerprints([("b0", fpgen.ones(9), "B0"), ("b1", fpgen.ones(2), "B1")])
    s.update_fingerprints([("a3", fpgen.ones(12), "S3'"), ("b1", fpgen.ones(4), "B1'"), ("c0", fpgen.ones(6), "C0")])
    s.close()
    assert BUILD_LINES[0] not in capfd.readouterr().out                   # no map built
    rows = fpgen.check_rows(tmp_h5)                       # which compares every stored hash
    assert [r["ID"] for r in rows] == [b"a0", b"a1", b"a2", b"a3", b"a4", b"b0", b"b1", b"c0"]
    assert _index_table(tmp_h5) == {x: i for i, x in enumerate(_ids(tmp_h5))}
    s = kl.FingerprintStore(tmp_h5, mode="r")
    assert kl._smiles_for_ids(s, ["a3", "b1", "c0"]) == ["S3'", "B1'", "C0"]
    s.close()


def test_a_hash_shared_by_other_ids_is_told_apart(tmp_h5):
    # Equal hashes are compared by the ids of their rows: a stored row whose hash is that of a
    # new id neither refuses it nor is updated in its place.
    five(tmp_h5)
    with h5py.File(tmp_h5, "a") as f:
        f["MolIdHashes"][2] = fpgen.id_hash(b"new")
    s = kl.FingerprintStore(tmp_h5, mode="a")
    s.append_fingerprints([("new", fpgen.ones(9), "N")])
    s.update_fingerprints([("new", fpgen.ones(10), "N'")])
    s.close()
    with h5py.File(tmp_h5, "r") as f:
        rows = f["MoleculeDataTable"][()]
    assert [(r["ID"], r["SMILES"]) for r in rows][2:] == [(b"a2", b"S2"), (b"a3", b"S3"), (b"a4", b"S4"), (b"new", b"N'")]


def _rename_rows(path):
    # As another program would change ids: the rows' ids and fingerprints, and the stored id
    # map deleted (the stored hashes, which it does not know, stay).
    with h5py.File(path, "a") as f:
        n, m = int(f.attrs["CFPSize"]), int(f.attrs["molIdOffset"])
        table = f["MoleculeDataTable"]
        rows = table[()]
        rows["ID"] = [b"z" + x[1:] for x in rows["ID"]]
        table[...] = rows
        for group in f["popCountBins"].values():
            words = group["cfpData"][()].reshape(-1, n)
            for row in words:
                row[:m] = fpgen.id_words("z" + fpgen.mol_id_of(row, m)[1:], m)
            group["cfpData"][...] = words.reshape(-1)
        del f["MolIdIndexTable"]


def _damage_hashes(how):
    def damage(path):
        with h5py.File(path, "a") as f:
            old = f["MolIdHashes"][()]
            del f["MolIdHashes"]
            if how == "short":
                f.create_dataset("MolIdHashes", data=old[:-1], maxshape=(None,), chunks=(4,))
            elif how == "signed":
                f.create_dataset("MolIdHashes", data=old.astype("<i8"), maxshape=(None,), chunks=(4,))
            elif how == "2d":
                f.create_dataset("MolIdHashes", data=np.stack([old, old], 1), maxshape=(None, 2), chunks=(4, 2))
            elif how == "group":
                f.create_group("MolIdHashes")
            elif how == "unwritten":                # the last chunk never written: it reads as zeros
                d = f.create_dataset("MolIdHashes", shape=old.shape, dtype="<u8", maxshape=(None,), chunks=(4,))
                d[:4] = old[:4]
    return damage


@pytest.mark.parametrize("change", [
    _rename_rows, _damage_hashes("short"), _damage_hashes("signed"), _damage_hashes("2d"),
    _damage_hashes("group"), _damage_hashes("unwritten")],
    ids=["ids-changed-by-another-writer", "short", "signed", "2d", "group", "unwritten"])
def test_stored_hashes_that_do_not_fit_are_not_used(tmp_h5, change):
    five(tmp_h5)
    change(tmp_h5)
    stored = _ids(tmp_h5)
    s = kl.FingerprintStore(tmp_h5, mode="a")
    with pytest.raises(ValueError, match=rf"id '{stored[4]}'\).*already stored \(row 4\)"):
        s.append_fingerprints([(stored[4], fpgen.ones(9), "")])
    s.update_fingerprints([(stored[1], fpgen.ones(11), "U")])
    s.append_fingerprints([("q", fpgen.ones(9), "Q")])
    s.close()
    assert len(_hashes(tmp_h5)) == 6                # taken from the id map, stored anew, and checked:
    rows = fpgen.check_rows(tmp_h5)
    assert [r["ID"].decode() for r in rows] == stored + ["q"] and rows[1]["SMILES"] == b"U"
    assert _index_table(tmp_h5) == {x: i for i, x in enumerate(_ids(tmp_h5))}


def test_empty_ids_may_repeat(tmp_h5):
    s = kl.FingerprintStore(tmp_h5, 0, "w", 128)
    s.append_fingerprints([("", fpgen.ones(3, 128), "A"), ("", fpgen.ones(4, 128), "B")])
    s.append_fingerprints([("", fpgen.ones(5, 128), "C")])
    assert s.num_mols == 3
    s.close()


def test_append_in_same_session_is_seen(tmp_h5):
    s = kl.FingerprintStore(tmp_h5, mode="w")
    s.append_fingerprints([("a", fpgen.ones(1), "A")])
    assert s.get_smiles_for_id("a") == "A"
    s.append_fingerprints([("b", fpgen.ones(2), "B"), ("c", fpgen.ones(3), "C")])
    assert [s.get_smiles_for_id(x) for x in "abc"] == ["A", "B", "C"]
    s.close()


def test_copy_with_wrong_shape_is_replaced(tmp_h5, capfd):
    five(tmp_h5)
    _drop_index_table(tmp_h5)
    dt = np.dtype([("ID", "S64"), ("index", "<u8"), ("extra", "<u8")])
    with h5py.File(tmp_h5, "a") as f:
        f.create_dataset("MolIdIndexTable", data=np.array([(b"a0", 4, 0)] * 5, dtype=dt), maxshape=(None,))
    capfd.readouterr()
    s = kl.FingerprintStore(tmp_h5, mode="a")
    assert s.get_smiles_for_id("a0") == "S0"
    s.close()
    assert lines(capfd.readouterr().out) == BUILD_LINES
    assert _index_table(tmp_h5) == {f"a{i}": i for i in range(5)}
