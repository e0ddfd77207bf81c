"""What the service refuses and how its work ends: host names it does not serve, bodies that
are not JSON, requests over the work caps or the time cap, clients that go away, and
SIGTERM/SIGINT while requests are open."""

import http.client
import signal
import socket
import subprocess
import sys
import threading
import time

import pytest

pytest.importorskip("fastapi", reason="the service needs FastAPI (Debian: python3-fastapi)")
pytest.importorskip("httpx", reason="FastAPI's test client needs httpx (Debian: python3-httpx)")

from fastapi.testclient import TestClient  # noqa: E402

from conftest import _free_port, _wait_ready, child_env  # noqa: E402
from kelbrac.service.app import create_app  # noqa: E402
from kelbrac.service.checks import ServiceLimits  # noqa: E402
from kelbrac.service.engine import open_engine  # noqa: E402
from kelbrac.service.request_guard import served_hosts  # noqa: E402


@pytest.fixture(scope="module")
def engine(service_db):
    eng = open_engine(service_db)
    yield eng
    eng.close()


def _client(engine, **kwargs):
    return TestClient(create_app(engine, **kwargs), base_url="http://127.0.0.1:8000",
                      raise_server_exceptions=False)


HOSTS = [  # (Host header, served by a service on 127.0.0.1 with --allowed-host kelbrac.lab)
    ("127.0.0.1:8000", True), ("localhost", True), ("LOCALHOST:8000", True), ("[::1]:8000", True),
    ("kelbrac.lab", True), ("kelbrac.lab:8000", True), ("rebound.example:8000", False),
    ("127.0.0.1.rebound.example", False), ("", False), ("evil\x1b[2J", False),
]


@pytest.mark.parametrize("host,served", HOSTS)
def test_only_the_served_host_names_are_answered(engine, host, served):
    client = _client(engine, hosts=served_hosts("127.0.0.1", ["kelbrac.lab"]))
    r = client.get("/api/info", headers={"host": host})
    if served:
        assert r.status_code == 200
    else:
        assert r.status_code == 400
        assert "is not served here" in r.json()["detail"] and "\x1b" not in r.json()["detail"]


def test_the_listening_address_is_served(engine):
    client = _client(engine, hosts=served_hosts("192.0.2.7"))
    assert client.get("/api/info", headers={"host": "192.0.2.7:8000"}).status_code == 200
    wildcard = _client(engine, hosts=served_hosts("0.0.0.0"))
    assert wildcard.get("/api/info", headers={"host": "0.0.0.0"}).status_code == 400


@pytest.mark.parametrize("content_type,status", [
    ("application/json", 200), ("application/json; charset=utf-8", 200),
    ("text/plain", 415), ("application/x-www-form-urlencoded", 415), ("multipart/form-data", 415),
    (None, 415),
])
def test_only_json_bodies_are_accepted(engine, content_type, status):
    headers = {"content-type": content_type} if content_type else {}
    r = _client(engine).post("/api/batch_search", content=b'{"smiles": ["CCO"]}', headers=headers)
    assert r.status_code == status, r.text
    if status == 415:
        assert r.json() == {"detail": "request bodies must be JSON, sent with "
                                      "Content-Type: application/json"}


@pytest.mark.parametrize("request_args,message", [
    (("post", "/api/batch_search", {"json": {"smiles": ["CCO"] * 200, "limit": 1000}}),
     "the request asks for up to 200 x 1000 = 200000 hits, at most 100000 are answered"),
    (("post", "/api/batch_search", {"json": {"smiles": ["CCO"] * 11, "limit": 1000,
                                             "with_smiles": True}}),
     "the request asks for the SMILES of up to 11 x 1000 = 11000 hits, at most 10000"),
])
def test_work_over_the_caps_is_refused_before_it_starts(engine, request_args, message):
    method, url, kwargs = request_args
    r = getattr(_client(engine), method)(url, **kwargs)
    assert r.status_code == 422 and r.json()["detail"].startswith(message)


def test_the_time_cap_and_a_stopping_service_end_the_work(engine):
    capped = _client(engine, limits=ServiceLimits(max_request_seconds=0))
    for r in (capped.post("/api/batch_search", json={"smiles": ["CCO"]}),
              capped.get("/api/search", params={"smiles": "CCO"})):
        assert r.status_code == 503 and "passed its time cap of 0 s" in r.json()["detail"]
    stopping = threading.Event()
    stopping.set()
    r = _client(engine, stopping=stopping).post("/api/batch_search", json={"smiles": ["CCO"]})
    assert (r.status_code, r.json()) == (503, {"detail": "the service is stopping"})


def test_a_batch_is_numbered_across_its_steps(engine):
    queries = ["CCO"] * 20 + ["C1CC"]
    r = _client(engine).post("/api/batch_search", json={"smiles": queries})
    assert r.json() == {"detail": "query #20: cannot parse SMILES 'C1CC'"}


class SlowEngine:
    """An engine whose every batch step takes a while: the work of a long request."""

    def __init__(self):
        self.steps = 0

    def search(self, query, threshold, limit, **metric):
        return self.batch_search([query], threshold, limit)[0]

    def batch_search(self, queries, threshold, limit, **metric):
        self.steps += 1
        time.sleep(0.05)
        return [[] for _ in queries]

    def get_smiles(self, mol_id):
        return ""

    def info(self):
        return {"name": "slow", "mode": "memory", "molecules": 0}


def test_the_work_stops_when_the_client_goes_away():
    import uvicorn

    slow = SlowEngine()
    port = _free_port()
    server = uvicorn.Server(uvicorn.Config(create_app(slow), host="127.0.0.1", port=port,
                                           log_level="warning"))
    thread = threading.Thread(target=server.run, daemon=True)
    thread.start()
    try:
        deadline = time.monotonic() + 30
        while not server.started and time.monotonic() < deadline:
            time.sleep(0.05)
        body = b'{"smiles": [' + b",".join([b'"CCO"'] * 1000) + b"]}"  # 63 steps, >3 s of work
        with socket.create_connection(("127.0.0.1", port)) as s:
            s.sendall(b"POST /api/batch_search HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                      b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(body)
                      + body)
            time.sleep(0.5)
        time.sleep(1.0)
        steps = slow.steps
        time.sleep(0.5)
        assert 1 <= steps < 30 and slow.steps == steps  # stopped, long before the 63rd step
    finally:
        server.should_exit = True
        thread.join(timeout=10)


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_a_signal_stops_the_service_within_a_second(service_db, tmp_path, sig):
    port = _free_port()
    log = tmp_path / "serve.log"
    with open(log, "w") as out:
        proc = subprocess.Popen([sys.executable, "-m", "kelbrac", "serve", str(service_db),
                                 "--port", str(port), "-q"], env=child_env(), stdout=out,
                                stderr=subprocess.STDOUT)
    try:
        assert _wait_ready(proc, f"http://127.0.0.1:{port}/api/info", seconds=120), log.read_text()
        # An idle keep-alive connection and a request that never completes its headers:
        # neither may hold the service up.
        idle = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        idle.request("GET", "/api/info")
        idle.getresponse().read()
        stalled = socket.create_connection(("127.0.0.1", port))
        stalled.sendall(b"POST /api/batch_search HTTP/1.1\r\nHost: 127.0.0.1\r\n")
        time.sleep(0.2)
        start = time.monotonic()
        proc.send_signal(sig)
        proc.wait(timeout=10)
        took = time.monotonic() - start
        assert took < 1.0 + 0.5, (took, log.read_text())  # a second, and the interpreter's end
        stalled.close()
        idle.close()
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def test_a_clients_control_characters_never_reach_the_operators_terminal(service_db, tmp_path):
    port = _free_port()
    log = tmp_path / "serve.log"
    with open(log, "w") as out:
        proc = subprocess.Popen([sys.executable, "-m", "kelbrac", "serve", str(service_db),
                                 "--port", str(port)], env=child_env(), stdout=out,
                                stderr=subprocess.STDOUT)
    try:
        base = f"http://127.0.0.1:{port}"
        assert _wait_ready(proc, base + "/api/info", seconds=120), log.read_text()
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        for path in ("/api/search?smiles=%1B%5B2J%0DC", "/api/depict?smiles=C%1B%5D0%3Bx%07",
                     "/%1B%5B31mnothing%0D", "/api/search.csv?smiles=%C2%9B2J"):
            conn.request("GET", path)
            conn.getresponse().read()
        conn.close()
    finally:
        proc.terminate()
        proc.wait(timeout=30)
    text = log.read_text(encoding="utf-8", errors="replace")
    assert "GET /api/search?smiles=" in text  # the requests were logged ...
    assert not any(c in text for c in "\x1b\r\x07\x9b"), text  # ... with their controls escaped
