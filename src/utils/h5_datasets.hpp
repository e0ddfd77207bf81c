#pragma once
// One-dimensional dataset helpers: extendable word arrays ("cfpData", "clusterFP",
// "fpArrayInCluster") and small fixed arrays ("popCountArray", "clusterIDs").
// Each call opens what it needs by name and releases it before returning.
#include <H5Cpp.h>

#include <cstdint>
#include <string>
#include <vector>

#include "utils/h5_groups.hpp"

namespace utils {

//! Throws std::runtime_error unless ds is a one-dimensional array of 64-bit integers stored in
//! the file.
void requireWordArray(const H5::DataSet& ds, const std::string& name);

//! Replaces dataset `name` by a fixed array of dims[0] elements of `type` written from data.
void addDataSetToH5(H5::Group* group, const std::string& name, const H5::PredType& type, const void* data,
                    const std::vector<hsize_t>& dims);

//! Reads the whole 1-D dataset into out (resized to its length); false when it does not exist.
//! The stored element must be an integer of sizeof(T) bytes.
template <typename T>
bool readDataSetFromH5(H5::Group* group, const std::string& name, const H5::PredType& /*type*/, std::vector<T>& out);

//! Fingerprints per chunk of a word array of `fps` fingerprints when first written: at least 8,
//! at most 1000, dividing `fps` almost evenly into the fewest chunks.
uint64_t wordArrayChunkFingerprints(uint64_t fps);

//! Appends count words at the end of an extendable word array, creating it when it does not
//! exist, with chunks of chunkFactor words times wordArrayChunkFingerprints of its first write:
//! count words, or wholeWords when the caller goes on to write that many in further appends.
void appendFingerPrintDatasetToH5(H5::Group* group, const std::string& name, const unsigned long long* words,
                                  uint64_t count, uint64_t chunkFactor, uint64_t wholeWords = 0);

//! Creates an extendable word array of `length` words (chunks sized from it as above) with an
//! undefined fill value; does nothing when the dataset exists.
void createEmptyFpDataset(H5::Group* group, const std::string& name, uint64_t length, uint64_t chunkFactor);

//! Length in words; 0 when the dataset does not exist.
uint64_t sizeOfFingerPrintDatasetInH5(H5::Group* group, const std::string& name);

//! The same for a length that sizes an allocation or a loop: checked against what the file
//! stores (utils::backedLength), as is the length read by readDataSetFromH5.
uint64_t storedSizeOfFingerPrintDatasetInH5(H5::Group* group, const std::string& name);

//! Reads words [start, start + count) into dest; false when the dataset does not exist.
bool getFingerprintFromIndex(H5::Group* group, const std::string& name, uint64_t start, uint64_t count,
                             unsigned long long* dest);

//! Overwrites words [start, start + count) from src; false when the dataset does not exist.
bool updateFingerprintAtIndex(H5::Group* group, const std::string& name, uint64_t start, uint64_t count,
                              const unsigned long long* src);

//! An extendable word array kept open for many small reads and writes at word offsets.
class WordDataset {
public:
    WordDataset(H5::Group* group, const std::string& name);
    uint64_t size() const { return length; }
    void read(uint64_t start, uint64_t count, unsigned long long* dest);
    void write(uint64_t start, uint64_t count, const unsigned long long* src);
    //! Cuts the array to (or extends it to) `newLength` words.
    void resize(uint64_t newLength);

private:
    H5::DataSet ds;
    uint64_t length = 0;
};

}  // namespace utils
