#pragma once
// Docstrings of the Python classes, kept verbatim.

namespace docs {

// `set_info`
inline constexpr const char* FpStoreSetInfoDoc =
    "Sets the additional information in the HDF5 file associated with the FingerprintStore object.\nThis method writes the additional information to the root attributes of the HDF5 file.\nThe additional information can be used to store any additional details about the data stored in the file.\n\nParameters\n----------\ninfo : str\n    The additional information to be set.\n\nReturn\n-------\nTrue\n";
// `append_fingerprints`
inline constexpr const char* FpStoreAppendFingerprintsDoc =
    "Appends new molecular fingerprint data to the HDF5 file.\n\nThis method takes a vector of molecular fingerprint data in the form of tuples (ID, SMILES, Fingerprint) and appends \nthem to the HDF5 file.\n\nThe new molecular fingerprint data is written to the appropriate datasets within the HDF5 file.\n\nParameters\n----------\nfingerprints : list of tuples\n     A list of tuples containing molecular fingerprint information (ID, SMILES, Fingerprint) where fingerprint is a string of 0 and 1.\n";
// `perform_clustering_write`
inline constexpr const char* FpStorePerformInnerClusteringAndWriteDoc =
    "Performs inner clustering on the molecular fingerprint data and writes the results to the HDF5 file.\n\nThis method performs inner clustering on the molecular fingerprint data using the specified inner clustering threshold.\nThe inner clustering algorithm groups similar molecular fingerprints together based on their popcount (population count).\nThe results of the inner clustering, such as cluster IDs and compact fingerprints, are written to the appropriate datasets \nwithin the HDF5 file.\n\nThe method ensures that the inner clustering results are accurate and efficiently stored in the HDF5 file.\n\nReturn\n-------\nNone\n";
// `redo_clustering_write`
inline constexpr const char* FpStoreReDoInnerClusteringInMemory =
    "Re-Performs inner clustering on the molecular fingerprint data using the specified threshold.\n\nParameters\n----------\nthreshold : Float\n    The inner clustering threshold for clustering molecular fingerprints.\n\n";
// `magic_number_exists`
inline constexpr const char* FpStoreMagicNumberExistsDoc =
    "Checks if the magic number exists in the HDF5 file.\n\nThis method reads the root attributes of the HDF5 file and checks if the magic number exists.\nThe magic number is a unique identifier used to verify the integrity of the data stored in the file.\n\nReturn\n-------\nbool (True/False) If the magic number exists, it returns True; otherwise, it returns False.";
// `set_magic_number`
inline constexpr const char* FpStoreSetMagicNumberDoc =
    "Sets the magic number in the HDF5 file.\n\nThis method writes the magic number to the root attributes of the HDF5 file.\nThe magic number is a unique identifier used to verify the integrity of the data stored in the file.\n\nReturn\n-------\nbool (True/False) if the magic number is successfully set, false otherwise.\n";
// `get_smiles_for_id`
inline constexpr const char* FpStoreGetSmilesFromIdDoc =
    "Retrieves the SMILES string associated with a given molecular ID from the HDF5 file.\n\nThis method takes a molecular ID as input and searches for the corresponding molecular data in the HDF5 file.\\\nIt then retrieves the SMILES string associated with the given molecular ID.\n\n.. note: if mapping of molecule-id to index in molecule data table is not performed, it is performed in the background. To perform this mapping,\n         use :func:`build_mol_id_to_index_map()`.\n\nParameters\n----------\nid : str\n    The molecular ID for which the SMILES string needs to be retrieved.\n\nReturns\n-------\nstr The SMILES string associated with the given molecular ID.\n\nRaises\n------\n    std::runtime_error If the molecular ID is not found in the HDF5 file.\n";
// `build_mol_id_to_index_map`
inline constexpr const char* FpStorebuildMolIdToIndexMap =
    "Build the mapping of Molecule ID to index in molecule data table.\n\nThis method builds a map that associates each molecule ID with its corresponding index in the molecule data table.\nThis is required to access SMILES based on the given molecule ID.\n\n";
// `build_mol_id_index_table`
inline constexpr const char* FpStoreBuildMolIdIndexTableDoc =
    "Build the serialized ``MolIdIndexTable`` in the HDF5 file.\n\nThis method builds the molecule ID to index mapping through the molecule data table layer.\nIf the file is opened in write or append mode, the mapping is also stored in the HDF5 file as\n``MolIdIndexTable`` so future sessions can load it faster.\n\nIn read-only mode, the in-memory map can still be built, but the serialized table is not written.\n\n";
// `update_fingerprints`
inline constexpr const char* FpStoreUpdateFingerprintsDoc =
    "Updates the molecular fingerprint data in the HDF5 file.\n\nThis method takes a vector of molecular fingerprint data in the form of tuples (ID, SMILES, Fingerprint) as input and\nupdates the corresponding datasets within the HDF5 file.\n\nThe method compares the existing molecular fingerprints with the new fingerprints and updates the HDF5 file accordingly.\n\nParameters\n----------\nfingerprints : list of tuples\n    A vector of tuples containing molecular fingerprint information (ID, SMILES, Fingerprint).\n\nReturns\n-------\nNone\n";
// `load_data_in_memory`
inline constexpr const char* FpStoreLoadDataInMemoryDoc =
    "Loads the molecular fingerprint data into memory for efficient access.\n\nThis method reads the necessary molecular fingerprint data from the HDF5 file and stores it in memory for further operations.\nIt is only applicable when the HDF5 file is opened in read-only mode.\n\nIt loads all the cluster-fingerprints and fingerprints into memory for full-memory search.\n\n";
// `close` of `FingerprintStore`
inline constexpr const char* FpStoreCloseDoc =
    "Closes the HDF5 file associated with the FingerprintStore object.\n\nThis method closes the HDF5 file, freeing up any system resources that were being used by the file.\nAfter calling this method, any further operations on the HDF5 file will result in an error.\n\nIt is important to call this method when you are done with the FingerprintStore object to ensure proper cleanup and resource management.\n";
// module function `compact`
inline constexpr const char* CompactDoc =
    "Rewrites the database file without the space that earlier writes left unused, and puts the new file in "
    "place of the old one in one atomic step.\n\nReturns (bytes_before, bytes_after). The file must not be open "
    "for writing, in this process or another.\n";
// `close` of `FPSearchEngineBase`
inline constexpr const char* FpSearchEngineCloseDoc =
    "The close method closes the fingerprint store file and releases any associated resources.\n\n.. note:: The close method should be called when the FPSearchEngine object is no longer needed to free up system resources.\n\n";
// `_search`
inline constexpr const char* FpSearchEngineSearchDoc =
    "The search method performs a single-query molecular similarity search using the Tanimoto coefficient.\n\nParameters\n----------\nquery : str\n    The query molecular fingerprint string.\nthreshold : float\n    The similarity threshold for filtering the results.\nlimits : int\n    The maximum number of results to return.\n\nReturns\n-------\nA vector of tuples, where each tuple contains the molecule ID and similarity score.\n\n";
// `_batch_search`
inline constexpr const char* FpSearchEngineBatchSearchDoc =
    "The batchSearch method performs a batch molecular similarity search using the Tanimoto coefficient.\n\nParameters\n----------\nqueries : list of str\n    A list of query fingerprint strings.\nthreshold: float\n    The similarity threshold for filtering the results.\nlimits: int\n    The maximum number of results to return for each query.\n\nReturns\n-------\nA list of lists, where each inner list contains tuples, and each tuple contains the molecule ID and similarity score for a query.\n\n";

}  // namespace docs
