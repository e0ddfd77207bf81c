// Updating stored molecules.
#include <algorithm>
#include <cstring>
#include <map>
#include <stdexcept>
#include <unordered_map>

#include "clustering/cluster_edits.hpp"
#include "store/fingerprint_store.hpp"
#include "utils/compact_fp.hpp"
#include "utils/db_names.hpp"
#include "utils/h5_datasets.hpp"
#include "utils/h5_groups.hpp"
#include "utils/log.hpp"

void FingerprintStore::updateFingerprints(const std::vector<FingerprintTuple>& fingerprints) {
    updateFingerprintViews(utils::viewsOf(fingerprints));
}

namespace {

// Later entries for the same id replace earlier ones: the last occurrence wins.
std::vector<utils::FingerprintView> lastOccurrences(const std::vector<utils::FingerprintView>& fps) {
    std::unordered_map<std::string_view, size_t> last;
    last.reserve(fps.size());
    for (size_t i = 0; i < fps.size(); ++i) last[fps[i].molId] = i;
    if (last.size() == fps.size()) return fps;
    std::vector<utils::FingerprintView> out;
    out.reserve(last.size());
    for (size_t i = 0; i < fps.size(); ++i) {
        if (last[fps[i].molId] == i) out.push_back(fps[i]);
    }
    return out;
}

}  // namespace

void FingerprintStore::updateFingerprintViews(const std::vector<utils::FingerprintView>& fingerprintsIn) {
    _requireWritable("update_fingerprints");
    lastUpdateTimings = UpdateTimings{};
    double t0 = utils::get_posix_clock_time();
    utils::checkBatch(fingerprintsIn, layout);  // every entry, numbered as the caller gave them
    const std::vector<utils::FingerprintView> fps = lastOccurrences(fingerprintsIn);
    const utils::dt_mol_fp_data batch = utils::packSorted(fps, layout);

    // All lookups before any write: one read of the stored rows of the batch's ids.
    std::vector<std::string_view> ids(batch.size());
    for (size_t pos = 0; pos < batch.size(); ++pos) ids[pos] = fps[batch.inputIndex[pos]].molId;
    std::vector<size_t> candidates;
    std::vector<uint64_t> candidateRows;
    std::vector<TMolData> rows;
    if (!ids.empty()) molDataTable->readRowsOfIds(ids, candidates, candidateRows, rows);
    std::vector<size_t> fresh;
    for (size_t pos = 0, k = 0; pos < batch.size(); ++pos) {
        if (k < candidates.size() && candidates[k] == pos) ++k;
        else fresh.push_back(pos);
    }
    std::vector<size_t> stored;
    std::vector<TMolData> storedRows;
    std::vector<uint64_t> storedRowIdx;
    for (size_t k = 0; k < candidates.size(); ++k) {
        if (rows[k].popcount != 0) {
            stored.push_back(candidates[k]);
            storedRows.push_back(rows[k]);
            storedRowIdx.push_back(candidateRows[k]);
        } else {
            fresh.push_back(candidates[k]);  // a row without bits counts as not stored
        }
    }
    std::sort(fresh.begin(), fresh.end());
    // One line for the whole batch: a line per new id would flood the output of large updates.
    if (!batch.popCount.empty()) {
        utils::logProgress("Update: " + std::to_string(fresh.size()) + " new molecule(s), " +
                           std::to_string(stored.size()) + " replaced");
    }
    std::set<int> touched, wholeBins;
    for (size_t pos : fresh) touched.insert(batch.popCount[pos]);
    double t1 = utils::get_posix_clock_time();
    lastUpdateTimings.lookupMs = t1 - t0;

    double t2 = t1;
    _writeAtomically([&] {
        if (!stored.empty()) _saveModifiedFpMolData(batch, fps, stored, storedRows, storedRowIdx, touched, wholeBins);
        if (!fresh.empty()) _saveFpMolData(batch, fps, fresh);
        t2 = utils::get_posix_clock_time();
        lastUpdateTimings.writeMs = t2 - t1;
        // Within the same call, the molecules appended to a bin join its clusters as a
        // clustering pass would add them; bins whose clusters could not follow a change are
        // clustered whole.
        const ClusteringTarget target = _clusteringTarget();
        changedBins.insert(touched.begin(), touched.end());
        changedBins.insert(wholeBins.begin(), wholeBins.end());
        const std::vector<int> bins(touched.begin(), touched.end());
        std::vector<BinTask> tasks = clusteringAgent->binsToCluster(target, &bins);
        for (BinTask& task : tasks) {
            if (wholeBins.erase(task.popCount)) task.work = BinWork::Whole;
        }
        for (int p : wholeBins) tasks.push_back({p, BinWork::Whole});
        std::sort(tasks.begin(), tasks.end(), [](const BinTask& a, const BinTask& b) { return a.popCount < b.popCount; });
        clusteringAgent->performInnerClusteringAndWrite(target, tasks);
    });
    lastUpdateTimings.clusterMs = utils::get_posix_clock_time() - t2;  // with the commit
}

void FingerprintStore::_saveModifiedFpMolData(const utils::dt_mol_fp_data& batch,
                                              const std::vector<utils::FingerprintView>& input,
                                              const std::vector<size_t>& positions, const std::vector<TMolData>& rows,
                                              const std::vector<uint64_t>& rowIndices, std::set<int>& touched,
                                              std::set<int>& wholeBins) {
    const size_t cs = static_cast<size_t>(layout.CFPSize);
    const size_t m = static_cast<size_t>(layout.molIdOffset);
    auto bins = utils::createOrOpenGroup(rootGroup.get(), names::kPopCountBins);

    // Check every stored location before the first write, so a damaged table changes nothing.
    std::map<int, std::vector<size_t>> byOldBin;  // old popcount -> indices into positions
    std::map<int, uint64_t> oldBinLength;
    for (size_t k = 0; k < positions.size(); ++k) {
        const TMolData& w = rows[k];
        touched.insert(w.popcount);
        touched.insert(batch.popCount[positions[k]]);
        byOldBin[w.popcount].push_back(k);
    }
    for (auto& [p, ks] : byOldBin) {
        auto bin = utils::createOrOpenGroup(bins.get(), names::binGroup(p));
        const uint64_t len = utils::sizeOfFingerPrintDatasetInH5(bin.get(), names::kCfpData);
        oldBinLength[p] = len;
        for (size_t k : ks) {
            const uint64_t o = rows[k].fpIndex;
            if (len > 0 && (o % cs != 0 || o + cs > len)) {
                throw std::runtime_error("row of molecule '" + std::string(input[batch.inputIndex[positions[k]]].molId) +
                                         "' points outside \"cfpData\" of bin " + std::to_string(p) +
                                         "; the file is inconsistent");
            }
        }
    }

    std::vector<uint64_t> rewriteIdx;
    std::vector<TMolData> rewriteRows;
    std::map<int, std::vector<size_t>> movedTo;  // new popcount -> indices into positions
    std::vector<unsigned long long> stored(cs);
    const std::vector<unsigned long long> zeros(cs - m, 0);
    for (auto& [p, ks] : byOldBin) {
        if (oldBinLength[p] == 0) continue;  // the bin has no fingerprints: nothing to replace
        auto bin = utils::createOrOpenGroup(bins.get(), names::binGroup(p));
        utils::WordDataset cfpData(bin.get(), names::kCfpData);
        // The bin's clusters follow each change of a member; clusters that cannot (no record of
        // their members) are clustered whole at the end of the call.
        const std::unique_ptr<ClusterEdits> edits = ClusterEdits::open(bin.get(), layout);
        bool changed = false;
        for (size_t k : ks) {
            const size_t pos = positions[k];
            const TMolData& w = rows[k];
            const utils::FingerprintView& f = input[batch.inputIndex[pos]];
            const bool member = edits && edits->covers(w.fpIndex);
            if (batch.popCount[pos] != w.popcount) {
                // Vacate the old place: fingerprint and popcount words become zero, the id stays.
                cfpData.write(w.fpIndex + m, cs - m, zeros.data());
                if (member) edits->remove(w.fpIndex);
                changed = true;
                movedTo[batch.popCount[pos]].push_back(k);
                continue;
            }
            cfpData.read(w.fpIndex, cs, stored.data());
            if (!std::equal(stored.begin() + static_cast<long>(m), stored.end() - 1, batch.cfp(pos) + m)) {
                cfpData.write(w.fpIndex, cs, batch.cfp(pos));
                if (member) edits->replace(w.fpIndex, batch.cfp(pos));
                changed = true;
            }
            const std::string_view oldSmiles(w.SMILES, strnlen(w.SMILES, sizeof(w.SMILES)));
            const bool fits = f.smiles.size() < sizeof(TMolData::SMILES);
            if (oldSmiles != (fits ? f.smiles : std::string_view())) {
                const std::string_view newSmiles = storableSmiles(f.molId, f.smiles);
                TMolData row = w;
                std::memset(row.SMILES, 0, sizeof(row.SMILES));
                if (!newSmiles.empty()) std::memcpy(row.SMILES, newSmiles.data(), newSmiles.size());
                rewriteIdx.push_back(rowIndices[k]);
                rewriteRows.push_back(row);
            }
        }
        if (changed && !(edits && edits->apply())) wholeBins.insert(p);
    }

    std::set<int> newBins;
    std::vector<unsigned long long> buffer;
    for (auto& [p, ks] : movedTo) {
        buffer.resize(ks.size() * cs);
        for (size_t j = 0; j < ks.size(); ++j) {
            std::memcpy(buffer.data() + j * cs, batch.cfp(positions[ks[j]]), cs * sizeof(unsigned long long));
        }
        const uint64_t first = _appendToBin(*bins, p, buffer);
        for (size_t j = 0; j < ks.size(); ++j) {
            const size_t k = ks[j];
            const utils::FingerprintView& f = input[batch.inputIndex[positions[k]]];
            // The row keeps its id bytes as stored.
            const std::string_view id(rows[k].ID, strnlen(rows[k].ID, sizeof(rows[k].ID)));
            rewriteIdx.push_back(rowIndices[k]);
            rewriteRows.push_back(makeRow(id, storableSmiles(f.molId, f.smiles), p, first + j * cs));
        }
        newBins.insert(p);
    }
    if (!newBins.empty()) _addPopCounts(newBins);
    if (!rewriteIdx.empty()) molDataTable->writeRowsAt(rewriteIdx, rewriteRows.data());
}
