#pragma once
// Working records of the search: admitted popcount bins, per-search caches, batch groups.
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "store/loaded_clusters.hpp"

namespace utils {

//! One admitted popcount bin: the store's loaded clusters of the bin, with the best score any
//! of its fingerprints can reach against the query.
struct dt_inner_clusters_fingerprints_maxscore {
    const LoadedBin* bin = nullptr;  //!< owned by the store
    int popCount = 0;
    float maxScore = 0;
    int maxPopCount = 0;
};

struct dt_batch_hit {
    std::string molId;
    float score;
};

//! One query of a batch group; query[0] holds its position in the caller's list.
struct dt_batch_query {
    const unsigned long long* query = nullptr;
    bool done = false;
    float bestScore = 0;
    std::vector<dt_batch_hit> hits;
    int numHits() const { return static_cast<int>(hits.size()); }
};

//! Queries sharing one popcount, with their filtered bin list.
struct dt_batch_data {
    std::vector<dt_batch_query> queries;
    uint64_t popCount = 0;
    std::vector<dt_inner_clusters_fingerprints_maxscore> bins;
    int numQueries() const { return static_cast<int>(queries.size()); }
};

}  // namespace utils

using SearchHit = std::tuple<std::string, float>;
using SearchResult = std::vector<SearchHit>;

//! Bits shared by the query with each representative of the admitted bins (0 = not yet
//! counted), one zero-filled block addressed through per-bin starts.
struct PopcntCache {
    std::vector<uint64_t> buffer;
    std::vector<uint64_t*> binStart;
};

//! One flag per cluster of the admitted bins: its members have been scanned.
struct ClustersDoneCache {
    std::vector<uint8_t> buffer;
    std::vector<uint8_t*> binStart;
};

PopcntCache create_popcnt_clusters_cache(const std::vector<utils::dt_inner_clusters_fingerprints_maxscore>& bins);
ClustersDoneCache create_clusters_done_cache(const std::vector<utils::dt_inner_clusters_fingerprints_maxscore>& bins);

//! What a search did, for benchmarks.
struct SearchStats {
    uint64_t binsAdmitted = 0;
    uint64_t representativesCompared = 0;
    uint64_t clustersScanned = 0;
    uint64_t membersScored = 0;
};
