"""The Python surface of kelbracLib: names, signatures, defaults, keyword rules, docstrings."""

import pickle
import re

import numpy as np
import pytest

import fpgen
import kelbracLib as kl

MODULE_DOC = ("\n        kelbracLib\n        ---------\n        .. currentmodule:: kelbracLib\n"
              "        .. autosummary::\n           :toctree: _generate\n    ")

DOCS = {
    "set_info": "Sets the additional information in the HDF5 file associated with the FingerprintStore object.\nThis method writes the additional information to the root attributes of the HDF5 file.\nThe additional information can be used to store any additional details about the data stored in the file.\n\nParameters\n----------\ninfo : str\n    The additional information to be set.\n\nReturn\n-------\nTrue\n",  # noqa: E501
    "append_fingerprints": "Appends new molecular fingerprint data to the HDF5 file.\n\nThis method takes a vector of molecular fingerprint data in the form of tuples (ID, SMILES, Fingerprint) and appends \nthem to the HDF5 file.\n\nThe new molecular fingerprint data is written to the appropriate datasets within the HDF5 file.\n\nParameters\n----------\nfingerprints : list of tuples\n     A list of tuples containing molecular fingerprint information (ID, SMILES, Fingerprint) where fingerprint is a string of 0 and 1.\n",  # noqa: E501
    "perform_clustering_write": "Performs inner clustering on the molecular fingerprint data and writes the results to the HDF5 file.\n\nThis method performs inner clustering on the molecular fingerprint data using the specified inner clustering threshold.\nThe inner clustering algorithm groups similar molecular fingerprints together based on their popcount (population count).\nThe results of the inner clustering, such as cluster IDs and compact fingerprints, are written to the appropriate datasets \nwithin the HDF5 file.\n\nThe method ensures that the inner clustering results are accurate and efficiently stored in the HDF5 file.\n\nReturn\n-------\nNone\n",  # noqa: E501
    "redo_clustering_write": "Re-Performs inner clustering on the molecular fingerprint data using the specified threshold.\n\nParameters\n----------\nthreshold : Float\n    The inner clustering threshold for clustering molecular fingerprints.\n\n",  # noqa: E501
    "magic_number_exists": "Checks if the magic number exists in the HDF5 file.\n\nThis method reads the root attributes of the HDF5 file and checks if the magic number exists.\nThe magic number is a unique identifier used to verify the integrity of the data stored in the file.\n\nReturn\n-------\nbool (True/False) If the magic number exists, it returns True; otherwise, it returns False.",  # noqa: E501
    "set_magic_number": "Sets the magic number in the HDF5 file.\n\nThis method writes the magic number to the root attributes of the HDF5 file.\nThe magic number is a unique identifier used to verify the integrity of the data stored in the file.\n\nReturn\n-------\nbool (True/False) if the magic number is successfully set, false otherwise.\n",  # noqa: E501
    "get_smiles_for_id": "Retrieves the SMILES string associated with a given molecular ID from the HDF5 file.\n\nThis method takes a molecular ID as input and searches for the corresponding molecular data in the HDF5 file.\\\nIt then retrieves the SMILES string associated with the given molecular ID.\n\n.. note: if mapping of molecule-id to index in molecule data table is not performed, it is performed in the background. To perform this mapping,\n         use :func:`build_mol_id_to_index_map()`.\n\nParameters\n----------\nid : str\n    The molecular ID for which the SMILES string needs to be retrieved.\n\nReturns\n-------\nstr The SMILES string associated with the given molecular ID.\n\nRaises\n------\n    std::runtime_error If the molecular ID is not found in the HDF5 file.\n",  # noqa: E501
    "build_mol_id_to_index_map": "Build the mapping of Molecule ID to index in molecule data table.\n\nThis method builds a map that associates each molecule ID with its corresponding index in the molecule data table.\nThis is required to access SMILES based on the given molecule ID.\n\n",  # noqa: E501
    "build_mol_id_index_table": "Build the serialized ``MolIdIndexTable`` in the HDF5 file.\n\nThis method builds the molecule ID to index mapping through the molecule data table layer.\nIf the file is opened in write or append mode, the mapping is also stored in the HDF5 file as\n``MolIdIndexTable`` so future sessions can load it faster.\n\nIn read-only mode, the in-memory map can still be built, but the serialized table is not written.\n\n",  # noqa: E501
    "update_fingerprints": "Updates the molecular fingerprint data in the HDF5 file.\n\nThis method takes a vector of molecular fingerprint data in the form of tuples (ID, SMILES, Fingerprint) as input and\nupdates the corresponding datasets within the HDF5 file.\n\nThe method compares the existing molecular fingerprints with the new fingerprints and updates the HDF5 file accordingly.\n\nParameters\n----------\nfingerprints : list of tuples\n    A vector of tuples containing molecular fingerprint information (ID, SMILES, Fingerprint).\n\nReturns\n-------\nNone\n",  # noqa: E501
    "load_data_in_memory": "Loads the molecular fingerprint data into memory for efficient access.\n\nThis method reads the necessary molecular fingerprint data from the HDF5 file and stores it in memory for further operations.\nIt is only applicable when the HDF5 file is opened in read-only mode.\n\nIt loads all the cluster-fingerprints and fingerprints into memory for full-memory search.\n\n",  # noqa: E501
    "close": "Closes the HDF5 file associated with the FingerprintStore object.\n\nThis method closes the HDF5 file, freeing up any system resources that were being used by the file.\nAfter calling this method, any further operations on the HDF5 file will result in an error.\n\nIt is important to call this method when you are done with the FingerprintStore object to ensure proper cleanup and resource management.\n",  # noqa: E501
    "engine.close": "The close method closes the fingerprint store file and releases any associated resources.\n\n.. note:: The close method should be called when the FPSearchEngine object is no longer needed to free up system resources.\n\n",  # noqa: E501
    "_search": "The search method performs a single-query molecular similarity search using the Tanimoto coefficient.\n\nParameters\n----------\nquery : str\n    The query molecular fingerprint string.\nthreshold : float\n    The similarity threshold for filtering the results.\nlimits : int\n    The maximum number of results to return.\n\nReturns\n-------\nA vector of tuples, where each tuple contains the molecule ID and similarity score.\n\n",  # noqa: E501
    "_batch_search": "The batchSearch method performs a batch molecular similarity search using the Tanimoto coefficient.\n\nParameters\n----------\nqueries : list of str\n    A list of query fingerprint strings.\nthreshold: float\n    The similarity threshold for filtering the results.\nlimits: int\n    The maximum number of results to return for each query.\n\nReturns\n-------\nA list of lists, where each inner list contains tuples, and each tuple contains the molecule ID and similarity score for a query.\n\n",  # noqa: E501
}

FPS = "kelbracLib.FingerprintStore"
ENG = "kelbracLib.FPSearchEngineBase"
FP_LIST = "list[tuple[str, str, str]]"

# (attribute, signature line after "name(", docstring key), in the order of registration
STORE_METHODS = [
    ("set_info", f"self: {FPS}, arg0: str) -> bool"),
    ("append_fingerprints", f"self: {FPS}, arg0: {FP_LIST}) -> None"),
    ("perform_clustering_write", f"self: {FPS}) -> None"),
    ("redo_clustering_write", f"self: {FPS}, arg0: float) -> None"),
    ("magic_number_exists", f"self: {FPS}) -> bool"),
    ("set_magic_number", f"self: {FPS}) -> bool"),
    ("get_smiles_for_id", f"self: {FPS}, arg0: str) -> str"),
    ("build_mol_id_to_index_map", f"self: {FPS}) -> None"),
    ("build_mol_id_index_table", f"self: {FPS}) -> None"),
    ("update_fingerprints", f"self: {FPS}, arg0: {FP_LIST}) -> None"),
    ("load_data_in_memory", f"self: {FPS}, arg0: bool) -> None"),
    ("close", f"self: {FPS}) -> None"),
]
ENGINE_METHODS = [
    ("close", f"self: {ENG}) -> None", "engine.close"),
    ("_search", f"self: {ENG}, arg0: str, arg1: float, arg2: int) -> list[tuple[str, float]]", "_search"),
    ("_batch_search", f"self: {ENG}, arg0: list[str], arg1: float, arg2: int) -> list[list[tuple[str, float]]]",
     "_batch_search"),
]
STORE_PROPS = {
    "fp_params_json": "input fingerprint parameters as JSON format.",
    "info": "any additional information stored in the database file.",
    "mol_id_max_chars": "maximum allowed length of molecule ID.",
    "fp_bits_size": "size of fingerprint in bits.",
    "inner_clustering_threshold": "inner clustering threshold.",
    "num_mols": "total number of molecules in the database.",
}
ENGINE_PROPS = {
    "fp_store": "FingerprintStore object",
    "num_mols": "total number of molecules in the database.",
}


def norm(sig):
    """Signature text with the binding library's capitalised typing names lowered."""
    return re.sub(r"\b(List|Tuple)\b", lambda m: m.group(1).lower(), sig)


def split_doc(doc):
    first, _, rest = doc.partition("\n")
    return norm(first), rest


@pytest.fixture
def store(tmp_h5):
    s = kl.FingerprintStore(tmp_h5, mode="w")
    yield s
    s.close()


@pytest.fixture
def engine(tmp_path):
    path = fpgen.build_db(kl, tmp_path / "engine.h5", [("a", fpgen.fp_str(range(10)), "C")])
    e = kl.FPSearchEngineBase(path)
    yield e
    e.close()


# ---------------------------------------------------------------------------
# Module
# ---------------------------------------------------------------------------

def test_module_names_and_docstring():
    assert sorted(n for n in dir(kl) if not n.startswith("_")) == [
        "FPSearchEngineBase", "FileNotFoundError", "FingerprintStore", "compact",
        "doBitwiseAndGetOnesCount", "getCompactFingerPrintArray"]
    assert kl.__doc__ == MODULE_DOC and len(MODULE_DOC) == 136
    assert kl.__name__ == "kelbracLib"


def test_module_exception_type():
    e = kl.FileNotFoundError
    assert e.__bases__ == (FileNotFoundError,)
    assert issubclass(e, OSError)
    assert f"{e.__module__}.{e.__qualname__}" == "kelbracLib.FileNotFoundError"
    assert not [a for a in vars(e) if not a.startswith("__")]


@pytest.mark.parametrize("name, sig", [
    ("getCompactFingerPrintArray", "getCompactFingerPrintArray(arg0: str) -> list[int]"),
    ("doBitwiseAndGetOnesCount", "doBitwiseAndGetOnesCount(arg0: list[int], arg1: list[int]) -> int"),
])
def test_free_functions(name, sig):
    f = getattr(kl, name)
    first, rest = split_doc(f.__doc__)
    assert first == sig and rest.strip() == ""             # no docstring of their own
    with pytest.raises(TypeError):
        f(arg0="1")
    with pytest.raises(TypeError):
        f()


# ---------------------------------------------------------------------------
# Classes
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("cls, methods, props", [
    (kl.FingerprintStore, [m[0] for m in STORE_METHODS], STORE_PROPS),
    (kl.FPSearchEngineBase, [m[0] for m in ENGINE_METHODS], ENGINE_PROPS),
])
def test_class_members(cls, methods, props):
    own = [n for n in vars(cls) if not n.startswith("__")]
    assert sorted(own) == sorted(methods + list(props))
    assert [n for n in own if n in methods] == methods       # registration order
    for name, doc in props.items():
        p = vars(cls)[name]
        assert isinstance(p, property) and p.fset is None and p.fdel is None, name
        assert p.__doc__ == doc, name
    assert cls.__module__ == "kelbracLib"


@pytest.mark.parametrize("name, sig", STORE_METHODS)
def test_store_method_docstrings(name, sig):
    first, rest = split_doc(getattr(kl.FingerprintStore, name).__doc__)
    assert first == f"{name}({sig}"
    assert rest in ("\n" + DOCS[name], "\n" + DOCS[name] + "\n")


@pytest.mark.parametrize("name, sig, key", ENGINE_METHODS)
def test_engine_method_docstrings(name, sig, key):
    first, rest = split_doc(getattr(kl.FPSearchEngineBase, name).__doc__)
    assert first == f"{name}({sig}"
    assert rest in ("\n" + DOCS[key], "\n" + DOCS[key] + "\n")


def _params(init_doc):
    first, rest = split_doc(init_doc)
    assert rest.strip() == ""                                # constructors: signature only
    m = re.fullmatch(r"__init__\(self: ([\w.]+), (.*)\) -> None", first)
    assert m, first
    return m.group(1), [p.split(": ", 1) for p in m.group(2).split(", ")]


def test_store_constructor_signature():
    cls, params = _params(kl.FingerprintStore.__init__.__doc__)
    assert cls == FPS
    assert [p[0] for p in params] == ["filename", "mol_id_max_chars", "mode", "fpSize", "fp_params", "info",
                                      "cluster_threshold", "cluster_mode", "cluster_parallel"]
    types = dict((n, t.split(" = ")[0]) for n, t in params)
    defaults = dict((n, t.split(" = ")[1]) for n, t in params if " = " in t)
    assert types == {"filename": "str", "mol_id_max_chars": "int", "mode": "str", "fpSize": "int",
                     "fp_params": "str", "info": "str", "cluster_threshold": "float", "cluster_mode": "str",
                     "cluster_parallel": "bool"}
    threshold = defaults.pop("cluster_threshold")
    assert float(threshold) == float(np.float32(0.15))
    assert defaults == {"mol_id_max_chars": "15", "mode": "'r'", "fpSize": "1024", "fp_params": "''",
                        "info": "''", "cluster_mode": "'memory'", "cluster_parallel": "False"}


def test_engine_constructor_signature():
    cls, params = _params(kl.FPSearchEngineBase.__init__.__doc__)
    assert cls == ENG
    assert params == [["filename", "str"], ["mode", "str = 'memory'"]]


# ---------------------------------------------------------------------------
# Defaults and keyword rules in use
# ---------------------------------------------------------------------------

def test_store_defaults(tmp_h5):
    s = kl.FingerprintStore(tmp_h5, mode="w")
    assert (s.mol_id_max_chars, s.fp_bits_size, s.info, s.fp_params_json, s.num_mols) == (15, 1024, "", "", 0)
    assert s.inner_clustering_threshold == np.float32(0.15)
    assert type(s.inner_clustering_threshold) is float and type(s.num_mols) is int
    s.append_fingerprints([("a", fpgen.ones(5), "C")])
    s.close()
    s = kl.FingerprintStore(tmp_h5)                          # default mode "r"
    assert s.num_mols == 1
    with pytest.raises(RuntimeError, match="read-only"):
        s.append_fingerprints([("b", "1", "")])
    s.close()


def test_store_arguments_by_position_and_keyword(tmp_path):
    a = str(tmp_path / "a.h5")
    s = kl.FingerprintStore(a, 20, "w", 2048, "{}", "inf", 0.3, "disk", True)
    assert (s.fp_bits_size, s.mol_id_max_chars, s.info, s.fp_params_json) == (2048, 20, "inf", "{}")
    assert s.inner_clustering_threshold == np.float32(0.3)
    s.close()
    b = str(tmp_path / "b.h5")
    s = kl.FingerprintStore(filename=b, mode="w", cluster_parallel=True, fpSize=512, info="kw",
                            mol_id_max_chars=7, cluster_threshold=1, cluster_mode="memory", fp_params="p")
    assert (s.fp_bits_size, s.mol_id_max_chars, s.info, s.fp_params_json, s.inner_clustering_threshold) == \
        (512, 7, "kw", "p", 1.0)
    s.close()
    with pytest.raises(TypeError):
        kl.FingerprintStore(b, mode="r", bogus=1)
    with pytest.raises(TypeError):
        kl.FingerprintStore(b, 2**31, "r")
    with pytest.raises(TypeError):
        kl.FingerprintStore()


@pytest.mark.parametrize("name, kwargs", [
    ("set_info", {"info": "x"}),
    ("set_info", {"arg0": "x"}),
    ("get_smiles_for_id", {"id": "a"}),
    ("redo_clustering_write", {"threshold": 0.5}),
    ("load_data_in_memory", {"representativesOnly": True}),
    ("append_fingerprints", {"fingerprints": []}),
    ("update_fingerprints", {"fingerprints": []}),
])
def test_store_methods_take_no_keywords(store, name, kwargs):
    with pytest.raises(TypeError):
        getattr(store, name)(**kwargs)
    assert store.info == ""


@pytest.mark.parametrize("name, args", [
    ("set_info", ()), ("set_info", ("a", "b")), ("set_info", (5,)),
    ("magic_number_exists", (1,)), ("get_smiles_for_id", (None,)),
    ("redo_clustering_write", ("0.5",)), ("load_data_in_memory", ()),
    ("append_fingerprints", ("x",)), ("close", (True,)),
])
def test_store_argument_types(store, name, args):
    with pytest.raises(TypeError):
        getattr(store, name)(*args)


def test_engine_keywords_and_defaults(tmp_h5):
    fpgen.build_db(kl, tmp_h5, [("a", fpgen.fp_str(range(10)), "C")])
    e = kl.FPSearchEngineBase(filename=tmp_h5, mode="disk")
    q = fpgen.fp_str(range(10))
    assert e._search(q, 0.5, 5) == [("a", 1.0)]
    for call in (lambda: e._search(query=q, threshold=0.5, limit=5), lambda: e._search(q, 0.5, limits=5),
                 lambda: e._batch_search(queries=[q], threshold=0.5, limit=1), lambda: e.close(True)):
        with pytest.raises(TypeError):
            call()
    e.close()
    e = kl.FPSearchEngineBase(tmp_h5)
    assert e._batch_search([q], 0.5, 5) == [[("a", 1.0)]]
    e.close()
    with pytest.raises(TypeError):
        kl.FPSearchEngineBase(tmp_h5, mode="memory", extra=1)


@pytest.mark.parametrize("name", sorted(STORE_PROPS))
def test_store_properties_are_read_only(store, name):
    before = getattr(store, name)
    with pytest.raises(AttributeError):
        setattr(store, name, before)
    with pytest.raises(AttributeError):
        delattr(store, name)
    assert getattr(store, name) == before


@pytest.mark.parametrize("name", sorted(ENGINE_PROPS))
def test_engine_properties_are_read_only(engine, name):
    with pytest.raises(AttributeError):
        setattr(engine, name, None)
    assert engine.num_mols == 1 and engine.fp_store is not None


def test_fp_store_is_a_view_of_the_engine_store(engine):
    s = engine.fp_store
    assert isinstance(s, kl.FingerprintStore)
    assert (s.mol_id_max_chars, s.num_mols, s.fp_bits_size) == (15, engine.num_mols, 1024)
    assert s.get_smiles_for_id("a") == "C"


def test_objects_cannot_be_pickled(store, engine):
    for obj in (store, engine):
        with pytest.raises(TypeError):
            pickle.dumps(obj)
