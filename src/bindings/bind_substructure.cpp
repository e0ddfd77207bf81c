// The substructure screen to Python: module functions on an engine, like the all-pairs scan,
// so that the engine class keeps its own members. Both run without the interpreter lock.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>

#include "bindings/guards.hpp"
#include "bindings/result_casters.hpp"
#include "search/fp_search_engine.hpp"
#include "search/substructure_screen.hpp"

namespace py = pybind11;

namespace bindings {

namespace {

//! Runs work(engine, screen) on the engine's current state.
template <typename Work>
auto withScreen(FPSearchEngine& e, const char* operation, Work&& work) {
    // The screen is built afresh for each call and lives only inside this callback. Its reader
    // refers to loaded, which belongs to the store, so work must return values of its own and
    // nothing that points into the screen.
    return withEngine(e, operation, StoreHold::Current, [&](FingerprintStore& s) {
        const LoadedClusters& loaded = s.getLoadedClusters();
        SubstructureScreen screen(loaded.getBins(), s.getLayout(),
                                  [&loaded](int p, uint64_t start, uint64_t end, std::vector<unsigned long long>& out) {
                                      loaded.readMembers(p, start, end, out);
                                  });
        return work(e, screen);
    });
}

// A candidate only has to contain the query's bits: 0110 accepts 1110 but not 0100. That is
// necessary for a substructure match, not proof of one.
py::tuple screen(FPSearchEngine& e, const std::string& bits) {
    ScreenResult r = withScreen(e, "_substructure_screen", [&bits](FPSearchEngine& engine, const SubstructureScreen& s) {
        // The string is packed as a batch of one. q is a named local so that it stays alive while
        // run works on its element.
        const PackedQueries q = engine.packQueries({bits});
        return s.run(q[0]);
    });
    // Python objects are created only after withScreen has returned, because they need the
    // interpreter lock. With no candidates this is an array of length 0.
    py::array_t<uint64_t> candidates(static_cast<py::ssize_t>(r.candidates.size()));
    std::copy(r.candidates.begin(), r.candidates.end(), candidates.mutable_data());
    py::dict stats;
    stats["bins_skipped"] = r.binsSkipped;
    stats["clusters_skipped"] = r.clustersSkipped;
    stats["clusters_scanned"] = r.clustersScanned;
    stats["members_tested"] = r.membersTested;
    return py::make_tuple(candidates, stats);
}

// A candidate number is an index into this list, so candidate 7 is ids[7]. Each call builds its
// own screen, so numbers and ids match only while the engine's state stays the same between the
// calls.
py::list memberIds(FPSearchEngine& e) {
    const std::vector<std::string> ids = withScreen(
        e, "_substructure_ids", [](FPSearchEngine&, const SubstructureScreen& s) { return s.ids(); });
    return toPython(ids);
}

}  // namespace

void bindSubstructure(py::module_& m) {
    m.def("_substructure_screen", &screen, py::arg("engine"), py::arg("query"),
          "(candidates, stats): the numbers (as in _substructure_ids) of the molecules whose fingerprint "
          "holds every bit of query, a '0'/'1' string of the database's size, ascending; stats counts the "
          "bins and clusters skipped, the clusters scanned and the members tested.");
    m.def("_substructure_ids", &memberIds, py::arg("engine"),
          "Ids of the engine's molecules in the numbering of _substructure_screen (any mode).");
}

}  // namespace bindings
