#include "utils/interruption.hpp"

#include <omp.h>

#include <atomic>
#include <chrono>

namespace utils {

namespace {

std::atomic<InterruptCheck> installed{nullptr};
// A stop request is seen within this delay, and the check costs nothing noticeable.
constexpr std::chrono::milliseconds kInterval(50);

}  // namespace

void setInterruptCheck(InterruptCheck check) { installed.store(check); }

void pollInterrupt() {
    const InterruptCheck check = installed.load(std::memory_order_relaxed);
    if (!check || omp_get_thread_num() != 0) return;
    thread_local std::chrono::steady_clock::time_point next{};
    const auto now = std::chrono::steady_clock::now();
    if (now < next) return;
    next = now + kInterval;
    check();
}

}  // namespace utils
