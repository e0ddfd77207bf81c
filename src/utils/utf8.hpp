#pragma once
#include <string_view>

namespace utils {

//! True when s is well-formed UTF-8 (no overlong forms, surrogates or code points above U+10FFFF).
bool isValidUtf8(std::string_view s);

}  // namespace utils
