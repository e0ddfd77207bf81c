#include "search/packed_queries.hpp"

#include <cstring>
#include <stdexcept>
#include <string>

#include "utils/popcount.hpp"

namespace {

// Text packs character j of each 64-character chunk into bit 63 - j of its word (the chunk
// read as a base-2 number); given words hold fingerprint bit j in bit j. Reversing a word's
// bits maps one onto the other.
uint64_t reversedBits(uint64_t v) {
    v = ((v >> 1) & 0x5555555555555555ULL) | ((v & 0x5555555555555555ULL) << 1);
    v = ((v >> 2) & 0x3333333333333333ULL) | ((v & 0x3333333333333333ULL) << 2);
    v = ((v >> 4) & 0x0F0F0F0F0F0F0F0FULL) | ((v & 0x0F0F0F0F0F0F0F0FULL) << 4);
    return __builtin_bswap64(v);
}

}  // namespace

PackedQueries PackedQueries::fromTexts(const std::vector<std::string_view>& texts, const utils::CFPLayout& layout) {
    PackedQueries q(texts.size(), static_cast<size_t>(layout.CFPSize));
    const size_t expected = static_cast<size_t>(layout.fpBits());
    for (size_t i = 0; i < texts.size(); ++i) {
        const std::string_view bits = texts[i];
        if (bits.size() != expected) {
            throw std::invalid_argument("query fingerprint has " + std::to_string(bits.size()) +
                                        " characters; this database expects " + std::to_string(expected) +
                                        " characters '0' or '1'");
        }
        utils::validateBitString(bits);
        utils::packCompactFP(bits, "_", q[i], static_cast<int>(layout.molIdOffset), static_cast<int>(layout.CFPSize));
    }
    return q;
}

PackedQueries PackedQueries::fromWords(const unsigned char* words, size_t rows, const utils::CFPLayout& layout) {
    PackedQueries q(rows, static_cast<size_t>(layout.CFPSize));
    const size_t width = static_cast<size_t>(layout.fpSize);
    for (size_t i = 0; i < rows; ++i) {
        unsigned long long* out = q[i];
        uint64_t pop = 0;
        for (size_t w = 0; w < width; ++w) {
            uint64_t v;  // copied out: an array unpickled from another process may be unaligned
            std::memcpy(&v, words + (i * width + w) * sizeof(v), sizeof(v));
            out[static_cast<size_t>(layout.molIdOffset) + w] = reversedBits(v);
            pop += utils::popcount64(v);
        }
        out[layout.CFPPopCountIndex] = pop;
    }
    return q;
}
