// Reading a stored molecule's fingerprint by its id, for queries by id.
#include <cstring>
#include <stdexcept>

#include "store/fingerprint_store.hpp"
#include "utils/db_names.hpp"
#include "utils/h5_datasets.hpp"

// The id leads to a table row, and the row's popcount names the bin while its fpIndex is the word
// offset of the compact fingerprint in that bin's "cfpData". An unknown id throws
// invalid_argument; a row that cannot be followed throws runtime_error.
std::string FingerprintStore::getFingerprintBitsFromID(const std::string& id) {
    _requireOpen("stored fingerprint");
    const auto section = _currentRead();
    _buildIdMap();
    uint64_t index = 0;
    if (!molDataTable->findIndex(id, index)) {
        throw std::invalid_argument("no molecule with id '" + id + "' in '" + fileName + "'");
    }
    TMolData row;
    std::memset(&row, 0, sizeof(row));
    molDataTable->readRowsAt({index}, &row);
    const H5::Group bins = rootGroup->openGroup(names::kPopCountBins);
    H5::Group bin = bins.openGroup(names::binGroup(row.popcount));
    utils::WordDataset cfpData(&bin, names::kCfpData);
    const uint64_t n = static_cast<uint64_t>(layout.CFPSize);
    // fpIndex counts words, not molecules: with n = 10 and 30 words stored, 20 is the last offset
    // that passes.
    if (row.popcount <= 0 || row.fpIndex + n > cfpData.size()) {
        throw std::runtime_error("the row of molecule '" + id + "' points outside \"cfpData\" of bin " +
                                 std::to_string(row.popcount) + " in '" + fileName + "'");
    }
    std::vector<unsigned long long> cfp(n);
    cfpData.read(row.fpIndex, n, cfp.data());
    // The inverse of the packing: character 64 k + j is bit 63 - j of fingerprint word k.
    const size_t m = static_cast<size_t>(layout.molIdOffset);
    // The string starts as all zeros, so the loop writes just the set bits. Character 70 is k = 1,
    // j = 6, taken from bit 57 of cfp[m + 1].
    std::string bits(static_cast<size_t>(layout.fpSize) * 64, '0');
    for (size_t k = 0; k < static_cast<size_t>(layout.fpSize); ++k) {
        for (size_t j = 0; j < 64; ++j) {
            if ((cfp[m + k] >> (63 - j)) & 1u) bits[64 * k + j] = '1';
        }
    }
    return bits;
}
