// HDF5 group, attribute and one-dimensional dataset helpers, checked against the file through
// the HDF5 API itself.
#include <H5Cpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <memory>
#include <numeric>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "utils/h5_datasets.hpp"
#include "utils/h5_groups.hpp"

namespace {

using kelbrac_test::TempDir;

class H5HelpersTest : public ::testing::Test {
protected:
    // Truncating gives every test an empty file, so the object and attribute counts on the root
    // group start from zero.
    void SetUp() override {
        kelbrac_test::quietHdf5();
        file = std::make_unique<H5::H5File>(dir.file("helpers.h5"), H5F_ACC_TRUNC);
        root = std::make_unique<H5::Group>(file->openGroup("/"));
    }
    // The group handle goes before the file is closed, because HDF5 by default keeps a file open
    // while objects in it are still open. The file pointer is null if SetUp failed before setting
    // it.
    void TearDown() override {
        root.reset();
        if (file) file->close();
    }

    // Returns n consecutive values, for example 5, 6, 7 for n = 3 and from = 5. As all values
    // differ, a range read from or written to the wrong place shows up in a comparison.
    static std::vector<unsigned long long> iota(size_t n, unsigned long long from) {
        std::vector<unsigned long long> v(n);
        std::iota(v.begin(), v.end(), from);
        return v;
    }
    // Uses EXPECT because the fatal ASSERT macros need a function that returns void. After a
    // failed read the caller still gets the vector, and its own comparison fails as well.
    static std::vector<unsigned long long> readAll(H5::Group* g, const std::string& name) {
        std::vector<unsigned long long> v;
        EXPECT_TRUE(utils::readDataSetFromH5<unsigned long long>(g, name, H5::PredType::NATIVE_UINT64, v)) << name;
        return v;
    }
    // Current and maximum length of a one-dimensional dataset.
    static std::pair<hsize_t, hsize_t> extent(H5::Group* g, const std::string& name) {
        H5::DataSpace space = g->openDataSet(name).getSpace();
        EXPECT_EQ(space.getSimpleExtentNdims(), 1) << name;
        // One element each is enough only for rank 1, which the check above expects.
        hsize_t cur[1] = {0}, max[1] = {0};
        space.getSimpleExtentDims(cur, max);
        return {cur[0], max[0]};
    }

    // Members are destroyed in reverse order, so the group and file handles are gone before the
    // directory object.
    TempDir dir;
    std::unique_ptr<H5::H5File> file;
    std::unique_ptr<H5::Group> root;
};

// ---------------------------------------------------------------------------------------------
// Attributes

TEST_F(H5HelpersTest, ScalarAttributeIsReplaced) {
    EXPECT_TRUE(utils::set_scaler_attribute<int>(root.get(), "x", H5::PredType::NATIVE_INT, 1));
    EXPECT_TRUE(utils::set_scaler_attribute<int>(root.get(), "x", H5::PredType::NATIVE_INT, 2));
    EXPECT_EQ(root->getNumAttrs(), 1);
    EXPECT_EQ(utils::get_scaler_attribute<int>(root.get(), "x"), 2);

    // Same name, other type: the stored type follows.
    utils::set_scaler_attribute<float>(root.get(), "x", H5::PredType::NATIVE_FLOAT, 0.15f);
    EXPECT_EQ(root->getNumAttrs(), 1);
    EXPECT_EQ(root->openAttribute("x").getDataType().getClass(), H5T_FLOAT);
    // An exact comparison is right here: the same 32-bit float is written and read back without
    // any conversion.
    EXPECT_EQ(utils::get_scaler_attribute<float>(root.get(), "x"), 0.15f);
}

TEST_F(H5HelpersTest, WideValueIsStoredAsItsLow32Bits) {
    struct Case {
        unsigned long value;
        int expected;
    };
    // The last case is 4294967301, which is 2^32 + 5, so its low 32 bits hold 5. The one before it
    // is the largest value an int can hold. The shift needs an unsigned long of 64 bits.
    const Case cases[] = {{0, 0}, {19, 19}, {2147483647ul, 2147483647}, {(1ul << 32) + 5, 5}};
    for (const Case& c : cases) {
        utils::set_scaler_attribute<unsigned long>(root.get(), "CFPSize", H5::PredType::NATIVE_INT, c.value);
        H5::Attribute a = root->openAttribute("CFPSize");
        // The HDF5 type passed to the setter decides the stored size, not the wider C++ type of
        // the value.
        EXPECT_EQ(a.getDataType().getSize(), 4u) << "value=" << c.value;
        EXPECT_EQ(utils::get_scaler_attribute<int>(root.get(), "CFPSize"), c.expected) << "value=" << c.value;
    }
    // Asking with a type of another size is an error, not a read past the value.
    EXPECT_THROW(utils::get_scaler_attribute<int64_t>(root.get(), "CFPSize"), std::runtime_error);
}

TEST_F(H5HelpersTest, MissingAttributesReadAsDefaults) {
    EXPECT_EQ(utils::get_scaler_attribute<int>(root.get(), "none"), 0);
    EXPECT_EQ(utils::get_scaler_attribute<float>(root.get(), "none"), 0.0f);
    EXPECT_EQ(utils::get_string_attribute(root.get(), "none"), "not-found");
    // Reading a missing attribute must not create it as a side effect.
    EXPECT_EQ(root->getNumAttrs(), 0);
}

TEST_F(H5HelpersTest, StringAttributes) {
    // The values go through one attribute in turn, so the 5000 characters are followed by a much
    // shorter text and nothing of the longer one may remain. The last value equals the default for
    // a missing attribute: it is stored like any other, but a reader cannot tell the two apart by
    // the result.
    const std::string values[] = {"", "a", "{\"radius\": 2, \"bits\": 1024}", std::string(5000, 'q'), "not-found"};
    for (const std::string& v : values) {
        EXPECT_TRUE(utils::set_string_attribute(root.get(), "info", v));
        EXPECT_EQ(utils::get_string_attribute(root.get(), "info"), v) << "len=" << v.size();
        EXPECT_EQ(root->getNumAttrs(), 1) << "len=" << v.size();
    }
    // A fixed-length string attribute written by another tool is read as well.
    H5::StrType fixed(H5::PredType::C_S1, 5);
    // The five characters fill the type completely and leave no room for a terminating null, so
    // the reader has to take the length from the type.
    root->createAttribute("fixed", fixed, H5::DataSpace(H5S_SCALAR)).write(fixed, std::string("hello"));
    EXPECT_EQ(utils::get_string_attribute(root.get(), "fixed"), "hello");
    // A numeric attribute is not a string.
    utils::set_scaler_attribute<int>(root.get(), "n", H5::PredType::NATIVE_INT, 3);
    EXPECT_THROW(utils::get_string_attribute(root.get(), "n"), std::runtime_error);
}

// ---------------------------------------------------------------------------------------------
// Groups and names

TEST_F(H5HelpersTest, CreateOrOpenGroupCreatesOnce) {
    auto a = utils::createOrOpenGroup(root.get(), "popCountBins");
    // The second call finds the name in use and must open that group; creating it again would be
    // an error in HDF5.
    auto b = utils::createOrOpenGroup(root.get(), "popCountBins");
    EXPECT_EQ(root->getNumObjs(), 1u);
    // Both handles name the same object: what one creates the other sees.
    a->createGroup("child");
    EXPECT_TRUE(utils::linkExists(b.get(), "child"));
    EXPECT_EQ(b->getNumObjs(), 1u);
}

TEST_F(H5HelpersTest, RemoveAndOpenGroupGivesAnEmptyGroup) {
    {
        // The handle lives only in this block, so the old group is no longer open through it when
        // the group is removed below.
        auto g = utils::createOrOpenGroup(root.get(), "clusters");
        const auto words = iota(12, 1);
        // Twelve words at 6 words per fingerprint make two fingerprints.
        utils::appendFingerPrintDatasetToH5(g.get(), "clusterFP", words.data(), words.size(), 6);
        std::vector<hsize_t> dims{3};
        const int ids[3] = {0, 1, 2};
        utils::addDataSetToH5(g.get(), "clusterIDs", H5::PredType::NATIVE_INT, ids, dims);
        g->createGroup("nested");
        // Makes sure that there is something to remove; otherwise the zero counts below would
        // prove nothing.
        ASSERT_EQ(g->getNumObjs(), 3u);
    }
    auto fresh = utils::removeAndOpenGroup(root.get(), "clusters");
    EXPECT_EQ(fresh->getNumObjs(), 0u);
    EXPECT_EQ(root->getNumObjs(), 1u);  // unlinked, not moved aside
    EXPECT_EQ(root->getObjnameByIdx(0), "clusters");
    // Opening the group again by name shows that the link itself leads to the empty group, not
    // just the returned handle.
    EXPECT_EQ(root->openGroup("clusters").getNumObjs(), 0u);

    // On a missing name it simply creates the group.
    auto other = utils::removeAndOpenGroup(root.get(), "other");
    EXPECT_TRUE(utils::linkExists(root.get(), "other"));
    EXPECT_EQ(other->getNumObjs(), 0u);
}

TEST(RandomStringTest, LengthAndAlphabet) {
    for (uint64_t n : {0, 1, 8, 16, 1000}) {
        const std::string s = utils::randomString(n);
        ASSERT_EQ(s.size(), n);
        // The cast is needed because std::isalnum is undefined for negative values, which a plain
        // char can have.
        for (char c : s) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << "n=" << n << " char " << int(c);
    }
    // Long strings use the whole alphabet: digits, upper and lower case letters.
    const std::string s = utils::randomString(2000);
    std::set<char> seen(s.begin(), s.end());
    // 10 digits and 2 times 26 letters make 62. If the characters are drawn evenly, the chance
    // that one of them is missing from 2000 draws is below one in a billion, so the check does not
    // fail by bad luck.
    EXPECT_EQ(seen.size(), 62u);
    EXPECT_NE(utils::randomString(16), utils::randomString(16));
}

// ---------------------------------------------------------------------------------------------
// Word arrays and fixed arrays

TEST_F(H5HelpersTest, AppendGrowsAtTheEnd) {
    // A missing dataset counts as length 0, so a caller can ask for the size before the first
    // append.
    EXPECT_EQ(utils::sizeOfFingerPrintDatasetInH5(root.get(), "cfpData"), 0u);
    const auto first = iota(18, 100);   // 3 CFPs of 6 words
    const auto second = iota(12, 900);  // 2 CFPs of 6 words
    // The first append creates the dataset and the second extends it. Lengths are counted in
    // words, not fingerprints: 18 after the first call and 18 + 12 = 30 after the second.
    utils::appendFingerPrintDatasetToH5(root.get(), "cfpData", first.data(), first.size(), 6);
    EXPECT_EQ(utils::sizeOfFingerPrintDatasetInH5(root.get(), "cfpData"), 18u);
    utils::appendFingerPrintDatasetToH5(root.get(), "cfpData", second.data(), second.size(), 6);
    EXPECT_EQ(utils::sizeOfFingerPrintDatasetInH5(root.get(), "cfpData"), 30u);

    std::vector<unsigned long long> tail(12, 0);
    // Start and count are in words too: the second batch begins at word 18, right after the first.
    ASSERT_TRUE(utils::getFingerprintFromIndex(root.get(), "cfpData", 18, 12, tail.data()));
    EXPECT_EQ(tail, second);
    auto all = first;
    all.insert(all.end(), second.begin(), second.end());
    EXPECT_EQ(readAll(root.get(), "cfpData"), all);

    // An empty append changes nothing.
    utils::appendFingerPrintDatasetToH5(root.get(), "cfpData", nullptr, 0, 6);
    EXPECT_EQ(readAll(root.get(), "cfpData"), all);
}

// Chunks are sized from the first write, or from the whole length the caller announces: at
// least 8 fingerprints, one chunk up to 1000, above that the fewest chunks of at most 1000
// that divide the length almost evenly, so that the last one is nearly full. No filter.
TEST_F(H5HelpersTest, WordArraysAreChunkedFromTheirFirstWriteAndUnlimited) {
    const struct {
        const char* name;
        uint64_t fps;        // fingerprints of 6 words in the first write
        uint64_t wholeFps;   // the length announced to the append (0: none)
        bool empty;          // made by createEmptyFpDataset
        // Expected chunk length in fingerprints. HDF5 reports it in words, so the comparison below
        // multiplies it by 6.
        hsize_t chunkFps;
    } cases[] = {{"one", 1, 0, false, 8},          {"eight", 8, 0, false, 8},
                 {"nine", 9, 0, false, 9},         {"many", 600, 0, false, 600},
                 {"full", 1000, 0, false, 1000},   {"justOver", 1001, 0, false, 501},
                 {"more", 5000, 0, false, 1000},   {"odd", 2999, 0, false, 1000},
                 {"uneven", 3001, 0, false, 751},  {"emptyFew", 3, 0, true, 8},
                 {"emptyMany", 700, 0, true, 700}, {"emptyLarge", 4500, 0, true, 900},
                 {"announced", 10, 2500, false, 834}};
    // For 3001 fingerprints, four chunks are needed to stay within 1000 each, and 3001 / 4 rounded
    // up is 751. For 1001 it is two chunks of 501. The announced case writes 10 but is sized for
    // 2500: three chunks, and 2500 / 3 rounded up is 834.
    for (const auto& c : cases) {
        const auto words = iota(6 * c.fps, 1);
        if (c.empty) {
            utils::createEmptyFpDataset(root.get(), c.name, words.size(), 6);
        } else {
            // The last argument is the announced length in words; it becomes 0 for the cases that
            // announce none.
            utils::appendFingerPrintDatasetToH5(root.get(), c.name, words.data(), words.size(), 6, 6 * c.wholeFps);
            EXPECT_EQ(readAll(root.get(), c.name), words) << c.name;
        }
        // The chunks of an array written whole leave less than one fingerprint per chunk unused.
        const uint64_t fps = std::max(c.fps, c.wholeFps);
        // Up to 8 fingerprints the minimum chunk size applies and the bound does not hold: a
        // single fingerprint leaves 7 places unused.
        if (fps > 8) {
            // The left side is the unused room once the whole length is written, the right side
            // the number of chunks. For 3001 that is 4 * 751 - 3001 = 3, which is less than 4; for
            // 2500 it is 3 * 834 - 2500 = 2, less than 3.
            EXPECT_LT((fps + c.chunkFps - 1) / c.chunkFps * c.chunkFps - fps, (fps + 999) / 1000) << c.name;
        }
        H5::DataSet ds = root->openDataSet(c.name);
        EXPECT_EQ(ds.getDataType().getSize(), 8u) << c.name;
        H5::DSetCreatPropList props = ds.getCreatePlist();
        // Has to stop the test on failure, because a chunk size can only be asked of a chunked
        // dataset.
        ASSERT_EQ(props.getLayout(), H5D_CHUNKED) << c.name;
        hsize_t chunk[1] = {0};
        ASSERT_EQ(props.getChunk(1, chunk), 1) << c.name;
        EXPECT_EQ(chunk[0], 6 * c.chunkFps) << c.name;
        EXPECT_EQ(props.getNfilters(), 0) << c.name;
        // Later appends extend the dataset, which HDF5 allows only up to its maximum length.
        EXPECT_EQ(extent(root.get(), c.name).second, H5S_UNLIMITED) << c.name;
        // An announced length affects the chunks only: that case holds 60 words here, not 15000.
        // The datasets made empty already have their full length.
        EXPECT_EQ(utils::sizeOfFingerPrintDatasetInH5(root.get(), c.name), 6 * c.fps) << c.name;
    }
    // A small first write does not limit growth.
    const auto more = iota(6 * 3000, 7);
    // This dataset kept its chunks of 8 fingerprints from the first write, so 3001 fingerprints
    // now spread over 376 chunks.
    utils::appendFingerPrintDatasetToH5(root.get(), "one", more.data(), more.size(), 6);
    EXPECT_EQ(utils::sizeOfFingerPrintDatasetInH5(root.get(), "one"), 6u + more.size());
}

TEST_F(H5HelpersTest, CreateEmptyLeavesAnExistingDataset) {
    const auto words = iota(30, 7);
    utils::appendFingerPrintDatasetToH5(root.get(), "cfpData", words.data(), words.size(), 6);
    // The length and the width differ from the stored ones on purpose: for an existing name both
    // are ignored and the contents stay.
    utils::createEmptyFpDataset(root.get(), "cfpData", 100, 3);
    EXPECT_EQ(readAll(root.get(), "cfpData"), words);

    // A new empty array is then written word range by word range.
    utils::createEmptyFpDataset(root.get(), "members", 12, 6);
    // The two halves are 50 to 55 and 56 to 61, which together equal iota(12, 50).
    const auto a = iota(6, 50), b = iota(6, 56);
    // The second half is written first. This works because the dataset has its full length from
    // the start, so the order of the writes does not matter.
    EXPECT_TRUE(utils::updateFingerprintAtIndex(root.get(), "members", 6, 6, b.data()));
    EXPECT_TRUE(utils::updateFingerprintAtIndex(root.get(), "members", 0, 6, a.data()));
    EXPECT_EQ(readAll(root.get(), "members"), iota(12, 50));
}

TEST_F(H5HelpersTest, FixedArrayIsReplacedWhole) {
    const int first[5] = {1, 2, 3, 4, 5};
    const int second[3] = {7, 8, 9};
    utils::addDataSetToH5(root.get(), "popCountArray", H5::PredType::NATIVE_INT, first, {5});
    // A contiguous dataset cannot change its length, so going from five values to three takes a
    // new dataset under the same name. The object count below shows that the old one is no longer
    // linked.
    utils::addDataSetToH5(root.get(), "popCountArray", H5::PredType::NATIVE_INT, second, {3});
    EXPECT_EQ(root->getNumObjs(), 1u);

    std::vector<int> v;
    ASSERT_TRUE(utils::readDataSetFromH5<int>(root.get(), "popCountArray", H5::PredType::NATIVE_INT, v));
    EXPECT_EQ(v, std::vector<int>({7, 8, 9}));
    const auto [cur, max] = extent(root.get(), "popCountArray");
    EXPECT_EQ(cur, 3u);
    // A maximum equal to the current length marks the array as fixed, unlike the unlimited word
    // arrays.
    EXPECT_EQ(max, 3u);
    H5::DataSet ds = root->openDataSet("popCountArray");
    EXPECT_EQ(ds.getCreatePlist().getLayout(), H5D_CONTIGUOUS);
    hsize_t bigger[1] = {4};
    // HDF5 extends only chunked datasets, so even one more element is refused.
    EXPECT_THROW(ds.extend(bigger), H5::Exception);

    // An empty fixed array is a dataset of length 0.
    utils::addDataSetToH5(root.get(), "clusterIDs", H5::PredType::NATIVE_INT, nullptr, {0});
    ASSERT_TRUE(utils::readDataSetFromH5<int>(root.get(), "clusterIDs", H5::PredType::NATIVE_INT, v));
    // The vector still held three values from the read above, so a length of 0 must clear it and
    // not just leave it as it was.
    EXPECT_TRUE(v.empty());
}

TEST_F(H5HelpersTest, ReadWholeDatasetResizes) {
    const int four[4] = {4, 3, 2, 1};
    utils::addDataSetToH5(root.get(), "ints", H5::PredType::NATIVE_INT, four, {4});

    // Starts longer than the dataset and with other values, so the read has to both shrink the
    // vector and overwrite it.
    std::vector<int> v(10, -1);
    ASSERT_TRUE(utils::readDataSetFromH5<int>(root.get(), "ints", H5::PredType::NATIVE_INT, v));
    EXPECT_EQ(v, std::vector<int>({4, 3, 2, 1}));

    std::vector<int> untouched(10, -1);
    // A missing dataset is reported by the result, not by an exception, and the caller's vector
    // keeps its size and values.
    EXPECT_FALSE(utils::readDataSetFromH5<int>(root.get(), "missing", H5::PredType::NATIVE_INT, untouched));
    EXPECT_EQ(untouched, std::vector<int>(10, -1));

    std::vector<unsigned long long> words(3, 5);
    EXPECT_FALSE(utils::readDataSetFromH5<unsigned long long>(root.get(), "missing", H5::PredType::NATIVE_UINT64, words));
    EXPECT_EQ(words, std::vector<unsigned long long>(3, 5));
    // Elements of another size are refused rather than read past.
    EXPECT_THROW(utils::readDataSetFromH5<unsigned long long>(root.get(), "ints", H5::PredType::NATIVE_UINT64, words),
                 std::runtime_error);
}

TEST_F(H5HelpersTest, WordRangesInsideAndOutsideTheExtent) {
    const uint64_t length = 30;
    const auto words = iota(length, 1000);
    utils::appendFingerPrintDatasetToH5(root.get(), "cfpData", words.data(), words.size(), 6);

    struct Range {
        uint64_t start, count;
        bool valid;
    };
    // The dataset holds words 0 to 29. The valid ranges include one that ends exactly at 30 and
    // one that does not start at a fingerprint boundary. Of the invalid ones, start 25 with count
    // 6 begins inside but ends at 31, one word too far, and start 30 begins just past the end.
    const Range ranges[] = {
        {0, length, true}, {length - 6, 6, true}, {length - 1, 1, true}, {7, 11, true},
        {length, 1, false}, {length, 6, false}, {length - 5, 6, false}, {0, length + 1, false},
    };
    for (const Range& r : ranges) {
        std::vector<unsigned long long> dest(r.count, 0);
        if (r.valid) {
            ASSERT_TRUE(utils::getFingerprintFromIndex(root.get(), "cfpData", r.start, r.count, dest.data()));
            // Each word holds 1000 plus its index, so start 7 with count 11 must give 1007 to
            // 1017.
            EXPECT_EQ(dest, iota(r.count, 1000 + r.start)) << "start=" << r.start << " count=" << r.count;
        } else {
            // A bad range throws, whereas a missing dataset returns false, so callers can tell the
            // two apart.
            EXPECT_THROW(utils::getFingerprintFromIndex(root.get(), "cfpData", r.start, r.count, dest.data()),
                         H5::Exception)
                << "start=" << r.start << " count=" << r.count;
            // The buffer still holds zeros, which occur nowhere in the dataset. If a range that is
            // partly inside were written up to the end, the comparison after the loop would show
            // it.
            EXPECT_THROW(utils::updateFingerprintAtIndex(root.get(), "cfpData", r.start, r.count, dest.data()),
                         H5::Exception)
                << "start=" << r.start << " count=" << r.count;
        }
    }
    EXPECT_EQ(readAll(root.get(), "cfpData"), words);  // failed writes changed nothing

    // A missing dataset is reported by the result, and the buffer is left alone.
    std::vector<unsigned long long> dest(6, 42);
    EXPECT_FALSE(utils::getFingerprintFromIndex(root.get(), "missing", 0, 6, dest.data()));
    EXPECT_FALSE(utils::updateFingerprintAtIndex(root.get(), "missing", 0, 6, dest.data()));
    EXPECT_EQ(dest, std::vector<unsigned long long>(6, 42));
    // The failed update must not have created the dataset either.
    EXPECT_FALSE(utils::linkExists(root.get(), "missing"));

    // An in-range overwrite touches exactly its words.
    const auto patch = iota(6, 5);
    ASSERT_TRUE(utils::updateFingerprintAtIndex(root.get(), "cfpData", 12, 6, patch.data()));
    auto expected = words;
    // Words 12 to 17 become 5 to 10, and their neighbours on both sides keep their values.
    std::copy(patch.begin(), patch.end(), expected.begin() + 12);
    EXPECT_EQ(readAll(root.get(), "cfpData"), expected);
}

TEST_F(H5HelpersTest, HelpersReleaseWhatTheyOpen) {
    const auto words = iota(18, 1);
    // This handle stays open to the end and is one of the two groups counted below.
    auto g = utils::createOrOpenGroup(root.get(), "bin");
    utils::appendFingerPrintDatasetToH5(g.get(), "cfpData", words.data(), words.size(), 6);
    // The second append takes the other path, extending an existing dataset instead of creating
    // one, and both must close their handles.
    utils::appendFingerPrintDatasetToH5(g.get(), "cfpData", words.data(), words.size(), 6);
    std::vector<unsigned long long> dest(6);
    utils::getFingerprintFromIndex(g.get(), "cfpData", 6, 6, dest.data());
    utils::updateFingerprintAtIndex(g.get(), "cfpData", 6, 6, dest.data());
    utils::sizeOfFingerPrintDatasetInH5(g.get(), "cfpData");
    utils::createEmptyFpDataset(g.get(), "e", 6, 6);
    const int ids[2] = {0, 1};
    utils::addDataSetToH5(g.get(), "ids", H5::PredType::NATIVE_INT, ids, {2});
    std::vector<int> v;
    utils::readDataSetFromH5<int>(g.get(), "ids", H5::PredType::NATIVE_INT, v);
    utils::set_scaler_attribute<float>(g.get(), "t", H5::PredType::NATIVE_FLOAT, 0.5f);
    utils::get_scaler_attribute<float>(g.get(), "t");
    utils::set_string_attribute(g.get(), "s", "v");
    utils::get_string_attribute(g.get(), "s");
    // Still open: the root group and "bin"; no dataset, attribute or datatype.
    EXPECT_EQ(file->getObjCount(H5F_OBJ_DATASET | H5F_OBJ_ATTR | H5F_OBJ_DATATYPE), 0);
    EXPECT_EQ(file->getObjCount(H5F_OBJ_GROUP), 2);
}

}  // namespace
