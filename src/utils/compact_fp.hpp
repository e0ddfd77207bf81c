#pragma once
// Compact fingerprint (CFP): a fixed-width array of 64-bit words
//   [0, molIdOffset)                    molecule id bytes, NUL padded
//   [molIdOffset, molIdOffset + fpSize) fingerprint words, first character = bit 63
//   [CFPSize - 1]                       popcount of the fingerprint words
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace utils {

//! The layout of a database's compact fingerprints: the maximum id length and the word
//! counts derived from it and from the fingerprint size.
struct CFPLayout {
    int32_t molIdMaxChars = 0;
    int64_t molIdOffset = 0;
    int64_t fpSize = 0;
    int64_t CFPPopCountIndex = 0;
    int64_t CFPSize = 0;
    //! The one formula: ids take (molIdMaxChars + 8) / 8 words (room for a NUL), then the
    //! fingerprint's fpBits / 64 words, then the popcount word.
    static CFPLayout fromSizes(int molIdMaxChars, int fpBits);
    int32_t fpBits() const { return static_cast<int32_t>(fpSize * 64); }
};

//! Throws std::invalid_argument naming the first character that is not '0' or '1'.
void validateBitString(std::string_view bits);

//! Fills cfp[0..cfpSize) with the id, the fingerprint bits and their popcount.
//! Rejects with std::invalid_argument bit strings longer than the fingerprint area and ids
//! longer than the id area (cfp untouched), and characters other than '0'/'1' (cfp left
//! zeroed). Nothing outside cfp[0..cfpSize) is ever written.
void BitStrToCompactFPArray(const std::string& bitString, std::string molId, unsigned long long* cfp,
                            int molIdOffset, int cfpSize);

//! The same on views, without copying the strings.
void packCompactFP(std::string_view bitString, std::string_view molId, unsigned long long* cfp, int molIdOffset,
                   int cfpSize);

//! Id held in a CFP: the bytes before the first NUL among the first molIdMaxChars + 1.
std::string getMolIdFromCompactFPArray(const unsigned long long* cfp, int molIdMaxChars);

//! Short form: one word per complete 64-character chunk, then the popcount of the whole
//! string (which takes the place of an incomplete last chunk).
std::vector<unsigned long long> getCompactFingerPrintArray(const std::string& bitString);

//! Bits set in both arrays; -1 when the length of a is not a multiple of 8 or the lengths differ.
int bitwiseAndPopcount(const std::vector<unsigned long long>& a, const std::vector<unsigned long long>& b);

//! Milliseconds of the monotonic clock (0 if the clock cannot be read).
double get_posix_clock_time();

}  // namespace utils
