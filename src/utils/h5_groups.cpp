/*
 * Wraps HDF5 link and attribute calls so that names can be reused: old links and attributes are
 * cleared before a new one takes their name. Replacing a group goes through unlinkOrMoveAside,
 * which frees the name or throws before createGroup runs. Replacement is a series of separate
 * steps, so a failure in between can leave the old item gone with nothing in its place.
 */
#include "utils/h5_groups.hpp"

#include <cstdlib>

#include "utils/log.hpp"

namespace utils {

namespace {
const char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
// Largest fixed-length string attribute read; nothing this library writes comes near it.
constexpr size_t kMaxFixedString = size_t{1} << 20;
}

std::string randomString(uint64_t n) {
    std::string s(n, '0');
    for (uint64_t i = 0; i < n; ++i) s[i] = kAlphabet[std::rand() % 62];
    return s;
}

// H5Lexists returns a negative value on failure, which counts as absent here.
bool linkExists(const H5::Group* group, const std::string& name) {
    return H5Lexists(group->getId(), name.c_str(), H5P_DEFAULT) > 0;
}

std::unique_ptr<H5::Group> createOrOpenGroup(H5::Group* parent, const std::string& name) {
    if (linkExists(parent, name)) return std::make_unique<H5::Group>(parent->openGroup(name));
    return std::make_unique<H5::Group>(parent->createGroup(name));
}

void unlinkOrMoveAside(H5::Group* parent, const std::string& name, const std::string& asideInfix) {
    if (!linkExists(parent, name)) return;
    try {
        parent->unlink(name);
    } catch (const H5::GroupIException&) {
        logWarning("Failed to unlink " + name + ". moving it to new random location.");
        // With the infix "_toBeRemove_", a group g ends up as g_toBeRemove_ plus 8 characters and
        // keeps its data in the file; an exception from this move reaches the caller.
        parent->move(name, name + asideInfix + randomString(8));
    }
}

std::unique_ptr<H5::Group> removeAndOpenGroup(H5::Group* parent, const std::string& name) {
    unlinkOrMoveAside(parent, name, "_toBeRemove_");
    return std::make_unique<H5::Group>(parent->createGroup(name));
}

bool set_string_attribute(H5::H5Object* obj, std::string name, std::string value) {
    // HDF5 refuses a second attribute of the same name, so the old one has to go first.
    if (obj->attrExists(name)) obj->removeAttr(name);
    H5::StrType type(H5::PredType::C_S1, H5T_VARIABLE);
    H5::DataSpace space(H5S_SCALAR);
    H5::Attribute attr = obj->createAttribute(name, type, space);
    attr.write(type, value);
    return true;
}

std::string get_string_attribute(const H5::H5Object* obj, std::string name) {
    // A stored text of "not-found" looks the same to the caller as a missing attribute.
    if (!obj->attrExists(name)) return "not-found";
    H5::Attribute attr = obj->openAttribute(name);
    H5::DataType stored = attr.getDataType();
    if (stored.getClass() != H5T_STRING) {
        throw std::runtime_error("attribute '" + name + "' is not a string");
    }
    // The read below fills one string: an array of strings or an empty dataspace would be
    // written past it.
    if (attr.getSpace().getSimpleExtentType() != H5S_SCALAR) {
        throw std::runtime_error("attribute '" + name + "' is not a single string (an array, or an empty dataspace)");
    }
    H5::StrType strType = attr.getStrType();
    // A variable-length type reports a size that is not the length of its text, so these limits
    // apply to fixed-length strings only.
    if (!strType.isVariableStr() && (strType.getSize() == 0 || strType.getSize() > kMaxFixedString)) {
        throw std::runtime_error("attribute '" + name + "' has a string size of " + std::to_string(strType.getSize()));
    }
    std::string value;
    attr.read(strType, value);
    return value;
}

}  // namespace utils
