#pragma once
// Consistency checks of a bin's stored clusters, shared by the clustering pass (which decides
// from them whether a bin must be clustered again) and the loading for search (which refuses
// damaged clusters). Failures are std::runtime_error naming the file and the bin.
#include <cstdint>
#include <string>

#include "utils/compact_fp.hpp"

namespace cluster_checks {

//! Index of the first of `count` compact fingerprints of `words` whose popcount word or bit
//! count is not p; count when all match.
uint64_t firstMisplacedMember(const unsigned long long* words, uint64_t count, const utils::CFPLayout& layout,
                              uint64_t p);

//! Throws unless the members of bin p (`count` compact fingerprints) all have p bits set.
void checkMembers(const std::string& fileName, int p, const unsigned long long* words, uint64_t count,
                  const utils::CFPLayout& layout);

//! Throws "Damaged clusters" unless the member end offsets held in word 0 of the k
//! representatives are increasing whole fingerprints that end exactly at memberWords.
void checkClusterOffsets(const std::string& fileName, int p, const unsigned long long* reps, uint64_t k,
                         uint64_t memberWords, const utils::CFPLayout& layout);

}  // namespace cluster_checks
