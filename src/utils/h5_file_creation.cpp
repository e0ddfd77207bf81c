#include "utils/h5_file_creation.hpp"

namespace utils {

namespace {

// Every chunked dataset and every group of the file has index nodes of a fixed size, however
// few entries they hold, and a file has four datasets and two groups per popcount bin, most
// of them holding a chunk or a few links. The library's defaults (chunk index nodes of 64
// entries, 2 KB; group nodes of 32 children plus leaves of 8 links, 0.9 KB) made these nodes
// a megabyte of every file of 100 bins, and most of what a file in shards costs beyond one
// file. Smaller nodes make the index of a large dataset a level or two deeper, which a lookup
// of a chunk does not notice. These are the classic node formats that every HDF5 reader reads.
constexpr unsigned kChunkIndexHalfRank = 8;  // chunk index nodes of 16 entries, 560 bytes
constexpr unsigned kGroupIndexHalfRank = 4;  // group index nodes of 8 children, 160 bytes
constexpr unsigned kGroupLeafHalfSize = 2;   // group leaves of 4 links, 168 bytes

}  // namespace

H5::FileCreatPropList databaseFileCreation() {
    H5::FileCreatPropList props;
    props.setIstorek(kChunkIndexHalfRank);
    props.setSymk(kGroupIndexHalfRank, kGroupLeafHalfSize);
    return props;
}

}  // namespace utils
