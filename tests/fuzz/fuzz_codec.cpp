// libFuzzer target: the compact fingerprint codec.
//
//   utils::validateBitString     accepts exactly the strings made of '0' and '1'; otherwise
//                                std::invalid_argument naming the first bad position.
//   utils::packCompactFP         writes exactly cfpSize words (checked with guard words on both
//                                sides of the buffer), leaves no partial fingerprint when it
//                                rejects its input (buffer untouched or all zero), and an accepted
//                                (id, bits) pair reads back: id bytes in the id area, each
//                                64-character chunk as one word, the popcount last.
//   utils::getCompactFingerPrintArray  the short form of the same bits.
//   utils::getMolIdFromCompactFPArray  reads the id back from the id area.
//
// Input layout: byte 0 selects how the rest becomes a bit string, bytes 1-3 give the id area
// (molIdOffset words), the fingerprint area (words) and the id length, byte 4 a position;
// then the id bytes, then the bit string bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "utils/compact_fp.hpp"

namespace {

constexpr size_t kGuard = 4;
constexpr unsigned long long kGuardWord = 0xA5C3F00DDEADBEEFull;
constexpr unsigned long long kUntouched = 0x5A5A5A5A5A5A5A5Aull;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fuzz_codec: %s\n", what);
    std::abort();
}

void check(bool ok, const char* what) {
    if (!ok) fail(what);
}

// Position of the first character that is not '0' or '1', or npos.
size_t firstBad(std::string_view bits) {
    for (size_t i = 0; i < bits.size(); ++i) {
        if (bits[i] != '0' && bits[i] != '1') return i;
    }
    return std::string_view::npos;
}

uint64_t chunkValue(std::string_view bits, size_t k) {
    const size_t len = std::min<size_t>(64, bits.size() - 64 * k);
    uint64_t v = 0;
    for (size_t i = 0; i < len; ++i) v = (v << 1) | static_cast<uint64_t>(bits[64 * k + i] - '0');
    return v;
}

uint64_t ones(std::string_view bits) {
    uint64_t n = 0;
    for (char c : bits) n += c == '1';
    return n;
}

void checkValidate(std::string_view bits) {
    const size_t bad = firstBad(bits);
    try {
        utils::validateBitString(bits);
        check(bad == std::string_view::npos, "validateBitString accepted an invalid character");
    } catch (const std::invalid_argument& e) {
        check(bad != std::string_view::npos, "validateBitString rejected a valid bit string");
        const std::string where = "position " + std::to_string(bad);
        check(std::string(e.what()).find(where) != std::string::npos,
              "validateBitString does not name the first invalid position");
    }
}

void checkShortForm(std::string_view bits) {
    const bool valid = firstBad(bits) == std::string_view::npos;
    std::vector<unsigned long long> words;
    try {
        words = utils::getCompactFingerPrintArray(std::string(bits));
    } catch (const std::invalid_argument&) {
        check(!valid, "getCompactFingerPrintArray rejected a valid bit string");
        return;
    }
    check(valid, "getCompactFingerPrintArray accepted an invalid bit string");
    const size_t n = bits.size();
    check(words.size() == n / 64 + 1, "getCompactFingerPrintArray: wrong number of words");
    for (size_t k = 0; k < n / 64; ++k) check(words[k] == chunkValue(bits, k), "short form: wrong chunk word");
    check(words[n / 64] == ones(bits), "short form: wrong popcount word");
}

void checkPack(std::string_view bits, std::string_view id, int molIdOffset, int cfpSize) {
    // A buffer of at least one word even for rejected layouts, with guards on both sides.
    const size_t words = cfpSize > 0 ? static_cast<size_t>(cfpSize) : 0;
    std::vector<unsigned long long> buf(words + 2 * kGuard, kUntouched);
    for (size_t i = 0; i < kGuard; ++i) buf[i] = buf[buf.size() - 1 - i] = kGuardWord;
    unsigned long long* cfp = buf.data() + kGuard;

    const bool layoutOk = molIdOffset >= 0 && cfpSize >= molIdOffset + 1;
    const size_t fpWords = layoutOk ? static_cast<size_t>(cfpSize - molIdOffset - 1) : 0;
    const bool bitsOk = firstBad(bits) == std::string_view::npos && bits.size() <= fpWords * 64;
    const bool idOk = layoutOk && id.size() <= static_cast<size_t>(molIdOffset) * 8;
    bool accepted = true;
    try {
        utils::packCompactFP(bits, id, cfp, molIdOffset, cfpSize);
    } catch (const std::invalid_argument&) {
        accepted = false;
    }
    for (size_t i = 0; i < kGuard; ++i) {
        check(buf[i] == kGuardWord, "packCompactFP wrote before the buffer");
        check(buf[buf.size() - 1 - i] == kGuardWord, "packCompactFP wrote after the buffer");
    }
    check(accepted == (layoutOk && bitsOk && idOk), "packCompactFP accepted or rejected wrongly");
    if (!accepted) {
        // Either nothing written or everything cleared: never a partial fingerprint.
        bool untouched = true, zero = true;
        for (size_t i = 0; i < words; ++i) {
            untouched = untouched && cfp[i] == kUntouched;
            zero = zero && cfp[i] == 0;
        }
        check(untouched || zero, "packCompactFP left a partial fingerprint although it rejected");
        return;
    }
    // Id area: the id bytes, NUL padded.
    const size_t idBytes = static_cast<size_t>(molIdOffset) * 8;
    for (size_t i = 0; i < idBytes; ++i) {
        const unsigned char got = static_cast<unsigned char>((cfp[i / 8] >> (8 * (i % 8))) & 0xFFu);
        const unsigned char want = i < id.size() ? static_cast<unsigned char>(id[i]) : 0;
        check(got == want, "packCompactFP: id area does not hold the id");
    }
    // Fingerprint area: one word per 64-character chunk, zero beyond the string.
    const size_t chunks = (bits.size() + 63) / 64;
    for (size_t k = 0; k < fpWords; ++k) {
        const unsigned long long want = k < chunks ? chunkValue(bits, k) : 0;
        check(cfp[static_cast<size_t>(molIdOffset) + k] == want, "packCompactFP: fingerprint word does not round-trip");
    }
    check(cfp[cfpSize - 1] == ones(bits), "packCompactFP: wrong popcount word");
    // The id reads back (up to its first NUL), for the longest id the area can hold.
    if (molIdOffset > 0) {
        const int maxChars = molIdOffset * 8 - 1;
        const std::string back = utils::getMolIdFromCompactFPArray(cfp, maxChars);
        std::string want(id.substr(0, std::min(id.find('\0'), id.size())));
        if (want.size() > static_cast<size_t>(maxChars) + 1) want.resize(static_cast<size_t>(maxChars) + 1);
        check(back == want, "getMolIdFromCompactFPArray does not return the packed id");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 5) return 0;
    const uint8_t how = data[0];
    int molIdOffset = data[1] % 10;        // 0..9 id words
    int fpWords = data[2] % 24;            // 0..23 fingerprint words
    const size_t idLen = data[3] % 90;     // may exceed the id area
    const uint8_t pos = data[4];
    data += 5;
    size -= 5;
    const size_t takeId = std::min(idLen, size);
    std::string id(reinterpret_cast<const char*>(data), takeId);
    std::string bits(reinterpret_cast<const char*>(data + takeId), size - takeId);

    switch (how % 4) {
        case 0:  // raw bytes
            break;
        case 1:  // every byte becomes '0' or '1'
            for (char& c : bits) c = (c & 1) ? '1' : '0';
            break;
        case 2:  // '0'/'1' with one raw byte left at a chosen position
            for (size_t i = 0; i < bits.size(); ++i) {
                if (i != pos % (bits.size() ? bits.size() : 1)) bits[i] = (bits[i] & 1) ? '1' : '0';
            }
            break;
        case 3:  // '0'/'1', each byte giving 8 characters (long strings from short inputs)
        {
            std::string wide;
            wide.reserve(bits.size() * 8);
            for (unsigned char c : bits) {
                for (int b = 7; b >= 0; --b) wide.push_back(((c >> b) & 1) ? '1' : '0');
            }
            bits.swap(wide);
            break;
        }
    }
    int cfpSize = molIdOffset + fpWords + 1;
    if (how & 0x10) cfpSize -= 1 + (how >> 5);  // invalid or tight layouts
    if (how & 0x08) molIdOffset = -molIdOffset - 1;

    checkValidate(bits);
    checkShortForm(bits);
    checkPack(bits, id, molIdOffset, cfpSize);
    return 0;
}
