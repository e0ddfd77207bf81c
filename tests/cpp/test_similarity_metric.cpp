// The similarity metrics and the score rows whose bounds the search prunes with.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "utils/similarity_metric.hpp"

namespace {

struct Case {
    const char* name;
    double alpha, beta;
};

const Case kMetrics[] = {{"tanimoto", 1, 1}, {"dice", 1, 1},      {"cosine", 1, 1},     {"tversky", 0.7, 0.3},
                         {"tversky", 1, 0},  {"tversky", 0, 1},   {"tversky", 0.5, 0.5}, {"tversky", 1, 1},
                         {"tversky", 0, 0},  {"tversky", 2, 0.25}, {"tversky", 0.1, 0.9}};

const float kThresholds[] = {0.0f, 1e-30f, 0.05f, 0.15f, 1.0f / 3.0f, 0.5f, 0.7f, 0.8f, 0.9f, 0.95f, 0.99999994f,
                             1.0f, 1.5f, std::numeric_limits<float>::infinity(), -0.5f, std::nanf("")};

std::string label(const Case& m) {
    return std::string(m.name) + "(" + std::to_string(m.alpha) + ", " + std::to_string(m.beta) + ")";
}

// Every (a, b, c) with a, b <= 72: the row is the metric's score, never decreases with c, its
// last entry is the bound, and minCommon is the first count reaching t, found by trying all.
TEST(SimilarityMetric, RowBoundsAreExactForEveryPopcountTriple) {
    utils::ScoreRow row;
    for (const Case& mc : kMetrics) {
        const utils::SimilarityMetric metric = utils::SimilarityMetric::parse(mc.name, mc.alpha, mc.beta);
        for (uint64_t a = 0; a <= 72; ++a) {
            for (uint64_t b = 0; b <= 72; ++b) {
                row.fill(metric, a, b);
                const uint64_t most = std::min(a, b);
                ASSERT_EQ(row.maxCommon(), most);
                for (uint64_t c = 0; c <= most; ++c) {
                    ASSERT_EQ(row[c], metric.score(c, a, b));
                    if (c > 0) {
                        ASSERT_LE(row[c - 1], row[c]) << label(mc) << " a " << a << " b " << b << " c " << c;
                    }
                }
                ASSERT_EQ(metric.bound(a, b), row[most]);
                for (float t : kThresholds) {
                    uint64_t expected = most + 1;
                    if (!(t > 0.0f)) {
                        expected = 0;
                    } else {
                        for (uint64_t c = 0; c <= most; ++c) {
                            if (metric.score(c, a, b) >= t) {
                                expected = c;
                                break;
                            }
                        }
                    }
                    ASSERT_EQ(row.minCommon(t), expected) << label(mc) << " a " << a << " b " << b << " t " << t;
                }
            }
        }
    }
}

// What the scan over every pair relies on: a symmetric metric scores (c, a, b) as (c, b, a),
// and its bound never rises as the second popcount grows past the first (popcount bins are
// visited in ascending order and the scan stops at the first that cannot reach the threshold).
TEST(SimilarityMetric, SymmetricMetricsAreSymmetricAndTheirBoundFallsWithTheOtherPopcount) {
    for (const Case& mc : kMetrics) {
        const utils::SimilarityMetric metric = utils::SimilarityMetric::parse(mc.name, mc.alpha, mc.beta);
        ASSERT_EQ(metric.isSymmetric(), std::string(mc.name) != "tversky" || mc.alpha == mc.beta) << label(mc);
        if (!metric.isSymmetric()) continue;
        for (uint64_t a = 0; a <= 72; ++a) {
            for (uint64_t b = 0; b <= 72; ++b) {
                for (uint64_t c = 0; c <= std::min(a, b); ++c) {
                    ASSERT_EQ(metric.score(c, a, b), metric.score(c, b, a)) << label(mc) << " a " << a << " b " << b;
                }
                if (b >= a) {
                    ASSERT_LE(metric.bound(a, b + 1), metric.bound(a, b)) << label(mc) << " a " << a << " b " << b;
                }
            }
        }
    }
}

// The formulas, evaluated independently in long double and rounded once; identical
// fingerprints score exactly 1 under every metric.
TEST(SimilarityMetric, ScoresFollowTheirFormulas) {
    for (uint64_t a = 0; a <= 200; ++a) {
        for (uint64_t b = 0; b <= 200; b += 3) {
            for (uint64_t c = 0; c <= std::min(a, b); ++c) {
                const long double la = a, lb = b, lc = c;
                const float dice = a + b ? static_cast<float>(static_cast<double>(2 * lc / (la + lb))) : 0.0f;
                ASSERT_EQ(utils::DiceMetric{}(c, a, b), dice);
                if (a && b) {
                    const double cosine = static_cast<double>(lc / std::sqrt(la * lb));
                    ASSERT_NEAR(utils::CosineMetric{}(c, a, b), cosine, 1e-7);
                }
                ASSERT_EQ(utils::TanimotoMetric{}(c, a, b), utils::tanimoto(c, a + b - c));
                ASSERT_EQ((utils::TverskyMetric{1.0f, 1.0f}(c, a, b)), utils::tanimoto(c, a + b - c));
                ASSERT_EQ((utils::TverskyMetric{0.5f, 0.5f}(c, a, b)), dice);
                const double tv = static_cast<double>(lc / (0.7L * (la - lc) + 0.3L * (lb - lc) + lc));
                if (c > 0) {
                    ASSERT_NEAR((utils::TverskyMetric{0.7f, 0.3f}(c, a, b)), tv, 1e-6);
                }
            }
        }
    }
    for (const Case& mc : kMetrics) {
        const auto metric = utils::SimilarityMetric::parse(mc.name, mc.alpha, mc.beta);
        for (uint64_t p = 1; p <= 4096; ++p) ASSERT_EQ(metric.score(p, p, p), 1.0f) << label(mc) << " " << p;
        ASSERT_EQ(metric.score(0, 0, 0), 0.0f);
    }
    // Tversky with alpha = 1, beta = 0 is the share of the query found in the molecule.
    EXPECT_EQ((utils::TverskyMetric{1.0f, 0.0f}(3, 4, 40)), 0.75f);
    EXPECT_EQ((utils::TverskyMetric{0.0f, 1.0f}(3, 4, 40)), 0.075f);
}

TEST(SimilarityMetric, ParseRejectsUnknownNamesAndBadWeights) {
    EXPECT_TRUE(utils::SimilarityMetric::parse("tversky", 0.7, 0.7).isSymmetric());
    EXPECT_FALSE(utils::SimilarityMetric::parse("tversky", 0.7, 0.3).isSymmetric());
    EXPECT_TRUE(utils::SimilarityMetric::parse("cosine").isSymmetric());
    EXPECT_EQ(utils::SimilarityMetric().getKind(), utils::MetricKind::Tanimoto);
    for (const char* bad : {"", "Tanimoto", "jaccard"}) {
        EXPECT_THROW(utils::SimilarityMetric::parse(bad), std::invalid_argument) << bad;
    }
    const double inf = std::numeric_limits<double>::infinity();
    for (double w : {-0.1, inf, std::nan("")}) {
        EXPECT_THROW(utils::SimilarityMetric::parse("tversky", w, 0.5), std::invalid_argument);
        EXPECT_THROW(utils::SimilarityMetric::parse("tversky", 0.5, w), std::invalid_argument);
        EXPECT_NO_THROW(utils::SimilarityMetric::parse("dice", w, w));
    }
}

}  // namespace
