"""Shared pytest setup for the kelbracLib Python tests.

* ``import kelbracLib`` loads the module from the build directory named by
  ``KELBRAC_BUILD_DIR`` (default ``build/release``, relative to the repo root).
* ``tmp_h5`` gives each test a fresh HDF5 file path (as ``str``).
* With ``KELBRAC_LSAN_CHECK=1`` (set by scripts/test.sh in the sanitizer pass,
  where the ASan runtime is preloaded), a leak check runs at the end of the
  session, while the interpreter is still alive, and fails the run if a leaked
  block was allocated from kelbracLib code (see ``_leak_check`` below).
"""

import gc
import os
import re
import sys
import tempfile
from pathlib import Path

import pytest

REPO_ROOT = Path(__file__).resolve().parents[2]


def _build_dir() -> Path:
    d = Path(os.environ.get("KELBRAC_BUILD_DIR", "build/release"))
    if not d.is_absolute():
        d = REPO_ROOT / d
    return d.resolve()


BUILD_DIR = _build_dir()
if str(BUILD_DIR) in sys.path:
    sys.path.remove(str(BUILD_DIR))
sys.path.insert(0, str(BUILD_DIR))


def _route_ubsan_reports():
    """Send UBSan reports to files named by KELBRAC_UBSAN_LOG (prefix).

    pytest captures fd 2, so a report printed there by a test that kills the
    process is lost. ASan honours log_path= in ASAN_OPTIONS, but the separate
    UBSan runtime's log_path is swallowed by ASan's exported setter, so we call
    the UBSan runtime's own setter through its handle.
    """
    prefix = os.environ.get("KELBRAC_UBSAN_LOG")
    if not prefix:
        return
    import ctypes

    for lib in os.environ.get("LD_PRELOAD", "").replace(":", " ").split():
        if "libubsan" in os.path.basename(lib):
            ctypes.CDLL(lib).__sanitizer_set_report_path(prefix.encode())


_route_ubsan_reports()


def pytest_report_header(config):
    modules = sorted(p.name for p in BUILD_DIR.glob("kelbracLib*.so"))
    found = ", ".join(modules) if modules else "NOT BUILT (run scripts/setup.sh)"
    return f"kelbracLib build dir: {BUILD_DIR} [{found}]"


@pytest.fixture
def tmp_h5(tmp_path) -> str:
    """Path (str) of a not-yet-existing .h5 file in this test's own tmp dir."""
    return str(tmp_path / "test.h5")


@pytest.fixture(scope="module", params=["memory", "disk"])
def engine(request, db):
    """The native engine, in each search mode, over the module's ``db`` fixture (a dict whose
    "path" is a database file); modules with an ``engine`` of their own override this one."""
    import kelbracLib

    e = kelbracLib.FPSearchEngineBase(db["path"], request.param)
    yield e
    e.close()


# ---------------------------------------------------------------------------
# Leak check of kelbracLib's own allocations (sanitizer pass only)
#
# CPython and the extension modules it loads (numpy, h5py, rdkit) keep memory
# that LeakSanitizer sees as leaked, and LSan suppression rules cannot say
# "suppress this unless kelbracLib is on the stack": a rule matches if any frame
# matches, and the interpreter is below every call into kelbracLib. So instead:
#   - scripts/test.sh runs python with PYTHONMALLOC=malloc (every Python object
#     is a malloc block LSan can scan) and leak_check_at_exit=0;
#   - here, at session end (interpreter alive, gc collected), we run
#     __lsan_do_recoverable_leak_check() into a private report file, split it
#     into leak records and keep those with a stack frame inside the loaded
#     kelbracLib*.so (kelbrac_core is linked into it) or in a source file under
#     src/. Those fail the session; the rest are counted and ignored
#     (KELBRAC_LSAN_VERBOSE=1 prints them as well).
# Standard LSan suppressions (tests/asan/lsan.supp) still apply before this.
# ---------------------------------------------------------------------------

_LEAK_RESULT = None
_FRAME_RE = re.compile(r"^\s*#\d+\s+0x([0-9a-fA-F]+)")
_RECORD_RE = re.compile(r"^(Direct|Indirect) leak of ")


def _kelbrac_ranges():
    ranges = []
    with open("/proc/self/maps") as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 6 and os.path.basename(parts[5]).startswith("kelbracLib"):
                lo, hi = parts[0].split("-")
                ranges.append((int(lo, 16), int(hi, 16)))
    return ranges


def _split_records(text):
    records, current = [], None
    for line in text.splitlines():
        if _RECORD_RE.match(line):
            current = [line]
            records.append(current)
        elif current is not None:
            if line.strip() and (line.startswith(" ") or line.startswith("\t")):
                current.append(line)
            else:
                current = None
    return ["\n".join(r) for r in records]


def _is_ours(record, ranges, src_prefix):
    for line in record.splitlines():
        m = _FRAME_RE.match(line)
        if not m:
            continue
        addr = int(m.group(1), 16)
        if any(lo <= addr < hi for lo, hi in ranges):
            return True
        if src_prefix in line:
            return True
    return False


def _asan_log_path():
    m = re.search(r"(?:^|[:,\s])log_path=([^:,\s]+)", os.environ.get("ASAN_OPTIONS", ""))
    return m.group(1) if m else "stderr"


def _leak_check():
    import ctypes

    rt = ctypes.CDLL(None)
    try:
        check = rt.__lsan_do_recoverable_leak_check
        set_report_path = rt.__sanitizer_set_report_path
    except AttributeError:
        return {"error": "KELBRAC_LSAN_CHECK=1 but the ASan/LSan runtime is not loaded "
                         "(LD_PRELOAD it, see scripts/test.sh)"}
    check.restype = ctypes.c_int
    set_report_path.argtypes = [ctypes.c_char_p]
    for _ in range(3):
        gc.collect()
    ranges = _kelbrac_ranges()
    # Send this one report to a private file, then restore the usual target.
    with tempfile.TemporaryDirectory(prefix="kelbrac-lsan-") as d:
        set_report_path(os.path.join(d, "lsan").encode())
        try:
            check()
        finally:
            set_report_path(_asan_log_path().encode())
        text = ""
        for name in sorted(os.listdir(d)):
            with open(os.path.join(d, name), errors="replace") as f:
                text += f.read()
    records = _split_records(text)
    src_prefix = str(REPO_ROOT / "src") + os.sep
    ours = [r for r in records if _is_ours(r, ranges, src_prefix)]
    others = [r for r in records if not _is_ours(r, ranges, src_prefix)]
    return {"ours": ours, "others": others, "module_mapped": bool(ranges)}


def pytest_runtest_logstart(nodeid, location):
    # A sanitizer error ends the process at once: leave a note of which test
    # was running (scripts/test.sh prints it next to the report).
    path = os.environ.get("KELBRAC_CURRENT_TEST_FILE")
    if path:
        with open(path, "w") as f:
            f.write(nodeid + "\n")


def pytest_sessionfinish(session, exitstatus):
    global _LEAK_RESULT
    if os.environ.get("KELBRAC_LSAN_CHECK") != "1":
        return
    _LEAK_RESULT = _leak_check()
    if (_LEAK_RESULT.get("error") or _LEAK_RESULT["ours"]) and session.exitstatus in (
            pytest.ExitCode.OK, pytest.ExitCode.NO_TESTS_COLLECTED):
        session.exitstatus = pytest.ExitCode.TESTS_FAILED


def pytest_terminal_summary(terminalreporter, exitstatus, config):
    res = _LEAK_RESULT
    if res is None:
        return
    tr = terminalreporter
    if res.get("error"):
        tr.write_sep("=", "kelbracLib leak check: ERROR", red=True)
        tr.write_line(res["error"])
        return
    if os.environ.get("KELBRAC_LSAN_VERBOSE") == "1" and res["others"]:
        tr.write_sep("-", f"leak records outside kelbracLib ({len(res['others'])}, ignored)")
        for rec in res["others"]:
            tr.write_line(rec)
    if res["ours"]:
        tr.write_sep("=", f"kelbracLib leak check: {len(res['ours'])} leak record(s) "
                          "allocated from kelbracLib code", red=True)
        for rec in res["ours"]:
            tr.write_line(rec)
            tr.write_line("")
    else:
        where = "" if res["module_mapped"] else " (kelbracLib was not imported)"
        tr.write_line(f"kelbracLib leak check: no leaks from kelbracLib{where}; "
                      f"{len(res['others'])} record(s) from Python/third-party code ignored")
