// Inner clustering through FingerprintStore: the cluster datasets written for each popcount
// bin, read back from the file with the HDF5 API and checked against the molecules appended.
#include <H5Cpp.h>
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "clustering/inner_clustering_agent.hpp"
#include "store/fingerprint_store.hpp"
#include "test_support.hpp"
#include "utils/compact_fp.hpp"
#include "utils/h5_datasets.hpp"
#include "utils/h5_groups.hpp"
#include "utils/popcount.hpp"

namespace {

using kelbrac_test::BitGen;
using kelbrac_test::Bits;
using kelbrac_test::expectedFpWords;
using kelbrac_test::TempDir;
using Words = std::vector<unsigned long long>;

constexpr int kMaxIdChars = 15;
constexpr int kFpBits = 1024;

struct Mol {
    std::string id;
    Bits bits;
};

Bits flipOne(Bits b, size_t pos) {
    b.str[pos] = b.str[pos] == '1' ? '0' : '1';
    b.popcount = b.str[pos] == '1' ? b.popcount + 1 : b.popcount - 1;
    return b;
}

// Families of similar fingerprints: a random centre per family and members with up to
// maxMoves bits moved (same popcount); with flips, some members gain or lose one bit and
// land in a neighbouring bin. The result is shuffled.
std::vector<Mol> makeFamilies(uint64_t seed, const std::string& prefix, int families, int maxMembers, size_t popLo,
                              size_t popHi, size_t maxMoves, bool flips) {
    BitGen gen(seed);
    auto& rng = gen.engine();
    std::vector<Mol> mols;
    for (int f = 0; f < families; ++f) {
        const size_t pop = popLo + rng() % (popHi - popLo + 1);
        const Bits centre = gen.withPopcount(kFpBits, pop);
        const int members = 1 + static_cast<int>(rng() % static_cast<uint64_t>(maxMembers));
        for (int j = 0; j < members; ++j) {
            Bits b = gen.moveBits(centre, rng() % (maxMoves + 1));
            if (flips && rng() % 5 == 0) b = flipOne(b, rng() % kFpBits);
            mols.push_back({prefix + std::to_string(f) + "_" + std::to_string(j), b});
        }
    }
    std::shuffle(mols.begin(), mols.end(), rng);
    return mols;
}

// Creates a database of the molecules (mode "w"), runs `beforeClustering` on the closed file,
// then clusters it in mode "a". Returns what the stores printed.
std::string buildClustered(const std::string& path, const std::vector<Mol>& mols, float t, const std::string& mode,
                           bool parallel, const std::function<void(const std::string&)>& beforeClustering = {}) {
    testing::internal::CaptureStdout();
    const ClusterMode clusterMode = parseClusterMode(mode);
    {
        FingerprintStore store(path, kMaxIdChars, OpenMode::Write, kFpBits, "{}", "clustering test", t, clusterMode,
                               parallel);
        std::vector<FingerprintTuple> tuples;
        for (const Mol& m : mols) tuples.emplace_back(m.id, m.bits.str, "C");
        store.AppendFingerprints(tuples);
    }
    if (beforeClustering) beforeClustering(path);
    {
        FingerprintStore store(path, kMaxIdChars, OpenMode::Append, kFpBits, "", "", t, clusterMode, parallel);
        store.performInnerClusteringAndWrite();
    }
    return testing::internal::GetCapturedStdout();
}

struct DiskBin {
    bool hasClustersGroup = false;
    bool hasClusterFP = false, hasMembers = false;
    Words reps, members;
    std::vector<int> ids;
    bool hasAttr = false;
    float attr = NAN;
};

struct DiskFile {
    size_t n = 0, m = 0, f = 0;
    std::vector<int> popCounts;
    std::map<int, DiskBin> bins;
};

DiskFile readFile(const std::string& path) {
    H5::H5File file(path, H5F_ACC_RDONLY);
    H5::Group root = file.openGroup("/");
    DiskFile d;
    d.n = static_cast<size_t>(utils::get_scaler_attribute<int>(&root, "CFPSize"));
    d.m = static_cast<size_t>(utils::get_scaler_attribute<int>(&root, "molIdOffset"));
    d.f = static_cast<size_t>(utils::get_scaler_attribute<int>(&root, "fpSize"));
    EXPECT_TRUE(utils::readDataSetFromH5<int>(&root, "popCountArray", H5::PredType::NATIVE_INT, d.popCounts));
    H5::Group bins = root.openGroup("popCountBins");
    for (int p : d.popCounts) {
        H5::Group bin = bins.openGroup("popCountBin_" + std::to_string(p));
        DiskBin& b = d.bins[p];
        b.hasAttr = bin.attrExists("innerClusteringThreshold");
        if (b.hasAttr) b.attr = utils::get_scaler_attribute<float>(&bin, "innerClusteringThreshold");
        b.hasClustersGroup = utils::linkExists(&bin, "clusters");
        if (!b.hasClustersGroup) continue;
        H5::Group c = bin.openGroup("clusters");
        b.hasClusterFP = utils::readDataSetFromH5<unsigned long long>(&c, "clusterFP", H5::PredType::NATIVE_UINT64, b.reps);
        b.hasMembers =
            utils::readDataSetFromH5<unsigned long long>(&c, "fpArrayInCluster", H5::PredType::NATIVE_UINT64, b.members);
        EXPECT_TRUE(utils::readDataSetFromH5<int>(&c, "clusterIDs", H5::PredType::NATIVE_INT, b.ids)) << "p=" << p;
    }
    return d;
}

// Checks the cluster group of every bin against the molecules: the regions given by the end
// offsets in word 0 of the representatives hold each non-vacated molecule of the bin exactly
// once, with its id words; each representative is the OR of its members with a right popcount
// word. Stores the number of clusters per bin in clustersPerBin.
void checkClusters(const DiskFile& d, const std::vector<Mol>& mols, float t, std::map<int, size_t>& clustersPerBin,
                   const std::set<std::string>& vacated = {}) {
    clustersPerBin.clear();
    std::map<std::string, const Mol*> byId;
    std::map<int, size_t> expectedPerBin;
    std::set<int> allBins;
    for (const Mol& mol : mols) {
        byId[mol.id] = &mol;
        allBins.insert(static_cast<int>(mol.bits.popcount));
        if (!vacated.count(mol.id)) ++expectedPerBin[static_cast<int>(mol.bits.popcount)];
    }
    EXPECT_EQ(std::set<int>(d.popCounts.begin(), d.popCounts.end()), allBins);
    for (const auto& [p, b] : d.bins) clustersPerBin[p] = b.ids.size();
    const size_t n = d.n, m = d.m, f = d.f;
    for (const auto& [p, b] : d.bins) {
        SCOPED_TRACE("p=" + std::to_string(p));
        EXPECT_TRUE(b.hasAttr);
        EXPECT_EQ(b.attr, t);
        EXPECT_TRUE(b.hasClustersGroup);
        const size_t k = b.ids.size();
        for (size_t i = 0; i < k; ++i) EXPECT_EQ(b.ids[i], static_cast<int>(i));
        if (expectedPerBin[p] == 0) {
            EXPECT_EQ(k, 0u);
            EXPECT_FALSE(b.hasClusterFP);
            EXPECT_TRUE(b.members.empty());
            continue;
        }
        EXPECT_GT(k, 0u);
        EXPECT_EQ(b.reps.size(), k * n);
        if (b.reps.size() != k * n || k == 0) continue;
        EXPECT_EQ(b.reps[(k - 1) * n], b.members.size()) << "last end offset";
        std::set<std::string> seen;
        uint64_t start = 0;
        for (size_t i = 0; i < k; ++i) {
            const unsigned long long* rep = b.reps.data() + i * n;
            const uint64_t end = rep[0];
            ASSERT_GT(end, start) << "cluster " << i << ": end offsets must increase";
            ASSERT_EQ(end % n, 0u) << "cluster " << i;
            ASSERT_LE(end, b.members.size()) << "cluster " << i;
            std::vector<uint64_t> orOfMembers(f, 0);
            for (uint64_t o = start; o < end; o += n) {
                const unsigned long long* cfp = b.members.data() + o;
                const std::string id = utils::getMolIdFromCompactFPArray(cfp, kMaxIdChars);
                auto it = byId.find(id);
                ASSERT_NE(it, byId.end()) << "cluster " << i << ": unknown member id '" << id << "'";
                EXPECT_TRUE(seen.insert(id).second) << "member '" << id << "' clustered twice";
                EXPECT_FALSE(vacated.count(id)) << "vacated slot of '" << id << "' clustered";
                EXPECT_EQ(cfp[n - 1], static_cast<unsigned long long>(p)) << "member '" << id << "'";
                EXPECT_EQ(std::vector<uint64_t>(cfp + m, cfp + m + f), expectedFpWords(it->second->bits.str, f))
                    << "member '" << id << "'";
                for (size_t w = 0; w < f; ++w) orOfMembers[w] |= cfp[m + w];
            }
            EXPECT_EQ(std::vector<uint64_t>(rep + m, rep + m + f), orOfMembers) << "cluster " << i;
            EXPECT_EQ(rep[n - 1], utils::bitCount(orOfMembers.data(), f)) << "cluster " << i;
            if (::testing::Test::HasFailure()) return;  // one broken cluster is enough to report
            start = end;
        }
        EXPECT_EQ(seen.size(), expectedPerBin[p]);
    }
}

// "" when equal, else where the two word arrays first differ (the arrays are too long to print).
std::string difference(const Words& a, const Words& b) {
    if (a == b) return "";
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
    return "sizes " + std::to_string(a.size()) + "/" + std::to_string(b.size()) + ", first difference at word " +
           std::to_string(i);
}

class ClusteringTest : public ::testing::Test {
protected:
    void SetUp() override { kelbrac_test::quietHdf5(); }
    std::string file(const std::string& name) const { return dir.file(name); }
    TempDir dir;
};

TEST_F(ClusteringTest, WrittenClustersAreConsistent) {
    const std::vector<Mol> mols = makeFamilies(101, "f", 60, 15, 20, 40, 3, true);
    struct Case {
        const char* mode;
        float t;
    };
    const Case cases[] = {{"memory", 0.3f}, {"memory", 0.7f}, {"memory", 1.0f}, {"disk", 0.3f}, {"disk", 0.7f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("mode=") + c.mode + " t=" + std::to_string(c.t));
        const std::string path = file(std::string("consistent_") + c.mode + std::to_string(c.t) + ".h5");
        buildClustered(path, mols, c.t, c.mode, false);
        std::map<int, size_t> perBin;
        checkClusters(readFile(path), mols, c.t, perBin);
        size_t total = 0;
        for (const auto& kv : perBin) total += kv.second;
        // Families make real clusters: fewer clusters than molecules, more than families.
        if (c.t < 0.9f) {
            EXPECT_LT(total, mols.size());
        }
        EXPECT_GT(total, 0u);
    }
}

TEST_F(ClusteringTest, ExtremeThresholds) {
    const std::vector<Mol> mols = makeFamilies(202, "e", 40, 10, 10, 30, 4, true);
    std::map<int, size_t> perBin;
    std::map<int, std::set<std::string>> distinctPerBin;
    for (const Mol& mol : mols) {
        ++perBin[static_cast<int>(mol.bits.popcount)];
        distinctPerBin[static_cast<int>(mol.bits.popcount)].insert(mol.bits.str);
    }
    size_t distinct = 0;
    for (const auto& [p, fps] : distinctPerBin) distinct += fps.size();
    ASSERT_LT(distinct, mols.size()) << "the set needs identical fingerprints";
    for (const char* mode : {"memory", "disk"}) {
        // 0 and below: everything joins the first cluster; above 1: nothing ever joins;
        // 1: only identical fingerprints share a cluster.
        for (float t : {0.0f, -1.0f, 2.0f, 1.0f}) {
            SCOPED_TRACE(std::string("mode=") + mode + " t=" + std::to_string(t));
            const std::string path = file(std::string("extreme_") + mode + std::to_string(t) + ".h5");
            buildClustered(path, mols, t, mode, false);
            std::map<int, size_t> clusters;
            checkClusters(readFile(path), mols, t, clusters);
            for (const auto& [p, count] : perBin) {
                const size_t expected = t <= 0.0f ? 1u : t > 1.0f ? count : distinctPerBin.at(p).size();
                EXPECT_EQ(clusters.at(p), expected) << "p=" << p;
            }
        }
    }
}

// A bin of about 1500 fingerprints in families of various sizes: the clusters are reordered
// by size after the first batch of 1000 and the second batch joins them afterwards.
TEST_F(ClusteringTest, MemoryAndDiskModesWriteTheSameDatasets) {
    std::vector<Mol> mols = makeFamilies(303, "b", 100, 29, 32, 32, 4, false);
    const std::vector<Mol> others = makeFamilies(304, "o", 30, 8, 15, 45, 3, true);
    mols.insert(mols.end(), others.begin(), others.end());
    size_t bigBin = 0;
    for (const Mol& mol : mols) bigBin += mol.bits.popcount == 32;
    ASSERT_GT(bigBin, 1000u);

    for (float t : {0.5f, 0.75f}) {
        SCOPED_TRACE("t=" + std::to_string(t));
        const std::string memPath = file("mem" + std::to_string(t) + ".h5");
        const std::string diskPath = file("disk" + std::to_string(t) + ".h5");
        buildClustered(memPath, mols, t, "memory", false);
        buildClustered(diskPath, mols, t, "disk", false);
        const DiskFile mem = readFile(memPath), disk = readFile(diskPath);
        std::map<int, size_t> perBin, diskPerBin;
        checkClusters(mem, mols, t, perBin);
        checkClusters(disk, mols, t, diskPerBin);
        EXPECT_GT(perBin.at(32), 50u);
        EXPECT_LT(perBin.at(32), bigBin);
        ASSERT_EQ(mem.popCounts, disk.popCounts);
        for (int p : mem.popCounts) {
            EXPECT_EQ(difference(mem.bins.at(p).reps, disk.bins.at(p).reps), "") << "clusterFP p=" << p;
            EXPECT_EQ(difference(mem.bins.at(p).members, disk.bins.at(p).members), "") << "fpArrayInCluster p=" << p;
            EXPECT_EQ(mem.bins.at(p).ids, disk.bins.at(p).ids) << "p=" << p;
        }
    }
}

// 1200 fingerprints of popcount 40 that stay apart at t = 0.9 (pairs a_i, b_i with 3 bits
// moved score 37/43), placed so that a_i and b_i sit 600 clusters apart, followed by bridges
// x_i that score 39/41 against a_i and 38/42 against b_i: each bridge matches two clusters in
// different thread blocks while the bin holds more than 1000 clusters. The parallel search
// must pick the same (earlier) cluster as the sequential first fit.
TEST_F(ClusteringTest, ParallelSearchMatchesSequential) {
    constexpr int kPairs = 600, kBridges = 300;
    BitGen gen(404);
    auto& rng = gen.engine();
    std::vector<Mol> a, b, x;
    for (int i = 0; i < kPairs; ++i) {
        const Bits base = gen.withPopcount(kFpBits, 40);
        std::vector<size_t> on, off;
        for (size_t k = 0; k < base.str.size(); ++k) (base.str[k] == '1' ? on : off).push_back(k);
        std::shuffle(on.begin(), on.end(), rng);
        std::shuffle(off.begin(), off.end(), rng);
        Bits moved = base, bridge = base;
        for (int j = 0; j < 3; ++j) {
            moved.str[on[j]] = '0';
            moved.str[off[j]] = '1';
        }
        bridge.str[on[0]] = '0';
        bridge.str[off[0]] = '1';
        a.push_back({"a" + std::to_string(i), base});
        b.push_back({"b" + std::to_string(i), moved});
        x.push_back({"x" + std::to_string(i), bridge});
    }
    const auto common = [](const Bits& p, const Bits& q) {
        size_t c = 0;
        for (size_t k = 0; k < p.str.size(); ++k) c += p.str[k] == '1' && q.str[k] == '1';
        return c;
    };
    for (int i = 0; i < kPairs; i += 97) {
        ASSERT_EQ(common(a[i].bits, b[i].bits), 37u) << "pair " << i;
        ASSERT_EQ(common(x[i].bits, a[i].bits), 39u) << "pair " << i;
        ASSERT_EQ(common(x[i].bits, b[i].bits), 38u) << "pair " << i;
    }
    std::vector<Mol> mols;
    for (int i = 0; i < kPairs; ++i) mols.push_back(i % 2 ? b[i] : a[i]);
    for (int i = 0; i < kPairs; ++i) mols.push_back(i % 2 ? a[i] : b[i]);
    for (int i = 0; i < kBridges; ++i) mols.push_back(x[static_cast<size_t>(i) * kPairs / kBridges]);

    const int savedThreads = omp_get_max_threads();
    omp_set_num_threads(4);  // several blocks even on a small machine
    // Start the thread team for every search of a bin above 1000 clusters, whatever its size.
    const size_t savedPrefix = InnerClusteringAgent::parallelPrefix;
    const size_t savedMinRest = InnerClusteringAgent::parallelMinRest;
    InnerClusteringAgent::parallelPrefix = 0;
    InnerClusteringAgent::parallelMinRest = 0;
    const float t = 0.9f;
    const std::string seqPath = file("seq.h5"), parPath = file("par.h5"), parDiskPath = file("par_disk.h5");
    buildClustered(seqPath, mols, t, "memory", false);
    buildClustered(parPath, mols, t, "memory", true);
    buildClustered(parDiskPath, mols, t, "disk", true);
    omp_set_num_threads(savedThreads);
    InnerClusteringAgent::parallelPrefix = savedPrefix;
    InnerClusteringAgent::parallelMinRest = savedMinRest;

    const DiskFile seq = readFile(seqPath);
    ASSERT_EQ(seq.popCounts, std::vector<int>({40}));
    std::map<int, size_t> perBin;
    checkClusters(seq, mols, t, perBin);
    ASSERT_EQ(perBin.at(40), static_cast<size_t>(2 * kPairs));
    // Every bridge shares a cluster with its a_i or b_i.
    const DiskBin& bin = seq.bins.at(40);
    size_t pairsFormed = 0;
    uint64_t start = 0;
    for (size_t i = 0; i < bin.ids.size(); ++i) {
        const uint64_t end = bin.reps[i * seq.n];
        if (end - start == 2 * seq.n) {
            const std::string first = utils::getMolIdFromCompactFPArray(bin.members.data() + start, kMaxIdChars);
            const std::string second = utils::getMolIdFromCompactFPArray(bin.members.data() + start + seq.n, kMaxIdChars);
            EXPECT_EQ(second[0], 'x') << "cluster " << i;
            EXPECT_TRUE(first[0] == 'a' || first[0] == 'b') << "cluster " << i;
            EXPECT_EQ(first.substr(1), second.substr(1)) << "cluster " << i;
            ++pairsFormed;
        } else {
            EXPECT_EQ(end - start, seq.n) << "cluster " << i;
        }
        start = end;
    }
    EXPECT_EQ(pairsFormed, static_cast<size_t>(kBridges));

    for (const std::string& path : {parPath, parDiskPath}) {
        const DiskFile par = readFile(path);
        ASSERT_EQ(par.popCounts, seq.popCounts) << path;
        EXPECT_EQ(difference(par.bins.at(40).reps, bin.reps), "") << "clusterFP of " << path;
        EXPECT_EQ(difference(par.bins.at(40).members, bin.members), "") << "fpArrayInCluster of " << path;
        EXPECT_EQ(par.bins.at(40).ids, bin.ids) << path;
    }
}

// Slots whose fingerprint and popcount words are zero (left behind when a molecule moves to
// another bin) are counted in the bin's line but never clustered. A bin made only of such
// slots gets a "clusters" group without clusters.
TEST_F(ClusteringTest, VacatedSlotsAreSkipped) {
    const std::vector<Mol> mols = makeFamilies(505, "v", 50, 12, 20, 30, 3, true);
    std::map<int, std::vector<std::string>> idsPerBin;
    for (const Mol& mol : mols) idsPerBin[static_cast<int>(mol.bits.popcount)].push_back(mol.id);
    // The largest bin loses three molecules; a bin of its own loses all of them.
    int bigBin = idsPerBin.begin()->first, smallBin = idsPerBin.begin()->first;
    for (const auto& [p, ids] : idsPerBin) {
        if (ids.size() > idsPerBin[bigBin].size()) bigBin = p;
        if (ids.size() < idsPerBin[smallBin].size()) smallBin = p;
    }
    ASSERT_NE(bigBin, smallBin);
    ASSERT_GE(idsPerBin[bigBin].size(), 5u);

    for (const char* mode : {"memory", "disk"}) {
        SCOPED_TRACE(std::string("mode=") + mode);
        std::set<std::string> vacated;
        const auto vacate = [&](const std::string& dbPath) {
            H5::H5File h5(dbPath, H5F_ACC_RDWR);
            H5::Group root = h5.openGroup("/");
            auto bins = utils::createOrOpenGroup(&root, "popCountBins");
            const utils::CFPLayout layout = utils::CFPLayout::fromSizes(kMaxIdChars, kFpBits);
            for (int p : {bigBin, smallBin}) {
                auto bin = utils::createOrOpenGroup(bins.get(), "popCountBin_" + std::to_string(p));
                const uint64_t n = static_cast<uint64_t>(layout.CFPSize), m = static_cast<uint64_t>(layout.molIdOffset);
                const uint64_t count = utils::sizeOfFingerPrintDatasetInH5(bin.get(), "cfpData") / n;
                for (uint64_t s = 0; s < count; ++s) {
                    // First, middle and last slot of the big bin; every slot of the small one.
                    if (p == bigBin && s != 0 && s != count / 2 && s != count - 1) continue;
                    Words cfp(n);
                    utils::getFingerprintFromIndex(bin.get(), "cfpData", s * n, n, cfp.data());
                    vacated.insert(utils::getMolIdFromCompactFPArray(cfp.data(), kMaxIdChars));
                    std::fill(cfp.begin() + static_cast<long>(m), cfp.end(), 0ull);
                    utils::updateFingerprintAtIndex(bin.get(), "cfpData", s * n, n, cfp.data());
                }
            }
        };
        const std::string path = file(std::string("vacated_") + mode + ".h5");
        const std::string out = buildClustered(path, mols, 0.5f, mode, false, vacate);
        ASSERT_EQ(vacated.size(), 3 + idsPerBin[smallBin].size());

        const DiskFile d = readFile(path);
        std::map<int, size_t> clusters;
        checkClusters(d, mols, 0.5f, clusters, vacated);
        EXPECT_EQ(clusters.at(smallBin), 0u);
        const DiskBin& empty = d.bins.at(smallBin);
        EXPECT_TRUE(empty.hasClustersGroup);
        EXPECT_FALSE(empty.hasClusterFP);
        // Disk mode leaves an empty member dataset, memory mode none.
        EXPECT_EQ(empty.hasMembers, std::string(mode) == "disk");
        EXPECT_TRUE(empty.members.empty());

        for (int p : {bigBin, smallBin}) {
            const std::string line = "PopCount: " + std::to_string(p) + "; No. of FPs: " +
                                     std::to_string(idsPerBin[p].size()) +
                                     "; No. of clusters: " + std::to_string(clusters.at(p)) + "\n";
            EXPECT_NE(out.find(line), std::string::npos) << "missing line: " << line << "output:\n" << out;
        }
    }
}

}  // namespace
