#!/usr/bin/env bash
# Runs every test of kelbracLib:
#   1. Release build (build/release): C++ tests (ctest) + Python tests (pytest)
#   2. ASan+UBSan build (build/asan): the same two suites, the Python one with
#      the sanitizer runtimes preloaded into Debian's python3 and a leak check
#      of kelbracLib's own allocations (see tests/python/conftest.py).
#   3. libFuzzer targets of tests/fuzz/ (scripts/fuzz.sh), a bounded time each.
# Environment:
#   KELBRAC_SKIP_ASAN=1        skip pass 2 (quick local runs)
#   KELBRAC_SKIP_FUZZ=1        skip pass 3 (libFuzzer, KELBRAC_FUZZ_SECONDS per target, default 20)
#   KELBRAC_ASAN_OPTIONS=...   extra ASAN_OPTIONS appended in pass 2
#                              (e.g. fast_unwind_on_malloc=0 for full stacks)
#   KELBRAC_LSAN_VERBOSE=1     also print the ignored Python/third-party leaks
# Any extra arguments are passed to pytest (e.g. -k name, -x).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

PY=/usr/bin/python3
export PYTHONDONTWRITEBYTECODE=1 PYTHONNOUSERSITE=1
unset PYTHONHOME

failed=()

bash scripts/setup.sh

run_ctest() {
  local dir="$1" label="$2"
  echo "=== $label: C++ tests (ctest, $dir)"
  if ! ctest --test-dir "$dir" --output-on-failure -j2; then
    failed+=("$label C++ tests")
  fi
}

# run_pytest <label> <build dir> [VAR=value ...] -- [pytest args]
run_pytest() {
  local label="$1" dir="$2"
  shift 2
  local envs=()
  while (($#)) && [[ "$1" != "--" ]]; do envs+=("$1"); shift; done
  (($#)) && shift
  echo "=== $label: Python tests (pytest, $dir)"
  local rc=0
  env KELBRAC_BUILD_DIR="$dir" PYTHONPATH="$ROOT/$dir${PYTHONPATH:+:$PYTHONPATH}" "${envs[@]}" \
    "$PY" -m pytest tests/python -q "$@" || rc=$?
  if ((rc != 0)); then
    failed+=("$label Python tests (pytest exit $rc)")
  fi
}

# ---------------------------------------------------------------------------
# Pass 1: Release
# ---------------------------------------------------------------------------
run_ctest build/release release
run_pytest release build/release -- "$@"

# ---------------------------------------------------------------------------
# Pass 2: AddressSanitizer + UndefinedBehaviorSanitizer
# ---------------------------------------------------------------------------
if [[ "${KELBRAC_SKIP_ASAN:-0}" == 1 ]]; then
  echo "=== asan: skipped (KELBRAC_SKIP_ASAN=1)"
else
  bash scripts/setup.sh --asan

  ASAN_RT="$(readlink -f "$(g++ -print-file-name=libasan.so)")"
  UBSAN_RT="$(readlink -f "$(g++ -print-file-name=libubsan.so)")"
  for rt in "$ASAN_RT" "$UBSAN_RT"; do
    [[ -f "$rt" ]] || { echo "test.sh: sanitizer runtime not found: $rt" >&2; exit 1; }
  done

  common_asan="detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1"
  export LSAN_OPTIONS="suppressions=$ROOT/tests/asan/lsan.supp:print_suppressions=0"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
  extra="${KELBRAC_ASAN_OPTIONS:+:$KELBRAC_ASAN_OPTIONS}"

  # C++ tests: ordinary instrumented executables, leak check at exit.
  ASAN_OPTIONS="$common_asan$extra" run_ctest build/asan asan

  # Python tests: python3 itself is not instrumented, so the ASan runtime must
  # be the first library loaded (LD_PRELOAD); UBSan's runtime is preloaded too.
  # PYTHONMALLOC=malloc routes every Python allocation through ASan (use after
  # free of Python objects is caught, and LSan can scan Python objects). The
  # interpreter's own exit-time "leaks" are noise, so there is no leak check at
  # exit; conftest.py runs one at session end and fails only on leaks whose
  # allocation stack is in kelbracLib.
  # pytest captures fd 2, so a sanitizer report from a crashing test would be
  # lost: reports go to files in $logdir and are printed here.
  logdir="$ROOT/build/asan/sanitizer-logs"
  rm -rf "$logdir"
  mkdir -p "$logdir"
  run_pytest asan build/asan \
    LD_PRELOAD="$ASAN_RT $UBSAN_RT" \
    ASAN_OPTIONS="$common_asan:leak_check_at_exit=0:log_path=$logdir/asan$extra" \
    KELBRAC_UBSAN_LOG="$logdir/ubsan" \
    PYTHONMALLOC=malloc \
    PYTHONUNBUFFERED=1 \
    KELBRAC_LSAN_CHECK=1 \
    KELBRAC_CURRENT_TEST_FILE="$logdir/current-test.txt" \
    -- "$@"
  reports=()
  for f in "$logdir"/asan.* "$logdir"/ubsan.*; do
    # The damaged-file test lets its children's malloc fail (allocator_may_return_null=1): a
    # size read from a damaged file is refused there with a warning, not an error. A log that
    # holds nothing else is no report.
    [[ -s "$f" ]] && grep -qv "WARNING: AddressSanitizer failed to allocate" "$f" && reports+=("$f")
  done
  if ((${#reports[@]})); then
    if [[ -s "$logdir/current-test.txt" ]]; then
      echo "--- last test started: $(cat "$logdir/current-test.txt")"
    fi
    for f in "${reports[@]}"; do
      echo "--- sanitizer report ${f#"$ROOT"/}:"
      cat "$f"
    done
    failed+=("asan Python tests (sanitizer reports)")
  fi
fi

# ---------------------------------------------------------------------------
# Pass 3: libFuzzer on the bit-string codec and the batch input check (bounded)
# ---------------------------------------------------------------------------
if [[ "${KELBRAC_SKIP_FUZZ:-0}" == 1 ]]; then
  echo "=== fuzz: skipped (KELBRAC_SKIP_FUZZ=1)"
else
  echo "=== fuzz: ${KELBRAC_FUZZ_SECONDS:-20} s per target"
  if ! FUZZ_SECONDS="${KELBRAC_FUZZ_SECONDS:-20}" bash scripts/fuzz.sh; then
    failed+=("fuzz")
  fi
fi

if ((${#failed[@]})); then
  echo "test.sh: FAILED: ${failed[*]}" >&2
  exit 1
fi
echo "test.sh: all test passes succeeded"
