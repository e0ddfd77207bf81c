"""Requests the service answers: for the host names it serves, with JSON bodies only.

A web page on another site can make a browser send requests to a service on 127.0.0.1 by
pointing a name of its own at that address (DNS rebinding): the Host header still names the
other site, so a request for a name that is not served is refused.  A cross-site form or a
``text/plain`` fetch reaches the server without a CORS preflight; a body that is not
``application/json`` is refused, so every cross-site request with a body needs the
preflight this service never grants.
"""

from __future__ import annotations

from typing import Iterable

from .errors import error_response

__all__ = ["RequestGuard", "served_hosts", "host_name"]

_LOOPBACK_NAMES = ("127.0.0.1", "localhost", "::1")
_BODY_METHODS = {"POST", "PUT", "PATCH"}


def host_name(header: str) -> str:
    """The name in a Host header, without its port ("[::1]:8000" -> "::1")."""
    header = header.strip().lower()
    if header.startswith("["):
        return header[1:header.index("]")] if "]" in header else header
    return header.rsplit(":", 1)[0] if header.count(":") == 1 else header


def served_hosts(host: str, allowed: Iterable[str] = ()) -> frozenset:
    """The names a service listening on ``host`` answers for: the loopback names, ``host``
    itself (unless it is a wildcard address) and the ``allowed`` ones."""
    names = set(_LOOPBACK_NAMES) | {host_name(a) for a in allowed}
    if host not in ("0.0.0.0", "::", ""):
        names.add(host.strip("[]").lower())
    return frozenset(names)


class RequestGuard:
    """ASGI middleware: 400 for a Host header naming a host that is not served, 415 for a
    request body that is not ``application/json``."""

    def __init__(self, app, hosts: Iterable[str]):
        self.app = app
        self.hosts = frozenset(hosts)

    async def __call__(self, scope, receive, send):
        if scope["type"] != "http":
            await self.app(scope, receive, send)
            return
        headers = dict(scope.get("headers") or [])
        host = host_name(headers.get(b"host", b"").decode("latin-1"))
        if host not in self.hosts:
            shown = host.encode("unicode_escape").decode("ascii")[:100]
            response = error_response(400, f"host {shown!r} is not served here (the service "
                                           "answers for " + ", ".join(sorted(self.hosts)) +
                                      "; kelbrac serve --allowed-host adds a name)")
            await response(scope, receive, send)
            return
        if scope["method"] in _BODY_METHODS:
            media = headers.get(b"content-type", b"").split(b";")[0].strip().lower()
            if media != b"application/json":
                response = error_response(415, "request bodies must be JSON, sent with "
                                               "Content-Type: application/json")
                await response(scope, receive, send)
                return
        await self.app(scope, receive, send)
