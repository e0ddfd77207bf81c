#include "store/table_chunks.hpp"

#include <zlib.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>

#include "utils/h5_handle.hpp"
#include "utils/parallel_loop.hpp"

namespace table_chunks {

namespace {

// Chunks handled per round, about 8 MB of rows: their raw bytes are read one after the other
// (the library is serial), inflated and deflated in parallel, then written one after the other.
// The round's buffers serve round after round; more rows per round would only add buffers
// (fresh memory costs a page fault per page) without adding work that runs in parallel.
constexpr size_t kRoundBytes = 8u << 20;
// Rows to inflate or deflate in a round below which it runs on one thread.
constexpr size_t kParallelBytes = 4u << 20;
constexpr int kDeflateLevel = 1;

//! Bytes that are always written before they are read: no zero filling when they grow.
class Buffer {
public:
    unsigned char* data() { return bytes.get(); }
    size_t size() const { return capacity; }
    void reserve(size_t n) {
        if (n <= capacity) return;
        bytes.reset(new unsigned char[n]);
        capacity = n;
    }

private:
    std::unique_ptr<unsigned char[]> bytes;
    size_t capacity = 0;
};

struct Chunk {
    hsize_t firstRow = 0;
    size_t from = 0, to = 0;  // the wanted rows: positions [from, to) of the index list
    uint32_t filterMask = 0;
    size_t storedBytes = 0;  // of `stored`; 0: not stored yet
    Buffer stored;
    Buffer rows;
};

[[noreturn]] void fail(const char* tableName, const std::string& what) {
    throw std::runtime_error("cannot " + what + " of \"" + std::string(tableName) + "\"");
}

// The zlib streams of one thread, set up once and reset for each chunk: setting up a deflate
// stream allocates and clears some 270 KB, several times the work of deflating a chunk of 35 KB.
class Codec {
public:
    Codec(Matching matchingIn, const char* tableNameIn) : matching(matchingIn), tableName(tableNameIn) {}
    Codec(const Codec&) = delete;
    Codec& operator=(const Codec&) = delete;
    ~Codec() {
        if (deflating) deflateEnd(&deflater);
        if (inflating) inflateEnd(&inflater);
    }

    // Inflates the first `bytes` bytes of the chunk's rows (all of them when writing).
    void inflateChunk(Chunk& c, size_t bytes) {
        c.rows.reserve(bytes);
        if (c.storedBytes == 0) {  // a new chunk
            std::fill(c.rows.data(), c.rows.data() + bytes, 0);
            return;
        }
        if (c.filterMask & 1u) {  // stored without its filter
            if (c.storedBytes < bytes) fail(tableName, "read a chunk");
            std::copy(c.stored.data(), c.stored.data() + bytes, c.rows.data());
            return;
        }
        const int ready = inflating ? inflateReset(&inflater) : inflateInit(&inflater);
        if (ready != Z_OK) fail(tableName, "inflate a chunk");
        inflating = true;
        inflater.next_in = c.stored.data();
        inflater.avail_in = static_cast<uInt>(c.storedBytes);
        inflater.next_out = c.rows.data();
        inflater.avail_out = static_cast<uInt>(bytes);
        int st = Z_OK;
        while (st == Z_OK && inflater.avail_out > 0) st = inflate(&inflater, Z_SYNC_FLUSH);
        if (inflater.avail_out != 0) fail(tableName, "inflate a chunk");
    }

    // Deflates the first `bytes` bytes of the chunk's rows (the whole chunk).
    void deflateChunk(Chunk& c, size_t bytes) {
        const int strategy = matching == Matching::runs ? Z_RLE : Z_DEFAULT_STRATEGY;
        const int ready =
            deflating ? deflateReset(&deflater) : deflateInit2(&deflater, kDeflateLevel, Z_DEFLATED, 15, 8, strategy);
        if (ready != Z_OK) fail(tableName, "deflate a chunk");
        deflating = true;
        c.stored.reserve(deflateBound(&deflater, static_cast<uLong>(bytes)));
        deflater.next_in = c.rows.data();
        deflater.avail_in = static_cast<uInt>(bytes);
        deflater.next_out = c.stored.data();
        deflater.avail_out = static_cast<uInt>(c.stored.size());
        const int st = deflate(&deflater, Z_FINISH);
        if (st != Z_STREAM_END) fail(tableName, "deflate a chunk");
        c.storedBytes = deflater.total_out;
        c.filterMask = 0;
    }

private:
    Matching matching;
    const char* tableName;
    z_stream deflater{};
    z_stream inflater{};
    bool deflating = false;
    bool inflating = false;
};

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

// Reads into `out` or, when `writeRow` is given, writes through it.
void access(hid_t dataset, size_t rowSize, const std::vector<uint64_t>& ascending, unsigned char* out,
            const RowWriter* writeRow, Matching matching, uint64_t storedRows, const char* tableName) {
    const bool write = writeRow != nullptr;
    const utils::H5Id dcpl(H5Dget_create_plist(dataset), H5Pclose);
    hsize_t chunkRows = 0;
    if (H5Pget_chunk(dcpl.get(), 1, &chunkRows) != 1 || chunkRows == 0) fail(tableName, "read the chunk size");
    const size_t chunkBytes = static_cast<size_t>(chunkRows) * rowSize;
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
            c.stored.reserve(c.storedBytes);
            if (H5Dread_chunk(dataset, H5P_DEFAULT, &c.firstRow, &c.filterMask, c.stored.data()) < 0) {
                fail(tableName, "read the chunk of row " + std::to_string(c.firstRow));
            }
        }
        size_t bytes = 0;
        for (size_t i = 0; i < used; ++i) {
            const Chunk& c = round[i];
            bytes += write ? chunkBytes : static_cast<size_t>(ascending[c.to - 1] - c.firstRow + 1) * rowSize;
        }
        // Chunks are independent; each thread keeps its zlib streams for the round. A small round
        // stays on this thread: waking the others costs more than it saves on a busy machine (a
        // lookup of a few rows).
        utils::FirstException first;
        utils::parallelFor(
            used, bytes >= kParallelBytes, first, [&] { return std::make_unique<Codec>(matching, tableName); },
            [&](std::unique_ptr<Codec>& codec, size_t i) {
                Chunk& c = round[i];
                const size_t last = static_cast<size_t>(ascending[c.to - 1] - c.firstRow);
                // A new chunk whose every row is written needs no zeros first.
                const bool whole = write && c.storedBytes == 0 && c.to - c.from == chunkRows;
                if (whole) c.rows.reserve(chunkBytes);
                else codec->inflateChunk(c, write ? chunkBytes : (last + 1) * rowSize);
                for (size_t k = c.from; k < c.to; ++k) {
                    unsigned char* inChunk = c.rows.data() + static_cast<size_t>(ascending[k] - c.firstRow) * rowSize;
                    if (write) (*writeRow)(k, inChunk);
                    else std::copy(inChunk, inChunk + rowSize, out + k * rowSize);
                }
                if (write) codec->deflateChunk(c, chunkBytes);
            },
            [](std::unique_ptr<Codec>&) {});
        if (!write) continue;
        for (size_t i = 0; i < used; ++i) {
            Chunk& c = round[i];
            if (H5Dwrite_chunk(dataset, H5P_DEFAULT, c.filterMask, &c.firstRow, c.storedBytes, c.stored.data()) < 0) {
                fail(tableName, "write the chunk of row " + std::to_string(c.firstRow));
            }
        }
    }
}

}  // namespace

void read(hid_t dataset, size_t rowSize, const std::vector<uint64_t>& ascending, unsigned char* rows,
          const char* tableName) {
    access(dataset, rowSize, ascending, rows, nullptr, Matching::runs, UINT64_MAX, tableName);
}

void write(hid_t dataset, size_t rowSize, const std::vector<uint64_t>& ascending, const RowWriter& writeRow,
           Matching matching, uint64_t storedRows, const char* tableName) {
    access(dataset, rowSize, ascending, nullptr, &writeRow, matching, storedRows, tableName);
}

}  // namespace table_chunks
