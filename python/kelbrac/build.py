"""Building, updating and re-clustering database files."""

from __future__ import annotations

import collections
import datetime
import fcntl
import json
import inspect
import multiprocessing
import os
import signal
import tempfile
import time
from dataclasses import asdict, dataclass, field
from typing import Any, Dict, List, Optional, Sequence, Tuple, Union

from rdkit import Chem

from . import __version__
from ._defaults import DEFAULT_CLUSTER_THRESHOLD
from ._native import check_native_output, kelbracLib, opening_database
from ._native import native_output as _redirect
from ._progress import progress_bar
from .fingerprints import Fingerprinter, silence_rdkit
from .output_file import umask_mode
from .readers import (MAX_SMILES_BYTES, Record, generated_id, iter_records, molecule_sources, scan,
                      source_files, source_name)

__all__ = [
    "DEFAULT_CLUSTER_THRESHOLD",
    "DEFAULT_MOL_ID_MAX_CHARS",
    "MAX_MOL_ID_CHARS",
    "LoadSummary",
    "DatabaseExistsError",
    "BuildSettings",
    "build_database",
    "update_database",
    "recluster_database",
]

#: Smallest ID area a new database gets (15 characters use two 64-bit words).
DEFAULT_MOL_ID_MAX_CHARS = 15
#: Longest ID the native store accepts.
MAX_MOL_ID_CHARS = 63
#: How many problem records a summary keeps as examples.
MAX_EXAMPLES = 20

_CHUNK = 512  # molecules per fingerprinting task
_AUTO_WORKERS_MIN_RECORDS = 20000

#: File names ("-": standard input), or molecules as Python data (see
#: :func:`kelbrac.readers.molecule_sources`).
Sources = Union[str, "os.PathLike[str]", Sequence[Union[str, "os.PathLike[str]"]], Any]


class DatabaseExistsError(FileExistsError):
    """A build would replace the database ``path`` (``what``: "database file" or "sharded
    database"), and overwriting was not asked for."""

    def __init__(self, what: str, path: str):
        super().__init__(f"{what} already exists: {path!r} (use overwrite=True)")
        self.what = what
        self.path = path


@dataclass
class LoadSummary:
    """What :func:`build_database` or :func:`update_database` did.

    ``stored`` molecules were written; ``read`` records were found in the
    sources.  Records not stored are counted by reason: ``failed`` (the
    molecule did not parse), ``long_records`` (a SMILES line of 1024 bytes or
    more: it could not be stored, and is skipped before parsing because RDKit's
    parse time grows steeply with length), ``long_ids`` (ID longer than
    ``mol_id_max_chars`` or containing a NUL character), ``duplicate_ids`` (an
    earlier record had the same ID; build only: in an update the last record of
    an ID wins) and ``empty_fingerprints`` (the fingerprint has no bit set, e.g.
    MACCS keys of a lone atom).  ``long_smiles`` counts stored SDF molecules
    whose canonical SMILES is too long to keep (1024 bytes or more): they are
    searchable, but their stored SMILES is empty.  ``examples`` holds up to 20
    messages about such records.
    """

    path: str
    operation: str
    read: int = 0
    stored: int = 0
    failed: int = 0
    long_records: int = 0
    long_ids: int = 0
    duplicate_ids: int = 0
    empty_fingerprints: int = 0
    long_smiles: int = 0
    appended: int = 0
    replaced: int = 0
    molecules: int = 0
    mol_id_max_chars: int = 0
    fp_params: Dict[str, Any] = field(default_factory=dict)
    cluster_threshold: float = 0.0
    seconds: float = 0.0
    clustering_seconds: float = 0.0
    workers: int = 1
    examples: List[str] = field(default_factory=list)

    @property
    def skipped(self) -> int:
        return (self.failed + self.long_records + self.long_ids + self.duplicate_ids
                + self.empty_fingerprints)

    def as_dict(self) -> Dict[str, Any]:
        d = asdict(self)
        d["skipped"] = self.skipped
        return d

    def problems_text(self) -> str:
        """One line per kind of skipped record (empty when none was skipped)."""
        parts = []
        if self.failed:
            parts.append(f"{self.failed} molecule(s) failed to parse")
        if self.long_records:
            parts.append(
                f"{self.long_records} molecule(s) skipped unparsed: SMILES of {MAX_SMILES_BYTES} or "
                "more characters"
            )
        if self.long_ids:
            parts.append(
                f"{self.long_ids} molecule(s) skipped: ID longer than {self.mol_id_max_chars} "
                "characters or not storable"
            )
        if self.duplicate_ids:
            parts.append(f"{self.duplicate_ids} molecule(s) skipped: duplicate ID")
        if self.empty_fingerprints:
            parts.append(f"{self.empty_fingerprints} molecule(s) skipped: empty fingerprint")
        if self.long_smiles:
            parts.append(
                f"{self.long_smiles} molecule(s) stored without SMILES: SMILES of "
                f"{MAX_SMILES_BYTES} or more characters"
            )
        return "\n".join(parts)


# --------------------------------------------------------------------------------------------
# Fingerprinting (optionally in worker processes)
# --------------------------------------------------------------------------------------------
_worker_fper: Optional[Fingerprinter] = None


def _worker_init(params: Dict[str, Any]) -> None:
    global _worker_fper
    # Workers end on SIGTERM (Pool.terminate sends it) even when the parent has installed
    # handlers that unwind it instead (the command line does).
    for sig in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, signal.SIG_DFL)
    silence_rdkit()
    _worker_fper = Fingerprinter.from_params(params)


def _fingerprint_chunk(
    items: List[Tuple[bool, str]], fper: Optional[Fingerprinter] = None
) -> List[Tuple[Optional[str], Optional[str]]]:
    """(is_sdf, text) -> (bits or None if unparsable, SMILES for SDF records)."""
    fper = fper or _worker_fper
    out: List[Tuple[Optional[str], Optional[str]]] = []
    for is_sdf, text in items:
        try:
            mol = Chem.MolFromMolBlock(text) if is_sdf else Chem.MolFromSmiles(text)
            if mol is None:
                out.append((None, None))
                continue
            bits = fper.bits(mol)
            out.append((bits, Chem.MolToSmiles(mol) if is_sdf else None))
        except Exception:  # an RDKit failure on one molecule must not end the run
            out.append((None, None))
    return out


class _Pipeline:
    """Reads records, fingerprints them in order and hands out store-ready tuples."""

    def __init__(self, fper: Fingerprinter, workers: int):
        self.fper = fper
        self.workers = workers
        self.pool = None
        if workers > 1:
            ctx = multiprocessing.get_context("fork")
            self.pool = ctx.Pool(workers, initializer=_worker_init, initargs=(fper.params(),))

    def close(self) -> None:
        if self.pool is not None:
            self.pool.terminate()
            self.pool.join()
            self.pool = None

    def run(self, records, on_chunk):
        """Call ``on_chunk(metas, results)`` for each chunk, in input order.

        ``records`` yields (meta, Record) pairs; meta is passed back unchanged.
        """
        pending: "collections.deque" = collections.deque()
        max_pending = 4 * self.workers
        metas: List[Any] = []
        items: List[Tuple[bool, str]] = []

        def submit():
            nonlocal metas, items
            if not metas:
                return
            if self.pool is None:
                on_chunk(metas, _fingerprint_chunk(items, self.fper))
            else:
                pending.append((metas, self.pool.apply_async(_fingerprint_chunk, (items,))))
                while len(pending) >= max_pending:
                    m, res = pending.popleft()
                    on_chunk(m, res.get())
            metas, items = [], []

        for meta, rec in records:
            metas.append(meta)
            items.append((rec.is_sdf, rec.text))
            if len(metas) >= _CHUNK:
                submit()
        submit()
        while pending:
            m, res = pending.popleft()
            on_chunk(m, res.get())


def _resolve_workers(workers: Optional[int], n_records: Optional[int]) -> int:
    if workers is None:
        if n_records is not None and n_records < _AUTO_WORKERS_MIN_RECORDS:
            return 1
        return max(1, min(os.cpu_count() or 1, 8))
    workers = int(workers)
    if workers < 1:
        raise ValueError(f"workers must be >= 1, got {workers}")
    return workers


def auto_id_chars(longest: int) -> int:
    """ID area for IDs up to ``longest`` bytes: whole 64-bit words, at least 15, at most 63."""
    need = max(DEFAULT_MOL_ID_MAX_CHARS, longest)
    need = ((need + 8) // 8) * 8 - 1  # fill the words the NUL-terminated ID needs
    return min(need, MAX_MOL_ID_CHARS)


def check_threshold(value: float, what: str) -> float:
    try:
        v = float(value)
    except (TypeError, ValueError):
        raise ValueError(f"{what} must be a number, got {value!r}") from None
    if not 0.0 < v <= 1.0:
        raise ValueError(f"{what} must be in (0, 1], got {value!r}")
    return v


def check_cluster_mode(mode: str) -> str:
    if mode not in ("memory", "disk"):
        raise ValueError(f"cluster_mode must be 'memory' or 'disk', got {mode!r}")
    return mode


def _check_batch_size(batch_size: int) -> int:
    batch_size = int(batch_size)
    if batch_size < 1:
        raise ValueError(f"batch_size must be >= 1, got {batch_size}")
    return batch_size


@dataclass(frozen=True)
class _Input:
    """The sources of a build or an update, how to read them, and what a scan found."""

    sources: Sources
    fmt: Optional[str]
    id_field: Optional[str]
    smiles_column: Optional[str]
    id_column: Optional[str]
    records: int
    longest_id: int
    workers: int


def _scan_input(sources: Sources, fmt: Optional[str], id_field: Optional[str],
                smiles_column: Optional[str], id_column: Optional[str],
                workers: Optional[int]) -> _Input:
    """Scan ``sources`` (every input readable before anything is written)."""
    records, longest_id = scan(sources, fmt, id_field, smiles_column, id_column)
    return _Input(sources, fmt, id_field, smiles_column, id_column, records, longest_id,
                  _resolve_workers(workers, records))


def new_fingerprinter(fp_type: str, fp_size: Optional[int], fp_options: Optional[Dict[str, Any]],
                   radius: Optional[int]) -> Tuple[Fingerprinter, Dict[str, Any]]:
    """The fingerprinter of a new database and its options (``radius`` folded in)."""
    options = dict(fp_options or {})
    if radius is not None:
        options["radius"] = radius
    return Fingerprinter(fp_type, fp_size, **options), options


def _load(
    summary: LoadSummary,
    fper: Fingerprinter,
    inp: _Input,
    *,
    batch_size: int,
    progress: bool,
    dedupe: bool,
    write,
) -> None:
    """Read, fingerprint and write (``write(batch)``) all molecules of ``inp``."""
    max_chars = summary.mol_id_max_chars
    seen: set = set()
    batch: List[Tuple[str, str, str]] = []

    def note(msg: str) -> None:
        if len(summary.examples) < MAX_EXAMPLES:
            summary.examples.append(msg)

    def records():
        for rec in iter_records(inp.sources, inp.fmt, inp.id_field, inp.smiles_column, inp.id_column):
            summary.read += 1
            mol_id = rec.id or generated_id(summary.read)
            if rec.too_long:
                summary.long_records += 1
                note(f"{rec.where()}: SMILES of {len(rec.text)} characters (ID {mol_id!r}) is too "
                     "long to store, skipped unparsed")
                bar.update(1)
                continue
            if len(mol_id.encode("utf-8")) > max_chars or "\x00" in mol_id:
                summary.long_ids += 1
                note(f"{rec.where()}: ID {mol_id!r} is longer than {max_chars} characters, skipped")
                bar.update(1)
                continue
            if dedupe:
                if mol_id in seen:
                    summary.duplicate_ids += 1
                    note(f"{rec.where()}: duplicate ID {mol_id!r}, skipped")
                    bar.update(1)
                    continue
                seen.add(mol_id)
            yield (mol_id, rec), rec

    def on_chunk(metas, results):
        for (mol_id, rec), (bits, sdf_smiles) in zip(metas, results):
            if bits is None:
                summary.failed += 1
                note(f"{rec.where()}: cannot parse molecule {_short(rec)} (ID {mol_id!r})")
            elif "1" not in bits:
                summary.empty_fingerprints += 1
                note(f"{rec.where()}: molecule {mol_id!r} has an empty fingerprint, skipped")
            else:
                smiles = sdf_smiles if rec.is_sdf else rec.text
                if len(smiles.encode("utf-8")) >= MAX_SMILES_BYTES:
                    summary.long_smiles += 1
                    note(f"{rec.where()}: SMILES of {mol_id!r} has {len(smiles)} characters, "
                         "stored without SMILES")
                    smiles = ""
                batch.append((mol_id, bits, smiles))
        bar.update(len(metas))
        if len(batch) >= batch_size:
            flush()

    def flush():
        while batch:
            part = batch[:batch_size]
            write(part)
            summary.stored += len(part)
            del batch[: len(part)]

    pipeline = _Pipeline(fper, inp.workers)  # fork workers before any bar thread starts
    try:
        with progress_bar(progress, total=inp.records, desc=summary.operation) as bar:
            pipeline.run(records(), on_chunk)
            flush()
    finally:
        pipeline.close()


def check_creatable(path: str) -> None:
    """``FileNotFoundError`` or ``PermissionError`` unless a database can be made at ``path``
    (a file or a folder): its directory exists and is writable."""
    directory = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(directory):
        raise FileNotFoundError(f"cannot create {path!r}: directory {directory!r} does not exist")
    if not os.access(directory, os.W_OK):
        raise PermissionError(f"cannot create {path!r}: directory {directory!r} is not writable")


def _check_target(path: str, sources: Sources, overwrite: bool) -> None:
    """Refuse a database path that cannot or must not be written, before any work."""
    if os.path.isdir(path):
        raise IsADirectoryError(f"database path is a directory: {path!r}")
    check_creatable(path)
    if not os.path.exists(path):
        return
    for src in source_files(sources):
        if os.path.exists(src) and os.path.samefile(src, path):
            raise ValueError(f"the database file {path!r} is also an input file; choose another name")
    if not overwrite:
        raise DatabaseExistsError("database file", path)


_BUILDING_SUFFIX = ".building"


def _building_file(path: str) -> str:
    """The working file of a build of ``path``: created exclusively next to it (never an
    existing file, never through a planted link) under an unpredictable name holding this
    process's id, with the mode the umask gives a new file.  Working files of builds whose
    process has ended are removed first."""
    directory = os.path.dirname(os.path.abspath(path))
    base = os.path.basename(path)
    _remove_stale_builds(directory, base)
    fd, tmp = tempfile.mkstemp(prefix=f".{base}.{os.getpid()}.", suffix=_BUILDING_SUFFIX,
                               dir=directory)
    try:
        os.fchmod(fd, umask_mode())
    finally:
        os.close(fd)
    return tmp


def _remove_stale_builds(directory: str, base: str) -> None:
    """Remove ".BASE.PID[.XXXXXXXX].building" files left by builds that were killed: their
    process is gone and no process holds the file open for writing."""
    prefix = f".{base}."
    for name in os.listdir(directory):
        if not (name.startswith(prefix) and name.endswith(_BUILDING_SUFFIX)):
            continue
        pid = name[len(prefix):-len(_BUILDING_SUFFIX)].split(".")[0]
        if not pid.isdigit() or _process_alive(int(pid)):
            continue
        stale = os.path.join(directory, name)
        try:
            fd = os.open(stale, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
        except OSError:
            continue
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)  # no writer has it open
            os.unlink(stale)
        except OSError:
            pass
        finally:
            os.close(fd)


def _process_alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def nothing_stored(summary: LoadSummary, sources: Sources) -> str:
    names = ", ".join(repr(s) for s in _source_list(sources))
    if not summary.read:
        return f"no molecule found in {names}"
    reasons = summary.problems_text().replace("\n", "; ")
    return f"no molecule stored from {names}: {summary.read} record(s) read; {reasons}"


def _source_list(sources: Sources) -> List[str]:
    if isinstance(sources, (str, bytes, os.PathLike)) or not isinstance(sources, (list, tuple)):
        return [source_name(sources)]
    return [source_name(s) for s in sources]


def _short(rec: Record) -> str:
    if rec.is_sdf:
        return "(mol block)"
    return repr(rec.text if len(rec.text) <= 60 else rec.text[:57] + "...")


def default_info(sources: Sources) -> str:
    names = [os.path.basename(s) for s in _source_list(sources)]
    return json.dumps(
        {
            "created": datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0).isoformat(),
            "sources": names,
            "created_by": f"kelbrac {__version__}",
        }
    )


# --------------------------------------------------------------------------------------------
# Public API
# --------------------------------------------------------------------------------------------
class BuildSettings:
    """The keyword arguments of :func:`build_database` (but ``workers`` and ``allow_empty``),
    with its defaults, checked as it checks them: the settings of every shard of a sharded
    build.  Attributes by the arguments' names; ``fp_options`` with ``radius`` folded in,
    ``fper`` the :class:`Fingerprinter` they make."""

    def __init__(self, **options: Any):
        bound = inspect.signature(build_database).bind(None, None, **options)  # TypeError naming a stranger
        bound.apply_defaults()
        args = {k: v for k, v in bound.arguments.items()
                if k not in ("source", "path", "workers", "allow_empty")}
        check_native_output(args["native_output"])
        args["cluster_threshold"] = check_threshold(args["cluster_threshold"], "cluster_threshold")
        check_cluster_mode(args["cluster_mode"])
        args["batch_size"] = _check_batch_size(args["batch_size"])
        self.fper, args["fp_options"] = new_fingerprinter(args["fp_type"], args["fp_size"], args["fp_options"],
                                                          args.pop("radius"))
        self.__dict__.update(args)


def build_database(
    source: Sources,
    path: Union[str, "os.PathLike[str]"],
    *,
    fp_type: str = "morgan",
    radius: Optional[int] = None,
    fp_size: Optional[int] = None,
    fp_options: Optional[Dict[str, Any]] = None,
    mol_id_max_chars: Optional[int] = None,
    cluster_threshold: float = DEFAULT_CLUSTER_THRESHOLD,
    cluster_mode: str = "memory",
    cluster_parallel: bool = False,
    batch_size: int = 100000,
    progress: bool = True,
    workers: Optional[int] = None,
    fmt: Optional[str] = None,
    id_field: Optional[str] = None,
    smiles_column: Optional[str] = None,
    id_column: Optional[str] = None,
    info: Optional[str] = None,
    overwrite: bool = False,
    native_output: str = "silent",
    allow_empty: bool = False,
) -> LoadSummary:
    """Build a database file from SMILES, SDF, CSV or TSV files, or from Python data.

    Parameters
    ----------
    source
        A file name, or a list of them (``.smi``/``.smi.gz``/``.txt``,
        ``.sdf``/``.sdf.gz``, ``.csv``, ``.tsv``; see :mod:`kelbrac.readers` for the
        formats); ``"-"`` is standard input.  Or the molecules themselves: an iterable of
        ``(id, molecule)`` pairs (a SMILES string or an RDKit ``Mol``; an id ``None`` or
        ``""`` gets a generated one), or a pandas DataFrame with the columns named as in a
        CSV file.  Every pair or row is checked first: a bad one raises ``TypeError`` naming
        it, and nothing is written.
    path
        The database file to create.  An existing file is an error unless
        ``overwrite`` is true.  The database is written to a temporary file
        next to ``path`` and renamed when complete, so ``path`` never holds a
        half-built database.
    fp_type, radius, fp_size, fp_options
        The fingerprint: a type of :data:`kelbrac.fingerprints.FP_TYPES`
        (default Morgan, radius 2, 1024 bits), its size in bits (a multiple of
        64) and further type options (e.g. ``{"chirality": True}``).
        ``radius`` is a shortcut for ``fp_options["radius"]``.
    mol_id_max_chars
        The longest molecule ID the database can hold, fixed at creation.
        ``None`` (default): from the input: the longest ID found, at least 15,
        rounded up to fill whole 64-bit words (15, 23, 31, ... 63).  Records
        whose ID is longer are skipped and counted in ``long_ids``.
    cluster_threshold, cluster_mode, cluster_parallel
        Inner clustering: the Tanimoto threshold (0.15 by default), ``"memory"``
        or ``"disk"`` (bins clustered from the file, for inputs that do not
        fit in memory) and the parallel cluster search.
    batch_size
        Molecules per append to the file.
    progress
        Show a progress bar on standard error.
    workers
        Processes computing fingerprints; ``None``: one for small inputs
        (under 20000 records), else one per CPU (at most 8).
    fmt, id_field
        Force the input format (``"smi"``/``"sdf"``/``"csv"``/``"tsv"``; standard input
        without it is sniffed); the SDF data field holding the ID (default: the record
        title).
    smiles_column, id_column
        The columns of a CSV/TSV file or a DataFrame holding the SMILES and the IDs
        (default: the column named ``smiles``, and the one named ``id`` or ``name``, any
        case; without an ID column the IDs are generated).
    info
        Free text stored with the database (default: JSON with the creation
        time, source file names and kelbrac version).
    native_output
        Where the native module's progress lines go: ``"silent"``,
        ``"stderr"`` or ``"stdout"`` (see :func:`kelbrac.native_output`).
    allow_empty
        When false (the default), a build that reads records but stores no
        molecule (every record failed: a CSV file read as SMILES, say) raises
        ``ValueError`` with the counts of skipped records and leaves ``path``
        untouched; inputs without any record still give an empty database.
        When true, such a build gives an empty database too.

    Returns
    -------
    LoadSummary
        Counts (stored, failed to parse, skipped) and timings.
    """
    t0 = time.perf_counter()
    silence_rdkit()
    path = os.fspath(path)
    check_native_output(native_output)
    cluster_threshold = check_threshold(cluster_threshold, "cluster_threshold")
    check_cluster_mode(cluster_mode)
    batch_size = _check_batch_size(batch_size)
    fper, _ = new_fingerprinter(fp_type, fp_size, fp_options, radius)
    source = molecule_sources(source, smiles_column, id_column)

    _check_target(path, source, overwrite)

    inp = _scan_input(source, fmt, id_field, smiles_column, id_column, workers)
    if mol_id_max_chars is None:
        mol_id_max_chars = auto_id_chars(inp.longest_id)
    else:
        mol_id_max_chars = int(mol_id_max_chars)
        if not 1 <= mol_id_max_chars <= MAX_MOL_ID_CHARS:
            raise ValueError(f"mol_id_max_chars must be in 1..{MAX_MOL_ID_CHARS}, got {mol_id_max_chars}")

    summary = LoadSummary(
        path=path,
        operation="build",
        mol_id_max_chars=mol_id_max_chars,
        fp_params=fper.params(),
        cluster_threshold=cluster_threshold,
        workers=inp.workers,
    )
    tmp = _building_file(path)
    store = None
    try:
        store = kelbracLib.FingerprintStore(
            tmp,
            mol_id_max_chars,
            "w",
            fper.fp_size,
            fper.to_json(),
            default_info(source) if info is None else str(info),
            cluster_threshold,
            cluster_mode,
            bool(cluster_parallel),
        )
        _load(summary, fper, inp, batch_size=batch_size, progress=progress, dedupe=True,
              write=store.append_fingerprints)
        t1 = time.perf_counter()
        with _redirect(native_output):
            if summary.stored:
                store.perform_clustering_write()
                store.build_mol_id_index_table()
        summary.clustering_seconds = time.perf_counter() - t1
        summary.molecules = store.num_mols
        summary.appended = summary.stored
        store.close()
        store = None
        if not summary.stored and not allow_empty and summary.read:
            raise ValueError(nothing_stored(summary, source))
        os.replace(tmp, path)
    finally:
        if store is not None:
            try:
                store.close()
            except Exception:
                pass
        if os.path.exists(tmp):
            os.unlink(tmp)
    summary.seconds = time.perf_counter() - t0
    return summary


def update_database(
    path: Union[str, "os.PathLike[str]"],
    source: Sources,
    *,
    batch_size: int = 100000,
    progress: bool = True,
    workers: Optional[int] = None,
    fmt: Optional[str] = None,
    id_field: Optional[str] = None,
    smiles_column: Optional[str] = None,
    id_column: Optional[str] = None,
    cluster_mode: str = "memory",
    native_output: str = "silent",
) -> LoadSummary:
    """Replace the fingerprints of stored molecules and append new ones.

    ``source`` and the options that say how to read it are those of
    :func:`build_database`.

    Molecules of ``source`` whose ID is already in the database get their
    fingerprint and SMILES replaced; the others are appended.  Fingerprints are
    made with the database's own parameters.  The popcount bins touched are
    clustered again.  When an ID occurs several times in ``source``, the last
    occurrence wins.  IDs longer than the database's ``mol_id_max_chars`` are
    skipped and counted in ``long_ids``.  Each batch of ``batch_size``
    molecules is one native update (with its re-clustering).
    """
    t0 = time.perf_counter()
    silence_rdkit()
    path = os.fspath(path)
    check_native_output(native_output)
    check_cluster_mode(cluster_mode)
    batch_size = _check_batch_size(batch_size)
    if not os.path.isfile(path):
        raise FileNotFoundError(f"database file not found: {path!r}")
    inp = _scan_input(molecule_sources(source, smiles_column, id_column), fmt, id_field, smiles_column,
                      id_column, workers)

    with opening_database(path):
        store = kelbracLib.FingerprintStore(path, mode="a", cluster_mode=cluster_mode)
    try:
        fper = Fingerprinter.from_json(store.fp_params_json)
        if fper.fp_size != store.fp_bits_size:
            raise ValueError(
                f"the database's fingerprint parameters ({fper.fp_size} bits) do not match "
                f"its fingerprint size ({store.fp_bits_size} bits)"
            )
        before = store.num_mols
        summary = LoadSummary(
            path=path,
            operation="update",
            mol_id_max_chars=store.mol_id_max_chars,
            fp_params=fper.params(),
            cluster_threshold=store.inner_clustering_threshold,
            workers=inp.workers,
        )

        def write(batch):
            with _redirect(native_output):
                store.update_fingerprints(batch)

        _load(summary, fper, inp, batch_size=batch_size, progress=progress, dedupe=False,
              write=write)
        with _redirect(native_output):
            if summary.stored:
                store.build_mol_id_index_table()
        summary.molecules = store.num_mols
        summary.appended = summary.molecules - before
        summary.replaced = summary.stored - summary.appended
    finally:
        store.close()
    summary.seconds = time.perf_counter() - t0
    return summary


def recluster_database(
    path: Union[str, "os.PathLike[str]"],
    threshold: float,
    *,
    cluster_mode: str = "memory",
    native_output: str = "silent",
) -> float:
    """Cluster every popcount bin of a database again with a new threshold.

    Returns the time taken in seconds.
    """
    t0 = time.perf_counter()
    path = os.fspath(path)
    check_native_output(native_output)
    threshold = check_threshold(threshold, "threshold")
    check_cluster_mode(cluster_mode)
    if not os.path.isfile(path):
        raise FileNotFoundError(f"database file not found: {path!r}")
    with opening_database(path):
        store = kelbracLib.FingerprintStore(path, mode="a", cluster_mode=cluster_mode)
    try:
        with _redirect(native_output):
            store.redo_clustering_write(threshold)
    finally:
        store.close()
    return time.perf_counter() - t0
