/*
 * Turns the current errno into a std::system_error whose text comes from a custom category, with
 * the generic category answering for codes that have no wording here.
 */
#include "utils/system_failure.hpp"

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

    // Maps through the generic category so that a caught ENOSPC still compares equal to
    // std::errc::no_space_on_device.
    std::error_condition default_error_condition(int error) const noexcept override {
        return std::generic_category().default_error_condition(error);
    }
};

}  // namespace

// Error categories compare by address, so callers must share this single static object.
const std::error_category& systemCategory() {
    static const SystemCategory category;
    return category;
}

void failWithErrno(const std::string& what) { throw std::system_error(errno, systemCategory(), what); }

}  // namespace utils
