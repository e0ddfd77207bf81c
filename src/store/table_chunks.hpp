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
#include <vector>

namespace table_chunks {

//! Whether `dataset` (open) is a one-dimensional chunked table of `memoryRowType` rows whose
//! only filter is deflate, so that its chunks can be handled here.
bool usable(hid_t dataset, hid_t memoryRowType);

//! Reads the rows at `ascending` indices, row i of `rows` for index i; `rowSize` bytes per row.
//! Throws std::runtime_error naming `tableName`.
void read(hid_t dataset, size_t rowSize, const std::vector<uint64_t>& ascending, unsigned char* rows,
          const char* tableName);

//! Overwrites the rows at `ascending` indices with row i of `rows` for index i. Chunks that
//! start at or past `storedRows`, the rows the file held before the dataset was extended, are
//! not read: they start as zeros, the table's fill value.
void write(hid_t dataset, size_t rowSize, const std::vector<uint64_t>& ascending, const unsigned char* rows,
           uint64_t storedRows, const char* tableName);

}  // namespace table_chunks
