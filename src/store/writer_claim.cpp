/*
 * Keeps a process-wide set of resolved paths, guarded by one mutex, in which a claim enters its
 * path when constructed and removes it when destroyed. Moving a claim hands over the entry by
 * emptying the source's key. openDatabaseFile does not consult this set; it opens through the
 * journaled driver and translates the driver's refusal into an exception.
 */
#include "store/writer_claim.hpp"
#include "utils/posix_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <set>
#include <stdexcept>

#include "store/journaled_driver.hpp"
#include "utils/h5_file_creation.hpp"
#include "utils/errors.hpp"

namespace {

std::mutex registryMutex;
std::set<std::string>& registry() {
    static std::set<std::string> claimed;
    return claimed;
}

// Device and inode also match hard links, which differ as paths. When either file cannot be
// examined the answer is false, leaving only the string comparison in claimedName.
bool sameFile(const std::string& a, const std::string& b) {
    struct stat sa {}, sb {};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// The caller must hold registryMutex, since this walks the shared set.
std::string claimedName(const std::string& key) {
    for (const auto& other : registry()) {
        if (other == key || sameFile(other, key)) return other;
    }
    return "";
}

}  // namespace

WriterClaim::WriterClaim(const std::string& path) {
    const std::string k = utils::resolvedPath(path);
    std::lock_guard<std::mutex> lock(registryMutex);
    if (!claimedName(k).empty()) {
        throw std::runtime_error("'" + path + "' is already open for writing by another FingerprintStore of this "
                                 "process; close that store before opening the file in mode 'a' or 'w'");
    }
    registry().insert(k);
    key = k;
}

WriterClaim::~WriterClaim() { _release(); }

// A moved-from string has an unspecified value; clearing it keeps the source's destructor from
// erasing the entry now owned here.
WriterClaim::WriterClaim(WriterClaim&& other) noexcept : key(std::move(other.key)) { other.key.clear(); }

WriterClaim& WriterClaim::operator=(WriterClaim&& other) noexcept {
    if (this != &other) {
        // The claim held so far must leave the set before its key is overwritten, or that path
        // would stay claimed.
        _release();
        key = std::move(other.key);
        other.key.clear();
    }
    return *this;
}

void WriterClaim::_release() noexcept {
    if (key.empty()) return;
    std::lock_guard<std::mutex> lock(registryMutex);
    registry().erase(key);
    key.clear();
}

bool isClaimedForWriting(const std::string& path) {
    const std::string k = utils::resolvedPath(path);
    std::lock_guard<std::mutex> lock(registryMutex);
    return !claimedName(k).empty();
}

std::unique_ptr<H5::H5File> openDatabaseFile(const std::string& path, unsigned flags) {
    H5::FileAccPropList access;
    journal::selectDriver(access.getId());
    try {
        return std::make_unique<H5::H5File>(path, flags, utils::databaseFileCreation(), access);
    } catch (const H5::Exception&) {
        const journal::OpenError why = journal::lastOpenError();
        if (why.locked) throw FileLockedException(why.message);
        if (!why.message.empty()) throw std::runtime_error(why.message);
        throw;
    }
}
