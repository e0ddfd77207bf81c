/*
 * Weighs the length in a dataset's header against the bytes the file holds for it, so a damaged
 * header ends in an exception instead of sizing an allocation. Storage location is checked first,
 * since the byte count bounds the length only for data kept in this file. The ids opened on the
 * way belong to H5Id owners, which close them on a throw as well.
 */
#include "utils/h5_extent.hpp"

#include <stdexcept>

#include "utils/h5_handle.hpp"

namespace utils {

namespace {

// Deflate's largest ratio; the other filters used with HDF5 do not compress further.
constexpr uint64_t kMaxInflation = 1032;

}  // namespace

void requireDataInFile(hid_t dataset, const std::string& name) {
    const H5Id dcpl(H5Dget_create_plist(dataset), H5Pclose);
    if (dcpl.get() < 0) throw std::runtime_error("cannot inspect dataset \"" + name + "\"");
    if (H5Pget_external_count(dcpl.get()) != 0 || H5Pget_layout(dcpl.get()) == H5D_VIRTUAL) {
        throw std::runtime_error("dataset \"" + name + "\" keeps its data outside the file");
    }
}

uint64_t backedLength(hid_t dataset, const std::string& name) {
    requireDataInFile(dataset, name);
    const H5Id space(H5Dget_space(dataset), H5Sclose);
    if (space.get() < 0 || H5Sget_simple_extent_ndims(space.get()) != 1) {
        throw std::runtime_error("dataset \"" + name + "\" is not one-dimensional");
    }
    hsize_t dims[1] = {0};
    H5Sget_simple_extent_dims(space.get(), dims, nullptr);
    if (dims[0] == 0) return 0;
    const H5Id type(H5Dget_type(dataset), H5Tclose);
    const H5Id dcpl(H5Dget_create_plist(dataset), H5Pclose);
    const size_t elementSize = type.get() >= 0 ? H5Tget_size(type.get()) : 0;
    if (elementSize == 0 || dcpl.get() < 0) throw std::runtime_error("cannot inspect dataset \"" + name + "\"");
    const uint64_t stored = H5Dget_storage_size(dataset);
    // One filter of any kind, even one that only reorders bytes, selects the larger ratio, so the
    // bound is loose.
    const uint64_t ratio = H5Pget_nfilters(dcpl.get()) > 0 ? kMaxInflation : 1;
    // Compared by division: the declared byte count may not fit 64 bits.
    const uint64_t backed = stored > UINT64_MAX / ratio ? UINT64_MAX : stored * ratio;
    // 100 stored bytes of unfiltered 8-byte elements back 12 of them, so 13 throw; with a filter
    // the limit is 103200 / 8 = 12900.
    if (dims[0] > backed / elementSize) {
        throw std::runtime_error("dataset \"" + name + "\" declares " + std::to_string(dims[0]) +
                                 " elements but the file stores " + std::to_string(stored) +
                                 " bytes of it; the file is damaged");
    }
    return dims[0];
}

}  // namespace utils
