// Compact fingerprint codec: layout sizes, packing of bit strings and ids, the short word
// form, and the common-bit counts.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "search/packed_queries.hpp"
#include "test_support.hpp"
#include "utils/compact_fp.hpp"
#include "utils/popcount.hpp"

namespace {

using kelbrac_test::BitGen;
using kelbrac_test::Bits;
using kelbrac_test::expectedFpWords;

constexpr uint64_t kAllOnes = std::numeric_limits<uint64_t>::max();
// The value is neither all zeros nor all ones, so a stray write of either into a guard word, or a
// word of the CFP left unwritten, shows up in a comparison.
constexpr uint64_t kSentinel = 0xA5A5A5A5DEADBEEFull;
constexpr size_t kGuard = 4;

// Chunks are 64 characters wide, so the list sits around the multiples of 64. 1000 is 15 * 64 + 40
// and leaves a partial chunk of 40, while 1024 fills the 16 fingerprint words of the usual layout
// exactly.
const size_t kLengths[] = {0, 1, 63, 64, 65, 127, 128, 1000, 1024};

// A CFP of cfpSize words with kGuard sentinel words on both sides.
struct GuardedCfp {
    // The whole buffer starts as sentinels, the CFP itself included, so a packer that relies on
    // already zeroed memory fails the tests. The member size is declared before buf and is
    // initialised first.
    explicit GuardedCfp(size_t cfpSize) : size(cfpSize), buf(cfpSize + 2 * kGuard, kSentinel) {}
    unsigned long long* cfp() { return buf.data() + kGuard; }
    // With size 19 the guards are words 0 to 3 and 23 to 26 of buf. A write that lands further out
    // than kGuard words is not seen here.
    bool guardsIntact() const {
        for (size_t i = 0; i < kGuard; ++i) {
            if (buf[i] != kSentinel || buf[kGuard + size + i] != kSentinel) return false;
        }
        return true;
    }
    size_t size;
    std::vector<unsigned long long> buf;
};

// The id area as the id's bytes in memory order (little-endian words), zero padded.
std::vector<uint64_t> expectedIdWords(const std::string& id, size_t molIdOffset) {
    // The id must fit in molIdOffset * 8 bytes, or the copy runs past the vector. The zero fill
    // supplies the padding: "ABC" with two words gives 0x434241 and 0.
    std::vector<uint64_t> words(molIdOffset, 0);
    std::memcpy(words.data(), id.data(), id.size());
    return words;
}

TEST(CFPLayoutTest, DerivedSizes) {
    // The id area takes maxChars / 8 + 1 words, so there is room for at least one byte more than
    // maxChars: 15 gives 2 words, 16 gives 3. The fingerprint takes fpBits / 64 words rounded
    // down, so 1000 bits give 15 and 1087 give 16. The popcount index is the sum of the two, and
    // the CFP is one word longer than that.
    struct Case {
        int maxChars, fpBits;
        int64_t molIdOffset, fpSize, popIndex, cfpSize;
    };
    const Case cases[] = {
        {15, 1024, 2, 16, 18, 19}, {7, 1024, 1, 16, 17, 18},  {0, 1024, 1, 16, 17, 18},
        {8, 1024, 2, 16, 18, 19},  {16, 1024, 3, 16, 19, 20}, {20, 1024, 3, 16, 19, 20},
        {23, 1024, 3, 16, 19, 20}, {24, 1024, 4, 16, 20, 21}, {15, 1000, 2, 15, 17, 18},
        {15, 64, 2, 1, 3, 4},      {15, 127, 2, 1, 3, 4},     {63, 2048, 8, 32, 40, 41},
        {15, 1087, 2, 16, 18, 19}, {0, 64, 1, 1, 2, 3},       {20, 512, 3, 8, 11, 12},
    };
    for (const Case& c : cases) {
        const utils::CFPLayout l = utils::CFPLayout::fromSizes(c.maxChars, c.fpBits);
        EXPECT_EQ(l.molIdOffset, c.molIdOffset) << "M=" << c.maxChars << " F=" << c.fpBits;
        EXPECT_EQ(l.fpSize, c.fpSize) << "M=" << c.maxChars << " F=" << c.fpBits;
        EXPECT_EQ(l.CFPPopCountIndex, c.popIndex) << "M=" << c.maxChars << " F=" << c.fpBits;
        EXPECT_EQ(l.CFPSize, c.cfpSize) << "M=" << c.maxChars << " F=" << c.fpBits;
    }
}

TEST(CompactFPTest, SingleLeadingBitWithShortId) {
    GuardedCfp g(19);
    const std::string bits = "1" + std::string(1023, '0');
    // The two numbers are the id area's words and the whole CFP's words, which leaves 19 - 2 - 1 =
    // 16 words for 1024 fingerprint bits.
    utils::BitStrToCompactFPArray(bits, "ABC", g.cfp(), 2, 19);
    EXPECT_EQ(g.cfp()[0], 4407873ull);  // 'A' | 'B' << 8 | 'C' << 16
    EXPECT_EQ(g.cfp()[1], 0ull);
    // Within a full chunk the first character is the most significant bit, so a leading '1' lands
    // in bit 63 of the first word after the id area.
    EXPECT_EQ(g.cfp()[2], uint64_t{1} << 63);
    for (int w = 3; w <= 17; ++w) EXPECT_EQ(g.cfp()[w], 0ull) << "word " << w;
    EXPECT_EQ(g.cfp()[18], 1ull);
    EXPECT_TRUE(g.guardsIntact());
    EXPECT_EQ(utils::getMolIdFromCompactFPArray(g.cfp(), 15), "ABC");
}

// Every length that ends a chunk early, exactly, or just after, with ids up to a full id area,
// through both entry points; the buffer around the CFP stays untouched.
TEST(CompactFPTest, PacksEveryLengthAndIdLength) {
    const utils::CFPLayout l = utils::CFPLayout::fromSizes(15, 1024);
    // For 15 characters and 1024 bits, m is 2 and n is 19. The fingerprint is in words 2 to 17 and
    // the popcount in word 18.
    const size_t m = static_cast<size_t>(l.molIdOffset), n = static_cast<size_t>(l.CFPSize);
    // The last id has 16 bytes, one more than the layout's maxChars, and fills both id words with
    // no zero byte after it.
    const std::string ids[] = {"", "A", "ABC", "abcdefg", "abcdefgh", "123456789012345", "1234567890123456"};
    BitGen gen(20240601);
    for (size_t len : kLengths) {
        for (double density : {0.0, 0.5, 1.0}) {
            const Bits b = gen.random(len, density);
            const std::vector<uint64_t> fp = expectedFpWords(b.str, static_cast<size_t>(l.fpSize));
            for (const std::string& id : ids) {
                // BitStrToCompactFPArray and packCompactFP take the same arguments and must give
                // identical words, so each input runs through both on a fresh buffer.
                for (int entry = 0; entry < 2; ++entry) {
                    GuardedCfp g(n);
                    if (entry == 0) utils::BitStrToCompactFPArray(b.str, id, g.cfp(), static_cast<int>(m), static_cast<int>(n));
                    else utils::packCompactFP(b.str, id, g.cfp(), static_cast<int>(m), static_cast<int>(n));
                    const std::string where = "len=" + std::to_string(len) + " density=" + std::to_string(density) +
                                              " id='" + id + "' entry=" + std::to_string(entry);
                    // A damaged guard ends the test at once, since the word comparisons that
                    // follow would mean little after an overrun.
                    ASSERT_TRUE(g.guardsIntact()) << where;
                    const std::vector<uint64_t> idWords = expectedIdWords(id, m);
                    for (size_t w = 0; w < m; ++w) EXPECT_EQ(g.cfp()[w], idWords[w]) << where << " id word " << w;
                    // The loop runs over all 16 fingerprint words even for short inputs, so the
                    // words behind the last character must have been set to zero.
                    for (size_t w = 0; w < fp.size(); ++w) EXPECT_EQ(g.cfp()[m + w], fp[w]) << where << " fp word " << w;
                    EXPECT_EQ(g.cfp()[n - 1], b.popcount) << where;
                    // Passing 15 lets the reader look at 16 bytes, which is why the 16-byte id
                    // also comes back whole.
                    EXPECT_EQ(utils::getMolIdFromCompactFPArray(g.cfp(), 15), id) << where;
                }
            }
        }
    }
}

// A chunk shorter than 64 characters is read as a plain binary number, its last character in bit
// 0. "10" therefore gives 2 and not a bit at the top of the word, unlike the leading '1' of a full
// chunk.
TEST(CompactFPTest, PartialLastChunkIsRightAligned) {
    struct Case {
        std::string bits;
        size_t word;       // fingerprint word holding the partial chunk
        uint64_t value;    // its expected value
        uint64_t popcount;
    };
    const Case cases[] = {
        // 1000 characters: the last 40 occupy bits 39..0 of fingerprint word 15.
        {std::string(960, '0') + "1" + std::string(38, '0') + "1", 15, (uint64_t{1} << 39) | 1, 2},
        {std::string(960, '1') + std::string(40, '1'), 15, (uint64_t{1} << 40) - 1, 1000},
        {std::string(64, '0') + "1", 1, 1, 1},
        {"1", 0, 1, 1},
        {"10", 0, 2, 1},
        {std::string(64, '1') + "1" + std::string(62, '0'), 1, uint64_t{1} << 62, 65},
    };
    for (const Case& c : cases) {
        GuardedCfp g(19);
        utils::BitStrToCompactFPArray(c.bits, "id", g.cfp(), 2, 19);
        // The offset 2 skips the id area, as c.word counts from the first fingerprint word.
        EXPECT_EQ(g.cfp()[2 + c.word], c.value) << "len=" << c.bits.size();
        // The buffer was filled with sentinels, so zeros here prove that the packer cleared the
        // unused words itself.
        for (size_t w = c.word + 1; w < 16; ++w) EXPECT_EQ(g.cfp()[2 + w], 0ull) << "len=" << c.bits.size() << " word " << w;
        EXPECT_EQ(g.cfp()[18], c.popcount) << "len=" << c.bits.size();
        EXPECT_TRUE(g.guardsIntact()) << "len=" << c.bits.size();
    }
}

// Rejected input throws std::invalid_argument naming the problem, and never writes outside
// the CFP: the guard words around it stay untouched.
TEST(CompactFPTest, RejectsBadInputAndStaysInsideTheCfp) {
    // The string inMessage has to occur in the exception text: the zero-based position of the
    // first bad character, or the length that was too large.
    struct Case {
        std::string bits;
        std::string id;
        int molIdOffset, cfpSize;
        std::string inMessage;
    };
    const std::string ok1024 = std::string(1024, '1');
    // Room for bits is (cfpSize - molIdOffset - 1) * 64: 1024 for 2 and 19, but 64 for 1 and 3.
    // The literal with the zero byte is split in two so that the '1' is not taken into the octal
    // escape, and its length is given because a plain C string would end at that byte.
    const std::vector<Case> cases = {
        {"2", "a", 2, 19, "position 0"},
        {"0a", "a", 2, 19, "position 1"},
        {" 1", "a", 2, 19, "position 0"},
        {"+1", "a", 2, 19, "position 0"},
        {"-1", "a", 2, 19, "position 0"},
        {"1\n", "a", 2, 19, "position 1"},
        {std::string("01\0" "1", 4), "a", 2, 19, "position 2"},
        {std::string(63, '0') + "x", "a", 2, 19, "position 63"},
        {std::string(64, '0') + "x", "a", 2, 19, "position 64"},
        {std::string(1023, '1') + "y", "a", 2, 19, "position 1023"},
        {ok1024 + "0", "a", 2, 19, "1025"},                  // one character too many
        {std::string(65, '0'), "a", 1, 3, "65"},             // one fingerprint word only
        {"1", "12345678901234567", 2, 19, "17"},             // 17 bytes, 16 fit
        {"1", "123456789", 1, 18, "9"},                      // 9 bytes, 8 fit
        {"1", std::string(64, 'i'), 8, 41, "64"},            // 64 bytes, 64 fit: accepted below
    };
    // The bound i + 1 leaves out the last row, whose 64-byte id exactly fits its 8 words and would
    // not throw.
    for (size_t i = 0; i + 1 < cases.size(); ++i) {
        const Case& c = cases[i];
        for (int entry = 0; entry < 2; ++entry) {
            GuardedCfp g(static_cast<size_t>(c.cfpSize));
            try {
                if (entry == 0) utils::BitStrToCompactFPArray(c.bits, c.id, g.cfp(), c.molIdOffset, c.cfpSize);
                else utils::packCompactFP(c.bits, c.id, g.cfp(), c.molIdOffset, c.cfpSize);
                // This failure does not leave the function, so the guard check after the catch
                // still runs for an input that was wrongly accepted.
                ADD_FAILURE() << "case " << i << " entry " << entry << ": no exception";
            } catch (const std::invalid_argument& e) {
                EXPECT_NE(std::string(e.what()).find(c.inMessage), std::string::npos) << "case " << i << ": " << e.what();
            }
            // Only the words around the CFP are checked. What a rejected call leaves inside it is
            // not specified by this test.
            EXPECT_TRUE(g.guardsIntact()) << "case " << i << " entry " << entry << " len=" << c.bits.size();
        }
    }
    // The limits themselves are accepted.
    GuardedCfp full(41);
    utils::BitStrToCompactFPArray("1", std::string(64, 'i'), full.cfp(), 8, 41);
    // The limit of 63 lets 64 bytes be read, the full id area, with no terminator to stop at.
    EXPECT_EQ(utils::getMolIdFromCompactFPArray(full.cfp(), 63), std::string(64, 'i'));
    EXPECT_TRUE(full.guardsIntact());
}

// Reading stops at the first zero byte or after maxChars + 1 bytes, whichever comes first. In each
// row maxChars + 1 stays within molIdOffset * 8, so the read does not reach the fingerprint words.
TEST(CompactFPTest, MolIdFromIdArea) {
    struct Case {
        std::string stored;
        int molIdOffset, maxChars;
        std::string expected;
    };
    const Case cases[] = {
        {"ABC", 2, 15, "ABC"},
        {"", 2, 15, ""},
        {"123456789012345", 2, 15, "123456789012345"},
        {"1234567890123456", 2, 15, "1234567890123456"},  // full 16-byte area, no terminator
        {"ABCDEFG", 1, 3, "ABCD"},                        // only maxChars + 1 bytes are looked at
        {"ABCDEFG", 1, 7, "ABCDEFG"},
        {"ABCDEFGH", 1, 7, "ABCDEFGH"},
        {std::string(63, 'z'), 8, 63, std::string(63, 'z')},
    };
    for (const Case& c : cases) {
        // The smallest CFP that can hold the bit string "1": the id area, one fingerprint word and
        // the popcount.
        const int cfpSize = c.molIdOffset + 2;
        GuardedCfp g(static_cast<size_t>(cfpSize));
        utils::BitStrToCompactFPArray("1", c.stored, g.cfp(), c.molIdOffset, cfpSize);
        EXPECT_EQ(utils::getMolIdFromCompactFPArray(g.cfp(), c.maxChars), c.expected)
            << "stored='" << c.stored << "' maxChars=" << c.maxChars;
    }
}

// Queries given as words (bit i of the fingerprint in bit i % 64 of word i / 64) pack to the
// same compact form as their text, from any address.
TEST(PackedQueriesTest, WordsPackAsTheirText) {
    // 12 characters need 2 id words and 256 bits need 4 words, so the popcount is word 6 and
    // CFPSize is 7.
    const utils::CFPLayout layout = utils::CFPLayout::fromSizes(12, 256);
    BitGen gen(17);
    std::vector<std::string> texts;
    for (double density : {0.0, 0.05, 0.5, 1.0}) texts.push_back(gen.random(256, density).str);
    // Each query takes 4 words of 8 bytes, 32 bytes in all. The extra byte makes room for the
    // shifted start.
    std::vector<unsigned char> raw(1 + texts.size() * 4 * 8, 0);
    unsigned char* words = raw.data() + 1;  // off the 8-byte alignment
    for (size_t q = 0; q < texts.size(); ++q) {
        for (size_t i = 0; i < 256; ++i) {
            // Bit 70 goes to byte 8, bit 6, which on a little-endian machine is bit 6 of word 1.
            // Character 0 is the lowest bit here but the highest in the compact form, so fromWords
            // has to reverse the bit order inside each word.
            if (texts[q][i] == '1') words[q * 32 + i / 8] |= static_cast<unsigned char>(1u << (i % 8));
        }
    }
    // The views point into the strings of texts, which must not be changed or destroyed while the
    // views are in use.
    const std::vector<std::string_view> views(texts.begin(), texts.end());
    const PackedQueries fromText = PackedQueries::fromTexts(views, layout);
    const PackedQueries fromWords = PackedQueries::fromWords(words, texts.size(), layout);
    ASSERT_EQ(fromWords.size(), texts.size());
    const size_t fp = static_cast<size_t>(layout.molIdOffset);
    for (size_t q = 0; q < texts.size(); ++q) {
        // The comparison starts behind the id area and runs through the popcount, words 2 to 6.
        for (size_t w = fp; w < static_cast<size_t>(layout.CFPSize); ++w) {
            EXPECT_EQ(fromWords[q][w], fromText[q][w]) << "query " << q << ", word " << w;
        }
    }
    // A text of 255 characters does not match the layout's 256 bits and is refused, not padded.
    EXPECT_THROW(PackedQueries::fromTexts({texts[0].substr(1)}, layout), std::invalid_argument);
}

// The short form has one word for each full chunk of 64 characters and then the popcount, with no
// id and no word for a partial chunk. That is why "10" gives just {1}: the 1 is the count, not the
// bits.
TEST(ShortFormTest, ReferenceValues) {
    const std::string head64 = "1" + std::string(62, '0') + "1";
    struct Case {
        std::string bits;
        std::vector<unsigned long long> expected;
    };
    const Case cases[] = {
        {"", {0}},
        {std::string(64, '1'), {kAllOnes, 64}},
        {"10", {1}},
        {"1" + std::string(63, '0'), {uint64_t{1} << 63, 1}},
        // 70 characters: the first chunk, then the popcount of all 70 (the tail has no word).
        {head64 + "110101", {(uint64_t{1} << 63) | 1, 6}},
        {std::string(128, '1'), {kAllOnes, kAllOnes, 128}},
        {std::string(128, '0'), {0, 0, 0}},
        {std::string(63, '0') + "1", {1, 1}},
        {"01" + std::string(62, '0') + "01" + std::string(62, '0'), {uint64_t{1} << 62, uint64_t{1} << 62, 2}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(utils::getCompactFingerPrintArray(c.bits), c.expected) << "len=" << c.bits.size();
    }
}

TEST(ShortFormTest, EveryLength) {
    BitGen gen(77);
    for (size_t len : kLengths) {
        const Bits b = gen.random(len);
        const std::vector<unsigned long long> got = utils::getCompactFingerPrintArray(b.str);
        // 1000 characters give 15 full words and the count, 16 in all. The check is fatal because
        // the loop below indexes got.
        ASSERT_EQ(got.size(), len / 64 + 1) << "len=" << len;
        // The additional word makes room for the partial chunk. It is not compared, since the
        // short form keeps its bits only in the count.
        const std::vector<uint64_t> fp = expectedFpWords(b.str, len / 64 + 1);
        for (size_t w = 0; w < len / 64; ++w) EXPECT_EQ(got[w], fp[w]) << "len=" << len << " word " << w;
        EXPECT_EQ(got.back(), b.popcount) << "len=" << len;
    }
}

TEST(ShortFormTest, RejectsInvalidCharactersNamingTheFirst) {
    // Positions count from zero over the whole string and not within a chunk: the '2' after 70
    // zeros is at 70, though it is the seventh character of the tail.
    struct Case {
        std::string bits;
        size_t position;
    };
    const Case cases[] = {
        {"2", 0},
        {"01 ", 2},
        {"abc", 0},
        {std::string(64, '0') + "-", 64},
        {std::string("1\0", 2), 1},
        {" 1" + std::string(62, '0'), 0},  // no white space or sign accepted
        {"+1", 0},
        {std::string(64, '1') + "a", 64},
        {std::string(70, '0') + "21", 70},
    };
    for (const Case& c : cases) {
        try {
            utils::getCompactFingerPrintArray(c.bits);
            ADD_FAILURE() << "no exception for len=" << c.bits.size();
        } catch (const std::invalid_argument& e) {
            const std::string want = "position " + std::to_string(c.position);
            const std::string what = e.what();
            const size_t at = what.find(want);
            // The number must end where the expected one does, otherwise "position 1" would also
            // be found in "position 12". The cast is needed because isdigit is undefined for
            // negative char values.
            EXPECT_TRUE(at != std::string::npos && (at + want.size() == what.size() || !std::isdigit(static_cast<unsigned char>(what[at + want.size()]))))
                << what << " (expected " << want << ")";
        }
    }
}

// The result is -1 when the sizes differ or are not a multiple of 8 words, while two empty vectors
// are valid and give 0. As an example, 0xFF and 0x3 share 2 bits, which over 16 words makes 32.
TEST(BitwiseAndPopcountTest, ReferenceValues) {
    using V = std::vector<unsigned long long>;
    struct Case {
        V a, b;
        int expected;
    };
    const Case cases[] = {
        {V(8, kAllOnes), V(8, kAllOnes), 512},
        {V(16, kAllOnes), V(8, kAllOnes), -1},
        {V(8, kAllOnes), V(16, kAllOnes), -1},
        {V(12, kAllOnes), V(12, kAllOnes), -1},
        {V(7, 1), V(7, 1), -1},
        {V{}, V{}, 0},
        {V(8, 0xF0F0F0F0F0F0F0F0ull), V(8, 0x0F0F0F0F0F0F0F0Full), 0},
        {V(16, 0xFFull), V(16, 0x3ull), 32},
        {V(8, 3), V(8, 1), 8},
        {V(16, kAllOnes), V(16, 0x0F), 64},
        {V(8, 3), V{}, -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(utils::bitwiseAndPopcount(c.a, c.b), c.expected) << "sizes " << c.a.size() << "/" << c.b.size();
    }
}

// Counts one bit at a time, to have a reference that uses none of the code under test. The vector
// b must be at least as long as a.
uint64_t naiveCommonBits(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b) {
    uint64_t c = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        for (int bit = 0; bit < 64; ++bit) c += ((a[i] >> bit) & 1u) & ((b[i] >> bit) & 1u);
    }
    return c;
}

uint64_t naiveBitCount(const std::vector<uint64_t>& a) {
    uint64_t c = 0;
    for (uint64_t w : a) {
        for (int bit = 0; bit < 64; ++bit) c += (w >> bit) & 1u;
    }
    return c;
}

TEST(CommonBitsTest, MatchesPerBitCountOnRandomWords) {
    BitGen gen(12345);
    // The sizes lie on and next to multiples of 8, so both whole blocks of eight words and
    // leftovers of one or seven words are covered, as is the empty input.
    for (size_t n : {0, 1, 2, 7, 8, 9, 15, 16, 17, 33, 64}) {
        for (int round = 0; round < 20; ++round) {
            std::vector<uint64_t> a(n), b(n);
            for (size_t i = 0; i < n; ++i) {
                a[i] = gen.word();
                // Sparse, dense and extreme words alike.
                b[i] = (round % 3 == 0) ? gen.word() & gen.word() : (round % 3 == 1) ? gen.word() | gen.word() : a[i];
            }
            // Puts the largest possible count for a single word, 64, into the first round of every
            // non-empty size.
            if (n > 0 && round == 0) a[0] = b[0] = kAllOnes;
            const uint64_t expected = naiveCommonBits(a, b);
            EXPECT_EQ(utils::commonBits(a.data(), b.data(), n), expected) << "n=" << n << " round=" << round;
            EXPECT_EQ(utils::bitCount(a.data(), n), naiveBitCount(a)) << "n=" << n << " round=" << round;
            // Other sizes would make bitwiseAndPopcount return -1. The copies are made because
            // uint64_t and unsigned long long can be distinct types, and vectors of them do not
            // convert.
            if (n % 8 == 0) {
                const std::vector<unsigned long long> ua(a.begin(), a.end()), ub(b.begin(), b.end());
                EXPECT_EQ(utils::bitwiseAndPopcount(ua, ub), static_cast<int>(expected)) << "n=" << n;
            }
        }
    }
}

TEST(ClockTest, MonotonicMilliseconds) {
    const double a = utils::get_posix_clock_time();
    const double b = utils::get_posix_clock_time();
    EXPECT_GT(a, 0.0);
    // Equality is allowed, as two calls in a row may read the same clock value.
    EXPECT_LE(a, b);
}

}  // namespace
