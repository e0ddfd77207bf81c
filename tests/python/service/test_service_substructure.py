"""Substructure search in the service: GET /api/substructure through FastAPI's test client, on a
file and on shards (the page's tab is tested in test_service_browser.py)."""

import pytest
from rdkit import Chem

pytest.importorskip("fastapi", reason="the service needs FastAPI (Debian: python3-fastapi)")
pytest.importorskip("httpx", reason="FastAPI's test client needs httpx (Debian: python3-httpx)")

from fastapi.testclient import TestClient  # noqa: E402

from kelbrac.service.app import create_app  # noqa: E402
from kelbrac.service.engine import open_engine  # noqa: E402
from kelbrac.service.substructure_api import SubstructureAnswer  # noqa: E402


@pytest.fixture(scope="module")
def pattern_shards(pattern_db):
    from kelbrac.sharded import build_sharded_database

    path = pattern_db.parent / "molecules-pattern-sharded"
    if not path.exists():
        build_sharded_database(pattern_db.parent / "molecules.smi", path, 3, fp_type="pattern",
                               fp_size=512, workers=1, progress=False)
    return path


@pytest.fixture(scope="module", params=["file", "sharded"])
def client(request, pattern_db):
    engine = open_engine(pattern_db if request.param == "file" else request.getfixturevalue("pattern_shards"))
    with TestClient(create_app(engine), base_url="http://127.0.0.1:8000", raise_server_exceptions=False) as c:
        yield c
    engine.close()


def expected_hits(molecules, query):
    q = Chem.MolFromSmarts(query)
    return {i for s, i in molecules if Chem.MolFromSmiles(s).HasSubstructMatch(q)}


@pytest.mark.parametrize("query", ["c1ccccc1O", "C(=O)[OX2H1]", "c1ccc2ccccc2c1", "[#7]", "C#C"])
def test_substructure_answers_what_the_library_answers(client, molecules, query):
    r = client.get("/api/substructure", params={"query": query, "with_smiles": "true"})
    assert r.status_code == 200, r.text
    body = r.json()
    SubstructureAnswer(**body)  # the documented shape
    stored = dict((i, s) for s, i in molecules)
    assert {h["id"] for h in body["hits"]} == expected_hits(molecules, query)
    assert all(h["smiles"] == stored[h["id"]] for h in body["hits"])
    assert body["count"] == len(body["hits"]) and not body["more"] and not body["timed_out"]
    assert body["candidates"] == body["checked"] >= body["count"] and body["seconds"] >= 0


def test_substructure_limit_and_refusals(client, service_db):
    everything = client.get("/api/substructure", params={"query": "c1ccccc1"}).json()
    cut = client.get("/api/substructure", params={"query": "c1ccccc1", "limit": 3}).json()
    assert cut["hits"] == everything["hits"][:3] and cut["more"] and "smiles" not in cut["hits"][0]
    for params, message in [
        ({"query": "C("}, "cannot parse 'C(' as SMARTS or SMILES"),
        ({"query": " "}, "query is empty"),
        ({"query": "C" * 1001}, "at most 1000 are accepted"),
        ({"query": "CCO", "limit": 0}, "limit must be between 1 and 1000"),
        ({"query": "CCO", "timeout": 0}, "timeout must be above 0"),
        ({"query": "CCO", "timeout": 31}, "timeout must be above 0 and at most 30"),
    ]:
        r = client.get("/api/substructure", params=params)
        assert r.status_code == 422 and message in r.json()["detail"], (params, r.text)
    # A database of another fingerprint type says how to build one for substructures.
    engine = open_engine(service_db)
    try:
        with TestClient(create_app(engine), base_url="http://127.0.0.1:8000", raise_server_exceptions=False) as morgan:
            r = morgan.get("/api/substructure", params={"query": "c1ccccc1"})
            assert r.status_code == 422 and "--fp-type pattern" in r.json()["detail"]
    finally:
        engine.close()
