#pragma once
// Rows of a deflated, chunked table read and rewritten chunk by chunk, through the library's
// direct chunk access: each chunk that holds a wanted row is read as stored, inflated here,
// patched, deflated here and written back whole (a chunk past the stored rows is made here
// whole). Chunks are inflated and deflated on every core, and a read inflates a chunk only up
// to its last wanted row. The chunks stay ordinary deflate-filtered chunks that any reader of
// the table inflates as before; rewritten ones are deflated at level 1 (the cost of an update
// is its chunks' deflation).
#include <hdf5.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace table_chunks {

//! Whether `dataset` (open) is a one-dimensional chunked table of `memoryRowType` rows whose
//! only filter is deflate, so that its chunks can be handled here.
bool usable(hid_t dataset, hid_t memoryRowType);

//! Reads the rows at `ascending` indices, row i of `rows` for index i; `rowSize` bytes per row.
//! Throws std::runtime_error naming `tableName`.
void read(hid_t dataset, size_t rowSize, const std::vector<uint64_t>& ascending, unsigned char* rows,
          const char* tableName);

//! Writes row i of the `ascending` indices over its `rowSize` bytes in the chunk, which hold
//! what the row held before (zeros for a new row). Called on several threads at once.
using RowWriter = std::function<void(size_t i, unsigned char* row)>;

//! How rewritten chunks are deflated (level 1 either way).
enum class Matching {
    //! Runs of equal bytes only: rows that are mostly the zero padding of their text fields,
    //! at a fraction of the cost of a full match search.
    runs,
    //! The full match search: short rows whose texts repeat from row to row (ids).
    repeats,
};

//! Overwrites the rows at `ascending` indices, each made in place by `writeRow`, so a caller's
//! rows need not be built anywhere else first. Chunks that start at or past `storedRows`, the
//! rows the file held before the dataset was extended, are not read: they start as zeros, the
//! table's fill value.
void write(hid_t dataset, size_t rowSize, const std::vector<uint64_t>& ascending, const RowWriter& writeRow,
           Matching matching, uint64_t storedRows, const char* tableName);

}  // namespace table_chunks
