/*
 * Turns query files and comma lists into vectors before a measurement, and reduces the collected
 * samples to figures and JSON fragments after it. The helpers keep no state between calls; callers
 * take two clock readings and subtract them. Empty lists give an empty vector or zero, while an
 * unreadable query file or a malformed number throws.
 */
#pragma once
// Small helpers shared by the C++ benchmark programs (header only: each bench/*.cpp is its own
// executable). Timing, peak RSS, reading query files and writing flat JSON.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace bench {

// The steady clock never runs backwards when the system time is adjusted. Only the difference of
// two readings has a meaning.
inline double nowMs() {
    using clock = std::chrono::steady_clock;
    return std::chrono::duration<double, std::milli>(clock::now().time_since_epoch()).count();
}

//! Value of a "VmHWM:"/"VmRSS:" line of /proc/self/status, in KiB (0 when unavailable).
inline long procStatusKb(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string k(key);
    while (std::getline(in, line)) {
        // The key includes its colon, and std::stol skips the blanks before the number and stops
        // at the unit after it.
        if (line.compare(0, k.size(), k) == 0) return std::stol(line.substr(k.size()));
    }
    return 0;
}
// This is the high-water mark of the whole process so far, so it includes loading and earlier
// runs.
inline double peakRssMb() { return procStatusKb("VmHWM:") / 1024.0; }
inline double rssMb() { return procStatusKb("VmRSS:") / 1024.0; }

//! One bit string per line (blank lines and lines starting with '#' skipped); a line may
//! carry "id<TAB>bits[<TAB>smiles]", then only the bits are kept.
inline std::vector<std::string> readBitStrings(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        const auto tab = line.find('\t');
        if (tab == std::string::npos) {
            out.push_back(line);
        } else {
            const auto tab2 = line.find('\t', tab + 1);
            // For "m1<TAB>0101<TAB>CC" the tabs are at 2 and 7, so 7 - 2 - 1 = 4 characters from
            // index 3 give "0101". Without a second tab the rest of the line is taken.
            out.push_back(line.substr(tab + 1, tab2 == std::string::npos ? std::string::npos : tab2 - tab - 1));
        }
    }
    return out;
}

inline std::vector<float> parseFloats(const std::string& csv) {
    std::vector<float> out;
    std::stringstream ss(csv);
    std::string item;
    while (std::getline(ss, item, ',')) {
        if (!item.empty()) out.push_back(std::stof(item));
    }
    return out;
}

inline std::vector<int> parseInts(const std::string& csv) {
    std::vector<int> out;
    std::stringstream ss(csv);
    std::string item;
    while (std::getline(ss, item, ',')) {
        if (!item.empty()) out.push_back(std::stoi(item));
    }
    return out;
}

// The vector is taken by value, so sorting leaves the caller's order alone. With an integer T the
// average of the two middle values is truncated.
template <typename T>
T median(std::vector<T> v) {
    if (v.empty()) return T();
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

template <typename T>
T percentile(std::vector<T> v, double p) {
    if (v.empty()) return T();
    std::sort(v.begin(), v.end());
    // Adding 0.5 rounds to the nearest rank: for 10 values and p = 90, 8.1 + 0.5 is cut to index
    // 8, the ninth smallest.
    size_t i = static_cast<size_t>(p / 100.0 * (v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

template <typename T>
double mean(const std::vector<T>& v) {
    if (v.empty()) return 0;
    double s = 0;
    for (const T& x : v) s += static_cast<double>(x);
    return s / v.size();
}

inline std::string jsonString(const std::string& s) {
    std::string o = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') {
            o += '\\';
            o += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            o += buf;
        } else {
            o += c;
        }
    }
    return o + "\"";
}

inline std::string num(double v) {
    char buf[64];
    // Six significant digits print 0.7f as 0.7, but 1234567 as 1.23457e+06, so exact counts should
    // be streamed directly.
    std::snprintf(buf, sizeof buf, "%.6g", v);
    return buf;
}

}  // namespace bench
