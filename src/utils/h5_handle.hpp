#pragma once
// Owning wrappers for bare hid_t values of the HDF5 C interface: datatypes made for the
// high-level table calls (move-only), and scoped ids of any kind. Destructors never throw.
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

//! Any bare id (dataset, dataspace, property list, object...), closed with the matching
//! function when it goes out of scope.
class H5ScopedId {
public:
    H5ScopedId(hid_t id, herr_t (*closer)(hid_t)) : id_(id), closer_(closer) {}
    H5ScopedId(const H5ScopedId&) = delete;
    H5ScopedId& operator=(const H5ScopedId&) = delete;
    ~H5ScopedId() {
        if (id_ >= 0) closer_(id_);
    }
    hid_t get() const { return id_; }

private:
    hid_t id_;
    herr_t (*closer_)(hid_t);
};

//! Fixed-length, NUL-terminated C string type of `size` bytes.
inline H5TypeHandle makeFixedStringType(size_t size) {
    H5TypeHandle t(H5Tcopy(H5T_C_S1));
    H5Tset_size(t.get(), size);
    return t;
}

}  // namespace utils
