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
    H5Id(hid_t id, Closer closer) : id_(id), closer_(closer) {}
    H5Id(const H5Id&) = delete;
    H5Id& operator=(const H5Id&) = delete;
    H5Id(H5Id&& o) noexcept : id_(std::exchange(o.id_, H5I_INVALID_HID)), closer_(o.closer_) {}
    H5Id& operator=(H5Id&& o) noexcept {
        if (this != &o) {
            reset();
            id_ = std::exchange(o.id_, H5I_INVALID_HID);
            closer_ = o.closer_;
        }
        return *this;
    }
    ~H5Id() { reset(); }

    hid_t get() const { return id_; }
    bool valid() const { return id_ >= 0; }
    //! Closes the id now; errors of the close are not reported (destructors never throw).
    void reset() {
        if (id_ >= 0 && closer_) closer_(id_);
        id_ = H5I_INVALID_HID;
    }

private:
    hid_t id_ = H5I_INVALID_HID;
    Closer closer_ = nullptr;
};

//! Fixed-length, NUL-terminated C string type of `size` bytes.
inline H5Id makeFixedStringType(size_t size) {
    H5Id t(H5Tcopy(H5T_C_S1), H5Tclose);
    H5Tset_size(t.get(), size);
    return t;
}

}  // namespace utils
