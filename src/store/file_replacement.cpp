/*
 * Names working copies of a file, moves a finished copy over its target and deletes leftover
 * copies. createSiblingFile and removeAbandonedCopies build on the same kCopySuffix, so the names
 * made by one are those the other matches. Copies sit in the target's own directory, since a
 * rename cannot cross file systems.
 */
#include "store/file_replacement.hpp"
#include "utils/posix_io.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <system_error>
#include <vector>

namespace {

[[noreturn]] void fail(const std::string& what) { utils::failWithErrno(what); }

// Closes a descriptor when it goes out of scope.
struct Fd {
    int fd;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

void syncDirectoryOf(const std::string& path) {
    Fd dir(::open(utils::directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY));
    // The rename is an entry in the directory, so a crash before this sync could bring the old
    // entry back.
    if (dir.fd < 0 || ::fsync(dir.fd) != 0) fail("cannot sync the directory of '" + path + "'");
}

// Working copies are named "." + the file's name + this suffix + six random characters.
const char kCopySuffix[] = ".kelbrac-";

}  // namespace

std::string resolvedFile(const std::string& path) {
    char resolved[PATH_MAX];
    // When the path cannot be resolved, for instance because no such file exists, it is returned
    // as given.
    return ::realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

std::string createSiblingFile(const std::string& path) {
    std::string name = utils::directoryOf(path) + "/." + utils::baseNameOf(path) + kCopySuffix + "XXXXXX";
    // mkstemp writes the chosen characters over the X's, so it needs a writable, null-terminated
    // buffer.
    std::vector<char> buf(name.begin(), name.end());
    buf.push_back('\0');
    const int fd = ::mkstemp(buf.data());
    if (fd < 0) fail("cannot create a working copy next to '" + path + "'");
    ::close(fd);
    return std::string(buf.data());
}

void replaceFileDurably(const std::string& path, const std::string& target) {
    {
        Fd f(::open(path.c_str(), O_RDONLY));
        // The contents must reach the disk before the rename, or a crash could leave the target's
        // name on incomplete data.
        if (f.fd < 0 || ::fsync(f.fd) != 0) fail("cannot sync '" + path + "'");
    }
    if (::rename(path.c_str(), target.c_str()) != 0) fail("cannot replace '" + target + "'");
    syncDirectoryOf(target);
}

void removeAbandonedCopies(const std::string& path) {
    const std::string file = resolvedFile(path);
    const std::string dir = utils::directoryOf(file);
    const std::string prefix = "." + utils::baseNameOf(file) + kCopySuffix;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        // For "a.h5" the prefix ".a.h5.kelbrac-" has 14 characters, so just names of exactly 20
        // match.
        if (name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0) {
            ::unlink((dir + "/" + name).c_str());
        }
    }
    ::closedir(d);
}
