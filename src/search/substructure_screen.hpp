#pragma once
// The screen of a substructure search: a molecule can contain a query only if its fingerprint
// holds every bit of the query's (pattern fingerprints are built so). The screen is exact in
// that sense: it passes every stored molecule whose bits contain the query's, and no other.
// A popcount bin below the query's popcount cannot contain it and is skipped whole; a cluster
// whose representative (the OR of its members, so a superset of each member's bits) lacks a
// query bit is skipped too; the members of the remaining clusters are tested one by one.
//
// Molecules are numbered as in the all-pairs scan: popcount bins ascending, then clusters,
// then members as stored.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "store/loaded_clusters.hpp"
#include "utils/compact_fp.hpp"

//! Reads words [start, end) of bin popCount's members into out (for bins loaded without them).
using MemberReader =
    std::function<void(int popCount, uint64_t start, uint64_t end, std::vector<unsigned long long>& out)>;

struct ScreenResult {
    //! Numbers of the molecules whose bits contain the query's, ascending.
    std::vector<uint64_t> candidates;
    uint64_t binsSkipped = 0;
    uint64_t clustersSkipped = 0;
    uint64_t clustersScanned = 0;
    uint64_t membersTested = 0;
};

class SubstructureScreen {
public:
    //! `bins` must outlive the screen; `readMembers` serves bins whose members are not loaded.
    SubstructureScreen(const std::vector<LoadedBin>& bins, const utils::CFPLayout& layout,
                       MemberReader readMembers = {});

    //! Number of molecules held by the clusters.
    uint64_t size() const { return total; }
    //! Ids of the molecules, in their numbering.
    std::vector<std::string> ids() const;
    //! The molecules whose fingerprint holds every bit of `query` (a compact fingerprint of the
    //! layout; a query without bits is refused, since it would pass every molecule unscreened).
    ScreenResult run(const unsigned long long* query) const;

private:
    //! Members [start, end) (words) of a bin: in memory, or read into buffer.
    const unsigned long long* _members(const LoadedBin& bin, uint64_t start, uint64_t end,
                                       std::vector<unsigned long long>& buffer) const;

    const std::vector<LoadedBin>& bins;
    MemberReader readMembers;
    size_t m, f, n;
    int idChars;
    //! Number of the first molecule of each bin.
    std::vector<uint64_t> binBase;
    uint64_t total = 0;
};
