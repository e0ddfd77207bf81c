#include "store/journaled_driver.hpp"
#include "utils/posix_io.hpp"

#include <H5FDpublic.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>

#include "store/rollback_journal.hpp"
#include "utils/errors.hpp"

namespace journal {

namespace {

// A sector, not a memory page: the library's small scattered writes into the committed part (a
// cluster member, a vacated slot, a row) each hold a page, so the journal and the in-place
// phase of an update of 1,000 molecules hold about 6 MB with 512 bytes and 25 MB with 4 KB.
constexpr uint64_t kPageSize = 512;
// The lock bytes lie far past any data of the database file (a lock needs no data there).
constexpr off_t kWriterByte = off_t(1) << 62;
constexpr off_t kPendingByte = kWriterByte + 1;
constexpr off_t kReadByte = kWriterByte + 2;

thread_local OpenError openError;

[[noreturn]] void fail(const std::string& what) { utils::failWithErrno(what); }

// The file itself cannot be opened (missing, not permitted): reported as the library reports it.
struct CannotOpen : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Open file description locks: owned by the descriptor, not the process.
bool lockByte(int fd, short type, off_t at, bool wait) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = at;
    fl.l_len = 1;
    while (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) != 0) {
        if (errno == EINTR) continue;
        if (!wait && (errno == EAGAIN || errno == EACCES)) return false;
        fail("cannot lock the database file");
    }
    return true;
}

void unlockByte(int fd, off_t at) {
    struct flock fl {};
    fl.l_type = F_UNLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = at;
    fl.l_len = 1;
    ::fcntl(fd, F_OFD_SETLK, &fl);
}

bool writerAlive(int dbFd) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = kWriterByte;
    fl.l_len = 1;
    if (::fcntl(dbFd, F_OFD_GETLK, &fl) != 0) fail("cannot query the lock of the database file");
    return fl.l_type != F_UNLCK;
}

void preadAll(int fd, unsigned char* out, size_t size, uint64_t offset, const std::string& what) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail(what);
        if (n == 0) {  // past the end of the file: zeros, as HDF5 expects
            std::memset(out + done, 0, size - done);
            return;
        }
        done += static_cast<size_t>(n);
    }
}

void syncFile(int fd, const std::string& what) {
    while (::fdatasync(fd) != 0) {
        if (errno != EINTR) fail(what);
    }
}

uint64_t nanoseconds(const struct timespec& t) {
    return static_cast<uint64_t>(t.tv_sec) * 1000000000ULL + static_cast<uint64_t>(t.tv_nsec);
}

}  // namespace

JournaledFile::JournaledFile(const std::string& name, unsigned h5Flags)
    : path(utils::resolvedPath(name)), writable((h5Flags & H5F_ACC_RDWR) != 0) {
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    baseName = slash == std::string::npos ? path : path.substr(slash + 1);
    try {
        dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dirFd < 0) throw CannotOpen(name);
        int flags = (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC;
        if (h5Flags & H5F_ACC_CREAT) flags |= O_CREAT;
        if (h5Flags & H5F_ACC_EXCL) flags |= O_EXCL;
        dbFd = ::openat(dirFd, baseName.c_str(), flags, 0666);
        if (dbFd < 0) throw CannotOpen(name);
        if (writable) {
            if (!lockByte(dbFd, F_WRLCK, kWriterByte, false)) {
                throw FileLockedException("'" + name + "' is locked or in use: another process is writing it; "
                                          "close it there and try again");
            }
            _rollBackIfHot();
            if (h5Flags & H5F_ACC_TRUNC) {
                _lockForInPlace(dbFd);
                const int cut = ::ftruncate(dbFd, 0);
                if (cut == 0) _stampGeneration(dbFd);
                _unlockInPlace(dbFd);
                if (cut != 0) fail("cannot truncate '" + name + "'");
            }
        } else {
            beginRead();
            if (journalExists(dirFd, journalName(baseName)) && !writerAlive(dbFd)) {
                endRead();
                _rollBackIfHot();
                beginRead();
            }
        }
        struct stat st {};
        if (::fstat(dbFd, &st) != 0) fail("cannot query '" + name + "'");
        eof = committed = static_cast<uint64_t>(st.st_size);
    } catch (...) {
        if (dbFd >= 0) ::close(dbFd);
        if (dirFd >= 0) ::close(dirFd);
        throw;
    }
}

JournaledFile::~JournaledFile() {
    // Whatever was not committed goes: the file stays as last committed.
    if (writable && !discarding) _cutBackToCommitted();
    ::close(dbFd);  // releases this description's locks
    ::close(dirFd);
}

void JournaledFile::_rollBackIfHot() {
    const std::string jname = journalName(baseName);
    if (!journalExists(dirFd, jname)) return;
    int fd = dbFd;
    if (!writable) {
        // A reader that finds a writer's journal without the writer rolls it back for it, as
        // the writer's stand-in (which needs write access and the writer byte).
        fd = ::openat(dirFd, baseName.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            fail("'" + path + "' has an unfinished write (journal '" + jname +
                 "') that must be rolled back, which needs write access to the file");
        }
        if (!lockByte(fd, F_WRLCK, kWriterByte, false)) {  // a writer has just arrived: its job
            ::close(fd);
            return;
        }
    }
    try {
        _lockForInPlace(fd);
        try {
            if (rollBack(fd, dirFd, jname) != Recovery::NoJournal) _stampGeneration(fd);
        } catch (...) {
            _unlockInPlace(fd);
            throw;
        }
        _unlockInPlace(fd);
    } catch (...) {
        if (fd != dbFd) ::close(fd);
        throw;
    }
    if (fd != dbFd) ::close(fd);
}

void JournaledFile::_lockForInPlace(int fd) {
    lockByte(fd, F_WRLCK, kPendingByte, true);  // no new reader from here on
    try {
        lockByte(fd, F_WRLCK, kReadByte, true);  // the readers in progress have left
    } catch (...) {
        unlockByte(fd, kPendingByte);
        throw;
    }
}

void JournaledFile::_unlockInPlace(int fd) {
    unlockByte(fd, kReadByte);
    unlockByte(fd, kPendingByte);
}

uint64_t JournaledFile::_readGeneration() const {
    // The file as the path names it now (compaction puts another file there) and its change
    // time, which every commit moves forward.
    struct stat st {};
    if (::fstatat(dirFd, baseName.c_str(), &st, 0) != 0) return 0;
    const uint64_t parts[4] = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                               static_cast<uint64_t>(st.st_size), nanoseconds(st.st_mtim)};
    return checksum(parts, sizeof(parts));
}

void JournaledFile::_stampGeneration(int fd) {
    // Strictly later than the file's last modification time, however coarse the clock that
    // stamped it: readers tell every commit apart. Where the time cannot be set (a writer that
    // does not own the file), the writes' own stamp serves.
    struct stat st {};
    struct timespec now {};
    if (::fstat(fd, &st) == 0 && ::clock_gettime(CLOCK_REALTIME, &now) == 0) {
        const uint64_t t = std::max(nanoseconds(now), nanoseconds(st.st_mtim) + 1);
        const struct timespec times[2] = {{0, UTIME_OMIT},
                                          {static_cast<time_t>(t / 1000000000ULL), static_cast<long>(t % 1000000000ULL)}};
        ::futimens(fd, times);
    }
    generation = _readGeneration();
}

void JournaledFile::beginRead() {
    std::lock_guard<std::mutex> guard(readMutex);
    if (readers++ > 0) return;
    lockByte(dbFd, F_RDLCK, kPendingByte, true);
    try {
        lockByte(dbFd, F_RDLCK, kReadByte, true);
    } catch (...) {
        unlockByte(dbFd, kPendingByte);
        --readers;
        throw;
    }
    unlockByte(dbFd, kPendingByte);
    generation = _readGeneration();
}

void JournaledFile::endRead() {
    std::lock_guard<std::mutex> guard(readMutex);
    if (readers == 0 || --readers > 0) return;
    unlockByte(dbFd, kReadByte);
}

std::vector<unsigned char>& JournaledFile::_page(uint64_t index, bool whole) {
    auto [it, added] = pages.try_emplace(index);
    if (added) {
        const uint64_t start = index * kPageSize;
        it->second.resize(static_cast<size_t>(std::min(kPageSize, committed - start)));
        if (whole) return it->second;  // about to be overwritten entirely: no need to read it
        try {
            preadAll(dbFd, it->second.data(), it->second.size(), start, "cannot read '" + path + "'");
        } catch (...) {
            pages.erase(it);
            throw;
        }
    }
    return it->second;
}

void JournaledFile::read(uint64_t addr, size_t size, void* buffer) {
    auto* out = static_cast<unsigned char*>(buffer);
    preadAll(dbFd, out, size, addr, "cannot read '" + path + "'");
    const uint64_t end = addr + size;
    const uint64_t heldEnd = std::min(end, committed);
    for (auto it = pages.lower_bound(addr / kPageSize); it != pages.end() && it->first * kPageSize < heldEnd; ++it) {
        const uint64_t start = it->first * kPageSize;
        const uint64_t from = std::max(start, addr);
        const uint64_t to = std::min(start + it->second.size(), end);
        if (from < to) std::memcpy(out + (from - addr), it->second.data() + (from - start), to - from);
    }
}

void JournaledFile::write(uint64_t addr, size_t size, const void* buffer) {
    if (discarding) return;
    const auto* in = static_cast<const unsigned char*>(buffer);
    const uint64_t end = addr + size;
    if (addr < committed) {
        const uint64_t heldEnd = std::min(end, committed);
        // The library writes back whole chunks and object headers of which a call changes a
        // few bytes (the last chunk of a growing dataset, a header's size field): only pages
        // whose bytes differ from the committed ones are held, so the journal and the in-place
        // phase are in proportion to what changes.
        committedBytes.resize(static_cast<size_t>(heldEnd - addr));
        preadAll(dbFd, committedBytes.data(), committedBytes.size(), addr, "cannot read '" + path + "'");
        for (uint64_t index = addr / kPageSize; index * kPageSize < heldEnd; ++index) {
            const uint64_t start = index * kPageSize;
            const uint64_t from = std::max(start, addr);
            const uint64_t to = std::min(std::min(start + kPageSize, committed), heldEnd);
            if (pages.find(index) == pages.end() &&
                std::memcmp(in + (from - addr), committedBytes.data() + (from - addr), to - from) == 0) {
                continue;
            }
            const bool whole = addr <= start && std::min(start + kPageSize, committed) <= heldEnd;
            std::vector<unsigned char>& page = _page(index, whole);
            std::memcpy(page.data() + (from - start), in + (from - addr), to - from);
        }
    }
    if (end > committed) {
        const uint64_t from = std::max(addr, committed);
        utils::writeAll(dbFd, in + (from - addr), end - from, from, "cannot write '" + path + "'");
        eof = std::max(eof, end);
    }
}

void JournaledFile::cutTo(uint64_t size) {
    if (discarding || !writable) return;
    // Never below the committed size before a commit: those bytes may still be needed.
    const uint64_t target = std::max(size, committed);
    if (target == eof) return;
    if (::ftruncate(dbFd, static_cast<off_t>(target)) != 0) fail("cannot resize '" + path + "'");
    eof = target;
}

void JournaledFile::discard() {
    pages.clear();
    discarding = true;
    if (writable) _cutBackToCommitted();
}

void JournaledFile::_cutBackToCommitted() {
    // By the file's real size: a write that failed halfway may have extended it.
    struct stat st {};
    if (::fstat(dbFd, &st) == 0 && static_cast<uint64_t>(st.st_size) > committed &&
        ::ftruncate(dbFd, static_cast<off_t>(committed)) != 0) {
        return;
    }
    eof = committed;
}

void JournaledFile::commit() {
    if (!writable || discarding || !hasChanges()) return;
    if (pages.empty()) {  // only new data: durable, it is committed
        syncFile(dbFd, "cannot sync '" + path + "'");
        committed = eof;
        return;
    }
    // Adjacent pages make one region: one read of old bytes and one write in place each.
    std::vector<Region> fresh;  // the new bytes, region by region
    for (auto it = pages.begin(); it != pages.end();) {
        Region r;
        r.offset = it->first * kPageSize;
        auto end = it;
        size_t bytes = 0;
        for (uint64_t next = it->first; end != pages.end() && end->first == next; ++end, ++next) {
            bytes += end->second.size();
        }
        r.bytes.reserve(bytes);
        for (; it != end; ++it) r.bytes.insert(r.bytes.end(), it->second.begin(), it->second.end());
        fresh.push_back(std::move(r));
    }
    std::vector<Region> old(fresh.size());
    for (size_t i = 0; i < old.size(); ++i) {
        old[i].offset = fresh[i].offset;
        old[i].bytes.resize(fresh[i].bytes.size());
        preadAll(dbFd, old[i].bytes.data(), old[i].bytes.size(), old[i].offset, "cannot read '" + path + "'");
    }
    const std::string jname = journalName(baseName);
    const std::vector<unsigned char> content = encode(committed, old);
    int jfd = ::openat(dirFd, jname.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (jfd < 0) fail("cannot create the journal '" + jname + "' next to '" + path + "'");
    try {
        utils::writeAll(jfd, content.data(), content.size(), 0, "cannot write the journal of '" + path + "'");
        if (::fsync(jfd) != 0) fail("cannot sync the journal of '" + path + "'");
        if (::fsync(dirFd) != 0) fail("cannot sync the directory of '" + path + "'");
    } catch (...) {
        ::close(jfd);
        ::unlinkat(dirFd, jname.c_str(), 0);  // the file is untouched: the journal is not needed
        throw;
    }
    ::close(jfd);
    _lockForInPlace(dbFd);
    try {
        try {
            for (const Region& r : fresh) {
                utils::writeAll(dbFd, r.bytes.data(), r.bytes.size(), r.offset, "cannot write '" + path + "'");
            }
            // One sync makes the new data and the bytes written in place durable together,
            // before the journal goes: until then a crash rolls both back.
            syncFile(dbFd, "cannot sync '" + path + "'");
            _stampGeneration(dbFd);
        } catch (...) {
            // Put the old bytes back at once; should that fail too, the journal stays and the
            // next open rolls the file back.
            const int saved = errno;
            try {
                rollBack(dbFd, dirFd, jname);
            } catch (...) {
            }
            errno = saved;
            throw;
        }
        if (::unlinkat(dirFd, jname.c_str(), 0) != 0) fail("cannot delete the journal of '" + path + "'");
        ::fsync(dirFd);  // the commit has happened; this only makes it survive a power loss
    } catch (...) {
        _unlockInPlace(dbFd);
        throw;
    }
    _unlockInPlace(dbFd);
    pages.clear();
    committed = eof;
}

// ---------------------------------------------------------------------------------------------
// The driver table
// ---------------------------------------------------------------------------------------------

namespace {

// What HDF5 holds for an open file: its public part first, then ours.
struct DriverFile {
    H5FD_t pub;
    JournaledFile* file;
};

JournaledFile& of(const H5FD_t* f) { return *reinterpret_cast<const DriverFile*>(f)->file; }

H5FD_t* driverOpen(const char* name, unsigned flags, hid_t, haddr_t) {
    openError = OpenError{};
    try {
        auto* f = new DriverFile{};
        try {
            f->file = new JournaledFile(name, flags);
        } catch (...) {
            delete f;
            throw;
        }
        return &f->pub;
    } catch (const CannotOpen&) {
    } catch (const FileLockedException& e) {
        openError = {true, e.what()};
    } catch (const std::exception& e) {
        openError = {false, e.what()};
    }
    return nullptr;
}

herr_t driverClose(H5FD_t* f) {
    auto* d = reinterpret_cast<DriverFile*>(f);
    delete d->file;
    delete d;
    return 0;
}

int driverCmp(const H5FD_t* a, const H5FD_t* b) {
    // Every open is a file of its own: a reader of this process never shares the library's
    // view of a writer's uncommitted state.
    const JournaledFile* x = &of(a);
    const JournaledFile* y = &of(b);
    return x < y ? -1 : (x > y ? 1 : 0);
}

herr_t driverQuery(const H5FD_t*, unsigned long* flags) {
    *flags = H5FD_FEAT_AGGREGATE_METADATA | H5FD_FEAT_ACCUMULATE_METADATA | H5FD_FEAT_DATA_SIEVE |
             H5FD_FEAT_AGGREGATE_SMALLDATA;
    return 0;
}

haddr_t driverGetEoa(const H5FD_t* f, H5FD_mem_t) { return of(f).getEoa(); }

herr_t driverSetEoa(H5FD_t* f, H5FD_mem_t, haddr_t addr) {
    of(f).setEoa(addr);
    return 0;
}

haddr_t driverGetEof(const H5FD_t* f, H5FD_mem_t) { return of(f).getEof(); }

herr_t driverGetHandle(H5FD_t* f, hid_t, void** handle) {
    *handle = &of(f);
    return 0;
}

herr_t driverRead(H5FD_t* f, H5FD_mem_t, hid_t, haddr_t addr, size_t size, void* buffer) {
    JournaledFile& file = of(f);
    try {
        file.read(addr, size, buffer);
        return 0;
    } catch (const std::exception& e) {
        file.noteError(e.what());
        return -1;
    }
}

herr_t driverWrite(H5FD_t* f, H5FD_mem_t, hid_t, haddr_t addr, size_t size, const void* buffer) {
    JournaledFile& file = of(f);
    try {
        file.write(addr, size, buffer);
        return 0;
    } catch (const std::exception& e) {
        // The call has failed: what it wrote is dropped now, and its later writes (the library
        // flushing caches as the failure unwinds) are ignored, so that every handle still
        // closes cleanly and the store can undo the call.
        file.noteError(e.what());
        file.discard();
        return -1;
    }
}

herr_t driverFlush(H5FD_t*, hid_t, hbool_t) { return 0; }  // durability comes with commit()

herr_t driverTruncate(H5FD_t* f, hid_t, hbool_t) {
    JournaledFile& file = of(f);
    try {
        file.cutTo(file.getEoa());
        return 0;
    } catch (const std::exception& e) {
        file.noteError(e.what());
        return -1;
    }
}

// Locks are the driver's own (taken at open): the library's whole-life lock is not used.
herr_t driverLock(H5FD_t*, hbool_t) { return 0; }
herr_t driverUnlock(H5FD_t*) { return 0; }

H5FD_class_t makeClass() {
    H5FD_class_t c{};
    c.name = "kelbrac_journaled";
    c.maxaddr = static_cast<haddr_t>(INT64_MAX);
    c.fc_degree = H5F_CLOSE_WEAK;
    c.open = driverOpen;
    c.close = driverClose;
    c.cmp = driverCmp;
    c.query = driverQuery;
    c.get_eoa = driverGetEoa;
    c.set_eoa = driverSetEoa;
    c.get_eof = driverGetEof;
    c.get_handle = driverGetHandle;
    c.read = driverRead;
    c.write = driverWrite;
    c.flush = driverFlush;
    c.truncate = driverTruncate;
    c.lock = driverLock;
    c.unlock = driverUnlock;
    for (auto& m : c.fl_map) m = H5FD_MEM_DEFAULT;
    return c;
}

hid_t driverId() {
    static const H5FD_class_t cls = makeClass();
    static std::once_flag once;
    static hid_t id = H5I_INVALID_HID;
    std::call_once(once, [] { id = H5FDregister(&cls); });
    if (id < 0) throw std::runtime_error("cannot register the journaled HDF5 file driver");
    return id;
}

}  // namespace

void selectDriver(hid_t fileAccess) {
    if (H5Pset_driver(fileAccess, driverId(), nullptr) < 0) {
        throw std::runtime_error("cannot select the journaled HDF5 file driver");
    }
}

JournaledFile& driverOf(hid_t file) {
    void* handle = nullptr;
    if (H5Fget_vfd_handle(file, H5P_DEFAULT, &handle) < 0 || !handle) {
        throw std::runtime_error("the database file is not open with the journaled driver");
    }
    return *static_cast<JournaledFile*>(handle);
}

OpenError lastOpenError() { return openError; }

bool heldByWriter(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool alive = false;
    try {
        alive = writerAlive(fd);
    } catch (...) {
    }
    ::close(fd);
    return alive;
}

}  // namespace journal
