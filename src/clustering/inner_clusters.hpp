#pragma once
#include <cstdint>

namespace utils {

//! While a bin is clustered: one cluster (numClusters = 1). Once a file is loaded: all clusters
//! of one bin. Arrays come from malloc/realloc; a bitwise copy shares them and exactly one
//! copy is ever freed.
struct dt_inner_clusters_fingerprints {
    int popCount = 0;
    uint64_t numClusters = 0;
    unsigned long long* clusterFPs = nullptr;  // numClusters representatives of CFPSize words
    uint64_t numFPs = 0;
    unsigned long long* fpArray = nullptr;  // numFPs members of CFPSize words, grouped by cluster
};

//! Frees both arrays (when not null) and resets the pointers; counts are left as they are.
void free_dt_inner_clusters_fingerprints(dt_inner_clusters_fingerprints& record);

}  // namespace utils
