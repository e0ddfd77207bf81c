// What a database file holds, read by molecule id and per popcount bin.
#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "store/database_file.hpp"
#include "utils/db_names.hpp"
#include "utils/h5_datasets.hpp"
#include "utils/h5_groups.hpp"

std::string DatabaseFile::getSmilesFromID(const std::string& id) { return getSmilesForIds({id}).smiles[0]; }

SmilesLookup DatabaseFile::getSmilesForIds(const std::vector<std::string>& ids) {
    _requireOpen("get_smiles_for_ids");
    const auto section = _currentRead();
    _buildIdMap();
    SmilesLookup out;
    out.smiles.resize(ids.size());
    std::vector<size_t> known;
    std::vector<uint64_t> rowsWanted;
    known.reserve(ids.size());
    rowsWanted.reserve(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
        uint64_t index = 0;
        if (molDataTable->findIndex(ids[i], index)) {
            known.push_back(i);
            rowsWanted.push_back(index);
        } else {
            out.unknown.push_back(i);
        }
    }
    // One pass over the table: each chunk holding wanted rows is inflated once, up to its last
    // wanted row.
    std::vector<TMolData> rows(rowsWanted.size());
    molDataTable->readRowsAt(rowsWanted, rows.data());
    for (size_t k = 0; k < known.size(); ++k) {
        const TMolData& row = rows[k];
        if (row.popcount > 0) out.smiles[known[k]].assign(row.SMILES, strnlen(row.SMILES, sizeof(row.SMILES)));
    }
    return out;
}

std::string DatabaseFile::getFingerprintBitsFromID(const std::string& id) {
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
    if (row.popcount <= 0 || row.fpIndex + n > cfpData.size()) {
        throw std::runtime_error("the row of molecule '" + id + "' points outside \"cfpData\" of bin " +
                                 std::to_string(row.popcount) + " in '" + fileName + "'");
    }
    std::vector<unsigned long long> cfp(n);
    cfpData.read(row.fpIndex, n, cfp.data());
    // The inverse of the packing: character 64 k + j is bit 63 - j of fingerprint word k.
    const size_t m = static_cast<size_t>(layout.molIdOffset);
    std::string bits(static_cast<size_t>(layout.fpSize) * 64, '0');
    for (size_t k = 0; k < static_cast<size_t>(layout.fpSize); ++k) {
        for (size_t j = 0; j < 64; ++j) {
            if ((cfp[m + k] >> (63 - j)) & 1u) bits[64 * k + j] = '1';
        }
    }
    return bits;
}

namespace {

// The shape of one bin: its rows and what its clusters hold, from dataset sizes only.
struct BinShape {
    std::optional<H5::Group> group;
    uint64_t rows = 0;
    uint64_t clusters = 0;
    uint64_t clustered = 0;
};

BinShape binShape(H5::Group& bins, int p, uint64_t n) {
    BinShape shape;
    if (!utils::linkExists(&bins, names::binGroup(p))) return shape;
    shape.group = bins.openGroup(names::binGroup(p));
    H5::Group& bin = *shape.group;
    // Checked lengths: a damaged file may declare far more rows than it stores.
    shape.rows = utils::storedSizeOfFingerPrintDatasetInH5(&bin, names::kCfpData) / n;
    if (utils::linkExists(&bin, names::kClusters)) {
        H5::Group clusters = bin.openGroup(names::kClusters);
        shape.clusters = utils::storedSizeOfFingerPrintDatasetInH5(&clusters, names::kClusterIDs);
        shape.clustered = utils::storedSizeOfFingerPrintDatasetInH5(&clusters, names::kFpArrayInCluster) / n;
    }
    return shape;
}

// The rows of a bin that hold a molecule: a vacated slot has a popcount word of 0.
uint64_t liveRows(H5::Group& bin, uint64_t rows, uint64_t n) {
    uint64_t live = 0;
    std::vector<unsigned long long> block;
    constexpr uint64_t kRows = 4096;
    for (uint64_t r = 0; r < rows; r += kRows) {
        const uint64_t k = std::min(kRows, rows - r);
        block.resize(k * n);
        utils::getFingerprintFromIndex(&bin, names::kCfpData, r * n, k * n, block.data());
        for (uint64_t i = 0; i < k; ++i) live += block[i * n + n - 1] != 0;
    }
    return live;
}

}  // namespace

std::vector<BinStatistics> DatabaseFile::binStatistics() {
    _requireOpen("bin_statistics");
    const auto section = _currentRead();
    std::vector<BinStatistics> out;
    if (!utils::linkExists(rootGroup.get(), names::kPopCountBins)) return out;
    const uint64_t n = static_cast<uint64_t>(layout.CFPSize);
    H5::Group bins = rootGroup->openGroup(names::kPopCountBins);
    for (int p : popCounts) {
        BinShape shape = binShape(bins, p, n);
        if (!shape.group) continue;
        out.push_back({p, liveRows(*shape.group, shape.rows, n), shape.clusters, shape.clustered});
    }
    return out;
}

std::map<int, uint64_t> DatabaseFile::unclusteredMolecules() {
    _requireOpen("unclusteredMolecules");
    const auto section = _currentRead();
    std::map<int, uint64_t> out;
    if (!utils::linkExists(rootGroup.get(), names::kPopCountBins)) return out;
    const uint64_t n = static_cast<uint64_t>(layout.CFPSize);
    H5::Group bins = rootGroup->openGroup(names::kPopCountBins);
    for (int p : popCounts) {
        BinShape shape = binShape(bins, p, n);
        // More slots than members: either slots vacated by updates or molecules added since the
        // bin was clustered. Only the popcount word tells them apart.
        if (!shape.group || shape.rows <= shape.clustered) continue;
        const uint64_t live = liveRows(*shape.group, shape.rows, n);
        if (live > shape.clustered) out[p] = live - shape.clustered;
    }
    return out;
}
