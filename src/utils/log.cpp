/*
 * Sends whole lines to standard output or standard error under one lock shared by both streams.
 * Progress lines look up the calling thread's target, which the scoped object swaps and puts back;
 * warnings skip that lookup and still appear when progress is silent.
 */
#include "utils/log.hpp"

#include <iostream>
#include <mutex>
#include <ostream>

#include "utils/utf8.hpp"

namespace utils {

namespace {

// A new thread starts at Stdout and does not inherit the setting of the thread that created it.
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

std::string printable(std::string_view text) {
    static const char hex[] = "0123456789abcdef";
    const bool utf8 = isValidUtf8(text);  // otherwise every non-ASCII byte is escaped too
    std::string out;
    for (unsigned char c : text) {
        // A newline (0x0a) becomes the four characters \x0a. A backslash passes unchanged, so the
        // escaping cannot be reversed reliably.
        if (c < 0x20 || c == 0x7f || (c >= 0x80 && !utf8)) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

ProgressTarget exchangeProgressTarget(ProgressTarget target) {
    const ProgressTarget previous = progressTarget;
    progressTarget = target;
    return previous;
}

ScopedProgressTarget::ScopedProgressTarget(ProgressTarget t) : previous(exchangeProgressTarget(t)) {}

// Nested scopes must end in reverse order on the thread that opened them, or a wrong target is
// restored.
ScopedProgressTarget::~ScopedProgressTarget() { exchangeProgressTarget(previous); }

}  // namespace utils
