"""What a database file holds: counts, fingerprint parameters, popcount bins."""

from __future__ import annotations

import json
import os
from typing import Any, Dict, Iterator, List, Tuple, Union

from ._native import kelbracLib, opening_database
from .fingerprints import describe_params

__all__ = ["file_info", "clustered_per_bin", "unclustered_per_bin"]


def _each_bin(f):
    """(popcount, bin group) of every bin listed in an open database file."""
    if "popCountArray" not in f or "popCountBins" not in f:
        return
    bins = f["popCountBins"]
    for p in f["popCountArray"][()]:
        group = bins.get(f"popCountBin_{int(p)}")
        if group is not None:
            yield int(p), group


def _cluster_counts(group, cfp_size: int) -> Tuple[int, int]:
    """(clusters, molecules in clusters) of a bin group, from dataset shapes only."""
    clusters = clustered = 0
    if "clusters" in group:
        cg = group["clusters"]
        if "clusterIDs" in cg:
            clusters = int(cg["clusterIDs"].shape[0])
        if "fpArrayInCluster" in cg:
            clustered = int(cg["fpArrayInCluster"].shape[0] // cfp_size)
    return clusters, clustered


def _bin_groups(path: str) -> Iterator[Tuple[int, Any, int]]:
    """(popcount, bin group, CFPSize) of every bin listed in the database file at ``path``."""
    import h5py  # only needed here

    with h5py.File(path, "r") as f:
        bins = list(_each_bin(f))
        if not bins:
            return
        cfp_size = int(f.attrs["CFPSize"])
        for p, group in bins:
            yield p, group, cfp_size


def _live_molecules(group, cfp_size: int) -> int:
    """Molecules in the rows of a bin group (vacated slots, whose popcount word is 0, excluded)."""
    if "cfpData" not in group:
        return 0
    data = group["cfpData"]
    if data.shape[0] < cfp_size:
        return 0
    pc_index = int(group.file.attrs["CFPPopCountIndex"])
    return int((data[pc_index::cfp_size] != 0).sum())


def unclustered_per_bin(path: Union[str, "os.PathLike[str]"]) -> Dict[int, int]:
    """Molecules that no cluster holds, per popcount bin (bins without any are left out).

    A search cannot find them until the bin is clustered again.  Cheap for a clustered
    file: the popcount words are read only in bins holding more slots than cluster members.
    """
    out: Dict[int, int] = {}
    for p, group, cfp_size in _bin_groups(os.fspath(path)):
        rows = group["cfpData"].shape[0] // cfp_size if "cfpData" in group else 0
        clustered = _cluster_counts(group, cfp_size)[1]
        if rows <= clustered:
            continue
        live = _live_molecules(group, cfp_size)
        if live > clustered:
            out[p] = live - clustered
    return out


def clustered_per_bin(path: Union[str, "os.PathLike[str]"]) -> Dict[int, int]:
    """Molecules in the clusters of each popcount bin of a database file (the ones a search
    can score).

    Cheap: reads dataset shapes only, not the fingerprints.
    """
    return {p: _cluster_counts(group, cfp_size)[1]
            for p, group, cfp_size in _bin_groups(os.fspath(path))}


def file_info(path: Union[str, "os.PathLike[str]"], bins: bool = True) -> Dict[str, Any]:
    """A dict describing the database file at ``path``.

    Keys: ``path``, ``file_size`` (bytes), ``molecules``, ``fp_params`` (dict,
    or the raw text when it is not JSON), ``fingerprint`` (short description),
    ``fp_bits``, ``mol_id_max_chars``, ``cluster_threshold``, ``info`` and, with
    ``bins``: ``bins`` (one dict per popcount bin: ``popcount``, ``molecules``,
    ``clusters``, ``clustered``), ``num_bins``, ``num_clusters`` and
    ``unclustered`` (molecules not yet in a cluster, hence not searchable until
    the next clustering) and ``unclustered_bins`` (the popcounts of the bins
    holding them).
    """
    path = os.fspath(path)
    if not os.path.isfile(path):
        raise FileNotFoundError(f"database file not found: {path!r}")
    with opening_database(path):
        store = kelbracLib.FingerprintStore(path, mode="r")
    try:
        raw = store.fp_params_json
        info: Dict[str, Any] = {
            "path": path,
            "file_size": os.path.getsize(path),
            "molecules": store.num_mols,
            "fp_bits": store.fp_bits_size,
            "mol_id_max_chars": store.mol_id_max_chars,
            "cluster_threshold": round(float(store.inner_clustering_threshold), 6),
            "info": store.info,
        }
        if bins:
            # Per popcount bin, as the store counts it: molecules (vacated slots excluded),
            # clusters and clustered members.
            b = kelbracLib._bin_statistics(store)
    finally:
        store.close()
    try:
        params = json.loads(raw) if raw else {}
    except json.JSONDecodeError:
        params = raw
    info["fp_params"] = params
    info["fingerprint"] = describe_params(params, info["fp_bits"])
    if bins:
        info["bins"] = b
        info["num_bins"] = len(b)
        info["num_clusters"] = sum(x["clusters"] for x in b)
        info["unclustered"] = sum(max(0, x["molecules"] - x["clustered"]) for x in b)
        info["unclustered_bins"] = [x["popcount"] for x in b if x["molecules"] > x["clustered"]]
    return info
