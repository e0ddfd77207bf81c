"""The search service: a JSON API and a web page over one database (``kelbrac serve``).

* :mod:`kelbrac.service.engine` - what the service needs from a database, and opening one
* :mod:`kelbrac.service.app` - the FastAPI application (``create_app``)
* :mod:`kelbrac.service.command` - the ``serve`` command of the command line

Nothing here imports FastAPI until an application is made, so the command line
starts without it.
"""
