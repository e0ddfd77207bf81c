"""Reading molecules from SMILES, SDF, CSV and TSV files (plain or gzip-compressed), from
standard input, and from Python data (pairs of ID and molecule, or a pandas DataFrame).

SMILES files (``.smi``, ``.smiles``, ``.ism``, ``.can``, ``.txt``):
one molecule per line, ``SMILES<TAB>ID`` or ``SMILES ID``.  With a tab, the ID
is the second tab-separated field (it may contain spaces); without one, the ID
is the second whitespace-separated token.  Blank lines and lines starting with
``#`` are skipped, and so is a first line that looks like a header (first
field ``smiles``, ``smi`` or ``canonical_smiles``, any case).  Lines without an
ID get a generated one (see :func:`generated_id`).

SDF files (``.sdf``, ``.sd``): the ID is the record's title line (``_Name``),
or the value of the data field named by ``id_field``; records without one get a
generated ID.

CSV and TSV files (``.csv``, ``.tsv``): a header line names the columns; the SMILES are
in the column named by ``smiles_column`` (default: the first named ``smiles``, ``smi``,
``canonical_smiles`` or ``isomeric_smiles``, any case), the IDs in the column named by
``id_column`` (default: one named ``id`` or ``name``, any case; none: generated IDs).  A
missing column, a row with too few fields or a file without a header line is an error.

Files of any other name need an explicit format (there is no guessing: a CSV
file read as SMILES would give nothing but failures).  The source ``"-"`` is standard
input, read once and kept in an unnamed temporary file; its format is ``fmt`` when given,
else sniffed from its first lines (:func:`sniff_format`).  Text is UTF-8, or UTF-16/32
with a byte-order mark; a file holding binary data (e.g. a database given where
molecules were expected) is refused.

Records are split and IDs read as text, without RDKit, so the IDs of a file can
be scanned quickly (:func:`scan`) before anything is parsed; the molecules are
parsed later by :func:`parse_record`.  A SMILES record of ``MAX_SMILES_BYTES`` or
more is marked ``too_long``: it could not be stored, and RDKit's parse time grows
steeply with length, so it should be skipped unparsed.
"""

from __future__ import annotations

import codecs
import csv
import gzip
import io
import numbers
import os
import re
import shutil
import sys
import tempfile
from dataclasses import dataclass
from typing import Any, Iterator, List, Optional, Sequence, Tuple, Union

from rdkit import Chem

__all__ = ["Record", "UnknownFormatError", "detect_format", "iter_records", "scan", "parse_record",
           "generated_id", "molecule_sources", "sniff_format", "stdin_format", "source_name",
           "STDIN", "MAX_SMILES_BYTES"]

PathLike = Union[str, "os.PathLike[str]"]

#: SMILES of this many bytes or more are not kept (the native record field is 1024 bytes).
MAX_SMILES_BYTES = 1024

_SMILES_EXT = (".smi", ".smiles", ".ism", ".can", ".txt")
_SDF_EXT = (".sdf", ".sd", ".mol")
_TABLE_EXT = {".csv": "csv", ".tsv": "tsv"}
#: The source that stands for standard input.
STDIN = "-"
_STDIN_NAME = "<stdin>"
# UTF-32 first: its little-endian mark begins with UTF-16's.
_BOMS = ((codecs.BOM_UTF32_LE, "utf-32"), (codecs.BOM_UTF32_BE, "utf-32"),
         (codecs.BOM_UTF8, "utf-8-sig"), (codecs.BOM_UTF16_LE, "utf-16"), (codecs.BOM_UTF16_BE, "utf-16"))
_HDF5_SIGNATURE = b"\x89HDF\r\n\x1a\n"
_HEADER_WORDS = ("smiles", "smi", "canonical_smiles", "isomeric_smiles")
_ID_WORDS = ("id", "name")
_SDF_FIELD_RE = re.compile(r"^>.*?<([^>]*)>")


@dataclass
class Record:
    """One molecule as read from a file, before parsing.

    ``text`` is the SMILES (SMILES files) or the mol block (SDF files);
    ``id`` is the ID found in the file, or ``""`` when there is none;
    ``source``/``line`` locate the record (line of its first line, 1-based).
    """

    id: str
    text: str
    source: str
    line: int
    is_sdf: bool

    def where(self) -> str:
        return f"{self.source}:{self.line}"

    @property
    def too_long(self) -> bool:
        """A SMILES record too long to store (``MAX_SMILES_BYTES`` or more), best left unparsed."""
        return not self.is_sdf and len(self.text.encode("utf-8")) >= MAX_SMILES_BYTES


def generated_id(number: int) -> str:
    """ID given to the ``number``-th record (1-based, counted over all sources) without one."""
    return f"MOL{number}"


class RecordList:
    """Molecules given as Python data (``name``: how messages call them), turned into
    records once, every element checked before anything is read from them."""

    def __init__(self, name: str, records: List[Record]):
        self.name = name
        self.records = records


_stdin_copy: Optional[Tuple[Any, Any]] = None  # (the sys.stdin read, its unnamed copy)


def _stdin_path() -> str:
    """A path that opens the copy of standard input (read once, on first use)."""
    global _stdin_copy
    if _stdin_copy is None or _stdin_copy[0] is not sys.stdin:
        copy = tempfile.TemporaryFile()  # unnamed: nothing is left behind, whatever happens
        shutil.copyfileobj(sys.stdin.buffer, copy)
        copy.flush()
        _stdin_copy = (sys.stdin, copy)
    # Each opening gets its own offset, so a scan and a read never share a position.
    return f"/proc/self/fd/{_stdin_copy[1].fileno()}"


def source_name(src: Any) -> str:
    """How messages name a source: its path, ``<stdin>``, or the name of a :class:`RecordList`."""
    if isinstance(src, RecordList):
        return src.name
    path = os.fspath(src)
    return _STDIN_NAME if path == STDIN else path


def source_files(sources: Any) -> List[str]:
    """The paths of the files among ``sources`` (not standard input, not Python data)."""
    return [os.fspath(s) for s in _as_list(sources)
            if not isinstance(s, RecordList) and os.fspath(s) != STDIN]


def _open_binary(path: str):
    with open(path, "rb") as raw:
        magic = raw.read(2)
    return gzip.open(path, "rb") if magic == b"\x1f\x8b" else open(path, "rb")


def _text_encoding(path: str, name: str) -> str:
    """The encoding of a molecule file (called ``name``), from its byte-order mark; refuses
    binary files."""
    with _open_binary(path) as fh:
        head = fh.read(4096)
    for bom, encoding in _BOMS:
        if head.startswith(bom):
            return encoding
    if head.startswith(_HDF5_SIGNATURE):
        raise ValueError(f"{name!r} is an HDF5 file (a database?), not a SMILES or SDF file")
    if b"\x00" in head:
        raise ValueError(f"{name!r} is not a text file: it holds NUL bytes (binary data, or UTF-16 "
                         "without a byte-order mark)")
    return "utf-8"


def _open_text(path: str, encoding: str):
    return io.TextIOWrapper(_open_binary(path), encoding=encoding, errors="replace")


class UnknownFormatError(ValueError):
    """A molecule file whose name does not tell its format; ``hint`` says how to give it."""

    def __init__(self, path: str, hint: str = "give the format (fmt='smi', 'sdf', 'csv' or 'tsv')"):
        self.path = path
        super().__init__(
            f"cannot tell the format of {path!r} from its name (known: {', '.join(_SMILES_EXT)} "
            f"for SMILES, {', '.join(_SDF_EXT)} for SDF, {', '.join(_TABLE_EXT)} for columns "
            f"under a header line, each also with .gz); {hint}"
        )


def format_from_name(path: PathLike) -> Optional[str]:
    """``"smi"``, ``"sdf"``, ``"csv"`` or ``"tsv"`` from the file name, or ``None`` for an
    unknown ending."""
    name = os.fspath(path).lower()
    if name.endswith(".gz"):
        name = name[:-3]
    if name.endswith(_SDF_EXT):
        return "sdf"
    if name.endswith(_SMILES_EXT):
        return "smi"
    return _TABLE_EXT.get(os.path.splitext(name)[1])


def detect_format(path: PathLike, fmt: Optional[str] = None) -> str:
    """``"smi"``, ``"sdf"``, ``"csv"`` or ``"tsv"``: from ``fmt`` when given, else from the
    file name."""
    if fmt is not None:
        f = fmt.strip().lower().lstrip(".")
        if f in ("smi", "smiles", "txt"):
            return "smi"
        if f in ("sdf", "sd", "mol"):
            return "sdf"
        if f in ("csv", "tsv"):
            return f
        raise ValueError(f"unknown input format {fmt!r} (use 'smi', 'sdf', 'csv' or 'tsv')")
    found = format_from_name(path)
    if found is None:
        raise UnknownFormatError(os.fspath(path))
    return found


def sniff_format(head: str, smiles_column: Optional[str] = None) -> str:
    """The format of a text from its first lines: ``"sdf"`` when a line ends a mol block or
    a record, ``"tsv"``/``"csv"`` when the first line is a header of tab- or
    comma-separated columns one of which names SMILES, else ``"smi"``."""
    lines = [line for line in head.splitlines() if line.strip()]
    if any(line.startswith(("$$$$", "M  END")) for line in lines):
        return "sdf"
    words = {w.lower() for w in _HEADER_WORDS + ((smiles_column,) if smiles_column else ())}
    for fmt, delimiter in (("tsv", "\t"), ("csv", ",")):
        fields = next(csv.reader(lines[:1], delimiter=delimiter), [])
        if len(fields) > 1 and any(f.strip().lower() in words for f in fields):
            return fmt
    return "smi"


def stdin_format(fmt: Optional[str] = None, smiles_column: Optional[str] = None) -> str:
    """The format standard input is read in: ``fmt`` when given, else sniffed."""
    if fmt is not None:
        return detect_format(STDIN, fmt)
    path = _stdin_path()
    with _open_text(path, _text_encoding(path, _STDIN_NAME)) as fh:
        return sniff_format(fh.read(1 << 16), smiles_column)


def _column(header: List[str], wanted: Optional[str], defaults: Sequence[str], name: str,
            what: str, option: str, hint: str = "") -> Optional[int]:
    """The position of a column: ``wanted`` (its exact name, else the one name that differs
    only in case), or the first column named like ``defaults`` (any case), else ``None``."""
    folded = [h.lower() for h in header]
    columns = ", ".join(repr(h) for h in header)
    if wanted is not None:
        if wanted in header:
            return header.index(wanted)
        if folded.count(wanted.lower()) == 1:
            return folded.index(wanted.lower())
        raise ValueError(f"{name!r} has no {what} column {wanted!r} (its columns: {columns})")
    for word in defaults:
        if word in folded:
            return folded.index(word)
    if what != "SMILES":
        return None
    raise ValueError(f"{name!r} has no SMILES column: none of its columns ({columns}) is named "
                     f"{', '.join(defaults)}; name it with {option} (--{option.replace('_', '-')} on "
                     f"the command line){hint}")


def _table_records(path: str, name: str, encoding: str, delimiter: str,
                   smiles_column: Optional[str], id_column: Optional[str]) -> Iterator[Record]:
    """The records of a CSV/TSV file: the header line names the columns."""
    with _open_text(path, encoding) as fh:
        rows = csv.reader(fh, delimiter=delimiter)
        header = next((row for row in rows if any(f.strip() for f in row)), None)
        if header is None:
            raise ValueError(f"{name!r} is empty: a CSV/TSV file starts with a header line "
                             "naming its columns")
        header = [h.strip() for h in header]
        hint = ("; a file of SMILES<TAB>ID lines without a header is read with the format 'smi'"
                if delimiter == "\t" else "")
        smi_at = _column(header, smiles_column, _HEADER_WORDS, name, "SMILES", "smiles_column", hint)
        id_at = _column(header, id_column, _ID_WORDS, name, "ID", "id_column")
        last = max(smi_at, -1 if id_at is None else id_at)
        for row in rows:
            if not any(row) or (len(row) == 1 and not row[0].strip()):  # a blank line
                continue
            if len(row) <= last:
                raise ValueError(f"{name}:{rows.line_num}: the row has {len(row)} field(s), but "
                                 f"column {header[last]!r} is field {last + 1}")
            mol_id = "" if id_at is None else row[id_at].strip()
            yield Record(mol_id, row[smi_at].strip(), name, rows.line_num, False)


def _smiles_records(path: str, name: str, encoding: str) -> Iterator[Record]:
    with _open_text(path, encoding) as fh:
        yield from smiles_line_records(fh, name)


def smiles_line_records(lines: Iterator[str], source: str, first_line: int = 1,
                        file_start: bool = True) -> Iterator[Record]:
    """The records of ``lines`` of the SMILES file ``source``, numbered from ``first_line``;
    ``file_start``: the lines begin the file, so the first record may be a header."""
    first = file_start
    for lineno, line in enumerate(lines, first_line):
        s = line.strip()
        if not s or s.startswith("#"):
            continue
        if "\t" in s:
            fields = s.split("\t")
            smi = fields[0].strip()
            mol_id = fields[1].strip() if len(fields) > 1 else ""
        else:
            fields = s.split(None, 2)
            smi = fields[0]
            mol_id = fields[1] if len(fields) > 1 else ""
        if first:
            first = False
            if smi.lower() in _HEADER_WORDS:
                continue
        yield Record(mol_id, smi, source, lineno, False)


def _sdf_records(path: str, name: str, encoding: str, id_field: Optional[str]) -> Iterator[Record]:
    with _open_text(path, encoding) as fh:
        lines: List[str] = []
        start = 1
        for lineno, line in enumerate(fh, 1):
            if line.startswith("$$$$"):
                if any(x.strip() for x in lines):
                    yield _sdf_record(lines, name, start, id_field)
                lines = []
                start = lineno + 1
            else:
                lines.append(line)
        if any(x.strip() for x in lines):
            yield _sdf_record(lines, name, start, id_field)


def _sdf_record(lines: List[str], path: str, start: int, id_field: Optional[str]) -> Record:
    mol_id = ""
    if id_field:
        for i, line in enumerate(lines):
            if line.startswith(">"):
                m = _SDF_FIELD_RE.match(line)
                if m and m.group(1) == id_field and i + 1 < len(lines):
                    mol_id = lines[i + 1].strip()
                    break
    else:
        mol_id = lines[0].strip()
    # The mol block ends at "M  END"; data fields after it are not needed for parsing.
    end = len(lines)
    for i, line in enumerate(lines):
        if line.startswith("M  END"):
            end = i + 1
            break
    return Record(mol_id, "".join(lines[:end]), path, start, True)


def iter_records(
    sources: Union[PathLike, Sequence[PathLike], RecordList],
    fmt: Optional[str] = None,
    id_field: Optional[str] = None,
    smiles_column: Optional[str] = None,
    id_column: Optional[str] = None,
) -> Iterator[Record]:
    """Yield the :class:`Record` of every molecule of every source, in order."""
    for src in _as_list(sources):
        if isinstance(src, RecordList):
            yield from src.records
            continue
        name = source_name(src)
        path = _stdin_path() if name == _STDIN_NAME else name
        if not os.path.exists(path):
            raise FileNotFoundError(f"input file not found: {path!r}")
        if os.path.isdir(path):
            raise IsADirectoryError(f"input is a directory, not a file: {path!r}")
        encoding = _text_encoding(path, name)
        found = stdin_format(fmt, smiles_column) if name == _STDIN_NAME else detect_format(path, fmt)
        if found == "sdf":
            yield from _sdf_records(path, name, encoding, id_field)
        elif found == "smi":
            yield from _smiles_records(path, name, encoding)
        else:
            yield from _table_records(path, name, encoding, "," if found == "csv" else "\t",
                                      smiles_column, id_column)


def scan(
    sources: Union[PathLike, Sequence[PathLike], RecordList],
    fmt: Optional[str] = None,
    id_field: Optional[str] = None,
    smiles_column: Optional[str] = None,
    id_column: Optional[str] = None,
) -> Tuple[int, int]:
    """Count the records of ``sources`` and find the longest ID (in UTF-8 bytes).

    Records without an ID count with the length of their generated ID.
    """
    n = 0
    longest = 0
    for rec in iter_records(sources, fmt, id_field, smiles_column, id_column):
        n += 1
        length = len(rec.id.encode("utf-8")) if rec.id else len(generated_id(n))
        if length > longest:
            longest = length
    return n, longest


def parse_record(rec: Record) -> Optional[Chem.Mol]:
    """The RDKit molecule of a record, or ``None`` if it does not parse."""
    if rec.is_sdf:
        return Chem.MolFromMolBlock(rec.text)
    return Chem.MolFromSmiles(rec.text)


def _as_list(sources) -> List[Union[PathLike, RecordList]]:
    if isinstance(sources, (str, bytes, os.PathLike, RecordList)):
        return [sources]
    out = list(sources)
    if not out:
        raise ValueError("no input files given")
    return out


def molecule_sources(source: Any, smiles_column: Optional[str] = None,
                     id_column: Optional[str] = None) -> Any:
    """``source`` as :func:`iter_records` takes it: file names (and ``"-"``) unchanged; a
    pandas DataFrame (columns chosen as in a CSV file) or an iterable of ``(id, molecule)``
    pairs (a molecule: a SMILES string or an RDKit ``Mol``; an id: a string, an integer, or
    ``None``/``""`` for a generated one) as a :class:`RecordList`.  Every element is checked
    here, so a bad one raises ``TypeError`` naming it before anything is written."""
    if isinstance(source, (str, bytes, os.PathLike, RecordList)):
        return source
    pandas = sys.modules.get("pandas")  # a DataFrame can only come from an imported pandas
    if pandas is not None and isinstance(source, pandas.DataFrame):
        return _frame_records(source, smiles_column, id_column)
    items = list(source)
    if all(isinstance(s, (str, bytes, os.PathLike)) for s in items):
        return items  # file names (none: an error when read)
    return RecordList("<molecules>", [_pair_record(i, item) for i, item in enumerate(items)])


def _molecule_text(value: Any) -> Optional[str]:
    """The SMILES of a molecule given as a SMILES string or an RDKit ``Mol``, else ``None``."""
    if isinstance(value, str):
        return value.strip()
    if isinstance(value, Chem.Mol):
        return Chem.MolToSmiles(value)
    return None


def _id_text(value: Any) -> Optional[str]:
    """An id given as a string or an integer (``""`` for ``None``), else ``None``."""
    if value is None:
        return ""
    if isinstance(value, str):
        return value.strip()
    if isinstance(value, numbers.Integral) and not isinstance(value, bool):  # numpy's too
        return str(int(value))
    return None


def _pair_record(position: int, item: Any) -> Record:
    where = f"element #{position} of the molecules ({_short_repr(item)})"
    if isinstance(item, (str, bytes, os.PathLike)):
        raise TypeError(f"{where}: a file name among (id, molecule) pairs; give either")
    if not isinstance(item, (tuple, list)) or len(item) != 2:
        raise TypeError(f"{where}: expected an (id, molecule) pair")
    return _checked_record(where, item[0], item[1], "the id", "the molecule", "<molecules>", position + 1)


def _checked_record(where: str, mol_id: Any, molecule: Any, id_what: str, molecule_what: str,
                    source: str, line: int) -> Record:
    """The record of an id and a molecule given as Python values; ``TypeError`` saying
    ``where`` for a value of another type."""
    id_text, text = _id_text(mol_id), _molecule_text(molecule)
    if id_text is None:
        raise TypeError(f"{where}: {id_what} must be a string or an integer, not {type(mol_id).__name__}")
    if text is None:
        raise TypeError(f"{where}: {molecule_what} must be a SMILES string or an RDKit Mol, not "
                        f"{type(molecule).__name__}")
    return Record(id_text, text, source, line, False)


def _frame_records(frame: Any, smiles_column: Optional[str], id_column: Optional[str]) -> RecordList:
    name = "<DataFrame>"
    header = [str(c) for c in frame.columns]
    smi_at = _column(header, smiles_column, _HEADER_WORDS, name, "SMILES", "smiles_column")
    id_at = _column(header, id_column, _ID_WORDS, name, "ID", "id_column")
    smiles = frame.iloc[:, smi_at].tolist()
    ids = [None] * len(smiles) if id_at is None else frame.iloc[:, id_at].tolist()
    id_what = "the id" if id_at is None else f"the {header[id_at]!r} value"
    smiles_what = f"the {header[smi_at]!r} value"
    # An empty cell is an empty SMILES (as in a CSV file) or a generated id.
    return RecordList(name, [
        _checked_record(f"row {label!r} of the DataFrame", None if _missing(mol_id) else mol_id,
                        "" if _missing(value) else value, id_what, smiles_what, name, position + 1)
        for position, (label, mol_id, value) in enumerate(zip(frame.index, ids, smiles))])


def _missing(value: Any) -> bool:
    """A missing cell of a DataFrame: ``None`` or a float NaN."""
    return value is None or (isinstance(value, float) and value != value)


def _short_repr(item: Any) -> str:
    text = repr(item)
    return text if len(text) <= 60 else text[:57] + "..."
