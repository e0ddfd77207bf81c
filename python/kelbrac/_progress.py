"""Progress bars (tqdm when available, otherwise nothing)."""

from __future__ import annotations

import sys

try:
    from tqdm import tqdm as _tqdm
except ImportError:  # pragma: no cover - tqdm is a Debian package we depend on
    _tqdm = None


class _NoBar:
    def __init__(self, *args, **kwargs):
        self.n = 0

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


def progress_bar(enabled: bool, total=None, desc: str = "", unit: str = "mol"):
    """A tqdm bar on stderr, or a do-nothing stand-in when ``enabled`` is false."""
    if not enabled or _tqdm is None:
        return _NoBar()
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
