#!/usr/bin/python3
"""Checks that utils::commonBits compiles to the POPCNT instruction.

utils::commonBits is an inline function of src/utils/popcount.hpp, so it has no symbol of its
own: the check disassembles (objdump -d) the places it ends up in:
  * the out-of-line wrappers kelbrac_bench_commonBits16 / kelbrac_bench_commonBitsN of the
    bench_codec executable (they contain nothing but utils::commonBits);
  * the objects of kelbrac_core whose sources call commonBits / bitCount / popcount64
    (found by grep in src/), function by function.
A function counts as a software popcount when it calls libgcc's __popcountdi2 instead.

Usage: check_popcnt.py <build dir> [--src src] [--out result.json]
"""
import argparse
import glob
import json
import os
import re
import subprocess
import sys

FUNC_RE = re.compile(r"^[0-9a-f]+ <(.*)>:$")


def disassemble(path):
    """{function name: (popcnt count, vpopcnt count, __popcountdi2 calls, instructions)}."""
    out = subprocess.run(["objdump", "-d", "--no-show-raw-insn", "-C", path], check=True, capture_output=True,
                         text=True).stdout
    funcs, cur = {}, None
    for line in out.splitlines():
        m = FUNC_RE.match(line)
        if m:
            cur = m.group(1)
            funcs.setdefault(cur, [0, 0, 0, 0])
            continue
        if cur is None or not line.startswith(" ") or "\t" not in line:
            continue
        ins = line.split("\t", 1)[1].strip()
        f = funcs[cur]
        f[3] += 1
        op = ins.split(None, 1)[0] if ins else ""
        if op.startswith("popcnt"):
            f[0] += 1
        elif op.startswith("vpopcnt"):
            f[1] += 1
        if "__popcountdi2" in ins and op.startswith(("call", "jmp")):
            f[2] += 1
    return funcs


def callers_in_src(src):
    found = []
    for path in sorted(glob.glob(os.path.join(src, "**", "*.cpp"), recursive=True)):
        with open(path, encoding="utf-8", errors="replace") as fh:
            text = fh.read()
        if re.search(r"\b(commonBits\w*|bitCount|popcount64)\s*\(", text):
            found.append(os.path.relpath(path, src))
    return found


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build_dir")
    ap.add_argument("--src", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src"))
    ap.add_argument("--out")
    a = ap.parse_args()
    res = {"tool": "objdump -d", "wrappers": {}, "objects": {}, "ok": True, "notes": []}

    exe = os.path.join(a.build_dir, "bench_codec")
    if os.path.exists(exe):
        funcs = disassemble(exe)
        for name in ("kelbrac_bench_commonBits16", "kelbrac_bench_commonBitsN"):
            if name in funcs:
                p, vp, sw, n = funcs[name]
                res["wrappers"][name] = {"popcnt": p, "vpopcnt": vp, "popcountdi2_calls": sw, "instructions": n}
                if p + vp == 0 or sw:
                    res["ok"] = False
    else:
        res["notes"].append("bench_codec not built")

    objdir = os.path.join(a.build_dir, "CMakeFiles", "kelbrac_core.dir", "src")
    for rel in callers_in_src(os.path.abspath(a.src)):
        obj = os.path.join(objdir, rel + ".o")
        if not os.path.exists(obj):
            res["notes"].append("object of %s not found" % rel)
            continue
        funcs = disassemble(obj)
        with_pop = {k: v for k, v in funcs.items() if v[0] or v[1] or v[2]}
        tot = [sum(v[i] for v in funcs.values()) for i in range(3)]
        res["objects"][rel] = {
            "popcnt": tot[0], "vpopcnt": tot[1], "popcountdi2_calls": tot[2],
            "functions": {k: {"popcnt": v[0], "vpopcnt": v[1], "popcountdi2_calls": v[2]}
                          for k, v in sorted(with_pop.items(), key=lambda kv: -(kv[1][0] + kv[1][1]))[:12]},
        }
        if tot[2]:
            res["ok"] = False
    w = res["wrappers"]
    res["summary"] = (
        "utils::commonBits compiles to POPCNT: %s (commonBits16 wrapper: %s popcnt, commonBitsN: %s popcnt; "
        "core objects: %s POPCNT, %s calls to __popcountdi2)"
        % ("yes" if res["ok"] else "NO",
           w.get("kelbrac_bench_commonBits16", {}).get("popcnt", "?"),
           w.get("kelbrac_bench_commonBitsN", {}).get("popcnt", "?"),
           sum(o["popcnt"] + o["vpopcnt"] for o in res["objects"].values()),
           sum(o["popcountdi2_calls"] for o in res["objects"].values())))
    text = json.dumps(res, indent=2)
    if a.out:
        with open(a.out, "w") as fh:
            fh.write(text + "\n")
    print(res["summary"])
    return 0


if __name__ == "__main__":
    sys.exit(main())
