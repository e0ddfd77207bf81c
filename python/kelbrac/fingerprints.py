"""Fingerprint types and their parameters.

A database keeps the parameters of the fingerprint it was built with as JSON
(``FingerprintStore.fp_params_json``), for example::

    {"type": "morgan", "fp_size": 1024, "radius": 2, "chirality": false,
     "features": false, "count_simulation": false,
     "rdkit_version": "2022.09.3", "created_by": "kelbrac 0.1.0"}

:class:`Fingerprinter` turns such parameters back into the RDKit generator, so
queries are fingerprinted exactly like the stored molecules.

Supported types (RDKit's ``rdFingerprintGenerator`` plus MACCS keys):

========== ====================================================================
type       options (defaults)
========== ====================================================================
morgan     radius (2), chirality (False), features (False), count_simulation
           (False)
featmorgan Morgan with pharmacophoric feature invariants: same options; features
           is always True
rdkit      min_path (1), max_path (7), use_hs (True), branched_paths (True),
           use_bond_order (True), bits_per_feature (2), count_simulation (False)
atompair   min_distance (1), max_distance (30), chirality (False),
           count_simulation (True)
torsion    torsion_atom_count (4), chirality (False), count_simulation (True)
maccs      none: 167 MACCS keys, stored padded with zero bits to 192 bits
pattern    none: RDKit's pattern fingerprint (``Chem.PatternFingerprint``), made
           for substructure screening; 2048 bits by default
========== ====================================================================

The database stores fingerprints in 64-bit words, so ``fp_size`` must be a
multiple of 64 (at least 64).  Hashed types default to 1024 bits, pattern
fingerprints to 2048.  MACCS keys
are always stored as 192 bits; the 25 padding bits are always 0, so they change
no Tanimoto score.
"""

from __future__ import annotations

import json
from typing import Any, Dict, Optional

from rdkit import Chem, DataStructs, RDLogger, rdBase
from rdkit.Chem import MACCSkeys, rdFingerprintGenerator

from . import __version__

__all__ = ["FP_TYPES", "DEFAULT_FP_SIZE", "MACCS_BITS", "MACCS_STORED_BITS", "Fingerprinter",
           "describe_params"]

DEFAULT_FP_SIZE = 1024
# Types whose default size differs from DEFAULT_FP_SIZE.
_DEFAULT_SIZES = {"pattern": 2048}
MACCS_BITS = 167
MACCS_STORED_BITS = 192

# type -> {option: default}; the option names are those of the JSON parameters.
_MORGAN_OPTIONS = {"radius": 2, "chirality": False, "features": False, "count_simulation": False}
FP_TYPES: Dict[str, Dict[str, Any]] = {
    "morgan": dict(_MORGAN_OPTIONS),
    "featmorgan": dict(_MORGAN_OPTIONS, features=True),
    "rdkit": {
        "min_path": 1,
        "max_path": 7,
        "use_hs": True,
        "branched_paths": True,
        "use_bond_order": True,
        "bits_per_feature": 2,
        "count_simulation": False,
    },
    "atompair": {"min_distance": 1, "max_distance": 30, "chirality": False, "count_simulation": True},
    "torsion": {"torsion_atom_count": 4, "chirality": False, "count_simulation": True},
    "maccs": {},
    "pattern": {},
}

# Keys of the JSON parameters that describe provenance, not the fingerprint.
_INFO_KEYS = ("rdkit_version", "created_by")


def silence_rdkit() -> None:
    """Turn off RDKit's parse warnings and errors (kelbrac counts failures itself)."""
    RDLogger.DisableLog("rdApp.*")


def _coerce(name: str, value: Any, default: Any) -> Any:
    """Convert ``value`` to the type of ``default`` (accepts CLI strings)."""
    if isinstance(default, bool):
        if isinstance(value, bool):
            return value
        if isinstance(value, int) and value in (0, 1):
            return bool(value)
        if isinstance(value, str) and value.strip().lower() in ("1", "true", "yes", "on"):
            return True
        if isinstance(value, str) and value.strip().lower() in ("0", "false", "no", "off"):
            return False
        raise ValueError(f"fingerprint option {name!r} must be true or false, got {value!r}")
    if isinstance(default, int):
        if isinstance(value, bool):
            raise ValueError(f"fingerprint option {name!r} must be an integer, got {value!r}")
        try:
            return int(value)
        except (TypeError, ValueError):
            raise ValueError(f"fingerprint option {name!r} must be an integer, got {value!r}") from None
    return value


def pattern_fingerprint(mol: Chem.Mol, fp_size: int) -> DataStructs.ExplicitBitVect:
    """RDKit's pattern fingerprint of a molecule or of a query (SMARTS) molecule.

    A query molecule (from SMARTS) has no valences or ring information until they are
    computed; they are computed on a copy, as RDKit's substructure library does for its
    screen, so that a query and every molecule containing it give fingerprints whose bits
    contain the query's.
    """
    if mol.NeedsUpdatePropertyCache():
        mol = Chem.Mol(mol)
        mol.UpdatePropertyCache(strict=False)
        Chem.FastFindRings(mol)
    return Chem.PatternFingerprint(mol, fpSize=fp_size)


class Fingerprinter:
    """Makes fingerprints of one type and size, as strings of "0" and "1".

    >>> fp = Fingerprinter("morgan", radius=2, fp_size=1024)
    >>> bits = fp.bits_from_smiles("c1ccccc1O")
    >>> len(bits)
    1024
    """

    def __init__(self, fp_type: str = "morgan", fp_size: Optional[int] = None, **options: Any):
        fp_type = str(fp_type).strip().lower()
        if fp_type not in FP_TYPES:
            raise ValueError(
                f"unknown fingerprint type {fp_type!r}; choose one of {', '.join(FP_TYPES)}"
            )
        defaults = FP_TYPES[fp_type]
        unknown = sorted(set(options) - set(defaults))
        if unknown:
            allowed = ", ".join(defaults) if defaults else "none"
            raise ValueError(
                f"unknown option(s) {', '.join(unknown)} for fingerprint type {fp_type!r} "
                f"(allowed: {allowed})"
            )
        params = {k: _coerce(k, options.get(k, v), v) for k, v in defaults.items()}
        if fp_type == "featmorgan":
            params["features"] = True

        if fp_type == "maccs":
            if fp_size not in (None, MACCS_STORED_BITS):
                raise ValueError(
                    f"MACCS keys have {MACCS_BITS} bits and are stored as {MACCS_STORED_BITS} bits "
                    f"(padded with zeros); fp_size cannot be set to {fp_size}"
                )
            fp_size = MACCS_STORED_BITS
        else:
            if fp_size is None:
                fp_size = _DEFAULT_SIZES.get(fp_type, DEFAULT_FP_SIZE)
            if isinstance(fp_size, bool) or not isinstance(fp_size, int):
                try:
                    fp_size = int(fp_size)
                except (TypeError, ValueError):
                    raise ValueError(f"fp_size must be an integer, got {fp_size!r}") from None
            if fp_size < 64 or fp_size % 64:
                raise ValueError(
                    f"fp_size must be a positive multiple of 64 (fingerprints are stored in "
                    f"64-bit words), got {fp_size}"
                )
        self.fp_type = fp_type
        self.fp_size = int(fp_size)
        self.options = params
        self._generator = self._make_generator()

    # -- construction -------------------------------------------------------------------------
    def _make_generator(self):
        o = self.options
        t = self.fp_type
        if t in ("morgan", "featmorgan"):
            kwargs = dict(
                radius=o["radius"],
                countSimulation=o["count_simulation"],
                includeChirality=o["chirality"],
                fpSize=self.fp_size,
            )
            if o["features"]:
                kwargs["atomInvariantsGenerator"] = rdFingerprintGenerator.GetMorganFeatureAtomInvGen()
            if o["radius"] < 0:
                raise ValueError(f"radius must be >= 0, got {o['radius']}")
            return rdFingerprintGenerator.GetMorganGenerator(**kwargs)
        if t == "rdkit":
            if not 1 <= o["min_path"] <= o["max_path"]:
                raise ValueError("rdkit fingerprints need 1 <= min_path <= max_path")
            return rdFingerprintGenerator.GetRDKitFPGenerator(
                minPath=o["min_path"],
                maxPath=o["max_path"],
                useHs=o["use_hs"],
                branchedPaths=o["branched_paths"],
                useBondOrder=o["use_bond_order"],
                countSimulation=o["count_simulation"],
                fpSize=self.fp_size,
                numBitsPerFeature=o["bits_per_feature"],
            )
        if t == "atompair":
            if not 1 <= o["min_distance"] <= o["max_distance"]:
                raise ValueError("atom pair fingerprints need 1 <= min_distance <= max_distance")
            return rdFingerprintGenerator.GetAtomPairGenerator(
                minDistance=o["min_distance"],
                maxDistance=o["max_distance"],
                includeChirality=o["chirality"],
                countSimulation=o["count_simulation"],
                fpSize=self.fp_size,
            )
        if t == "torsion":
            return rdFingerprintGenerator.GetTopologicalTorsionGenerator(
                includeChirality=o["chirality"],
                torsionAtomCount=o["torsion_atom_count"],
                countSimulation=o["count_simulation"],
                fpSize=self.fp_size,
            )
        return None  # maccs, pattern: functions, not generators

    # -- parameters as stored in a database ----------------------------------------------------
    def params(self) -> Dict[str, Any]:
        """The parameters as a dict (what :meth:`to_json` writes)."""
        d: Dict[str, Any] = {"type": self.fp_type, "fp_size": self.fp_size}
        d.update(self.options)
        d["rdkit_version"] = rdBase.rdkitVersion
        d["created_by"] = f"kelbrac {__version__}"
        return d

    def to_json(self) -> str:
        return json.dumps(self.params(), sort_keys=False)

    @classmethod
    def from_params(cls, params: Dict[str, Any]) -> "Fingerprinter":
        if not isinstance(params, dict) or "type" not in params:
            raise ValueError("fingerprint parameters must be a JSON object with a 'type' key")
        options = {k: v for k, v in params.items() if k not in ("type", "fp_size") + _INFO_KEYS}
        if params["type"] == "featmorgan":
            options.pop("features", None)
        return cls(params["type"], params.get("fp_size"), **options)

    @classmethod
    def from_json(cls, text: str) -> "Fingerprinter":
        """Rebuild the fingerprinter of a database from its ``fp_params_json``."""
        if not text or not text.strip():
            raise ValueError("the database has no fingerprint parameters")
        try:
            params = json.loads(text)
        except json.JSONDecodeError as exc:
            raise ValueError(f"the fingerprint parameters are not valid JSON: {exc}") from None
        return cls.from_params(params)

    def describe(self) -> str:
        """Short human-readable form, e.g. ``morgan radius=2 (1024 bits)``."""
        opts = " ".join(f"{k}={str(v).lower() if isinstance(v, bool) else v}" for k, v in self.options.items())
        return f"{self.fp_type}{' ' + opts if opts else ''} ({self.fp_size} bits)"

    def __repr__(self) -> str:
        opts = "".join(f", {k}={v!r}" for k, v in self.options.items())
        return f"Fingerprinter({self.fp_type!r}, fp_size={self.fp_size}{opts})"

    # -- fingerprints ---------------------------------------------------------------------------
    def bitvect(self, mol: Chem.Mol) -> DataStructs.ExplicitBitVect:
        """The RDKit fingerprint of ``mol`` (MACCS: the 167 keys, unpadded)."""
        if self.fp_type == "pattern":
            return pattern_fingerprint(mol, self.fp_size)
        if self._generator is None:
            return MACCSkeys.GenMACCSKeys(mol)
        return self._generator.GetFingerprint(mol)

    def bits(self, mol: Chem.Mol) -> str:
        """The fingerprint of ``mol`` as the database stores it: ``fp_size`` chars of 0/1."""
        return self.bits_from_bitvect(self.bitvect(mol))

    def check_bitvect(self, fp: DataStructs.ExplicitBitVect) -> None:
        """``ValueError`` unless ``fp`` has the database's size (MACCS: also its 167 keys,
        stored padded with zero bits)."""
        n = fp.GetNumBits()
        if n != self.fp_size and not (self.fp_type == "maccs" and n == MACCS_BITS):
            raise ValueError(
                f"the bit vector has {n} bits, but the database's fingerprints have {self.fp_size}"
            )

    def bits_from_bitvect(self, fp: DataStructs.ExplicitBitVect) -> str:
        self.check_bitvect(fp)
        return fp.ToBitString() + "0" * (self.fp_size - fp.GetNumBits())

    def bits_from_smiles(self, smiles: str) -> str:
        """Fingerprint bits of a SMILES; ``ValueError`` naming it when it does not parse."""
        mol = Chem.MolFromSmiles(smiles)
        if mol is None:
            raise ValueError(f"cannot parse SMILES {smiles!r}")
        return self.bits(mol)


def describe_params(params: Any, fp_bits: int) -> str:
    """The short description of stored fingerprint parameters (``describe()``), or
    "unknown (N bits)" when they make no :class:`Fingerprinter`."""
    try:
        return Fingerprinter.from_params(params).describe()
    except (ValueError, TypeError):
        return f"unknown ({fp_bits} bits)"
