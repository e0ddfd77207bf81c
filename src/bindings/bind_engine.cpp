/*
 * Gives Python the search engine as a class and guards each call against a concurrent close. The
 * property getters hold the engine's operation mutex shared while close holds it exclusively, so
 * the two cannot overlap. Both searches run through withEngine, which supplies the store; the
 * query is packed for that store first, then searched, and the hits return in a wrapper type for
 * conversion.
 */
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings/docstrings.hpp"
#include "bindings/guards.hpp"
#include "bindings/list_casters.hpp"
#include "bindings/result_casters.hpp"
#include "search/fp_search_engine.hpp"

namespace py = pybind11;

namespace bindings {

void bindSearchEngine(py::module_& m) {
    py::class_<FPSearchEngine>(m, "FPSearchEngineBase")
        .def(py::init([](const std::string& filename, const std::string& mode) {
                 // The mode is parsed with the interpreter lock still held; only opening the file
                 // runs without it, so other Python threads can go on meanwhile.
                 const SearchMode searchMode = parseSearchMode(mode);
                 py::gil_scoped_release release;
                 utils::silenceHdf5ErrorsOnThisThread();
                 return std::make_unique<FPSearchEngine>(filename, searchMode);
             }),
             py::arg("filename"), py::arg("mode") = "memory")
        .def_property_readonly(
            "fp_store",
            [](FPSearchEngine& e) {
                // The lock covers only fetching the pointer. The engine keeps ownership, and
                // reference_internal keeps the engine alive while Python holds the store.
                auto l = shared(e.operationMutex());
                return e.store();
            },
            py::return_value_policy::reference_internal, "FingerprintStore object")
        .def_property_readonly(
            "num_mols",
            [](FPSearchEngine& e) {
                auto l = shared(e.operationMutex());
                return e.getNumberOfMolecules();
            },
            "total number of molecules in the database.")
        .def(
            "close",
            [](FPSearchEngine& e) {
                auto l = exclusive(e.operationMutex());
                // Without a store the call does nothing. Otherwise the engine's mutex is taken
                // before the store's; code needing both must keep that order or risk a deadlock.
                if (FingerprintStore* s = e.store()) {
                    auto ls = exclusive(s->operationMutex());
                    e.close();
                }
            },
            docs::FpSearchEngineCloseDoc)
        .def(
            "_search",
            [](FPSearchEngine& e, const Query& query, float threshold, int limit) {
                return withEngine(e, "_search", StoreHold::Current, [&](FingerprintStore& s) {
                    return HitList{e.searchPacked(query.forStore(s)[0], threshold, limit, utils::SimilarityMetric())};
                });
            },
            docs::FpSearchEngineSearchDoc)
        .def(
            "_batch_search",
            [](FPSearchEngine& e, QueryList& queries, float threshold, int limit) {
                return withEngine(e, "_batch_search", StoreHold::Current, [&](FingerprintStore& s) {
                    return BatchHitList{e.batchSearchPacked(queries.forStore(s), threshold, limit)};
                });
            },
            docs::FpSearchEngineBatchSearchDoc);
}

}  // namespace bindings
