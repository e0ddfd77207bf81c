// Codec micro-benchmark: nanoseconds per packCompactFP of a 1024-character bit string (median
// of several runs), with the neighbouring conversions and the popcount kernel for context.
//
//   bench_codec [bitstrings.txt] [--runs R]   -> JSON on standard output
//
// Without a file, 4096 random fingerprints with realistic popcounts (30..65 bits set of 1024)
// are used. The two functions kelbrac_bench_commonBits16 / kelbrac_bench_commonBitsN are kept
// out of line so that bench/check_popcnt.py can disassemble what utils::commonBits compiles to.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "bench_common.hpp"
#include "utils/compact_fp.hpp"
#include "utils/popcount.hpp"
#if __has_include("utils/popcount_kernels.hpp")
#include "utils/popcount_kernels.hpp"
// This marks that the kernel header was found. Without it the strided measurement in main is not
// compiled, and the JSON shows -1 and "n/a" in its place.
#define KELBRAC_HAVE_STRIDED_KERNEL 1
#endif

// The C linkage gives the function an unmangled symbol that a disassembly can be searched for, and
// noinline keeps a separate body. The literal 16 lets the compiler specialise the loop for that
// length, so both pointers must have 16 readable words.
extern "C" __attribute__((noinline)) uint64_t kelbrac_bench_commonBits16(const uint64_t* a, const uint64_t* b) {
    return utils::commonBits(a, b, 16);
}

// This differs from the fixed version in that the word count arrives as an argument, so the pair
// shows what a length known at compile time is worth.
extern "C" __attribute__((noinline)) uint64_t kelbrac_bench_commonBitsN(const uint64_t* a, const uint64_t* b,
                                                                        std::size_t n) {
    return utils::commonBits(a, b, n);
}

namespace {

// Each write to a volatile is a side effect the compiler must keep, so the results added here
// cannot be dropped as unused along with the work that made them. It is not atomic, which is
// enough because the benchmark starts no threads.
volatile uint64_t g_sink = 0;

// The fixed seed gives the same strings on every run with the same standard library. The positions
// are drawn from [0, bits - 1], so bits must not be 0, and it must be at least 65 for the largest
// popcount to fit.
std::vector<std::string> randomBitStrings(size_t count, size_t bits, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> popDist(30, 65);
    std::uniform_int_distribution<size_t> posDist(0, bits - 1);
    std::vector<std::string> out;
    out.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        std::string s(bits, '0');
        int pop = popDist(rng);
        // The counter moves only when a '0' is turned into a '1'. A position drawn twice is
        // therefore drawn again, and the string ends with exactly pop bits set rather than a few
        // less.
        for (int k = 0; k < pop;) {
            size_t p = posDist(rng);
            if (s[p] == '0') {
                s[p] = '1';
                ++k;
            }
        }
        out.push_back(std::move(s));
    }
    return out;
}

//! Runs fn(i) for i over [0, count) `reps` times per run; returns the median ns per call.
template <typename Fn>
double nsPerCall(size_t count, int runs, Fn fn, double targetMsPerRun = 30.0) {
    // Calibrate the repetitions so that one run takes about targetMsPerRun.
    size_t reps = 1;
    // The repetitions grow fourfold until one pass is long enough to time well. With the default
    // target of 30 ms the limit is 7.5 ms: if one repetition takes 1 ms, the passes take 1, 4 and
    // 16 ms, and the last gives 16 * 30 / 16 = 30 repetitions.
    for (;;) {
        double t0 = bench::nowMs();
        for (size_t r = 0; r < reps; ++r)
            for (size_t i = 0; i < count; ++i) fn(i);
        double dt = bench::nowMs() - t0;
        // The cap on reps ends the calibration even when the elapsed time stays tiny, and the
        // floor of 1e-3 ms keeps the division away from zero. The outer max makes sure that at
        // least one repetition is left for a slow fn.
        if (dt > targetMsPerRun / 4 || reps > (1u << 20)) {
            reps = std::max<size_t>(1, static_cast<size_t>(reps * targetMsPerRun / std::max(dt, 1e-3)));
            break;
        }
        reps *= 4;
    }
    std::vector<double> perCall;
    for (int r = 0; r < runs; ++r) {
        double t0 = bench::nowMs();
        for (size_t k = 0; k < reps; ++k)
            for (size_t i = 0; i < count; ++i) fn(i);
        double dt = bench::nowMs() - t0;
        // The factor 1e6 turns milliseconds into nanoseconds. A run of 30 ms with 30 repetitions
        // over 4096 items gives 30e6 / 122880, about 244 ns per call.
        perCall.push_back(dt * 1e6 / static_cast<double>(reps * count));
    }
    // The median keeps a few runs disturbed by other load from shifting the result, as they would
    // shift a mean.
    return bench::median(perCall);
}

}  // namespace

// The conversions are measured first and the popcount kernels after them, because the kernels read
// fingerprints taken from the records that the packing step fills.
int main(int argc, char** argv) {
    std::string file;
    int runs = 15;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--runs" && i + 1 < argc) {
            runs = std::stoi(argv[++i]);
        } else if (a == "-h" || a == "--help") {
            std::cout << "usage: bench_codec [bitstrings.txt] [--runs R]\n";
            return 0;
        } else {
            // An argument that matches no option is taken as the input file, and a later one
            // replaces an earlier one.
            file = a;
        }
    }
    std::vector<std::string> bits = file.empty() ? randomBitStrings(4096, 1024, 12345) : bench::readBitStrings(file);
    if (bits.empty()) {
        std::cerr << "bench_codec: no bit strings\n";
        return 1;
    }
    const size_t n = bits.size();
    // The record layout comes from the length of the first string alone, so the strings of an
    // input file are expected to share that length.
    const auto layout = utils::CFPLayout::fromSizes(15, static_cast<int>(bits[0].size()));
    const int cfpSize = static_cast<int>(layout.CFPSize);
    const int idOffset = static_cast<int>(layout.molIdOffset);
    const size_t fpWords = static_cast<size_t>(layout.fpSize);
    std::vector<std::string> ids(n);
    // The ids are built ahead so that making strings stays out of the timed loops.
    for (size_t i = 0; i < n; ++i) ids[i] = "CHEMBL" + std::to_string(1000000 + i);

    // One buffer holds n records of cfpSize words each, and cfp(i) points at record i. Repeated
    // passes overwrite the same records, so the caller's own allocation is not part of the packing
    // times.
    std::vector<unsigned long long> packed(n * static_cast<size_t>(cfpSize));
    auto cfp = [&](size_t i) { return packed.data() + i * static_cast<size_t>(cfpSize); };

    double packNs = nsPerCall(n, runs, [&](size_t i) { utils::packCompactFP(bits[i], ids[i], cfp(i), idOffset, cfpSize); });
    double packCopyNs = nsPerCall(n, runs, [&](size_t i) {
        utils::BitStrToCompactFPArray(bits[i], ids[i], cfp(i), idOffset, cfpSize);
    });
    double validateNs = nsPerCall(n, runs, [&](size_t i) { utils::validateBitString(bits[i]); });
    // This form returns its array, so the time includes creating that result. Adding its last word
    // to the sink keeps the result in use.
    double shortFormNs = nsPerCall(n, runs, [&](size_t i) {
        auto v = utils::getCompactFingerPrintArray(bits[i]);
        g_sink += v.back();
    });
    // Popcount kernel: one query against all packed fingerprints (the inner loop of a scan).
    for (size_t i = 0; i < n; ++i) utils::packCompactFP(bits[i], ids[i], cfp(i), idOffset, cfpSize);
    // Only the fingerprint words are copied, from idOffset onwards, into a dense array with a
    // stride of fpWords. The kernels then run over adjacent fingerprints without the other words
    // of a record in between. The records were packed again just above because the copying variant
    // had written to the same buffer.
    std::vector<uint64_t> fps(n * fpWords);
    for (size_t i = 0; i < n; ++i)
        std::memcpy(&fps[i * fpWords], cfp(i) + idOffset, fpWords * sizeof(uint64_t));
    // The index stays 0, so the first fingerprint is the query in every kernel measurement, and it
    // is also compared with itself.
    size_t qi = 0;
    // A value of -1 means not measured. The fixed kernel reads 16 words per fingerprint, so it may
    // run only when the layout has exactly that many.
    double common16Ns = -1;
    if (fpWords == 16) {
        common16Ns = nsPerCall(n, runs, [&](size_t i) {
            g_sink += kelbrac_bench_commonBits16(&fps[qi * fpWords], &fps[i * fpWords]);
        });
    }
    double commonNNs = nsPerCall(n, runs, [&](size_t i) {
        g_sink += kelbrac_bench_commonBitsN(&fps[qi * fpWords], &fps[i * fpWords], fpWords);
    });
    // The work is the same as in the measurement before, but the compiler sees the kernel inside
    // the loop, so the difference between the two shows what the separate call costs.
    double commonInlineNs = nsPerCall(n, runs, [&](size_t i) {
        g_sink += utils::commonBits(&fps[qi * fpWords], &fps[i * fpWords], fpWords);
    });
    // The library's one-against-many kernel (what search and clustering call), per fingerprint.
    double stridedNs = -1;
    std::string kernel = "n/a";
#ifdef KELBRAC_HAVE_STRIDED_KERNEL
    {
        kernel = utils::commonBitsKernelName();
        std::vector<uint64_t> counts(n);
        const size_t block = 256;
        // Here fn handles a whole block, so the time per call is divided by 256 to get the time
        // per fingerprint. Only full blocks are scanned: 4096 strings make 16 blocks, while 1000
        // make 3 and leave the last 232 out.
        stridedNs = nsPerCall(n / block, runs, [&](size_t b) {
            utils::commonBitsStrided(&fps[qi * fpWords], &fps[b * block * fpWords], fpWords, block, fpWords,
                                     counts.data());
            g_sink += counts[block - 1];
        }) / static_cast<double>(block);
    }
#endif

    std::cout << "{\n"
              << "  \"bit_strings\": " << n << ",\n"
              << "  \"bits_per_string\": " << bits[0].size() << ",\n"
              << "  \"source\": " << bench::jsonString(file.empty() ? "random (seed 12345, popcount 30..65)" : file)
              << ",\n"
              << "  \"runs\": " << runs << ",\n"
              << "  \"packCompactFP_ns\": " << bench::num(packNs) << ",\n"
              << "  \"BitStrToCompactFPArray_ns\": " << bench::num(packCopyNs) << ",\n"
              << "  \"validateBitString_ns\": " << bench::num(validateNs) << ",\n"
              << "  \"getCompactFingerPrintArray_ns\": " << bench::num(shortFormNs) << ",\n"
              << "  \"commonBits16_outofline_ns\": " << bench::num(common16Ns) << ",\n"
              << "  \"commonBitsN_outofline_ns\": " << bench::num(commonNNs) << ",\n"
              << "  \"commonBits_inlined_ns\": " << bench::num(commonInlineNs) << ",\n"
              << "  \"commonBitsStrided_ns_per_fp\": " << bench::num(stridedNs) << ",\n"
              << "  \"library_kernel\": " << bench::jsonString(kernel) << ",\n"
              << "  \"sink\": " << (g_sink & 1) << "\n"
              << "}\n";
    return 0;
}
