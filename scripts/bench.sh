#!/usr/bin/env bash
# Runs the kelbracLib benchmark suite and writes bench/results/: the report (results.md,
# latency.png, summary.json: kept in the repository) and the raw figures (results.json, and
# parts/ with each stage's JSON and the machine at the start and end: git-ignored).
#
#   scripts/bench.sh                 full run: 1,000,000 molecules, every configuration
#   scripts/bench.sh --quick         smoke run: 100,000 molecules, fewer configurations
#   scripts/bench.sh --stages search,update      only these stages (the others' parts are kept)
#   scripts/bench.sh -n 500000       another database size
#   scripts/bench.sh --results DIR   write the results elsewhere (default bench/results)
#   scripts/bench.sh --clean-work    delete the database files of this size at the end
#
# Stages, in order: codec append cluster search update cluster_threshold big_batch.
# Each stage needs the files of the stages before it (kept in bench/work/n<N>/).
# See bench/README.md for what each figure means and the environment variables that select
# configurations (KELBRAC_BENCH_CLUSTER_CONFIGS, ...).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
PY=/usr/bin/python3
BUILD="$ROOT/build/bench"
export KELBRAC_BENCH_BUILD="$BUILD" PYTHONDONTWRITEBYTECODE=1 PYTHONNOUSERSITE=1
unset PYTHONHOME

ALL_STAGES="codec append cluster search update cluster_threshold big_batch"
quick=0
num=""
stages="$ALL_STAGES"
results="$ROOT/bench/results"
clean_work=0

usage() { sed -n '2,16p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; }

while (($#)); do
  case "$1" in
    --quick) quick=1 ;;
    -n|--num) num="$2"; shift ;;
    --stages) stages="${2//,/ }"; shift ;;
    --results) results="$(mkdir -p "$2" && cd "$2" && pwd)"; shift ;;
    --clean-work) clean_work=1 ;;
    -h|--help) usage; exit 0 ;;
    *) echo "bench.sh: unknown option $1" >&2; usage >&2; exit 2 ;;
  esac
  shift
done
for s in $stages; do
  [[ " $ALL_STAGES " == *" $s "* ]] || { echo "bench.sh: unknown stage '$s' (stages: $ALL_STAGES)" >&2; exit 2; }
done
if [[ -z "$num" ]]; then
  if ((quick)); then num=100000; else num=1000000; fi
fi

args=(-n "$num" --results "$results")
((quick)) && args+=(--quick)

echo "=== kelbracLib benchmark: $num molecules$( ((quick)) && echo ' (quick)'), stages: $stages"
start_all=$SECONDS

echo "=== build (Release, $BUILD)"
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DKELBRAC_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD" -j2 --target kelbracLib bench_codec linear_scan search_stats bench_update

echo "=== fingerprint cache"
"$PY" bench/make_fingerprints.py -n "$num"

mkdir -p "$results/parts"
if [[ "$stages" == "$ALL_STAGES" ]]; then
  # A complete run starts from a clean set of parts.
  rm -f "$results"/parts/*.json "$results/parts/bench.log"
fi
"$PY" bench/report.py --results "$results" --machine-only

run_stage() {
  local name="$1"
  shift
  local t0=$SECONDS
  echo "=== stage $name"
  "$@"
  echo "=== stage $name: $((SECONDS - t0)) s"
}

workdir="$ROOT/bench/work/n$num"
mkdir -p "$workdir"
for s in $stages; do
  case "$s" in
    codec)
      codec_stage() {
        local bits="$workdir/codec_bits.txt"
        "$PY" bench/make_fingerprints.py -n "$num" --write-bits 4096 "$bits"
        "$BUILD/bench_codec" "$bits" --runs 15 >"$results/parts/codec.json"
        KELBRAC_DISABLE_AVX512=1 "$BUILD/bench_codec" "$bits" --runs 15 >"$results/parts/codec_popcnt_kernel.json"
        "$PY" bench/check_popcnt.py "$BUILD" --out "$results/parts/popcnt.json"
        "$PY" -c "import json,sys; d=json.load(open(sys.argv[1])); print('packCompactFP: %.1f ns per 1024-bit string' % d['packCompactFP_ns'])" "$results/parts/codec.json"
      }
      run_stage codec codec_stage ;;
    append) run_stage append "$PY" bench/bench_append.py "${args[@]}" ;;
    cluster) run_stage cluster "$PY" bench/bench_cluster.py "${args[@]}" ;;
    search) run_stage search "$PY" bench/bench_search.py "${args[@]}" ;;
    update) run_stage update "$PY" bench/bench_update.py "${args[@]}" ;;
    cluster_threshold) run_stage cluster_threshold "$PY" bench/bench_cluster_threshold.py "${args[@]}" ;;
    big_batch) run_stage big_batch "$PY" bench/bench_big_batch.py "${args[@]}" ;;
  esac
done

echo "=== report"
"$PY" bench/report.py --results "$results" --machine-end
"$PY" bench/report.py --results "$results"
if ((clean_work)); then
  rm -rf "$workdir"
fi
echo "=== done in $((SECONDS - start_all)) s: $results/results.md"
