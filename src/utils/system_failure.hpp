#pragma once
#include <string>
#include <system_error>

namespace utils {

//! The category of errno values as a user reads them: a full disk and a file size limit say
//! so in words ("no space left on device", "file size limit exceeded"), whatever the C
//! library's text for them.
const std::error_category& systemCategory();

//! Throws std::system_error for the current errno: "<what>: <reason>".
[[noreturn]] void failWithErrno(const std::string& what);

}  // namespace utils
