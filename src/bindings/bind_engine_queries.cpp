// The search engine's calls beside the class's own methods: k nearest neighbours, other
// similarity metrics, counting and stored fingerprints. Module functions taking the engine,
// so the class keeps exactly its documented members.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings/guards.hpp"
#include "bindings/list_casters.hpp"
#include "bindings/result_casters.hpp"
#include "search/fp_search_engine.hpp"

namespace py = pybind11;

namespace bindings {

namespace {

//! Runs search(metric, store) on the engine's current state, with the metric the arguments name.
template <typename Search>
auto withMetric(FPSearchEngine& e, const char* operation, const std::string& metric, double alpha, double beta,
                Search&& search) {
    // The metric is parsed before withEngine is entered, so this step needs nothing from the
    // engine or store. sm lives in this frame and search gets it by reference, so a callback must
    // not keep it beyond the call.
    const auto sm = utils::SimilarityMetric::parse(metric, alpha, beta);
    return withEngine(e, operation, StoreHold::Current, [&](FingerprintStore& s) { return search(sm, s); });
}

}  // namespace

// With the default weights of 1, Tversky equals Tanimoto: for fingerprints of 5 and 4 bits sharing
// 3, 3 / (3 + 2 + 1) and 3 / (5 + 4 - 3) are both 0.5. Weights of 0.5 give Dice instead: 3 / (3 +
// 1 + 0.5) = 2 * 3 / 9, about 0.67.
void bindEngineQueries(py::module_& m) {
    m.def(
        "_search_metric",
        [](FPSearchEngine& e, const Query& query, float threshold, int limit, const std::string& metric,
           double alpha, double beta) {
            return withMetric(e, "_search_metric", metric, alpha, beta, [&](const utils::SimilarityMetric& sm, FingerprintStore& s) {
                // A single query is packed as a set of one, hence the [0]. Packing happens in the
                // callback because it needs the store that withEngine hands over.
                return HitList{e.searchPacked(query.forStore(s)[0], threshold, limit, sm)};
            });
        },
        py::arg("engine"), py::arg("query"), py::arg("threshold"), py::arg("limit"), py::arg("metric") = "tanimoto",
        py::arg("alpha") = 1.0, py::arg("beta") = 1.0,
        "_search with a similarity metric: \"tanimoto\", \"dice\", \"cosine\" or \"tversky\" (weights alpha, "
        "beta).");
    m.def(
        "_batch_search_metric",
        [](FPSearchEngine& e, QueryList& queries, float threshold, int limit, const std::string& metric,
           double alpha, double beta) {
            return withMetric(e, "_batch_search_metric", metric, alpha, beta, [&](const utils::SimilarityMetric& sm, FingerprintStore& s) {
                // The metric is the fifth argument, so the fourth has to be spelled out as nullptr
                // to reach it; _batch_search leaves out both.
                return BatchHitList{e.batchSearchPacked(queries.forStore(s), threshold, limit, nullptr, sm)};
            });
        },
        py::arg("engine"), py::arg("queries"), py::arg("threshold"), py::arg("limit"), py::arg("metric") = "tanimoto",
        py::arg("alpha") = 1.0, py::arg("beta") = 1.0, "_batch_search with a similarity metric.");
    // The threshold defaults to 0, a floor that no similarity falls below, so by default k alone
    // bounds the list.
    m.def(
        "_top_k",
        [](FPSearchEngine& e, const Query& query, int k, float threshold, const std::string& metric,
           double alpha, double beta) {
            return withMetric(e, "_top_k", metric, alpha, beta, [&](const utils::SimilarityMetric& sm, FingerprintStore& s) {
                // Here k comes before the threshold, while searchPacked takes the threshold before
                // the limit. Numbers convert implicitly, so swapping them would still compile:
                // with k = 10 and threshold 0.7, an integer k would become 0 and the threshold 10.
                return HitList{e.topKPacked(query.forStore(s)[0], k, threshold, sm)};
            });
        },
        py::arg("engine"), py::arg("query"), py::arg("k"), py::arg("threshold") = 0.0f, py::arg("metric") = "tanimoto",
        py::arg("alpha") = 1.0, py::arg("beta") = 1.0,
        "The k molecules scoring best against the query (at least threshold): (id, score) tuples, score "
        "descending, equal scores by id.");
    m.def(
        "_batch_top_k",
        [](FPSearchEngine& e, QueryList& queries, int k, float threshold, const std::string& metric,
           double alpha, double beta) {
            return withMetric(e, "_batch_top_k", metric, alpha, beta, [&](const utils::SimilarityMetric& sm, FingerprintStore& s) {
                // The whole batch goes to the engine in one call, with k and the threshold shared
                // by its queries.
                return BatchHitList{e.batchTopKPacked(queries.forStore(s), k, threshold, sm)};
            });
        },
        py::arg("engine"), py::arg("queries"), py::arg("k"), py::arg("threshold") = 0.0f, py::arg("metric") = "tanimoto",
        py::arg("alpha") = 1.0, py::arg("beta") = 1.0, "_top_k for every query: one list per query.");
    // There is no limit argument, so the result is not capped. The length of a _search_metric list
    // is no substitute, since its limit may cut that list short.
    m.def(
        "_count",
        [](FPSearchEngine& e, const Query& query, float threshold, const std::string& metric, double alpha,
           double beta) {
            return withMetric(e, "_count", metric, alpha, beta, [&](const utils::SimilarityMetric& sm, FingerprintStore& s) {
                return e.countPacked(query.forStore(s)[0], threshold, sm);
            });
        },
        py::arg("engine"), py::arg("query"), py::arg("threshold"), py::arg("metric") = "tanimoto", py::arg("alpha") = 1.0,
        py::arg("beta") = 1.0, "How many molecules score at least threshold against the query.");
    // This one bypasses withMetric, as no scoring is involved, and asks the store directly; the
    // engine serves only to reach and hold it.
    m.def(
        "_stored_fingerprint",
        [](FPSearchEngine& e, const std::string& id) {
            // The id map may be built on first use: the store is held exclusively, as for SMILES.
            return withEngine(e, "_stored_fingerprint", StoreHold::Exclusive,
                              [&](FingerprintStore& s) { return s.getFingerprintBitsFromID(id); });
        },
        py::arg("engine"), py::arg("mol_id"),
        "The stored fingerprint of a molecule as a \"0\"/\"1\" string; ValueError naming an unknown id.");
}

}  // namespace bindings
