#include "utils/h5_datasets.hpp"

#include <algorithm>
#include <stdexcept>

#include "utils/h5_extent.hpp"

namespace utils {

namespace {

// Declared length, for writes and for reads at positions the caller checked.
hsize_t datasetLength(const H5::DataSet& ds, const std::string& name) {
    H5::DataSpace space = ds.getSpace();
    if (space.getSimpleExtentNdims() != 1) throw std::runtime_error("dataset \"" + name + "\" is not one-dimensional");
    hsize_t dims[1] = {0};
    space.getSimpleExtentDims(dims);
    return dims[0];
}

// Creation properties of an extendable word array of `words` words when first written.
H5::DSetCreatPropList wordArrayProperties(uint64_t words, uint64_t chunkFactor) {
    H5::DSetCreatPropList props;
    hsize_t chunk[1] = {chunkFactor * wordArrayChunkFingerprints(chunkFactor > 0 ? words / chunkFactor : 0)};
    props.setChunk(1, chunk);
    return props;
}

}  // namespace

// A file stores whole chunks, so a chunk of 1000 fingerprints made a bin of a few molecules
// cost 3 x 152 KB and the last, partly filled chunk of every bin's dataset wasted half a chunk
// on average. The chunks of an array written whole therefore divide its length almost evenly:
// one chunk up to 1000 fingerprints, above that the fewest chunks of at most 1000. An array
// that grows later keeps its chunk; one that starts with at most 8 fingerprints still gets
// chunks of 8, so that its appends do not end up in tiny chunks. The words are stored as they
// are: deflating them would shrink the file but inflate every chunk that a search, an append
// or the loading of an engine touches.
uint64_t wordArrayChunkFingerprints(uint64_t fps) {
    constexpr uint64_t kMinChunkFps = 8;
    constexpr uint64_t kMaxChunkFps = 1000;
    if (fps <= kMinChunkFps) return kMinChunkFps;
    const uint64_t chunks = (fps + kMaxChunkFps - 1) / kMaxChunkFps;
    return (fps + chunks - 1) / chunks;
}

void requireWordArray(const H5::DataSet& ds, const std::string& name) {
    requireDataInFile(ds.getId(), name);
    H5::DataType t = ds.getDataType();
    if (t.getClass() != H5T_INTEGER || t.getSize() != sizeof(unsigned long long) ||
        ds.getSpace().getSimpleExtentNdims() != 1) {
        throw std::runtime_error("dataset '" + name + "' is not an array of 64-bit words");
    }
}

void addDataSetToH5(H5::Group* group, const std::string& name, const H5::PredType& type, const void* data,
                    const std::vector<hsize_t>& dims) {
    unlinkOrMoveAside(group, name, "_toBeRemove_-");
    hsize_t cur[1] = {dims.at(0)};
    H5::DataSpace space(1, cur, cur);
    H5::DataSet ds = group->createDataSet(name, type, space);
    if (cur[0] > 0) ds.write(data, type);
}

template <typename T>
bool readDataSetFromH5(H5::Group* group, const std::string& name, const H5::PredType&, std::vector<T>& out) {
    if (!linkExists(group, name)) return false;
    H5::DataSet ds = group->openDataSet(name);
    H5::DataType stored = ds.getDataType();
    if (stored.getClass() != H5T_INTEGER || stored.getSize() != sizeof(T)) {
        throw std::runtime_error("dataset '" + name + "' does not hold " + std::to_string(sizeof(T)) +
                                 "-byte integers");
    }
    const hsize_t n = backedLength(ds.getId(), name);  // sizes the allocation below
    out.resize(n);
    if (n > 0) ds.read(out.data(), stored);
    return true;
}

template bool readDataSetFromH5<int>(H5::Group*, const std::string&, const H5::PredType&, std::vector<int>&);
template bool readDataSetFromH5<unsigned long long>(H5::Group*, const std::string&, const H5::PredType&,
                                                    std::vector<unsigned long long>&);

void appendFingerPrintDatasetToH5(H5::Group* group, const std::string& name, const unsigned long long* words,
                                  uint64_t count, uint64_t chunkFactor, uint64_t wholeWords) {
    if (linkExists(group, name)) {
        H5::DataSet ds = group->openDataSet(name);
        requireWordArray(ds, name);
        const hsize_t len = datasetLength(ds, name);
        hsize_t newSize[1] = {len + count};
        ds.extend(newSize);
        if (count == 0) return;
        H5::DataSpace fileSpace = ds.getSpace();
        hsize_t start[1] = {len};
        hsize_t cnt[1] = {count};
        fileSpace.selectHyperslab(H5S_SELECT_SET, cnt, start);
        H5::DataSpace memSpace(1, cnt);
        ds.write(words, H5::PredType::NATIVE_UINT64, memSpace, fileSpace);
        return;
    }
    H5::DSetCreatPropList props = wordArrayProperties(std::max(count, wholeWords), chunkFactor);
    hsize_t cur[1] = {count};
    hsize_t maxDims[1] = {H5S_UNLIMITED};
    H5::DataSpace space(1, cur, maxDims);
    H5::DataSet ds = group->createDataSet(name, H5::PredType::NATIVE_UINT64, space, props);
    if (count > 0) ds.write(words, H5::PredType::NATIVE_UINT64);
}

void createEmptyFpDataset(H5::Group* group, const std::string& name, uint64_t length, uint64_t chunkFactor) {
    if (linkExists(group, name)) return;
    H5::DSetCreatPropList props = wordArrayProperties(length, chunkFactor);
    props.setFillValue(H5::PredType::NATIVE_UINT64, nullptr);
    hsize_t cur[1] = {length};
    hsize_t maxDims[1] = {H5S_UNLIMITED};
    H5::DataSpace space(1, cur, maxDims);
    group->createDataSet(name, H5::PredType::NATIVE_UINT64, space, props);
}

uint64_t sizeOfFingerPrintDatasetInH5(H5::Group* group, const std::string& name) {
    if (!linkExists(group, name)) return 0;
    H5::DataSet ds = group->openDataSet(name);
    return datasetLength(ds, name);
}

uint64_t storedSizeOfFingerPrintDatasetInH5(H5::Group* group, const std::string& name) {
    if (!linkExists(group, name)) return 0;
    H5::DataSet ds = group->openDataSet(name);
    return backedLength(ds.getId(), name);
}

bool getFingerprintFromIndex(H5::Group* group, const std::string& name, uint64_t start, uint64_t count,
                             unsigned long long* dest) {
    if (!linkExists(group, name)) return false;
    WordDataset(group, name).read(start, count, dest);
    return true;
}

bool updateFingerprintAtIndex(H5::Group* group, const std::string& name, uint64_t start, uint64_t count,
                              const unsigned long long* src) {
    if (!linkExists(group, name)) return false;
    WordDataset(group, name).write(start, count, src);
    return true;
}

namespace {

// No chunk cache: a few words read or written at a time go straight to the file. Through the
// cache each would read its whole chunk (a bin's array may be one chunk of megabytes) and write
// it back whole.
H5::DSetAccPropList uncachedAccess() {
    H5::DSetAccPropList access;
    access.setChunkCache(0, 0, 1.0);
    return access;
}

}  // namespace

WordDataset::WordDataset(H5::Group* group, const std::string& name)
    : ds(group->openDataSet(name, uncachedAccess())) {
    requireWordArray(ds, name);
    length = datasetLength(ds, name);
}

namespace {

// File and memory dataspaces selecting words [start, start + count).
struct WordRange {
    H5::DataSpace file;
    H5::DataSpace memory;
    WordRange(const H5::DataSet& ds, uint64_t start, uint64_t count) : file(ds.getSpace()) {
        hsize_t st[1] = {start};
        hsize_t cnt[1] = {count};
        file.selectHyperslab(H5S_SELECT_SET, cnt, st);
        memory = H5::DataSpace(1, cnt);
    }
};

}  // namespace

void WordDataset::read(uint64_t start, uint64_t count, unsigned long long* dest) {
    WordRange r(ds, start, count);
    ds.read(dest, H5::PredType::NATIVE_UINT64, r.memory, r.file);
}

void WordDataset::write(uint64_t start, uint64_t count, const unsigned long long* src) {
    WordRange r(ds, start, count);
    ds.write(src, H5::PredType::NATIVE_UINT64, r.memory, r.file);
}

void WordDataset::resize(uint64_t newLength) {
    const hsize_t dims[1] = {newLength};
    // H5Dset_extent, unlike extend, may also shrink the dataset.
    if (H5Dset_extent(ds.getId(), dims) < 0) throw std::runtime_error("cannot resize a word array");
    length = newLength;
}

}  // namespace utils
