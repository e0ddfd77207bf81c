#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings/docstrings.hpp"
#include "bindings/guards.hpp"
#include "bindings/list_casters.hpp"
#include "bindings/result_casters.hpp"
#include "search/fp_search_engine.hpp"

namespace py = pybind11;

namespace bindings {

namespace {

// Runs a search call without the interpreter lock, with the engine and its store held shared.
template <class Work>
auto searching(FPSearchEngine& e, const char* operation, Work&& work) {
    py::gil_scoped_release release;
    utils::silenceHdf5ErrorsOnThisThread();
    std::shared_lock<std::shared_mutex> l(e.operationMutex());
    FingerprintStore* s = e.store();
    if (!s) throw std::runtime_error(std::string(operation) + ": the search engine is closed");
    std::shared_lock<std::shared_mutex> ls(s->operationMutex());
    return work(*s);
}

}  // namespace

void bindSearchEngine(py::module_& m) {
    py::class_<FPSearchEngine>(m, "FPSearchEngineBase")
        .def(py::init([](const std::string& filename, const std::string& mode) {
                 const SearchMode searchMode = parseSearchMode(mode);
                 py::gil_scoped_release release;
                 utils::silenceHdf5ErrorsOnThisThread();
                 return std::make_unique<FPSearchEngine>(filename, searchMode);
             }),
             py::arg("filename"), py::arg("mode") = "memory")
        .def_property_readonly(
            "fp_store",
            [](FPSearchEngine& e) {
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
                if (FingerprintStore* s = e.store()) {
                    auto ls = exclusive(s->operationMutex());
                    e.close();
                }
            },
            docs::FpSearchEngineCloseDoc)
        .def(
            "_search",
            [](FPSearchEngine& e, const std::string& query, float threshold, int limit) {
                py::gil_scoped_release release;
                utils::silenceHdf5ErrorsOnThisThread();
                std::shared_lock<std::shared_mutex> l(e.operationMutex());
                FingerprintStore* s = e.store();
                if (!s) throw std::runtime_error("_search: the search engine is closed");
                std::shared_lock<std::shared_mutex> ls(s->operationMutex());
                return HitList{e.search(query, threshold, limit)};
            },
            docs::FpSearchEngineSearchDoc)
        .def(
            "_batch_search",
            [](FPSearchEngine& e, const QueryList& queries, float threshold, int limit) {
                py::gil_scoped_release release;
                utils::silenceHdf5ErrorsOnThisThread();
                std::shared_lock<std::shared_mutex> l(e.operationMutex());
                FingerprintStore* s = e.store();
                if (!s) throw std::runtime_error("_batch_search: the search engine is closed");
                std::shared_lock<std::shared_mutex> ls(s->operationMutex());
                return BatchHitList{e.batchSearchViews(queries.items, threshold, limit)};
            },
            docs::FpSearchEngineBatchSearchDoc)
        .def(
            "_search_metric",
            [](FPSearchEngine& e, const std::string& query, float threshold, int limit, const std::string& metric,
               double alpha, double beta) {
                const auto sm = utils::SimilarityMetric::parse(metric, alpha, beta);
                return searching(e, "_search_metric",
                                 [&](FingerprintStore&) { return HitList{e.search(query, threshold, limit, sm)}; });
            },
            py::arg("query"), py::arg("threshold"), py::arg("limit"), py::arg("metric") = "tanimoto",
            py::arg("alpha") = 1.0, py::arg("beta") = 1.0,
            "_search with a similarity metric: \"tanimoto\", \"dice\", \"cosine\" or \"tversky\" (weights alpha, "
            "beta).")
        .def(
            "_batch_search_metric",
            [](FPSearchEngine& e, const QueryList& queries, float threshold, int limit, const std::string& metric,
               double alpha, double beta) {
                const auto sm = utils::SimilarityMetric::parse(metric, alpha, beta);
                return searching(e, "_batch_search_metric", [&](FingerprintStore&) {
                    return BatchHitList{e.batchSearchViews(queries.items, threshold, limit, nullptr, sm)};
                });
            },
            py::arg("queries"), py::arg("threshold"), py::arg("limit"), py::arg("metric") = "tanimoto",
            py::arg("alpha") = 1.0, py::arg("beta") = 1.0, "_batch_search with a similarity metric.")
        .def(
            "_top_k",
            [](FPSearchEngine& e, const std::string& query, int k, float threshold, const std::string& metric,
               double alpha, double beta) {
                const auto sm = utils::SimilarityMetric::parse(metric, alpha, beta);
                return searching(e, "_top_k",
                                 [&](FingerprintStore&) { return HitList{e.topK(query, k, threshold, sm)}; });
            },
            py::arg("query"), py::arg("k"), py::arg("threshold") = 0.0f, py::arg("metric") = "tanimoto",
            py::arg("alpha") = 1.0, py::arg("beta") = 1.0,
            "The k molecules scoring best against the query (at least threshold): (id, score) tuples, score "
            "descending, equal scores by id.")
        .def(
            "_batch_top_k",
            [](FPSearchEngine& e, const QueryList& queries, int k, float threshold, const std::string& metric,
               double alpha, double beta) {
                const auto sm = utils::SimilarityMetric::parse(metric, alpha, beta);
                return searching(e, "_batch_top_k", [&](FingerprintStore&) {
                    return BatchHitList{e.batchTopK(queries.items, k, threshold, sm)};
                });
            },
            py::arg("queries"), py::arg("k"), py::arg("threshold") = 0.0f, py::arg("metric") = "tanimoto",
            py::arg("alpha") = 1.0, py::arg("beta") = 1.0, "_top_k for every query: one list per query.")
        .def(
            "_count",
            [](FPSearchEngine& e, const std::string& query, float threshold, const std::string& metric, double alpha,
               double beta) {
                const auto sm = utils::SimilarityMetric::parse(metric, alpha, beta);
                return searching(e, "_count", [&](FingerprintStore&) { return e.count(query, threshold, sm); });
            },
            py::arg("query"), py::arg("threshold"), py::arg("metric") = "tanimoto", py::arg("alpha") = 1.0,
            py::arg("beta") = 1.0, "How many molecules score at least threshold against the query.")
        .def(
            "_stored_fingerprint",
            [](FPSearchEngine& e, const std::string& id) {
                // The id map may be built on first use: the store is held exclusively, as for SMILES.
                py::gil_scoped_release release;
                utils::silenceHdf5ErrorsOnThisThread();
                std::shared_lock<std::shared_mutex> l(e.operationMutex());
                FingerprintStore* s = e.store();
                if (!s) throw std::runtime_error("_stored_fingerprint: the search engine is closed");
                std::unique_lock<std::shared_mutex> ls(s->operationMutex());
                return s->getFingerprintBitsFromID(id);
            },
            py::arg("mol_id"),
            "The stored fingerprint of a molecule as a \"0\"/\"1\" string; ValueError naming an unknown id.");
}

}  // namespace bindings
