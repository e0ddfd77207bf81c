#pragma once
// "MoleculeDataTable": one TMolData row per stored molecule, plus the molecule-id -> row
// index map and its stored copy "MolIdIndexTable", and the hash of each row's id with its stored
// copy "MolIdHashes" (writers check ids through these).
#include <H5Cpp.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/id_hashes.hpp"
#include "store/id_index.hpp"
#include "store/table_chunks.hpp"
#include "utils/h5_handle.hpp"

//! One row of "MoleculeDataTable" (1104 bytes; the layout is the row format in the file).
struct TMolData {
    char ID[64];
    int32_t popcount;
    int32_t padding;  // always zero; keeps fpIndex at offset 72
    uint64_t fpIndex;
    char SMILES[1024];
};
static_assert(sizeof(TMolData) == 1104, "TMolData must match the stored row format");

//! A row to append: the id, the SMILES as the row keeps it (see storableSmiles), the popcount
//! and the place in "cfpData". The views must outlive the append.
struct NewRow {
    std::string_view id;
    std::string_view smiles;
    int32_t popcount = 0;
    uint64_t fpIndex = 0;
};

//! Writes every byte of `row`: the id bytes, popcount, place in "cfpData" and SMILES (at most
//! 1023 bytes), zero padded.
void writeRow(TMolData& row, const NewRow& values);
//! The same, as a new row.
TMolData makeRow(std::string_view id, std::string_view smiles, int32_t popcount, uint64_t fpIndex);
//! The SMILES as a row keeps it: one longer than the 1023 characters a row holds is stored as
//! an empty text, with a warning naming the molecule.
std::string_view storableSmiles(std::string_view id, std::string_view smiles);

class MolDataTable {
public:
    //! Rows per chunk of a new "MoleculeDataTable" (35 KB): an update or a lookup inflates,
    //! and an update deflates, only the chunks that hold its rows (bench/results/row_table.md).
    static constexpr uint64_t kNewTableChunkRows = 32;

    static const char* const table_name;               // "MoleculeDataTable"
    static const char* const mol_id_index_table_name;  // "MolIdIndexTable"

    //! `writable`: the table may write its stored id map (a store opened for writing).
    MolDataTable(H5::Group* rootGroup, bool tableExists, bool writable);
    //! Moves the table to the same layout in another open file (the store's copy-on-write);
    //! the id map is kept.
    void setLocation(H5::Group* rootGroup, bool writable);

    //! Appends the rows, each made in place where it is stored; false when the table interface
    //! reports a failure.
    bool append(const std::vector<NewRow>& rows);
    //! The position of the first of `ids` known already, stored or earlier in `ids` (the empty
    //! id, which names no molecule, may repeat), with in `row` the row the id names
    //! (numRecords() + j for `ids[j]`); ids.size() when none is known.
    size_t firstKnownId(const std::vector<std::string_view>& ids, uint64_t& row);
    //! The stored rows of `ids` (of an id stored twice, the last): `rows[k]`, read from row
    //! `rowIndices[k]`, holds `ids[positions[k]]`, by ascending position. Reads the rows whose
    //! id hash matches, and no others.
    void readRowsOfIds(const std::vector<std::string_view>& ids, std::vector<size_t>& positions,
                       std::vector<uint64_t>& rowIndices, std::vector<TMolData>& rows);
    //! One element holding the row index of id, or none (reported on standard error).
    std::vector<unsigned long long> getIndexOfMolDataFromID(std::string id);
    //! Reads the row of id into out; leaves out untouched when id is unknown.
    void getMolDataFromId(std::string id, TMolData* out);
    //! Overwrites the row of id; does nothing when id is unknown.
    void replaceMolDataForId(std::string id, const TMolData* row);
    //! Overwrites row `index` directly (the id map stays valid: the row keeps its id).
    void replaceRowAtIndex(uint64_t index, const TMolData* row);
    //! Reads the rows at the given indices (any order) with one selection.
    void readRowsAt(const std::vector<uint64_t>& indices, TMolData* out);
    //! Overwrites the rows at the given indices with one selection; ids must stay the same,
    //! so the id map and its stored copy stay valid.
    void writeRowsAt(const std::vector<uint64_t>& indices, const TMolData* rows);
    //! Row index of id without printing anything; false when unknown.
    bool findIndex(const std::string& id, uint64_t& index);

    void buildMolIdToIndexMap();
    //! Builds or loads the map, and writes its stored copies (map and id hashes) where the mode
    //! allows it and the file does not hold up-to-date ones.
    void storeMolIdIndexTable();
    //! Takes the map from a valid stored copy; false (and nothing built) otherwise.
    bool loadStoredMolIdToIndexMap();
    //! True when the file holds stored copies of the ready map and of the id hashes.
    bool storedMapUpToDate() const;
    //! Deletes the stored id map and id hashes where the mode allows writing.
    void _invalidateSerializedMolIdToIndexMap();

    uint64_t numRecords() const { return nRecords; }
    //! Rows per stored chunk of the table (of a new table once created; files of earlier
    //! versions keep theirs).
    uint64_t getChunkRows() const { return chunkRows; }
    bool isMapReady() const { return mapReady; }

private:
    void _setupDataTypes();
    int _createTable();
    //! How the rows of a table lie in memory: their type, size and fields.
    struct RowFormat {
        hid_t memoryType;
        size_t size;
        const size_t* offsets;
        const size_t* sizes;
    };
    //! Appends `rows` rows after the `storedRows` of the table `name`, each made by `writeRow`:
    //! in place in its chunk when the chunks can be handled here, else through the table
    //! interface; false when the interface reports a failure.
    bool _appendRows(const char* name, const RowFormat& format, uint64_t storedRows, size_t rows,
                     table_chunks::Matching matching, const table_chunks::RowWriter& writeRow);
    bool _loadMolIdToIndexMapFromH5();
    bool _writeMolIdToIndexMapToH5();
    //! Replaces "MolIdIndexTable" by an empty one; false when that fails.
    bool _makeEmptyIdTable();
    bool _canWriteSerializedMolIdToIndexMap() const;
    void _dropMap();
    //! The id hashes of every row: loaded from their stored copy, or taken from the id map.
    void _readyRowHashes();
    void _hashesFromMap();
    //! Whether the file holds a stored id map ("MolIdIndexTable") of as many records as rows.
    bool _storedIdTableFits() const;
    //! Appends the ids of the rows from `first` on to the stored copies.
    void _storeNewIds(const std::vector<NewRow>& rows, uint64_t first);
    //! Appends (id, row) records to the stored id map; false when that fails.
    bool _appendIdRecords(size_t count, uint64_t storedRecords,
                          const std::function<std::pair<std::string_view, uint64_t>(size_t i)>& record);
    utils::H5Id _memoryRowType() const;
    //! The memory type of a row of "MolIdIndexTable".
    utils::H5Id _idRecordType() const;
    void _rowsAt(const std::vector<uint64_t>& indices, TMolData* rows, bool write);

    bool tableExists;
    bool writable;
    H5::Group* rootGroup;  // not owned
    hid_t locId;
    uint64_t nFields = 4;
    uint64_t typeSize = sizeof(TMolData);
    size_t fieldOffsets[4];
    size_t fieldSizes[4];
    const char* fieldNames[4] = {"ID", "popcount", "fpIndex", "SMILES"};
    utils::H5Id idType;
    utils::H5Id smilesType;
    hid_t fieldTypes[4];
    uint64_t chunkRows = kNewTableChunkRows;
    int compress = 1;
    IdIndex molIdToIndex;
    bool mapReady = false;
    //! When ready, one hash a row.
    IdHashes rowHashes;
    //! The stored copies hold exactly the ids of the table's rows.
    bool storedInSync = false;
    uint64_t nRecords = 0;
};
