// The all-pairs scan on clusters laid out in memory as a loaded store holds them: every pair
// against a brute force in the scan's own numbering, and the failure paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "search/all_pairs.hpp"
#include "utils/popcount.hpp"

namespace {

// Builds random clustered bins in memory, runs the all-pairs scan over them and compares the
// collected pairs with an exhaustive scoring of the same fingerprints. Layout produces the bins,
// bruteForce walks them in storage order to number the molecules, and the tests gather the scan's
// blocks into a set of (first, second, score) tuples. Since scores are part of the tuples, a match
// demands identical floats as well as identical pairs. The remaining tests cover refused arguments
// and a sink that throws.
constexpr size_t kIdWords = 2, kFpWords = 2, kCfp = kIdWords + kFpWords + 1;

//! Bins of random fingerprints in near-duplicate families, each bin cut into clusters of up to
//! three members whose representative is the OR of the members (word 0: end offset).
struct Layout {
    std::vector<LoadedBin> bins;

    // Generates 60 families of 5 fingerprints, sorts them by popcount, then lays out one bin per
    // occupied popcount. The fixed seed makes a layout reproducible. Ids m0, m1, ... are given in
    // storage order, so an id's number equals the molecule's index in bruteForce.
    explicit Layout(unsigned seed) {
        std::mt19937_64 rng(seed);
        std::vector<std::vector<uint64_t>> fps;
        for (int family = 0; family < 60; ++family) {
            // ANDing two random words leaves a bit set with probability 1/4, about 32 of the 128
            // bits.
            std::vector<uint64_t> base{rng() & rng(), rng() & rng()};
            for (int k = 0; k < 5; ++k) {
                std::vector<uint64_t> x = base;
                // Zero to three flips: none gives an exact copy of the base, which supplies pairs
                // scoring 1, while an odd number moves the member to another popcount bin.
                for (int flips = static_cast<int>(rng() % 4); flips > 0; --flips) x[rng() % 2] ^= uint64_t{1} << (rng() % 64);
                fps.push_back(x);
            }
        }
        std::vector<std::vector<std::vector<uint64_t>>> byPop(129);
        for (const auto& x : fps) byPop[utils::bitCount(x.data(), kFpWords)].push_back(x);
        int id = 0;
        for (int p = 1; p <= 128; ++p) {
            if (byPop[p].empty()) continue;
            std::vector<unsigned long long> mem, rep;
            for (size_t i = 0; i < byPop[p].size(); ++i) {
                std::vector<unsigned long long> cfp(kCfp, 0);
                const std::string name = "m" + std::to_string(id++);
                std::memcpy(cfp.data(), name.data(), name.size());
                std::copy_n(byPop[p][i].begin(), kFpWords, cfp.begin() + kIdWords);
                cfp[kCfp - 1] = static_cast<unsigned long long>(p);
                mem.insert(mem.end(), cfp.begin(), cfp.end());
                // Members 0, 3, 6, ... open a new cluster with a zeroed representative, into which
                // the following lines OR the fingerprint words.
                if (i % 3 == 0) rep.resize(rep.size() + kCfp, 0);
                for (size_t w = 0; w < kFpWords; ++w) rep[rep.size() - kCfp + kIdWords + w] |= byPop[p][i][w];
                // Rewritten after each member, so it ends as the cluster's end offset counted in
                // words, not members: with four members of 5 words, the two clusters end at 15 and
                // 20.
                rep[rep.size() - kCfp] = mem.size();
            }
            LoadedBin b;
            b.popCount = p;
            // Both counts are taken from the vectors before these are moved into the bin.
            b.numClusters = rep.size() / kCfp;
            b.clusterFPs = std::move(rep);
            b.numFPs = mem.size() / kCfp;
            b.fpArray = std::move(mem);
            bins.push_back(std::move(b));
        }
    }
    AllPairsScan scan() const { return AllPairsScan(bins, utils::CFPLayout::fromSizes(15, 64 * kFpWords)); }
};

using Pair = std::tuple<uint32_t, uint32_t, float>;

//! Every pair scoring at least t under `metric` (Tanimoto by default), scored pair by pair.
std::set<Pair> bruteForce(const Layout& l, float t, const utils::SimilarityMetric& metric = utils::SimilarityMetric()) {
    std::vector<const unsigned long long*> all;
    for (const auto& b : l.bins) {
        for (uint64_t i = 0; i < b.numFPs; ++i) all.push_back(b.fpArray.data() + i * kCfp + kIdWords);
    }
    std::set<Pair> out;
    for (uint32_t i = 0; i < all.size(); ++i) {
        for (uint32_t j = i + 1; j < all.size(); ++j) {
            const auto* a = reinterpret_cast<const uint64_t*>(all[i]);
            const auto* b = reinterpret_cast<const uint64_t*>(all[j]);
            const uint64_t c = utils::commonBits(a, b, kFpWords);
            const float s = metric.score(c, utils::bitCount(a, kFpWords), utils::bitCount(b, kFpWords));
            if (s >= t) out.emplace(i, j, s);
        }
    }
    return out;
}

class AllPairsThresholds : public ::testing::TestWithParam<float> {};

// Asks for blocks of at most 16 pairs and checks that limit, that no pair is delivered twice, and
// that the union equals the brute force. The sink fills got without a lock, so it depends on sink
// calls not overlapping.
TEST_P(AllPairsThresholds, EqualsBruteForce) {
    const Layout layout(7);
    const AllPairsScan scan = layout.scan();
    std::set<Pair> got;
    size_t blocks = 0;
    scan.run(
        GetParam(), utils::SimilarityMetric(),
        [&](PairBlock& b) {
            ++blocks;
            EXPECT_LE(b.size(), 16u);
            for (size_t k = 0; k < b.size(); ++k) EXPECT_TRUE(got.emplace(b.first[k], b.second[k], b.score[k]).second);
        },
        nullptr, 16);
    const std::set<Pair> expected = bruteForce(layout, GetParam());
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(got, expected);
    EXPECT_EQ(scan.ids().front(), "m0");
}

// At 1.0 just identical fingerprints qualify; the lower values admit increasingly distant ones.
INSTANTIATE_TEST_SUITE_P(Thresholds, AllPairsThresholds, ::testing::Values(0.3f, 0.6f, 0.75f, 0.9f, 1.0f));

// Every symmetric metric, at thresholds where the bounds on bins, cluster groups and clusters
// all prune, against the pair-by-pair brute force of the same metric.
TEST(AllPairs, EverySymmetricMetricEqualsBruteForce) {
    const Layout layout(11);
    const AllPairsScan scan = layout.scan();
    // The number is used as both alpha and beta, which keeps Tversky symmetric; Dice and cosine
    // ignore it. Weight 0.5 reproduces Dice and 1 Tanimoto, while 0 reduces the score to c / c, so
    // any two fingerprints sharing a bit score 1.
    const std::tuple<const char*, double> metrics[] = {{"dice", 1}, {"cosine", 1}, {"tversky", 0.5}, {"tversky", 1},
                                                       {"tversky", 2}, {"tversky", 0}};
    for (const auto& [name, weight] : metrics) {
        const utils::SimilarityMetric metric = utils::SimilarityMetric::parse(name, weight, weight);
        for (float t : {0.4f, 0.7f, 0.85f, 1.0f}) {
            std::set<Pair> got;
            scan.run(
                t, metric,
                [&](PairBlock& b) {
                    for (size_t k = 0; k < b.size(); ++k) got.emplace(b.first[k], b.second[k], b.score[k]);
                },
                nullptr, 64);
            const std::set<Pair> expected = bruteForce(layout, t, metric);
            EXPECT_EQ(got, expected) << name << " " << weight << " at " << t;
            if (t < 1.0f) EXPECT_FALSE(expected.empty()) << name << " " << weight << " at " << t;
        }
    }
}

// With alpha 1 and beta 0 the score is c / a, which depends on which molecule is the query: 10
// shared bits of popcounts 20 and 40 give 0.5 one way and 0.25 the other. An unordered pair
// therefore has no single score.
TEST(AllPairs, AnAsymmetricMetricIsRefused) {
    const Layout layout(3);
    const utils::SimilarityMetric tversky = utils::SimilarityMetric::parse("tversky", 1.0, 0.0);
    EXPECT_THROW(layout.scan().run(0.5f, tversky, [](PairBlock&) {}, nullptr), std::invalid_argument);
}

// Zero itself is refused while 1.0 is accepted by the tests above. NaN needs its own case because
// it compares false with both limits.
TEST(AllPairs, ThresholdOutsideZeroOneIsRefused) {
    const Layout layout(3);
    for (float t : {0.0f, -1.0f, 1.5f, std::numeric_limits<float>::quiet_NaN()}) {
        EXPECT_THROW(layout.scan().run(t, utils::SimilarityMetric(), [](PairBlock&) {}, nullptr),
                     std::invalid_argument);
    }
}

// A block size of 1 at a low threshold gives the scan many blocks to deliver, so a count of one
// shows that the sink is not called again after it throws. The exception must also reach the
// caller with its own type.
TEST(AllPairs, TheFirstFailureOfTheSinkIsRethrown) {
    const Layout layout(5);
    int calls = 0;
    EXPECT_THROW(layout.scan().run(
                     0.3f, utils::SimilarityMetric(),
                     [&](PairBlock&) {
                         ++calls;
                         throw std::out_of_range("sink full");
                     },
                     nullptr, 1),
                 std::out_of_range);
    EXPECT_EQ(calls, 1);
}

}  // namespace
