#pragma once
// The parallel loop of the library. OpenMP threads take one index at a time (dynamic
// schedule), and no exception may leave a thread (that ends the process): the first one is
// kept, the indices not yet started are skipped, and it is rethrown once every thread has
// stopped. Stop requests (Ctrl-C) are exceptions like any other.
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>

namespace utils {

//! The first exception raised by the threads of a parallel loop.
class FirstException {
public:
    //! Inside a catch block: keeps the exception being handled unless one was kept before.
    void capture() {
        std::lock_guard<std::mutex> lock(mutex);
        if (!first) first = std::current_exception();
        raised.store(true, std::memory_order_relaxed);
    }
    //! Whether an exception was kept: the threads then stop at their next check.
    bool isRaised() const { return raised.load(std::memory_order_relaxed); }
    void rethrowIfRaised() const {
        if (first) std::rethrow_exception(first);
    }

private:
    std::mutex mutex;
    std::exception_ptr first;
    std::atomic<bool> raised{false};
};

//! body(state, i) for every i in [0, count), on the OpenMP threads when inParallel (else on
//! the calling thread). Each thread makes its own state with makeState() before its first
//! index and hands it to finish(state) after its last, unless an exception was kept meanwhile.
//! Exceptions go to `first`, where the caller may keep one too (from a callback of the body);
//! the first of them is rethrown at the end.
template <typename MakeState, typename Body, typename Finish>
void parallelFor(size_t count, bool inParallel, FirstException& first, MakeState&& makeState, Body&& body,
                 Finish&& finish) {
    using State = decltype(makeState());
#pragma omp parallel if (inParallel)
    {
        std::optional<State> state;
        try {
            state.emplace(makeState());
        } catch (...) {
            first.capture();
        }
#pragma omp for schedule(dynamic, 1)
        for (long i = 0; i < static_cast<long>(count); ++i) {
            if (first.isRaised()) continue;
            try {
                body(*state, static_cast<size_t>(i));
            } catch (...) {
                first.capture();
            }
        }
        if (!first.isRaised()) {
            try {
                finish(*state);
            } catch (...) {
                first.capture();
            }
        }
    }
    first.rethrowIfRaised();
}

//! body(i) for every i in [0, count), as above, without per-thread state.
template <typename Body>
void parallelFor(size_t count, bool inParallel, Body&& body) {
    FirstException first;
    parallelFor(
        count, inParallel, first, [] { return true; }, [&body](bool, size_t i) { body(i); }, [](bool) {});
}

}  // namespace utils
