// All pairs to Python. The scan runs on its own thread (and its OpenMP team) without the
// interpreter lock; the calling thread takes the blocks from a short queue and hands them to
// the Python callback, so pairs never pile up in memory, and it checks for Ctrl-C and
// reports progress while it waits. A failing callback or an interrupt stops the scan.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "bindings/guards.hpp"
#include "bindings/result_casters.hpp"
#include "search/fp_search_engine.hpp"
#include "utils/similarity_metric.hpp"

namespace py = pybind11;

namespace bindings {

namespace {

//! Blocks on their way from the scan to the calling thread.
class BlockQueue {
public:
    explicit BlockQueue(size_t capacity) : capacity(capacity) {}

    //! Called by the scan; waits while the queue is full, throws once the consumer gave up.
    void push(PairBlock& block) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return items.size() < capacity || cancelled; });
        if (cancelled) throw std::runtime_error("all-pairs search cancelled");
        items.push_back(std::move(block));
        block = PairBlock();
        changed.notify_all();
    }
    //! Called by the scan between units of work, so that a scan that finds few pairs (and so
    //! seldom pushes) stops soon after Ctrl-C as well.
    void throwIfCancelled() {
        std::lock_guard<std::mutex> lock(mutex);
        if (cancelled) throw std::runtime_error("all-pairs search cancelled");
    }
    void finish(std::exception_ptr error) {
        std::lock_guard<std::mutex> lock(mutex);
        failure = error;
        finished = true;
        changed.notify_all();
    }
    void cancel() {
        std::lock_guard<std::mutex> lock(mutex);
        cancelled = true;
        changed.notify_all();
    }
    //! Waits a little for a block; false once the scan finished and every block was taken.
    bool pop(PairBlock& block, bool& have) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, std::chrono::milliseconds(200), [&] { return !items.empty() || finished; });
        have = !items.empty();
        if (have) {
            block = std::move(items.front());
            items.pop_front();
            changed.notify_all();
        }
        return have || !finished;
    }
    std::exception_ptr error() {
        std::lock_guard<std::mutex> lock(mutex);
        return failure;
    }

private:
    const size_t capacity;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<PairBlock> items;
    bool finished = false, cancelled = false;
    std::exception_ptr failure;
};

template <typename T>
py::array_t<T> toArray(std::vector<T>& v) {
    py::array_t<T> a(static_cast<py::ssize_t>(v.size()));
    std::copy(v.begin(), v.end(), a.mutable_data());
    return a;
}

//! Runs the scan on a worker thread and hands its blocks to Python on this one (called
//! without the interpreter lock, which it takes for each call into Python).
void streamPairs(const AllPairsScan& scan, float threshold, const utils::SimilarityMetric& metric,
                 const py::function& onBlock, const py::object& onProgress, size_t blockPairs) {
    const uint64_t total = scan.size();
    std::atomic<uint64_t> done{0};
    BlockQueue queue(4);
    std::thread worker([&] {
        std::exception_ptr error;
        try {
            scan.run(
                threshold, metric, [&](PairBlock& b) { queue.push(b); },
                [&](uint64_t d, uint64_t) {
                    queue.throwIfCancelled();
                    uint64_t seen = done.load();
                    while (seen < d && !done.compare_exchange_weak(seen, d)) {
                    }
                },
                blockPairs);
        } catch (...) {
            error = std::current_exception();
        }
        queue.finish(error);
    });
    std::exception_ptr consumerError;
    PairBlock block;
    bool have = false;
    for (;;) {
        const bool more = queue.pop(block, have);
        try {
            py::gil_scoped_acquire gil;
            if (PyErr_CheckSignals() != 0) throw py::error_already_set();
            if (have) onBlock(toArray(block.first), toArray(block.second), toArray(block.score));
            if (!onProgress.is_none()) onProgress(more ? done.load() : total, total);
        } catch (...) {
            consumerError = std::current_exception();
            queue.cancel();
            break;
        }
        if (!more) break;
    }
    worker.join();
    if (consumerError) std::rethrow_exception(consumerError);
    if (std::exception_ptr error = queue.error()) std::rethrow_exception(error);
}

void allPairs(FPSearchEngine& e, float threshold, const py::function& onBlock, const py::object& onProgress,
              size_t blockPairs, const std::string& metricName, double alpha, double beta) {
    const utils::SimilarityMetric metric = utils::SimilarityMetric::parse(metricName, alpha, beta);
    withEngine(e, "_all_pairs", StoreHold::Loaded, [&](FingerprintStore&) {
        const AllPairsScan scan = e.allPairs();
        streamPairs(scan, threshold, metric, onBlock, onProgress, blockPairs);
    });
}

}  // namespace

void bindAllPairs(py::module_& m) {
    // Module functions rather than engine methods: the engine class keeps its own members.
    m.def("_all_pairs", &allPairs, py::arg("engine"), py::arg("threshold"), py::arg("on_block"),
          py::arg("on_progress") = py::none(), py::arg("block_pairs") = size_t{1} << 16,
          py::arg("metric") = "tanimoto", py::arg("alpha") = 1.0, py::arg("beta") = 1.0,
          "Calls on_block(first, second, score) with numpy arrays for every pair of the engine's molecules "
          "scoring at least threshold under metric ('tanimoto', 'dice', 'cosine', or 'tversky' with equal "
          "weights alpha and beta) (first < second, molecule numbers as in _molecule_ids(engine)), in "
          "blocks in no particular order, and on_progress(done, total) with the molecules finished.");
    m.def(
        "_molecule_ids",
        [](FPSearchEngine& e) {
            const std::vector<std::string> ids =
                withEngine(e, "_molecule_ids", StoreHold::Loaded, [&](FingerprintStore&) { return e.allPairs().ids(); });
            return toPython(ids);
        },
        py::arg("engine"), "Ids of the engine's molecules in the numbering of _all_pairs.");
    m.def(
        "_molecule_words",
        [](FPSearchEngine& e) {
            size_t n = 0;
            std::vector<uint64_t> words = withEngine(e, "_molecule_words", StoreHold::Loaded, [&](FingerprintStore&) {
                const AllPairsScan scan = e.allPairs();
                n = scan.getCFPSize();
                return scan.compactFingerprints();
            });
            const py::ssize_t rows = static_cast<py::ssize_t>(n == 0 ? 0 : words.size() / n);
            py::array_t<uint64_t> out({rows, static_cast<py::ssize_t>(n)});
            std::copy(words.begin(), words.end(), out.mutable_data());
            return out;
        },
        py::arg("engine"),
        "The compact fingerprints (id, fingerprint and popcount words, one row each) of the engine's molecules "
        "in the numbering of _all_pairs, as stored in the bins' \"cfpData\".");
}

}  // namespace bindings
