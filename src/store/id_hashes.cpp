#include "store/id_hashes.hpp"

#include <algorithm>
#include <exception>

#include "utils/h5_extent.hpp"
#include "utils/h5_handle.hpp"

const char* const IdHashes::dataset_name = "MolIdHashes";

namespace {

// Words per chunk of the stored copy: a power of two from 1,024 (8 KB, so that a small file
// stays small) to 16,384 (128 KB), fitted to the rows it is made with. An append rewrites the
// end of one or two.
hsize_t chunkWords(size_t rows) {
    hsize_t words = 1024;
    while (words < rows && words < 16384) words *= 2;
    return words;
}

}  // namespace

uint64_t idHash(std::string_view id) {
    // FNV-1a over the bytes, then a 64-bit finaliser so that every bit depends on every byte
    // (the scan's filter and the map's slots take different bits of it).
    uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char c : id) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return h;
}

void IdHashes::assign(std::vector<uint64_t> rowHashes) {
    hashes = std::move(rowHashes);
    ready = true;
}

void IdHashes::clear() {
    hashes.clear();
    hashes.shrink_to_fit();
    ready = false;
}

std::vector<std::pair<size_t, uint64_t>> IdHashes::rowsWithHashes(const std::vector<uint64_t>& wanted) const {
    std::vector<std::pair<size_t, uint64_t>> found;
    if (wanted.empty() || hashes.empty()) return found;
    // A bit per value of the top 16 bits turns most rows away with one test of an 8 KB table;
    // the others look for their hash in an open-addressing table of the wanted ones, whose
    // equal hashes are chained.
    constexpr size_t kNone = SIZE_MAX;
    std::vector<uint64_t> filter(1 << 10, 0);
    size_t slotCount = 16;
    while (slotCount < 2 * wanted.size()) slotCount *= 2;
    const size_t mask = slotCount - 1;
    std::vector<size_t> slots(slotCount, kNone);
    std::vector<size_t> next(wanted.size(), kNone);
    for (size_t i = wanted.size(); i-- > 0;) {
        const uint64_t h = wanted[i];
        filter[h >> 54] |= uint64_t(1) << ((h >> 48) & 63);
        size_t at = h & mask;
        while (slots[at] != kNone && wanted[slots[at]] != h) at = (at + 1) & mask;
        next[i] = slots[at];
        slots[at] = i;
    }
    for (uint64_t row = 0; row < hashes.size(); ++row) {
        const uint64_t h = hashes[row];
        if (!(filter[h >> 54] >> ((h >> 48) & 63) & 1)) continue;
        size_t at = h & mask;
        while (slots[at] != kNone && wanted[slots[at]] != h) at = (at + 1) & mask;
        for (size_t i = slots[at]; i != kNone; i = next[i]) found.emplace_back(i, row);
    }
    return found;
}

namespace {

// The stored copy as a dataset of `rows` unsigned 64-bit words whose bytes are all in the
// file, or an invalid id.
utils::H5Id openStored(hid_t loc, uint64_t rows) {
    if (H5Lexists(loc, IdHashes::dataset_name, H5P_DEFAULT) <= 0) return {};
    utils::H5Id ds(H5Oopen(loc, IdHashes::dataset_name, H5P_DEFAULT), H5Oclose);
    if (!ds.valid() || H5Iget_type(ds.get()) != H5I_DATASET) return {};
    const utils::H5Id type(H5Dget_type(ds.get()), H5Tclose);
    if (!type.valid() || H5Tget_class(type.get()) != H5T_INTEGER || H5Tget_size(type.get()) != 8 ||
        H5Tget_sign(type.get()) != H5T_SGN_NONE) {
        return {};
    }
    try {
        // Unwritten chunks would read as zeros: a hash missing there would hide its id.
        if (utils::backedLength(ds.get(), IdHashes::dataset_name) != rows) return {};
    } catch (const std::exception&) {
        return {};
    }
    return ds;
}

}  // namespace

bool IdHashes::storedFor(hid_t loc, uint64_t rows) { return openStored(loc, rows).valid(); }

bool IdHashes::load(hid_t loc, uint64_t rows) {
    const utils::H5Id ds = openStored(loc, rows);
    if (!ds.valid()) return false;
    std::vector<uint64_t> stored(rows);
    if (rows > 0 && H5Dread(ds.get(), H5T_NATIVE_UINT64, H5S_ALL, H5S_ALL, H5P_DEFAULT, stored.data()) < 0) return false;
    assign(std::move(stored));
    return true;
}

bool IdHashes::store(hid_t loc) const {
    remove(loc);
    const hsize_t dims[1] = {0};
    const hsize_t maxDims[1] = {H5S_UNLIMITED};
    const utils::H5Id space(H5Screate_simple(1, dims, maxDims), H5Sclose);
    const utils::H5Id dcpl(H5Pcreate(H5P_DATASET_CREATE), H5Pclose);
    const hsize_t chunk[1] = {chunkWords(hashes.size())};
    if (!space.valid() || !dcpl.valid() || H5Pset_chunk(dcpl.get(), 1, chunk) < 0) return false;
    const utils::H5Id ds(H5Dcreate2(loc, dataset_name, H5T_STD_U64LE, space.get(), H5P_DEFAULT, dcpl.get(), H5P_DEFAULT),
                         H5Dclose);
    return ds.valid() && storeFrom(loc, 0);
}

bool IdHashes::storeFrom(hid_t loc, uint64_t from) const {
    if (from > hashes.size()) return false;
    const utils::H5Id ds(H5Dopen2(loc, dataset_name, H5P_DEFAULT), H5Dclose);
    const hsize_t rows[1] = {hashes.size()};
    if (!ds.valid() || H5Dset_extent(ds.get(), rows) < 0) return false;
    if (from == hashes.size()) return true;
    const utils::H5Id fileSpace(H5Dget_space(ds.get()), H5Sclose);
    const hsize_t start[1] = {from};
    const hsize_t count[1] = {hashes.size() - from};
    const utils::H5Id memSpace(H5Screate_simple(1, count, nullptr), H5Sclose);
    if (!fileSpace.valid() || !memSpace.valid() ||
        H5Sselect_hyperslab(fileSpace.get(), H5S_SELECT_SET, start, nullptr, count, nullptr) < 0) {
        return false;
    }
    return H5Dwrite(ds.get(), H5T_NATIVE_UINT64, memSpace.get(), fileSpace.get(), H5P_DEFAULT, hashes.data() + from) >=
           0;
}

void IdHashes::remove(hid_t loc) {
    if (H5Lexists(loc, dataset_name, H5P_DEFAULT) > 0) H5Ldelete(loc, dataset_name, H5P_DEFAULT);
}
