// Checking, packing and sorting a batch of molecules before the store writes it.
#include "store/mol_fp_data.hpp"

#include <algorithm>
#include <stdexcept>

#include "utils/interruption.hpp"
#include "utils/log.hpp"
#include "utils/utf8.hpp"

namespace utils {

// The views point into the strings of the tuples, so the vector passed in must stay alive and
// unchanged while they are in use.
std::vector<FingerprintView> viewsOf(const std::vector<FingerprintTuple>& fingerprints) {
    std::vector<FingerprintView> views;
    views.reserve(fingerprints.size());
    for (const auto& t : fingerprints) views.push_back({std::get<0>(t), std::get<1>(t), std::get<2>(t)});
    return views;
}

// `i` is the zero-based position in the caller's batch, not a place in the sorted order. The id is
// made printable because checkBatch also calls this for ids that have just failed the UTF-8 or NUL
// check.
std::string describeMolecule(size_t i, std::string_view id) {
    return "molecule #" + std::to_string(i) + " (id '" + utils::printable(id) + "')";
}

void checkBatch(const std::vector<FingerprintView>& fps, const CFPLayout& layout) {
    const size_t bits = static_cast<size_t>(layout.fpSize) * 64;
    // A row keeps the id in 64 bytes, so 63 leaves room for a closing zero even if the layout
    // allows more. The limit counts bytes, not characters.
    const size_t maxId = std::min<size_t>(static_cast<size_t>(layout.molIdMaxChars), 63);
    for (size_t i = 0; i < fps.size(); ++i) {
        if (i % 1024 == 0) pollInterrupt();  // checks come before any write: a clean stop
        const auto& f = fps[i];
        if (f.molId.size() > maxId) {
            size_t chars = 0;
            // Skips UTF-8 continuation bytes (10xxxxxx): "é" is C3 A9 and only C3 counts, so 2
            // bytes make 1 character. The count serves the message alone.
            for (unsigned char c : f.molId) chars += (c & 0xC0) != 0x80;
            const std::string length = chars == f.molId.size()
                                           ? std::to_string(chars) + " characters"
                                           : std::to_string(f.molId.size()) + " bytes in UTF-8 (" +
                                                 std::to_string(chars) + " characters)";
            throw std::invalid_argument(describeMolecule(i, f.molId) + ": the id has " + length + ", more than the " + std::to_string(maxId) +
                                        " this database allows");
        }
        if (!isValidUtf8(f.molId)) {
            throw std::invalid_argument(describeMolecule(i, f.molId) + ": the id is not valid UTF-8");
        }
        if (!isValidUtf8(f.smiles)) {
            throw std::invalid_argument(describeMolecule(i, f.molId) + ": the SMILES is not valid UTF-8");
        }
        // NUL is valid UTF-8, so the checks above let it through. Rows are zero padded, where it
        // would look like the end of the text.
        if (f.molId.find('\0') != std::string_view::npos) {
            throw std::invalid_argument(describeMolecule(i, f.molId) + ": the id contains a NUL character");
        }
        if (f.smiles.find('\0') != std::string_view::npos) {
            throw std::invalid_argument(describeMolecule(i, f.molId) + ": the SMILES contains a NUL character");
        }
        // Caught and thrown again only to put the molecule in front of the message.
        try {
            validateBitString(f.bits);
        } catch (const std::invalid_argument& e) {
            throw std::invalid_argument(describeMolecule(i, f.molId) + ": " + e.what());
        }
        // Queries must have exactly this size too, so a shorter string could never be found.
        if (f.bits.size() != bits) {
            throw std::invalid_argument(describeMolecule(i, f.molId) + ": the fingerprint has " +
                                        std::to_string(f.bits.size()) + " bits; this database expects exactly " +
                                        std::to_string(bits) + " characters '0' or '1'");
        }
    }
}

dt_mol_fp_data packSorted(const std::vector<FingerprintView>& fps, const CFPLayout& layout) {
    checkBatch(fps, layout);
    const size_t n = fps.size();
    const size_t cs = static_cast<size_t>(layout.CFPSize);
    dt_mol_fp_data batch;
    batch.cfpSize = layout.CFPSize;
    // Not zeroed: packing writes every word.
    batch.words.reset(new unsigned long long[n * cs]);
    std::vector<int32_t> pop(n);
    for (size_t i = 0; i < n; ++i) {
        if (i % 1024 == 0) pollInterrupt();  // nothing is written yet: a clean stop
        unsigned long long* cfp = batch.words.get() + i * cs;
        packCompactFP(fps[i].bits, fps[i].molId, cfp, static_cast<int>(layout.molIdOffset),
                      static_cast<int>(layout.CFPSize));
        // The sort key is read back from the packed words, so the order agrees with the popcount
        // stored in them.
        pop[i] = static_cast<int32_t>(cfp[layout.CFPPopCountIndex]);
    }
    // Counting sort of the positions by popcount: stable and linear.
    const size_t maxPop = static_cast<size_t>(layout.fpSize) * 64;
    // Counts are entered one place above their popcount, hence maxPop + 2 slots. checkBatch fixed
    // the number of bits, so no popcount exceeds maxPop.
    std::vector<size_t> start(maxPop + 2, 0);
    for (size_t i = 0; i < n; ++i) ++start[static_cast<size_t>(pop[i]) + 1];
    // After this sum, start[p] is the number of molecules with a popcount below p, which is the
    // first place for p. Popcounts {3, 1, 3} give start[1] = 0 and start[3] = 1, so inputIndex
    // becomes {1, 0, 2}.
    for (size_t p = 1; p < start.size(); ++p) start[p] += start[p - 1];
    batch.popCount.resize(n);
    batch.inputIndex.resize(n);
    for (size_t i = 0; i < n; ++i) {
        const size_t at = start[static_cast<size_t>(pop[i])]++;
        batch.popCount[at] = pop[i];
        batch.inputIndex[at] = static_cast<uint32_t>(i);
    }
    return batch;
}

}  // namespace utils
