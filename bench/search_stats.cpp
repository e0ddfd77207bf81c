// What the search does per query: opens FPSearchEngine on a clustered file and runs
// search(query, t, limit, &stats) for every query, threshold and limit, recording the bins
// admitted, representatives compared, clusters scanned and members scored (and the C++-side
// latency, without the Python binding).
//
//   search_stats <db.h5> <queries.txt> [--mode memory] [--thresholds 0.5,0.7,0.8,0.9] [--limits 10,1000]
//
// Result: JSON on standard output, with the totals of the database for scale.
#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "bench_common.hpp"
#include "search/fp_search_engine.hpp"

// The queries are run one after another against a single engine, and the JSON is written piece by
// piece as each combination finishes.
int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: search_stats <db.h5> <queries.txt> [--mode memory] [--thresholds ...] [--limits ...]\n";
        return 2;
    }
    const std::string dbPath = argv[1], queryPath = argv[2];
    std::string mode = "memory";
    std::vector<float> thresholds = {0.5f, 0.7f, 0.8f, 0.9f};
    std::vector<int> limits = {10, 1000};
    // An option counts only when a value follows it, and unknown arguments are passed over without
    // a message.
    for (int i = 3; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--mode" && i + 1 < argc) mode = argv[++i];
        else if (a == "--thresholds" && i + 1 < argc) thresholds = bench::parseFloats(argv[++i]);
        else if (a == "--limits" && i + 1 < argc) limits = bench::parseInts(argv[++i]);
    }
    // The queries are read before the clock starts, so reading them is not part of the opening
    // time.
    std::vector<std::string> queries = bench::readBitStrings(queryPath);

    const double t0 = bench::nowMs();
    FPSearchEngine engine(dbPath, parseSearchMode(mode));
    const double openMs = bench::nowMs() - t0;

    // Totals of the database: bins, clusters (representatives) and members.
    uint64_t bins = 0, clusters = 0, members = 0;
    // The engine may return no store, and then the three totals stay 0 in the output. The bins are
    // counted from the popcounts the store lists, while clusters and members are summed over the
    // loaded bins.
    if (FingerprintStore* s = engine.store()) {
        bins = s->getPopCounts().size();
        for (const LoadedBin& r : s->getLoadedClusters().getBins()) {
            clusters += r.numClusters;
            members += r.numFPs;
        }
    }

    std::cout << "{\n  \"db\": " << bench::jsonString(dbPath) << ",\n  \"mode\": " << bench::jsonString(mode)
              << ",\n  \"open_ms\": " << bench::num(openMs) << ",\n  \"molecules\": " << engine.getNumberOfMolecules()
              << ",\n  \"bins\": " << bins << ",\n  \"clusters\": " << clusters << ",\n  \"members\": " << members
              << ",\n  \"queries\": " << queries.size() << ",\n  \"runs\": [";
    bool first = true;
    // Each pair of threshold and limit gives one entry in "runs", so the defaults produce 4 * 2 =
    // 8 entries.
    for (float t : thresholds) {
        for (int limit : limits) {
            // These vectors grow together, one value per query, and start empty for each
            // combination so that figures of different settings do not mix.
            std::vector<double> lat, binsA, reps, scanned, scored, hits;
            for (const auto& q : queries) {
                // A new object per query keeps counters from carrying over from the query before.
                SearchStats st;
                const double a = bench::nowMs();
                SearchResult r = engine.search(q, t, limit, &st);
                // The clock is read before the value is stored, so the interval ends right after
                // the search returns. Each query is timed once per combination, without picking
                // the best of several tries.
                lat.push_back(bench::nowMs() - a);
                binsA.push_back(static_cast<double>(st.binsAdmitted));
                reps.push_back(static_cast<double>(st.representativesCompared));
                scanned.push_back(static_cast<double>(st.clustersScanned));
                scored.push_back(static_cast<double>(st.membersScored));
                // This is the number of results returned under the given limit, so it is not
                // necessarily the number of molecules that reach the threshold.
                hits.push_back(static_cast<double>(r.size()));
            }
            // One named JSON object is built from the values of all queries: hits of 2, 4 and 9
            // give mean 5, median 4 and max 9. The test for an empty vector is needed because
            // std::max_element then returns the end iterator, which must not be dereferenced.
            auto stat = [](const char* name, const std::vector<double>& v) {
                return std::string("\"") + name + "\": {\"mean\": " + bench::num(bench::mean(v)) +
                       ", \"median\": " + bench::num(bench::median(v)) + ", \"max\": " +
                       bench::num(v.empty() ? 0 : *std::max_element(v.begin(), v.end())) + "}";
            };
            // The separator goes in front of each entry except the first, so the array has no
            // trailing comma.
            std::cout << (first ? "" : ",") << "\n    {\"threshold\": " << bench::num(t) << ", \"limit\": " << limit
                      << ", \"median_ms\": " << bench::num(bench::median(lat)) << ", "
                      << stat("bins_admitted", binsA) << ", " << stat("representatives_compared", reps) << ", "
                      << stat("clusters_scanned", scanned) << ", " << stat("members_scored", scored) << ", "
                      << stat("hits", hits) << "}";
            first = false;
        }
    }
    // The peak covers the process up to this point, with opening and all combinations together, so
    // it cannot be assigned to a single run.
    std::cout << "\n  ],\n  \"peak_rss_mb\": " << bench::num(bench::peakRssMb()) << "\n}\n";
    // The engine is closed after the report is written, and the time this takes is not measured.
    engine.close();
    return 0;
}
