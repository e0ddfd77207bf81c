#pragma once
// The system calls of the store's file handling, in one place: their failures as a user reads
// them, whole writes, and the names of files.
#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>

namespace utils {

//! The category of errno values as a user reads them: a full disk and a file size limit say
//! so in words ("no space left on device", "file size limit exceeded"), whatever the C
//! library's text for them.
const std::error_category& systemCategory();

//! Throws std::system_error for the current errno: "<what>: <reason>".
[[noreturn]] void failWithErrno(const std::string& what);

//! Writes all `size` bytes at `offset` (retrying short and interrupted writes); throws
//! "<what>: <reason>" when the system refuses.
void writeAll(int fd, const unsigned char* data, size_t size, uint64_t offset, const std::string& what);

//! The directory part of a path ("." for a bare name) and its last component.
std::string directoryOf(const std::string& path);
std::string baseNameOf(const std::string& path);

//! The file a path names, symbolic links and the working directory resolved; a file yet to
//! be created is named by its resolved directory. The same file gives the same text under
//! any name, and a later change of the working directory does not matter.
std::string resolvedPath(const std::string& path);

}  // namespace utils
