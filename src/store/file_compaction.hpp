#pragma once
// Reclaiming the space a database file has grown by: every writing call leaves the space of
// the data it replaced unused inside the file (HDF5 does not give it back), so a file that is
// updated often grows. Compaction writes the live objects into a fresh file and puts it in
// place of the old one atomically.
#include <cstdint>
#include <string>

struct CompactionResult {
    uint64_t bytesBefore = 0;
    uint64_t bytesAfter = 0;
};

//! Compacts the database file at `path`. Refuses a file that a store of this process has open
//! for writing (std::runtime_error) or that another process writes (FileLockedException); a file
//! that is not a database of this library is refused before anything is written.
CompactionResult compactDatabaseFile(const std::string& path);
