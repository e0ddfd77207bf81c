#!/usr/bin/python3
"""Turns the result parts of a benchmark run (bench/results/parts/*.json) into the report:
bench/results/results.md (tables, with the machine), bench/results/latency.png (median
single-query latency vs similarity threshold) and bench/results/summary.json (the headline
figures, small). Those three are kept in the repository; the parts, the log of the run and
bench/results/results.json (all parts merged) are generated output and git-ignored.

  report.py [--results bench/results] [--machine-only | --machine-end]

--machine-only records the machine and the start of the run (parts/machine.json), and
--machine-end its end (parts/machine_end.json); bench.sh calls them before and after the
stages, so that the report can be rebuilt from the parts later with the same figures.
"""
import argparse
import glob
import json
import os
import platform
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common as C  # noqa: E402

STAGES = ["codec", "popcnt", "codec_popcnt_kernel", "append", "cluster", "search", "update", "cluster_threshold",
          "big_batch"]


def sh(cmd):
    try:
        return subprocess.run(cmd, shell=True, capture_output=True, text=True, timeout=30).stdout.strip()
    except Exception:  # noqa: BLE001
        return ""


def machine():
    info = {"date": time.strftime("%Y-%m-%d %H:%M:%S %Z"), "hostname_hash": None}
    cpu, flags, sockets_cores = None, "", set()
    try:
        with open("/proc/cpuinfo") as fh:
            text = fh.read()
        for line in text.splitlines():
            k, _, v = line.partition(":")
            k, v = k.strip(), v.strip()
            if k == "model name" and cpu is None:
                cpu = v
            elif k == "flags" and not flags:
                flags = v
            elif k in ("cpu family", "model", "stepping"):
                info.setdefault({"cpu family": "cpu_family", "model": "cpu_model_number",
                                 "stepping": "cpu_stepping"}[k], v)
        info["logical_cpus_in_cpuinfo"] = text.count("processor\t:")
    except OSError:
        pass
    info["cpu_model"] = cpu
    info["cores_available"] = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    fl = flags.split()
    info["cpu_flags_of_interest"] = [f for f in ("popcnt", "avx2", "avx512f", "avx512_vpopcntdq") if f in fl]
    try:
        with open("/proc/meminfo") as fh:
            for line in fh:
                if line.startswith("MemTotal:"):
                    info["memory_gib"] = round(int(line.split()[1]) / 1048576.0, 1)
    except OSError:
        pass
    info["kernel"] = platform.release()
    info["python"] = platform.python_version()
    info["compiler"] = sh("c++ --version | head -1")
    info["hdf5_dev_package"] = sh("dpkg-query -W -f='${Version}' libhdf5-dev 2>/dev/null")
    try:
        import rdkit

        info["rdkit"] = rdkit.__version__
    except ImportError:
        info["rdkit"] = None
    info["git_commit"] = sh("git -C %s rev-parse --short HEAD" % C.ROOT)
    info["git_dirty"] = bool(sh("git -C %s status --porcelain -- src CMakeLists.txt" % C.ROOT))
    info["loadavg"] = C.loadavg()
    info["omp_num_threads"] = os.environ.get("OMP_NUM_THREADS")
    return info


def rel(path):
    """A path for the report: relative to the repository when inside it, else its name."""
    if not path:
        return path
    inside = os.path.relpath(os.path.abspath(path), C.ROOT)
    return inside if not inside.startswith("..") else os.path.basename(path)


def load_parts(results):
    parts = {}
    for path in glob.glob(os.path.join(results, "parts", "*.json")):
        name = os.path.basename(path)[:-5]
        try:
            with open(path) as fh:
                parts[name] = json.load(fh)
        except (OSError, ValueError):
            pass
    return parts


# ---------------------------------------------------------------------------
# Formatting
# ---------------------------------------------------------------------------

def f(v, nd=2):
    if v is None:
        return "n/a"
    if isinstance(v, bool):
        return "yes" if v else "no"
    if isinstance(v, int):
        return "{:,}".format(v)
    if abs(v) >= 1000:
        return "{:,.0f}".format(v)
    if abs(v) >= 100:
        return "%.0f" % v
    if abs(v) >= 10:
        return "%.1f" % v
    if abs(v) >= 0.1 or v == 0:
        return ("%." + str(nd) + "f") % v
    return "%.3g" % v


def table(head, rows, align=None):
    align = align or ["---"] + ["---:"] * (len(head) - 1)
    out = ["| " + " | ".join(head) + " |", "| " + " | ".join(align) + " |"]
    for r in rows:
        out.append("| " + " | ".join(str(x) for x in r) + " |")
    return "\n".join(out)


def pick_ct(search):
    cts = [C.fmt_t(x) for x in search.get("cluster_thresholds", [])]
    return "0.15" if "0.15" in cts else (cts[0] if cts else None)


def runs_by(engine_mode):
    return {(r["threshold"], r["limit"]): r for r in engine_mode.get("runs", [])}


# ---------------------------------------------------------------------------
# Sections
# ---------------------------------------------------------------------------

def sec_machine(m, parts):
    start = parts.get("machine", {})
    lines = ["## Machine", ""]
    rows = [
        ("CPU (model name in /proc/cpuinfo)", "%s (family %s, model %s, stepping %s)" % (
            start.get("cpu_model"), start.get("cpu_family"), start.get("cpu_model_number"),
            start.get("cpu_stepping"))),
        ("cores available", start.get("cores_available")),
        ("memory", "%s GiB" % start.get("memory_gib")),
        ("CPU features", ", ".join(start.get("cpu_flags_of_interest", []))),
        ("library popcount kernel", parts.get("codec", {}).get("library_kernel", "n/a")),
        ("kernel / Python / RDKit", "%s / %s / %s" % (start.get("kernel"), start.get("python"), start.get("rdkit"))),
        ("compiler", start.get("compiler")),
        ("HDF5 (libhdf5-dev)", start.get("hdf5_dev_package")),
        ("repository", "%s%s" % (start.get("git_commit"), " (src/ modified)" if start.get("git_dirty") else "")),
        ("run started", start.get("date")),
        ("run finished", m.get("date")),
        ("load average at start / end", "%s / %s" % (start.get("loadavg"), m.get("loadavg"))),
    ]
    lines.append(table(["", ""], [(k, v) for k, v in rows], ["---", "---"]))
    return lines


def sec_fps(parts):
    a = parts.get("append")
    if not a:
        return []
    return ["## Fingerprints", "",
            "RDKit Morgan fingerprints, radius 2, 1024 bits (rdFingerprintGenerator), of the first %s molecules of "
            "the molecule files in the data directory (KELBRAC_BENCH_DATA, default ../shared/data next to the "
            "repository: chembl, zinc, pubchem, misc, in that order), cached by bench/make_fingerprints.py."
            % f(a["molecules"]), ""]


def sec_codec(parts):
    c, p, c2 = parts.get("codec"), parts.get("popcnt"), parts.get("codec_popcnt_kernel")
    if not c:
        return []
    lines = ["## Codec and popcount kernel (bench_codec)", "",
             "Nanoseconds per call, median of %d runs, over %d bit strings of %d characters (%s)."
             % (c["runs"], c["bit_strings"], c["bits_per_string"], rel(c["source"])), ""]
    rows = [("packCompactFP (bit string -> compact fingerprint, string_view)", f(c["packCompactFP_ns"])),
            ("BitStrToCompactFPArray (same, std::string arguments)", f(c["BitStrToCompactFPArray_ns"])),
            ("validateBitString", f(c["validateBitString_ns"])),
            ("getCompactFingerPrintArray (short form, returns a vector)", f(c["getCompactFingerPrintArray_ns"])),
            ("utils::commonBits, 16 words, out of line", f(c["commonBits16_outofline_ns"])),
            ("utils::commonBits, n words (run-time n), out of line", f(c["commonBitsN_outofline_ns"])),
            ("utils::commonBits inlined in the loop", f(c["commonBits_inlined_ns"])),
            ("utils::commonBitsStrided per fingerprint (%s)" % c.get("library_kernel"),
             f(c.get("commonBitsStrided_ns_per_fp")))]
    if c2 and c2.get("commonBitsStrided_ns_per_fp") is not None:
        rows.append(("utils::commonBitsStrided per fingerprint (%s, KELBRAC_DISABLE_AVX512=1)"
                     % c2.get("library_kernel"), f(c2["commonBitsStrided_ns_per_fp"])))
    lines.append(table(["operation", "ns per call"], rows))
    if p:
        lines += ["", "POPCNT check (objdump -d of the built code, bench/check_popcnt.py): **%s**." % p["summary"]]
        objs = p.get("objects", {})
        if objs:
            lines += ["", table(["object (callers of the popcount helpers)", "POPCNT", "VPOPCNTQ", "__popcountdi2 calls"],
                                [(k, v["popcnt"], v["vpopcnt"], v["popcountdi2_calls"]) for k, v in objs.items()])]
            lines += ["", "Objects with 0 POPCNT call the out-of-line kernel utils::commonBitsStrided "
                          "(src/utils/popcount_kernels.cpp) instead of inlining utils::commonBits."]
    return lines


def sec_append(parts):
    a = parts.get("append")
    if not a:
        return []
    r, im = a["append"], a["idmap"]
    bs = sorted(r["batch_s"])
    lines = ["## Append (bench_append.py)", "",
             "%s molecules appended with append_fingerprints in %d batches of %s (id, bits, smiles) tuples, "
             "fresh process; only the append_fingerprints calls are timed." % (f(r["molecules"]), r["batches"],
                                                                               f(r["batch_size"])), ""]
    lines.append(table(["figure", "value"], [
        ("append time, total", "%s s" % f(r["append_s"])),
        ("molecules/s", f(r["molecules_per_s"])),
        ("one batch: median / slowest", "%s s / %s s" % (f(bs[len(bs) // 2]), f(bs[-1]))),
        ("peak RSS of the process", "%s MiB" % f(r["peak_rss_mb"])),
        ("RSS before the first append (interpreter, fingerprint cache, first batch list)",
         "%s MiB" % f(r["rss_before_first_append_mb"])),
        ("peak RSS above that", "%s MiB" % f(r["peak_rss_mb"] - r["rss_before_first_append_mb"])),
        ("one batch of Python input (sys.getsizeof of list + tuples + strings)", "%s MiB" % f(r["batch_input_mb"])),
        ("file size after append", "%s MiB" % f(r["file_mb"])),
    ], ["---", "---:"]))
    b, l = im["build_from_table"], im["load_from_index_table"]
    lines += ["", "Molecule id map (build_mol_id_to_index_map, fresh process each):", "",
              table(["case", "time (s)", "store open (s)", "peak RSS (MiB)"], [
                  ("built from the %s rows of MoleculeDataTable (mode \"a\", also writes MolIdIndexTable)" % f(b["rows"]),
                   f(b["call_s"]), f(b["open_s"]), f(b["peak_rss_mb"])),
                  ("loaded from MolIdIndexTable (reopened in mode \"r\")", f(l["call_s"]), f(l["open_s"]),
                   f(l["peak_rss_mb"]))])]
    return lines


def sec_cluster(parts):
    c = parts.get("cluster")
    if not c:
        return []
    rows = []
    for r in sorted(c["runs"], key=lambda r: (r["threshold"], r["mode"] != "memory", r["parallel"])):
        rows.append((C.fmt_t(r["threshold"]), r["mode"], "parallel" if r["parallel"] else "sequential",
                     f(r["cluster_s"]), f(r["peak_rss_mb"]), f(r["clusters"]), f(r["mean_cluster_size"]),
                     f(r["largest_cluster"]), f(r["same_clusters_as_first_at_threshold"]), f(r["file_mb"])))
    return ["## Clustering (bench_cluster.py)", "",
            "redo_clustering_write(t) on a copy of the appended %s-molecule file, fresh process per configuration "
            "(peak RSS = that process). Clusters = sum of the lengths of every bin's clusterIDs (h5py)."
            % f(c["molecules"]), "",
            table(["threshold", "mode", "", "time (s)", "peak RSS (MiB)", "clusters", "mean cluster size",
                   "largest cluster", "same clusters as the first run at this threshold", "file (MiB)"], rows)]


def sec_search(parts):
    s = parts.get("search")
    if not s:
        return []
    ts = s["thresholds"]
    ct0 = pick_ct(s)
    lines = ["## Search (bench_search.py)", "",
             "%d queries drawn from the database (seed %d); thresholds %s; limits %s. Single-query latency = one "
             "_search call from Python (median over the queries). Linear scan: C++, single thread, all fingerprints "
             "in memory. RDKit: BulkTanimotoSimilarity over ExplicitBitVects + threshold filter + sort (the bulk "
             "call once per query, its time added to each threshold's filter time)."
             % (s["queries"], s["query_seed"], ", ".join(C.fmt_t(t) for t in ts), ", ".join(map(str, s["limits"]))),
             ""]
    # Engine open.
    rows = []
    for ct, modes in s["engine"].items():
        for mode, e in modes.items():
            rows.append((ct, mode, f(e["open_s"]), f(e["engine_rss_mb"]), f(e["peak_rss_mb"])))
    ls, lk, rd = s.get("linear_scan", {}), s.get("linear_scan_library_kernel", {}), s.get("rdkit")
    rows.append(("linear scan", "load all fingerprints", f(ls.get("load_ms", 0) / 1000.0),
                 f(ls.get("rss_loaded_mb", 0) - ls.get("rss_start_mb", 0)), f(ls.get("peak_rss_mb"))))
    if rd:
        rows.append(("RDKit", "build ExplicitBitVects", f(rd["build_bitvects_s"]),
                     f(rd["rss_with_bitvects_mb"] - rd["rss_before_mb"]), f(rd["peak_rss_mb"])))
    lines += ["### Engine open time and memory", "",
              table(["clustering threshold", "mode", "open time (s)", "RSS of the engine (MiB)",
                     "peak RSS of the process (MiB)"], rows),
              "", "RSS of the engine = VmRSS after opening minus before. For RDKit the RSS includes the fingerprint "
                  "cache of the process (the bit vectors are built from it)."]
    # Latency.
    rows = []
    for ct, modes in s["engine"].items():
        for mode, e in modes.items():
            m = runs_by(e)
            for limit in s["limits"]:
                rows.append(["kelbrac %s, clustering %s, limit %d" % (mode, ct, limit)] +
                            [f(m[(t, limit)]["median_ms"], 3) for t in ts])
    rows.append(["linear scan (C++, POPCNT loop)"] + [f(ls["thresholds"][C.fmt_t(t)]["median_ms"], 3) for t in ts])
    if lk and "thresholds" in lk:
        rows.append(["linear scan (C++, library kernel: %s)" % lk.get("kernel", "").replace("library:", "")] +
                    [f(lk["thresholds"][C.fmt_t(t)]["median_ms"], 3) for t in ts])
    if rd:
        rows.append(["RDKit BulkTanimotoSimilarity + filter"] + [f(rd["thresholds"][str(t)]["median_ms"], 3) for t in ts])
    rows.append(["mean hits per query (all molecules >= t)"] +
                [f(ls["thresholds"][C.fmt_t(t)]["mean_hits"]) for t in ts])
    lines += ["", "### Median single-query latency (ms)", "",
              table(["configuration"] + ["t = %s" % C.fmt_t(t) for t in ts], rows), "",
              "![latency](latency.png)"]
    # Throughput.
    rows = []
    for ct, modes in s["engine"].items():
        for mode, e in modes.items():
            for r in e["runs"]:
                rows.append((ct, mode, C.fmt_t(r["threshold"]), r["limit"], f(r["one_by_one_qps"]), f(r["batch_qps"]),
                             f(r["batch_vs_one_by_one"]), f(r["p90_ms"], 3)))
    lines += ["", "### Batch vs one by one (the same %d queries)" % s["queries"], "",
              table(["clustering", "mode", "t", "limit", "one by one (queries/s)", "one _batch_search (queries/s)",
                     "batch / one by one", "p90 single latency (ms)"], rows)]
    # Ratios.
    lines += ["", "### Ratios (baseline median latency / kelbrac median latency; > 1: kelbrac faster)", ""]
    rows = []
    for ct, modes in s["engine"].items():
        for limit in s["limits"]:
            mem = runs_by(modes.get("memory", {}))
            dsk = runs_by(modes.get("disk", {}))

            def rr(m, t, base):
                r = m.get((t, limit))
                return f(base / r["median_ms"]) if r and base else "n/a"

            lsm = {t: ls["thresholds"][C.fmt_t(t)]["median_ms"] for t in ts}
            rdm = {t: rd["thresholds"][str(t)]["median_ms"] for t in ts} if rd else {}
            b = mem.get((0.7, limit))
            rows.append((ct, limit, rr(mem, 0.7, lsm.get(0.7)), rr(mem, 0.8, lsm.get(0.8)), rr(mem, 0.9, lsm.get(0.9)),
                         rr(mem, 0.7, rdm.get(0.7)), rr(dsk, 0.7, rdm.get(0.7)),
                         f(b["batch_vs_one_by_one"]) if b else "n/a"))
    lines.append(table(["clustering", "limit", "memory vs linear scan, t=0.7", "t=0.8", "t=0.9",
                        "memory vs RDKit, t=0.7", "disk vs RDKit, t=0.7", "batch / one by one qps, memory, t=0.7"],
                       rows))
    # Statistics.
    rows = []
    for ct, st in s.get("stats", {}).items():
        for r in st["runs"]:
            rows.append((ct, C.fmt_t(r["threshold"]), r["limit"], f(r["bins_admitted"]["mean"]),
                         f(r["representatives_compared"]["mean"]), f(r["clusters_scanned"]["mean"]),
                         f(r["members_scored"]["mean"]),
                         "%.2f%%" % (100.0 * r["members_scored"]["mean"] / max(1, st["members"])),
                         f(r["hits"]["mean"]), f(r["median_ms"], 3)))
    if rows:
        st0 = s["stats"][next(iter(s["stats"]))]
        lines += ["", "### Per-query search statistics (search_stats, C++, memory mode, means over the queries)", "",
                  "Database: %s molecules in %s bins. Clusters per file: %s." % (
                      f(st0["molecules"]), f(st0["bins"]),
                      ", ".join("%s: %s" % (ct, f(x["clusters"])) for ct, x in s["stats"].items())), "",
                  table(["clustering", "t", "limit", "bins admitted", "representatives compared", "clusters scanned",
                         "members scored", "of the database", "hits", "median latency in C++ (ms)"], rows)]
    # Exactness.
    bad = sum(r.get("single_count_mismatches_vs_linear_scan", 0) + r.get("batch_count_mismatches_vs_linear_scan", 0)
              for modes in s["engine"].values() for e in modes.values() for r in e["runs"])
    lines += ["", "Exactness check: for every query, threshold and limit, _search returned min(hits, limit) results "
                  "and _batch_search all hits (at most `limit` hits) or between `limit` and all of them, counted "
                  "against the linear scan with the library's float score: **%s**."
              % ("no difference" if bad == 0 else "%d DIFFERENCES" % bad)]
    if ct0:
        lines += ["", "Headline figures use clustering threshold %s (the library's default)." % ct0]
    return lines


def sec_update(parts):
    u = parts.get("update")
    if not u:
        return []
    c, p, v = u["cpp"], u["python"], u["verify"]
    return ["## Update (bench_update)", "",
            "%s molecules updated in one call on a copy of the %s-molecule file clustered at %s: %s change their "
            "popcount (three bits flipped), %s keep it (one set bit moved)."
            % (f(u["updates"]), f(u["molecules"]), C.fmt_t(u["cluster_threshold"]), f(u["popcount_changed"]),
               f(u["same_popcount"])), "",
            table(["figure", "value"], [
                ("total (C++ updateFingerprints)", "%s ms" % f(c["update_total_ms"])),
                ("id lookup (lastUpdateTimings.lookupMs)", "%s ms" % f(c["lookup_ms"])),
                ("writes (writeMs)", "%s ms" % f(c["write_ms"])),
                ("re-clustering of the touched bins (clusterMs)", "%s ms" % f(c["cluster_ms"])),
                ("peak RSS (C++ process)", "%s MiB" % f(c["peak_rss_mb"])),
                ("total from Python (update_fingerprints)", "%s s" % f(p["update_s"])),
                ("updated molecules found by a search at 0.999 afterwards",
                 "%d of %d sampled" % (v["found_at_0.999"], v["sample"])),
                ("molecules before / after", "%s / %s" % (f(c["num_mols_before"]), f(c["num_mols_after"]))),
            ], ["---", "---:"])]


def sec_ct(parts):
    t = parts.get("cluster_threshold")
    if not t:
        return []
    return ["## Clustering threshold: build time vs search latency (bench_cluster_threshold.py)", "",
            "First %s molecules, clustered in %s mode (%s), memory-mode search with 100 queries drawn from them."
            % (f(t["subset"]), t["mode"], "parallel" if t["parallel"] else "sequential"), "", t["table_md"]]


def sec_big(parts):
    b = parts.get("big_batch")
    if not b:
        return []
    return ["## Big batch search (bench_big_batch.py)", "",
            "%s queries drawn from the database in one _batch_search against %s molecules (clustering %s, %s mode), "
            "threshold %s, limit %d, fresh process." % (f(b["queries"]), f(b["num_mols"]), C.fmt_t(b["cluster_threshold"]),
                                                         b["mode"], C.fmt_t(b["threshold"]), b["limit"]), "",
            table(["figure", "value"], [
                ("wall time of the call", "%s s" % f(b["batch_s"])),
                ("queries/s", f(b["qps"])),
                ("peak RSS of the process", "%s MiB" % f(b["peak_rss_mb"])),
                ("RSS of the engine alone (before the search)", "%s MiB" % f(b["engine_rss_mb"])),
                ("RSS of the query list (Python strings)", "%s MiB" % f(b["queries_rss_mb"])),
                ("RSS of the returned hit lists", "%s MiB" % f(b["results_rss_mb"])),
                ("peak above engine + queries", "%s MiB" % f(b["peak_above_engine_and_queries_mb"])),
                ("hits: total / mean per query / max", "%s / %s / %s" % (f(b["total_hits"]), f(b["mean_hits"]),
                                                                         f(b["max_hits"]))),
            ], ["---", "---:"])]


def notes(parts):
    return ["## Notes", "",
            "- Peak RSS is VmHWM of the measuring process (a fresh subprocess per measurement). getrusage's "
            "ru_maxrss is recorded too (results.json, `ru_maxrss_mb`) but on Linux it also counts the parent's RSS "
            "at the fork (it survives exec), so it overstates the worker's own peak.",
            "- The database files were written just before they are searched, so disk mode reads from the page "
            "cache: disk-mode latencies are those of a warm cache, not of a cold disk.",
            "- Figures depend on the machine's load: compare the load average above with the number of cores. "
            "Parallel clustering and batch search use OpenMP over the available cores.",
            "- Scores are float32(c) / float32(u), correctly rounded: two identical fingerprints score exactly 1."]


def plot(parts, out):
    s = parts.get("search")
    if not s:
        return False
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    ts = s["thresholds"]
    ct = pick_ct(s)
    fig, ax = plt.subplots(figsize=(10.5, 5.2))
    styles = {10: "-", 1000: "--"}
    colors = {"memory": "tab:blue", "disk": "tab:orange"}
    for mode, e in s["engine"].get(ct, {}).items():
        m = runs_by(e)
        for limit in s["limits"]:
            ys = [m[(t, limit)]["median_ms"] for t in ts]
            ax.plot(ts, ys, styles.get(limit, ":"), marker="o", color=colors.get(mode),
                    label="kelbrac %s, limit %d" % (mode, limit))
    ls = s["linear_scan"]["thresholds"]
    ax.plot(ts, [ls[C.fmt_t(t)]["median_ms"] for t in ts], "-", marker="s", color="tab:green",
            label="C++ linear scan (POPCNT loop)")
    lk = s.get("linear_scan_library_kernel", {})
    if "thresholds" in lk:
        ax.plot(ts, [lk["thresholds"][C.fmt_t(t)]["median_ms"] for t in ts], ":", marker="s", color="tab:olive",
                label="C++ linear scan (library kernel)")
    if s.get("rdkit"):
        rd = s["rdkit"]["thresholds"]
        ax.plot(ts, [rd[str(t)]["median_ms"] for t in ts], "-", marker="^", color="tab:red",
                label="RDKit BulkTanimotoSimilarity + filter")
    ax.set_yscale("log")
    ax.set_xlabel("similarity threshold")
    ax.set_ylabel("median single-query latency (ms, log scale)")
    ax.set_xticks(ts)
    ax.set_title("%s molecules, %d queries, clustering threshold %s" % (f(s["molecules"]), s["queries"], ct))
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize=8, loc="upper left", bbox_to_anchor=(1.01, 1.0), borderaxespad=0)
    fig.tight_layout()
    fig.savefig(out, dpi=120)
    plt.close(fig)
    return True


def headline(parts, m_end, sizes, quick):
    """The headline figures of a run, for bench/results/summary.json (small, stable keys)."""
    start = parts.get("machine", {})
    out = {"machine": {k: start.get(k) for k in ("cpu_model", "cores_available", "memory_gib",
                                                 "cpu_flags_of_interest", "compiler", "rdkit", "git_commit")},
           "run": {"started": start.get("date"), "finished": m_end.get("date"),
                   "loadavg_start": start.get("loadavg"), "loadavg_end": m_end.get("loadavg")},
           "molecules": sizes, "quick": quick}
    c = parts.get("codec")
    if c:
        out["codec_ns"] = {"kernel": c.get("library_kernel"), "packCompactFP": c["packCompactFP_ns"],
                           "commonBitsStrided_per_fp": c.get("commonBitsStrided_ns_per_fp")}
    a = parts.get("append")
    if a:
        out["append"] = {k: a["append"][k] for k in ("molecules_per_s", "append_s", "peak_rss_mb", "file_mb")}
    cl = parts.get("cluster")
    if cl:
        out["cluster_s"] = {"%s %s %s" % (C.fmt_t(r["threshold"]), r["mode"], "parallel" if r["parallel"] else
                                          "sequential"): r["cluster_s"] for r in cl["runs"]}
    s = parts.get("search")
    ct = pick_ct(s) if s else None
    if ct:
        ts = s["thresholds"]
        med = {"kelbrac %s, limit %d" % (mode, limit): {C.fmt_t(t): runs_by(e)[(t, limit)]["median_ms"] for t in ts}
               for mode, e in s["engine"][ct].items() for limit in s["limits"]}
        med["linear scan"] = {C.fmt_t(t): s["linear_scan"]["thresholds"][C.fmt_t(t)]["median_ms"] for t in ts}
        if s.get("rdkit"):
            med["RDKit"] = {C.fmt_t(t): s["rdkit"]["thresholds"][str(t)]["median_ms"] for t in ts}
        mismatches = sum(r.get("single_count_mismatches_vs_linear_scan", 0) +
                         r.get("batch_count_mismatches_vs_linear_scan", 0)
                         for modes in s["engine"].values() for e in modes.values() for r in e["runs"])
        out["search"] = {"cluster_threshold": ct, "queries": s["queries"], "median_latency_ms": med,
                         "count_mismatches_vs_linear_scan": mismatches}
    u = parts.get("update")
    if u:
        out["update"] = {"updates": u["updates"], "total_ms": u["cpp"]["update_total_ms"],
                         "reclustering_ms": u["cpp"]["cluster_ms"], "peak_rss_mb": u["cpp"]["peak_rss_mb"]}
    b = parts.get("big_batch")
    if b:
        out["big_batch"] = {k: b[k] for k in ("queries", "threshold", "limit", "batch_s", "qps", "peak_rss_mb")}
    return rounded(out)


def rounded(v):
    """Floats to 4 significant digits, all through nested lists and dicts."""
    if isinstance(v, float):
        return float("%.4g" % v)
    if isinstance(v, dict):
        return {k: rounded(x) for k, x in v.items()}
    if isinstance(v, list):
        return [rounded(x) for x in v]
    return v


def record_machine(results, name):
    with open(os.path.join(results, "parts", name), "w") as fh:
        json.dump(machine(), fh, indent=1)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--results", default=C.DEFAULT_RESULTS)
    ap.add_argument("--machine-only", action="store_true")
    ap.add_argument("--machine-end", action="store_true")
    a = ap.parse_args()
    os.makedirs(os.path.join(a.results, "parts"), exist_ok=True)
    if a.machine_only or a.machine_end:
        record_machine(a.results, "machine.json" if a.machine_only else "machine_end.json")
        return
    parts = load_parts(a.results)
    m_end = parts.get("machine_end") or machine()
    quick = any(parts[k].get("quick") for k in parts if isinstance(parts[k], dict) and "quick" in parts[k])
    sizes = sorted({parts[k]["molecules"] for k in parts if isinstance(parts[k], dict) and "molecules" in parts[k]
                    and k in STAGES})
    results = {"machine_at_start": parts.get("machine"), "machine_at_end": m_end, "quick": quick,
               "molecules": sizes, **{k: parts[k] for k in STAGES if k in parts}}
    with open(os.path.join(a.results, "results.json"), "w") as fh:
        json.dump(results, fh, indent=1)
    with open(os.path.join(a.results, "summary.json"), "w") as fh:
        json.dump(headline(parts, m_end, sizes, quick), fh, indent=1)
        fh.write("\n")
    have_plot = plot(parts, os.path.join(a.results, "latency.png"))
    md = ["# kelbracLib benchmark results", "",
          "%s run, database of %s molecules. Produced by `scripts/bench.sh%s`; headline figures in summary.json "
          "(the raw figures of the run, results.json and parts/, are not kept in the repository)."
          % ("Quick (smoke)" if quick else "Full", " / ".join(f(x) for x in sizes) or "?",
             " --quick" if quick else ""), ""]
    if quick:
        md += ["**Quick mode: small database and fewer configurations; the figures only show that the benchmark "
               "works.**", ""]
    for sec in (sec_machine(m_end, parts), sec_fps(parts), sec_codec(parts), sec_append(parts), sec_cluster(parts),
                sec_search(parts), sec_update(parts), sec_ct(parts), sec_big(parts), notes(parts)):
        if sec:
            md += sec + [""]
    if not have_plot:
        md = [x for x in md if x != "![latency](latency.png)"]
    with open(os.path.join(a.results, "results.md"), "w") as fh:
        fh.write("\n".join(md))
    print("report: %s (summary.json, results.json%s)" % (os.path.join(a.results, "results.md"),
                                                         ", latency.png" if have_plot else ""))


if __name__ == "__main__":
    main()
