#pragma once
// Owning wrapper for bare hid_t values of the HDF5 C interface (datatypes made for the
// high-level table calls). Move-only; the destructor never throws.
#include <hdf5.h>

#include <utility>

namespace utils {

class H5TypeHandle {
public:
    explicit H5TypeHandle(hid_t id = H5I_INVALID_HID) : id_(id) {}
    H5TypeHandle(const H5TypeHandle&) = delete;
    H5TypeHandle& operator=(const H5TypeHandle&) = delete;
    H5TypeHandle(H5TypeHandle&& o) noexcept : id_(std::exchange(o.id_, H5I_INVALID_HID)) {}
    H5TypeHandle& operator=(H5TypeHandle&& o) noexcept {
        if (this != &o) {
            reset();
            id_ = std::exchange(o.id_, H5I_INVALID_HID);
        }
        return *this;
    }
    ~H5TypeHandle() { reset(); }
    hid_t get() const { return id_; }
    void reset() {
        if (id_ >= 0) H5Tclose(id_);
        id_ = H5I_INVALID_HID;
    }

private:
    hid_t id_;
};

//! Fixed-length, NUL-terminated C string type of `size` bytes.
inline H5TypeHandle makeFixedStringType(size_t size) {
    H5TypeHandle t(H5Tcopy(H5T_C_S1));
    H5Tset_size(t.get(), size);
    return t;
}

}  // namespace utils
