"""Sharded databases: a folder of ordinary database files and a manifest, built, updated
and searched as Dask tasks (or on local threads).

* :func:`build_sharded_database` - SMILES/SDF files -> a sharded database folder
* :func:`update_sharded_database`, :func:`append_sharded_fingerprints` - route by id
* :class:`ShardedSearchEngine` - :class:`kelbrac.FPSearchEngine`'s interface and results
* :func:`sharded_info`, :func:`is_sharded`, :func:`dask_client`
"""

from .build import append_sharded_fingerprints, build_sharded_database, update_sharded_database
from .cluster import dask_client
from .engine import ShardedSearchEngine
from .info import sharded_info
from .manifest import Manifest, ShardMismatchError, is_sharded
from .routing import shard_of

__all__ = [
    "build_sharded_database",
    "update_sharded_database",
    "append_sharded_fingerprints",
    "ShardedSearchEngine",
    "sharded_info",
    "is_sharded",
    "shard_of",
    "Manifest",
    "ShardMismatchError",
    "dask_client",
]
