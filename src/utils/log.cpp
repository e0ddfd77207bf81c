#include "utils/log.hpp"

#include <iostream>
#include <mutex>
#include <ostream>

namespace utils {

namespace {

thread_local ProgressTarget progressTarget = ProgressTarget::Stdout;

// One line at a time: lines written by several threads never interleave within a line.
void writeLine(std::ostream& out, const std::string& line) {
    static std::mutex m;
    std::lock_guard<std::mutex> lock(m);
    out << line << std::endl;
}

}  // namespace

void logProgress(const std::string& line) {
    switch (progressTarget) {
        case ProgressTarget::Stdout: writeLine(std::cout, line); break;
        case ProgressTarget::Stderr: writeLine(std::cerr, line); break;
        case ProgressTarget::Silent: break;
    }
}

void logWarning(const std::string& line) { writeLine(std::cerr, line); }

ProgressTarget exchangeProgressTarget(ProgressTarget target) {
    const ProgressTarget previous = progressTarget;
    progressTarget = target;
    return previous;
}

ScopedProgressTarget::ScopedProgressTarget(ProgressTarget t) : previous(exchangeProgressTarget(t)) {}

ScopedProgressTarget::~ScopedProgressTarget() { exchangeProgressTarget(previous); }

}  // namespace utils
