#pragma once
// The rollback journal of a database file: the old bytes of every committed region that a
// writing call is about to overwrite, saved next to the file before the first overwrite.
//
// Layout (native byte order): a header of 32 bytes (magic "KLBJRNL1", the file's committed
// size, the number of regions, a checksum of these 24 bytes), then per region its offset, its
// length and a checksum of its bytes (24 bytes), followed by the bytes. A journal whose header
// or any region fails its checksum, or whose length does not match, was torn while it was
// written: the file was not yet overwritten, so it is ignored.
#include <cstdint>
#include <string>
#include <vector>

namespace journal {

struct Region {
    uint64_t offset = 0;
    std::vector<unsigned char> bytes;
};

//! 64-bit checksum of a byte range (FNV-1a).
uint64_t checksum(const void* data, size_t size, uint64_t seed = 0xcbf29ce484222325ULL);

//! The journal's whole content for a file of `committedSize` bytes and the given old regions.
std::vector<unsigned char> encode(uint64_t committedSize, const std::vector<Region>& regions);

struct Decoded {
    bool valid = false;  //!< the whole journal checks out: the file may have been overwritten
    bool headerValid = false;  //!< at least the committed size is known
    uint64_t committedSize = 0;
    std::vector<Region> regions;
};
Decoded decode(const std::vector<unsigned char>& content);

//! The name of the journal of the database file named `fileName` (no directory).
std::string journalName(const std::string& fileName);

//! What opening found and did.
enum class Recovery { NoJournal, RolledBack, TornJournalRemoved };

//! Rolls the file open as `dbFd` (read-write) back to its committed state when the directory
//! `dirFd` holds its journal `name`: old bytes restored, file cut to its committed size, synced,
//! journal deleted (the directory synced). A torn journal is deleted (after cutting the file
//! back when its header survived). Safe to repeat after a kill at any point. Throws
//! std::system_error saying what failed.
Recovery rollBack(int dbFd, int dirFd, const std::string& name);

//! True when the directory holds a journal of that name.
bool journalExists(int dirFd, const std::string& name);

}  // namespace journal
