"""A sharded build whose input is split by the Dask workers, a byte range of a file per task:
the ranges cover every record once, and the shards hold what a one-file build of the same
input holds (ids, SMILES, duplicates skipped, generated ids, search results)."""

import gzip
import sys
from pathlib import Path

import pytest

REPO_ROOT = Path(__file__).resolve().parents[2]
if str(REPO_ROOT / "python") not in sys.path:
    sys.path.insert(0, str(REPO_ROOT / "python"))

distributed = pytest.importorskip("distributed")

import fpgen  # noqa: E402
import kelbrac  # noqa: E402
from kelbrac.readers import iter_records  # noqa: E402
from kelbrac.sharded import ShardedSearchEngine, build_sharded_database, sharded_info  # noqa: E402
from kelbrac.sharded import input_split  # noqa: E402
from kelbrac.sharded.input_split import _records, plan_ranges  # noqa: E402

TIMEOUT = 120
pytestmark = pytest.mark.skipif(not fpgen.NCI_SMI.exists(), reason="needs Debian's rdkit-data")
MOLS = fpgen.nci_molecules(300)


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
    path.write_bytes(bom + _smiles_text(MOLS[:60], newline).encode())
    ranges = plan_ranges(str(path), None, None, pieces, min_bytes=1)
    assert len(ranges) == pieces
    assert ranges[0].start == 0 and ranges[-1].end == path.stat().st_size
    assert all(a.end == b.start for a, b in zip(ranges, ranges[1:]))
    got = [(mol_id, text) for r in ranges for mol_id, text, _sdf in _records(r)]
    assert got == [(rec.id, rec.text) for rec in iter_records(str(path))]


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None, silence_logs=40) as cluster, \
            distributed.Client(cluster, timeout=TIMEOUT) as c:
        c.wait_for_workers(2, timeout=TIMEOUT)
        yield c


def _contents(path):
    """{id: SMILES} of every molecule of a database file."""
    with kelbrac.FPSearchEngine(path) as e:
        return {m: e.get_smiles(m) for m in e.molecule_ids()}


@pytest.mark.parametrize("with_generated_ids", [False, True])
def test_build_split_in_workers_equals_one_file(tmp_path, client, monkeypatch, with_generated_ids):
    rows = MOLS[:200]
    smi = tmp_path / "a.smi"
    text = _smiles_text(rows)
    if not with_generated_ids:
        text = "".join(line + "\n" for line in text.splitlines() if "\t" in line or " " in line)
    smi.write_text(text)
    packed = tmp_path / "b.smi.gz"  # read whole by one task
    with gzip.open(packed, "wt") as fh:
        fh.write("".join(f"{s}\t{m}\n" for s, m in MOLS[200:260]))
    sdf = tmp_path / "c.sdf"
    sdf.write_text(_sdf(MOLS[260:]))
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
    queries = [s for s, _ in MOLS[::37]]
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
