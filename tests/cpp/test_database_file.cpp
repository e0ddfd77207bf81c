// The read side of a database file: it opens files read-only (a writer may work beside it, the
// bytes stay as they were), refuses damaged files with the messages the store gives, answers
// lookups by id, and its per-bin statistics agree with what was stored.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "store/database_file.hpp"
#include "store/fingerprint_store.hpp"
#include "test_support.hpp"
#include "utils/db_names.hpp"
#include "utils/h5_groups.hpp"

using kelbrac_test::Bits;
using kelbrac_test::BitGen;
using kelbrac_test::TempDir;

namespace {

constexpr int kFpBits = 256;

struct Mol {
    std::string id;
    Bits bits;
    std::string smiles;
};

// The tuple order is id, bit text, SMILES. The strings are copied, so the result does not depend
// on mols afterwards.
std::vector<FingerprintTuple> tuples(const std::vector<Mol>& mols) {
    std::vector<FingerprintTuple> out;
    for (const Mol& m : mols) out.emplace_back(m.id, m.bits.str, m.smiles);
    return out;
}

// Fixes the settings that the tests read back later: 256 bits, parameters "{}", the info text and
// the threshold 0.6. Called as a statement of its own, it yields a temporary store that is
// destroyed at the end of that statement.
FingerprintStore writer(const std::string& path, OpenMode mode) {
    return FingerprintStore(path, 15, mode, kFpBits, "{}", "database file test", 0.6f, ClusterMode::Memory, false);
}

// A database whose first molecules are clustered and whose last ones were appended after the
// clustering (so some bins hold molecules no cluster has yet).
std::vector<Mol> buildDatabase(const std::string& path, size_t clustered, size_t appended) {
    BitGen gen(7);
    std::vector<Mol> mols;
    for (size_t i = 0; i < clustered + appended; ++i) {
        // Popcounts cycle through 20 to 25, which spreads the molecules over six bins, with m0, m6
        // and m12 all in bin 20. The SMILES repeats the index, so a lookup that returns the wrong
        // molecule is noticed.
        mols.push_back({"m" + std::to_string(i), gen.withPopcount(kFpBits, 20 + i % 6), "C" + std::to_string(i)});
    }
    // Keeps the store's console output out of the test log. Each capture must be ended before the
    // next one starts, as googletest allows one at a time.
    testing::internal::CaptureStdout();
    {
        // The inner block destroys the store before the function returns, so a test can open or
        // damage the file afterwards.
        FingerprintStore store = writer(path, OpenMode::Write);
        store.AppendFingerprints(tuples({mols.begin(), mols.begin() + static_cast<long>(clustered)}));
        // Clustering has to run between the two appends. Run after the second one, it would leave
        // no unclustered molecules for the statistics test.
        store.performInnerClusteringAndWrite();
        if (appended > 0) store.AppendFingerprints(tuples({mols.begin() + static_cast<long>(clustered), mols.end()}));
    }
    testing::internal::GetCapturedStdout();
    return mols;
}

std::string contents(const std::string& path) {
    // Binary mode keeps the bytes as they are on platforms that translate line ends, which an
    // exact comparison needs.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Changes a closed database with the HDF5 library directly.
void damage(const std::string& path, const std::function<void(H5::Group&)>& change) {
    // Opens the existing file for change without truncating it. The root group is declared after
    // the file and so is released before it.
    H5::H5File file(path, H5F_ACC_RDWR);
    H5::Group root = file.openGroup("/");
    change(root);
}

}  // namespace

// Googletest builds a new fixture for each test, so every test has its own directory and starts
// without a database.
class DatabaseFileTest : public testing::Test {
protected:
    void SetUp() override { kelbrac_test::quietHdf5(); }
    TempDir dir;
    // The initialiser uses dir, so path has to stay declared after it.
    std::string path = dir.file("db.h5");
};

TEST_F(DatabaseFileTest, OpensReadOnlyBesideAWriterAndLeavesTheBytesAsTheyWere) {
    const std::vector<Mol> mols = buildDatabase(path, 40, 10);
    // Taken after the builder's store is gone and compared once the reader is closed too, so the
    // check covers opening, loading, statistics, a lookup and a writer that opens the file but
    // adds nothing.
    const std::string before = contents(path);
    {
        DatabaseFile file(path);
        EXPECT_EQ(file.getNumberOfMolecules(), mols.size());
        EXPECT_EQ(file.getFPBitsSize(), kFpBits);
        EXPECT_EQ(file.getInfo(), "database file test");
        EXPECT_EQ(file.getFingerprintParameters(), "{}");
        EXPECT_FLOAT_EQ(file.getInnerClusteringThreshold(), 0.6f);
        EXPECT_TRUE(file.magicNumberExists());
        file.loadDataInMemory(false);
        file.binStatistics();
        EXPECT_EQ(file.getSmilesFromID("m3"), "C3");
        // A reader holds no writer's claim: a writer opens the file meanwhile.
        EXPECT_NO_THROW(writer(path, OpenMode::Append));
    }
    EXPECT_EQ(contents(path), before);
}

TEST_F(DatabaseFileTest, HeldForCopyingItKeepsWritersOut) {
    buildDatabase(path, 10, 0);
    // In Append mode the reading class takes the claim that a plain open does not, and keeps it
    // until close().
    DatabaseFile held(path, OpenMode::Append);
    EXPECT_THROW(writer(path, OpenMode::Append), std::runtime_error);
    held.close();
    // Succeeding after close() shows that the hold caused the earlier refusal, not the file
    // itself.
    EXPECT_NO_THROW(writer(path, OpenMode::Append));
}

TEST_F(DatabaseFileTest, CreatingIsLeftToTheWriter) {
    EXPECT_THROW(DatabaseFile(path, OpenMode::Write), std::invalid_argument);
}

// The 20 clustered and the 5 appended molecules must be found alike. An unknown id gives an empty
// SMILES, but asking for its fingerprint throws, so callers have to handle the two differently.
TEST_F(DatabaseFileTest, LooksMoleculesUpById) {
    const std::vector<Mol> mols = buildDatabase(path, 20, 5);
    DatabaseFile file(path);
    for (const Mol& m : mols) {
        EXPECT_EQ(file.getSmilesFromID(m.id), m.smiles);
        EXPECT_EQ(file.getFingerprintBitsFromID(m.id), m.bits.str);
    }
    EXPECT_EQ(file.getSmilesFromID("unknown"), "");
    EXPECT_THROW(file.getFingerprintBitsFromID("unknown"), std::invalid_argument);
}

TEST_F(DatabaseFileTest, StatisticsCountWhatWasStoredAndWhatTheClustersHold) {
    const size_t clustered = 60, appended = 25;
    std::vector<Mol> mols = buildDatabase(path, clustered, appended);
    // Updating a clustered molecule to another popcount vacates its slot.
    BitGen gen(11);
    // The expected data is changed along with the file. The molecule m0 leaves bin 20 for bin 40,
    // which did not exist before.
    mols[0].bits = gen.withPopcount(kFpBits, 40);
    testing::internal::CaptureStdout();
    writer(path, OpenMode::Append).updateFingerprints(tuples({mols[0]}));
    testing::internal::GetCapturedStdout();

    std::map<int, uint64_t> stored;
    // Of the 85 molecules, bin 20 got 15 and the other five 14 each. After the update, bins 20 to
    // 25 hold 14 each and bin 40 holds 1, so there are seven bins.
    for (const Mol& m : mols) ++stored[static_cast<int>(m.bits.popcount)];
    DatabaseFile file(path);
    file.loadDataInMemory(false);
    // A reference into the data held by file, so loadDataInMemory has to come first and file must
    // outlive its use.
    const std::vector<LoadedBin>& loaded = file.getLoadedClusters().getBins();
    const std::vector<BinStatistics> bins = file.binStatistics();
    ASSERT_EQ(bins.size(), stored.size());
    // Both sizes must agree before the loop, which walks the two lists with one index and also
    // expects them in the same popcount order.
    ASSERT_EQ(bins.size(), loaded.size());
    std::map<int, uint64_t> unclustered;
    for (size_t i = 0; i < bins.size(); ++i) {
        const BinStatistics& b = bins[i];
        EXPECT_EQ(b.molecules, stored.at(b.popCount)) << "bin " << b.popCount;
        EXPECT_EQ(b.popCount, loaded[i].popCount);
        EXPECT_EQ(b.clusters, loaded[i].numClusters) << "bin " << b.popCount;
        EXPECT_EQ(b.clustered, loaded[i].numFPs) << "bin " << b.popCount;
        // Fully clustered bins get no entry, as unclusteredMolecules() is compared as a whole map.
        // The test before the unsigned subtraction also keeps it from wrapping.
        if (b.molecules > b.clustered) unclustered[b.popCount] = b.molecules - b.clustered;
    }
    // Without this check, two empty maps would compare equal and the last comparison would prove
    // nothing.
    EXPECT_FALSE(unclustered.empty());
    EXPECT_EQ(file.unclusteredMolecules(), unclustered);
}

TEST_F(DatabaseFileTest, FollowsAWritersCommit) {
    buildDatabase(path, 10, 0);
    DatabaseFile file(path);
    // Shows that a fresh read is possible before the commit, so that the null pointer further down
    // can be put down to the writer.
    EXPECT_NE(file.beginFreshRead(), nullptr);
    testing::internal::CaptureStdout();
    writer(path, OpenMode::Append).AppendFingerprints({{"late", std::string(kFpBits, '1'), "CC"}});
    testing::internal::GetCapturedStdout();
    // After another handle's commit the reader reports its view as stale and does not refresh by
    // itself. refreshIfStale() has to be called before a fresh read succeeds again and the
    // eleventh molecule is seen.
    EXPECT_EQ(file.beginFreshRead(), nullptr);
    file.refreshIfStale();
    EXPECT_NE(file.beginFreshRead(), nullptr);
    EXPECT_EQ(file.getNumberOfMolecules(), 11u);
    EXPECT_EQ(file.getSmilesFromID("late"), "CC");
}

struct DamageCase {
    // Becomes the last part of the test's name through the lambda at the end of the table, so it
    // must be unique and made of characters googletest accepts in names.
    const char* name;
    std::function<void(H5::Group&)> change;
    const char* message;  // part of the error
    bool whenLoading;     // refused by loadDataInMemory rather than by the open
};

class DamagedFileTest : public DatabaseFileTest, public testing::WithParamInterface<DamageCase> {};

TEST_P(DamagedFileTest, IsRefusedWithTheStoresMessage) {
    buildDatabase(path, 30, 0);
    // The database is complete and closed by now, so the one change made here is all that sets it
    // apart from a valid file.
    damage(path, GetParam().change);
    try {
        DatabaseFile file(path);
        // For damage that the open itself must detect, getting this far is a failure. Googletest's
        // fatal checks return from the function by default and do not throw, so the catch below
        // does not swallow them.
        ASSERT_TRUE(GetParam().whenLoading) << "opened a damaged file";
        file.loadDataInMemory(false);
        FAIL() << "loaded a damaged file";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, DamagedFileTest,
    testing::Values(
        DamageCase{"OtherMagicText",
                   [](H5::Group& root) { utils::set_string_attribute(&root, names::kMagicNumber, "another library"); },
                   "is not created by kelbrac!", false},
        DamageCase{"LayoutDisagrees",
                   [](H5::Group& root) {
                       // For 15 characters and 256 bits the size is 2 + 4 + 1 = 7 words, so 9
                       // contradicts the other root attributes.
                       utils::set_scaler_attribute<int>(&root, "CFPSize", H5::PredType::NATIVE_INT, 9);
                   },
                   "Inconsistent root attributes", false},
        DamageCase{"SoftLink",
                   [](H5::Group& root) { root.link(H5L_TYPE_SOFT, "/popCountBins", "elsewhere"); },
                   "is a soft link", false},
        DamageCase{"BinGroupMissing",
                   [](H5::Group& root) {
                       // Bin 20 exists because the builder's popcounts start there. The root
                       // attributes stay consistent, so the open succeeds and the gap is met only
                       // when the bins are loaded.
                       H5::Group bins = root.openGroup(names::kPopCountBins);
                       bins.unlink(names::binGroup(20));
                   },
                   "The following path in h5 file does not exist: popCountBin_20", true}),
    [](const testing::TestParamInfo<DamageCase>& info) { return std::string(info.param.name); });
