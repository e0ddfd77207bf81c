// The Tanimoto score and the common-bit bound that search pruning relies on.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "utils/tanimoto.hpp"

namespace {

TEST(Tanimoto, IdenticalFingerprintsScoreOne) {
    for (uint64_t c = 1; c <= 4096; ++c) EXPECT_EQ(utils::tanimoto(c, c), 1.0f) << "popcount " << c;
    EXPECT_EQ(utils::tanimoto(0, 0), 0.0f);
}

TEST(Tanimoto, ScoreIsTheCorrectlyRoundedQuotient) {
    EXPECT_EQ(utils::tanimoto(27, 180), 0.15f);  // exactly the threshold it is compared with
    for (uint64_t u = 1; u <= 300; ++u) {
        for (uint64_t c = 0; c <= u; ++c) {
            EXPECT_EQ(utils::tanimoto(c, u), static_cast<float>(static_cast<double>(c) / static_cast<double>(u)));
        }
    }
}

// The bound is the smallest count whose score reaches t, found here by trying every count.
TEST(Tanimoto, MinCommonBitsIsExact) {
    const float inf = std::numeric_limits<float>::infinity();
    const float thresholds[] = {0.0f, 1e-30f, 0.05f, 0.1f, 0.15f, 0.2f, 1.0f / 3.0f, 0.5f, 0.7f,
                                0.8f, 0.9f, 0.95f, 0.99999994f, 1.0f, 1.5f, inf, -0.5f, std::nanf("")};
    for (float t : thresholds) {
        for (uint64_t a = 0; a <= 160; ++a) {
            for (uint64_t b = 0; b <= 160; b += (b < 40 ? 1 : 7)) {
                const uint64_t most = std::min(a, b);
                uint64_t expected = most + 1;
                if (!(t > 0.0f)) {
                    expected = 0;
                } else {
                    for (uint64_t c = 0; c <= most; ++c) {
                        if (utils::tanimoto(c, a + b - c) >= t) {
                            expected = c;
                            break;
                        }
                    }
                }
                ASSERT_EQ(utils::minCommonBits(a, b, t), expected) << "a " << a << ", b " << b << ", t " << t;
            }
        }
    }
}

}  // namespace
