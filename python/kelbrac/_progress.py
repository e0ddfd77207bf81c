"""Progress on standard error: a tqdm bar on a terminal; elsewhere (a log file, a pipe, a
batch job) a plain line every few seconds with the count and the rate."""

from __future__ import annotations

import os
import sys
import time

try:
    from tqdm import tqdm as _tqdm
except ImportError:  # pragma: no cover - tqdm is a Debian package we depend on
    _tqdm = None

#: Seconds between two progress lines when standard error is not a terminal; the
#: environment variable KELBRAC_PROGRESS_INTERVAL sets another.
DEFAULT_LINE_INTERVAL = 3.0


class _NoBar:
    def __init__(self, *args, **kwargs):
        self.n = 0
        self.total = kwargs.get("total")

    def update(self, n=1):
        self.n += n

    def set_postfix_str(self, *args, **kwargs):
        pass

    def set_description_str(self, *args, **kwargs):
        pass

    def close(self):
        pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


class _Lines(_NoBar):
    """Progress as lines ``DESC: N[/TOTAL] UNIT (RATE UNIT/s)``, at most one per interval; a
    last line with the time taken when any line was written, so that short work stays
    silent."""

    def __init__(self, total=None, desc: str = "", unit: str = "mol", interval: float = DEFAULT_LINE_INTERVAL):
        super().__init__(total=total)
        self.desc = desc
        self.unit = unit
        self.interval = interval
        self.start = self.last = self.counted = time.monotonic()
        self.written = False

    def update(self, n=1):
        self.n += n
        self.counted = time.monotonic()
        if self.counted - self.last >= self.interval:
            self.last = self.counted
            self._write("")

    def close(self):
        if self.written:
            self._write(f" in {self.counted - self.start:.1f} s, done")
            self.written = False

    def __exit__(self, *exc):
        if exc[0] is not None:  # stopped: no line says done
            self.written = False
        return super().__exit__(*exc)

    def _write(self, end: str) -> None:
        seconds = max(self.counted - self.start, 1e-9)
        total = f"/{self.total:,}" if self.total else ""
        print(f"{self.desc}: {self.n:,}{total} {self.unit} ({self.n / seconds:,.0f} {self.unit}/s){end}",
              file=sys.stderr, flush=True)
        self.written = True


def line_interval() -> float:
    """Seconds between progress lines: KELBRAC_PROGRESS_INTERVAL, else the default."""
    text = os.environ.get("KELBRAC_PROGRESS_INTERVAL", "")
    try:
        return max(0.0, float(text)) if text else DEFAULT_LINE_INTERVAL
    except ValueError:
        return DEFAULT_LINE_INTERVAL


def _on_terminal() -> bool:
    try:
        return sys.stderr.isatty()
    except (AttributeError, ValueError):
        return False


def progress_bar(enabled: bool, total=None, desc: str = "", unit: str = "mol"):
    """Progress on standard error (a bar on a terminal, else lines), or a do-nothing
    stand-in when ``enabled`` is false."""
    if not enabled:
        return _NoBar(total=total)
    if _tqdm is None or not _on_terminal():
        return _Lines(total=total, desc=desc, unit=unit, interval=line_interval())
    return _tqdm(
        total=total,
        desc=desc,
        unit=unit,
        unit_scale=True,
        file=sys.stderr,
        dynamic_ncols=True,
        mininterval=0.5,
        leave=True,
    )
