// The all-pairs method of a typical fingerprint tool, as a baseline: fingerprints sorted by
// popcount in one contiguous array, and for every molecule one linear scan over the molecules
// after it whose popcount can still reach the threshold (a <= b needs a / b >= t), scoring
// each with the library's popcount kernel and keeping the pairs at or above t. Rows are shared
// among the OpenMP threads (dynamic schedule). No clusters, no other pruning.
//
//   all_pairs_peer <fps.bin> <n> [--thresholds 0.7,0.8] [--threads k]
//
// fps.bin: n fingerprints of 1024 bits, 128 bytes each (e.g. the packed rows of the benchmark
// fingerprint cache). The score is the library's, float(common) / float(union). Result: JSON
// on standard output with the pairs found, the wall and CPU seconds taken per threshold.
#include <omp.h>

#include <algorithm>
#include <ctime>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <numeric>
#include <string>
#include <vector>

#include "bench_common.hpp"
#include "utils/popcount.hpp"
#include "utils/popcount_kernels.hpp"

namespace {

constexpr size_t kWords = 16;

struct Sorted {
    std::vector<uint64_t> fps;
    std::vector<uint32_t> pop;
    std::vector<size_t> firstOfPop;  // index of the first molecule of each popcount (size 1026)
};

Sorted load(const std::string& path, size_t n) {
    std::vector<uint64_t> raw(n * kWords);
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f || std::fread(raw.data(), sizeof(uint64_t), raw.size(), f) != raw.size()) {
        throw std::runtime_error("cannot read " + std::to_string(n) + " fingerprints from " + path);
    }
    std::fclose(f);
    std::vector<uint32_t> pop(n);
    for (size_t i = 0; i < n; ++i) pop[i] = static_cast<uint32_t>(utils::bitCount(&raw[i * kWords], kWords));
    std::vector<size_t> order(n);
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return pop[a] < pop[b]; });
    Sorted s;
    s.fps.resize(n * kWords);
    s.pop.resize(n);
    for (size_t i = 0; i < n; ++i) {
        std::copy_n(&raw[order[i] * kWords], kWords, &s.fps[i * kWords]);
        s.pop[i] = pop[order[i]];
    }
    s.firstOfPop.assign(kWords * 64 + 2, n);
    for (size_t i = n; i-- > 0;) s.firstOfPop[s.pop[i]] = i;
    for (size_t p = kWords * 64 + 1; p-- > 0;) s.firstOfPop[p] = std::min(s.firstOfPop[p], s.firstOfPop[p + 1]);
    return s;
}

uint64_t allPairs(const Sorted& s, float t, uint64_t& scored) {
    const size_t n = s.pop.size();
    // End of the scan window of each popcount a: the first molecule whose popcount b has a / b < t.
    std::vector<size_t> windowEnd(kWords * 64 + 1, n);
    for (uint32_t a = 0; a <= kWords * 64; ++a) {
        uint32_t b = a;
        while (b <= kWords * 64 && a > 0 && static_cast<float>(a) / static_cast<float>(b) >= t) ++b;
        windowEnd[a] = s.firstOfPop[std::min<size_t>(b, kWords * 64 + 1)];
    }
    uint64_t pairs = 0, work = 0;
#pragma omp parallel reduction(+ : pairs, work)
    {
        uint64_t counts[256];
#pragma omp for schedule(dynamic, 64)
        for (long li = 0; li < static_cast<long>(n); ++li) {
            const size_t i = static_cast<size_t>(li);
            const uint64_t a = s.pop[i];
            const uint64_t* q = &s.fps[i * kWords];
            const size_t end = std::max(windowEnd[a], i + 1);
            for (size_t j0 = i + 1; j0 < end; j0 += 256) {
                const size_t len = std::min<size_t>(256, end - j0);
                utils::commonBitsStrided(q, &s.fps[j0 * kWords], kWords, len, kWords, counts);
                for (size_t x = 0; x < len; ++x) {
                    const uint64_t c = counts[x];
                    pairs += static_cast<float>(c) / static_cast<float>(a + s.pop[j0 + x] - c) >= t;
                }
            }
            work += end - i - 1;
        }
    }
    scored = work;
    return pairs;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: all_pairs_peer <fps.bin> <n> [--thresholds 0.7,0.8] [--threads k]\n";
        return 2;
    }
    std::vector<float> thresholds{0.7f, 0.8f};
    for (int a = 3; a + 1 < argc; a += 2) {
        const std::string k = argv[a];
        if (k == "--thresholds") thresholds = bench::parseFloats(argv[a + 1]);
        else if (k == "--threads") omp_set_num_threads(std::stoi(argv[a + 1]));
    }
    try {
        const double t0 = bench::nowMs();
        const Sorted s = load(argv[1], std::stoul(argv[2]));
        const double loadMs = bench::nowMs() - t0;
        std::cout << "{\"n\": " << s.pop.size() << ", \"threads\": " << omp_get_max_threads()
                  << ", \"kernel\": " << bench::jsonString(utils::commonBitsKernelName())
                  << ", \"load_and_sort_s\": " << bench::num(loadMs / 1000) << ", \"runs\": [";
        for (size_t k = 0; k < thresholds.size(); ++k) {
            uint64_t scored = 0;
            const double start = bench::nowMs();
            const std::clock_t cpu0 = std::clock();  // CPU time of all threads
            const uint64_t pairs = allPairs(s, thresholds[k], scored);
            const double cpu = static_cast<double>(std::clock() - cpu0) / CLOCKS_PER_SEC;
            const double sec = (bench::nowMs() - start) / 1000;
            std::cout << (k ? ", " : "") << "{\"threshold\": " << bench::num(thresholds[k]) << ", \"pairs\": " << pairs
                      << ", \"scored\": " << scored << ", \"seconds\": " << bench::num(sec) << ", \"cpu_s\": " << bench::num(cpu) << "}";
        }
        std::cout << "], \"peak_rss_mb\": " << bench::num(bench::peakRssMb()) << "}\n";
    } catch (const std::exception& e) {
        std::cerr << "all_pairs_peer: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
