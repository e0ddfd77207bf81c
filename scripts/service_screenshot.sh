#!/usr/bin/env bash
# Screenshot of the search page with real results (the README's picture): starts
# `kelbrac serve DB` on a free port of 127.0.0.1, opens the page in headless Chromium with a
# search in its address (the page runs it), and saves the window as a PNG.
#   scripts/service_screenshot.sh DB OUT.png [SMILES] [THRESHOLD] [LIMIT]
# The native module comes from KELBRAC_BUILD_DIR (default build/release).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
PY=/usr/bin/python3
(($# >= 2)) || { echo "usage: $0 DB OUT.png [SMILES] [THRESHOLD] [LIMIT]" >&2; exit 2; }
db="$1" out="$2" smiles="${3:-CC(=O)Oc1ccccc1C(=O)O}" threshold="${4:-0.5}" limit="${5:-6}"
build="${KELBRAC_BUILD_DIR:-build/release}"
[[ "$build" = /* ]] || build="$ROOT/$build"

port="$("$PY" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
profile="$(mktemp -d)"
PYTHONPATH="$ROOT/python:$build" "$PY" -m kelbrac serve "$db" --port "$port" -q &
server=$!
trap 'kill "$server" 2>/dev/null; wait "$server" 2>/dev/null; rm -rf "$profile"' EXIT

base="http://127.0.0.1:$port"
"$PY" - "$base/api/info" <<'PY'
import sys, time, urllib.request
deadline = time.monotonic() + 300
while True:
    try:
        urllib.request.urlopen(sys.argv[1], timeout=5)
        break
    except OSError:
        if time.monotonic() > deadline:
            sys.exit("service_screenshot: the service did not start")
        time.sleep(0.5)
PY
query="$("$PY" -c 'import sys, urllib.parse; print(urllib.parse.urlencode({"smiles": sys.argv[1], "threshold": sys.argv[2], "limit": sys.argv[3]}))' "$smiles" "$threshold" "$limit")"
# --virtual-time-budget lets the page's requests (search, depictions) finish before the shot.
chromium --headless --no-sandbox --disable-gpu --no-first-run --disable-background-networking \
  --disable-component-update --disable-sync --user-data-dir="$profile" --hide-scrollbars \
  --window-size=1200,1480 --virtual-time-budget=20000 --screenshot="$out" "$base/?$query" 2>/dev/null
echo "service_screenshot: $out"
