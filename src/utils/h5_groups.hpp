#pragma once
// Group and scalar-attribute helpers over the HDF5 C++ interface. Every helper releases the
// objects it opens before returning; group handles it returns belong to the caller.
#include <H5Cpp.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace utils {

//! n characters drawn from [0-9A-Za-z] with rand().
std::string randomString(uint64_t n);

//! Opens child group `name`, creating it when the link is missing.
std::unique_ptr<H5::Group> createOrOpenGroup(H5::Group* parent, const std::string& name);

//! Removes link `name` when present; one that cannot be unlinked is moved aside to `name`,
//! `asideInfix` and 8 random characters, with a warning.
void unlinkOrMoveAside(H5::Group* parent, const std::string& name, const std::string& asideInfix);

//! Removes child `name` (moving it aside if it cannot be unlinked) and returns a new empty group.
std::unique_ptr<H5::Group> removeAndOpenGroup(H5::Group* parent, const std::string& name);

bool linkExists(const H5::Group* group, const std::string& name);

//! Creates or replaces a scalar attribute of the given predefined type; the value is written
//! through that same type, so a wider T is narrowed to it.
template <typename T>
bool set_scaler_attribute(H5::H5Object* obj, const std::string& name, const H5::PredType& type, T value) {
    if (obj->attrExists(name)) obj->removeAttr(name);
    H5::DataSpace space(H5S_SCALAR);
    H5::Attribute attr = obj->createAttribute(name, type, space);
    if (type.getSize() == sizeof(T)) {
        attr.write(type, &value);
    } else if (type.getSize() == 4) {
        // 64-bit layout values are stored as 32-bit integers: keep the low 32 bits.
        const int32_t narrowed = static_cast<int32_t>(static_cast<int64_t>(value));
        attr.write(type, &narrowed);
    } else {
        throw H5::AttributeIException("set_scaler_attribute", "unsupported attribute size");
    }
    return true;
}

//! Scalar attribute read with its stored type; 0 when it does not exist. The stored type
//! must be as wide as T, otherwise an error is raised rather than reading past the value.
template <typename T>
T get_scaler_attribute(const H5::H5Object* obj, const std::string& name) {
    if (!obj->attrExists(name)) return T{};
    H5::Attribute attr = obj->openAttribute(name);
    H5::DataType stored = attr.getDataType();
    if (stored.getSize() != sizeof(T) || attr.getSpace().getSimpleExtentNpoints() != 1) {
        throw std::runtime_error("attribute '" + name + "' does not hold a single value of the expected size");
    }
    T value{};
    attr.read(stored, &value);
    return value;
}

bool set_string_attribute(H5::H5Object* obj, std::string name, std::string value);

//! The attribute's text, or "not-found" when it does not exist.
std::string get_string_attribute(const H5::H5Object* obj, std::string name);

}  // namespace utils
