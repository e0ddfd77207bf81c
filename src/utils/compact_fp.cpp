/*
 * Converts molecule ids and '0'/'1' text into arrays of 64-bit words and reads ids back out. Text
 * is handled eight characters at a time with a multiplication, and a remainder one by one. Both
 * packing functions go through chunkValue, and on a bad character they rescan that chunk with
 * throwInvalidAt to report its exact position.
 */
#include "utils/compact_fp.hpp"

#include <cstring>
#include <ctime>
#include <stdexcept>

#include "utils/popcount.hpp"

namespace utils {

CFPLayout CFPLayout::fromSizes(int molIdMaxChars, int fpBits) {
    CFPLayout l;
    l.molIdMaxChars = molIdMaxChars;
    // Adding 8 rather than 7 reserves the NUL: 7 characters give 15 / 8 = 1 word, while 8 give 16
    // / 8 = 2. With 7 characters and 1024 bits the id takes word 0, the fingerprint words 1 to 16
    // and the popcount word 17, so CFPSize is 18.
    l.molIdOffset = (static_cast<int64_t>(molIdMaxChars) + 8) / 8;
    l.fpSize = static_cast<int64_t>(fpBits) / 64;
    l.CFPPopCountIndex = l.molIdOffset + l.fpSize;
    l.CFPSize = l.CFPPopCountIndex + 1;
    return l;
}


namespace {

constexpr uint64_t kZeros = 0x3030303030303030ULL;  // eight '0' characters

// `from` is the start of a block already known to be bad, so the scan finds the first offender
// there; the final throw is reached only if a caller was mistaken about that.
[[noreturn]] void throwInvalidAt(std::string_view bits, std::size_t from) {
    for (std::size_t i = from; i < bits.size(); ++i) {
        if (bits[i] != '0' && bits[i] != '1') {
            throw std::invalid_argument("fingerprint bit string holds an invalid character at position " +
                                        std::to_string(i) + " (only '0' and '1' are allowed)");
        }
    }
    throw std::logic_error("invalid bit string without an invalid character");
}

// Eight characters '0'/'1' to one byte, first character in the most significant bit. After
// subtracting '0' the bit of character i sits at bit 8i; the multiplier moves it to bit
// 63 - i, and no two partial products overlap, so nothing carries.
inline bool eightBits(const char* s, uint64_t& byte) {
    uint64_t x;
    std::memcpy(&x, s, 8);
    x ^= kZeros;
    // After the XOR a valid character leaves 0 or 1 in its byte, so any higher bit marks a bad
    // one: '2' (0x32) leaves 2, which the mask catches.
    if (x & 0xFEFEFEFEFEFEFEFEULL) return false;
    // For "10000000" x is 1 and the product's top byte is 0x80; for "00000001" x is 1 << 56, which
    // lifts the multiplier's lowest byte to the top and gives 0x01.
    byte = (x * 0x8040201008040201ULL) >> 56;
    return true;
}

// Chunk starting at `from` of `len` characters read as a base-2 number; false on a character
// other than '0'/'1'.
inline bool chunkValue(std::string_view bits, std::size_t from, std::size_t len, uint64_t& v) {
    const char* s = bits.data() + from;
    v = 0;
    std::size_t i = 0;
    for (; i + 8 <= len; i += 8) {
        uint64_t b;
        if (!eightBits(s + i, b)) return false;
        v = (v << 8) | b;
    }
    for (; i < len; ++i) {
        // A character below '0' wraps to a huge unsigned value, so the single comparison rejects
        // both sides of the range.
        const unsigned d = static_cast<unsigned char>(s[i]) - '0';
        if (d > 1) return false;
        v = (v << 1) | d;
    }
    return true;
}

}  // namespace

void validateBitString(std::string_view bits) {
    std::size_t i = 0;
    for (; i + 8 <= bits.size(); i += 8) {
        uint64_t x;
        std::memcpy(&x, bits.data() + i, 8);
        if ((x ^ kZeros) & 0xFEFEFEFEFEFEFEFEULL) throwInvalidAt(bits, i);
    }
    for (; i < bits.size(); ++i) {
        if (bits[i] != '0' && bits[i] != '1') throwInvalidAt(bits, i);
    }
}

void BitStrToCompactFPArray(const std::string& bitString, std::string molId, unsigned long long* cfp,
                            int molIdOffset, int cfpSize) {
    packCompactFP(bitString, molId, cfp, molIdOffset, cfpSize);
}

void packCompactFP(std::string_view bitString, std::string_view molId, unsigned long long* cfp, int molIdOffset,
                   int cfpSize) {
    // The smallest accepted layout is the popcount word alone; this check also keeps the
    // subtraction for fpWords from going negative.
    if (molIdOffset < 0 || cfpSize < molIdOffset + 1) {
        throw std::invalid_argument("invalid compact fingerprint layout");
    }
    const std::size_t fpWords = static_cast<std::size_t>(cfpSize - molIdOffset - 1);
    const std::size_t idBytes = static_cast<std::size_t>(molIdOffset) * 8;
    if (bitString.size() > fpWords * 64) {
        throw std::invalid_argument("fingerprint bit string has " + std::to_string(bitString.size()) +
                                    " characters, more than the " + std::to_string(fpWords * 64) +
                                    " bits of the fingerprint");
    }
    if (molId.size() > idBytes) {
        throw std::invalid_argument("molecule id '" + std::string(molId) + "' has " + std::to_string(molId.size()) +
                                    " characters, more than the " + std::to_string(idBytes) + " bytes of the id area");
    }
    // Supplies the NUL padding of the id and clears fingerprint words that a shorter bit string
    // never reaches, as the loops below write only what their input covers.
    std::memset(cfp, 0, sizeof(unsigned long long) * static_cast<std::size_t>(cfpSize));
    // Byte i of the id area is byte (i mod 8) from the least significant end of word i / 8.
    for (std::size_t i = 0; i < molId.size(); ++i) {
        // Going through unsigned char prevents sign extension: an id byte of 0x80 or above would
        // otherwise set all the higher bits of the word.
        cfp[i / 8] |= static_cast<unsigned long long>(static_cast<unsigned char>(molId[i])) << (8 * (i % 8));
    }
    uint64_t pop = 0;
    const std::size_t n = bitString.size();
    // 100 characters make a chunk of 64 and one of 36; an empty string makes none and leaves a
    // popcount of 0.
    for (std::size_t k = 0; 64 * k < n; ++k) {
        const std::size_t len = (n - 64 * k < 64) ? n - 64 * k : 64;
        uint64_t v = 0;
        if (!chunkValue(bitString, 64 * k, len, v)) {
            // The id and earlier chunks are already in place here, so they are wiped before
            // throwing.
            std::memset(cfp, 0, sizeof(unsigned long long) * static_cast<std::size_t>(cfpSize));
            throwInvalidAt(bitString, 64 * k);
        }
        cfp[static_cast<std::size_t>(molIdOffset) + k] = v;
        pop += popcount64(v);
    }
    cfp[cfpSize - 1] = pop;
}

// An id that fills all molIdMaxChars + 1 bytes has no NUL and ends at the limit. The array must
// hold at least molIdMaxChars / 8 + 1 words, which is the molIdOffset of fromSizes.
std::string getMolIdFromCompactFPArray(const unsigned long long* cfp, int molIdMaxChars) {
    const std::size_t limit = static_cast<std::size_t>(molIdMaxChars) + 1;
    std::string id;
    id.reserve(limit);
    for (std::size_t i = 0; i < limit; ++i) {
        const char c = static_cast<char>((cfp[i / 8] >> (8 * (i % 8))) & 0xFFu);
        if (c == '\0') break;
        id.push_back(c);
    }
    return id;
}

std::vector<unsigned long long> getCompactFingerPrintArray(const std::string& bitString) {
    const std::size_t n = bitString.size();
    std::vector<unsigned long long> words(n / 64 + 1, 0);
    uint32_t count = 0;
    for (std::size_t k = 0; 64 * k < n; ++k) {
        const std::size_t len = (n - 64 * k < 64) ? n - 64 * k : 64;
        uint64_t v = 0;
        if (!chunkValue(bitString, 64 * k, len, v)) throwInvalidAt(bitString, 64 * k);
        words[k] = v;
        count += static_cast<uint32_t>(popcount64(v));
    }
    // With 100 characters words[1] first receives the 36-character chunk and is replaced here by
    // the count, which includes those bits; with 128 the count gets its own word, words[2].
    words[n / 64] = count;
    return words;
}

int bitwiseAndPopcount(const std::vector<unsigned long long>& a, const std::vector<unsigned long long>& b) {
    if (a.size() % 8 != 0) return -1;
    if (a.size() != b.size()) return -1;
    return static_cast<int>(commonBits(reinterpret_cast<const uint64_t*>(a.data()),
                                       reinterpret_cast<const uint64_t*>(b.data()), a.size()));
}

double get_posix_clock_time() {
    timespec ts{};
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
    // Seconds become nanoseconds before the division, so 2 s and 500000000 ns give 2500.
    return (static_cast<double>(static_cast<int64_t>(ts.tv_sec) * 1000000000LL) + static_cast<double>(ts.tv_nsec)) /
           1000000.0;
}

}  // namespace utils
