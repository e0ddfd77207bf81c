"""Database file layout after appends, and input checks that must leave the file untouched."""

import os

import h5py
import numpy as np
import pytest

import fpgen
import kelbracLib as kl

N = 19  # CFPSize with the default layout


def fp(pop, offset=0):
    return fpgen.fp_str(range(offset, offset + pop))


def test_append_layout_and_later_appends(tmp_h5):
    s = kl.FingerprintStore(tmp_h5, mode="w")
    s.append_fingerprints([("m12a", fp(12), "A"), ("m5", fp(5, 100), "B"), ("m12b", fp(12, 200), "C")])
    s.close()
    with h5py.File(tmp_h5, "r") as f:
        assert sorted(f) == ["MolIdHashes", "MolIdIndexTable", "MoleculeDataTable", "popCountArray", "popCountBins"]
        h = f["MolIdHashes"]
        assert h.dtype == np.dtype("<u8") and h.maxshape == (None,) and h.chunks == (1024,)
        assert h.compression is None
        assert h[()].tolist() == [fpgen.id_hash(x) for x in (b"m12a", b"m5", b"m12b")]
        pca = f["popCountArray"]
        assert pca.dtype == np.dtype("<i4") and pca[()].tolist() == [5, 12]
        assert pca.chunks is None and pca.maxshape == (2,)
        assert sorted(f["popCountBins"]) == ["popCountBin_12", "popCountBin_5"]
        for p, length in ((5, 19), (12, 38)):
            g = f[f"popCountBins/popCountBin_{p}"]
            assert list(g) == ["cfpData"] and len(g.attrs) == 0   # no clusters, no threshold yet
            d = g["cfpData"]
            assert d.dtype == np.dtype("<u8") and d.shape == (length,)
            assert d.maxshape == (None,) and d.chunks == (N * 8,)   # sized from the first write
            assert d.fillvalue == 0 and d.compression is None
        t = f["MoleculeDataTable"]
        assert t.dtype.itemsize == 1104
        assert t.dtype.names == ("ID", "popcount", "fpIndex", "SMILES")
        assert [(t.dtype.fields[k][0], t.dtype.fields[k][1]) for k in t.dtype.names] == [
            (np.dtype("S64"), 0), (np.dtype("<i4"), 64), (np.dtype("<u8"), 72), (np.dtype("S1024"), 80)]
        assert t.maxshape == (None,) and t.chunks == (32,) and t.compression == "gzip"
        assert t.attrs["TITLE"] == b"MoleculeDataTable" and t.attrs["CLASS"] == b"TABLE"
        rows = t[()]
        assert rows["ID"].tolist() == [b"m12a", b"m5", b"m12b"]   # the order given
        assert rows["popcount"].tolist() == [12, 5, 12]
        assert rows["fpIndex"].tolist() == [0, 0, 19]
    fpgen.check_rows(tmp_h5)

    s = kl.FingerprintStore(tmp_h5, mode="a")
    s.append_fingerprints([("m12c", fp(12, 300), "D")])
    s.close()
    with h5py.File(tmp_h5, "r") as f:
        assert f["popCountArray"][()].tolist() == [5, 12]
        words = f["popCountBins/popCountBin_12/cfpData"][()]
        assert len(words) == 57
        assert words[38:57].tolist() == fpgen.cfp("m12c", fp(12, 300)).tolist()
        row = f["MoleculeDataTable"][3]
        assert (row["ID"], row["popcount"], row["fpIndex"], row["SMILES"]) == (b"m12c", 12, 38, b"D")

    s = kl.FingerprintStore(tmp_h5, mode="a")
    s.append_fingerprints([("m7", fp(7), "E")])
    assert s.num_mols == 5
    s.close()
    with h5py.File(tmp_h5, "r") as f:
        assert f["popCountArray"][()].tolist() == [5, 7, 12]
    fpgen.check_rows(tmp_h5)


@pytest.mark.parametrize("cluster_mode", ["memory", "disk"])
def test_small_files_stay_small(tmp_path, cluster_mode):
    """Chunks are sized from a dataset's first write: 200 molecules spread over about 80 bins,
    clustered, take 0.9 MiB, most of it the objects' own headers and index nodes (four datasets
    a bin, with the record of what the clusters cover; with chunks of 1000 fingerprints, 36 MB;
    with the library's default index nodes, 1.5 MiB)."""
    rng = np.random.default_rng(5)
    mols = fpgen.molecules([f"m{i}" for i in range(200)], fpgen.family_matrix(rng, 200),
                           ["C" * (1 + i % 40) for i in range(200)])
    one = fpgen.build_db(kl, tmp_path / "one.h5", mols, cluster_mode=cluster_mode)
    assert os.path.getsize(one) < 1.0 * (1 << 20)
    fpgen.check_clusters(one)
    with h5py.File(one, "r") as f:
        assert len(f["popCountArray"]) > 40
        for p in f["popCountArray"]:
            b = f["popCountBins/popCountBin_%d" % p]
            for d in (b["cfpData"], b["clusters/clusterFP"], b["clusters/fpArrayInCluster"]):
                assert d.chunks == (N * 8,) and d.compression is None


def test_batch_is_grouped_by_popcount(tmp_h5):
    rng = np.random.default_rng(3)
    mat = fpgen.family_matrix(rng, 1500, pop_range=(1, 60))
    mols = fpgen.molecules([f"id{i}" for i in range(len(mat))], mat)
    mols.append(("zero", "0" * 1024, "none"))
    fpgen.build_db(kl, tmp_h5, mols, cluster=False, chunk=400)
    rows = fpgen.check_rows(tmp_h5)
    pops = mat.sum(axis=1)
    with h5py.File(tmp_h5, "r") as f:
        listed = f["popCountArray"][()].tolist()
        assert listed == sorted(set(pops.tolist()) | {0})
        for p in listed:
            assert len(f[f"popCountBins/popCountBin_{p}/cfpData"]) == N * (int((pops == p).sum()) + (p == 0))
    assert sorted(r["ID"].decode() for r in rows) == sorted(m[0] for m in mols)
    by_id = {r["ID"].decode(): r for r in rows}
    for mol_id, bits, smiles in mols[::50]:
        assert by_id[mol_id]["popcount"] == bits.count("1")
        assert by_id[mol_id]["SMILES"].decode() == smiles
    # the fingerprints are grouped by popcount, the rows keep the order the molecules were given in
    assert [r["ID"].decode() for r in rows] == [m[0] for m in mols]


def test_large_single_append(tmp_h5):
    """More rows than the table receives in one piece, in one call (64-bit fingerprints)."""
    rng = np.random.default_rng(8)
    mat = rng.random((20000, 64)) < 0.3
    mols = fpgen.molecules([f"x{i}" for i in range(len(mat))], mat)
    fpgen.build_db(kl, tmp_h5, mols, cluster=False, fp_bits=64, chunk=len(mols))
    rows = fpgen.check_rows(tmp_h5)
    assert len(rows) == 20000
    assert sorted(r.decode() for r in rows["ID"]) == sorted(m[0] for m in mols)
    with h5py.File(tmp_h5, "r") as f:
        assert f["popCountArray"][()].tolist() == sorted(set(mat.sum(axis=1).tolist()))
    s = kl.FingerprintStore(tmp_h5, mode="r")
    assert [s.get_smiles_for_id(f"x{i}") for i in (0, 16383, 16384, 19999)] == \
        ["C0", "C16383", "C16384", "C19999"]
    s.close()


def test_popcount_zero_goes_to_bin_0(tmp_h5):
    s = kl.FingerprintStore(tmp_h5, mode="w")
    s.append_fingerprints([("z", "0" * 1024, "Z"), ("e", "0" * 1024, "E"), ("one", "0" * 1023 + "1", "O")])
    s.close()
    with h5py.File(tmp_h5, "r") as f:
        assert f["popCountArray"][()].tolist() == [0, 1]
        assert len(f["popCountBins/popCountBin_0/cfpData"]) == 2 * N
        assert f["popCountBins/popCountBin_1/cfpData"][N - 1] == 1
        assert f["popCountBins/popCountBin_1/cfpData"][N - 2] == 1   # the last character: lowest bit of the last word
    fpgen.check_rows(tmp_h5)


@pytest.mark.parametrize("form", ["lists", "tuple", "bytes"])
def test_accepted_input_forms(tmp_h5, form):
    mols = [("a", fp(3), "CCO"), ("b", fp(4), "CN")]
    if form == "lists":
        arg = [list(m) for m in mols]
    elif form == "tuple":
        arg = tuple(mols)
    else:
        arg = [tuple(x.encode() for x in m) for m in mols]
    s = kl.FingerprintStore(tmp_h5, mode="w")
    s.append_fingerprints(arg)
    assert s.num_mols == 2
    assert (s.get_smiles_for_id("a"), s.get_smiles_for_id("b")) == ("CCO", "CN")
    s.close()
    fpgen.check_rows(tmp_h5)


def test_empty_append_warns_and_writes_nothing(tmp_h5, capfd):
    fpgen.build_db(kl, tmp_h5, [("a", fp(3), "C")])
    before = fpgen.file_digest(tmp_h5)
    capfd.readouterr()
    s = kl.FingerprintStore(tmp_h5, mode="a")
    s.append_fingerprints([])
    s.append_fingerprints(())
    assert s.num_mols == 1
    s.close()
    out, err = capfd.readouterr()
    assert err.splitlines() == ["Warning: No fingerprints to append!"] * 2 and out == ""
    assert fpgen.file_digest(tmp_h5) == before


GOOD = ("ok", fp(9), "CC")
BAD_BATCHES = [
    ([GOOD, ("X" * 16, fp(3), "C")], ValueError, r"^molecule #1 \(id 'XXXXXXXXXXXXXXXX'\): .*16 characters"),
    ([GOOD, ("p2", fp(4), "N"), ("a\0b", fp(3), "C")], ValueError, r"^molecule #2 \(id 'a.+b'\): .*NUL"),
    ([GOOD, ("b", "01010" + "2" + "0" * 10, "C")], ValueError, r"^molecule #1 \(id 'b'\): .*position 5\b"),
    ([GOOD, ("c", "1" * 1000 + "x", "C")], ValueError, r"^molecule #1 \(id 'c'\): .*position 1000\b"),
    ([GOOD, ("d", " 1", "C")], ValueError, r"^molecule #1 \(id 'd'\): .*position 0\b"),
    ([("e", "1" * 1025, "C"), GOOD], ValueError, r"^molecule #0 \(id 'e'\): .*1025"),
    ([GOOD, ("s", "1" * 1023, "C")], ValueError, r"^molecule #1 \(id 's'\): .*1023 bits.*exactly 1024"),
    ([GOOD, ("s", "", "C")], ValueError, r"^molecule #1 \(id 's'\): .*0 bits.*exactly 1024"),
    ([GOOD, ("n", fp(3), "CC\0O")], ValueError, r"^molecule #1 \(id 'n'\): the SMILES .*NUL"),
    # Invalid UTF-8: bytes reach the library as they are, a lone surrogate stops in the binding.
    ([GOOD, (b"\xffid", fp(3), "C")], ValueError, r"^molecule #1 \(id '.*id'\): the id is not valid UTF-8"),
    ([GOOD, ("u", fp(3), b"C\xc3(")], ValueError, r"^molecule #1 \(id 'u'\): the SMILES is not valid UTF-8"),
    ([GOOD, ("v\udcff", fp(3), "C")], UnicodeEncodeError, r"surrogates not allowed"),
    ([GOOD, ("w", fp(3), "C\udcff")], UnicodeEncodeError, r"surrogates not allowed"),
    ([GOOD, ("x", "\udcff" + fp(3)[1:], "C")], UnicodeEncodeError, r"surrogates not allowed"),
    ([GOOD, ("f", fp(3))], TypeError, r"^fingerprints\[1\] "),
    ([("g", fp(3), "C", "extra"), GOOD], TypeError, r"^fingerprints\[0\] "),
    ([GOOD, GOOD, 7], TypeError, r"^fingerprints\[2\] "),
    (["abc", GOOD], TypeError, r"^fingerprints\[0\] "),           # a str is not a triple
    ([GOOD, (5, fp(3), "C")], TypeError, r"^fingerprints\[1\]"),
    ([GOOD, ("h", None, "C")], TypeError, r"^fingerprints\[1\]"),
    ([GOOD, ("i", fp(3), 1.5)], TypeError, r"^fingerprints\[1\]"),
    ("not a list", TypeError, None),
    (None, TypeError, None),
]


@pytest.mark.parametrize("method", ["append_fingerprints", "update_fingerprints"])
@pytest.mark.parametrize("batch, exc, message", BAD_BATCHES,
                         ids=[f"bad{i}" for i in range(len(BAD_BATCHES))])
def test_bad_batch_leaves_file_unchanged(tmp_h5, capfd, method, batch, exc, message):
    fpgen.build_db(kl, tmp_h5, [("ok", fp(7), "C"), ("p", fp(8), "N")])
    before = fpgen.file_digest(tmp_h5)
    capfd.readouterr()
    s = kl.FingerprintStore(tmp_h5, mode="a")
    with pytest.raises(exc, match=message):
        getattr(s, method)(batch)
    assert s.num_mols == 2
    s.close()
    assert fpgen.file_digest(tmp_h5) == before
    assert "Performing inner clustering" not in capfd.readouterr().out


@pytest.mark.parametrize("batch, message", [
    ([("ok", "xyz", "bad"), ("ok", fp(11), "good")], r"^molecule #0 \(id 'ok'\): .*position 0\b"),
    ([GOOD, GOOD, ("b", "12", "C")], r"^molecule #2 \(id 'b'\): .*position 1\b"),
])
def test_update_checks_every_entry(tmp_h5, batch, message):
    fpgen.build_db(kl, tmp_h5, [("ok", fp(7), "C")])
    before = fpgen.file_digest(tmp_h5)
    s = kl.FingerprintStore(tmp_h5, mode="a")
    with pytest.raises(ValueError, match=message):
        s.update_fingerprints(batch)
    s.close()
    assert fpgen.file_digest(tmp_h5) == before


def test_stored_text_that_is_not_utf8_is_a_clear_error(tmp_h5):
    """A file written by another tool may hold bytes that are not UTF-8: reading them raises
    UnicodeDecodeError (a ValueError) naming the bytes, and the rest of the file stays readable."""
    fpgen.build_db(kl, tmp_h5, [("ok", fp(7), "C"), ("p", fp(8), "N")])
    with h5py.File(tmp_h5, "a") as f:
        rows = f["MoleculeDataTable"][()]
        rows["SMILES"][0] = b"C\xff"
        f["MoleculeDataTable"][...] = rows
    s = kl.FingerprintStore(tmp_h5, mode="r")
    with pytest.raises(UnicodeDecodeError, match="0xff"):
        s.get_smiles_for_id("ok")
    assert s.get_smiles_for_id("p") == "N"
    assert s.get_smiles_for_id(b"\xff") == ""                 # an id given as bytes: not stored
    s.close()


def test_ids_beyond_the_table_field_are_rejected(tmp_h5):
    s = kl.FingerprintStore(tmp_h5, 100, "w")
    s.append_fingerprints([("Y" * 63, fp(3), "C")])
    with pytest.raises(ValueError, match=r"^molecule #0 \(id 'Z{64}'\): .*64 characters"):
        s.append_fingerprints([("Z" * 64, fp(3), "C")])
    assert s.num_mols == 1 and s.get_smiles_for_id("Y" * 63) == "C"
    s.close()


def widen_id_area(path, extra):
    """Rewrites a database with `extra` more molecule-id words per compact fingerprint: the
    layout stays consistent (ids are zero-padded, member end offsets scaled)."""
    with h5py.File(path, "r+") as f:
        m, n = int(f.attrs["molIdOffset"]), int(f.attrs["CFPSize"])
        wide = n + extra
        for name, value in (("molIdOffset", m + extra), ("CFPPopCountIndex", n - 1 + extra), ("CFPSize", wide)):
            f.attrs.create(name, value, dtype=np.int32)

        def widen(name, obj):
            if isinstance(obj, h5py.Group) and "clusteredWords" in obj.attrs:   # word offsets into cfpData
                obj.attrs.modify("clusteredWords", np.uint64(int(obj.attrs["clusteredWords"]) // n * wide))
                obj["memberSlots"][...] = obj["memberSlots"][()] // n * wide
            if not isinstance(obj, h5py.Dataset) or name.split("/")[-1] not in ("cfpData", "clusterFP",
                                                                                 "fpArrayInCluster"):
                return
            rows = obj[()].reshape(-1, n)
            out = np.zeros((len(rows), wide), np.uint64)
            out[:, :m], out[:, m + extra:] = rows[:, :m], rows[:, m:]
            if name.endswith("clusterFP"):
                out[:, 0] = rows[:, 0] // n * wide
            del f[name]
            # Chunks of the bin's own size (as the store sizes them), not of 1000 fingerprints:
            # a file of a few hundred molecules stays a few megabytes.
            f.create_dataset(name, data=out.reshape(-1), maxshape=(None,), chunks=(wide * max(8, len(rows)),))

        names = []
        f.visititems(lambda name, obj: names.append((name, obj)) and None)
        for name, obj in names:
            widen(name, obj)


def test_wide_id_area_is_accepted(tmp_path):
    """molIdOffset above what mode "w" writes (130 words) is a consistent layout: every mode
    opens it, finds the same hits and can append to it."""
    rng = np.random.default_rng(5)
    matrix = fpgen.family_matrix(rng, 200)
    mols = fpgen.molecules([f"m{i}" for i in range(200)], matrix)
    plain = fpgen.build_db(kl, tmp_path / "plain.h5", mols, threshold=0.4)
    wide = fpgen.build_db(kl, tmp_path / "wide.h5", mols, threshold=0.4)
    widen_id_area(wide, 128)
    assert os.path.getsize(wide) < 8 * os.path.getsize(plain)
    queries = [mols[i][1] for i in (0, 7, 99)]
    for mode in ("memory", "disk"):
        got = [kl.FPSearchEngineBase(p, mode)._batch_search(queries, 0.5, 0) for p in (plain, wide)]
        assert got[0] == got[1] and all(got[0])
    s = kl.FingerprintStore(wide, mode="a")
    assert s.get_smiles_for_id("m7") == mols[7][2]
    s.append_fingerprints([("new", fp(150, 300), "N")])
    s.perform_clustering_write()
    s.close()
    assert fpgen.check_clusters(wide)
    hits = kl.FPSearchEngineBase(wide, "memory")._search(fp(150, 300), 0.99, 5)
    assert [h[0] for h in hits] == ["new"]


@pytest.mark.parametrize("chunk_rows, compression", [(1000, "gzip"), (100, None)],
                         ids=["earlier-1000-row-chunks", "not-deflated"])
def test_tables_of_other_chunks_keep_them(tmp_h5, chunk_rows, compression):
    """A table written with other chunks (as earlier versions did: 1000 rows), or without
    deflate, keeps them: appends that start in the middle of a chunk, updates and lookups
    work on it as on a new table."""
    rng = np.random.default_rng(12)
    mols = [(f"m{i}", fpgen.to_str(fpgen.random_fp(rng, 10 + i % 30)), f"C{i}") for i in range(3300)]
    fpgen.build_db(kl, tmp_h5, mols[:2500], threshold=0.3)
    with h5py.File(tmp_h5, "r+") as f:
        old = f["MoleculeDataTable"]
        rows, attrs = old[()], dict(old.attrs)
        del f["MoleculeDataTable"]
        new = f.create_dataset("MoleculeDataTable", data=rows, maxshape=(None,), chunks=(chunk_rows,),
                               compression=compression)
        for k, v in attrs.items():
            new.attrs[k] = v
    s = kl.FingerprintStore(tmp_h5, mode="a")
    s.append_fingerprints(mols[2500:])
    changed = [(f"m{i}", fpgen.to_str(fpgen.random_fp(rng, 50)), f"N{i}") for i in (0, 999, 2500, 3299)]
    s.update_fingerprints(changed)
    s.close()
    expected = dict((m[0], m[2]) for m in mols) | {m[0]: m[2] for m in changed}
    rows = fpgen.check_rows(tmp_h5)
    assert [r["ID"].decode() for r in rows] == [m[0] for m in mols]
    assert [r["SMILES"].decode() for r in rows] == [expected[m[0]] for m in mols]
    with h5py.File(tmp_h5, "r") as f:
        assert f["MoleculeDataTable"].chunks == (chunk_rows,)
    s = kl.FingerprintStore(tmp_h5, mode="r")
    ids = [f"m{i}" for i in rng.permutation(3300)[:300]]
    assert kl._smiles_for_ids(s, ids) == [expected[i] for i in ids]
    s.close()


def word_arrays(f):
    """(dataset, fingerprint words) of every word array of the bins."""
    found = []

    def visit(name, obj):
        if isinstance(obj, h5py.Dataset) and obj.dtype == np.dtype("<u8"):
            found.append((obj, 1 if name.endswith("memberSlots") else N))
    f["popCountBins"].visititems(visit)
    return found


def assert_chunks_fit(path):
    """Every word array's chunks hold at most 1000 fingerprints and leave unused less than one
    fingerprint per chunk (or, for an array of at most 8 fingerprints, one chunk of 8)."""
    with h5py.File(path, "r") as f:
        arrays = word_arrays(f)
        assert len(arrays) >= 4
        for d, n in arrays:
            fps = d.shape[0] // n
            chunk = d.chunks[0] // n
            assert d.chunks[0] % n == 0 and 8 <= chunk <= 1000 and d.compression is None, d.name
            stored = d.id.get_storage_size()
            if fps <= 8:
                assert chunk == 8 and stored <= 8 * n * 8, d.name
            else:
                assert stored - d.nbytes < d.id.get_num_chunks() * n * 8, (d.name, fps, chunk)


@pytest.mark.parametrize("cluster_mode", ["memory", "disk"])
def test_arrays_written_whole_fill_their_chunks(tmp_h5, cluster_mode):
    """A bin of 2300 fingerprints (three chunks of 767), small bins, and their clusters: written
    in one append and one clustering pass, then clustered anew, no array ends in a mostly empty
    chunk."""
    rng = np.random.default_rng(17)
    mat = np.vstack([fpgen.fixed_pop_family_matrix(rng, 2300, 40), fpgen.family_matrix(rng, 300, pop_range=(20, 30))])
    mols = fpgen.molecules([f"w{i}" for i in range(len(mat))], mat)
    fpgen.build_db(kl, tmp_h5, mols, cluster_mode=cluster_mode, chunk=len(mols))
    with h5py.File(tmp_h5, "r") as f:
        assert f["popCountBins/popCountBin_40/cfpData"].chunks == (767 * N,)
    assert_chunks_fit(tmp_h5)
    s = kl.FingerprintStore(tmp_h5, mode="a", cluster_mode=cluster_mode)
    s.redo_clustering_write(0.3)
    s.close()
    fpgen.check_clusters(tmp_h5, 0.3)
    assert_chunks_fit(tmp_h5)


def rechunk_as_earlier_versions(path):
    """Every word array rewritten in chunks of 1000 fingerprints, as earlier versions wrote them."""
    with h5py.File(path, "a") as f:
        for d, n in word_arrays(f):
            name, group, words = d.name, d.parent, d[()]
            del f[name]
            group.create_dataset(name, data=words, maxshape=(None,), chunks=(1000 * n,))


def test_files_with_earlier_chunks_are_written_searched_and_compacted(tmp_path):
    """A file whose arrays have the chunks of earlier versions (1000 fingerprints whatever their
    length) takes appends, updates and clustering, and is searched exactly; compaction gives its
    arrays chunks that fit their length and changes nothing else."""
    rng = np.random.default_rng(29)
    mat = np.vstack([fpgen.fixed_pop_family_matrix(rng, 1100, 40), fpgen.family_matrix(rng, 300, pop_range=(20, 60))])
    ids = [f"e{i}" for i in range(len(mat))]
    path = fpgen.build_db(kl, tmp_path / "earlier.h5", fpgen.molecules(ids, mat), threshold=0.2)
    rechunk_as_earlier_versions(path)
    current = dict(zip(ids, mat))
    added = np.vstack([fpgen.fixed_pop_family_matrix(rng, 150, 40), fpgen.family_matrix(rng, 50, pop_range=(20, 70))])
    new_ids = [f"n{i}" for i in range(len(added))]
    moved = {ids[i]: fpgen.mutate(rng, mat[i], 2, 5) for i in rng.choice(len(ids), 80, replace=False)}
    s = kl.FingerprintStore(str(path), mode="a")
    s.append_fingerprints(fpgen.molecules(new_ids, added))
    s.perform_clustering_write()
    s.update_fingerprints([(i, fpgen.to_str(v), "moved") for i, v in moved.items()])
    s.close()
    current.update(zip(new_ids, added))
    current.update(moved)
    fpgen.check_rows(path)
    # Members that an update changes or removes leave their bits in the representatives.
    fpgen.check_clusters(path, 0.2, exact_representatives=False)
    all_ids = list(current)
    all_mat = np.array([current[i] for i in all_ids])
    queries = [current["e3"], current[new_ids[7]], next(iter(moved.values())), fpgen.random_fp(rng, 40)]

    def check_search():
        for mode in ("memory", "disk"):
            e = kl.FPSearchEngineBase(str(path), mode)
            assert e.num_mols == len(all_ids)
            for t in (0.3, 0.7):
                for q in queries:
                    fpgen.assert_hits(e._search(fpgen.to_str(q), t, 10**6), fpgen.exact_hits(q, all_mat, all_ids, t),
                                      10**6, cut=True, what=f"{mode} t={t}")
            e.close()

    check_search()
    snapshot = fpgen.snapshot(path)
    before, after = kl.compact(str(path))
    assert after < before
    assert fpgen.snapshot(path) == snapshot
    assert_chunks_fit(path)
    check_search()
