#pragma once
// "MoleculeDataTable": one TMolData row per stored molecule, plus the molecule-id -> row
// index map and its stored copy "MolIdIndexTable".
#include <H5Cpp.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
    //! reports a failure. `idsEntered`: enterNewIds entered their ids just before.
    bool append(const std::vector<NewRow>& rows, bool idsEntered = false);
    //! Enters in the id map (built or loaded first) the ids of the rows the next append adds,
    //! `ids[i]` as row numRecords() + i, with one lookup each. When one is known already
    //! (stored, or earlier in `ids`; the empty id, which names no molecule, may repeat), nothing
    //! is entered: returns its position, and in `row` the row the id names (numRecords() + j
    //! for `ids[j]`). Returns ids.size() when all were entered.
    size_t enterNewIds(const std::vector<std::string_view>& ids, uint64_t& row);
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
    //! Builds or loads the map, and writes its stored copy where the mode allows it and the
    //! file does not hold an up-to-date one.
    void storeMolIdIndexTable();
    //! Takes the map from a valid stored copy; false (and nothing built) otherwise.
    bool loadStoredMolIdToIndexMap();
    //! True when the file holds a stored copy of the ready map.
    bool storedMapUpToDate() const;
    //! Deletes the stored id map where the mode allows writing.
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
    bool _canWriteSerializedMolIdToIndexMap() const;
    void _dropMap();
    //! Enters appended rows into the ready map (unless enterNewIds did) and its stored copy.
    void _addToMap(const std::vector<NewRow>& rows, uint64_t first, bool idsEntered);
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
    //! The stored copy holds exactly the entries of the ready map.
    bool storedInSync = false;
    uint64_t nRecords = 0;
};
