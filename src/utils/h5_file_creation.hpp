#pragma once
// Creation properties of a database file: the sizes of its index nodes.
#include <H5Cpp.h>

namespace utils {

//! File creation properties of a new database file (also of a compacted copy).
H5::FileCreatPropList databaseFileCreation();

}  // namespace utils
