#include "store/mol_data_table.hpp"

#include <hdf5_hl.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <unordered_map>

#include "store/layout_checks.hpp"
#include "store/table_chunks.hpp"
#include "utils/log.hpp"

namespace {

// Copies at most size - 1 bytes of text into the field and zeroes the rest of it.
template <size_t size>
void writeText(char (&field)[size], std::string_view text) {
    const size_t n = std::min(text.size(), size - 1);
    // An empty view may hold no pointer at all: copy only what is there.
    if (n > 0) std::memcpy(field, text.data(), n);
    std::memset(field + n, 0, size - n);
}

}  // namespace

void writeRow(TMolData& row, const NewRow& values) {
    writeText(row.ID, values.id);
    row.popcount = values.popcount;
    row.padding = 0;
    row.fpIndex = values.fpIndex;
    writeText(row.SMILES, values.smiles);
}

TMolData makeRow(std::string_view id, std::string_view smiles, int32_t popcount, uint64_t fpIndex) {
    TMolData row;
    writeRow(row, {id, smiles, popcount, fpIndex});
    return row;
}

std::string_view storableSmiles(std::string_view id, std::string_view smiles) {
    if (smiles.size() < sizeof(TMolData::SMILES)) return smiles;
    utils::logWarning("Warning: SMILES of molecule '" + utils::printable(id) + "' has " + std::to_string(smiles.size()) +
                      " characters (at most 1023 fit); it is stored as an empty text");
    return {};
}

const char* const MolDataTable::table_name = "MoleculeDataTable";
const char* const MolDataTable::mol_id_index_table_name = "MolIdIndexTable";

namespace {

// Rows per chunk of the stored id map.
constexpr uint64_t kIdIndexChunkRows = 1000;

// Ids are read a few chunks at a time: one read across many compressed chunks makes the
// library hold all of them inflated at once.
constexpr uint64_t kMapBatch = 16000;

struct MolIdIndexRecord {
    char ID[64];
    uint64_t index;
};
static_assert(sizeof(MolIdIndexRecord) == 72, "MolIdIndexTable rows are 72 bytes");
// The fields of a record, for the table interface.
constexpr size_t kIdRecordOffsets[2] = {offsetof(MolIdIndexRecord, ID), offsetof(MolIdIndexRecord, index)};
constexpr size_t kIdRecordSizes[2] = {sizeof(MolIdIndexRecord::ID), sizeof(MolIdIndexRecord::index)};

std::string_view idFromField(const char* field) { return std::string_view(field, strnlen(field, 64)); }

bool linkExistsAt(hid_t loc, const char* name) { return H5Lexists(loc, name, H5P_DEFAULT) > 0; }

}  // namespace

MolDataTable::MolDataTable(H5::Group* root, bool exists, bool mayWrite)
    : tableExists(false), writable(mayWrite), rootGroup(root), locId(root->getId()) {
    fieldOffsets[0] = offsetof(TMolData, ID);
    fieldOffsets[1] = offsetof(TMolData, popcount);
    fieldOffsets[2] = offsetof(TMolData, fpIndex);
    fieldOffsets[3] = offsetof(TMolData, SMILES);
    fieldSizes[0] = sizeof(TMolData::ID);
    fieldSizes[1] = sizeof(TMolData::popcount);
    fieldSizes[2] = sizeof(TMolData::fpIndex);
    fieldSizes[3] = sizeof(TMolData::SMILES);
    _setupDataTypes();
    tableExists = exists;
    if (tableExists) {
        hsize_t nf = 0, nr = 0;
        if (H5TBget_table_info(locId, table_name, &nf, &nr) >= 0) {
            if (nf != nFields) {
                throw std::runtime_error("\"MoleculeDataTable\" has " + std::to_string(nf) + " fields instead of 4");
            }
            nRecords = nr;
        }
        const utils::H5Id ds(H5Dopen2(locId, table_name, H5P_DEFAULT), H5Dclose);
        const utils::H5Id dcpl(ds.get() < 0 ? -1 : H5Dget_create_plist(ds.get()), H5Pclose);
        hsize_t dim = 0;
        if (dcpl.get() >= 0 && H5Pget_chunk(dcpl.get(), 1, &dim) == 1 && dim > 0) chunkRows = dim;
    }
}

void MolDataTable::setLocation(H5::Group* root, bool mayWrite) {
    rootGroup = root;
    locId = root->getId();
    writable = mayWrite;
}

void MolDataTable::_setupDataTypes() {
    idType = utils::makeFixedStringType(64);
    smilesType = utils::makeFixedStringType(1024);
    fieldTypes[0] = idType.get();
    fieldTypes[1] = H5T_NATIVE_INT;
    fieldTypes[2] = H5T_NATIVE_HSIZE;
    fieldTypes[3] = smilesType.get();
}

int MolDataTable::_createTable() {
    chunkRows = kNewTableChunkRows;
    herr_t st = H5TBmake_table(table_name, locId, table_name, nFields, 0, typeSize, fieldNames, fieldOffsets,
                               fieldTypes, chunkRows, nullptr, compress, nullptr);
    if (st >= 0) tableExists = true;
    return st;
}

bool MolDataTable::_appendRows(const char* name, const RowFormat& format, uint64_t storedRows, size_t rows,
                               table_chunks::Matching matching, const table_chunks::RowWriter& writeRow) {
    const utils::H5Id ds(H5Dopen2(locId, name, H5P_DEFAULT), H5Dclose);
    if (ds.get() < 0) throw std::runtime_error(std::string("cannot open \"") + name + "\"");
    // Rows are made in place in their chunks and deflated here, on every core and faster than
    // the table interface would; a table of another kind goes through the interface.
    if (!table_chunks::usable(ds.get(), format.memoryType)) {
        std::vector<unsigned char> made(rows * format.size);
        for (size_t i = 0; i < rows; ++i) writeRow(i, made.data() + i * format.size);
        return H5TBappend_records(locId, name, rows, format.size, format.offsets, format.sizes, made.data()) >= 0;
    }
    const hsize_t rowsAfter[1] = {storedRows + rows};
    if (H5Dset_extent(ds.get(), rowsAfter) < 0) throw std::runtime_error(std::string("cannot extend \"") + name + "\"");
    std::vector<uint64_t> indices(rows);
    for (size_t j = 0; j < rows; ++j) indices[j] = storedRows + j;
    table_chunks::write(ds.get(), format.size, indices, writeRow, matching, storedRows, name);
    return true;
}

bool MolDataTable::append(const std::vector<NewRow>& rows) {
    if (!tableExists && _createTable() < 0) return false;
    // A writer keeps the id hashes of every row (and their stored copy) as rows come.
    if (writable) _readyRowHashes();
    const utils::H5Id memoryType = _memoryRowType();
    if (!_appendRows(table_name, {memoryType.get(), sizeof(TMolData), fieldOffsets, fieldSizes}, nRecords, rows.size(),
                     table_chunks::Matching::runs, [&](size_t i, unsigned char* row) {
                         writeRow(*reinterpret_cast<TMolData*>(row), rows[i]);
                     })) {
        return false;
    }
    const uint64_t first = nRecords;
    nRecords += rows.size();
    for (size_t j = 0; j < rows.size(); ++j) {
        const std::string_view id = rows[j].id.substr(0, sizeof(TMolData::ID) - 1);
        if (mapReady) molIdToIndex.assign(id, first + j);
        if (rowHashes.isReady()) rowHashes.push(id);
    }
    _storeNewIds(rows, first);
    return true;
}

size_t MolDataTable::firstKnownId(const std::vector<std::string_view>& ids, uint64_t& row) {
    size_t known = ids.size();
    std::unordered_map<std::string_view, size_t> seen;
    seen.reserve(ids.size());
    std::vector<std::string_view> named;  // the ids that name a molecule
    std::vector<size_t> namedAt;
    for (size_t i = 0; i < ids.size(); ++i) {
        if (ids[i].empty()) continue;
        const auto [it, added] = seen.emplace(ids[i], i);
        if (!added && known == ids.size()) {
            known = i;
            row = nRecords + it->second;
        }
        named.push_back(ids[i]);
        namedAt.push_back(i);
    }
    std::vector<size_t> positions;
    std::vector<uint64_t> rowIndices;
    std::vector<TMolData> rows;
    readRowsOfIds(named, positions, rowIndices, rows);
    if (!positions.empty() && namedAt[positions[0]] < known) {
        known = namedAt[positions[0]];
        row = rowIndices[0];
    }
    return known;
}

void MolDataTable::readRowsOfIds(const std::vector<std::string_view>& ids, std::vector<size_t>& positions,
                                 std::vector<uint64_t>& rowIndices, std::vector<TMolData>& rows) {
    positions.clear();
    rowIndices.clear();
    rows.clear();
    _readyRowHashes();
    std::vector<uint64_t> wanted(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) wanted[i] = idHash(ids[i]);
    const std::vector<std::pair<size_t, uint64_t>> matches = rowHashes.rowsWithHashes(wanted);
    if (matches.empty()) return;
    std::vector<uint64_t> at(matches.size());
    for (size_t k = 0; k < matches.size(); ++k) at[k] = matches[k].second;
    std::vector<TMolData> read(matches.size());
    readRowsAt(at, read.data());
    // Matches come by ascending row: the last one whose id is the wanted one is the id's row.
    constexpr size_t kNone = SIZE_MAX;
    std::vector<size_t> last(ids.size(), kNone);
    for (size_t k = 0; k < matches.size(); ++k) {
        if (idFromField(read[k].ID) == ids[matches[k].first]) last[matches[k].first] = k;
    }
    for (size_t i = 0; i < ids.size(); ++i) {
        if (last[i] == kNone) continue;
        positions.push_back(i);
        rowIndices.push_back(at[last[i]]);
        rows.push_back(read[last[i]]);
    }
}

void MolDataTable::_readyRowHashes() {
    if (rowHashes.isReady()) return;
    if (nRecords == 0) {
        rowHashes.assign({});
        return;
    }
    // The stored hashes count only beside a stored id map of the same rows: a writer that does
    // not know them deletes or outdates that map whenever it changes the table's ids.
    if (_storedIdTableFits() && rowHashes.load(locId, nRecords)) {
        storedInSync = true;
        return;
    }
    buildMolIdToIndexMap();
    if (!rowHashes.isReady()) _hashesFromMap();
}

void MolDataTable::_hashesFromMap() {
    // A row whose id a later row repeats is not in the map: its word is 0, and lookups of that
    // id find the later row, as the map does.
    std::vector<uint64_t> hashes(nRecords, 0);
    molIdToIndex.forEach([&](std::string_view id, uint64_t row) { hashes[row] = idHash(id); });
    rowHashes.assign(std::move(hashes));
}

bool MolDataTable::_storedIdTableFits() const {
    if (!layout::idIndexTableUsable(locId)) return false;  // before the table interface reads it
    hsize_t nf = 0, nr = 0;
    return H5TBget_table_info(locId, mol_id_index_table_name, &nf, &nr) >= 0 && nf == 2 && nr == nRecords;
}

void MolDataTable::_storeNewIds(const std::vector<NewRow>& rows, uint64_t first) {
    if (!_canWriteSerializedMolIdToIndexMap()) return;
    // The stored copies grow with the table, so the next session can load them instead of
    // reading every id again; those of a table that had no rows are made from the new rows.
    const auto newRecord = [&](size_t i) { return std::make_pair(rows[i].id, first + i); };
    if (rowHashes.isReady() && first == 0) {
        storedInSync = _makeEmptyIdTable() && _appendIdRecords(rows.size(), 0, newRecord) && rowHashes.store(locId);
        return;
    }
    if (storedInSync && rowHashes.isReady() && linkExistsAt(locId, mol_id_index_table_name) &&
        _appendIdRecords(rows.size(), first, newRecord) && rowHashes.storeFrom(locId, first)) {
        return;
    }
    storedInSync = mapReady && _writeMolIdToIndexMapToH5();
}

bool MolDataTable::_appendIdRecords(size_t count, uint64_t storedRecords,
                                    const std::function<std::pair<std::string_view, uint64_t>(size_t i)>& record) {
    const auto writeRecord = [&](size_t i, unsigned char* at) {
        MolIdIndexRecord& r = *reinterpret_cast<MolIdIndexRecord*>(at);
        const auto [id, index] = record(i);
        writeText(r.ID, id);
        r.index = index;
    };
    const utils::H5Id memoryType = _idRecordType();
    return _appendRows(mol_id_index_table_name,
                       {memoryType.get(), sizeof(MolIdIndexRecord), kIdRecordOffsets, kIdRecordSizes}, storedRecords,
                       count, table_chunks::Matching::repeats, writeRecord);
}

void MolDataTable::storeMolIdIndexTable() {
    buildMolIdToIndexMap();
    if (!storedMapUpToDate()) storedInSync = _writeMolIdToIndexMapToH5();
}

bool MolDataTable::findIndex(const std::string& id, uint64_t& index) {
    buildMolIdToIndexMap();
    return molIdToIndex.find(id, index);
}

std::vector<unsigned long long> MolDataTable::getIndexOfMolDataFromID(std::string id) {
    uint64_t index = 0;
    if (findIndex(id, index)) return {index};
    return {};  // an unknown id is an answer, not a fault: callers report what they need
}

void MolDataTable::getMolDataFromId(std::string id, TMolData* out) {
    auto idx = getIndexOfMolDataFromID(id);
    if (idx.empty()) return;
    if (H5TBread_records(locId, table_name, idx[0], 1, typeSize, fieldOffsets, fieldSizes, out) < 0) {
        throw std::runtime_error("cannot read row " + std::to_string(idx[0]) + " of \"MoleculeDataTable\"");
    }
}

void MolDataTable::replaceRowAtIndex(uint64_t index, const TMolData* row) {
    if (H5TBwrite_records(locId, table_name, index, 1, typeSize, fieldOffsets, fieldSizes, row) < 0) {
        throw std::runtime_error("cannot write row " + std::to_string(index) + " of \"MoleculeDataTable\"");
    }
}

void MolDataTable::replaceMolDataForId(std::string id, const TMolData* row) {
    auto idx = getIndexOfMolDataFromID(id);
    if (idx.empty()) return;
    replaceRowAtIndex(idx[0], row);
    _dropMap();
    _invalidateSerializedMolIdToIndexMap();
}

void MolDataTable::_dropMap() {
    molIdToIndex.clear();
    mapReady = false;
    rowHashes.clear();
    storedInSync = false;
}

bool MolDataTable::_canWriteSerializedMolIdToIndexMap() const { return writable; }

void MolDataTable::_invalidateSerializedMolIdToIndexMap() {
    if (!_canWriteSerializedMolIdToIndexMap()) return;
    if (linkExistsAt(locId, mol_id_index_table_name)) H5Ldelete(locId, mol_id_index_table_name, H5P_DEFAULT);
    IdHashes::remove(locId);
    storedInSync = false;
}

void MolDataTable::buildMolIdToIndexMap() {
    if (mapReady) return;
    if (_loadMolIdToIndexMapFromH5()) {
        mapReady = true;
        storedInSync = nRecords > 0 && IdHashes::storedFor(locId, nRecords);
        return;
    }
    utils::logProgress(" Building map for molecule Id to index in molecule data table...");
    molIdToIndex.clear();
    molIdToIndex.reserve(nRecords);
    // Only the "ID" field is needed: read 64 bytes per row instead of whole 1104-byte rows.
    const uint64_t batch = nRecords < kMapBatch ? nRecords : kMapBatch;
    std::unique_ptr<char[]> ids(new char[batch * 64]);
    const int fieldIndex[1] = {0};
    const size_t idOffset[1] = {0};
    const size_t idSize[1] = {64};
    for (uint64_t start = 0; start < nRecords; start += kMapBatch) {
        const uint64_t k = (nRecords - start < kMapBatch) ? nRecords - start : kMapBatch;
        if (H5TBread_fields_index(locId, table_name, 1, fieldIndex, start, k, 64, idOffset, idSize, ids.get()) < 0) {
            molIdToIndex.clear();
            throw std::runtime_error("cannot read the molecule ids of \"MoleculeDataTable\"");
        }
        for (uint64_t i = 0; i < k; ++i) molIdToIndex.assign(idFromField(ids.get() + i * 64), start + i);
    }
    mapReady = true;
    storedInSync = _writeMolIdToIndexMapToH5();
    utils::logProgress(" ... finished building map.");
}

bool MolDataTable::loadStoredMolIdToIndexMap() {
    if (!mapReady && _loadMolIdToIndexMapFromH5()) {
        mapReady = true;
        storedInSync = nRecords > 0 && IdHashes::storedFor(locId, nRecords);
    }
    return mapReady;
}

bool MolDataTable::storedMapUpToDate() const {
    return mapReady && (nRecords == 0 || (storedInSync && linkExistsAt(locId, mol_id_index_table_name) &&
                                          linkExistsAt(locId, IdHashes::dataset_name)));
}

bool MolDataTable::_loadMolIdToIndexMapFromH5() {
    if (nRecords == 0) {
        molIdToIndex.clear();
        return true;
    }
    if (!_storedIdTableFits()) return false;
    const hsize_t nr = nRecords;
    // A few chunks at a time into one small buffer (not zeroed: each read fills it): a buffer
    // of the whole table would be faulted in page by page, 72 bytes a molecule.
    const hsize_t batch = std::min<hsize_t>(nr, kMapBatch);
    std::unique_ptr<MolIdIndexRecord[]> buf(new MolIdIndexRecord[batch]);
    IdIndex loaded;
    loaded.reserve(nr);
    for (hsize_t start = 0; start < nr; start += batch) {
        const hsize_t k = std::min(batch, nr - start);
        if (H5TBread_records(locId, mol_id_index_table_name, start, k, sizeof(MolIdIndexRecord), kIdRecordOffsets,
                             kIdRecordSizes, buf.get()) < 0)
            return false;
        for (hsize_t i = 0; i < k; ++i) {
            if (buf[i].index >= nRecords) return false;  // stale or damaged copy: rebuild instead
            loaded.assign(idFromField(buf[i].ID), buf[i].index);
        }
    }
    molIdToIndex = std::move(loaded);
    return true;
}

bool MolDataTable::_makeEmptyIdTable() {
    if (linkExistsAt(locId, mol_id_index_table_name)) H5Ldelete(locId, mol_id_index_table_name, H5P_DEFAULT);
    const char* names[2] = {"ID", "index"};
    const hid_t types[2] = {idType.get(), H5T_NATIVE_UINT64};
    // Made empty, then filled as appends fill it.
    return H5TBmake_table(mol_id_index_table_name, locId, mol_id_index_table_name, 2, 0, sizeof(MolIdIndexRecord),
                          names, kIdRecordOffsets, types, kIdIndexChunkRows, nullptr, compress, nullptr) >= 0;
}

bool MolDataTable::_writeMolIdToIndexMapToH5() {
    if (!_canWriteSerializedMolIdToIndexMap()) return false;
    if (molIdToIndex.empty()) return true;
    if (!_makeEmptyIdTable()) return false;
    std::vector<std::pair<std::string_view, uint64_t>> entries;
    entries.reserve(molIdToIndex.size());
    molIdToIndex.forEach([&](std::string_view id, uint64_t row) { entries.emplace_back(id, row); });
    if (!_appendIdRecords(entries.size(), 0, [&](size_t i) { return entries[i]; })) return false;
    if (!rowHashes.isReady()) _hashesFromMap();
    return rowHashes.store(locId);
}

utils::H5Id MolDataTable::_idRecordType() const {
    utils::H5Id t(H5Tcreate(H5T_COMPOUND, sizeof(MolIdIndexRecord)), H5Tclose);
    H5Tinsert(t.get(), "ID", offsetof(MolIdIndexRecord, ID), idType.get());
    H5Tinsert(t.get(), "index", offsetof(MolIdIndexRecord, index), H5T_NATIVE_UINT64);
    return t;
}

utils::H5Id MolDataTable::_memoryRowType() const {
    utils::H5Id t(H5Tcreate(H5T_COMPOUND, sizeof(TMolData)), H5Tclose);
    for (int i = 0; i < 4; ++i) H5Tinsert(t.get(), fieldNames[i], fieldOffsets[i], fieldTypes[i]);
    return t;
}

void MolDataTable::_rowsAt(const std::vector<uint64_t>& indices, TMolData* rows, bool write) {
    if (indices.empty()) return;
    for (uint64_t i : indices) {
        if (i >= nRecords) throw std::runtime_error("row index " + std::to_string(i) + " is outside \"MoleculeDataTable\"");
    }
    utils::H5Id memType = _memoryRowType();
    {
        // Tables as this library writes them: only the chunks of the rows are touched, each once.
        const utils::H5Id ds(H5Dopen2(locId, table_name, H5P_DEFAULT), H5Dclose);
        if (ds.get() < 0) throw std::runtime_error("cannot open \"MoleculeDataTable\"");
        if (table_chunks::usable(ds.get(), memType.get())) {
            if (write) {
                table_chunks::write(
                    ds.get(), sizeof(TMolData), indices,
                    [&](size_t i, unsigned char* row) { std::memcpy(row, rows + i, sizeof(TMolData)); },
                    table_chunks::Matching::runs, nRecords,
                    table_name);
            } else {
                table_chunks::read(ds.get(), sizeof(TMolData), indices, reinterpret_cast<unsigned char*>(rows),
                                   table_name);
            }
            return;
        }
    }
    // Other tables through the library's own chunk handling, with a chunk cache larger than one
    // chunk of 1000 rows, so a chunk is inflated once.
    const utils::H5Id dapl(H5Pcreate(H5P_DATASET_ACCESS), H5Pclose);
    H5Pset_chunk_cache(dapl.get(), 10007, 8u << 20, 1.0);
    // Indices are ascending. One call per chunk of rows, and the dataset opened anew every few
    // dozen chunks: the library keeps buffers of the chunks it rewrote until the dataset is
    // closed, which for scattered rows would grow to the whole table.
    constexpr size_t kChunksPerOpen = 32;
    size_t a = 0;
    while (a < indices.size()) {
        const utils::H5Id ds(H5Dopen2(locId, table_name, dapl.get()), H5Dclose);
        if (ds.get() < 0) throw std::runtime_error("cannot open \"MoleculeDataTable\"");
        const utils::H5Id fileSpace(H5Dget_space(ds.get()), H5Sclose);
        for (size_t c = 0; c < kChunksPerOpen && a < indices.size(); ++c) {
            const uint64_t chunk = indices[a] / chunkRows;
            size_t b = a;
            while (b < indices.size() && indices[b] / chunkRows == chunk) ++b;
            std::vector<hsize_t> coords(indices.begin() + static_cast<long>(a),
                                        indices.begin() + static_cast<long>(b));
            if (H5Sselect_elements(fileSpace.get(), H5S_SELECT_SET, coords.size(), coords.data()) < 0) {
                throw std::runtime_error("cannot select rows of \"MoleculeDataTable\"");
            }
            hsize_t n[1] = {coords.size()};
            const utils::H5Id memSpace(H5Screate_simple(1, n, nullptr), H5Sclose);
            const herr_t st = write ? H5Dwrite(ds.get(), memType.get(), memSpace.get(), fileSpace.get(), H5P_DEFAULT, rows + a)
                                    : H5Dread(ds.get(), memType.get(), memSpace.get(), fileSpace.get(), H5P_DEFAULT, rows + a);
            if (st < 0) {
                throw std::runtime_error(std::string("cannot ") + (write ? "write" : "read") +
                                         " rows of \"MoleculeDataTable\"");
            }
            a = b;
        }
    }
}

namespace {

// Positions of indices in ascending order: rows are visited chunk by chunk.
std::vector<size_t> ascending(const std::vector<uint64_t>& indices) {
    std::vector<size_t> order(indices.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return indices[a] < indices[b]; });
    return order;
}

}  // namespace

void MolDataTable::readRowsAt(const std::vector<uint64_t>& indices, TMolData* out) {
    const std::vector<size_t> order = ascending(indices);
    std::vector<uint64_t> sorted(indices.size());
    for (size_t i = 0; i < order.size(); ++i) sorted[i] = indices[order[i]];
    std::vector<TMolData> rows(indices.size());
    _rowsAt(sorted, rows.data(), false);
    for (size_t i = 0; i < order.size(); ++i) out[order[i]] = rows[i];
}

void MolDataTable::writeRowsAt(const std::vector<uint64_t>& indices, const TMolData* rowsIn) {
    const std::vector<size_t> order = ascending(indices);
    std::vector<uint64_t> sorted(indices.size());
    std::vector<TMolData> rows(indices.size());
    for (size_t i = 0; i < order.size(); ++i) {
        sorted[i] = indices[order[i]];
        rows[i] = rowsIn[order[i]];
    }
    _rowsAt(sorted, rows.data(), true);
}
