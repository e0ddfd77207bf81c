"""Sharded databases: built (the input split by the workers) and searched on a Dask
LocalCluster of two worker processes, and on local threads; every result is compared with one
file holding the same molecules."""

import concurrent.futures
import gzip
import os
import shutil
import signal
import sys
import time
from pathlib import Path

import pytest

REPO_ROOT = Path(__file__).resolve().parents[2]
if str(REPO_ROOT / "python") not in sys.path:
    sys.path.insert(0, str(REPO_ROOT / "python"))

distributed = pytest.importorskip("distributed")

import fpgen  # noqa: E402
import kelbrac  # noqa: E402
from kelbrac.cli import main  # noqa: E402
from kelbrac.sharded import (ShardedSearchEngine, ShardMismatchError,  # noqa: E402
                             append_sharded_fingerprints, build_sharded_database, shard_of,
                             sharded_info, update_sharded_database)
from kelbrac.readers import iter_records  # noqa: E402
from kelbrac.sharded import input_split  # noqa: E402
from kelbrac.sharded.cluster import worker_pids  # noqa: E402
from kelbrac.sharded.input_split import _records, plan_ranges  # noqa: E402

TIMEOUT = 120  # seconds any one Dask call may take before the test fails
SHARD_SEARCHES = ("search_shards", "ShardSearcher.search_batch")  # a batch: tasks, or actors
THRESHOLDS = [0.3, 0.5, 0.7, 0.85, 1.0]
LIMITS = [1, 5, None]


pytestmark = pytest.mark.skipif(not fpgen.NCI_SMI.exists(), reason="needs Debian's rdkit-data")
MOLS = fpgen.nci_molecules(400)
QUERIES = [smi for smi, _ in MOLS[::23]] + ["CC(=O)Oc1ccccc1C(=O)O", "c1ccc2ccccc2c1"]


def _write_smi(path, rows):
    path.write_text("".join(f"{s}\t{i}\n" for s, i in rows))
    return path


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None, silence_logs=40) as cluster, \
            distributed.Client(cluster, timeout=TIMEOUT) as c:
        c.wait_for_workers(2, timeout=TIMEOUT)
        yield c


@pytest.fixture(scope="module")
def dbs(tmp_path_factory, client):
    """(one file, sharded folder) of the same molecules; a repeated id is skipped by both."""
    d = tmp_path_factory.mktemp("sharded")
    src = _write_smi(d / "mols.smi", MOLS + [("CCO", MOLS[7][1])])
    one = d / "one.h5"
    kelbrac.build_database(src, one, progress=False)
    sharded = d / "sharded"
    summary = build_sharded_database(src, sharded, 3, client=client, progress=False)
    assert (summary.stored, summary.duplicate_ids, summary.molecules) == (len(MOLS), 1, len(MOLS))
    return one, sharded


def _engine(kind, path, mode, client):
    return ShardedSearchEngine(path, mode, client=client if kind == "dask" else None,
                               timeout=TIMEOUT)


@pytest.mark.parametrize("mode", ["memory", "disk"])
@pytest.mark.parametrize("kind", ["threads", "dask"])
def test_results_equal_one_file(dbs, client, kind, mode):
    one, sharded = dbs
    with kelbrac.FPSearchEngine(one, mode) as ref, _engine(kind, sharded, mode, client) as eng:
        assert eng.num_mols == ref.num_mols == len(MOLS)
        for t in THRESHOLDS:
            for limit in LIMITS:
                expected = ref.batch_search(QUERIES, t, limit)
                assert eng.batch_search(QUERIES, t, limit) == expected, (t, limit)
                assert [eng.search(q, t, limit) for q in QUERIES[:4]] == expected[:4], (t, limit)
        assert eng.search(QUERIES[0], 0.5, 3, with_smiles=True) == ref.search(QUERIES[0], 0.5, 3,
                                                                              with_smiles=True)
        ids = [MOLS[i][1] for i in (9, 2, 31, 2)] + ["no-such-id"]
        assert eng.get_smiles_list(ids) == ref.get_smiles_list(ids) == [ref.get_smiles(i) for i in ids]


@pytest.mark.parametrize("direct", [None, False], ids=["straight", "through-scheduler"])
def test_searches_are_actor_calls_and_equal_one_file(dbs, client, direct):
    """Single and batch searches go to the workers' actors (straight, or through the scheduler
    for a client that may not reach the workers), not to tasks."""
    one, sharded = dbs
    with distributed.Client(client.scheduler.address, direct_to_workers=direct, timeout=TIMEOUT) as c, \
            kelbrac.FPSearchEngine(one) as ref, \
            ShardedSearchEngine(sharded, client=c, timeout=TIMEOUT) as eng:
        with distributed.get_task_stream(client=c) as stream:
            for t, limit in [(0.4, 3), (0.7, None), (1.0, 1)]:
                assert eng.batch_search(QUERIES, t, limit) == ref.batch_search(QUERIES, t, limit)
                assert eng.search(QUERIES[1], t, limit) == ref.search(QUERIES[1], t, limit)
    ran = {str(task["key"]).split("-")[0] for task in stream.data}
    assert "search_shards" not in ran and "ShardSearcher" in ran


def test_every_id_lives_in_its_routed_shard(dbs):
    _one, sharded = dbs
    info = sharded_info(sharded)
    assert [s["file"] for s in info["shards"]] == [f"shard-000{i}.h5" for i in range(3)]
    assert sum(s["molecules"] for s in info["shards"]) == info["molecules"] == len(MOLS)
    for i, shard in enumerate(info["shards"]):
        with kelbrac.FPSearchEngine(sharded / shard["file"]) as e:
            assert e.num_mols == shard["molecules"] > 0
            ids = {h[0] for q in QUERIES for h in e.search(q, 0.0, None)}
            assert ids and all(shard_of(m, 3) == i for m in ids)


def test_update_and_append_route_ids_and_keep_results_equal(tmp_path, dbs, client):
    one_src, sharded_src = dbs
    one, sharded = tmp_path / "one.h5", tmp_path / "sharded"
    shutil.copy(one_src, one)
    shutil.copytree(sharded_src, sharded)
    changes = [("c1ccccc1O", MOLS[3][1]), ("CCN(CC)CC", MOLS[40][1]), ("CCCCCCCCO", "new-1"),
               ("c1ccncc1C(=O)N", "new-2"), ("OCC(O)CO", MOLS[3][1])]  # the last of an id wins
    upd = _write_smi(tmp_path / "upd.smi", changes)
    s = update_sharded_database(sharded, upd, client=client, progress=False)
    kelbrac.update_database(one, upd, progress=False)
    assert (s.replaced, s.appended, s.molecules) == (3, 2, len(MOLS) + 2)

    fper = kelbrac.Fingerprinter("morgan")
    extra = [("new-3", fper.bits_from_smiles("CC(C)CC(=O)O"), "CC(C)CC(=O)O"),
             ("new-4", fper.bits_from_smiles("c1ccc(Cl)cc1"), "c1ccc(Cl)cc1")]
    with pytest.raises(ValueError, match="duplicate id 'new-3'.*#0 and #2"):
        append_sharded_fingerprints(sharded, extra + [extra[0]])
    assert append_sharded_fingerprints(sharded, extra) == 2
    store = kelbrac._native.kelbracLib.FingerprintStore(str(one), mode="a")
    store.append_fingerprints(extra)
    with kelbrac.native_output("silent"):
        store.perform_clustering_write()
    store.close()

    info = sharded_info(sharded)
    assert info["molecules"] == len(MOLS) + 4
    for mol_id in ["new-1", "new-2", "new-3", "new-4", MOLS[3][1]]:
        held = [sh["file"] for sh in info["shards"]
                if kelbrac.FPSearchEngine(sharded / sh["file"]).get_smiles(mol_id)]
        assert held == [f"shard-{shard_of(mol_id, 3):04d}.h5"], mol_id
    queries = QUERIES + [s for s, _ in changes] + ["CC(C)CC(=O)O"]
    with kelbrac.FPSearchEngine(one) as ref, _engine("dask", sharded, "memory", client) as eng:
        for t in (0.4, 1.0):
            assert eng.batch_search(queries, t, 10) == ref.batch_search(queries, t, 10)
        assert eng.get_smiles(MOLS[3][1]) == "OCC(O)CO"


def test_append_refuses_an_id_already_stored_and_writes_nothing(tmp_path, dbs):
    sharded = tmp_path / "sharded"
    shutil.copytree(dbs[1], sharded)
    bits = kelbrac.Fingerprinter("morgan").bits_from_smiles("CCCCO")
    with pytest.raises(ValueError, match=MOLS[5][1]):  # refused by the shard that holds it
        append_sharded_fingerprints(sharded, [(MOLS[5][1], bits, "CCCCO")])
    with kelbrac.FPSearchEngine(dbs[0]) as ref, ShardedSearchEngine(sharded) as eng:
        assert eng.num_mols == len(MOLS)
        assert eng.batch_search(QUERIES + ["CCCCO"], 0.4, None) == ref.batch_search(
            QUERIES + ["CCCCO"], 0.4, None)


@pytest.mark.parametrize("damage", ["delete", "change"])
def test_missing_or_changed_shard_is_named_on_open(tmp_path, dbs, damage):
    sharded = tmp_path / "sharded"
    shutil.copytree(dbs[1], sharded)
    victim = sharded / "shard-0001.h5"
    if damage == "delete":
        victim.unlink()
    else:
        with open(victim, "r+b") as fh:
            fh.seek(-1, os.SEEK_END)
            last = fh.read(1)
            fh.seek(-1, os.SEEK_END)
            fh.write(bytes([last[0] ^ 1]))
    with pytest.raises(ShardMismatchError, match="shard-0001.h5 (is missing|does not match)"):
        ShardedSearchEngine(sharded)


def _kill_a_worker_running(client, prefixes):
    """SIGKILL a worker while one of its threads runs a task whose key starts with one of
    ``prefixes``, or an actor's method of that name ("Class.method"); its address."""
    def running(dask_worker):
        return [str(k) for k in list(dask_worker.active_threads.values())]

    pids = worker_pids(client)
    deadline = time.monotonic() + TIMEOUT
    while time.monotonic() < deadline:
        for worker, keys in client.run(running).items():
            if any(k.startswith(prefixes) for k in keys):
                os.kill(pids[worker], signal.SIGKILL)
                return worker
        time.sleep(0.002)
    raise AssertionError(f"nothing named {prefixes} ever ran")


def test_worker_killed_during_a_batch_gives_the_exact_answer_or_raises(dbs, client):
    one, sharded = dbs
    queries = QUERIES * 400
    with kelbrac.FPSearchEngine(one) as ref:
        expected = ref.batch_search(queries, 0.3, None)
    with _engine("dask", sharded, "memory", client) as eng:
        for _ in range(2):
            with concurrent.futures.ThreadPoolExecutor(1) as pool:
                call = pool.submit(eng.batch_search, queries, 0.3, None)
                _kill_a_worker_running(client, SHARD_SEARCHES)
                try:
                    result = call.result(TIMEOUT)
                except concurrent.futures.TimeoutError:
                    raise
                except Exception as exc:  # noqa: BLE001 - any clear error is allowed
                    assert str(exc)
                else:
                    assert result == expected
            client.wait_for_workers(2, timeout=TIMEOUT)
        assert eng.batch_search(queries[:50], 0.3, None) == expected[:50]  # and it still works


def test_command_line(tmp_path, dbs, client, capfd):
    one, _ = dbs
    src = _write_smi(tmp_path / "mols.smi", MOLS)
    db = tmp_path / "cli-sharded"
    address = client.scheduler.address
    assert main(["build", str(src), str(db), "--shards", "2", "--scheduler", address, "-q"]) == 0
    capfd.readouterr()
    # a query file keeps every query in place: with hits, unparsable, without hits
    qfile = _write_smi(tmp_path / "queries.smi",
                       [(QUERIES[1], "q1"), ("C1CC", "broken"), ("[He]", "helium")])
    for query in (QUERIES[1], str(qfile)):
        for extra in ([], ["--scheduler", address]):
            assert main(["search", str(db), query, "-t", "0.4", "--format", "csv"] + extra) == 0
            sharded_out = capfd.readouterr().out
            assert main(["search", str(one), query, "-t", "0.4", "--format", "csv"]) == 0
            assert sharded_out == capfd.readouterr().out
    assert sharded_out.endswith("\n2,broken,C1CC,,,,unparsable\n3,helium,[He],,,,no hits\n")
    assert main(["info", str(db), "--scheduler", address]) == 0
    out = capfd.readouterr().out
    assert f"molecules:      {len(MOLS)}" in out and "shard-0001.h5" in out and "tcp://" in out
    assert main(["build", str(src), str(db), "--shards", "2", "--scheduler", address, "-q"]) == 1
    assert "already exists" in capfd.readouterr().err


@pytest.mark.parametrize("kind", ["threads", "dask"])
def test_top_k_metrics_count_and_ids_equal_one_file(dbs, client, kind):
    one, sharded = dbs
    metrics = [{}, {"metric": "dice"}, {"metric": "cosine"}, {"metric": "tversky", "alpha": 1.0, "beta": 0.0}]
    with kelbrac.FPSearchEngine(one) as ref, _engine(kind, sharded, "memory", client) as eng:
        for metric in metrics:
            for k in [1, 3, 10, len(MOLS) + 1]:
                expected = ref.batch_top_k(QUERIES, k, **metric)
                assert eng.batch_top_k(QUERIES, k, **metric) == expected, (metric, k)
                assert eng.top_k(QUERIES[2], k, 0.2, **metric) == ref.top_k(QUERIES[2], k, 0.2, **metric)
            assert eng.batch_search(QUERIES, 0.3, 5, **metric) == ref.batch_search(QUERIES, 0.3, 5, **metric)
            for q in QUERIES[:4]:
                assert eng.count(q, 0.3, **metric) == ref.count(q, 0.3, **metric)
        mol_id = MOLS[5][1]
        assert eng.stored_fingerprint(mol_id) == ref.stored_fingerprint(mol_id)
        assert eng.search_by_id(mol_id, 0.3, 5) == ref.search_by_id(mol_id, 0.3, 5)
        with pytest.raises(KeyError, match="no molecule with id 'no-such-id'"):
            eng.stored_fingerprint("no-such-id")


# -- the build's input split by the workers, a byte range of a file per task ---------------------
SPLIT_MOLS = MOLS[:300]


def _smiles_text(rows, newline="\n"):
    """A SMILES file with what the readers skip or fill in: a header, comments, blank lines,
    space-separated records, records without id and a repeated id."""
    lines = ["SMILES\tID", "# a comment", ""]
    for k, (smi, mol_id) in enumerate(rows):
        if k % 17 == 5:
            lines.append(smi)  # no id: a generated one
        elif k % 11 == 3:
            lines.append(f"{smi} {mol_id} trailing words")
        else:
            lines.append(f"{smi}\t{mol_id}")
        if k % 29 == 0:
            lines.append("")
    lines.append(f"CCO\t{rows[4][1]}")  # the id again: skipped by both builds
    return newline.join(lines) + newline


@pytest.mark.parametrize("newline,bom", [("\n", b""), ("\r\n", b""), ("\n", b"\xef\xbb\xbf")])
@pytest.mark.parametrize("pieces", [1, 3, 8])
def test_ranges_cover_every_record_once_in_order(tmp_path, newline, bom, pieces):
    path = tmp_path / "mols.smi"
    path.write_bytes(bom + _smiles_text(SPLIT_MOLS[:60], newline).encode())
    ranges = plan_ranges(str(path), None, None, pieces, min_bytes=1)
    assert len(ranges) == pieces
    assert ranges[0].start == 0 and ranges[-1].end == path.stat().st_size
    assert all(a.end == b.start for a, b in zip(ranges, ranges[1:]))
    got = [(mol_id, text) for r in ranges for mol_id, text, _sdf in _records(r)]
    assert got == [(rec.id, rec.text) for rec in iter_records(str(path))]


def _contents(path):
    """{id: SMILES} of every molecule of a database file."""
    with kelbrac.FPSearchEngine(path) as e:
        return {m: e.get_smiles(m) for m in e.molecule_ids()}


@pytest.mark.parametrize("with_generated_ids", [False, True])
def test_build_split_in_workers_equals_one_file(tmp_path, client, monkeypatch, with_generated_ids):
    rows = SPLIT_MOLS[:200]
    smi = tmp_path / "a.smi"
    text = _smiles_text(rows)
    if not with_generated_ids:
        text = "".join(line + "\n" for line in text.splitlines() if "\t" in line or " " in line)
    smi.write_text(text)
    packed = tmp_path / "b.smi.gz"  # read whole by one task
    with gzip.open(packed, "wt") as fh:
        fh.write("".join(f"{s}\t{m}\n" for s, m in SPLIT_MOLS[200:260]))
    sdf = tmp_path / "c.sdf"
    sdf.write_text(_sdf(SPLIT_MOLS[260:]))
    sources = [str(smi), str(packed), str(sdf)]
    monkeypatch.setattr(input_split, "MIN_RANGE_BYTES", 512)  # the first file in several ranges
    assert len(plan_ranges(sources, None, None, 4, min_bytes=512)) > 4

    one = tmp_path / "one.h5"
    ref = kelbrac.build_database(sources, one, progress=False)
    sharded = tmp_path / "sharded"
    got = build_sharded_database(sources, sharded, 3, client=client, progress=False)
    for key in ("read", "stored", "failed", "duplicate_ids", "mol_id_max_chars"):
        assert getattr(got, key) == getattr(ref, key), key
    assert ref.duplicate_ids == 1 and ref.stored > 250
    expected = _contents(one)
    assert any(m.startswith("MOL") for m in expected) == with_generated_ids
    stored = {}
    for shard in sharded_info(sharded)["shards"]:
        stored.update(_contents(sharded / shard["file"]))
    assert stored == expected
    assert not [p for p in sharded.iterdir() if ".input" in p.name]
    queries = [s for s, _ in SPLIT_MOLS[::37]]
    with kelbrac.FPSearchEngine(one) as e, ShardedSearchEngine(sharded, client=client, timeout=TIMEOUT) as s:
        assert s.batch_search(queries, 0.5, 5) == e.batch_search(queries, 0.5, 5)


def _sdf(rows):
    from rdkit import Chem

    blocks = []
    for smi, mol_id in rows:
        mol = Chem.MolFromSmiles(smi)
        mol.SetProp("_Name", mol_id)
        blocks.append(Chem.MolToMolBlock(mol) + "$$$$\n")
    return "".join(blocks)
