#pragma once
// Similarity metrics beside Tanimoto, and the per-bin score rows the scans read them from.
//
// Every metric scores two fingerprints from three counts: a, the query's popcount, b, the
// molecule's, and c, the bits they share. For fixed a and b each score never decreases as c
// grows, so a bound on c (c <= min(a, b), or the bits the query shares with a cluster's OR
// representative) bounds the score. Within a popcount bin a and b are fixed: a search turns
// the metric into one row of scores indexed by c per bin, and its inner loop stays a popcount
// and a table lookup whatever the metric.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "utils/tanimoto.hpp"

namespace utils {

//! c / (a + b - c): the score every other part of the library uses.
struct TanimotoMetric {
    float operator()(uint64_t c, uint64_t a, uint64_t b) const { return tanimoto(c, a + b - c); }
};

//! 2c / (a + b), the correctly rounded single-precision quotient of two exact integers.
struct DiceMetric {
    float operator()(uint64_t c, uint64_t a, uint64_t b) const {
        return a + b == 0 ? 0.0f : static_cast<float>(2 * c) / static_cast<float>(a + b);
    }
};

//! c / sqrt(a b), evaluated in double precision and rounded once to single precision:
//! identical fingerprints score exactly 1 (sqrt(a a) is exact).
struct CosineMetric {
    float operator()(uint64_t c, uint64_t a, uint64_t b) const {
        if (a == 0 || b == 0) return 0.0f;
        return static_cast<float>(static_cast<double>(c) /
                                  std::sqrt(static_cast<double>(a) * static_cast<double>(b)));
    }
};

//! c / (alpha (a - c) + beta (b - c) + c), with alpha weighting the query's bits that the
//! molecule lacks and beta the molecule's bits that the query lacks: alpha = 1, beta = 0 asks
//! which share of the query is in the molecule. Evaluated in double precision (the weighted
//! sum of whole counts with single-precision weights is exact there) and rounded once; alpha =
//! beta = 1 gives Tanimoto's scores exactly, alpha = beta = 1/2 Dice's.
struct TverskyMetric {
    float alpha = 1.0f, beta = 1.0f;
    float operator()(uint64_t c, uint64_t a, uint64_t b) const {
        const double d = static_cast<double>(alpha) * static_cast<double>(a - c) +
                         static_cast<double>(beta) * static_cast<double>(b - c) + static_cast<double>(c);
        return d > 0.0 ? static_cast<float>(static_cast<double>(c) / d) : 0.0f;
    }
};

enum class MetricKind { Tanimoto, Dice, Cosine, Tversky };

//! The metric of one search call: chosen once, then read through ScoreRow.
class SimilarityMetric {
public:
    SimilarityMetric() = default;
    //! "tanimoto", "dice", "cosine" or "tversky" (alpha and beta finite and >= 0; the other
    //! metrics ignore them). Anything else throws std::invalid_argument naming it.
    static SimilarityMetric parse(const std::string& name, double alpha = 1.0, double beta = 1.0) {
        SimilarityMetric m;
        if (name == "tanimoto") m.kind = MetricKind::Tanimoto;
        else if (name == "dice") m.kind = MetricKind::Dice;
        else if (name == "cosine") m.kind = MetricKind::Cosine;
        else if (name == "tversky") m.kind = MetricKind::Tversky;
        else throw std::invalid_argument("unknown similarity metric '" + name + "': use tanimoto, dice, cosine or tversky");
        if (m.kind == MetricKind::Tversky) {
            if (!(alpha >= 0.0 && alpha <= 1e6) || !(beta >= 0.0 && beta <= 1e6)) {
                throw std::invalid_argument("Tversky weights must be finite numbers >= 0, got alpha " +
                                            std::to_string(alpha) + " and beta " + std::to_string(beta));
            }
            m.tversky = TverskyMetric{static_cast<float>(alpha), static_cast<float>(beta)};
        }
        return m;
    }

    MetricKind getKind() const { return kind; }
    //! Tversky's weights (1 and 1 for the other metrics).
    float getAlpha() const { return tversky.alpha; }
    float getBeta() const { return tversky.beta; }
    //! Whether score(c, a, b) == score(c, b, a) for every count: all but Tversky with unequal weights.
    bool isSymmetric() const { return kind != MetricKind::Tversky || tversky.alpha == tversky.beta; }

    //! The score of a query of popcount a and a molecule of popcount b sharing c bits (c <= min(a, b)).
    float score(uint64_t c, uint64_t a, uint64_t b) const {
        switch (kind) {
            case MetricKind::Dice: return DiceMetric{}(c, a, b);
            case MetricKind::Cosine: return CosineMetric{}(c, a, b);
            case MetricKind::Tversky: return tversky(c, a, b);
            case MetricKind::Tanimoto: break;
        }
        return TanimotoMetric{}(c, a, b);
    }

    //! The best score a molecule of popcount b can reach against a query of popcount a.
    float bound(uint64_t a, uint64_t b) const { return score(std::min(a, b), a, b); }

    //! Calls f with the policy object of the metric (TanimotoMetric, DiceMetric, ...).
    template <class F>
    void visit(F&& f) const {
        switch (kind) {
            case MetricKind::Dice: f(DiceMetric{}); return;
            case MetricKind::Cosine: f(CosineMetric{}); return;
            case MetricKind::Tversky: f(tversky); return;
            case MetricKind::Tanimoto: break;
        }
        f(TanimotoMetric{});
    }

private:
    MetricKind kind = MetricKind::Tanimoto;
    TverskyMetric tversky;
};

//! The scores of every common-bit count c = 0 ... min(a, b) for a query of popcount a and the
//! molecules of one bin (popcount b): filled once per bin visit, read in the scan's inner loop.
class ScoreRow {
public:
    void fill(const SimilarityMetric& metric, uint64_t a, uint64_t b) {
        scores.resize(static_cast<size_t>(std::min(a, b)) + 1);
        metric.visit([&](const auto& policy) {
            for (size_t c = 0; c < scores.size(); ++c) scores[c] = policy(c, a, b);
        });
    }

    float operator[](uint64_t c) const { return scores[static_cast<size_t>(c)]; }
    const float* data() const { return scores.data(); }
    uint64_t maxCommon() const { return scores.size() - 1; }
    //! Smallest count whose score reaches t (0 when t <= 0 or NaN); maxCommon() + 1 when none
    //! does. A count compared with it decides exactly whether the score reaches t.
    uint64_t minCommon(float t) const {
        if (!(t > 0.0f)) return 0;
        return static_cast<uint64_t>(std::partition_point(scores.begin(), scores.end(),
                                                          [t](float s) { return s < t; }) -
                                     scores.begin());
    }

private:
    std::vector<float> scores;
};

}  // namespace utils
