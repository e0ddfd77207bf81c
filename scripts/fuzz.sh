#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz/ with CMake (-DKELBRAC_FUZZ=ON: Debian's clang,
# -fsanitize=fuzzer,address,undefined) and runs each for a bounded time.
#
#   scripts/fuzz.sh                 build, then run every target FUZZ_SECONDS seconds
#   scripts/fuzz.sh fuzz_codec      only the named target(s)
#
# Targets: fuzz_codec (bit-string packing), fuzz_append_check (the batch check of append and
# update), fuzz_open_database (files whose structure was tampered with: open, search, update).
#
# Environment:
#   FUZZ_SECONDS=25     run time per target (libFuzzer -max_total_time)
#   FUZZ_JOBS=1         parallel fuzzing processes per target (libFuzzer -fork)
#   FUZZ_BUILD_ONLY=1   build only
#   CXX=clang++         compiler (must provide libclang-rt's fuzzer runtime)
#
# Binaries, corpora and crash artifacts go to build/fuzz/. The script exits non-zero when a
# target fails to build or a run ends with a finding (crash, sanitizer report, failed check,
# timeout or out-of-memory); the reproducer is then in build/fuzz/artifacts/<target>/.
# Reproduce with: build/fuzz/<target> build/fuzz/artifacts/<target>/<file>
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

CXX="${CXX:-clang++}"
SECONDS_PER_TARGET="${FUZZ_SECONDS:-25}"
JOBS="${FUZZ_JOBS:-1}"
OUT="$ROOT/build/fuzz"

if ! command -v "$CXX" >/dev/null; then
  echo "fuzz.sh: $CXX not found (apt-get install -y --no-install-recommends clang)" >&2
  exit 2
fi
if ! echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' |
     "$CXX" -x c++ -fsanitize=fuzzer - -o /dev/null 2>/dev/null; then
  echo "fuzz.sh: $CXX cannot link -fsanitize=fuzzer; install the runtime:" >&2
  echo "  apt-get install -y --no-install-recommends libclang-rt-14-dev" >&2
  exit 2
fi

mkdir -p "$OUT"

# Seconds one input may run before it counts as a hang. An input of fuzz_open_database opens
# files and clusters: on a busy machine it can take seconds, while a real hang never ends.
declare -A HANG_SECONDS
HANG_SECONDS[fuzz_codec]=10
HANG_SECONDS[fuzz_append_check]=10
HANG_SECONDS[fuzz_open_database]=60

targets=("$@")
((${#targets[@]})) || targets=(fuzz_codec fuzz_append_check fuzz_open_database)

# The build tree (flags, instrumented core, one executable per target) is CMake's; make only
# rebuilds what changed.
configure() {
  echo "=== configure $OUT"
  cmake -S "$ROOT" -B "$OUT" -DKELBRAC_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER="$(command -v "$CXX")" >"$OUT/configure.log" 2>&1 || {
    tail -n 40 "$OUT/configure.log"
    return 1
  }
}

build() {
  local t="$1"
  echo "=== build $t"
  cmake --build "$OUT" -j2 --target "$t"
}

# A few valid and invalid inputs to start from (the fuzzer mutates them).
seed() {
  local t="$1" dir="$OUT/corpus/$t"
  mkdir -p "$dir"
  local ones zeros
  ones="$(printf '1%.0s' $(seq 1 70))"
  zeros="$(printf '0%.0s' $(seq 1 64))"
  case "$t" in
    fuzz_codec)
      printf '\x00\x02\x10\x05mol-1%s%s' "$ones" "$zeros" >"$dir/seed_raw"
      printf '\x01\x02\x03\x0fabcdefghijklmnoxyzxyzxyz' >"$dir/seed_mapped"
      printf '\x02\x01\x02\x03abc0101x0101' >"$dir/seed_one_bad"
      printf '\x03\x03\x10\x08idid\x00ididABCDEFGHabcdefgh' >"$dir/seed_wide"
      printf '\x13\x02\x01\x02ab0101' >"$dir/seed_tight_layout"
      printf '\x08\x02\x01\x02ab0101' >"$dir/seed_negative_offset"
      ;;
    fuzz_append_check)
      printf '\x00mol1\t%s\tCCO\nmol2\t%s\tC' "$ones" "$zeros" >"$dir/seed_valid"
      printf '\x00abcdefghijklmnopq\t0101\tC' >"$dir/seed_long_id"
      printf '\x00ok\t0101\tC\nbad\t01x1\tC' >"$dir/seed_bad_char"
      printf '\x01a\tzzzz\tC\nb\tyyyy' >"$dir/seed_mapped"
      printf '\x02a\t%s\tC' "$(head -c 128 /dev/zero | tr '\0' 'U')" >"$dir/seed_wide_1024"
      printf '\x02a\t%s\tC' "$(head -c 129 /dev/zero | tr '\0' 'U')" >"$dir/seed_wide_1032"
      printf '\x00i\x00d\t01\tC' >"$dir/seed_nul_id"
      ;;
    fuzz_open_database)
      # Edits: opcode byte, then its arguments (see the target's header comment).
      printf '' >"$dir/seed_unchanged"
      printf '\x00\x06\x05\x03abc' >"$dir/seed_magic_array"
      printf '\x00\x04\x00\x0c' >"$dir/seed_molIdOffset"
      printf '\x05\x01\x02\x05\x03\x01' >"$dir/seed_table_rank2"
      printf '\x05\x01\x01\x05\x04\x01' >"$dir/seed_table_fields"
      printf '\x02\x06\x01\x11' >"$dir/seed_sparse_cfpData"
      printf '\x07\x04\x02\x04' >"$dir/seed_external_link"
      printf '\x07\x0a\x01\x05' >"$dir/seed_hard_link_bin"
      printf '\x03\x0e\x05\x00\x00\x03' >"$dir/seed_member_word"
      ;;
  esac
}

run() {
  local t="$1"
  local artifacts="$OUT/artifacts/$t/"
  mkdir -p "$artifacts"
  # Reproducers of an earlier run move aside, so that only new findings are listed below.
  if compgen -G "$artifacts*-*" >/dev/null; then
    mkdir -p "${artifacts}previous"
    mv "$artifacts"*-* "${artifacts}previous/"
  fi
  seed "$t"
  echo "=== run $t for ${SECONDS_PER_TARGET}s"
  local args=(-max_total_time="$SECONDS_PER_TARGET" -timeout="${HANG_SECONDS[$t]}" -rss_limit_mb=2048 -max_len=4096
              -artifact_prefix="$artifacts" -print_final_stats=1)
  ((JOBS > 1)) && args+=(-fork="$JOBS")
  local rc=0
  ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}" UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}" \
    "$OUT/$t" "${args[@]}" "$OUT/corpus/$t" >"$OUT/$t.log" 2>&1 || rc=$?
  grep -E "^(#[0-9]+ +DONE|stat::number_of_executed_units|stat::peak_rss_mb)" "$OUT/$t.log" || true
  if ((rc != 0)); then
    echo "--- $t: FINDING (exit $rc); log tail:"
    tail -n 60 "$OUT/$t.log"
    find "$artifacts" -maxdepth 1 -type f -printf "    artifact: %p\n"
    return 1
  fi
  echo "--- $t: no finding"
}

failed=()
for t in "${targets[@]}"; do
  if [[ -z "${HANG_SECONDS[$t]+x}" ]]; then
    echo "fuzz.sh: unknown target '$t' (known: ${!HANG_SECONDS[*]})" >&2
    exit 2
  fi
done
if configure; then
  for t in "${targets[@]}"; do
    build "$t" || failed+=("$t (build)")
  done
else
  for t in "${targets[@]}"; do failed+=("$t (build)"); done
fi
if [[ "${FUZZ_BUILD_ONLY:-0}" == 1 ]]; then
  ((${#failed[@]})) || { echo "fuzz.sh: built ${targets[*]} in $OUT"; exit 0; }
else
  for t in "${targets[@]}"; do
    [[ " ${failed[*]} " == *" $t (build) "* ]] && continue
    run "$t" || failed+=("$t")
  done
fi

if ((${#failed[@]})); then
  echo "fuzz.sh: FAILED: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz.sh: all targets ran without findings"
