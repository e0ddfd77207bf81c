// A cluster's members in its bin's member array: from the end offset of the cluster before it
// (0 for the first) to its own, both read from word 0 of the representatives.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "clustering/member_range.hpp"

namespace {

constexpr uint64_t kWords = 3;  // words per compact fingerprint

// Representatives of kWords words whose word 0 holds the given end offsets (the other words
// are noise the decoder must not read as offsets).
std::vector<unsigned long long> representatives(const std::vector<uint64_t>& ends) {
    std::vector<unsigned long long> reps;
    for (uint64_t end : ends) reps.insert(reps.end(), {end, 0xFFFFull, 0x1234ull});
    return reps;
}

struct RangeCase {
    std::vector<uint64_t> ends;
    uint64_t cluster;
    uint64_t start, end, count;
};

class MemberRangeTest : public testing::TestWithParam<RangeCase> {};

TEST_P(MemberRangeTest, DecodesTheClustersWords) {
    const RangeCase& c = GetParam();
    const std::vector<unsigned long long> reps = representatives(c.ends);
    const clusters::MemberRange range = clusters::memberRange(reps.data(), c.cluster, kWords);
    EXPECT_EQ(range.start, c.start);
    EXPECT_EQ(range.end, c.end);
    EXPECT_EQ(range.count(kWords), c.count);
    EXPECT_EQ(range.empty(), c.count == 0);
}

INSTANTIATE_TEST_SUITE_P(Table, MemberRangeTest,
                         testing::Values(RangeCase{{3}, 0, 0, 3, 1},            // the first cluster starts at 0
                                         RangeCase{{6, 9, 21}, 0, 0, 6, 2},
                                         RangeCase{{6, 9, 21}, 1, 6, 9, 1},
                                         RangeCase{{6, 9, 21}, 2, 9, 21, 4},  // the last ends the array
                                         RangeCase{{6, 6, 9}, 1, 6, 6, 0},    // an emptied cluster
                                         RangeCase{{9, 6}, 1, 9, 6, 0}));     // a backwards range counts none

}  // namespace
