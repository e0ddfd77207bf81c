"""``kelbrac serve DB``: the search service on a port (FastAPI with uvicorn)."""

from __future__ import annotations

import argparse
import ipaddress
import sys


def _port(text: str) -> int:
    from ..cli import _positive_int  # loaded by then: this runs while the command line parses

    port = _positive_int(text)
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


def add_serve_command(sub) -> None:
    """Register ``serve`` on the command line's subparsers."""
    # loaded by then: the command line calls this
    from ..cli import _SEARCH_MODE_HELP, _add_command, _add_mode_flag

    p = _add_command(
        sub, "serve", cmd_serve, help="serve a database over HTTP: a web page and a JSON API",
        db_help="database file, or the folder of a sharded database",
        description="Open DB once (read-only) and answer similarity searches over HTTP: a web "
                    "page at /, a JSON API under /api, its OpenAPI documentation at /docs. "
                    "Listens on 127.0.0.1 only, unless --host says otherwise; the service has "
                    "no authentication.")
    p.add_argument("--host", default="127.0.0.1",
                   help="address to listen on (default: %(default)s; 0.0.0.0 for every interface)")
    p.add_argument("--port", type=_port, default=8000, help="port (default: %(default)s)")
    _add_mode_flag(p, _SEARCH_MODE_HELP)
    p.add_argument("-q", "--quiet", action="store_true",
                   help="log only warnings and errors, no line per request")


def cmd_serve(args) -> int:
    try:
        import uvicorn

        from .app import create_app
    except ImportError as exc:
        raise ImportError(f"the service needs FastAPI and uvicorn ({exc}); on Debian: "
                          "apt-get install python3-fastapi python3-uvicorn") from None
    from .engine import open_engine

    engine = open_engine(args.db, args.mode)
    try:
        app = create_app(engine)
        host = f"[{args.host}]" if ":" in args.host else args.host
        if not _is_loopback(args.host):
            print(f"kelbrac: warning: listening on {args.host}: anyone who reaches this port can "
                  "search the database (the service has no authentication)", file=sys.stderr)
        print(f"kelbrac: serving {args.db} ({engine.info()['molecules']} molecules, {args.mode}) "
              f"at http://{host}:{args.port}/ (API documentation at /docs); Ctrl-C stops",
              file=sys.stderr, flush=True)
        uvicorn.run(app, host=args.host, port=args.port,
                    log_level="warning" if args.quiet else "info", access_log=not args.quiet)
    finally:
        engine.close()
    return 0
