#pragma once
// Progress and warning lines of the core (placeholder until the sink lands).
#include <string>

namespace utils {

void logProgress(const std::string& line);
void logWarning(const std::string& line);

}  // namespace utils
