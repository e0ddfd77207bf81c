#pragma once
// Molecules on their way into the file: the caller's (id, bits, SMILES) views, checked, packed
// into compact fingerprints and ordered by popcount.
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

using FingerprintTuple = std::tuple<std::string, std::string, std::string>;

namespace utils {

//! One input molecule; the views must outlive the append or update that reads them.
struct FingerprintView {
    std::string_view molId;
    std::string_view bits;
    std::string_view smiles;
};

std::vector<FingerprintView> viewsOf(const std::vector<FingerprintTuple>& fingerprints);

//! A batch packed into compact fingerprints, sorted by popcount (ascending): molecule i of the
//! sorted order has words [i * cfpSize, (i + 1) * cfpSize) and came from input inputIndex[i].
struct dt_mol_fp_data {
    int64_t cfpSize = 0;
    std::vector<unsigned long long> words;
    std::vector<int32_t> popCount;
    std::vector<uint32_t> inputIndex;

    size_t size() const { return popCount.size(); }
    unsigned long long* cfp(size_t i) { return words.data() + i * static_cast<size_t>(cfpSize); }
    const unsigned long long* cfp(size_t i) const { return words.data() + i * static_cast<size_t>(cfpSize); }
};

}  // namespace utils
