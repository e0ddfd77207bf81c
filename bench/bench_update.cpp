// Update benchmark: opens a clustered file in mode "a" and updates the molecules of an input
// file in one FingerprintStore::updateFingerprints call, then reports the total time and the
// store's own split (store.lastUpdateTimings: id lookup, writes, re-clustering of touched bins).
//
//   bench_update <db.h5> <updates.tsv> [--cluster-mode memory] [--parallel]
//
// updates.tsv: one molecule per line, "id<TAB>bits<TAB>smiles". Result: JSON on standard output.
#include <fstream>
#include <iostream>
#include <string>
#include <tuple>
#include <vector>

#include "bench_common.hpp"
#include "store/fingerprint_store.hpp"

// The input is parsed completely before the first clock reading, so the times cover only opening,
// updating and closing the store.
int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: bench_update <db.h5> <updates.tsv> [--cluster-mode memory|disk] [--parallel]\n";
        return 2;
    }
    const std::string dbPath = argv[1], inPath = argv[2];
    std::string clusterMode = "memory";
    bool parallel = false;
    for (int i = 3; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--cluster-mode" && i + 1 < argc) clusterMode = argv[++i];
        else if (a == "--parallel") parallel = true;
    }
    std::vector<FingerprintTuple> input;
    {
        std::ifstream in(inPath);
        if (!in) {
            std::cerr << "cannot read " << inPath << "\n";
            return 1;
        }
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty()) continue;
            const auto a = line.find('\t');
            // When the first tab is missing, a + 1 wraps to 0 and this search is still well
            // defined. The check below then rejects the line, before a or b is used to cut it.
            const auto b = line.find('\t', a + 1);
            if (a == std::string::npos || b == std::string::npos) {
                std::cerr << "bad line in " << inPath << "\n";
                return 1;
            }
            // The fields are passed as id, bits and smiles. The third takes everything after the
            // second tab, so further tabs stay in it.
            input.emplace_back(line.substr(0, a), line.substr(a + 1, b - a - 1), line.substr(b + 1));
        }
    }
    const double t0 = bench::nowMs();
    // The store is opened for writing on the given path, so a run changes that file. Comparable
    // repeats need a fresh copy of the database each time.
    FingerprintStore store(dbPath, 15, OpenMode::Append, 1024, "", "", 0.15f, parseClusterMode(clusterMode), parallel);
    const double openMs = bench::nowMs() - t0;
    // The count is read before the next clock reading so that it does not add to the update time.
    const unsigned long long before = store.getNumberOfMolecules();
    const double t1 = bench::nowMs();
    // The whole input goes into a single call, so the result is the cost of one batch and not of
    // separate updates per molecule.
    store.updateFingerprints(input);
    const double updateMs = bench::nowMs() - t1;
    // The split is fetched straight after the update and before closing, so it belongs to this
    // call.
    const auto tm = store.getLastUpdateTimings();
    const unsigned long long after = store.getNumberOfMolecules();
    const double t2 = bench::nowMs();
    // Closing has its own time, so work the store does only at that point shows up in the report.
    // The object itself lives on, and the report below still asks it for the clustering threshold.
    store.close();
    const double closeMs = bench::nowMs() - t2;
    // The updated figure is the number of input lines accepted, so an id that occurs twice counts
    // twice. The molecule counts before and after show whether the size of the database changed.
    std::cout << "{\n  \"db\": " << bench::jsonString(dbPath) << ",\n  \"molecules_updated\": " << input.size()
              << ",\n  \"cluster_mode\": " << bench::jsonString(clusterMode)
              << ",\n  \"cluster_parallel\": " << (parallel ? "true" : "false")
              << ",\n  \"cluster_threshold\": " << bench::num(store.getInnerClusteringThreshold())
              << ",\n  \"num_mols_before\": " << before << ",\n  \"num_mols_after\": " << after
              << ",\n  \"open_ms\": " << bench::num(openMs) << ",\n  \"update_total_ms\": " << bench::num(updateMs)
              << ",\n  \"lookup_ms\": " << bench::num(tm.lookupMs) << ",\n  \"write_ms\": " << bench::num(tm.writeMs)
              << ",\n  \"cluster_ms\": " << bench::num(tm.clusterMs) << ",\n  \"close_ms\": " << bench::num(closeMs)
              << ",\n  \"peak_rss_mb\": " << bench::num(bench::peakRssMb()) << "\n}\n";
    return 0;
}
