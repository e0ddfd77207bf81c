#!/usr/bin/env bash
# kelbrac demo: installs what is needed, builds a fingerprint database from the
# NCI molecules that Debian's rdkit-data ships, and searches it.
#
#   bash scripts/demo.sh
#
# Steps: scripts/setup.sh --packages-only (Debian packages), a virtualenv in
# .venv (created once, with the system site packages for RDKit, h5py, tqdm),
# 'pip install' of this repository into it, which compiles the native module
# in build/wheel (skipped when nothing changed; the only build the demo needs),
# 'kelbrac build' (skipped when the database is up to date), 'kelbrac info'
# and a few 'kelbrac search' runs. Nothing is downloaded except Debian packages.
#
# Environment:
#   KELBRAC_DEMO_DIR   where the database is written (default: build/demo)
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

step() { printf '\n==> %s\n' "$*"; }

step "setup (Debian packages)"
bash scripts/setup.sh --packages-only

VENV="$ROOT/.venv"
if [[ ! -x "$VENV/bin/python" ]]; then
  step "creating $VENV"
  /usr/bin/python3 -m venv --system-site-packages "$VENV"
fi

# Reinstall only when a file that goes into the package changed since the last install.
STAMP="$VENV/.kelbrac-installed"
if [[ ! -f "$STAMP" || ! -x "$VENV/bin/kelbrac" ]] ||
   [[ -n "$(find python/kelbrac src CMakeLists.txt setup.py pyproject.toml -newer "$STAMP" \
              -not -name '*.pyc' -print -quit)" ]]; then
  step "installing kelbrac into $VENV (pip install --no-build-isolation .)"
  # The compile's progress lines are shown; the whole output is kept for a failure.
  LOG="$VENV/.kelbrac-install.log"
  if ! PIP_DISABLE_PIP_VERSION_CHECK=1 "$VENV/bin/pip" install --no-build-isolation --no-deps \
       --no-index -v . 2>&1 | tee "$LOG" |
       { grep --line-buffered -E '^ *\[ *[0-9]+%\] (Building|Linking)' || true; }; then
    tail -n 40 "$LOG" >&2
    echo "demo: installing kelbrac failed (whole output: $LOG)" >&2
    exit 1
  fi
  touch "$STAMP"
fi
KELBRAC="$VENV/bin/kelbrac"
echo "$("$KELBRAC" --version) ($KELBRAC)"

NCI="$(dpkg -L rdkit-data 2>/dev/null | grep -i '/NCI/first_5K\.smi$' | head -n 1 || true)"
NCI="${NCI:-/usr/share/RDKit/Data/NCI/first_5K.smi}"
if [[ ! -f "$NCI" ]]; then
  echo "demo: NCI molecule file not found (install rdkit-data)" >&2
  exit 1
fi

WORK="${KELBRAC_DEMO_DIR:-$ROOT/build/demo}"
mkdir -p "$WORK"
DB="$WORK/nci.h5"

if [[ ! -f "$DB" || "$NCI" -nt "$DB" || "$STAMP" -nt "$DB" ]]; then
  step "kelbrac build $NCI $DB"
  "$KELBRAC" build "$NCI" "$DB" --force
else
  step "database $DB is up to date (delete it to rebuild)"
fi

step "kelbrac info $DB"
"$KELBRAC" info "$DB"

search() {
  local name="$1"
  shift
  step "search: $name"
  local shown=("\$ kelbrac search") arg
  for arg in "$@"; do
    if [[ "$arg" =~ ^[A-Za-z0-9_./=:-]+$ ]]; then shown+=("$arg"); else shown+=("'$arg'"); fi
  done
  echo "${shown[*]}"
  "$KELBRAC" search "$@"
}

search "aspirin" "$DB" 'CC(=O)Oc1ccccc1C(=O)O' --threshold 0.5 --limit 5 --smiles
search "paracetamol" "$DB" 'CC(=O)Nc1ccc(O)cc1' --threshold 0.5 --limit 5 --smiles
search "caffeine" "$DB" 'Cn1cnc2c1c(=O)n(C)c(=O)n2C' --threshold 0.4 --limit 5 --smiles

# One molecule of the set itself (line 100 of the file): it finds itself with score 1.
SET_SMILES="$(sed -n '100p' "$NCI" | cut -f1)"
SET_ID="$(sed -n '100p' "$NCI" | cut -f2)"
search "NCI molecule $SET_ID from the set" "$DB" "$SET_SMILES" --threshold 0.6 --limit 5 --smiles

# Several queries from a file at once, as JSON.
QUERIES="$WORK/queries.smi"
printf '%s\t%s\n' 'CC(C)Cc1ccc(cc1)C(C)C(=O)O' ibuprofen 'OC(=O)c1ccccc1O' 'salicylic acid' \
  > "$QUERIES"
search "query file (ibuprofen, salicylic acid), JSON output" "$DB" "$QUERIES" \
  --threshold 0.4 --limit 3 --smiles --format json

printf '\ndemo finished: database %s\n' "$DB"
