/*
 * Finds the stored molecules whose fingerprints hold all the query's bits, narrowing by bin
 * popcount, then by cluster representative, then member by member. The constructor gives each bin
 * a base number from a running total, and run() and ids() walk the bins in that same order, so a
 * candidate from run() is a position in the vector from ids(). Both fetch member words through
 * _members(), which points into memory or fills a buffer owned by the caller.
 */
#include "search/substructure_screen.hpp"

#include <stdexcept>

#include "clustering/member_range.hpp"

namespace {

//! The query's nonzero words: a containment test looks at these only.
struct QueryWords {
    // Parallel to bits: bits[i] is the query's word number index[i].
    std::vector<uint32_t> index;
    std::vector<uint64_t> bits;

    QueryWords(const uint64_t* q, size_t f) {
        for (size_t w = 0; w < f; ++w) {
            if (q[w] == 0) continue;
            index.push_back(static_cast<uint32_t>(w));
            bits.push_back(q[w]);
        }
    }
    //! True when x holds every bit of the query.
    bool containedIn(const uint64_t* x) const {
        for (size_t i = 0; i < index.size(); ++i) {
            // With query bits 0110, a word 0111 passes, since the AND gives 0110 back; 0100 fails,
            // and the remaining words are not looked at.
            if ((x[index[i]] & bits[i]) != bits[i]) return false;
        }
        return true;
    }
};

}  // namespace

SubstructureScreen::SubstructureScreen(const std::vector<LoadedBin>& bins, const utils::CFPLayout& layout,
                                       MemberReader readMembers)
    : bins(bins),
      readMembers(std::move(readMembers)),
      m(static_cast<size_t>(layout.molIdOffset)),
      f(static_cast<size_t>(layout.fpSize)),
      n(static_cast<size_t>(layout.CFPSize)),
      idChars(layout.molIdMaxChars) {
    for (const LoadedBin& bin : bins) {
        // Bins of 3, 0 and 5 molecules get the bases 0, 3 and 3, and total ends at 8.
        binBase.push_back(total);
        total += bin.numFPs;
    }
}

const unsigned long long* SubstructureScreen::_members(const LoadedBin& bin, uint64_t start, uint64_t end,
                                                       std::vector<unsigned long long>& buffer) const {
    // The offsets count words, not molecules. A pointer into buffer holds only until the buffer is
    // next filled, so callers finish with one range before asking for another.
    if (!bin.fpArray.empty()) return bin.fpArray.data() + start;
    if (!readMembers) throw std::runtime_error("substructure screen: the members of a bin are not loaded");
    readMembers(bin.popCount, start, end, buffer);
    return buffer.data();
}

std::vector<std::string> SubstructureScreen::ids() const {
    std::vector<std::string> out;
    out.reserve(total);
    std::vector<unsigned long long> buffer;
    for (const LoadedBin& bin : bins) {
        const uint64_t end = bin.numFPs * n;
        // An empty bin has an empty fpArray too, so without this test it would go to the reader,
        // or throw when there is none.
        if (end == 0) continue;
        const unsigned long long* x = _members(bin, 0, end, buffer);
        for (uint64_t w = 0; w < end; w += n) out.push_back(utils::getMolIdFromCompactFPArray(x + w, idChars));
    }
    return out;
}

ScreenResult SubstructureScreen::run(const unsigned long long* query) const {
    // The last word of a compact fingerprint is its popcount.
    const uint64_t qPop = query[n - 1];
    if (qPop == 0) throw std::invalid_argument("substructure screen: the query fingerprint has no bit set");
    const QueryWords q(reinterpret_cast<const uint64_t*>(query) + m, f);
    ScreenResult r;
    std::vector<unsigned long long> buffer;
    for (size_t b = 0; b < bins.size(); ++b) {
        const LoadedBin& bin = bins[b];
        // A molecule with fewer bits than the query cannot hold all of them.
        if (static_cast<uint64_t>(bin.popCount) < qPop) {
            ++r.binsSkipped;
            continue;
        }
        const unsigned long long* reps = bin.clusterFPs.data();
        for (uint64_t k = 0; k < bin.numClusters; ++k) {
            if (!q.containedIn(reinterpret_cast<const uint64_t*>(reps + k * n + m))) {
                ++r.clustersSkipped;
                continue;
            }
            ++r.clustersScanned;
            const clusters::MemberRange range = clusters::memberRange(reps, k, n);
            const unsigned long long* x = _members(bin, range.start, range.end, buffer);
            const uint64_t count = range.count(n);
            // range.start counts words, so it is divided by n: with n = 20, a bin base of 100 and
            // a start of 60, the cluster's first molecule is number 103.
            const uint64_t first = binBase[b] + range.start / n;
            for (uint64_t i = 0; i < count; ++i) {
                if (q.containedIn(reinterpret_cast<const uint64_t*>(x + i * n + m))) r.candidates.push_back(first + i);
            }
            r.membersTested += count;
        }
    }
    return r;
}
