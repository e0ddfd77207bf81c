// libFuzzer target: the batch check that guards append and update.
//
// The layout of a database with ids of at most 15 characters and 1024-bit fingerprints. Each
// input becomes a batch of utils::FingerprintView records over the input bytes and goes
// through utils::checkBatch:
//   - std::invalid_argument is the only acceptable failure, and it must name the first bad
//     molecule ("molecule #i ");
//   - the check accepts exactly the batches an independent oracle accepts (id of at most 15
//     bytes of well-formed UTF-8 without NUL, SMILES of well-formed UTF-8 without NUL, exactly
//     1024 characters all '0' or '1');
//   - an accepted batch also goes through utils::packSorted (pack + counting sort by
//     popcount, no file access), whose result must hold every molecule once, sorted.
//
// Input layout: byte 0 selects how bit strings are made, then records separated by '\n',
// fields by '\t' (id, bits, SMILES; missing fields are empty).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "store/mol_fp_data.hpp"

namespace {

constexpr size_t kMaxIdChars = 15;
constexpr size_t kBits = 1024;

const utils::CFPLayout gLayout = utils::CFPLayout::fromSizes(static_cast<int>(kMaxIdChars), static_cast<int>(kBits));

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "fuzz_append_check: %s\n", what.c_str());
    std::abort();
}

// Well-formed UTF-8 after the table of well-formed byte sequences of the Unicode standard
// (what Python's strict decoder accepts): no overlong forms, surrogates or values above U+10FFFF.
bool wellFormedUtf8(std::string_view s) {
    size_t i = 0;
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const auto in = [](unsigned char c, unsigned lo, unsigned hi) { return c >= lo && c <= hi; };
    while (i < s.size()) {
        const unsigned char c = b(i);
        size_t n = 0;
        unsigned lo2 = 0x80, hi2 = 0xBF;
        if (c <= 0x7F) n = 1;
        else if (in(c, 0xC2, 0xDF)) n = 2;
        else if (c == 0xE0) n = 3, lo2 = 0xA0;
        else if (in(c, 0xE1, 0xEC) || in(c, 0xEE, 0xEF)) n = 3;
        else if (c == 0xED) n = 3, hi2 = 0x9F;
        else if (c == 0xF0) n = 4, lo2 = 0x90;
        else if (in(c, 0xF1, 0xF3)) n = 4;
        else if (c == 0xF4) n = 4, hi2 = 0x8F;
        else return false;
        if (i + n > s.size()) return false;
        if (n >= 2 && !in(b(i + 1), lo2, hi2)) return false;
        for (size_t k = 2; k < n; ++k) {
            if (!in(b(i + k), 0x80, 0xBF)) return false;
        }
        i += n;
    }
    return true;
}

// Index of the first molecule the check must reject, or -1.
long firstInvalid(const std::vector<utils::FingerprintView>& fps) {
    for (size_t i = 0; i < fps.size(); ++i) {
        const auto& f = fps[i];
        if (f.molId.size() > kMaxIdChars || f.molId.find('\0') != std::string_view::npos) return static_cast<long>(i);
        if (!wellFormedUtf8(f.molId) || !wellFormedUtf8(f.smiles)) return static_cast<long>(i);
        if (f.smiles.find('\0') != std::string_view::npos) return static_cast<long>(i);
        if (f.bits.size() != kBits) return static_cast<long>(i);
        for (char c : f.bits) {
            if (c != '0' && c != '1') return static_cast<long>(i);
        }
    }
    return -1;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    size_t start = 0;
    while (true) {
        const size_t at = s.find(sep, start);
        if (at == std::string_view::npos) {
            out.push_back(s.substr(start));
            return out;
        }
        out.push_back(s.substr(start, at - start));
        start = at + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t how = data[0];
    const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

    // Bit strings may be rewritten (mode 1: to '0'/'1', cut or padded with '0' to the fingerprint
    // size; mode 2: widened 8x); keep them alive.
    std::deque<std::string> owned;
    std::vector<utils::FingerprintView> fps;
    for (std::string_view record : split(input, '\n')) {
        if (fps.size() >= 256) break;
        const auto fields = split(record, '\t');
        utils::FingerprintView v{fields[0], fields.size() > 1 ? fields[1] : std::string_view(),
                                 fields.size() > 2 ? fields[2] : std::string_view()};
        if (how % 3 == 1) {
            std::string b(v.bits);
            for (char& c : b) c = (c & 1) ? '1' : '0';
            b.resize(kBits, '0');
            owned.push_back(std::move(b));
            v.bits = owned.back();
        } else if (how % 3 == 2) {
            std::string b;
            for (unsigned char c : v.bits) {
                for (int k = 7; k >= 0; --k) b.push_back(((c >> k) & 1) ? '1' : '0');
            }
            owned.push_back(std::move(b));
            v.bits = owned.back();
        }
        fps.push_back(v);
    }

    const long bad = firstInvalid(fps);
    try {
        utils::checkBatch(fps, gLayout);
    } catch (const std::invalid_argument& e) {
        if (bad < 0) fail(std::string("valid batch rejected: ") + e.what());
        const std::string want = "molecule #" + std::to_string(bad) + " ";
        if (std::string(e.what()).rfind(want, 0) != 0) {
            fail("rejection does not name molecule #" + std::to_string(bad) + ": " + e.what());
        }
        return 0;
    } catch (const std::exception& e) {
        fail(std::string("unexpected exception: ") + e.what());
    } catch (...) {
        fail("unexpected non-standard exception");
    }
    if (bad >= 0) fail("invalid molecule #" + std::to_string(bad) + " accepted");

    // Accepted: packing and sorting must succeed and keep every molecule.
    utils::dt_mol_fp_data batch;
    try {
        batch = utils::packSorted(fps, gLayout);
    } catch (const std::exception& e) {
        fail(std::string("packSorted failed on a checked batch: ") + e.what());
    }
    if (batch.size() != fps.size() || batch.inputIndex.size() != fps.size() || (!fps.empty() && !batch.words) ||
        batch.cfpSize != gLayout.CFPSize) {
        fail("packSorted lost molecules");
    }
    std::vector<char> seen(fps.size(), 0);
    for (size_t i = 0; i < batch.size(); ++i) {
        if (i > 0 && batch.popCount[i - 1] > batch.popCount[i]) fail("batch not sorted by popcount");
        const uint32_t from = batch.inputIndex[i];
        if (from >= fps.size() || seen[from]) fail("batch input index out of range or repeated");
        seen[from] = 1;
        int32_t ones = 0;
        for (char c : fps[from].bits) ones += c == '1';
        if (batch.popCount[i] != ones) fail("batch popcount differs from the bit string");
        if (batch.cfp(i)[batch.cfpSize - 1] != static_cast<unsigned long long>(ones)) fail("popcount word wrong");
    }
    return 0;
}
