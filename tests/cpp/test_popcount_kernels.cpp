// Each common-bit kernel compiled in, called by name, against a bit-by-bit count. The kernel in
// use depends on the processor, so every kernel the processor can run is checked here directly.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "utils/popcount_kernels.hpp"

namespace {

constexpr uint64_t kOnes = ~uint64_t{0};
constexpr uint64_t kSentinel = 0xDEADBEEFDEADBEEFull;

uint64_t commonBitsOneByOne(const uint64_t* a, const uint64_t* b, size_t f) {
    uint64_t c = 0;
    for (size_t w = 0; w < f; ++w) {
        for (unsigned bit = 0; bit < 64; ++bit) c += (a[w] >> bit) & (b[w] >> bit) & 1u;
    }
    return c;
}

enum class Words { Random, AllOnes, Zeros, Mixed };

// Mixed: each word is at random all ones, zero, one set bit or random.
uint64_t makeWord(Words kind, std::mt19937_64& rng) {
    switch (kind) {
        case Words::Random: return rng();
        case Words::AllOnes: return kOnes;
        case Words::Zeros: return 0;
        case Words::Mixed: break;
    }
    switch (rng() % 4) {
        case 0: return kOnes;
        case 1: return 0;
        case 2: return uint64_t{1} << (rng() % 64);
        default: return rng();
    }
}

class PopcountKernel : public testing::TestWithParam<std::string> {};

TEST(CommonBitsKernelLookup, PopcntAlwaysRunsAndTheKernelInUseIsOneOfThem) {
    EXPECT_NE(utils::commonBitsKernel("popcnt"), nullptr);
    EXPECT_EQ(utils::commonBitsKernel("no-such-kernel"), nullptr);
    EXPECT_NE(utils::commonBitsKernel(utils::commonBitsKernelName()), nullptr) << utils::commonBitsKernelName();
}

// Rows lie `stride` words apart; the words between them are all ones, so a kernel reading past f
// words of a row counts too much. The input holds exactly what the kernel may read and the output
// one sentinel past `count`.
TEST_P(PopcountKernel, MatchesBitByBitCount) {
    const utils::CommonBitsKernel kernel = utils::commonBitsKernel(GetParam().c_str());
    if (!kernel) GTEST_SKIP() << "this processor cannot run the " << GetParam() << " kernel";

    std::mt19937_64 rng(20241216);
    for (Words kind : {Words::Random, Words::AllOnes, Words::Zeros, Words::Mixed}) {
        for (size_t f = 1; f <= 20; ++f) {
            for (size_t count : {0, 1, 3, 9, 17}) {  // none, one, odd, more than 8
                for (size_t gap : {0, 1, 5}) {
                    const size_t stride = f + gap;
                    std::vector<uint64_t> q(f);
                    for (auto& w : q) w = makeWord(kind, rng);
                    std::vector<uint64_t> base(count ? (count - 1) * stride + f : 0, kOnes);
                    for (size_t i = 0; i < count; ++i) {
                        for (size_t w = 0; w < f; ++w) base[i * stride + w] = makeWord(kind, rng);
                    }
                    std::vector<uint64_t> out(count + 1, kSentinel);

                    kernel(q.data(), base.data(), stride, count, f, out.data());

                    for (size_t i = 0; i < count; ++i) {
                        ASSERT_EQ(out[i], commonBitsOneByOne(q.data(), base.data() + i * stride, f))
                            << "words kind " << static_cast<int>(kind) << ", f " << f << ", count " << count
                            << ", stride " << stride << ", row " << i;
                    }
                    ASSERT_EQ(out[count], kSentinel) << "f " << f << ", count " << count << ", stride " << stride;
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(ByName, PopcountKernel, testing::Values("popcnt", "avx512-vpopcntdq"),
                         [](const testing::TestParamInfo<std::string>& info) {
                             return info.param == "popcnt" ? std::string("Popcnt") : std::string("Avx512Vpopcntdq");
                         });

}  // namespace
