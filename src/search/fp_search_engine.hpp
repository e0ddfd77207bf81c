#pragma once
// Tanimoto similarity search over a clustered database file. Bins whose popcount rules out
// the threshold are skipped; within a bin, a cluster is scanned only when its representative
// (the OR of its members) shares enough bits with the query. Results are exact: every stored
// molecule whose score (utils::tanimoto) reaches the threshold is found, and with a limit the
// best `limit` of them are returned (score descending, then id ascending).
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "clustering/member_range.hpp"
#include "search/all_pairs.hpp"
#include "search/packed_queries.hpp"
#include "search/search_records.hpp"
#include "store/fingerprint_store.hpp"
#include "utils/similarity_metric.hpp"

enum class SearchMode { Memory, Disk };

//! "disk" is Disk; "memory", and any other text, is Memory.
SearchMode parseSearchMode(const std::string& mode);

class FPSearchEngine {
public:
    using BinList = std::vector<utils::dt_inner_clusters_fingerprints_maxscore>;

    //! Opens the database read-only and loads its clusters: everything in mode Memory, the
    //! representatives only in mode Disk (members are read when a search scans a cluster).
    FPSearchEngine(const std::string& filename, SearchMode mode);
    ~FPSearchEngine();
    FPSearchEngine(const FPSearchEngine&) = delete;
    FPSearchEngine& operator=(const FPSearchEngine&) = delete;

    void close();
    unsigned long long getNumberOfMolecules() const;
    //! Queries given as "0"/"1" texts, packed (and checked) for this database before any search.
    PackedQueries packQueries(const std::vector<std::string_view>& texts) const;
    //! The bins whose best score (the metric's bound) reaches the threshold, best bound first.
    BinList filterPopcountBins(unsigned long long queryPopCount, float threshold,
                               const utils::SimilarityMetric& metric = utils::SimilarityMetric()) const;

    SearchResult search(const std::string& query, float threshold, int limit, SearchStats* stats = nullptr);
    //! The same with another metric: every molecule scoring at least threshold, best `limit` of them.
    SearchResult search(const std::string& query, float threshold, int limit, const utils::SimilarityMetric& metric,
                        SearchStats* stats = nullptr);
    std::vector<SearchResult> batchSearch(const std::vector<std::string>& queries, float threshold, int limit,
                                          SearchStats* stats = nullptr);
    //! The same on views of the caller's strings (no copy of the queries).
    std::vector<SearchResult> batchSearchViews(const std::vector<std::string_view>& queries, float threshold,
                                               int limit, SearchStats* stats = nullptr,
                                               const utils::SimilarityMetric& metric = utils::SimilarityMetric());

    //! The k molecules scoring best (at least threshold), score descending then id ascending:
    //! the first k of a full scan. Bins are visited best bound first and the k-th best score
    //! found so far becomes the working threshold, so the bounds skip what cannot enter.
    SearchResult topK(std::string_view query, int k, float threshold, const utils::SimilarityMetric& metric,
                      SearchStats* stats = nullptr);
    //! topK for every query, in parallel in mode memory; one list per query, in input order.
    std::vector<SearchResult> batchTopK(const std::vector<std::string_view>& queries, int k, float threshold,
                                        const utils::SimilarityMetric& metric);
    //! How many molecules score at least threshold, without listing them.
    uint64_t count(std::string_view query, float threshold, const utils::SimilarityMetric& metric,
                   SearchStats* stats = nullptr);

    // The same searches on queries already packed (packQueries, or fingerprint words): one
    // query is CFPSize words, as PackedQueries holds them.
    SearchResult searchPacked(const unsigned long long* query, float threshold, int limit,
                              const utils::SimilarityMetric& metric, SearchStats* stats = nullptr);
    //! Takes the queries (the batch writes each one's position into its id area).
    std::vector<SearchResult> batchSearchPacked(PackedQueries queries, float threshold, int limit,
                                                SearchStats* stats = nullptr,
                                                const utils::SimilarityMetric& metric = utils::SimilarityMetric());
    SearchResult topKPacked(const unsigned long long* query, int k, float threshold,
                            const utils::SimilarityMetric& metric, SearchStats* stats = nullptr) const;
    std::vector<SearchResult> batchTopKPacked(const PackedQueries& queries, int k, float threshold,
                                              const utils::SimilarityMetric& metric);
    uint64_t countPacked(const unsigned long long* query, float threshold, const utils::SimilarityMetric& metric,
                         SearchStats* stats = nullptr);

    //! The scan over every pair of stored molecules; needs mode "memory".
    AllPairsScan allPairs() const;

    FingerprintStore* store() const { return fpStore.get(); }

    //! Runs `read` (a search) on the current state of the file: a writer's commit since the
    //! engine last looked reloads the store first, and no commit writes in place while `read`
    //! runs. Holds the store's operation lock shared while reading (exclusive to reload).
    template <typename Read>
    auto readCurrent(Read&& read) {
        for (;;) {
            {
                std::shared_lock<std::shared_mutex> shared(fpStore->operationMutex());
                if (const auto section = fpStore->beginFreshRead()) return read();
            }
            std::unique_lock<std::shared_mutex> exclusive(fpStore->operationMutex());
            fpStore->refreshIfStale();
        }
    }
    //! Readers (searches) share it; close() takes it exclusively.
    std::shared_mutex& operationMutex() const { return opMutex; }

private:

    void _requireOpen(const char* operation) const;
    //! filterPopcountBins for a packed query, counted in stats.
    BinList _admittedBins(const unsigned long long* query, float threshold, const utils::SimilarityMetric& metric,
                          SearchStats* stats) const;
    //! One line on standard error when stored molecules are outside every cluster.
    void _warnUnclustered() const;
    //! The members of one cluster of a bin: in memory, or read from the file into buffer (when
    //! the store holds representatives only).
    const unsigned long long* _members(const utils::dt_inner_clusters_fingerprints_maxscore& bin,
                                      const clusters::MemberRange& range, std::vector<unsigned long long>& buffer) const;
    void _stepped(const BinList& bins, const unsigned long long* query, float threshold, int limit,
                  const utils::SimilarityMetric& metric, SearchResult& results, SearchStats* stats);
    //! The search of one group of batch queries (equal popcount) through its bins.
    void _scanGroup(utils::dt_batch_data& group, float threshold, int limit, const utils::SimilarityMetric& metric,
                    SearchStats* stats);
    //! Scores `count` members (x) against one batch query and records its hits, those sharing
    //! at least minCommon bits with it (the row's bound at the threshold); stops, and returns
    //! true, right after a hit that brings the query's best score to stopAt.
    bool _scoreMembers(utils::dt_batch_query& Q, const unsigned long long* x, uint64_t count,
                       const utils::ScoreRow& scores, uint64_t minCommon, float stopAt);

    SearchMode mode = SearchMode::Memory;
    //! The store's layout, copied for the scans.
    utils::CFPLayout layout;
    std::unique_ptr<FingerprintStore> fpStore;
    //! A closed store stays alive until the engine goes, so references handed out stay valid.
    std::unique_ptr<FingerprintStore> retiredStore;
    mutable std::shared_mutex opMutex;
};
