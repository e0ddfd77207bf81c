/*
 * Encodes old file regions into a checksummed journal image, decodes such an image, and uses it to
 * put a database file back to its committed state. encode only builds the bytes; writing them out
 * is left to the caller. rollBack reads the journal, passes it through decode, restores the
 * regions, cuts the file and deletes the journal last. That order lets an interrupted rollback be
 * run again from the start. encode and decode must agree on the field positions and on what each
 * checksum covers.
 */
#include "store/rollback_journal.hpp"
#include "utils/posix_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace journal {

namespace {

const char kMagic[8] = {'K', 'L', 'B', 'J', 'R', 'N', 'L', '1'};
constexpr size_t kHeaderBytes = 32;
constexpr size_t kRegionHeaderBytes = 24;

[[noreturn]] void fail(const std::string& what) { utils::failWithErrno(what); }

// Appends the value in native byte order; get reads it back with memcpy, since fields may lie at
// unaligned addresses after a region of odd length.
void put(std::vector<unsigned char>& out, uint64_t v) {
    const auto* p = reinterpret_cast<const unsigned char*>(&v);
    out.insert(out.end(), p, p + sizeof(v));
}

uint64_t get(const unsigned char* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

// The checksum of offset and length seeds the one over the bytes, so a damaged region header is
// noticed as well as damaged content.
uint64_t regionChecksum(uint64_t offset, const unsigned char* bytes, uint64_t length) {
    uint64_t head[2] = {offset, length};
    return checksum(bytes, static_cast<size_t>(length), checksum(head, sizeof(head)));
}

std::vector<unsigned char> readWhole(int fd) {
    std::vector<unsigned char> out;
    struct stat st {};
    if (::fstat(fd, &st) != 0) fail("cannot query the journal");
    out.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail("cannot read the journal");
        // The file ended before the size fstat gave; the buffer is then cut to what was read.
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    out.resize(done);
    return out;
}

}  // namespace

// Passing an earlier result as `seed` continues the sum, as if both ranges were one. The
// multiplication wraps modulo 2^64.
uint64_t checksum(const void* data, size_t size, uint64_t seed) {
    const auto* p = static_cast<const unsigned char*>(data);
    uint64_t h = seed;
    for (size_t i = 0; i < size; ++i) {
        h ^= p[i];
        h *= 0x100000001b3ULL;
    }
    return h;
}

std::vector<unsigned char> encode(uint64_t committedSize, const std::vector<Region>& regions) {
    size_t size = kHeaderBytes;
    for (const Region& r : regions) size += kRegionHeaderBytes + r.bytes.size();
    std::vector<unsigned char> out(kMagic, kMagic + sizeof(kMagic));
    out.reserve(size);  // megabytes for a large call: grown once, not copied again and again
    put(out, committedSize);
    put(out, regions.size());
    // At this point `out` holds exactly the 24 bytes of magic, size and count, the same range
    // decode checks.
    put(out, checksum(out.data(), out.size()));
    for (const Region& r : regions) {
        put(out, r.offset);
        put(out, r.bytes.size());
        put(out, regionChecksum(r.offset, r.bytes.data(), r.bytes.size()));
        out.insert(out.end(), r.bytes.begin(), r.bytes.end());
    }
    return out;
}

Decoded decode(const std::vector<unsigned char>& c) {
    Decoded d;
    if (c.size() < kHeaderBytes || std::memcmp(c.data(), kMagic, sizeof(kMagic)) != 0) return d;
    if (get(c.data() + 24) != checksum(c.data(), 24)) return d;
    d.headerValid = true;
    d.committedSize = get(c.data() + 8);
    const uint64_t count = get(c.data() + 16);
    size_t at = kHeaderBytes;
    for (uint64_t i = 0; i < count; ++i) {
        // `at` never passes the end of the content, so this subtraction cannot wrap.
        if (c.size() - at < kRegionHeaderBytes) return d;
        Region r;
        r.offset = get(c.data() + at);
        const uint64_t length = get(c.data() + at + 8);
        const uint64_t sum = get(c.data() + at + 16);
        at += kRegionHeaderBytes;
        // Compared by subtraction because offset + length could overflow. With a committed size of
        // 100, offset 90 and length 20 fail, as 20 > 100 - 90.
        if (length > c.size() - at || r.offset > d.committedSize || length > d.committedSize - r.offset) return d;
        if (regionChecksum(r.offset, c.data() + at, length) != sum) return d;
        r.bytes.assign(c.begin() + static_cast<long>(at), c.begin() + static_cast<long>(at + length));
        at += static_cast<size_t>(length);
        d.regions.push_back(std::move(r));
    }
    // Bytes left over after the last region also make the journal invalid.
    d.valid = at == c.size();
    if (!d.valid) d.regions.clear();
    return d;
}

std::string journalName(const std::string& fileName) { return fileName + ".kelbrac-journal"; }

// A symbolic link of that name counts as present, even if its target is missing.
bool journalExists(int dirFd, const std::string& name) {
    struct stat st {};
    return ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

Recovery rollBack(int dbFd, int dirFd, const std::string& name) {
    const int jfd = ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (jfd < 0) {
        if (errno == ENOENT) return Recovery::NoJournal;
        fail("cannot open the journal '" + name + "'");
    }
    std::vector<unsigned char> content;
    try {
        content = readWhole(jfd);
    } catch (...) {
        ::close(jfd);
        throw;
    }
    ::close(jfd);
    const Decoded d = decode(content);
    // Old bytes first, then the cut: a kill in between leaves the journal, and the next open
    // does the same again.
    for (const Region& r : d.regions) {
        utils::writeAll(dbFd, r.bytes.data(), r.bytes.size(), r.offset, "cannot restore the old bytes of the database");
    }
    if (d.headerValid) {
        struct stat st {};
        if (::fstat(dbFd, &st) != 0) fail("cannot query the database");
        // Only shortens: a file already at or below the committed size keeps its length.
        if (static_cast<uint64_t>(st.st_size) > d.committedSize &&
            ::ftruncate(dbFd, static_cast<off_t>(d.committedSize)) != 0) {
            fail("cannot cut the database back to its committed size");
        }
    }
    // The restored bytes must be on disk before the journal goes, as it is what a repeated
    // rollback reads. The directory is synced afterwards to make the deletion last.
    if (::fsync(dbFd) != 0) fail("cannot sync the database");
    if (::unlinkat(dirFd, name.c_str(), 0) != 0 && errno != ENOENT) fail("cannot delete the journal '" + name + "'");
    if (::fsync(dirFd) != 0) fail("cannot sync the directory of the database");
    return d.valid ? Recovery::RolledBack : Recovery::TornJournalRemoved;
}

}  // namespace journal
