#include "clustering/inner_clusters.hpp"

#include <cstdlib>

namespace utils {

void free_dt_inner_clusters_fingerprints(dt_inner_clusters_fingerprints& record) {
    // Pointers are reset so that a second call cannot free them twice.
    if (record.clusterFPs) std::free(record.clusterFPs);
    if (record.fpArray) std::free(record.fpArray);
    record.clusterFPs = nullptr;
    record.fpArray = nullptr;
}

}  // namespace utils
