#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings/docstrings.hpp"
#include "bindings/list_casters.hpp"
#include "bindings/guards.hpp"
#include "store/file_compaction.hpp"
#include "store/fingerprint_store.hpp"

namespace py = pybind11;

namespace bindings {

void bindFingerprintStore(py::module_& m) {
    m.def(
        "compact",
        [](const std::string& filename) {
            CompactionResult r;
            {
                py::gil_scoped_release release;
                utils::silenceHdf5ErrorsOnThisThread();
                r = compactDatabaseFile(filename);
            }
            return py::make_tuple(r.bytesBefore, r.bytesAfter);
        },
        py::arg("filename"), docs::CompactDoc);
    // A module function: the store class keeps exactly its documented members.
    m.def(
        "_bin_statistics",
        [](FingerprintStore& s) {
            std::vector<BinStatistics> bins;
            {
                auto l = exclusive(s.operationMutex());  // a reader may read the file afresh
                py::gil_scoped_release release;          // a read may wait for a lock of the file
                bins = s.binStatistics();
            }
            py::list out;
            for (const BinStatistics& b : bins) {
                py::dict bin;
                bin["popcount"] = b.popCount;
                bin["molecules"] = b.molecules;
                bin["clusters"] = b.clusters;
                bin["clustered"] = b.clustered;
                out.append(bin);
            }
            return out;
        },
        py::arg("store"),
        "One dict per popcount bin of the store's file, popcounts ascending: popcount, molecules (stored, "
        "vacated slots excluded), clusters, clustered (the molecules in its clusters, which a search can find).");
    m.def(
        "_smiles_for_ids",
        [](FingerprintStore& s, const std::vector<std::string>& ids) {
            SmilesLookup found;
            {
                auto l = exclusive(s.operationMutex());  // a reader may read the file afresh
                py::gil_scoped_release release;          // a read may wait for a lock of the file
                found = s.getSmilesForIds(ids);
            }
            py::list out(ids.size());
            auto unknown = found.unknown.begin();
            for (size_t i = 0; i < ids.size(); ++i) {
                if (unknown != found.unknown.end() && *unknown == i) {
                    out[i] = py::none();
                    ++unknown;
                } else {
                    out[i] = py::str(found.smiles[i]);
                }
            }
            return out;
        },
        py::arg("store"), py::arg("ids"),
        "The stored SMILES of many molecules at once, one per id in the order given: None for an id that is not "
        "stored, \"\" for a molecule stored without bits or SMILES. Each compressed chunk of rows is read once.");
    py::class_<FingerprintStore>(m, "FingerprintStore")
        .def(py::init([](const std::string& filename, int molIdMaxChars, std::string mode, int fpSize,
                         std::string fpParams, std::string info, float threshold, std::string clusterMode,
                         bool parallel) {
                 const OpenMode openMode = parseOpenMode(mode);
                 // The clustering mode matters to writers only: a reader ignores it.
                 const ClusterMode clustering =
                     openMode == OpenMode::Read ? ClusterMode::Memory : parseClusterMode(clusterMode);
                 py::gil_scoped_release release;  // opening may wait for a lock of the file
                 utils::silenceHdf5ErrorsOnThisThread();
                 return std::make_unique<FingerprintStore>(filename, molIdMaxChars, openMode, fpSize, fpParams, info,
                                                           threshold, clustering, parallel);
             }),
             py::arg("filename"), py::arg("mol_id_max_chars") = 15, py::arg("mode") = "r", py::arg("fpSize") = 1024,
             py::arg("fp_params") = "", py::arg("info") = "", py::arg("cluster_threshold") = 0.15f,
             py::arg("cluster_mode") = "memory", py::arg("cluster_parallel") = false)
        .def_property_readonly(
            "fp_params_json",
            [](FingerprintStore& s) {
                auto l = shared(s.operationMutex());
                return s.getFingerprintParameters();
            },
            "input fingerprint parameters as JSON format.")
        .def_property_readonly(
            "info",
            [](FingerprintStore& s) {
                auto l = shared(s.operationMutex());
                return s.getInfo();
            },
            "any additional information stored in the database file.")
        .def_property_readonly(
            "mol_id_max_chars",
            [](FingerprintStore& s) {
                auto l = shared(s.operationMutex());
                return s.getMolIdMaxLength();
            },
            "maximum allowed length of molecule ID.")
        .def_property_readonly(
            "fp_bits_size",
            [](FingerprintStore& s) {
                auto l = shared(s.operationMutex());
                return s.getFPBitsSize();
            },
            "size of fingerprint in bits.")
        .def_property_readonly(
            "inner_clustering_threshold",
            [](FingerprintStore& s) {
                auto l = shared(s.operationMutex());
                return s.getInnerClusteringThreshold();
            },
            "inner clustering threshold.")
        .def_property_readonly(
            "num_mols",
            [](FingerprintStore& s) {
                auto l = shared(s.operationMutex());
                return s.getNumberOfMolecules();
            },
            "total number of molecules in the database.")
        .def(
            "set_info",
            [](FingerprintStore& s, std::string info) {
                auto l = exclusive(s.operationMutex());
                py::gil_scoped_release release;  // a read or a commit may wait for a lock of the file
                return s.setInfo(info);
            },
            docs::FpStoreSetInfoDoc)
        .def(
            "append_fingerprints",
            [](FingerprintStore& s, const FingerprintList& fps) {
                auto l = exclusive(s.operationMutex());
                py::gil_scoped_release release;  // a read or a commit may wait for a lock of the file
                s.appendFingerprintViews(fps.items);
            },
            docs::FpStoreAppendFingerprintsDoc)
        .def(
            "perform_clustering_write",
            [](FingerprintStore& s) {
                py::gil_scoped_release release;
                utils::silenceHdf5ErrorsOnThisThread();
                std::unique_lock<std::shared_mutex> l(s.operationMutex());
                s.performInnerClusteringAndWrite();
            },
            docs::FpStorePerformInnerClusteringAndWriteDoc)
        .def(
            "redo_clustering_write",
            [](FingerprintStore& s, float threshold) {
                py::gil_scoped_release release;
                utils::silenceHdf5ErrorsOnThisThread();
                std::unique_lock<std::shared_mutex> l(s.operationMutex());
                s.reDoInnerClusteringInMemory(threshold);
            },
            docs::FpStoreReDoInnerClusteringInMemory)
        .def(
            "magic_number_exists",
            [](FingerprintStore& s) {
                auto l = exclusive(s.operationMutex());
                py::gil_scoped_release release;  // a read or a commit may wait for a lock of the file
                return s.magicNumberExists();
            },
            docs::FpStoreMagicNumberExistsDoc)
        .def(
            "set_magic_number",
            [](FingerprintStore& s) {
                auto l = exclusive(s.operationMutex());
                py::gil_scoped_release release;  // a read or a commit may wait for a lock of the file
                return s.setMagicNumber();
            },
            docs::FpStoreSetMagicNumberDoc)
        .def(
            "get_smiles_for_id",
            [](FingerprintStore& s, std::string id) {
                auto l = exclusive(s.operationMutex());
                py::gil_scoped_release release;  // a read or a commit may wait for a lock of the file
                return s.getSmilesFromID(id);
            },
            docs::FpStoreGetSmilesFromIdDoc)
        .def(
            "build_mol_id_to_index_map",
            [](FingerprintStore& s) {
                auto l = exclusive(s.operationMutex());
                py::gil_scoped_release release;  // a read or a commit may wait for a lock of the file
                s.buildMolIdToIndexMap();
            },
            docs::FpStorebuildMolIdToIndexMap)
        .def(
            "build_mol_id_index_table",
            [](FingerprintStore& s) {
                auto l = exclusive(s.operationMutex());
                py::gil_scoped_release release;  // a read or a commit may wait for a lock of the file
                s.buildMolIdIndexTable();
            },
            docs::FpStoreBuildMolIdIndexTableDoc)
        .def(
            "update_fingerprints",
            [](FingerprintStore& s, const FingerprintList& fps) {
                auto l = exclusive(s.operationMutex());
                py::gil_scoped_release release;  // a read or a commit may wait for a lock of the file
                s.updateFingerprintViews(fps.items);
            },
            docs::FpStoreUpdateFingerprintsDoc)
        .def(
            "load_data_in_memory",
            [](FingerprintStore& s, bool representativesOnly) {
                auto l = exclusive(s.operationMutex());
                py::gil_scoped_release release;  // a read or a commit may wait for a lock of the file
                s.loadDataInMemory(representativesOnly);
            },
            docs::FpStoreLoadDataInMemoryDoc)
        .def(
            "close",
            [](FingerprintStore& s) {
                auto l = exclusive(s.operationMutex());
                py::gil_scoped_release release;  // a read or a commit may wait for a lock of the file
                s.close();
            },
            docs::FpStoreCloseDoc);
}

}  // namespace bindings
