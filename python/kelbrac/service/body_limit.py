"""A cap on the size of request bodies (the server itself reads any size)."""

from __future__ import annotations

from .errors import ServiceError, error_response


class BodySizeLimit:
    """ASGI middleware answering 413 to a body over ``max_bytes``.

    A declared Content-Length is checked before anything is read; a chunked body
    is counted as it arrives and refused once it passes the cap, so an oversized
    body is never held in memory whole.
    """

    def __init__(self, app, max_bytes: int):
        self.app = app
        self.max_bytes = max_bytes

    def _too_large(self) -> str:
        return f"request body too large: at most {self.max_bytes} bytes are accepted"

    async def __call__(self, scope, receive, send):
        if scope["type"] != "http":
            await self.app(scope, receive, send)
            return
        declared = dict(scope.get("headers") or []).get(b"content-length")
        if declared is not None and declared.isdigit() and int(declared) > self.max_bytes:
            await error_response(413, self._too_large())(scope, receive, send)
            return
        received = 0

        async def counted_receive():
            nonlocal received
            message = await receive()
            if message["type"] == "http.request":
                received += len(message.get("body", b""))
                if received > self.max_bytes:
                    raise ServiceError(413, self._too_large())
            return message

        await self.app(scope, counted_receive, send)
