"""A running ``kelbrac serve`` keeps answering while another process updates its database: no
failed request, every answer that of the old or the new state, the new molecules found once
the update has returned."""

import json
import subprocess
import sys
import threading
import time
import urllib.parse
import urllib.request

import pytest

pytest.importorskip("fastapi", reason="the service needs FastAPI (Debian: python3-fastapi)")

import kelbrac  # noqa: E402
from conftest import MOLECULES, _free_port, _stop, _wait_ready, child_env  # noqa: E402

OLD, NEW = MOLECULES[:30], MOLECULES[30:]
QUERIES = [s for s, _ in MOLECULES[::3]] + [s for s, _ in NEW]
THRESHOLD, LIMIT = 0.3, 100


def answers(path):
    with kelbrac.FPSearchEngine(path) as engine:
        return {q: sorted((h[0], round(h[1], 5)) for h in engine.search(q, THRESHOLD, LIMIT)) for q in QUERIES}


def ask(base, query):
    url = f"{base}/api/search?" + urllib.parse.urlencode({"smiles": query, "threshold": THRESHOLD, "limit": LIMIT})
    with urllib.request.urlopen(url, timeout=60) as r:
        assert r.status == 200
        return sorted((h["id"], round(h["score"], 5)) for h in json.load(r)["hits"])


def test_updating_a_served_database(tmp_path):
    old_source = tmp_path / "old.smi"
    old_source.write_text("".join(f"{s}\t{i}\n" for s, i in OLD))
    new_source = tmp_path / "new.smi"
    new_source.write_text("".join(f"{s}\t{i}\n" for s, i in NEW))
    db = tmp_path / "served.h5"
    kelbrac.build_database(old_source, db, progress=False)
    before = answers(db)

    port = _free_port()
    log = tmp_path / "serve.log"
    with open(log, "w") as out:
        server = subprocess.Popen([sys.executable, "-m", "kelbrac", "serve", str(db), "--port", str(port), "-q"],
                                  env=child_env(), stdout=out, stderr=subprocess.STDOUT)
    base = f"http://127.0.0.1:{port}"
    try:
        assert _wait_ready(server, base + "/api/info", seconds=120), log.read_text()
        seen, errors = [], []
        stop = threading.Event()
        updated_at = []

        def client(k):
            i = k
            while not stop.is_set():
                q = QUERIES[i % len(QUERIES)]
                i += 1
                started = time.monotonic()
                try:
                    seen.append((started, q, ask(base, q)))
                except Exception as e:  # every failed request counts
                    errors.append(repr(e))
                time.sleep(0.01)  # a steady, bounded load

        clients = [threading.Thread(target=client, args=(k,)) for k in range(4)]
        for c in clients:
            c.start()
        time.sleep(1.0)
        kelbrac.update_database(db, new_source, progress=False, workers=1)
        updated_at.append(time.monotonic())
        time.sleep(2.0)
        stop.set()
        for c in clients:
            c.join(timeout=120)
        after = answers(db)
        assert not errors, errors[:5]
        assert any(after[q] != before[q] for q in QUERIES)
        late = 0
        for started, q, got in seen:
            assert got in (before[q], after[q]), q
            if started > updated_at[0]:
                assert got == after[q], q  # the new molecules are found once the update returned
                late += 1
        assert late > 0 and len(seen) > late
    finally:
        _stop(server)
