"""The ``kelbrac`` command line: one module per command (``add_parser`` registers it,
``run`` runs it), the flags and helpers they share in :mod:`.arguments`.

Commands: ``build``, ``search``, ``info``, ``update``, ``recluster``, ``serve``,
``neighbours``, ``cluster``, ``substructure``
(``kelbrac COMMAND --help`` describes each).  Exit status: 0 on success,
1 on a runtime error (message on standard error as ``kelbrac: error: ...``),
2 on a usage error.

Standard output carries only results; progress (a bar when standard error is a
terminal, else a line every few seconds), warnings and errors go to standard error.  The native module's own
progress lines are discarded, or sent to standard error with ``--verbose``.
SIGTERM and SIGHUP stop a command like Ctrl-C does (exit status 128 + signal
number), so a build leaves no temporary file behind.
"""

from __future__ import annotations

import argparse
import contextlib
import os
import signal
import sys
import threading
from typing import Optional, Sequence

from .. import __version__
from . import build, cluster, compact, info, neighbours, recluster, search, serve, substructure, update
from .arguments import PROG, CommandError

__all__ = ["main", "build_parser", "CommandError"]

#: The commands, in the order of the help text.
COMMANDS = (build, search, info, update, recluster, compact, serve, neighbours, cluster, substructure)


class _Stopped(Exception):
    """Raised by SIGTERM or SIGHUP in the main thread, so that clean-up runs as for Ctrl-C."""

    def __init__(self, signum: int):
        super().__init__(signal.Signals(signum).name)
        self.signum = signum


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Build fingerprint databases from SMILES/SDF files and search them by "
                    "Tanimoto similarity.",
        epilog="Run 'kelbrac COMMAND --help' for the options of a command.",
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    sub = parser.add_subparsers(dest="command", metavar="COMMAND")
    sub.required = True
    for command in COMMANDS:
        command.add_parser(sub)
    return parser


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Run the command line; returns the exit status (argparse usage errors exit with 2)."""
    parser = build_parser()
    args = parser.parse_args(argv)
    try:
        with _stop_on_signals():
            return args.func(args)
    except KeyboardInterrupt:
        print(f"{PROG}: interrupted", file=sys.stderr)
        return 130
    except _Stopped as exc:
        print(f"{PROG}: stopped by {exc}", file=sys.stderr)
        return 128 + exc.signum
    except BrokenPipeError:
        # Output piped into e.g. 'head': stop quietly, and keep Python from
        # complaining about the closed pipe at exit.
        try:
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, sys.stdout.fileno())
        except (OSError, ValueError):
            pass
        return 1
    except (CommandError, ValueError, RuntimeError, OSError, TypeError, ImportError) as exc:
        if os.environ.get("KELBRAC_DEBUG"):
            raise
        print(f"{PROG}: error: {_message(exc)}", file=sys.stderr, flush=True)
        return 1


@contextlib.contextmanager
def _stop_on_signals():
    """SIGTERM and SIGHUP raise :class:`_Stopped` while a command runs (main thread only)."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return

    def stop(signum, _frame):
        raise _Stopped(signum)

    saved = {s: signal.signal(s, stop) for s in (signal.SIGTERM, signal.SIGHUP)}
    try:
        yield
    finally:
        for s, handler in saved.items():
            signal.signal(s, handler)


def _message(exc: BaseException) -> str:
    # Exceptions of modules not loaded cannot have been raised: no module is loaded to ask.
    readers = sys.modules.get("kelbrac.readers")
    if readers is not None and isinstance(exc, readers.UnknownFormatError):
        return str(readers.UnknownFormatError(exc.path, "use --input-format smi|sdf|csv|tsv"))
    database = sys.modules.get("kelbrac.database")
    if database is not None and isinstance(exc, database.SchedulerNotApplicable):
        return "--scheduler applies to a sharded database"
    text = str(exc)
    if isinstance(exc, OSError) and exc.filename and exc.strerror:
        text = f"{exc.strerror}: {exc.filename!r}"
    return text or type(exc).__name__
