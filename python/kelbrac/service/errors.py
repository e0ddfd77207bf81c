"""Every failure of a request becomes JSON ``{"detail": message}`` with a 4xx status.

Input problems are 422 (FastAPI's own status for invalid requests), an unknown
id or path 404, an oversized body 413.  An unexpected failure is logged with its
stack and answered 500 without it; the tests hold that no input reaches that path.
"""

from __future__ import annotations

import logging

from fastapi import FastAPI, Request
from fastapi.exceptions import RequestValidationError
from fastapi.responses import JSONResponse

log = logging.getLogger("kelbrac.service")


class ServiceError(Exception):
    """A request that cannot be answered: its status and a message saying what was wrong."""

    def __init__(self, status: int, message: str):
        super().__init__(message)
        self.status = status
        self.message = message


def error_response(status: int, message: str) -> JSONResponse:
    return JSONResponse({"detail": message}, status_code=status)


def _field(loc) -> str:
    # loc is e.g. ("query", "threshold") or ("body", "smiles", 3): drop where it came from.
    parts = [str(p) for p in loc[1:]] if len(loc) > 1 else [str(p) for p in loc]
    return ".".join(parts) or "request"


def _problem(error) -> str:
    if error.get("type") == "value_error.jsondecode":
        return f"the request body is not valid JSON ({error['msg']})"
    return f"{_field(error['loc'])}: {error['msg']}"


def validation_message(exc: RequestValidationError) -> str:
    """One line naming each invalid field, e.g. "limit: value is not a valid integer"."""
    return "; ".join(_problem(e) for e in exc.errors()) or "invalid request"


def install_error_handlers(app: FastAPI) -> None:
    @app.exception_handler(ServiceError)
    async def _service_error(request: Request, exc: ServiceError):
        return error_response(exc.status, exc.message)

    @app.exception_handler(RequestValidationError)
    async def _invalid(request: Request, exc: RequestValidationError):
        return error_response(422, validation_message(exc))

    @app.exception_handler(Exception)
    async def _unexpected(request: Request, exc: Exception):
        log.exception("unexpected failure answering %s %s", request.method, request.url.path)
        return error_response(500, "internal error (logged by the service)")
