#!/usr/bin/python3
"""Bounded load test of the search service (`kelbrac serve`) on 127.0.0.1.

A database of the first N molecules of the fingerprint cache (default 1,000,000; Morgan radius
2, 1024 bits, with the package's fingerprint parameters, so the service can fingerprint SMILES
queries) is built once into bench/work/service/n<N>.h5 and kept. The service runs in a fresh
interpreter (this script with --serve) with the database in memory; 16 client threads (one
keep-alive connection each) send GET /api/search?smiles=...&threshold=0.7&limit=10 for 20 s after
a 3 s warm-up, once with with_smiles=true (what the web page asks) and once without. The queries
are the SMILES of 1,000 molecules drawn from the database with a fixed seed (so every query finds
at least itself).

Reported: requests per second, median and 99th-percentile latency, errors (non-200 answers and
failed connections), and where the server's CPU time went: RDKit (parsing the SMILES and
fingerprinting it), the search (the native scan), the lookup of the hits' SMILES, and the rest
(the framework: HTTP parsing, routing, JSON, the thread pool). The server counts the first three
with per-thread CPU clocks around the engine's calls; the rest is the process CPU time less them.
Output: bench/results/service.md and service.json.

Usage: bench_service.py [-n N] [--clients 16] [--seconds 20] [--cache-dir DIR] [--results DIR]
The kelbracLib module comes from KELBRAC_BENCH_BUILD (default build/bench), the package from python/.
"""
import argparse
import http.client
import json
import os
import socket
import statistics
import subprocess
import sys
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common as C  # noqa: E402

sys.path.insert(0, os.path.join(C.ROOT, "python"))

THRESHOLD = 0.7
LIMIT = 10
QUERY_COUNT = 1000
WARMUP_S = 3.0


# ---------------------------------------------------------------------------
# The database
# ---------------------------------------------------------------------------

def build_database(path, n, cache_dir):
    """The first n molecules of the cache, appended in batches and clustered (default threshold)."""
    kl = C.import_kelbrac()
    from kelbrac._defaults import DEFAULT_CLUSTER_THRESHOLD
    from kelbrac._native import native_output
    from kelbrac.fingerprints import Fingerprinter

    cache = C.load_cache(n, cache_dir)
    tmp = path + ".building"
    t0 = C.now()
    store = kl.FingerprintStore(tmp, 15, "w", 1024, Fingerprinter("morgan", 1024).to_json(),
                                "first %d molecules of the benchmark fingerprint cache" % n,
                                DEFAULT_CLUSTER_THRESHOLD, "memory", False)
    for start in range(0, cache.n, 100_000):
        store.append_fingerprints(cache.tuples(start, min(cache.n, start + 100_000)))
    appended = C.now() - t0
    with native_output("silent"):
        store.perform_clustering_write()
    store.close()
    os.replace(tmp, path)
    print("bench_service: built %s (%d molecules): append %.0f s, clustering %.0f s"
          % (path, cache.n, appended, C.now() - t0 - appended), flush=True)


def query_smiles(n, cache_dir, k=QUERY_COUNT):
    """SMILES of k molecules of the database (fixed seed), leaving out the few longer than the
    service accepts."""
    from kelbrac.service.checks import ServiceLimits

    cache = C.load_cache(n, cache_dir)
    drawn = (cache.smiles(int(i), int(i) + 1)[0] for i in C.query_indices(cache.n, 2 * k))
    return [s for s in drawn if len(s) <= ServiceLimits().max_smiles_chars][:k]


# ---------------------------------------------------------------------------
# The server (a fresh interpreter: this script with --serve)
# ---------------------------------------------------------------------------

def serve(db, port, mode):
    """The service of the package, with CPU clocks around the engine's RDKit, search and SMILES
    calls, and one extra route (/bench/cpu) that reads them."""
    import uvicorn
    C.import_kelbrac()
    from kelbrac.service.app import create_app
    from kelbrac.search import FPSearchEngine
    from kelbrac.service.engine import ServedDatabase

    spent = {"rdkit": 0.0, "search": 0.0, "smiles": 0.0}
    lock = threading.Lock()

    def timed(part, fn, *args):
        start = time.thread_time()  # this thread's CPU time: the native calls run on it
        try:
            return fn(*args)
        finally:
            with lock:
                spent[part] += time.thread_time() - start

    class TimedFile(FPSearchEngine):
        def query_words(self, query):
            return timed("rdkit", super().query_words, query)

        def _search(self, bits, threshold, limit):
            return timed("search", super()._search, bits, threshold, limit)

        def get_smiles(self, mol_id):
            return timed("smiles", super().get_smiles, mol_id)

        def get_smiles_list(self, mol_ids):
            return timed("smiles", super().get_smiles_list, mol_ids)

    timed_file = TimedFile(db, mode)
    timed_file.preload()
    engine = ServedDatabase(timed_file, mode)
    app = create_app(engine)

    @app.get("/bench/cpu")
    def cpu():
        t = os.times()
        with lock:
            return dict(spent, process=t.user + t.system, wall=time.monotonic(), rss_mb=C.rss_mb())

    uvicorn.run(app, host="127.0.0.1", port=port, log_level="warning", access_log=False)
    engine.close()


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_server(db, mode):
    port = _free_port()
    env = C.env_with_module()
    env["PYTHONPATH"] = os.path.join(C.ROOT, "python") + ":" + env["PYTHONPATH"]
    proc = subprocess.Popen([C.PY, os.path.abspath(__file__), "--serve", str(port), db, mode], env=env)
    deadline = time.monotonic() + 300
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError("the service ended before answering (exit %d)" % proc.returncode)
        try:
            get_json(port, "/bench/cpu")
            return proc, port
        except OSError:
            time.sleep(0.5)
    proc.kill()
    raise RuntimeError("the service did not answer within 300 s")


def get_json(port, path):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    try:
        conn.request("GET", path)
        r = conn.getresponse()
        return json.loads(r.read())
    finally:
        conn.close()


# ---------------------------------------------------------------------------
# The clients
# ---------------------------------------------------------------------------

def search_path(smiles, with_smiles):
    return "/api/search?" + urllib.parse.urlencode(
        {"smiles": smiles, "threshold": THRESHOLD, "limit": LIMIT, "with_smiles": str(with_smiles).lower()})


def load(port, paths, clients, seconds):
    """clients threads, each with one keep-alive connection, sending requests in a loop for
    WARMUP_S + seconds; latencies and errors of the requests that end in the last `seconds`."""
    start = time.monotonic()
    window = (start + WARMUP_S, start + WARMUP_S + seconds)
    latencies, errors = [], []
    marks = {}

    def client(n):
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        mine, bad, k = [], 0, n
        while True:
            t0 = time.monotonic()
            if t0 >= window[1]:
                break
            try:
                conn.request("GET", paths[k % len(paths)])
                r = conn.getresponse()
                r.read()
                ok = r.status == 200
            except (OSError, http.client.HTTPException):
                ok = False
                conn.close()
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
            t1 = time.monotonic()
            if window[0] <= t1 < window[1]:
                mine.append(t1 - t0)
                bad += not ok
            k += clients
        conn.close()
        with lock:
            latencies.extend(mine)
            errors.append(bad)

    def mark(name, at):
        time.sleep(max(0.0, at - time.monotonic()))
        marks[name] = get_json(port, "/bench/cpu")

    lock = threading.Lock()
    threads = [threading.Thread(target=client, args=(n,)) for n in range(clients)]
    threads += [threading.Thread(target=mark, args=("start", window[0])),
                threading.Thread(target=mark, args=("end", window[1]))]
    cpu0 = os.times()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    cpu1 = os.times()
    return latencies, sum(errors), marks, (cpu1.user + cpu1.system) - (cpu0.user + cpu0.system)


def measure(port, queries, with_smiles, clients, seconds):
    paths = [search_path(q, with_smiles) for q in queries]
    latencies, errors, marks, client_cpu = load(port, paths, clients, seconds)
    a, b = marks["start"], marks["end"]
    wall = b["wall"] - a["wall"]
    cpu = {k: b[k] - a[k] for k in ("rdkit", "search", "smiles", "process")}
    cpu["framework"] = cpu["process"] - cpu["rdkit"] - cpu["search"] - cpu["smiles"]
    ms = sorted(x * 1000.0 for x in latencies)
    return {
        "with_smiles": with_smiles, "clients": clients, "seconds": seconds,
        "requests": len(ms), "errors": errors, "requests_per_s": len(ms) / seconds,
        "median_ms": statistics.median(ms) if ms else None,
        "p99_ms": ms[min(len(ms) - 1, int(0.99 * len(ms)))] if ms else None,
        "max_ms": ms[-1] if ms else None,
        "server_cpu_s": cpu, "server_cpu_cores": cpu["process"] / wall,
        "cpu_share": {k: cpu[k] / cpu["process"] for k in ("rdkit", "search", "smiles", "framework")},
        "server_rss_mb": b["rss_mb"], "client_cpu_s": client_cpu,
    }


# ---------------------------------------------------------------------------
# Report
# ---------------------------------------------------------------------------

def write_report(results, out_dir):
    import report

    os.makedirs(out_dir, exist_ok=True)
    with open(os.path.join(out_dir, "service.json"), "w") as fh:
        json.dump(results, fh, indent=1)
    f = report.f
    m = results["machine"]
    rows = []
    for r in results["runs"]:
        s = r["cpu_share"]
        rows.append(["with SMILES of the hits" if r["with_smiles"] else "ids and scores only",
                     f(r["requests_per_s"]), f(r["median_ms"]), f(r["p99_ms"]), f(r["errors"]),
                     "%.0f%%" % (100 * s["rdkit"]), "%.0f%%" % (100 * s["search"]),
                     "%.0f%%" % (100 * s["smiles"]), "%.0f%%" % (100 * s["framework"]),
                     f(1000 * r["server_cpu_s"]["process"] / max(1, r["requests"])),
                     f(r["server_cpu_cores"]), f(r["client_cpu_s"] / r["seconds"])])
    text = [
        "# Search service under load",
        "",
        "`bench/bench_service.py`: %d client threads (one keep-alive HTTP connection each) on the same "
        "machine send `GET /api/search?smiles=...&threshold=%s&limit=%d` to `kelbrac serve` (FastAPI "
        "%s, uvicorn %s with asyncio and h11, the Debian packages) on 127.0.0.1 for %g s after a %g s "
        "warm-up. Database: %s molecules in memory (Morgan radius 2, 1024 bits, clustering threshold "
        "0.15); queries: the SMILES of %d molecules of the database drawn with a fixed seed."
        % (results["clients"], THRESHOLD, LIMIT, results["fastapi"], results["uvicorn"], results["seconds"],
           WARMUP_S, f(results["molecules"]), QUERY_COUNT),
        "",
        report.table(["request", "requests/s", "median ms", "p99 ms", "errors", "RDKit", "search",
                      "SMILES lookup", "framework", "server CPU ms per request", "server CPU (cores)",
                      "client CPU (cores)"], rows),
        "",
        "Shares are of the server's CPU time during the measured window: RDKit is parsing the query "
        "SMILES and fingerprinting it, search the native scan, SMILES lookup the hits' stored SMILES "
        "(native table reads), framework everything else in the server process (HTTP parsing, "
        "routing, parameter checks, JSON, the thread pool, the event loop). They are measured with "
        "per-thread CPU clocks around the engine calls; the framework share is the process CPU time "
        "less the three. The server CPU time per request depends less on the other work of the "
        "machine than requests per second do.",
        "",
        "Machine: %s, %s cores available, shared with other work (load average %s at the start, %s "
        "at the end); the clients run on the same two cores and take part of them. Server memory "
        "(RSS) with the database loaded: %s MB."
        % (m.get("cpu_model"), m.get("cores_available"), results["loadavg_start"], results["loadavg_end"],
           f(results["runs"][0]["server_rss_mb"])),
        "",
    ]
    with open(os.path.join(out_dir, "service.md"), "w") as fh:
        fh.write("\n".join(text))


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "--serve":
        serve(sys.argv[3], int(sys.argv[2]), sys.argv[4])
        return
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("-n", "--num", type=int, default=1_000_000, help="molecules (default 1000000)")
    ap.add_argument("--clients", type=int, default=16)
    ap.add_argument("--seconds", type=float, default=20.0)
    ap.add_argument("--mode", choices=("memory", "disk"), default="memory")
    ap.add_argument("--cache-dir", default=None, help="fingerprint cache directory (default bench/cache)")
    ap.add_argument("--work", default=os.path.join(C.DEFAULT_WORK, "service"))
    ap.add_argument("--results", default=C.DEFAULT_RESULTS)
    a = ap.parse_args()
    import fastapi
    import report
    import uvicorn

    os.makedirs(a.work, exist_ok=True)
    db = os.path.join(a.work, "n%d.h5" % a.num)
    if not os.path.exists(db):
        build_database(db, a.num, a.cache_dir)
    queries = query_smiles(a.num, a.cache_dir)
    results = {"molecules": a.num, "clients": a.clients, "seconds": a.seconds, "mode": a.mode,
               "threshold": THRESHOLD, "limit": LIMIT, "queries": len(queries),
               "fastapi": fastapi.__version__, "uvicorn": uvicorn.__version__,
               "machine": report.machine(), "loadavg_start": C.loadavg(), "runs": []}
    proc, port = start_server(db, a.mode)
    try:
        for with_smiles in (True, False):
            run = measure(port, queries, with_smiles, a.clients, a.seconds)
            print("bench_service: %s" % json.dumps(run), flush=True)
            results["runs"].append(run)
    finally:
        proc.terminate()
        proc.wait(timeout=60)
    results["loadavg_end"] = C.loadavg()
    write_report(results, a.results)


if __name__ == "__main__":
    main()
