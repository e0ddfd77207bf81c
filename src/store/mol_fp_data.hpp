#pragma once
// Molecules on their way into the file: the caller's (id, bits, SMILES) views, checked, packed
// into compact fingerprints and ordered by popcount.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "utils/compact_fp.hpp"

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
//! sorted order came from input inputIndex[i] and has the words cfp(i). The words stay in the
//! order of the input (packed once, never moved): whoever writes them gathers them anyway.
struct dt_mol_fp_data {
    int64_t cfpSize = 0;
    std::unique_ptr<unsigned long long[]> words;  // input i at [i * cfpSize, (i + 1) * cfpSize)
    std::vector<int32_t> popCount;
    std::vector<uint32_t> inputIndex;

    size_t size() const { return popCount.size(); }
    const unsigned long long* cfp(size_t i) const {
        return words.get() + static_cast<size_t>(inputIndex[i]) * static_cast<size_t>(cfpSize);
    }
};

//! "molecule #i (id '...')" with the id made printable, for messages about one molecule.
std::string describeMolecule(size_t i, std::string_view id);

//! The batch input check: every molecule against the layout (id length, UTF-8, NUL
//! characters, bit string), before anything is written; std::invalid_argument naming the
//! first bad molecule.
void checkBatch(const std::vector<FingerprintView>& fingerprints, const CFPLayout& layout);

//! Checks the batch, packs it into compact fingerprints and sorts it by popcount.
dt_mol_fp_data packSorted(const std::vector<FingerprintView>& fingerprints, const CFPLayout& layout);

}  // namespace utils
