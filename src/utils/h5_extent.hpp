#pragma once
// Declared extents checked against the storage that backs them, inside the file. A dataset's extent is only a
// number in its header: a chunked dataset may declare 2^40 elements while holding a few
// chunks. Every extent that sizes an allocation or a loop is checked here first.
#include <hdf5.h>

#include <cstdint>
#include <string>

namespace utils {

//! Number of elements of a one-dimensional dataset, after checking that the file stores them:
//! std::runtime_error naming the dataset when it is not one-dimensional, keeps its data outside
//! the file or declares more than its storage can hold (deflate inflates at most 1032-fold).
uint64_t backedLength(hid_t dataset, const std::string& name);

//! std::runtime_error naming the dataset when its data lives outside the file (external raw
//! files, virtual layout): reads and writes must stay within the database.
void requireDataInFile(hid_t dataset, const std::string& name);

}  // namespace utils
