"""Shared helpers of the Python benchmark scripts: paths, the fingerprint cache, fresh worker
subprocesses (so that every peak RSS is that of one measurement), queries, result parts."""
import argparse
import json
import os
import resource
import shutil
import statistics
import subprocess
import sys
import time

BENCH = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(BENCH)
BUILD = os.environ.get("KELBRAC_BENCH_BUILD", os.path.join(ROOT, "build", "bench"))
PY = "/usr/bin/python3"
DEFAULT_WORK = os.path.join(BENCH, "work")
DEFAULT_RESULTS = os.path.join(BENCH, "results")
QUERY_SEED = 20240611
NBITS = 1024

sys.path.insert(0, BENCH)


def import_kelbrac():
    if BUILD not in sys.path:
        sys.path.insert(0, BUILD)
    import kelbracLib  # noqa: E402

    return kelbracLib


# ---------------------------------------------------------------------------
# Memory and time
# ---------------------------------------------------------------------------

def _status_mb(key):
    with open("/proc/self/status") as fh:
        for line in fh:
            if line.startswith(key):
                return int(line.split()[1]) / 1024.0
    return 0.0


def peak_rss_mb():
    """Peak resident set size of this process so far, in MiB.

    This is VmHWM of /proc/self/status, the high-water mark of this program's own memory.
    getrusage's ru_maxrss would be the same number but for one Linux detail: it survives
    exec, so a worker started by a parent holding 1 GB of fingerprints would report at least
    that parent's RSS at the time of the fork. Both are recorded (see ru_maxrss_mb)."""
    return _status_mb("VmHWM:")


def ru_maxrss_mb():
    """resource.getrusage(RUSAGE_SELF).ru_maxrss in MiB (includes the pre-exec image, see above)."""
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def rss_mb():
    """Current resident set size (VmRSS) in MiB."""
    return _status_mb("VmRSS:")


def now():
    return time.perf_counter()


def summary_ms(seconds):
    """Median, mean, p90, min and max of a list of durations in seconds, in milliseconds."""
    ms = sorted(s * 1000.0 for s in seconds)
    if not ms:
        return {}
    return {"median_ms": statistics.median(ms), "mean_ms": statistics.fmean(ms),
            "p90_ms": ms[min(len(ms) - 1, int(round(0.9 * (len(ms) - 1))))], "min_ms": ms[0], "max_ms": ms[-1]}


def deep_size_of_batch(batch):
    """sys.getsizeof of the list, its tuples and their strings (bytes)."""
    total = sys.getsizeof(batch)
    for t in batch:
        total += sys.getsizeof(t)
        for x in t:
            total += sys.getsizeof(x)
    return total


# ---------------------------------------------------------------------------
# Fingerprints
# ---------------------------------------------------------------------------

def load_cache(n, cache_dir=None):
    import make_fingerprints

    return make_fingerprints.load(n, cache_dir or make_fingerprints.DEFAULT_CACHE)


def query_indices(n, k, seed=QUERY_SEED):
    """k distinct molecule indices in [0, n), fixed seed (the same queries in every stage)."""
    import numpy as np

    rng = np.random.default_rng(seed)
    return np.sort(rng.choice(n, size=min(k, n), replace=False))


def write_bit_strings(path, bits):
    with open(path, "w") as fh:
        for b in bits:
            fh.write(b)
            fh.write("\n")


def read_bit_strings(path):
    with open(path) as fh:
        return [line.rstrip("\n") for line in fh if line.strip()]


# ---------------------------------------------------------------------------
# Subprocesses
# ---------------------------------------------------------------------------

def env_with_module(module_dir=None):
    """The environment of a worker: the native module of `module_dir` (default: this build) first."""
    env = dict(os.environ)
    first = os.path.abspath(module_dir) if module_dir else BUILD
    env["PYTHONPATH"] = first + (":" + env["PYTHONPATH"] if env.get("PYTHONPATH") else "")
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    return env


def run_worker(script, kind, params, log=None, timeout=None, module_dir=None, env=None):
    """Runs `script --worker kind params-json` in a fresh interpreter and returns its JSON result.

    The worker's own output (the library prints progress lines) goes to `log` (a file path)
    or is passed through. `module_dir` names the build whose native module the worker imports
    (benchmarks comparing two builds); by default this repository's build. `env`, when given,
    is the worker's whole environment instead."""
    import tempfile

    fd, result_path = tempfile.mkstemp(prefix="kelbrac_bench_", suffix=".json")
    os.close(fd)
    params = dict(params, result=result_path)
    cmd = [PY, os.path.join(BENCH, script), "--worker", kind, json.dumps(params)]
    env = env or env_with_module(module_dir)
    try:
        if log:
            with open(log, "a") as fh:
                fh.write("\n$ %s --worker %s %s\n" % (script, kind, json.dumps(params)))
                fh.flush()
                rc = subprocess.run(cmd, stdout=fh, stderr=subprocess.STDOUT, env=env,
                                    timeout=timeout).returncode
        else:
            rc = subprocess.run(cmd, env=env, timeout=timeout).returncode
        if rc != 0:
            raise RuntimeError("worker %s %s failed with exit code %d%s" % (script, kind, rc,
                                                                           " (see %s)" % log if log else ""))
        with open(result_path) as fh:
            return json.load(fh)
    finally:
        os.unlink(result_path)


def worker_entry(handlers):
    """In a stage script: if called as a worker, run the handler, write its result and exit."""
    if len(sys.argv) >= 4 and sys.argv[1] == "--worker":
        kind, params = sys.argv[2], json.loads(sys.argv[3])
        res = handlers[kind](params)
        res.setdefault("peak_rss_mb", peak_rss_mb())
        res["ru_maxrss_mb"] = ru_maxrss_mb()
        with open(params["result"], "w") as fh:
            json.dump(res, fh, indent=1)
        sys.exit(0)


def run_binary(name, args, log=None, timeout=None):
    """Runs a C++ benchmark program of the build directory and parses its JSON output."""
    exe = os.path.join(BUILD, name)
    if not os.path.exists(exe):
        raise FileNotFoundError("%s not built (cmake --build %s)" % (exe, BUILD))
    p = subprocess.run([exe] + [str(a) for a in args], capture_output=True, text=True, timeout=timeout)
    if log:
        with open(log, "a") as fh:
            fh.write("\n$ %s %s\n%s\n" % (name, " ".join(map(str, args)), p.stderr))
    if p.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (name, p.returncode, p.stderr[-2000:]))
    # The library may print progress lines before the JSON object: parse from the first '{'
    # that starts a line.
    text = p.stdout
    start = text.find("\n{")
    start = 0 if text.startswith("{") else start + 1
    return json.loads(text[start:])


# ---------------------------------------------------------------------------
# Configuration and result parts
# ---------------------------------------------------------------------------

def common_args(description):
    ap = argparse.ArgumentParser(description=description)
    ap.add_argument("--quick", action="store_true", help="small smoke run (100k molecules, fewer configs)")
    ap.add_argument("-n", "--num", type=int, default=None, help="database size (default 1000000, quick 100000)")
    ap.add_argument("--work", default=DEFAULT_WORK, help="scratch directory for database files")
    ap.add_argument("--results", default=DEFAULT_RESULTS, help="directory of results (parts/ inside)")
    ap.add_argument("--cache-dir", default=None, help="fingerprint cache directory (default bench/cache)")
    return ap


def finish_args(a):
    if a.num is None:
        a.num = 100_000 if a.quick else 1_000_000
    a.workdir = os.path.join(a.work, "n%d" % a.num)
    os.makedirs(a.workdir, exist_ok=True)
    os.makedirs(os.path.join(a.results, "parts"), exist_ok=True)
    a.log = os.path.join(a.results, "parts", "bench.log")
    return a


def env_list(name, default):
    """Comma separated list from the environment, or the default list."""
    v = os.environ.get(name, "").strip()
    return [x.strip() for x in v.split(",") if x.strip()] if v else list(default)


def cpu_model():
    """The processor's model name, for reports."""
    try:
        with open("/proc/cpuinfo") as fh:
            for line in fh:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    import platform

    return platform.processor() or platform.machine()


def loadavg():
    try:
        with open("/proc/loadavg") as fh:
            return [float(x) for x in fh.read().split()[:3]]
    except OSError:
        return None


def write_part(a, name, data):
    data = dict(data, stage=name, molecules=a.num, quick=bool(a.quick),
                finished=time.strftime("%Y-%m-%d %H:%M:%S"), loadavg_at_end=loadavg())
    path = os.path.join(a.results, "parts", name + ".json")
    with open(path, "w") as fh:
        json.dump(data, fh, indent=1)
    return path


def read_part(a, name):
    path = os.path.join(a.results, "parts", name + ".json")
    if not os.path.exists(path):
        return None
    with open(path) as fh:
        return json.load(fh)


def paths(a):
    """Database files of one size: the appended file and the clustered copies."""
    return {
        "appended": os.path.join(a.workdir, "appended.h5"),
        "clustered": lambda t: os.path.join(a.workdir, "clustered_%s.h5" % fmt_t(t)),
        "queries": os.path.join(a.workdir, "queries_100.txt"),
    }


def fmt_t(t):
    return ("%.3f" % float(t)).rstrip("0").rstrip(".")


def copy_file(src, dst):
    tmp = dst + ".tmp"
    shutil.copyfile(src, tmp)
    os.replace(tmp, dst)


def file_mb(path):
    return os.path.getsize(path) / 1048576.0 if os.path.exists(path) else None


def log(a, msg):
    line = "[%s] %s" % (time.strftime("%H:%M:%S"), msg)
    print(line, flush=True)
    with open(a.log, "a") as fh:
        fh.write(line + "\n")
