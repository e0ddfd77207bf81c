"""Reading molecules from SMILES and SDF files (plain or gzip-compressed).

SMILES files (``.smi``, ``.smiles``, ``.ism``, ``.can``, ``.txt``, ``.tsv``):
one molecule per line, ``SMILES<TAB>ID`` or ``SMILES ID``.  With a tab, the ID
is the second tab-separated field (it may contain spaces); without one, the ID
is the second whitespace-separated token.  Blank lines and lines starting with
``#`` are skipped, and so is a first line that looks like a header (first
field ``smiles``, ``smi`` or ``canonical_smiles``, any case).  Lines without an
ID get a generated one (see :func:`generated_id`).

SDF files (``.sdf``, ``.sd``): the ID is the record's title line (``_Name``),
or the value of the data field named by ``id_field``; records without one get a
generated ID.

Files of any other name need an explicit format (there is no guessing: a CSV
file read as SMILES would give nothing but failures).  Text is UTF-8, or UTF-16/32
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
import gzip
import io
import os
import re
from dataclasses import dataclass
from typing import Iterator, List, Optional, Sequence, Tuple, Union

from rdkit import Chem

__all__ = ["Record", "UnknownFormatError", "detect_format", "iter_records", "scan", "parse_record",
           "generated_id", "MAX_SMILES_BYTES"]

PathLike = Union[str, "os.PathLike[str]"]

#: SMILES of this many bytes or more are not kept (the native record field is 1024 bytes).
MAX_SMILES_BYTES = 1024

_SMILES_EXT = (".smi", ".smiles", ".ism", ".can", ".txt", ".tsv")
_SDF_EXT = (".sdf", ".sd", ".mol")
# UTF-32 first: its little-endian mark begins with UTF-16's.
_BOMS = ((codecs.BOM_UTF32_LE, "utf-32"), (codecs.BOM_UTF32_BE, "utf-32"),
         (codecs.BOM_UTF8, "utf-8-sig"), (codecs.BOM_UTF16_LE, "utf-16"), (codecs.BOM_UTF16_BE, "utf-16"))
_HDF5_SIGNATURE = b"\x89HDF\r\n\x1a\n"
_HEADER_WORDS = {"smiles", "smi", "canonical_smiles", "isomeric_smiles"}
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


def _open_binary(path: str):
    with open(path, "rb") as raw:
        magic = raw.read(2)
    return gzip.open(path, "rb") if magic == b"\x1f\x8b" else open(path, "rb")


def _text_encoding(path: str) -> str:
    """The encoding of a molecule file, from its byte-order mark; refuses binary files."""
    with _open_binary(path) as fh:
        head = fh.read(4096)
    for bom, encoding in _BOMS:
        if head.startswith(bom):
            return encoding
    if head.startswith(_HDF5_SIGNATURE):
        raise ValueError(f"{path!r} is an HDF5 file (a database?), not a SMILES or SDF file")
    if b"\x00" in head:
        raise ValueError(f"{path!r} is not a text file: it holds NUL bytes (binary data, or UTF-16 "
                         "without a byte-order mark)")
    return "utf-8"


def _open_text(path: str, encoding: str):
    return io.TextIOWrapper(_open_binary(path), encoding=encoding, errors="replace")


class UnknownFormatError(ValueError):
    """A molecule file whose name does not tell its format; ``hint`` says how to give it."""

    def __init__(self, path: str, hint: str = "give the format (fmt='smi' or 'sdf')"):
        self.path = path
        super().__init__(
            f"cannot tell the format of {path!r} from its name (known: {', '.join(_SMILES_EXT)} "
            f"for SMILES, {', '.join(_SDF_EXT)} for SDF, each also with .gz); {hint}"
        )


def format_from_name(path: PathLike) -> Optional[str]:
    """``"smi"`` or ``"sdf"`` from the file name, or ``None`` for an unknown ending."""
    name = os.fspath(path).lower()
    if name.endswith(".gz"):
        name = name[:-3]
    if name.endswith(_SDF_EXT):
        return "sdf"
    if name.endswith(_SMILES_EXT):
        return "smi"
    return None


def detect_format(path: PathLike, fmt: Optional[str] = None) -> str:
    """``"smi"`` or ``"sdf"``: from ``fmt`` when given, else from the file name."""
    if fmt is not None:
        f = fmt.strip().lower().lstrip(".")
        if f in ("smi", "smiles", "txt"):
            return "smi"
        if f in ("sdf", "sd", "mol"):
            return "sdf"
        raise ValueError(f"unknown input format {fmt!r} (use 'smi' or 'sdf')")
    found = format_from_name(path)
    if found is None:
        raise UnknownFormatError(os.fspath(path))
    return found


def _smiles_records(path: str, encoding: str) -> Iterator[Record]:
    with _open_text(path, encoding) as fh:
        yield from smiles_line_records(fh, path)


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


def _sdf_records(path: str, encoding: str, id_field: Optional[str]) -> Iterator[Record]:
    with _open_text(path, encoding) as fh:
        lines: List[str] = []
        start = 1
        for lineno, line in enumerate(fh, 1):
            if line.startswith("$$$$"):
                if any(x.strip() for x in lines):
                    yield _sdf_record(lines, path, start, id_field)
                lines = []
                start = lineno + 1
            else:
                lines.append(line)
        if any(x.strip() for x in lines):
            yield _sdf_record(lines, path, start, id_field)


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
    sources: Union[PathLike, Sequence[PathLike]],
    fmt: Optional[str] = None,
    id_field: Optional[str] = None,
) -> Iterator[Record]:
    """Yield the :class:`Record` of every molecule of every source, in order."""
    for src in _as_list(sources):
        path = os.fspath(src)
        if not os.path.exists(path):
            raise FileNotFoundError(f"input file not found: {path!r}")
        if os.path.isdir(path):
            raise IsADirectoryError(f"input is a directory, not a file: {path!r}")
        encoding = _text_encoding(path)
        if detect_format(path, fmt) == "sdf":
            yield from _sdf_records(path, encoding, id_field)
        else:
            yield from _smiles_records(path, encoding)


def scan(
    sources: Union[PathLike, Sequence[PathLike]],
    fmt: Optional[str] = None,
    id_field: Optional[str] = None,
) -> Tuple[int, int]:
    """Count the records of ``sources`` and find the longest ID (in UTF-8 bytes).

    Records without an ID count with the length of their generated ID.
    """
    n = 0
    longest = 0
    for rec in iter_records(sources, fmt, id_field):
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


def _as_list(sources) -> List[PathLike]:
    if isinstance(sources, (str, bytes, os.PathLike)):
        return [sources]
    out = list(sources)
    if not out:
        raise ValueError("no input files given")
    return out
