#include "store/table_chunks.hpp"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>

#include "utils/h5_handle.hpp"

namespace table_chunks {

namespace {

// Chunks handled per round, about 32 MB of rows: their raw bytes are read one after the other
// (the library is serial), inflated and deflated in parallel, then written one after the other.
constexpr size_t kRoundBytes = 32u << 20;
// Rows to inflate or deflate in a round below which it runs on one thread.
constexpr size_t kParallelBytes = 4u << 20;
constexpr int kDeflateLevel = 1;

struct Chunk {
    hsize_t firstRow = 0;
    size_t from = 0, to = 0;  // the wanted rows: positions [from, to) of the index list
    uint32_t filterMask = 0;
    size_t storedBytes = 0;  // of `stored`, which keeps its size from round to round; 0: not stored yet
    std::vector<unsigned char> stored;
    std::vector<unsigned char> rows;
};

[[noreturn]] void fail(const char* tableName, const std::string& what) {
    throw std::runtime_error("cannot " + what + " of \"" + std::string(tableName) + "\"");
}

// Inflates the first `bytes` bytes of the chunk's rows (all of them when writing).
void inflateChunk(Chunk& c, size_t bytes, const char* tableName) {
    if (c.rows.size() < bytes) c.rows.resize(bytes);
    if (c.storedBytes == 0) {  // a new chunk
        std::fill(c.rows.begin(), c.rows.begin() + static_cast<long>(bytes), 0);
        return;
    }
    if (c.filterMask & 1u) {  // stored without its filter
        if (c.storedBytes < bytes) fail(tableName, "read a chunk");
        std::copy(c.stored.begin(), c.stored.begin() + static_cast<long>(bytes), c.rows.begin());
        return;
    }
    z_stream z{};
    if (inflateInit(&z) != Z_OK) fail(tableName, "inflate a chunk");
    z.next_in = c.stored.data();
    z.avail_in = static_cast<uInt>(c.storedBytes);
    z.next_out = c.rows.data();
    z.avail_out = static_cast<uInt>(bytes);
    int st = Z_OK;
    while (st == Z_OK && z.avail_out > 0) st = inflate(&z, Z_SYNC_FLUSH);
    inflateEnd(&z);
    if (z.avail_out != 0) fail(tableName, "inflate a chunk");
}

// Deflates the first `bytes` bytes of the chunk's rows (the whole chunk).
void deflateChunk(Chunk& c, size_t bytes, const char* tableName) {
    z_stream z{};
    // Rows are mostly the zero padding of their text fields: runs of equal bytes, which
    // run-length matching finds at a fraction of the cost of a full match search.
    if (deflateInit2(&z, kDeflateLevel, Z_DEFLATED, 15, 8, Z_RLE) != Z_OK) fail(tableName, "deflate a chunk");
    const size_t bound = deflateBound(&z, static_cast<uLong>(bytes));
    if (c.stored.size() < bound) c.stored.resize(bound);
    z.next_in = c.rows.data();
    z.avail_in = static_cast<uInt>(bytes);
    z.next_out = c.stored.data();
    z.avail_out = static_cast<uInt>(c.stored.size());
    const int st = deflate(&z, Z_FINISH);
    c.storedBytes = z.total_out;
    deflateEnd(&z);
    if (st != Z_STREAM_END) fail(tableName, "deflate a chunk");
    c.filterMask = 0;
}

}  // namespace

bool usable(hid_t dataset, hid_t memoryRowType) {
    const utils::H5Id dcpl(H5Dget_create_plist(dataset), H5Pclose);
    const utils::H5Id type(H5Dget_type(dataset), H5Tclose);
    const utils::H5Id space(H5Dget_space(dataset), H5Sclose);
    if (dcpl.get() < 0 || type.get() < 0 || space.get() < 0) return false;
    if (H5Pget_layout(dcpl.get()) != H5D_CHUNKED || H5Sget_simple_extent_ndims(space.get()) != 1) return false;
    if (H5Tequal(type.get(), memoryRowType) <= 0 || H5Pget_nfilters(dcpl.get()) != 1) return false;
    unsigned flags = 0;
    size_t nValues = 0;
    unsigned config = 0;
    return H5Pget_filter2(dcpl.get(), 0, &flags, &nValues, nullptr, 0, nullptr, &config) == H5Z_FILTER_DEFLATE;
}

namespace {

// Reads into `out` or, when `in` is given, writes from it.
void access(hid_t dataset, size_t rowSize, const std::vector<uint64_t>& ascending, unsigned char* out,
            const unsigned char* in, uint64_t storedRows, const char* tableName) {
    const bool write = in != nullptr;
    const utils::H5Id dcpl(H5Dget_create_plist(dataset), H5Pclose);
    hsize_t chunkRows = 0;
    if (H5Pget_chunk(dcpl.get(), 1, &chunkRows) != 1 || chunkRows == 0) fail(tableName, "read the chunk size");
    const size_t chunkBytes = static_cast<size_t>(chunkRows) * rowSize;
    // The buffers serve round after round: large fresh allocations would cost page faults and
    // zero filling each time.
    std::vector<Chunk> round(std::min(std::max<size_t>(2, kRoundBytes / chunkBytes), ascending.size()));
    for (size_t a = 0; a < ascending.size();) {
        size_t used = 0;
        while (a < ascending.size() && used < round.size()) {
            Chunk& c = round[used++];
            c.firstRow = ascending[a] / chunkRows * chunkRows;
            c.from = a;
            while (a < ascending.size() && ascending[a] < c.firstRow + chunkRows) ++a;
            c.to = a;
            c.storedBytes = 0;
            if (c.firstRow >= storedRows) continue;  // a new chunk, made here whole
            hsize_t storedSize = 0;
            if (H5Dget_chunk_storage_size(dataset, &c.firstRow, &storedSize) < 0 || storedSize == 0) {
                fail(tableName, "find the chunk of row " + std::to_string(c.firstRow));
            }
            c.storedBytes = static_cast<size_t>(storedSize);
            if (c.stored.size() < c.storedBytes) c.stored.resize(c.storedBytes);
            if (H5Dread_chunk(dataset, H5P_DEFAULT, &c.firstRow, &c.filterMask, c.stored.data()) < 0) {
                fail(tableName, "read the chunk of row " + std::to_string(c.firstRow));
            }
        }
        size_t bytes = 0;
        for (size_t i = 0; i < used; ++i) {
            const Chunk& c = round[i];
            bytes += write ? chunkBytes : static_cast<size_t>(ascending[c.to - 1] - c.firstRow + 1) * rowSize;
        }
        std::exception_ptr failure;
        std::mutex failureMutex;
        std::atomic<bool> failed(false);
        // Chunks are independent; no exception may leave the loop: the first one is kept. A
        // small round stays on this thread: waking the others costs more than it saves on a
        // busy machine (a lookup of a few rows).
#pragma omp parallel for schedule(dynamic, 1) if (bytes >= kParallelBytes)
        for (long i = 0; i < static_cast<long>(used); ++i) {
            if (failed.load(std::memory_order_relaxed)) continue;
            try {
                Chunk& c = round[static_cast<size_t>(i)];
                const size_t last = static_cast<size_t>(ascending[c.to - 1] - c.firstRow);
                inflateChunk(c, write ? chunkBytes : (last + 1) * rowSize, tableName);
                for (size_t k = c.from; k < c.to; ++k) {
                    unsigned char* inChunk = c.rows.data() + static_cast<size_t>(ascending[k] - c.firstRow) * rowSize;
                    if (write) std::copy(in + k * rowSize, in + (k + 1) * rowSize, inChunk);
                    else std::copy(inChunk, inChunk + rowSize, out + k * rowSize);
                }
                if (write) deflateChunk(c, chunkBytes, tableName);
            } catch (...) {
                std::lock_guard<std::mutex> lock(failureMutex);
                if (!failure) failure = std::current_exception();
                failed.store(true, std::memory_order_relaxed);
            }
        }
        if (failure) std::rethrow_exception(failure);
        if (!write) continue;
        for (size_t i = 0; i < used; ++i) {
            const Chunk& c = round[i];
            if (H5Dwrite_chunk(dataset, H5P_DEFAULT, c.filterMask, &c.firstRow, c.storedBytes, c.stored.data()) < 0) {
                fail(tableName, "write the chunk of row " + std::to_string(c.firstRow));
            }
        }
    }
}

}  // namespace

void read(hid_t dataset, size_t rowSize, const std::vector<uint64_t>& ascending, unsigned char* rows,
          const char* tableName) {
    access(dataset, rowSize, ascending, rows, nullptr, UINT64_MAX, tableName);
}

void write(hid_t dataset, size_t rowSize, const std::vector<uint64_t>& ascending, const unsigned char* rows,
           uint64_t storedRows, const char* tableName) {
    access(dataset, rowSize, ascending, nullptr, rows, storedRows, tableName);
}

}  // namespace table_chunks
