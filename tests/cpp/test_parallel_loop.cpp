// The parallel loop: every index once, per-thread state made and finished, and the first
// exception rethrown with the indices not yet started skipped.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "utils/parallel_loop.hpp"

namespace {

constexpr size_t kCount = 2000;

}  // namespace

class ParallelLoopTest : public testing::TestWithParam<bool> {};

TEST_P(ParallelLoopTest, VisitsEveryIndexOnce) {
    std::vector<std::atomic<int>> visits(kCount);
    utils::parallelFor(kCount, GetParam(), [&](size_t i) { ++visits[i]; });
    for (size_t i = 0; i < kCount; ++i) ASSERT_EQ(visits[i].load(), 1) << i;
}

TEST_P(ParallelLoopTest, EachThreadFinishesTheStateItMade) {
    std::mutex mutex;
    size_t made = 0, finished = 0, summed = 0;
    utils::FirstException first;
    utils::parallelFor(
        kCount, GetParam(), first,
        [&] {
            std::lock_guard<std::mutex> lock(mutex);
            ++made;
            return size_t{0};
        },
        [](size_t& sum, size_t i) { sum += i; },
        [&](size_t& sum) {
            std::lock_guard<std::mutex> lock(mutex);
            ++finished;
            summed += sum;
        });
    EXPECT_GE(made, 1u);
    EXPECT_EQ(finished, made);
    EXPECT_EQ(summed, kCount * (kCount - 1) / 2);
}

TEST_P(ParallelLoopTest, RethrowsTheFirstExceptionAndSkipsWhatHasNotStarted) {
    std::atomic<size_t> ran{0};
    try {
        utils::parallelFor(kCount, GetParam(), [&](size_t i) {
            ++ran;
            if (i == 3) throw std::invalid_argument("index 3");
            if (i > 3 && i % 2 == 0) throw std::runtime_error("later index");
        });
        FAIL() << "no exception";
    } catch (const std::exception& e) {
        // Threads may fail in any order; a serial loop fails at index 3 first.
        if (!GetParam()) {
            EXPECT_STREQ(e.what(), "index 3");
        }
    }
    EXPECT_LT(ran.load(), kCount);
}

TEST_P(ParallelLoopTest, KeepsAnExceptionTheCallerCaptured) {
    // A callback of the body (a sink holding a lock) keeps its own exception, then stops its
    // caller with another; the first is the one that leaves.
    struct Stopped {};
    utils::FirstException first;
    try {
        utils::parallelFor(
            kCount, GetParam(), first, [] { return 0; },
            [&](int, size_t i) {
                if (i != 10) return;
                try {
                    throw std::runtime_error("sink failed");
                } catch (...) {
                    first.capture();
                    throw Stopped{};
                }
            },
            [](int) {});
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "sink failed");
    }
}

TEST_P(ParallelLoopTest, AStateThatCannotBeMadeStopsTheLoop) {
    utils::FirstException first;
    std::atomic<size_t> ran{0};
    EXPECT_THROW(utils::parallelFor(
                     kCount, GetParam(), first, []() -> int { throw std::bad_alloc(); }, [&](int, size_t) { ++ran; },
                     [](int) {}),
                 std::bad_alloc);
    EXPECT_EQ(ran.load(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Threads, ParallelLoopTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Parallel" : "Serial"; });
