// Appending molecules: check, pack, sort by popcount, one append per bin, then the rows.
#include <algorithm>
#include <cstring>
#include <iostream>
#include <memory>
#include <set>
#include <stdexcept>
#include <unordered_map>

#include "store/fingerprint_store.hpp"
#include "utils/compact_fp.hpp"
#include "utils/utf8.hpp"
#include "utils/h5_datasets.hpp"
#include "utils/h5_groups.hpp"
#include "utils/interruption.hpp"

namespace utils {

std::vector<FingerprintView> viewsOf(const std::vector<FingerprintTuple>& fingerprints) {
    std::vector<FingerprintView> views;
    views.reserve(fingerprints.size());
    for (const auto& t : fingerprints) views.push_back({std::get<0>(t), std::get<1>(t), std::get<2>(t)});
    return views;
}

}  // namespace utils

namespace {

// Rows go to the table in slices so that the row buffer stays small for large batches.
constexpr size_t kRowSlice = 16000;

// The id as it can be shown in a message: control characters (a NUL would end the text
// Python receives) and the bytes of an id that is not UTF-8 are written as \xNN.
std::string printable(std::string_view id) {
    static const char hex[] = "0123456789abcdef";
    const bool utf8 = utils::isValidUtf8(id);  // otherwise every non-ASCII byte is escaped too
    std::string out;
    for (unsigned char c : id) {
        if (c < 0x20 || c == 0x7f || (c >= 0x80 && !utf8)) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string describe(size_t i, std::string_view id) {
    return "molecule #" + std::to_string(i) + " (id '" + printable(id) + "')";
}

}  // namespace

void FingerprintStore::_checkInput(const std::vector<utils::FingerprintView>& fps) const {
    const size_t bits = static_cast<size_t>(fpSize) * 64;
    const size_t maxId = std::min<size_t>(static_cast<size_t>(molIdMaxLength), 63);
    for (size_t i = 0; i < fps.size(); ++i) {
        const auto& f = fps[i];
        if (f.molId.size() > maxId) {
            size_t chars = 0;
            for (unsigned char c : f.molId) chars += (c & 0xC0) != 0x80;
            const std::string length = chars == f.molId.size()
                                           ? std::to_string(chars) + " characters"
                                           : std::to_string(f.molId.size()) + " bytes in UTF-8 (" +
                                                 std::to_string(chars) + " characters)";
            throw std::invalid_argument(describe(i, f.molId) + ": the id has " + length + ", more than the " + std::to_string(maxId) +
                                        " this database allows");
        }
        if (!utils::isValidUtf8(f.molId)) {
            throw std::invalid_argument(describe(i, f.molId) + ": the id is not valid UTF-8");
        }
        if (!utils::isValidUtf8(f.smiles)) {
            throw std::invalid_argument(describe(i, f.molId) + ": the SMILES is not valid UTF-8");
        }
        if (f.molId.find('\0') != std::string_view::npos) {
            throw std::invalid_argument(describe(i, f.molId) + ": the id contains a NUL character");
        }
        if (f.smiles.find('\0') != std::string_view::npos) {
            throw std::invalid_argument(describe(i, f.molId) + ": the SMILES contains a NUL character");
        }
        try {
            utils::validateBitString(f.bits);
        } catch (const std::invalid_argument& e) {
            throw std::invalid_argument(describe(i, f.molId) + ": " + e.what());
        }
        // Queries must have exactly this size too, so a shorter string could never be found.
        if (f.bits.size() != bits) {
            throw std::invalid_argument(describe(i, f.molId) + ": the fingerprint has " +
                                        std::to_string(f.bits.size()) + " bits; this database expects exactly " +
                                        std::to_string(bits) + " characters '0' or '1'");
        }
    }
}

utils::dt_mol_fp_data FingerprintStore::_buildSortedMolFpData(const std::vector<utils::FingerprintView>& fps) {
    _checkInput(fps);
    const size_t n = fps.size();
    const size_t cs = static_cast<size_t>(CFPSize);
    std::vector<unsigned long long> packed(n * cs);
    std::vector<int32_t> pop(n);
    for (size_t i = 0; i < n; ++i) {
        if (i % 1024 == 0) utils::pollInterrupt();  // nothing is written yet: a clean stop
        unsigned long long* cfp = packed.data() + i * cs;
        utils::packCompactFP(fps[i].bits, fps[i].molId, cfp, static_cast<int>(molIdOffset), static_cast<int>(CFPSize));
        pop[i] = static_cast<int32_t>(cfp[CFPPopCountIndex]);
    }
    // Counting sort by popcount: stable, linear, one copy of each compact fingerprint.
    const size_t maxPop = static_cast<size_t>(fpSize) * 64;
    std::vector<size_t> start(maxPop + 2, 0);
    for (size_t i = 0; i < n; ++i) ++start[static_cast<size_t>(pop[i]) + 1];
    for (size_t p = 1; p < start.size(); ++p) start[p] += start[p - 1];
    utils::dt_mol_fp_data batch;
    batch.cfpSize = CFPSize;
    batch.words.resize(n * cs);
    batch.popCount.resize(n);
    batch.inputIndex.resize(n);
    for (size_t i = 0; i < n; ++i) {
        const size_t at = start[static_cast<size_t>(pop[i])]++;
        std::memcpy(batch.cfp(at), packed.data() + i * cs, cs * sizeof(unsigned long long));
        batch.popCount[at] = pop[i];
        batch.inputIndex[at] = static_cast<uint32_t>(i);
    }
    return batch;
}

namespace {

void fillRow(TMolData& row, const utils::FingerprintView& f, int32_t popcount, uint64_t fpIndex) {
    std::memset(&row, 0, sizeof(TMolData));
    std::memcpy(row.ID, f.molId.data(), f.molId.size());
    if (f.smiles.size() <= 1023) {
        std::memcpy(row.SMILES, f.smiles.data(), f.smiles.size());
    } else {
        std::cerr << "Warning: SMILES of molecule '" << f.molId << "' has " << f.smiles.size()
                  << " characters (at most 1023 fit); it is stored as an empty text" << std::endl;
    }
    row.popcount = popcount;
    row.fpIndex = fpIndex;
}

}  // namespace

void FingerprintStore::_addPopCounts(const std::set<int>& bins) {
    bool changed = false;
    for (int p : bins) {
        if (std::find(popCounts.begin(), popCounts.end(), p) == popCounts.end()) {
            popCounts.push_back(p);
            changed = true;
        }
    }
    if (!changed && utils::linkExists(rootGroup.get(), popCountArrayName)) return;
    std::sort(popCounts.begin(), popCounts.end());
    _writePopCountArray();
}

void FingerprintStore::_writePopCountArray() {
    std::vector<hsize_t> dims{popCounts.size()};
    utils::addDataSetToH5(rootGroup.get(), popCountArrayName, H5::PredType::NATIVE_INT, popCounts.data(), dims);
}

void FingerprintStore::_markUnclustered(H5::Group* bin) {
    if (bin->attrExists(binThresholdName)) bin->removeAttr(binThresholdName);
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
    const size_t cs = static_cast<size_t>(CFPSize);
    std::vector<uint64_t> fpIndex(positions.size());
    std::set<int> touched;
    auto bins = utils::createOrOpenGroup(rootGroup.get(), popCountBinsName);
    std::vector<unsigned long long> buffer;
    // positions are ascending, so the molecules of one popcount lie together.
    for (size_t a = 0; a < positions.size();) {
        const int p = batch.popCount[positions[a]];
        size_t b = a;
        while (b < positions.size() && batch.popCount[positions[b]] == p) ++b;
        auto bin = utils::createOrOpenGroup(bins.get(), _getPopCountGroupName(p));
        _markUnclustered(bin.get());
        uint64_t o = utils::sizeOfFingerPrintDatasetInH5(bin.get(), "cfpData");
        buffer.resize((b - a) * cs);
        for (size_t k = a; k < b; ++k) {
            std::memcpy(buffer.data() + (k - a) * cs, batch.cfp(positions[k]), cs * sizeof(unsigned long long));
            fpIndex[k] = o;
            o += cs;
        }
        utils::appendFingerPrintDatasetToH5(bin.get(), "cfpData", buffer.data(), buffer.size(), cs);
        touched.insert(p);
        a = b;
    }
    _addPopCounts(touched);
    std::vector<TMolData> rows(std::min(positions.size(), kRowSlice));
    // Slices end on the table's chunk boundaries (1000 rows), so no compressed chunk is
    // written twice.
    const size_t misaligned = static_cast<size_t>(molDataTable->numRecords() % 1000);
    for (size_t a = 0, k = 0; a < positions.size(); a += k) {
        k = std::min(a == 0 && misaligned ? 1000 - misaligned : kRowSlice, positions.size() - a);
        for (size_t j = 0; j < k; ++j) {
            const size_t pos = positions[a + j];
            fillRow(rows[j], input[batch.inputIndex[pos]], batch.popCount[pos], fpIndex[a + j]);
        }
        if (!molDataTable->append(rows.data(), static_cast<int>(k))) {
            throw std::runtime_error("cannot append rows to \"MoleculeDataTable\" of '" + fileName + "'");
        }
    }
}

void FingerprintStore::AppendFingerprints(std::vector<FingerprintTuple> fingerprints) {
    appendFingerprintViews(utils::viewsOf(fingerprints));
}

void FingerprintStore::appendFingerprintViews(const std::vector<utils::FingerprintView>& fingerprints) {
    requireWritable("append_fingerprints");
    if (fingerprints.empty()) {
        std::cerr << "Warning: No fingerprints to append!" << std::endl;
        return;
    }
    if (fingerprints.size() > UINT32_MAX) throw std::invalid_argument("too many fingerprints in one call");
    utils::dt_mol_fp_data batch = _buildSortedMolFpData(fingerprints);
    _checkNewIds(fingerprints);
    _writeOnCopy([&] { _saveFpMolData(batch, fingerprints, {}); });
}

void FingerprintStore::_checkNewIds(const std::vector<utils::FingerprintView>& fps) {
    // Built or loaded once per session (in memory here: the append's own copy of the file
    // stores it); appends keep it up to date.
    molDataTable->buildMolIdToIndexMap();
    std::unordered_map<std::string_view, size_t> seen;
    seen.reserve(fps.size());
    uint64_t row = 0;
    for (size_t i = 0; i < fps.size(); ++i) {
        // The empty id names no molecule (a file may have no room for ids at all): it may repeat.
        if (fps[i].molId.empty()) continue;
        const auto [earlier, isNew] = seen.emplace(fps[i].molId, i);
        if (!isNew) {
            throw std::invalid_argument(describe(i, fps[i].molId) +
                                        ": the id is given twice in this batch (also as molecule #" +
                                        std::to_string(earlier->second) + ")");
        }
        if (molDataTable->findIndex(std::string(fps[i].molId), row)) {
            throw std::invalid_argument(describe(i, fps[i].molId) + ": the id is already stored (row " +
                                        std::to_string(row) + "); use update_fingerprints to change it");
        }
    }
}
