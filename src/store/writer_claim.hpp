#pragma once
// One writer per database file. Within a process, HDF5's file lock does not stop a second
// writable open of the same file, and two stores writing one file from stale views of it lose
// data: a process-wide registry refuses the second one. Between processes, the writer lock of
// the journaled driver refuses it; openDatabaseFile turns that refusal into a message saying
// the file is locked.
#include <H5Cpp.h>

#include <memory>
#include <string>

class WriterClaim {
public:
    WriterClaim() = default;
    //! Claims `path` for writing; std::runtime_error naming the file when a store of this
    //! process already writes it (under this or another name of the same file).
    explicit WriterClaim(const std::string& path);
    ~WriterClaim();
    WriterClaim(WriterClaim&& other) noexcept;
    WriterClaim& operator=(WriterClaim&& other) noexcept;
    WriterClaim(const WriterClaim&) = delete;
    WriterClaim& operator=(const WriterClaim&) = delete;

private:
    void _release() noexcept;
    std::string key;  // canonical path; empty when nothing is claimed
};

//! True when a store of this process has `path` open for writing.
bool isClaimedForWriting(const std::string& path);

//! Opens `path` with the given HDF5 access flags through the journaled driver (a file left by
//! a killed writer is rolled back first). When another process writes the file and this open
//! asks to write, throws FileLockedException naming the file; a failure of the driver throws
//! std::runtime_error saying what failed; the library's own failures pass on.
std::unique_ptr<H5::H5File> openDatabaseFile(const std::string& path, unsigned flags);
