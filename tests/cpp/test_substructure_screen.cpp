// The substructure screen against a brute-force containment test on every molecule, on
// clusters laid out as a loaded store holds them, with members in memory or served by a reader.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "search/substructure_screen.hpp"
#include "utils/popcount.hpp"

namespace {

// A record is 6 words: id in words 0-1, fingerprint in words 2-4, popcount in word 5.
constexpr size_t kIdWords = 2, kFpWords = 3, kCfp = kIdWords + kFpWords + 1;

//! Random sparse fingerprints grouped by popcount, each bin cut into clusters of up to four
//! members whose representative is the OR of the members (word 0: end offset).
struct Layout {
    std::vector<LoadedBin> bins;
    // Filled in ascending popcount and, within one popcount, in the order generated, so index i
    // here is also the position in the concatenated bins.
    std::vector<std::vector<uint64_t>> fps;  // in the screen's numbering
    std::vector<std::string> names;

    // The same seed rebuilds the same store bit for bit, which the reader test needs for its two
    // copies.
    explicit Layout(unsigned seed) {
        std::mt19937_64 rng(seed);
        std::vector<std::vector<uint64_t>> all;
        for (int i = 0; i < 600; ++i) {
            std::vector<uint64_t> x(kFpWords);
            // ANDing three draws sets each bit with probability 1/8, about 24 of 192 bits.
            for (auto& w : x) w = rng() & rng() & rng();
            if (i % 7 == 0) x[1] = 0;  // some words empty
            all.push_back(x);
        }
        std::vector<std::vector<std::vector<uint64_t>>> byPop(64 * kFpWords + 1);
        for (const auto& x : all) byPop[utils::bitCount(x.data(), kFpWords)].push_back(x);
        // Starts at 1, so an all-zero fingerprint is left out of bins, fps and names alike, and
        // fps can hold fewer than 600 entries.
        for (size_t p = 1; p < byPop.size(); ++p) {
            if (byPop[p].empty()) continue;
            std::vector<unsigned long long> mem, rep;
            for (size_t i = 0; i < byPop[p].size(); ++i) {
                std::vector<unsigned long long> cfp(kCfp, 0);
                const std::string name = "m" + std::to_string(fps.size());
                std::memcpy(cfp.data(), name.data(), name.size());
                std::copy_n(byPop[p][i].begin(), kFpWords, cfp.begin() + kIdWords);
                cfp[kCfp - 1] = p;
                mem.insert(mem.end(), cfp.begin(), cfp.end());
                // Members 0, 4, 8, ... open a new zeroed representative; the lines below always
                // work on the last one.
                if (i % 4 == 0) rep.resize(rep.size() + kCfp, 0);
                for (size_t w = 0; w < kFpWords; ++w) rep[rep.size() - kCfp + kIdWords + w] |= byPop[p][i][w];
                // Must follow the insert into mem: the offset counts words from the start of this
                // bin, not members. With 5 members the first representative ends at 24 and the
                // second at 30. Each member overwrites it, so the last one in the cluster decides.
                rep[rep.size() - kCfp] = mem.size();
                fps.push_back(byPop[p][i]);
                names.push_back(name);
            }
            LoadedBin b;
            b.popCount = static_cast<int>(p);
            b.numClusters = rep.size() / kCfp;
            b.clusterFPs = std::move(rep);
            b.numFPs = mem.size() / kCfp;
            b.fpArray = std::move(mem);
            bins.push_back(std::move(b));
        }
    }
};

// Has to describe the same record as kCfp, because the records are built by hand.
const utils::CFPLayout kLayout = utils::CFPLayout::fromSizes(15, 64 * kFpWords);

std::vector<unsigned long long> compact(const std::vector<uint64_t>& bits) {
    std::vector<unsigned long long> q(kCfp, 0);
    std::copy(bits.begin(), bits.end(), q.begin() + kIdWords);
    q[kCfp - 1] = utils::bitCount(bits.data(), kFpWords);
    return q;
}

// A molecule contains q when ANDing with q gives q back in every word. Indices come out ascending,
// so comparing with the screen's candidates checks their order too.
std::vector<uint64_t> bruteForce(const Layout& l, const std::vector<uint64_t>& q) {
    std::vector<uint64_t> out;
    for (uint64_t i = 0; i < l.fps.size(); ++i) {
        bool all = true;
        for (size_t w = 0; w < kFpWords; ++w) all = all && (l.fps[i][w] & q[w]) == q[w];
        if (all) out.push_back(i);
    }
    return out;
}

//! Queries: subsets of stored fingerprints (so that some molecules contain them), single bits,
//! and random words that few or none contain.
std::vector<std::vector<uint64_t>> queries(const Layout& l, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::vector<std::vector<uint64_t>> out;
    for (int i = 0; i < 60; ++i) {
        std::vector<uint64_t> q = l.fps[rng() % l.fps.size()];
        // Keeps each set bit with probability 3/4 and adds none, so the source molecule still
        // contains the query. A query that lost all its bits is dropped below, since the screen
        // throws on it.
        for (auto& w : q) w &= rng() | rng();
        if (utils::bitCount(q.data(), kFpWords) > 0) out.push_back(q);
    }
    // Bits 0, 37, 74, 111, 148 and 185, two in each word; 74 is bit 10 of word 1.
    for (size_t b = 0; b < 64 * kFpWords; b += 37) {
        std::vector<uint64_t> q(kFpWords, 0);
        q[b / 64] = uint64_t{1} << (b % 64);
        out.push_back(q);
    }
    out.push_back({rng(), rng(), rng()});
    return out;
}

TEST(SubstructureScreen, PassesExactlyTheMoleculesContainingTheQuery) {
    for (unsigned seed : {1u, 2u, 3u}) {
        const Layout l(seed);
        const SubstructureScreen screen(l.bins, kLayout);
        ASSERT_EQ(screen.size(), l.fps.size());
        EXPECT_EQ(screen.ids(), l.names);
        // Summed over all queries, because a single query may skip nothing.
        uint64_t skipped = 0;
        for (const auto& q : queries(l, seed + 100)) {
            const ScreenResult r = screen.run(compact(q).data());
            EXPECT_EQ(r.candidates, bruteForce(l, q));
            EXPECT_LE(r.candidates.size(), r.membersTested);
            skipped += r.binsSkipped + r.clustersSkipped;
        }
        EXPECT_GT(skipped, 0u);  // the bins and clusters do skip work
    }
}

TEST(SubstructureScreen, ReadsMembersThroughTheReaderWhenNotLoaded) {
    const Layout full(7);
    Layout reps(7);
    // Only the members go; representatives and numFPs stay, so the screen still knows what to ask
    // the reader for.
    for (auto& b : reps.bins) b.fpArray.clear();
    uint64_t reads = 0;
    const SubstructureScreen screen(reps.bins, kLayout,
                                    [&](int p, uint64_t start, uint64_t end, std::vector<unsigned long long>& out) {
                                        ++reads;
                                        for (const auto& b : full.bins) {
                                            // start and end are word offsets within the bin, the
                                            // same unit as word 0 of a representative.
                                            if (b.popCount == p) out.assign(b.fpArray.begin() + start, b.fpArray.begin() + end);
                                        }
                                    });
    EXPECT_EQ(screen.ids(), full.names);
    for (const auto& q : queries(full, 8)) EXPECT_EQ(screen.run(compact(q).data()).candidates, bruteForce(full, q));
    EXPECT_GT(reads, 0u);
    const SubstructureScreen noReader(reps.bins, kLayout);
    // Construction succeeds without a reader; the error comes once the absent members are needed.
    EXPECT_THROW(noReader.ids(), std::runtime_error);
}

TEST(SubstructureScreen, RefusesAQueryWithoutBitsAndHandlesEmptyStores) {
    const Layout l(4);
    const SubstructureScreen screen(l.bins, kLayout);
    // Every molecule contains the empty query, yet the screen must throw instead of returning them
    // all.
    EXPECT_THROW(screen.run(compact({0, 0, 0}).data()), std::invalid_argument);
    const std::vector<LoadedBin> none;
    const SubstructureScreen empty(none, kLayout);
    EXPECT_EQ(empty.size(), 0u);
    // The query has one bit, so it gets past that check and must yield an empty result, not an
    // exception.
    EXPECT_TRUE(empty.run(compact({1, 0, 0}).data()).candidates.empty());
}

}  // namespace
