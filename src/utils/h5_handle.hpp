#pragma once
// The one owner of bare hid_t values of the HDF5 C interface (datatypes, dataspaces, property
// lists, datasets, objects): closed with the matching function when the owner goes. Objects of
// the C++ interface (H5::Group, H5::DataSet...) own their ids themselves.
#include <hdf5.h>

#include <utility>

namespace utils {

class H5Id {
public:
    using Closer = herr_t (*)(hid_t);

    H5Id() = default;
    H5Id(hid_t owned, Closer close) : id(owned), closer(close) {}
    H5Id(const H5Id&) = delete;
    H5Id& operator=(const H5Id&) = delete;
    H5Id(H5Id&& o) noexcept : id(std::exchange(o.id, H5I_INVALID_HID)), closer(o.closer) {}
    H5Id& operator=(H5Id&& o) noexcept {
        if (this != &o) {
            reset();
            id = std::exchange(o.id, H5I_INVALID_HID);
            closer = o.closer;
        }
        return *this;
    }
    ~H5Id() { reset(); }

    hid_t get() const { return id; }
    bool valid() const { return id >= 0; }
    //! Closes the id now; errors of the close are not reported (destructors never throw).
    void reset() {
        if (id >= 0 && closer) closer(id);
        id = H5I_INVALID_HID;
    }

private:
    hid_t id = H5I_INVALID_HID;
    Closer closer = nullptr;
};

//! Fixed-length, NUL-terminated C string type of `size` bytes.
inline H5Id makeFixedStringType(size_t size) {
    H5Id t(H5Tcopy(H5T_C_S1), H5Tclose);
    H5Tset_size(t.get(), size);
    return t;
}

}  // namespace utils
