// Brute-force baseline: every fingerprint of the database in one contiguous array, and per
// query a popcount-of-AND against all of them, score c / (qa + qb - c) as float, filter by the
// threshold and sort (score descending, then index ascending). Single thread, no pruning.
//
//   linear_scan <db.h5> <queries.txt> [--thresholds 0.5,0.7,0.8,0.9] [--repeat 1] [--kernel popcnt|library]
//
// --kernel popcnt (default): a plain loop of POPCNT over 64-bit words (utils::commonBits).
// --kernel library: the library's one-against-many kernel utils::commonBitsStrided (the one its
// search uses, AVX-512 VPOPCNTDQ where available), to separate the kernel from the pruning.
//
// The fingerprints are read from every popcount bin's "cfpData" of a kelbracLib file (the
// same words the library searches; slots emptied by updates, whose popcount word is 0, are
// skipped). Queries: one bit string per line. Result: JSON on standard output, with the hit
// counts per query; "hits_per_query_library_score" counts (untimed) with the library's own
// float score c / u (utils::tanimoto), for checking the library's results exactly.
#include <cstdint>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench_common.hpp"
#include "store/fingerprint_store.hpp"
#include "utils/db_names.hpp"
#include "utils/compact_fp.hpp"
#include "utils/h5_datasets.hpp"
#include "utils/h5_groups.hpp"
#include "utils/popcount.hpp"
#include "utils/tanimoto.hpp"
#if __has_include("utils/popcount_kernels.hpp")
#include "utils/popcount_kernels.hpp"
#define KELBRAC_HAVE_STRIDED_KERNEL 1
#endif

namespace {

struct Database {
    size_t words = 0;  // fingerprint words per molecule
    std::vector<uint64_t> fps;
    std::vector<uint32_t> pop;
    std::vector<uint32_t> bin;  // popcount bin the molecule was read from (for checks)
    size_t size() const { return pop.size(); }
};

Database loadFromStore(const std::string& path) {
    utils::CFPLayout layout;
    std::vector<int> popCounts;
    {
        // Opening through the store checks the file and reads its layout.
        const FingerprintStore store(path, 15, OpenMode::Read, 1024, "", "", 0.15f, ClusterMode::Memory, false);
        layout = store.getLayout();
        popCounts = store.getPopCounts();
    }
    Database db;
    const size_t cfpSize = static_cast<size_t>(layout.CFPSize);
    const size_t off = static_cast<size_t>(layout.molIdOffset);
    db.words = static_cast<size_t>(layout.fpSize);
    H5::H5File file(path, H5F_ACC_RDONLY);
    auto bins = std::make_unique<H5::Group>(file.openGroup("/popCountBins"));
    std::vector<unsigned long long> buf;
    for (int p : popCounts) {
        auto g = std::make_unique<H5::Group>(bins->openGroup(names::binGroup(p)));
        const uint64_t total = utils::sizeOfFingerPrintDatasetInH5(g.get(), "cfpData");
        buf.resize(total);
        if (total) utils::getFingerprintFromIndex(g.get(), "cfpData", 0, total, buf.data());
        for (uint64_t i = 0; i + cfpSize <= total; i += cfpSize) {
            const unsigned long long* c = buf.data() + i;
            const uint64_t pc = c[cfpSize - 1];
            if (pc == 0 && p != 0) continue;  // emptied slot
            db.fps.insert(db.fps.end(), c + off, c + off + db.words);
            db.pop.push_back(static_cast<uint32_t>(pc));
            db.bin.push_back(static_cast<uint32_t>(p));
        }
    }
    db.fps.shrink_to_fit();
    return db;
}

struct Hit {
    float score;
    uint32_t index;
};

template <size_t W>
void scanFixed(const Database& db, const uint64_t* q, uint64_t qa, float t, std::vector<Hit>& hits) {
    const uint64_t* x = db.fps.data();
    const size_t n = db.size();
    for (size_t i = 0; i < n; ++i, x += W) {
        const uint64_t c = utils::commonBits(q, x, W);
        const uint64_t u = qa + db.pop[i] - c;
        const float s = u ? static_cast<float>(c) / static_cast<float>(u) : 0.0f;
        if (s >= t) hits.push_back({s, static_cast<uint32_t>(i)});
    }
}

void scanAny(const Database& db, const uint64_t* q, uint64_t qa, float t, std::vector<Hit>& hits) {
    const size_t w = db.words;
    const uint64_t* x = db.fps.data();
    for (size_t i = 0; i < db.size(); ++i, x += w) {
        const uint64_t c = utils::commonBits(q, x, w);
        const uint64_t u = qa + db.pop[i] - c;
        const float s = u ? static_cast<float>(c) / static_cast<float>(u) : 0.0f;
        if (s >= t) hits.push_back({s, static_cast<uint32_t>(i)});
    }
}

#ifdef KELBRAC_HAVE_STRIDED_KERNEL
void scanLibraryKernel(const Database& db, const uint64_t* q, uint64_t qa, float t, std::vector<Hit>& hits) {
    constexpr size_t kBlock = 4096;
    static thread_local std::vector<uint64_t> counts(kBlock);
    const size_t w = db.words;
    for (size_t start = 0; start < db.size(); start += kBlock) {
        const size_t len = std::min(kBlock, db.size() - start);
        utils::commonBitsStrided(q, db.fps.data() + start * w, w, len, w, counts.data());
        for (size_t k = 0; k < len; ++k) {
            const uint64_t c = counts[k];
            const uint64_t u = qa + db.pop[start + k] - c;
            const float s = u ? static_cast<float>(c) / static_cast<float>(u) : 0.0f;
            if (s >= t) hits.push_back({s, static_cast<uint32_t>(start + k)});
        }
    }
}
#endif

bool g_libraryKernel = false;

std::vector<Hit> search(const Database& db, const uint64_t* q, float t) {
    const uint64_t qa = utils::bitCount(q, db.words);
    std::vector<Hit> hits;
#ifdef KELBRAC_HAVE_STRIDED_KERNEL
    if (g_libraryKernel) {
        scanLibraryKernel(db, q, qa, t, hits);
    } else
#endif
    if (db.words == 16) {
        scanFixed<16>(db, q, qa, t, hits);
    } else {
        scanAny(db, q, qa, t, hits);
    }
    std::sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
        return a.score != b.score ? a.score > b.score : a.index < b.index;
    });
    return hits;
}

//! Hits counted with the library's own single-precision score (utils::tanimoto), for the
//! exactness check of the search benchmark (not timed).
size_t countLibraryScore(const Database& db, const uint64_t* q, float t) {
    const uint64_t qa = utils::bitCount(q, db.words);
    const uint64_t* x = db.fps.data();
    size_t n = 0;
    for (size_t i = 0; i < db.size(); ++i, x += db.words) {
        const uint64_t c = utils::commonBits(q, x, db.words);
        const uint64_t u = qa + db.pop[i] - c;
        if (utils::tanimoto(c, u) >= t) ++n;
    }
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: linear_scan <db.h5> <queries.txt> [--thresholds 0.5,0.7,0.8,0.9] [--repeat 1]\n";
        return 2;
    }
    const std::string dbPath = argv[1], queryPath = argv[2];
    std::vector<float> thresholds = {0.5f, 0.7f, 0.8f, 0.9f};
    int repeat = 1;
    for (int i = 3; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--thresholds" && i + 1 < argc) thresholds = bench::parseFloats(argv[++i]);
        else if (a == "--repeat" && i + 1 < argc) repeat = std::stoi(argv[++i]);
        else if (a == "--kernel" && i + 1 < argc) g_libraryKernel = std::string(argv[++i]) == "library";
    }
    std::string kernel = "popcnt-loop";
#ifdef KELBRAC_HAVE_STRIDED_KERNEL
    if (g_libraryKernel) kernel = std::string("library:") + utils::commonBitsKernelName();
#else
    if (g_libraryKernel) {
        std::cerr << "linear_scan: this library has no commonBitsStrided kernel\n";
        return 2;
    }
#endif
    const double rssStart = bench::rssMb();
    const double t0 = bench::nowMs();
    Database db = loadFromStore(dbPath);
    const double loadMs = bench::nowMs() - t0;
    const double rssLoaded = bench::rssMb();

    std::vector<std::string> queryBits = bench::readBitStrings(queryPath);
    const auto layout = utils::CFPLayout::fromSizes(15, static_cast<int>(db.words * 64));
    std::vector<std::vector<uint64_t>> queries;
    for (const auto& s : queryBits) {
        std::vector<unsigned long long> cfp(static_cast<size_t>(layout.CFPSize));
        utils::packCompactFP(s, "", cfp.data(), static_cast<int>(layout.molIdOffset), static_cast<int>(layout.CFPSize));
        queries.emplace_back(cfp.begin() + layout.molIdOffset, cfp.begin() + layout.molIdOffset + db.words);
    }

    std::cout << "{\n  \"db\": " << bench::jsonString(dbPath) << ",\n  \"kernel\": " << bench::jsonString(kernel)
              << ",\n  \"molecules\": " << db.size()
              << ",\n  \"queries\": " << queries.size() << ",\n  \"load_ms\": " << bench::num(loadMs)
              << ",\n  \"fingerprint_mb\": " << bench::num(db.fps.size() * 8.0 / 1048576.0)
              << ",\n  \"rss_loaded_mb\": " << bench::num(rssLoaded) << ",\n  \"rss_start_mb\": "
              << bench::num(rssStart) << ",\n  \"thresholds\": {";
    bool firstT = true;
    for (float t : thresholds) {
        std::vector<double> lat;
        std::vector<double> hitCounts;
        std::vector<std::string> hitLists;
        for (size_t qi = 0; qi < queries.size(); ++qi) {
            double best = 1e300;
            size_t nh = 0;
            for (int r = 0; r < repeat; ++r) {
                const double a = bench::nowMs();
                std::vector<Hit> hits = search(db, queries[qi].data(), t);
                const double d = bench::nowMs() - a;
                best = std::min(best, d);
                nh = hits.size();
            }
            lat.push_back(best);
            hitCounts.push_back(static_cast<double>(nh));
        }
        std::cout << (firstT ? "" : ",") << "\n    " << bench::jsonString(bench::num(t)) << ": {\"median_ms\": "
                  << bench::num(bench::median(lat)) << ", \"mean_ms\": " << bench::num(bench::mean(lat))
                  << ", \"p90_ms\": " << bench::num(bench::percentile(lat, 90)) << ", \"mean_hits\": "
                  << bench::num(bench::mean(hitCounts)) << ", \"hits_per_query\": [";
        for (size_t i = 0; i < hitCounts.size(); ++i) std::cout << (i ? "," : "") << static_cast<long>(hitCounts[i]);
        std::cout << "], \"hits_per_query_library_score\": [";
        for (size_t qi = 0; qi < queries.size(); ++qi)
            std::cout << (qi ? "," : "") << countLibraryScore(db, queries[qi].data(), t);
        std::cout << "]}";
        firstT = false;
    }
    std::cout << "\n  },\n  \"peak_rss_mb\": " << bench::num(bench::peakRssMb()) << "\n}\n";
    return 0;
}
