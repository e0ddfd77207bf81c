#pragma once
#include <string>
#include <string_view>

namespace utils {

//! A progress line: written, followed by std::endl, where the calling thread's progress goes
//! (standard output unless a ScopedProgressTarget says otherwise).
void logProgress(const std::string& line);

//! A warning line: always written to standard error, followed by std::endl.
void logWarning(const std::string& line);

//! Text given by a client (a molecule id), fit for a message line: control characters (a NUL
//! would end the text Python receives, a newline would forge a line) and the bytes of a text
//! that is not UTF-8 are written as \xNN.
std::string printable(std::string_view text);

enum class ProgressTarget { Stdout, Stderr, Silent };

//! Sets where progress lines of the calling thread go and returns where they went before.
//! The setting is per thread: a Python call runs its native work on the calling thread, so each
//! caller routes its own progress without touching anyone else's.
ProgressTarget exchangeProgressTarget(ProgressTarget target);

//! Where progress lines of the calling thread go while the object lives (restores the previous target).
class ScopedProgressTarget {
public:
    explicit ScopedProgressTarget(ProgressTarget t);
    ~ScopedProgressTarget();
    ScopedProgressTarget(const ScopedProgressTarget&) = delete;
    ScopedProgressTarget& operator=(const ScopedProgressTarget&) = delete;

private:
    ProgressTarget previous;
};

}  // namespace utils
