// "MoleculeDataTable" rows and the molecule-id -> row index map with its stored copy
// "MolIdIndexTable".
#include <H5Cpp.h>
#include <gtest/gtest.h>
#include <hdf5_hl.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "store/id_index.hpp"
#include "store/mol_data_table.hpp"
#include "test_support.hpp"
#include "utils/h5_groups.hpp"

namespace {

using kelbrac_test::TempDir;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// Checks a molecule table kept in an HDF5 file and the index that leads from an id to its row. The
// fixture opens one file again and again in modes "w", "a" and "r", so a test writes rows, closes,
// and sees what a new table object finds there. Rows are built zeroed, passed to append as text
// views, read back and compared byte by byte. The id map can be built, loaded from its stored copy
// or extended by an append, and captured stdout tells a build from a load. A last test runs
// IdIndex alone against a standard map.
const char kBuilding[] = " Building map for molecule Id to index in molecule data table...";
// IdMapIsStoredAndReloaded compares the whole captured stdout with these two texts, so a change in
// wording or in the leading space must be made here and in the table code together.
const char kFinished[] = " ... finished building map.";

// Zeroes the whole struct first, which ends both text fields with zeros and clears the padding
// that sameRow also compares. The copies are not bounded here: an id may have at most 63 bytes and
// a SMILES at most 1023 if a terminator is to remain.
TMolData makeRow(const std::string& id, int32_t popcount, uint64_t fpIndex, const std::string& smiles) {
    TMolData r;
    std::memset(&r, 0, sizeof(r));
    std::memcpy(r.ID, id.data(), id.size());
    r.popcount = popcount;
    r.fpIndex = fpIndex;
    std::memcpy(r.SMILES, smiles.data(), smiles.size());
    return r;
}

// Rows "<prefix><i>" with values derived from i.
std::vector<TMolData> makeRows(const std::string& prefix, int from, int count) {
    std::vector<TMolData> rows;
    for (int i = from; i < from + count; ++i) {
        // For prefix "m" and i = 8 this gives id "m8", popcount 18, fpIndex 152 and SMILES "CON",
        // since 8 % 7 = 1 puts one O between C and N.
        rows.push_back(makeRow(prefix + std::to_string(i), 10 + i, 19ull * static_cast<uint64_t>(i),
                               "C" + std::string(static_cast<size_t>(i % 7), 'O') + "N"));
    }
    return rows;
}

// The rows as an append takes them: views of their text fields.
std::vector<NewRow> asNewRows(const std::vector<TMolData>& rows) {
    // The views point into the caller's rows, so those rows must outlive the result and must not
    // be moved while it is in use. strnlen stops at the field size, so a field filled to its last
    // byte is still read within bounds.
    std::vector<NewRow> out;
    for (const TMolData& r : rows) {
        out.push_back({std::string_view(r.ID, strnlen(r.ID, sizeof(r.ID))),
                       std::string_view(r.SMILES, strnlen(r.SMILES, sizeof(r.SMILES))), r.popcount, r.fpIndex});
    }
    return out;
}

// Compares raw bytes, padding included, so both rows must come from zeroed memory. Bytes after a
// terminator count as well: leftovers of a longer text would make two rows differ.
bool sameRow(const TMolData& a, const TMolData& b) { return std::memcmp(&a, &b, sizeof(TMolData)) == 0; }

// Each test gets its own directory and path, and at most one open table at a time. A test moves
// between modes by calling open again, which drops the map held in memory and leaves only what the
// file stores.
class MolDataTableTest : public ::testing::Test {
protected:
    void SetUp() override { kelbrac_test::quietHdf5(); }
    // Runs even when an ASSERT left the test body early, so the HDF5 objects are released before
    // the members are destroyed.
    void TearDown() override { close(); }

    // Opens the file the way the store does for each mode ("w" truncates).
    void open(const std::string& mode) {
        // The previous table must be gone before the same path is opened with other flags, above
        // all before "w" truncates it.
        close();
        const unsigned flags = mode == "w" ? H5F_ACC_TRUNC : mode == "a" ? H5F_ACC_RDWR : H5F_ACC_RDONLY;
        file = std::make_unique<H5::H5File>(path, flags);
        root = std::make_unique<H5::Group>(file->openGroup("/"));
        // The second argument tells the table whether its dataset is already in the file, the
        // third whether it may write. For "w" that is false and true, for "r" on a filled file
        // true and false.
        table = std::make_unique<MolDataTable>(root.get(), utils::linkExists(root.get(), MolDataTable::table_name),
                                               mode != "r");
    }
    void close() {
        // The order matters: the table was given a bare pointer to the group, and HDF5 by default
        // keeps a file open while objects in it are open. Calling this twice is harmless because
        // the pointers are then null.
        table.reset();
        root.reset();
        if (file) file->close();
        file.reset();
    }
    // A file in mode "w" holding rows, closed again.
    void createWith(const std::vector<TMolData>& rows) {
        open("w");
        // A failed ASSERT leaves only this helper, not the test that called it, and skips the
        // close below.
        ASSERT_TRUE(table->append(asNewRows(rows)));
        close();
    }
    bool hasIndexTable() const { return utils::linkExists(root.get(), MolDataTable::mol_id_index_table_name); }
    // (fields, records) of a table, or (-1, -1) when it cannot be read.
    std::pair<long, long> tableInfo(const char* name) const {
        hsize_t nf = 0, nr = 0;
        // The library reports a missing or unreadable table by a negative result, which becomes
        // (-1, -1) and so cannot equal a real count.
        if (H5TBget_table_info(root->getId(), name, &nf, &nr) < 0) return {-1, -1};
        return {static_cast<long>(nf), static_cast<long>(nr)};
    }
    // Row index of id, or -1; fails the test if the lookup printed a map build when it must not.
    long indexOf(const std::string& id) {
        // A lookup answers with a list that holds one row index or none, also for an id stored in
        // several rows. None becomes -1, which no row can have.
        const auto v = table->getIndexOfMolDataFromID(id);
        EXPECT_LE(v.size(), 1u);
        return v.empty() ? -1 : static_cast<long>(v[0]);
    }
    std::vector<TMolData> readAll() {
        std::vector<uint64_t> idx(table->numRecords());
        // Asks for rows 0, 1, 2 and so on up to the last, so the result is in file order and
        // stored[i] is row i.
        for (size_t i = 0; i < idx.size(); ++i) idx[i] = i;
        std::vector<TMolData> rows(idx.size());
        table->readRowsAt(idx, rows.data());
        return rows;
    }

    // Must stay declared before path, whose initialiser calls it; members are initialised in the
    // order of their declaration.
    TempDir dir;
    const std::string path = dir.file("table.h5");
    std::unique_ptr<H5::H5File> file;
    std::unique_ptr<H5::Group> root;
    std::unique_ptr<MolDataTable> table;
};

// The popcount ends at byte 68 and fpIndex starts at 72, so four padding bytes lie between them:
// 64 + 4 + 4 + 8 + 1024 = 1104. Moving a field changes what the other tests expect of stored rows.
TEST(TMolDataTest, Layout) {
    EXPECT_EQ(sizeof(TMolData), 1104u);
    EXPECT_EQ(offsetof(TMolData, ID), 0u);
    EXPECT_EQ(offsetof(TMolData, popcount), 64u);
    EXPECT_EQ(offsetof(TMolData, fpIndex), 72u);
    EXPECT_EQ(offsetof(TMolData, SMILES), 80u);
    EXPECT_STREQ(MolDataTable::table_name, "MoleculeDataTable");
    EXPECT_STREQ(MolDataTable::mol_id_index_table_name, "MolIdIndexTable");
}

TEST_F(MolDataTableTest, StoredRowFormat) {
    open("w");
    EXPECT_EQ(table->numRecords(), 0u);
    // Opening in "w" creates no dataset; the first append does, with 4 fields and here 5 records.
    EXPECT_FALSE(utils::linkExists(root.get(), "MoleculeDataTable"));
    const auto rows = makeRows("m", 0, 5);
    ASSERT_TRUE(table->append(asNewRows(rows)));
    EXPECT_EQ(tableInfo("MoleculeDataTable"), std::make_pair(4L, 5L));

    char names[4][64];
    // The library copies each field name into a buffer of the caller, so every pointer needs its
    // own array with room for the name.
    char* namePtrs[4] = {names[0], names[1], names[2], names[3]};
    size_t sizes[4], offsets[4], typeSize = 0;
    ASSERT_GE(H5TBget_field_info(root->getId(), "MoleculeDataTable", namePtrs, sizes, offsets, &typeSize), 0);
    const char* expectedNames[4] = {"ID", "popcount", "fpIndex", "SMILES"};
    const size_t expectedSizes[4] = {64, 4, 8, 1024}, expectedOffsets[4] = {0, 64, 72, 80};
    for (int f = 0; f < 4; ++f) {
        EXPECT_STREQ(names[f], expectedNames[f]) << "field " << f;
        EXPECT_EQ(sizes[f], expectedSizes[f]) << "field " << f;
        EXPECT_EQ(offsets[f], expectedOffsets[f]) << "field " << f;
    }
    EXPECT_EQ(typeSize, 1104u);
    hsize_t chunk[1] = {0};
    root->openDataSet("MoleculeDataTable").getCreatePlist().getChunk(1, chunk);
    EXPECT_EQ(chunk[0], MolDataTable::kNewTableChunkRows);
}

TEST_F(MolDataTableTest, AppendsAtTheEndAndReopens) {
    // The second batch continues the numbering at m5, so after both appends the number in an id
    // equals its row index, 0 to 7.
    const auto first = makeRows("m", 0, 5), second = makeRows("m", 5, 3);
    open("w");
    ASSERT_TRUE(table->append(asNewRows(first)));
    ASSERT_TRUE(table->append(asNewRows(second)));
    EXPECT_EQ(table->numRecords(), 8u);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(indexOf("m" + std::to_string(i)), i) << "id m" << i;

    auto all = first;
    all.insert(all.end(), second.begin(), second.end());
    for (const std::string mode : {"r", "a"}) {
        open(mode);
        EXPECT_EQ(table->numRecords(), 8u) << "mode " << mode;
        const auto stored = readAll();
        for (size_t i = 0; i < all.size(); ++i) EXPECT_TRUE(sameRow(stored[i], all[i])) << "mode " << mode << " row " << i;
        TMolData out;
        // sameRow also looks at the padding, so the target is cleared before the table fills it.
        // Row m6 comes from the second append.
        std::memset(&out, 0, sizeof(out));
        table->getMolDataFromId("m6", &out);
        EXPECT_TRUE(sameRow(out, all[6])) << "mode " << mode;
    }
}

TEST_F(MolDataTableTest, LongestIdAndSmilesAreKeptWhole) {
    const std::string id63(63, 'x');
    // The three ids share their first 62 characters: one ends there, the others add x or y.
    // Dropping or ignoring the 63rd character would make them collide and return a wrong row.
    const std::string id62 = id63.substr(0, 62);
    const std::string smiles(1023, 'c');
    createWith({makeRow(id62, 1, 0, "C"), makeRow(id63, 2, 19, smiles), makeRow(id63.substr(0, 62) + "y", 3, 38, "N")});
    for (const std::string mode : {"a", "r"}) {  // built and stored in "a", loaded in "r"
        open(mode);
        EXPECT_EQ(indexOf(id63), 1) << "mode " << mode;
        EXPECT_EQ(indexOf(id62), 0) << "mode " << mode;
        EXPECT_EQ(indexOf(id62 + "y"), 2) << "mode " << mode;
        TMolData out;
        std::memset(&out, 0, sizeof(out));
        table->getMolDataFromId(id63, &out);
        // Reading the field as a C string works only because byte 64 of the field is still the
        // terminator after 63 characters.
        EXPECT_EQ(std::string(out.ID), id63);
        EXPECT_EQ(std::string(out.SMILES, strnlen(out.SMILES, sizeof(out.SMILES))), smiles);
    }
}

TEST_F(MolDataTableTest, UnknownIdFindsNothing) {
    const auto rows = makeRows("m", 0, 4);
    createWith(rows);
    open("a");
    CaptureStderr();
    const auto idx = table->getIndexOfMolDataFromID("nope");
    const std::string err = GetCapturedStderr();
    EXPECT_TRUE(idx.empty());
    EXPECT_EQ(err, "");  // an unknown id is an answer: callers summarise, nothing per id

    // Near misses of the stored ids m0 to m3: empty, a bare prefix, a trailing space, other case
    // and an extra digit. Ids must match in full, byte by byte.
    for (const std::string unknown : {"nope", "", "m", "m0 ", "M0", "m00"}) {
        TMolData out;
        std::memset(&out, 0, sizeof(out));
        CaptureStderr();
        table->getMolDataFromId(unknown, &out);
        const TMolData replacement = makeRow(unknown, 99, 99, "X");
        // Replacing an id that is not there must neither add a row nor touch one; the count and
        // the comparison after the loop check both.
        table->replaceMolDataForId(unknown, &replacement);
        GetCapturedStderr();
        // The target was zeroed before the call, so still being all zero shows that a failed
        // lookup writes nothing into it.
        EXPECT_TRUE(sameRow(out, TMolData{})) << "id '" << unknown << "'";
    }
    EXPECT_EQ(table->numRecords(), 4u);
    const auto stored = readAll();
    for (size_t i = 0; i < rows.size(); ++i) EXPECT_TRUE(sameRow(stored[i], rows[i])) << "row " << i;
}

TEST_F(MolDataTableTest, ReplaceKeepsCountAndIndex) {
    const auto rows = makeRows("m", 0, 6);
    createWith(rows);
    open("a");
    ASSERT_EQ(indexOf("m2"), 2);  // builds the map and stores it
    ASSERT_TRUE(hasIndexTable());

    const TMolData replacement = makeRow("m2", 77, 190, "CCO");
    table->replaceMolDataForId("m2", &replacement);
    EXPECT_EQ(table->numRecords(), 6u);
    // Replacing by id drops the stored map, unlike writeRowsAt, which keeps it. The next lookup
    // must still find m2 at row 2.
    EXPECT_FALSE(hasIndexTable());
    EXPECT_EQ(indexOf("m2"), 2);
    const auto stored = readAll();
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_TRUE(sameRow(stored[i], i == 2 ? replacement : rows[i])) << "row " << i;
    }
}

TEST_F(MolDataTableTest, IdMapIsStoredAndReloaded) {
    createWith(makeRows("m", 0, 5));
    open("a");
    EXPECT_TRUE(hasIndexTable());  // the appends stored it
    // The table object open at this point may already know of the stored map, so the file is
    // opened again after the deletion to start from what is really there.
    H5Ldelete(root->getId(), "MolIdIndexTable", H5P_DEFAULT);
    open("a");
    CaptureStdout();
    EXPECT_EQ(indexOf("m3"), 3);
    EXPECT_EQ(GetCapturedStdout(), std::string(kBuilding) + "\n" + kFinished + "\n");
    EXPECT_TRUE(hasIndexTable());
    EXPECT_EQ(tableInfo("MolIdIndexTable"), std::make_pair(2L, 5L));

    // Reloaded from the stored copy: nothing is rebuilt.
    open("r");
    // Silence is the proof here: a map built from the rows would have printed the two lines
    // checked above.
    CaptureStdout();
    for (int i = 0; i < 5; ++i) EXPECT_EQ(indexOf("m" + std::to_string(i)), i);
    EXPECT_EQ(GetCapturedStdout(), "");

    // Rows appended before any lookup grow the stored copies (the id hashes are loaded, not
    // the map): the next lookup loads them.
    open("a");
    const auto more = makeRows("m", 5, 2);
    ASSERT_TRUE(table->append(asNewRows(more)));
    EXPECT_EQ(tableInfo("MolIdIndexTable"), std::make_pair(2L, 7L));
    // The stored map grew from 5 to 7 records although the map was never loaded into memory, so
    // the append worked from the id hashes alone.
    EXPECT_FALSE(table->isMapReady());
    CaptureStdout();
    EXPECT_EQ(indexOf("m6"), 6);
    EXPECT_EQ(GetCapturedStdout(), "");

    // An append after a lookup enters the rows into the map and its stored copy.
    const auto last = makeRows("m", 7, 2);
    ASSERT_TRUE(table->append(asNewRows(last)));
    EXPECT_EQ(tableInfo("MolIdIndexTable"), std::make_pair(2L, 9L));
    EXPECT_EQ(indexOf("m8"), 8);
    open("r");
    CaptureStdout();
    for (int i = 0; i < 9; ++i) EXPECT_EQ(indexOf("m" + std::to_string(i)), i);
    EXPECT_EQ(GetCapturedStdout(), "");

    // A stored map without the id hashes (a file of an earlier version) is not kept up to date
    // by hashes alone: the next append loads the map and stores both copies anew.
    open("a");
    // Leaves the stored map in place and removes only the hashes. The second open makes the table
    // discover that state from the file.
    H5Ldelete(root->getId(), IdHashes::dataset_name, H5P_DEFAULT);
    open("a");
    const auto later = makeRows("m", 9, 2);
    ASSERT_TRUE(table->append(asNewRows(later)));
    EXPECT_EQ(tableInfo("MolIdIndexTable"), std::make_pair(2L, 11L));
    // The hashes are stored for a given row count, and 11 is the 9 rows so far plus the 2 just
    // added.
    EXPECT_TRUE(IdHashes::storedFor(root->getId(), 11));
    open("r");
    CaptureStdout();
    for (int i = 0; i < 11; ++i) EXPECT_EQ(indexOf("m" + std::to_string(i)), i);
    EXPECT_EQ(GetCapturedStdout(), "");

    // Mode "r" never writes the copy.
    open("a");
    H5Ldelete(root->getId(), "MolIdIndexTable", H5P_DEFAULT);
    open("r");
    // Without a stored copy the lookup still succeeds in read mode, from a map built in memory and
    // lost at the close.
    EXPECT_EQ(indexOf("m1"), 1);
    EXPECT_FALSE(hasIndexTable());
}

TEST_F(MolDataTableTest, DuplicateIdsResolveToTheLastRow) {
    // Id A is in rows 0, 2 and 4, so a lookup must give 4, both in write mode and in read mode. B
    // and C keep rows 1 and 3, which shows that repeated ids do not shift the others.
    createWith({makeRow("A", 1, 0, "a0"), makeRow("B", 1, 19, "b"), makeRow("A", 2, 0, "a2"),
                makeRow("C", 3, 0, "c"), makeRow("A", 4, 0, "a4")});
    for (const std::string mode : {"a", "r"}) {
        open(mode);
        EXPECT_EQ(indexOf("A"), 4) << "mode " << mode;
        EXPECT_EQ(indexOf("B"), 1) << "mode " << mode;
        EXPECT_EQ(indexOf("C"), 3) << "mode " << mode;
        TMolData out;
        std::memset(&out, 0, sizeof(out));
        table->getMolDataFromId("A", &out);
        EXPECT_STREQ(out.SMILES, "a4") << "mode " << mode;
    }
}

TEST_F(MolDataTableTest, RowsAtIndicesRoundTrip) {
    const auto rows = makeRows("r", 0, 10);
    createWith(rows);
    open("a");
    ASSERT_EQ(indexOf("r0"), 0);  // stores the id map
    ASSERT_TRUE(hasIndexTable());

    // The indices are out of order on purpose: got[k] must be the row at picks[k], so got[0] is
    // row 6, however the table orders its reads.
    const std::vector<uint64_t> picks = {6, 1, 9, 0};
    std::vector<TMolData> got(picks.size());
    table->readRowsAt(picks, got.data());
    for (size_t k = 0; k < picks.size(); ++k) EXPECT_TRUE(sameRow(got[k], rows[picks[k]])) << "index " << picks[k];

    // Same ids, new contents, written in any order.
    const std::vector<uint64_t> targets = {7, 2};
    const std::vector<TMolData> changed = {makeRow("r7", 500, 7000, "C#N"), makeRow("r2", 200, 2000, "")};
    // changed[0] goes to row 7 and changed[1] to row 2. The caller must keep each row's id,
    // because the stored map is not rewritten here.
    table->writeRowsAt(targets, changed.data());
    EXPECT_TRUE(hasIndexTable());  // the rows keep their ids: the stored map stays right
    EXPECT_EQ(table->numRecords(), 10u);
    auto expected = rows;
    expected[7] = changed[0];
    expected[2] = changed[1];
    const auto stored = readAll();
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_TRUE(sameRow(stored[i], expected[i])) << "row " << i;
    EXPECT_EQ(indexOf("r7"), 7);

    // Nothing happens for no index; an index past the end is refused.
    table->readRowsAt({}, nullptr);
    TMolData one;
    EXPECT_THROW(table->readRowsAt({10}, &one), std::runtime_error);
    // Index 3 is valid and 10 is one past the last row. The check on row 3 below shows that the
    // bad index is noticed before the valid one is written.
    EXPECT_THROW(table->writeRowsAt({3, 10}, changed.data()), std::runtime_error);
    EXPECT_TRUE(sameRow(readAll()[3], rows[3]));
}

TEST_F(MolDataTableTest, ScatteredRowsOfManyChunksAreReadAndRewrittenInPlace) {
    // More chunks of 1000 rows than one round of chunks, a partial last chunk, rows on both
    // sides of chunk edges, several rows in one chunk.
    const int n = 34500;
    const auto rows = makeRows("m", 0, n);
    createWith(rows);
    open("a");
    // With 1000 rows to a chunk, 999 and 1000 lie on two sides of an edge, 17003 and 17004 share a
    // chunk, and 34499 is the last row of the half-filled chunk 34.
    std::vector<uint64_t> picks = {34499, 999, 1000, 0, 1001, 17003, 17004};
    // A step just under the chunk size visits the chunks in turn and sometimes hits one twice, as
    // with 1002 and 1999. It repeats none of the rows listed above, so no row is written twice.
    for (uint64_t i = 5; i < static_cast<uint64_t>(n); i += 997) picks.push_back(i);
    std::vector<TMolData> got(picks.size());
    table->readRowsAt(picks, got.data());
    for (size_t k = 0; k < picks.size(); ++k) EXPECT_TRUE(sameRow(got[k], rows[picks[k]])) << "index " << picks[k];

    auto expected = rows;
    std::vector<TMolData> changed;
    for (uint64_t i : picks) {
        const std::string id = "m" + std::to_string(i);
        // The id stays that of the row, while the SMILES differs from the one makeRows gave it, so
        // a row left unwritten shows up.
        changed.push_back(makeRow(id, static_cast<int32_t>(i % 1000), 7 * i, "c1ccccc1" + std::to_string(i)));
        expected[i] = changed.back();
    }
    table->writeRowsAt(picks, changed.data());
    close();

    // Read back whole through the library's own chunk handling, after a reopen.
    open("r");
    std::vector<TMolData> stored(static_cast<size_t>(n));
    // The library places each field by these offsets and sizes, so they must list the fields in
    // the order of the stored table.
    const size_t offsets[4] = {offsetof(TMolData, ID), offsetof(TMolData, popcount), offsetof(TMolData, fpIndex),
                               offsetof(TMolData, SMILES)};
    const size_t sizes[4] = {sizeof(TMolData::ID), sizeof(TMolData::popcount), sizeof(TMolData::fpIndex),
                             sizeof(TMolData::SMILES)};
    ASSERT_GE(H5TBread_records(root->getId(), MolDataTable::table_name, 0, static_cast<hsize_t>(n), sizeof(TMolData),
                               offsets, sizes, stored.data()),
              0);
    size_t wrong = 0;
    // Counts the differences rather than expecting equality per row, so a broken write gives one
    // failure instead of thousands of messages.
    for (size_t i = 0; i < stored.size(); ++i) wrong += !sameRow(stored[i], expected[i]);
    EXPECT_EQ(wrong, 0u);
}

}  // namespace

// The id map against a standard map, through a long run of entries and changes (ids that
// collide in the table's low bits are frequent at this size, and the table grows meanwhile).
TEST(IdIndexTest, AgreesWithAStandardMap) {
    IdIndex index;
    std::unordered_map<std::string, uint64_t> oracle;
    // The fixed seed repeats the same steps in each run, so a failure can be reproduced.
    std::mt19937_64 rng(7);
    for (int step = 0; step < 200000; ++step) {
        // Draws from 3000 ids, so most steps meet an id entered before; every 997th step uses the
        // empty id, which must work as a key like the others.
        const std::string id = step % 997 == 0 ? std::string() : "m" + std::to_string(rng() % 3000);
        const uint64_t row = rng() % 1000000;
        switch (rng() % 3) {
            case 0: {
                // The argument goes in as the wanted row and comes back as the row the index
                // holds. If m5 has row 10, inserting it with 20 returns false, leaves 10 in place
                // and sets entered to 10.
                uint64_t entered = row;
                const bool isNew = oracle.find(id) == oracle.end();
                ASSERT_EQ(index.insert(id, entered), isNew) << id;
                if (isNew) oracle[id] = row;
                ASSERT_EQ(entered, oracle[id]) << id;
                break;
            }
            // Unlike insert, this overwrites the row of a known id and enters an unknown one.
            case 1:
                index.assign(id, row);
                oracle[id] = row;
                break;
            default: {
                uint64_t found = 0;
                const auto it = oracle.find(id);
                ASSERT_EQ(index.find(id, found), it != oracle.end()) << id;
                if (it != oracle.end()) {
                    ASSERT_EQ(found, it->second) << id;
                }
            }
        }
        ASSERT_EQ(index.size(), oracle.size());
    }
    size_t seen = 0;
    index.forEach([&](std::string_view id, uint64_t row) {
        ++seen;
        // at throws for an id the standard map lacks, and together with the count below this shows
        // that nothing is missing, extra or visited twice.
        EXPECT_EQ(oracle.at(std::string(id)), row);
    });
    EXPECT_EQ(seen, oracle.size());
    index.clear();
    uint64_t row = 0;
    EXPECT_FALSE(index.find("m1", row));
    EXPECT_TRUE(index.empty());
}
