#pragma once
// Locking for calls that reach a store or an engine from Python threads. A call never waits
// for an object's lock while it holds the interpreter lock: when the lock is busy the
// interpreter lock is released for the wait, so a thread that holds the object's lock and
// needs the interpreter lock later cannot deadlock with it.
#include <pybind11/pybind11.h>

#include <mutex>
#include <shared_mutex>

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

}  // namespace bindings
