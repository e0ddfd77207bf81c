"""2D depictions of molecules as SVG, drawn by RDKit."""

from __future__ import annotations

from rdkit import Chem
from rdkit.Chem.Draw import rdMolDraw2D

from .errors import ServiceError

WIDTH, HEIGHT = 240, 180


def depict_svg(smiles: str, max_atoms: int) -> str:
    """The SVG of a SMILES (transparent background, atom labels drawn as paths, no fonts).

    422 when the SMILES does not parse or the molecule has more than ``max_atoms``
    atoms (drawing time grows with the size).
    """
    mol = Chem.MolFromSmiles(smiles)
    if mol is None:
        raise ServiceError(422, f"cannot parse SMILES {smiles!r}")
    if mol.GetNumAtoms() > max_atoms:
        raise ServiceError(422, f"the molecule has {mol.GetNumAtoms()} atoms; depictions are "
                                f"drawn for at most {max_atoms}")
    drawer = rdMolDraw2D.MolDraw2DSVG(WIDTH, HEIGHT)
    drawer.drawOptions().clearBackground = False
    try:
        rdMolDraw2D.PrepareAndDrawMolecule(drawer, mol)
    except (RuntimeError, ValueError) as exc:
        raise ServiceError(422, f"cannot draw SMILES {smiles!r}: {exc}") from None
    drawer.FinishDrawing()
    return drawer.GetDrawingText()
