/*
 * Supplies whole-buffer writes, path helpers and the error type that reports a failed system call
 * in readable words. writeAll hands any failure other than an interruption to failWithErrno, which
 * pairs the current errno with the one static category. resolvedPath falls back on directoryOf and
 * baseNameOf when the path itself cannot be resolved.
 */
#include "utils/posix_io.hpp"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>

namespace utils {
namespace {

class SystemCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "system"; }

    std::string message(int error) const override {
        switch (error) {
            case EFBIG: return "file size limit exceeded (RLIMIT_FSIZE)";
            case ENOSPC: return "no space left on device";
            case EDQUOT: return "disk quota exceeded";
            default: return std::generic_category().message(error);
        }
    }

    std::error_condition default_error_condition(int error) const noexcept override {
        return std::generic_category().default_error_condition(error);
    }
};

}  // namespace

const std::error_category& systemCategory() {
    static const SystemCategory category;
    return category;
}

void failWithErrno(const std::string& what) { throw std::system_error(errno, systemCategory(), what); }

void writeAll(int fd, const unsigned char* data, size_t size, uint64_t offset, const std::string& what) {
    size_t done = 0;
    while (done < size) {
        // Pointer and file offset advance together: if 300 of 1000 bytes are written, the next
        // call sends the remaining 700 at offset + 300.
        const ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failWithErrno(what);
        done += static_cast<size_t>(n);
    }
}

std::string directoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseNameOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string resolvedPath(const std::string& path) {
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved)) return resolved;
    // For a file yet to be created, new.h5 in working directory /data becomes /data/new.h5; if the
    // directory cannot be resolved either, the path comes back unchanged.
    if (::realpath(directoryOf(path).c_str(), resolved)) return std::string(resolved) + "/" + baseNameOf(path);
    return path;
}

}  // namespace utils
