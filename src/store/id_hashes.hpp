#pragma once
// The hash of each row's molecule id, in row order, and its stored copy "MolIdHashes" (one
// unsigned 64-bit word a row). A writer checks a batch's ids against every stored id by one scan
// of these words, and reads only the rows whose hash matches to compare the ids themselves: a
// process's first append or update reads 8 bytes a molecule instead of loading the whole id
// map (72 bytes a molecule, inflated and hashed).
#include <hdf5.h>

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

//! The hash of a molecule id: fixed, since files store it.
uint64_t idHash(std::string_view id);

class IdHashes {
public:
    static const char* const dataset_name;  // "MolIdHashes"

    bool isReady() const { return ready; }
    uint64_t size() const { return hashes.size(); }
    //! Takes the hashes of rows 0.. in order (a row of unknown id may have any word).
    void assign(std::vector<uint64_t> rowHashes);
    void push(std::string_view id) { hashes.push_back(idHash(id)); }
    void clear();

    //! (i, row) for every row whose hash is `wanted[i]`, by ascending row.
    std::vector<std::pair<size_t, uint64_t>> rowsWithHashes(const std::vector<uint64_t>& wanted) const;

    //! Takes the stored copy under `loc` when it holds exactly `rows` hashes; false otherwise
    //! (none, of another shape, or damaged).
    bool load(hid_t loc, uint64_t rows);
    //! Whether `loc` holds a stored copy of `rows` hashes.
    static bool storedFor(hid_t loc, uint64_t rows);
    //! Writes the stored copy anew; false when that fails.
    bool store(hid_t loc) const;
    //! Appends the hashes from row `from` on to the stored copy, which holds rows 0..from-1.
    bool storeFrom(hid_t loc, uint64_t from) const;
    static void remove(hid_t loc);

private:
    std::vector<uint64_t> hashes;
    bool ready = false;
};
