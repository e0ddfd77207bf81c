#pragma once
#include <stdexcept>
#include <string>

//! A database file that does not exist (Python: kelbracLib.FileNotFoundError).
class FileNotFoundException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

//! A database file whose lock another process holds (Python: BlockingIOError).
class FileLockedException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
