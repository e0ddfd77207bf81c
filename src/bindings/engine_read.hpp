#pragma once
// The one way a search call of the bindings reaches an engine's data: without the
// interpreter lock, HDF5's error printing silenced, the engine held shared (close() waits),
// and its store read through readCurrent, so that a commit of a writer since the engine last
// looked is loaded first and none writes in place while the call reads.
#include <pybind11/pybind11.h>

#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>

#include "search/fp_search_engine.hpp"
#include "utils/h5_silence.hpp"

namespace bindings {

//! Runs work(store) as described above; a closed engine raises naming `operation`.
template <class Work>
auto readEngine(FPSearchEngine& e, const char* operation, Work&& work) {
    pybind11::gil_scoped_release release;
    utils::silenceHdf5ErrorsOnThisThread();
    std::shared_lock<std::shared_mutex> l(e.operationMutex());
    FingerprintStore* s = e.store();
    if (!s) throw std::runtime_error(std::string(operation) + ": the search engine is closed");
    return e.readCurrent([&] { return work(*s); });
}

}  // namespace bindings
