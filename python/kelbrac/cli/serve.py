"""``kelbrac serve DB``: the search service on a port (FastAPI with uvicorn)."""

from __future__ import annotations

import argparse
import ipaddress
import logging
import os
import sys
import threading
import time

from .arguments import SEARCH_MODE_HELP, add_command, add_mode_flag, positive_int


def _port(text: str) -> int:
    port = positive_int(text)
    if port > 65535:
        raise argparse.ArgumentTypeError(f"a port is at most 65535: {text}")
    return port


def _is_loopback(host: str) -> bool:
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def add_parser(sub) -> None:
    p = add_command(
        sub, "serve", run, help="serve a database over HTTP: a web page and a JSON API",
        db_help="database file, or the folder of a sharded database",
        description="Open DB once (read-only) and answer similarity searches over HTTP: a web "
                    "page at /, a JSON API under /api, its OpenAPI documentation at /docs. "
                    "Listens on 127.0.0.1 only, unless --host says otherwise; the service has "
                    "no authentication.")
    p.add_argument("--host", default="127.0.0.1",
                   help="address to listen on (default: %(default)s; 0.0.0.0 for every interface)")
    p.add_argument("--port", type=_port, default=8000, help="port (default: %(default)s)")
    p.add_argument("--allowed-host", action="append", default=[], metavar="NAME",
                   help="one more host name the service answers for: the name clients put in "
                        "their URLs (may be repeated; 127.0.0.1, localhost and --host are "
                        "always served, requests for other names are refused)")
    add_mode_flag(p, SEARCH_MODE_HELP)
    p.add_argument("-q", "--quiet", action="store_true",
                   help="log only warnings and errors, no line per request")


# After SIGTERM or SIGINT, running requests stop at their next step; the process ends by
# this many seconds even if one is still inside a search.
_STOP_SECONDS = 0.8


def _stopping_server(uvicorn, config, stopping: threading.Event):
    """A uvicorn server that, on SIGTERM or SIGINT, also ends the requests' work and stops
    waiting for connections after ``_STOP_SECONDS``."""

    class StoppingServer(uvicorn.Server):
        deadline = float("inf")  # when the process must have ended, once a signal came

        def handle_exit(self, sig, frame) -> None:
            if not stopping.is_set():
                stopping.set()
                self.deadline = time.monotonic() + _STOP_SECONDS
                timer = threading.Timer(_STOP_SECONDS / 2, setattr, (self, "force_exit", True))
                timer.daemon = True
                timer.start()
            super().handle_exit(sig, frame)

    return StoppingServer(config)


class _EscapeControls(logging.Filter):
    """Shows a client's control characters (ESC, CR, ...) in a log line as escapes, so that
    a request cannot write to the operator's terminal."""

    @staticmethod
    def _escaped(value):
        if isinstance(value, str) and any(c < " " or "\x7f" <= c <= "\x9f" for c in value):
            return value.encode("unicode_escape").decode("ascii")
        return value

    def filter(self, record: logging.LogRecord) -> bool:
        if isinstance(record.args, tuple):
            record.args = tuple(self._escaped(a) for a in record.args)
        record.msg = self._escaped(record.msg)
        return True


def run(args) -> int:
    try:
        import uvicorn

        from ..service.app import create_app
    except ImportError as exc:
        raise ImportError(f"the service needs FastAPI and uvicorn ({exc}); on Debian: "
                          "apt-get install python3-fastapi python3-uvicorn") from None
    from ..service.engine import open_engine
    from ..service.request_guard import served_hosts

    engine = open_engine(args.db, args.mode)
    stopping = threading.Event()
    try:
        app = create_app(engine, hosts=served_hosts(args.host, args.allowed_host),
                         stopping=stopping)
        host = f"[{args.host}]" if ":" in args.host else args.host
        if not _is_loopback(args.host):
            print(f"kelbrac: warning: listening on {args.host}: anyone who reaches this port can "
                  "search the database (the service has no authentication)", file=sys.stderr)
        print(f"kelbrac: serving {args.db} ({engine.info()['molecules']} molecules, {args.mode}) "
              f"at http://{host}:{args.port}/ (API documentation at /docs); Ctrl-C stops",
              file=sys.stderr, flush=True)
        server = _stopping_server(uvicorn, uvicorn.Config(
            app, host=args.host, port=args.port, log_level="warning" if args.quiet else "info",
            access_log=not args.quiet), stopping)
        for name in ("uvicorn.access", "uvicorn.error", "kelbrac.service"):
            logging.getLogger(name).addFilter(_EscapeControls())
        server.run()
        if stopping.is_set():
            # Stopped by a signal: end now. A request still inside a native search would hold
            # the interpreter's exit up (its thread is joined), and so would the teardown of
            # every imported module; the database is only read, so nothing is lost.
            if app.state.work.wait_idle(server.deadline - time.monotonic()):
                engine.close()
            sys.stdout.flush()
            sys.stderr.flush()
            os._exit(0)
    finally:
        engine.close()
    return 0
