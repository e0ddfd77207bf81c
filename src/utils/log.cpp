#include "utils/log.hpp"

#include <iostream>

namespace utils {

void logProgress(const std::string& line) { std::cout << line << std::endl; }
void logWarning(const std::string& line) { std::cerr << line << std::endl; }

}  // namespace utils
