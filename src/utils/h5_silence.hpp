#pragma once
#include <H5Cpp.h>

namespace utils {

//! HDF5 prints its error stack to standard error unless told not to, and the setting is per
//! thread in a thread-safe build: errors are reported as exceptions instead.
inline void silenceHdf5ErrorsOnThisThread() {
    thread_local bool done = false;
    if (!done) {
        H5::Exception::dontPrint();
        done = true;
    }
}

}  // namespace utils
