#pragma once
// All pairs of stored molecules whose score under a symmetric metric (Tanimoto, Dice, cosine,
// Tversky with equal weights) reaches a threshold, each pair once.
//
// Molecules are numbered in the order of the loaded clusters: popcount bins ascending, then
// clusters, then members as stored. A pair (i, j) has i < j, so a molecule of popcount p
// is only compared with the molecules after it, in its own bin and in the bins of larger
// popcount that can still reach the threshold. The clusters of each bin are gathered at
// construction into small groups of similar representatives, each with the OR of its
// clusters' representatives. A whole cluster pair is skipped when the bits its two
// representatives (ORs of the members) share cannot reach the threshold; a member skips a
// group of clusters whose OR it shares too few bits with, then a cluster whose
// representative it shares too few bits with. Within a pair of bins both popcounts are fixed,
// so the metric's score row (utils::ScoreRow) turns the threshold into an exact least number
// of common bits for all of these tests, and gives each pair's score as the search does.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "store/loaded_clusters.hpp"
#include "utils/compact_fp.hpp"
#include "utils/parallel_loop.hpp"
#include "utils/similarity_metric.hpp"

//! Pairs handed out together: first[k] < second[k], scored score[k].
struct PairBlock {
    std::vector<uint32_t> first;
    std::vector<uint32_t> second;
    std::vector<float> score;
    size_t size() const { return score.size(); }
    void clear() {
        first.clear();
        second.clear();
        score.clear();
    }
};

//! Receives full blocks, one call at a time (the scan serialises them); may take the block's
//! contents. An exception thrown here stops the scan and is rethrown by run().
using PairSink = std::function<void(PairBlock&)>;
//! Molecules whose pairs are complete so far, of the total; called from worker threads.
using PairProgress = std::function<void(uint64_t done, uint64_t total)>;

class AllPairsScan {
public:
    //! Works on a store's loaded clusters (members included), which must outlive the scan.
    AllPairsScan(const std::vector<LoadedBin>& bins, const utils::CFPLayout& layout);

    uint64_t size() const { return total; }
    //! Molecule ids, index i holding molecule i.
    std::vector<std::string> ids() const;
    //! Compact fingerprints (id, fingerprint and popcount words), molecule i's at words i * CFPSize.
    std::vector<uint64_t> compactFingerprints() const;
    size_t getCFPSize() const { return n; }
    //! Streams every pair scoring at least t (0 < t <= 1) under `metric`, which must be
    //! symmetric, to `sink` in blocks of at most `blockPairs`, on all OpenMP threads; the first
    //! exception of any thread is rethrown.
    void run(float t, const utils::SimilarityMetric& metric, const PairSink& sink, const PairProgress& progress,
             size_t blockPairs = size_t{1} << 16) const;

private:
    struct Cluster {
        uint32_t bin;
        uint64_t index;  // within the bin
        uint64_t start, end;  // member words within the bin's array
    };
    //! Per-thread working arrays of _scanCluster.
    struct Scratch {
        std::vector<uint64_t> repCommon;    // query representative vs each representative of a bin
        std::vector<uint64_t> candidates;   // clusters of the bin that pass, group after group
        std::vector<size_t> candGroupEnd;   // end in candidates of each candidate group
        std::vector<uint64_t> gathered;     // the candidates' representatives, contiguous
        std::vector<uint64_t> gatheredGroups;  // the candidate groups' ORs, contiguous
        std::vector<uint64_t> memberGroup;  // one query member vs each candidate group
        std::vector<uint64_t> memberRep;    // one query member vs the candidates of a group
        utils::ScoreRow scores;             // the metric's scores for the query and target bins
    };
    //! What each thread of run() works with: its block of pairs and its scratch arrays.
    struct ThreadState {
        PairBlock out;
        Scratch scratch;
    };
    //! Every pair of a member of c with a later molecule, appended to out (flushed when full);
    //! stops early once `stop` holds an exception of another thread.
    void _scanCluster(const Cluster& c, float t, const utils::SimilarityMetric& metric, size_t blockPairs, PairBlock& out, const std::function<void()>& flush,
                     Scratch& scratch, const utils::FirstException& stop) const;

    const std::vector<LoadedBin>& bins;
    std::vector<uint64_t> binBase;  // index of a bin's first molecule
    std::vector<Cluster> clusters;
    //! Similar clusters of one bin, grouped: group g holds clusters[start[g]..start[g+1]) (ascending
    //! cluster indices) and the OR of their representatives at ors[g * f].
    struct BinGroups {
        std::vector<uint64_t> start, clusters, ors;
    };
    static BinGroups _groupClusters(const uint64_t* reps, uint64_t count, size_t n, size_t m, size_t f);
    std::vector<BinGroups> groups;  // per bin
    utils::CFPLayout layout;
    size_t m, f, n;
    int32_t idChars;
    uint64_t total = 0;
};
