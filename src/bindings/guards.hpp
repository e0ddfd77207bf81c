#pragma once
// Locking for calls that reach a store or an engine from Python threads. A call never waits
// for an object's lock while it holds the interpreter lock: when the lock is busy the
// interpreter lock is released for the wait, so a thread that holds the object's lock and
// needs the interpreter lock later cannot deadlock with it.
#include <pybind11/pybind11.h>

#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>

#include "search/fp_search_engine.hpp"
#include "utils/h5_silence.hpp"

namespace bindings {

template <typename Lock>
Lock acquire(std::shared_mutex& m) {
    utils::silenceHdf5ErrorsOnThisThread();
    Lock lock(m, std::try_to_lock);
    if (!lock.owns_lock()) {
        pybind11::gil_scoped_release release;
        lock.lock();
    }
    return lock;
}

inline std::unique_lock<std::shared_mutex> exclusive(std::shared_mutex& m) {
    return acquire<std::unique_lock<std::shared_mutex>>(m);
}

inline std::shared_lock<std::shared_mutex> shared(std::shared_mutex& m) {
    return acquire<std::shared_lock<std::shared_mutex>>(m);
}

//! How a call on an engine holds the engine's store.
enum class StoreHold {
    //! Shared, on the file's current state: a writer's commit since the engine last looked is
    //! loaded first, and none writes in place while the call reads (searches).
    Current,
    //! Shared, on the clusters as loaded (long scans over them: all pairs).
    Loaded,
    //! Exclusive (calls that may build the id map).
    Exclusive,
};

//! The one way a call of the bindings reaches an engine's store: runs work(store) without the
//! interpreter lock, HDF5's error printing silenced, the engine held shared (close() waits) and
//! its store held as `hold` says; a closed engine raises naming `operation`.
template <class Work>
auto withEngine(FPSearchEngine& e, const char* operation, StoreHold hold, Work&& work) {
    pybind11::gil_scoped_release release;
    utils::silenceHdf5ErrorsOnThisThread();
    std::shared_lock<std::shared_mutex> engineLock(e.operationMutex());
    FingerprintStore* s = e.store();
    if (!s) throw std::runtime_error(std::string(operation) + ": the search engine is closed");
    if (hold == StoreHold::Current) return e.readCurrent([&] { return work(*s); });
    if (hold == StoreHold::Loaded) {
        std::shared_lock<std::shared_mutex> storeLock(s->operationMutex());
        return work(*s);
    }
    std::unique_lock<std::shared_mutex> storeLock(s->operationMutex());
    return work(*s);
}

}  // namespace bindings
