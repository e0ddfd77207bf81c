#!/usr/bin/python3
"""Crash survival of a sharded database that is being written: does every completed append
and update survive a writer killed at a random moment, with nothing of an interrupted one
half-applied?

The parent builds a sharded database of the first --molecules molecules of a SMILES file
(default ../shared/data/chembl_subset.smi.gz, 4 shards) and plans a sequence of writing
calls on later molecules of the file, alternating:

  append   append_sharded_fingerprints of 2,000 new molecules (fingerprints and SMILES)
  update   update_sharded_database of a SMILES file: 1,000 stored ids given the SMILES of
           other molecules, and 1,000 new molecules (on a Dask LocalCluster in the writer)

Each trial copies the database, starts a writer child that logs (fsync'd) the start and the
end of every call, and kills it with SIGKILL at a random moment (seeded, uniform over the
time an uninterrupted run of the calls takes). A verifier child then opens the database
(which finishes a committed write or removes what an uncommitted one left) and checks:

  open       ShardedSearchEngine opens it, every shard matching the manifest's checksum
  state      its ids are exactly those after the logged calls, or after one more call
             (the one that was killed, when it had committed)
  smiles     the stored SMILES of the ids the calls touched, and of a sample of 300
             others, are those of that state (an updated molecule: old or new, consistently)
  search     a sample of 100 molecules is found with its own SMILES at similarity 1
  clean      no working file is left (shard copies, temporary files, split inputs, journal)
  writable   one more append succeeds

Usage (from the repo root, with a Release build):
    /usr/bin/python3 bench/crash_survival_sharded.py [--trials 50] [--seed 1]

Writes bench/results/crash_survival_sharded.{json,md}.
"""

import argparse
import gzip
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

import crash_harness as ch

REPO = ch.REPO
APPEND, UPDATE_REPLACED, UPDATE_NEW = 2000, 1000, 1000


def read_molecules(path, n, fper):
    """The first ``n`` (id, smiles) records of ``path`` that give a fingerprint."""
    out, seen = [], set()
    opener = gzip.open if path.endswith(".gz") else open
    with opener(path, "rt") as fh:
        for line in fh:
            parts = line.split()
            if len(parts) < 2 or parts[1] in seen:
                continue
            try:
                fper.bits_from_smiles(parts[0])
            except ValueError:
                continue
            seen.add(parts[1])
            out.append((parts[1], parts[0]))
            if len(out) == n:
                break
    return out


def plan_calls(base, extra, calls):
    """The writing calls: alternately an append and an update, each on molecules of its own."""
    plan, k = [], 0
    rng = random.Random(7)
    for j in range(calls):
        if j % 2 == 0:
            plan.append({"op": "append", "records": extra[k:k + APPEND]})
            k += APPEND
        else:
            replaced = rng.sample(base, UPDATE_REPLACED)
            donors = rng.sample(base, UPDATE_REPLACED)
            records = [(mol_id, smi) for (mol_id, _), (_, smi) in zip(replaced, donors)]
            records += extra[k:k + UPDATE_NEW]
            k += UPDATE_NEW
            plan.append({"op": "update", "records": records})
    return plan


def state_after(base, plan, k):
    """id -> SMILES after the first ``k`` calls."""
    state = dict(base)
    for call in plan[:k]:
        state.update(call["records"])
    return state


def writer(args):
    ch.import_module(args.build_dir)
    import kelbrac
    from distributed import Client, LocalCluster
    from kelbrac.sharded import append_sharded_fingerprints, update_sharded_database

    with open(args.plan) as fh:
        plan = json.load(fh)["calls"]
    fper = kelbrac.Fingerprinter("morgan")
    work = os.path.dirname(args.plan)
    with LocalCluster(n_workers=1, threads_per_worker=1, processes=False, dashboard_address=None,
                      silence_logs=50) as cluster, Client(cluster) as client, \
            open(args.log, "a") as out:
        ch.log_line(out, {"ready": time.time()})
        for j, call in enumerate(plan):
            ch.log_line(out, {"start": j, "op": call["op"], "t": time.time()})
            if call["op"] == "append":
                append_sharded_fingerprints(args.db, [(i, fper.bits_from_smiles(s), s)
                                                      for i, s in call["records"]])
            else:
                src = os.path.join(work, f"update-{j}.smi")
                update_sharded_database(args.db, src, client=client, progress=False)
            ch.log_line(out, {"done": j, "t": time.time()})


def verify(args):
    ch.import_module(args.build_dir)
    import kelbrac
    from kelbrac.sharded import ShardedSearchEngine, append_sharded_fingerprints

    with open(args.plan) as fh:
        data = json.load(fh)
    base, plan = [tuple(r) for r in data["base"]], data["calls"]
    entries = ch.read_log(args.log)
    done = sum(1 for e in entries if "done" in e)
    started = sum(1 for e in entries if "start" in e)
    result = {"done": done, "inside": started > done}

    def fail(check, msg):
        result.update(ok=False, check=check, message=msg)
        print(json.dumps(result))
        sys.exit(0)

    try:
        eng = ShardedSearchEngine(args.db)
    except Exception as exc:  # noqa: BLE001 - reported
        fail("open", f"{type(exc).__name__}: {exc}")
    with eng:
        ids = {mol_id for mol_id, _ in eng.search("C", 0.0, None)}
        candidates = [k for k in sorted({done, started}) if k <= len(plan)]
        chosen = None
        for k in candidates:
            if ids == set(state_after(base, plan, k)):
                chosen = k
        if chosen is None:
            fail("state", f"{len(ids)} ids, matching no state of {candidates}")
        result["state"] = chosen
        expected = state_after(base, plan, chosen)
        rng = random.Random(args.seed)
        touched = {i for call in plan[max(0, chosen - 2):chosen + 1] for i, _ in call["records"]}
        check_ids = sorted(touched & set(expected)) + rng.sample(sorted(expected), 300)
        for mol_id in check_ids:
            if eng.get_smiles(mol_id) != expected[mol_id]:
                fail("smiles", f"{mol_id}: {eng.get_smiles(mol_id)!r} != {expected[mol_id]!r}")
        sample = rng.sample(sorted(expected), 100)
        for mol_id, hits in zip(sample, eng.batch_search([expected[m] for m in sample], 1.0, None)):
            if mol_id not in {h[0] for h in hits}:
                fail("search", f"{mol_id} not found with its own SMILES")
    left = [n for n in os.listdir(args.db) if n.endswith((".next.h5", ".tmp"))
            or n.startswith(".update.") or n == "journal.json"]
    if left:
        fail("clean", f"left behind: {left}")
    fper = kelbrac.Fingerprinter("morgan")
    try:
        append_sharded_fingerprints(args.db, [("after-the-crash", fper.bits_from_smiles("CCO"),
                                               "CCO")])
    except Exception as exc:  # noqa: BLE001 - reported
        fail("writable", f"{type(exc).__name__}: {exc}")
    result["ok"] = True
    print(json.dumps(result))


def child(args, role, db, log_path, seed=0):
    cmd = [sys.executable, os.path.abspath(__file__), "--role", role, "--db", db, "--log",
           log_path, "--plan", args.plan, "--build-dir", args.build_dir, "--seed", str(seed)]
    return cmd


def parent(args):
    ch.import_module(args.build_dir)
    import kelbrac
    from kelbrac.sharded import build_sharded_database
    from distributed import Client, LocalCluster

    work = tempfile.mkdtemp(prefix="crash-sharded-", dir=args.work_dir)
    args.plan = os.path.join(work, "plan.json")
    fper = kelbrac.Fingerprinter("morgan")
    mols = read_molecules(args.smiles, args.molecules + args.calls * APPEND, fper)
    base, extra = mols[:args.molecules], mols[args.molecules:]
    plan = plan_calls(base, extra, args.calls)
    for j, call in enumerate(plan):
        if call["op"] == "update":
            with open(os.path.join(work, f"update-{j}.smi"), "w") as fh:
                fh.writelines(f"{s}\t{i}\n" for i, s in call["records"])
    with open(args.plan, "w") as fh:
        json.dump({"base": base, "calls": plan}, fh)
    src = os.path.join(work, "base.smi")
    with open(src, "w") as fh:
        fh.writelines(f"{s}\t{i}\n" for i, s in base)
    master = os.path.join(work, "master")
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=False, dashboard_address=None,
                      silence_logs=50) as cluster, Client(cluster) as client:
        build_sharded_database(src, master, args.shards, client=client, progress=False)
    size = sum(os.path.getsize(os.path.join(master, n)) for n in os.listdir(master))

    # One uninterrupted run: the span the kills are drawn from, and each call's time.
    db = os.path.join(work, "db")
    shutil.copytree(master, db)
    log_path = os.path.join(work, "calibrate.log")
    subprocess.run(child(args, "writer", db, log_path), check=True)
    entries = ch.read_log(log_path)
    ready = entries[0]["ready"]
    span = entries[-1]["t"] - ready
    call_seconds = {}
    for s, d in zip([e for e in entries if "start" in e], [e for e in entries if "done" in e]):
        call_seconds.setdefault(s["op"], []).append(round(d["t"] - s["t"], 2))
    calib = json.loads(subprocess.run(child(args, "verify", db, log_path), check=True,
                                      capture_output=True, text=True).stdout)
    assert calib["ok"] and calib["state"] == len(plan), calib

    rng = random.Random(args.seed)
    trials = []
    for t in range(args.trials):
        shutil.rmtree(db, ignore_errors=True)
        shutil.copytree(master, db)
        log_path = os.path.join(work, f"trial-{t}.log")
        proc = subprocess.Popen(child(args, "writer", db, log_path), stderr=subprocess.DEVNULL)
        if ch.wait_for_record(log_path, proc, "ready", timeout=120) is None:
            raise RuntimeError("the writer ended before it was ready")
        time.sleep(rng.uniform(0, span))
        ch.kill(proc)
        res = ch.run_json_child(child(args, "verify", db, log_path, seed=t), timeout=None)
        entries = ch.read_log(log_path)
        starts = [e for e in entries if "start" in e]
        res["op"] = starts[-1]["op"] if starts else "none"
        trials.append(res)
        print(f"trial {t}: {json.dumps(res)}", flush=True)
    shutil.rmtree(work, ignore_errors=True)
    report = {
        "molecules": len(base), "shards": args.shards, "bytes": size, "calls": len(plan),
        "seed": args.seed, "span_seconds": round(span, 2), "call_seconds": call_seconds,
        "trials": len(trials),
        "by_op": {op: {"kills": sum(1 for r in trials if r.get("op") == op),
                       "inside_a_call": sum(1 for r in trials if r.get("op") == op
                                            and r.get("inside")),
                       "committed_when_killed": sum(1 for r in trials if r.get("op") == op
                                                    and r.get("inside") and r.get("ok")
                                                    and r.get("state", 0) > r["done"]),
                       "intact": sum(1 for r in trials if r.get("op") == op and r.get("ok"))}
                  for op in ("append", "update")},
        "failures": [r for r in trials if not r.get("ok")],
    }
    return report


def write_markdown(report, path):
    lines = [
        "# Crash survival of sharded writes",
        "",
        f"Database: {report['molecules']:,} molecules of ../shared/data/chembl_subset.smi.gz in "
        f"{report['shards']} shards ({report['bytes'] / 1e6:.1f} MB). Each trial copies it, runs "
        f"one writer making {report['calls']} calls, alternately an append of {APPEND:,} new "
        f"molecules and an update of {UPDATE_REPLACED:,} stored and {UPDATE_NEW:,} new ones "
        "(Dask LocalCluster in the writer), and kills it with SIGKILL at a random moment "
        f"(seed {report['seed']}, uniform over the {report['span_seconds']} s an uninterrupted "
        "run takes). A separate process then opens the database and checks that its ids are "
        "exactly those after the completed calls or after one more (the killed call, when it "
        "had committed), the stored SMILES of every molecule the last calls touched and of 300 "
        "others, 100 molecules found with their own SMILES at similarity 1, no working file "
        "left, and one more append.",
        "",
        "| killed during | kills | inside the call | killed call found committed | intact |",
        "|---|---:|---:|---:|---:|",
    ]
    for op, r in report["by_op"].items():
        pct = 100.0 * r["intact"] / r["kills"] if r["kills"] else 0.0
        lines.append(f"| {op} | {r['kills']} | {r['inside_a_call']} | "
                     f"{r['committed_when_killed']} | {r['intact']} ({pct:.0f} %) |")
    secs = ", ".join(f"{op} {', '.join(map(str, v))}" for op, v in report["call_seconds"].items())
    lines += ["", f"Uninterrupted calls (s): {secs}.", ""]
    if report["failures"]:
        lines += ["Failures:", ""] + [f"- {json.dumps(f)}" for f in report["failures"]] + [""]
    with open(path, "w") as fh:
        fh.write("\n".join(lines))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--role", choices=["parent", "writer", "verify"], default="parent")
    ap.add_argument("--trials", type=int, default=50)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--molecules", type=int, default=40000)
    ap.add_argument("--shards", type=int, default=4)
    ap.add_argument("--calls", type=int, default=4)
    ap.add_argument("--smiles", default=os.path.join(REPO, "..", "shared", "data",
                                                      "chembl_subset.smi.gz"))
    ap.add_argument("--build-dir", default="build/release")
    ap.add_argument("--work-dir", default=None)
    ap.add_argument("--db")
    ap.add_argument("--log")
    ap.add_argument("--plan")
    ap.add_argument("--out", default=os.path.join(REPO, "bench", "results",
                                                  "crash_survival_sharded"))
    args = ap.parse_args()
    args.build_dir = os.path.join(REPO, args.build_dir)
    if args.role == "writer":
        writer(args)
    elif args.role == "verify":
        verify(args)
    else:
        report = parent(args)
        with open(args.out + ".json", "w") as fh:
            json.dump(report, fh, separators=(",", ":"))
        write_markdown(report, args.out + ".md")
        print(json.dumps(report["by_op"]))


if __name__ == "__main__":
    main()
