// Appending molecules: check, pack, sort by popcount, one append per bin, then the rows in the
// caller's order.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>
#include <stdexcept>

#include "store/fingerprint_store.hpp"
#include "utils/db_names.hpp"
#include "utils/h5_datasets.hpp"
#include "utils/h5_groups.hpp"
#include "utils/log.hpp"

void FingerprintStore::_addPopCounts(const std::set<int>& bins) {
    bool changed = false;
    for (int p : bins) {
        if (std::find(popCounts.begin(), popCounts.end(), p) == popCounts.end()) {
            popCounts.push_back(p);
            changed = true;
        }
    }
    if (!changed && utils::linkExists(rootGroup.get(), names::kPopCountArray)) return;
    std::sort(popCounts.begin(), popCounts.end());
    const std::vector<hsize_t> dims{popCounts.size()};
    utils::addDataSetToH5(rootGroup.get(), names::kPopCountArray, H5::PredType::NATIVE_INT, popCounts.data(), dims);
}

uint64_t FingerprintStore::_appendToBin(H5::Group& bins, int p, const std::vector<unsigned long long>& words) {
    auto bin = utils::createOrOpenGroup(&bins, names::binGroup(p));
    // The bin's clusters stay as they are: they record the part of "cfpData" they cover, and
    // the next clustering pass clusters what lies beyond it.
    const uint64_t first = utils::sizeOfFingerPrintDatasetInH5(bin.get(), names::kCfpData);
    const uint64_t n = static_cast<uint64_t>(layout.CFPSize);
    utils::appendFingerPrintDatasetToH5(bin.get(), names::kCfpData, words.data(), words.size(), n);
    return first;
}

void FingerprintStore::_saveFpMolData(const utils::dt_mol_fp_data& batch,
                                      const std::vector<utils::FingerprintView>& input,
                                      const std::vector<size_t>& positionsIn) {
    std::vector<size_t> positions = positionsIn;
    if (positions.empty()) {
        positions.resize(batch.size());
        for (size_t i = 0; i < positions.size(); ++i) positions[i] = i;
    }
    if (positions.empty()) return;
    const size_t cs = static_cast<size_t>(layout.CFPSize);
    std::vector<uint64_t> fpIndex(positions.size());
    std::set<int> touched;
    auto bins = utils::createOrOpenGroup(rootGroup.get(), names::kPopCountBins);
    std::vector<unsigned long long> buffer;
    // positions are ascending, so the molecules of one popcount lie together.
    for (size_t a = 0; a < positions.size();) {
        const int p = batch.popCount[positions[a]];
        size_t b = a;
        while (b < positions.size() && batch.popCount[positions[b]] == p) ++b;
        buffer.resize((b - a) * cs);
        for (size_t k = a; k < b; ++k) {
            std::memcpy(buffer.data() + (k - a) * cs, batch.cfp(positions[k]), cs * sizeof(unsigned long long));
        }
        const uint64_t first = _appendToBin(*bins, p, buffer);
        for (size_t k = a; k < b; ++k) fpIndex[k] = first + (k - a) * cs;
        touched.insert(p);
        a = b;
    }
    _addPopCounts(touched);
    changedBins.insert(touched.begin(), touched.end());
    // Rows are written in the order the caller gave the molecules, so the table's row order is
    // the order in which molecules were added (ties of row order are resolved by it).
    constexpr size_t kNone = SIZE_MAX;
    std::vector<size_t> atInput(input.size(), kNone);
    for (size_t k = 0; k < positions.size(); ++k) atInput[batch.inputIndex[positions[k]]] = k;
    std::vector<NewRow> rows;
    rows.reserve(positions.size());
    for (size_t i = 0; i < input.size(); ++i) {
        const size_t k = atInput[i];
        if (k == kNone) continue;
        const utils::FingerprintView& f = input[i];
        rows.push_back({f.molId, storableSmiles(f.molId, f.smiles), batch.popCount[positions[k]], fpIndex[k]});
    }
    if (!molDataTable->append(rows)) {
        throw std::runtime_error("cannot append rows to \"MoleculeDataTable\" of '" + fileName + "'");
    }
}

void FingerprintStore::AppendFingerprints(const std::vector<FingerprintTuple>& fingerprints) {
    appendFingerprintViews(utils::viewsOf(fingerprints));
}

void FingerprintStore::appendFingerprintViews(const std::vector<utils::FingerprintView>& fingerprints) {
    _requireWritable("append_fingerprints");
    if (fingerprints.empty()) {
        utils::logWarning("Warning: No fingerprints to append!");
        return;
    }
    if (fingerprints.size() > UINT32_MAX) throw std::invalid_argument("too many fingerprints in one call");
    const utils::dt_mol_fp_data batch = utils::packSorted(fingerprints, layout);
    _refuseKnownIds(fingerprints);
    _writeAtomically([&] { _saveFpMolData(batch, fingerprints, {}); });
}

void FingerprintStore::_refuseKnownIds(const std::vector<utils::FingerprintView>& fps) {
    // The id hashes are loaded once per session (or taken from the id map, which the append's
    // commit then stores with them); only the rows whose hash matches are read.
    std::vector<std::string_view> ids(fps.size());
    for (size_t i = 0; i < fps.size(); ++i) ids[i] = fps[i].molId;
    uint64_t row = 0;
    const size_t i = molDataTable->firstKnownId(ids, row);
    if (i == ids.size()) return;
    const uint64_t first = molDataTable->numRecords();
    if (row >= first) {
        throw std::invalid_argument(utils::describeMolecule(i, fps[i].molId) +
                                    ": the id is given twice in this batch (also as molecule #" +
                                    std::to_string(row - first) + ")");
    }
    throw std::invalid_argument(utils::describeMolecule(i, fps[i].molId) + ": the id is already stored (row " +
                                std::to_string(row) + "); use update_fingerprints to change it");
}
