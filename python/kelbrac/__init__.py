"""kelbrac: Tanimoto similarity search over molecular fingerprint databases.

The native module ``kelbracLib`` stores fingerprints in an HDF5 file, clusters
them and searches them; this package makes the fingerprints from molecules and
gives the everyday entry points:

* :func:`build_database` - SMILES/SDF files -> a clustered database file
* :class:`FPSearchEngine` - search a database by SMILES, molecule or fingerprint
* :func:`update_database`, :func:`recluster_database`, :func:`database_info`
* :func:`compact_database` - give back the space that updates left unused
* :class:`Fingerprinter` - the fingerprint types and their stored parameters
* :func:`build_sharded_database`, :class:`ShardedSearchEngine` - a database split into
  shard files, built and searched on Dask (:mod:`kelbrac.sharded`)
* the ``kelbrac`` command line (``kelbrac --help``)
"""

__version__ = "0.1.0"

__all__ = [
    "__version__",
    "build_database",
    "update_database",
    "recluster_database",
    "compact_database",
    "database_info",
    "LoadSummary",
    "FPSearchEngine",
    "build_sharded_database",
    "ShardedSearchEngine",
    "Fingerprinter",
    "FP_TYPES",
    "DEFAULT_CLUSTER_THRESHOLD",
    "native_output",
]

# Submodules are imported on first use, so "kelbrac --help" and "kelbrac --version"
# work (and start fast) without loading RDKit or the native module.
_LAZY = {
    "build_database": "build",
    "update_database": "build",
    "recluster_database": "build",
    "LoadSummary": "build",
    "DEFAULT_CLUSTER_THRESHOLD": "build",
    "compact_database": "compact",
    "database_info": "database",
    "FPSearchEngine": "search",
    "build_sharded_database": "sharded",
    "ShardedSearchEngine": "sharded",
    "Fingerprinter": "fingerprints",
    "FP_TYPES": "fingerprints",
    "native_output": "_native",
}


def __getattr__(name):
    module = _LAZY.get(name)
    if module is None:
        raise AttributeError(f"module 'kelbrac' has no attribute {name!r}")
    import importlib

    value = getattr(importlib.import_module(f"{__name__}.{module}"), name)
    globals()[name] = value
    return value


def __dir__():
    return sorted(set(globals()) | set(__all__))
