"""The search service's JSON API, through FastAPI's test client (and once over real HTTP)."""

import fnmatch
import hashlib
import json
import re
import threading
import tomllib
import urllib.parse
import urllib.request
from pathlib import Path

import numpy as np
import pytest

pytest.importorskip("fastapi", reason="the service needs FastAPI (Debian: python3-fastapi)")
pytest.importorskip("httpx", reason="FastAPI's test client needs httpx (Debian: python3-httpx)")

from fastapi.testclient import TestClient  # noqa: E402

from kelbrac.cli import main  # noqa: E402
from kelbrac.service.app import STATIC, create_app  # noqa: E402
from kelbrac.service.checks import ServiceLimits  # noqa: E402
from kelbrac.service.engine import open_engine  # noqa: E402
from kelbrac.service.models import BatchResult, Info, Molecule, SearchResult  # noqa: E402

LIMITS = ServiceLimits()
QUERIES = ["CC(=O)Oc1ccccc1C(=O)O", "CN1C=NC2=C1C(=O)N(C(=O)N2C)C", "CC(C)Cc1ccc(cc1)C(C)C(=O)O",
           "c1ccccc1O", "CCCCCO"]


@pytest.fixture(scope="module", params=["file", "sharded"])
def client(request, service_db):
    """The service on the database file, and on the same molecules split into shards."""
    engine = open_engine(service_db if request.param == "file" else request.getfixturevalue("sharded_db"))
    with TestClient(create_app(engine), base_url="http://127.0.0.1:8000",
                    raise_server_exceptions=False) as c:
        yield c
    engine.close()


def _hits(result):
    """Hits of a JSON result, scores as the 32-bit floats they are (the JSON holds the shortest
    decimal of each, which reads back as the same 32-bit float)."""
    return [(h["id"], float(np.float32(h["score"]))) + ((h["smiles"],) if "smiles" in h else ())
            for h in result["hits"]]


def test_scores_are_printed_in_single_precision(client):
    r = client.get("/api/search", params={"smiles": QUERIES[0], "threshold": 0.0, "limit": 50})
    scores = [m.group(1) for m in re.finditer(r'"score":\s*([0-9.eE+-]+)', r.text)]
    assert len(scores) > 20 and '"score":0.6666667' in r.text.replace(' ', '')
    for text in scores:
        shortest = np.format_float_positional(np.float32(text), unique=True, trim="-")
        assert text == repr(float(shortest)), text
        assert len(text.replace("0.", "", 1)) <= 9, text  # never the 17 digits of a double


@pytest.mark.parametrize("threshold,limit", [(0.0, 1000), (0.3, 5), (0.5, 3), (0.7, 100), (1.0, 10)])
@pytest.mark.parametrize("with_smiles", [False, True])
def test_search_equals_the_library(client, reference, threshold, limit, with_smiles):
    for query in QUERIES:
        r = client.get("/api/search", params={"smiles": query, "threshold": threshold, "limit": limit,
                                              "with_smiles": with_smiles})
        assert r.status_code == 200, r.text
        result = r.json()
        SearchResult.parse_obj(result)
        expected = reference.search(query, threshold, limit, with_smiles=with_smiles)
        assert _hits(result) == expected  # same ids, order and float-exact scores
        every = reference.search(query, threshold, None)
        assert result["count"] == len(expected)
        assert result["more"] == (len(every) > limit)
        assert (result["query"], result["threshold"], result["limit"]) == (query, threshold, limit)


def test_batch_equals_the_library(client, reference):
    r = client.post("/api/batch_search", json={"smiles": QUERIES, "threshold": 0.4, "limit": 4,
                                               "with_smiles": True})
    assert r.status_code == 200, r.text
    result = r.json()
    BatchResult.parse_obj(result)
    assert [e["query"] for e in result["results"]] == QUERIES
    for entry, query in zip(result["results"], QUERIES):
        assert _hits(entry) == reference.search(query, 0.4, 4, with_smiles=True)
        assert entry["more"] == (len(reference.search(query, 0.4, None)) > 4)


def test_without_a_limit_the_default_one(client, molecules):
    """The JSON API's searches default to the limit of the library and the command line."""
    from kelbrac._defaults import DEFAULT_SEARCH_LIMIT

    assert len(molecules) > DEFAULT_SEARCH_LIMIT
    answers = [client.get("/api/search", params={"smiles": QUERIES[0], "threshold": 0.0}).json(),
               client.get("/api/search_by_id", params={"id": molecules[0][1], "threshold": 0.0}).json()]
    batch = client.post("/api/batch_search", json={"smiles": QUERIES[:2], "threshold": 0.0}).json()
    answers += [dict(entry, limit=batch["limit"]) for entry in batch["results"]]
    for result in answers:
        assert (result["limit"], result["count"], result["more"]) == (DEFAULT_SEARCH_LIMIT, DEFAULT_SEARCH_LIMIT, True)


def test_csv_holds_the_same_hits(client, reference):
    r = client.get("/api/search.csv", params={"smiles": QUERIES[0], "threshold": 0.3, "limit": 5})
    assert r.status_code == 200 and r.headers["content-type"].startswith("text/csv")
    assert "attachment" in r.headers["content-disposition"]
    lines = r.text.splitlines()
    assert lines[0] == "query,rank,id,score,smiles"
    expected = reference.search(QUERIES[0], 0.3, 5, with_smiles=True)
    assert lines[1:] == [f"{QUERIES[0]},{n},{i},{s:.6f},{smi}" for n, (i, s, smi) in enumerate(expected, 1)]


def test_molecule_info_and_depiction(client, molecules):
    smiles, mol_id = molecules[-1]
    r = client.get("/api/molecules/" + urllib.parse.quote(mol_id))
    assert r.status_code == 200 and r.json() == {"id": mol_id, "smiles": smiles}
    Molecule.parse_obj(r.json())
    info = client.get("/api/info").json()
    Info.parse_obj(info)
    assert info["molecules"] == len(molecules) and info["name"] in ("molecules.h5", "molecules-sharded")
    assert info["fp_bits"] == 1024 and info["mode"] == "memory"
    assert info["limits"] == LIMITS.as_dict()
    assert "path" not in info  # the service does not say where its file lives
    r = client.get("/api/depict", params={"smiles": smiles})
    assert r.status_code == 200 and r.headers["content-type"] == "image/svg+xml"
    assert r.text.lstrip().startswith("<?xml") and "<svg" in r.text and "<path" in r.text


def test_page_docs_and_openapi(client):
    page = client.get("/")
    assert page.status_code == 200 and "text/html" in page.headers["content-type"]
    assert "default-src 'self'" in page.headers["content-security-policy"]
    for asset in ("/static/app.js", "/static/style.css"):
        assert asset in page.text
        assert client.get(asset).status_code == 200
    assert "http://" not in page.text and "https://" not in page.text
    schema = client.get("/openapi.json").json()
    assert {"/api/search", "/api/search.csv", "/api/batch_search", "/api/info",
            "/api/molecules/{mol_id}", "/api/depict"} <= set(schema["paths"])
    assert client.get("/docs").status_code == 200


TOO_LONG = "C" * (LIMITS.max_smiles_chars + 1)
ERROR_CASES = [
    # (method, url, JSON body, status, message)
    ("GET", "/api/search?smiles=C1CC", None, 422, "cannot parse SMILES 'C1CC'"),
    ("GET", "/api/search?smiles=%20", None, 422, "smiles is empty"),
    ("GET", "/api/search", None, 422, "smiles: field required"),
    ("GET", f"/api/search?smiles={TOO_LONG}", None, 422,
     f"smiles has {len(TOO_LONG)} characters, at most {LIMITS.max_smiles_chars} are accepted"),
    ("GET", "/api/search?smiles=0101", None, 422,
     "bit-string query has 4 bits, the database's fingerprints have 1024"),
    ("GET", "/api/search?smiles=CCO&threshold=1.5", None, 422, "threshold must be between 0 and 1, got 1.5"),
    ("GET", "/api/search?smiles=CCO&threshold=-0.1", None, 422, "threshold must be between 0 and 1, got -0.1"),
    ("GET", "/api/search?smiles=CCO&threshold=nan", None, 422, "threshold must be between 0 and 1, got nan"),
    ("GET", "/api/search?smiles=CCO&threshold=high", None, 422, "threshold: value is not a valid float"),
    ("GET", "/api/search?smiles=CCO&limit=0", None, 422, "limit must be at least 1, got 0"),
    ("GET", "/api/search?smiles=CCO&limit=1001", None, 422,
     "limit 1001 is too large: at most 1000 hits per query"),
    ("GET", "/api/search?smiles=CCO&limit=2.5", None, 422, "limit: value is not a valid integer"),
    ("GET", "/api/search.csv?smiles=C1CC", None, 422, "cannot parse SMILES 'C1CC'"),
    ("GET", "/api/molecules/NOPE", None, 404, "unknown molecule id 'NOPE'"),
    ("GET", "/api/molecules/" + "x" * 300, None, 404, "unknown molecule id '" + "x" * 255 + "'"),
    ("GET", "/api/molecules/../../etc/passwd", None, 404, "Not Found"),
    ("GET", "/static/../../../../etc/passwd", None, 404, "Not Found"),
    ("GET", "/api/depict?smiles=C1CC", None, 422, "cannot parse SMILES 'C1CC'"),
    ("GET", "/api/depict?smiles=" + "C" * 201, None, 422,
     "the molecule has 201 atoms; depictions are drawn for at most 200"),
    ("GET", "/api/nothing", None, 404, "Not Found"),
    ("POST", "/api/search?smiles=CCO", {}, 405, "Method Not Allowed"),
    ("POST", "/api/batch_search", {"smiles": []}, 422, "smiles: the batch is empty"),
    ("POST", "/api/batch_search", {"smiles": ["CCO"] * 1001}, 422,
     "the batch has 1001 queries, at most 1000 are accepted"),
    ("POST", "/api/batch_search", {"smiles": ["CCO", "c1ccccc1", "C1CC"]}, 422,
     "query #2: cannot parse SMILES 'C1CC'"),
    ("POST", "/api/batch_search", {"smiles": ["CCO", TOO_LONG]}, 422,
     f"query #1 has {len(TOO_LONG)} characters, at most {LIMITS.max_smiles_chars} are accepted"),
    ("POST", "/api/batch_search", {"smiles": ["CCO", "\ud800"]}, 422, "query #1 is not valid Unicode text"),
    ("POST", "/api/batch_search", {"smiles": "CCO"}, 422, "smiles: value is not a valid list"),
    ("POST", "/api/batch_search", {"smiles": ["CCO"], "limit": 5000}, 422,
     "limit 5000 is too large: at most 1000 hits per query"),
    ("POST", "/api/batch_search", {"smiles": ["CCO"], "threshold": 7}, 422,
     "threshold must be between 0 and 1, got 7.0"),
    ("POST", "/api/batch_search", "{not json", 422,
     "the request body is not valid JSON (Expecting property name enclosed in double quotes: "
     "line 1 column 2 (char 1))"),
    ("POST", "/api/batch_search", {"smiles": ["C" * 100] * 42000}, 413,
     f"request body too large: at most {LIMITS.max_body_bytes} bytes are accepted"),
]


@pytest.mark.parametrize("method,url,body,status,message", ERROR_CASES,
                         ids=[f"{c[0]} {c[1][:50]} {c[3]}" for c in ERROR_CASES])
def test_errors_say_what_was_wrong(client, method, url, body, status, message):
    if isinstance(body, str):
        r = client.request(method, url, content=body, headers={"content-type": "application/json"})
    elif body is not None:
        # ensure_ascii keeps a lone surrogate as its \\ud800 escape, as a client would send it.
        r = client.request(method, url, content=json.dumps(body),
                           headers={"content-type": "application/json"})
    else:
        r = client.request(method, url)
    assert (r.status_code, r.json()) == (status, {"detail": message})


ODD_TEXTS = ["", " ", "[", ")", "C" * 1000, "c1" * 400, "[Xx]", "C\x00C", "☃", "%", "C1CC1" * 150,
             "[C@@H](" * 100, "0" * 1024, "1" * 1024, "\\", "'\"<script>", "C.C.C.C", "*", "[2H]"]


@pytest.mark.parametrize("text", ODD_TEXTS, ids=range(len(ODD_TEXTS)))
def test_no_input_makes_a_server_error(client, text):
    urls = ["/api/search", "/api/search.csv", "/api/depict"]
    for url in urls:
        r = client.get(url, params={"smiles": text})
        assert r.status_code in (200, 422), (url, r.status_code, r.text)
    r = client.post("/api/batch_search", json={"smiles": [text, "CCO"]})
    assert r.status_code in (200, 422), r.text
    r = client.get("/api/molecules/" + urllib.parse.quote(text, safe=""))
    assert r.status_code in (200, 404), r.text
    assert "detail" in r.json() or r.status_code == 200


def test_a_closed_database_is_unavailable(service_db):
    engine = open_engine(service_db)
    client = TestClient(create_app(engine), base_url="http://localhost", raise_server_exceptions=False)
    engine.close()
    r = client.get("/api/search", params={"smiles": "CCO"})
    assert r.status_code == 503 and r.json()["detail"].startswith("the database cannot be searched: ")


def test_served_over_http_concurrently_and_read_only(served, service_db, reference):
    """The real server (uvicorn, child process): concurrent clients get exact answers; the file
    is never written."""
    digest = hashlib.sha256(service_db.read_bytes()).hexdigest()
    failures = []

    def client_thread(n):
        for k in range(8):
            query = QUERIES[(n + k) % len(QUERIES)]
            url = served + "/api/search?" + urllib.parse.urlencode(
                {"smiles": query, "threshold": 0.3, "limit": 7, "with_smiles": "true"})
            with urllib.request.urlopen(url, timeout=60) as r:
                got = _hits(json.load(r))
            if got != reference.search(query, 0.3, 7, with_smiles=True):
                failures.append((query, got))

    threads = [threading.Thread(target=client_thread, args=(n,)) for n in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=300)
    assert not any(t.is_alive() for t in threads) and not failures
    assert hashlib.sha256(service_db.read_bytes()).hexdigest() == digest


def test_serve_command_errors(tmp_path, capfd):
    assert main(["serve", str(tmp_path / "missing.h5")]) == 1
    assert "not found" in capfd.readouterr().err
    for argv in (["serve", "db.h5", "--port", "0"], ["serve", "db.h5", "--port", "65536"],
                 ["serve", "db.h5", "--port", "http"], ["serve", "db.h5", "--mode", "cloud"], ["serve"]):
        with pytest.raises(SystemExit) as exc:
            main(argv)
        assert exc.value.code == 2
    with pytest.raises(SystemExit) as exc:
        main(["serve", "--help"])
    assert exc.value.code == 0 and "127.0.0.1" in capfd.readouterr().out


def test_page_files_are_package_data():
    """pip installs the page with the package: every file of static/ is listed in pyproject.toml."""
    root = Path(__file__).resolve().parents[3]
    config = tomllib.loads((root / "pyproject.toml").read_text())["tool"]["setuptools"]
    assert "kelbrac.service.static" in config["packages"]
    patterns = config["package-data"]["kelbrac.service.static"]
    files = [p.name for p in STATIC.iterdir() if p.is_file()]
    assert {"index.html", "app.js", "style.css"} <= set(files)
    assert all(any(fnmatch.fnmatch(f, p) for p in patterns) for f in files), (files, patterns)


# (query parameters of /api/search, the library call giving the same hits)
METRIC_CASES = [
    ({"k": 5}, lambda e, q: e.top_k(q, 5)),
    ({"k": 3, "threshold": 0.5}, lambda e, q: e.top_k(q, 3, 0.5)),
    ({"metric": "dice", "threshold": 0.4, "limit": 7}, lambda e, q: e.search(q, 0.4, 7, metric="dice")),
    ({"metric": "cosine", "k": 4}, lambda e, q: e.top_k(q, 4, metric="cosine")),
    ({"metric": "tversky", "alpha": 1, "beta": 0, "threshold": 0.6, "limit": 50},
     lambda e, q: e.search(q, 0.6, 50, metric="tversky", alpha=1.0, beta=0.0)),
]


@pytest.mark.parametrize("params, expected", METRIC_CASES, ids=lambda x: str(x) if isinstance(x, dict) else "")
def test_k_nearest_and_metrics_equal_the_library(client, reference, params, expected):
    for query in QUERIES:
        r = client.get("/api/search", params=dict(params, smiles=query))
        assert r.status_code == 200, r.text
        result = r.json()
        SearchResult.parse_obj(result)
        assert _hits(result) == expected(reference, query)
        assert result["threshold"] == params.get("threshold", 0.0 if "k" in params else result["threshold"])
    batch = client.post("/api/batch_search", json=dict(params, smiles=QUERIES))
    assert batch.status_code == 200, batch.text
    assert [_hits(e) for e in batch.json()["results"]] == [expected(reference, q) for q in QUERIES]
    csv_text = client.get("/api/search.csv", params=dict(params, smiles=QUERIES[0])).text
    assert [line.split(",")[2] for line in csv_text.splitlines()[1:]] == [h[0] for h in expected(reference, QUERIES[0])]


def test_search_by_id_and_count(client, reference, molecules):
    mol_id = molecules[3][1]
    r = client.get("/api/search_by_id", params={"id": mol_id, "k": 4, "metric": "dice"})
    assert r.status_code == 200, r.text
    bits = reference.stored_fingerprint(mol_id)
    assert _hits(r.json()) == reference.top_k(bits, 4, metric="dice") and r.json()["query"] == mol_id
    r = client.get("/api/search_by_id", params={"id": mol_id, "threshold": 0.3})
    assert _hits(r.json()) == reference.search(bits, 0.3, 10)
    csv_text = client.get("/api/search.csv", params={"id": mol_id, "threshold": 0.3}).text
    assert [line.split(",")[:3] for line in csv_text.splitlines()[1:]] == [
        [mol_id, str(n), i] for n, (i, _) in enumerate(reference.search(bits, 0.3, 10), 1)]
    for query in QUERIES:
        r = client.get("/api/count", params={"smiles": query, "threshold": 0.3, "metric": "cosine"})
        assert r.status_code == 200, r.text
        assert r.json()["count"] == len(reference.search(query, 0.3, None, metric="cosine"))


@pytest.mark.parametrize("url, status, message", [
    ("/api/search?smiles=CCO&k=0", 422, "k must be between 1 and 1000, got 0"),
    ("/api/search?smiles=CCO&k=1001", 422, "k must be between 1 and 1000, got 1001"),
    ("/api/search?smiles=CCO&metric=jaccard", 422, "metric must be one of tanimoto, dice, cosine, tversky; got 'jaccard'"),
    ("/api/search?smiles=CCO&metric=tversky&alpha=1", 422, "the Tversky metric needs both weights, alpha and beta"),
    ("/api/search?smiles=CCO&metric=dice&beta=1", 422, "alpha and beta are the weights of the Tversky metric, not of dice"),
    ("/api/search?smiles=CCO&metric=tversky&alpha=-1&beta=0", 422, "Tversky weight alpha must be a number >= 0, got -1.0"),
    ("/api/search_by_id?id=NOPE", 404, "unknown molecule id 'NOPE'"),
    ("/api/search_by_id?id=", 404, "unknown molecule id ''"),
    ("/api/search_by_id", 422, "id: field required"),
    ("/api/search.csv?id=NOPE", 404, "unknown molecule id 'NOPE'"),
    ("/api/search.csv", 422, "give either smiles or id"),
    ("/api/search.csv?smiles=CCO&id=x", 422, "give either smiles or id"),
    ("/api/count?smiles=C1CC", 422, "cannot parse SMILES 'C1CC'"),
    ("/api/count?smiles=CCO&threshold=2", 422, "threshold must be between 0 and 1, got 2.0"),
])
def test_k_metric_and_id_errors(client, url, status, message):
    r = client.get(url)
    assert (r.status_code, r.json()) == (status, {"detail": message})
