#pragma once
// Shared helpers of the C++ tests: a scratch directory that removes itself, and a random
// bit-string generator that knows the popcount and the packed words of what it produced.
#include <H5Cpp.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <unistd.h>

namespace kelbrac_test {

//! A fresh directory below the system temp directory, removed with everything in it.
class TempDir {
public:
    TempDir() {
        static std::atomic<unsigned> counter{0};
        std::random_device rd;
        const auto base = std::filesystem::temp_directory_path();
        for (int attempt = 0; attempt < 100; ++attempt) {
            const std::string name = "kelbrac_cpp_" + std::to_string(::getpid()) + "_" +
                                     std::to_string(counter++) + "_" + std::to_string(rd());
            std::error_code ec;
            if (std::filesystem::create_directory(base / name, ec)) {
                path_ = base / name;
                return;
            }
        }
        throw std::runtime_error("cannot create a temporary directory");
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

//! Words of the fingerprint area for a '0'/'1' string, derived bit by bit: character i lies in
//! chunk k = i / 64 of length L = min(64, n - 64k) and is bit L - 1 - (i - 64k) of word k.
inline std::vector<uint64_t> expectedFpWords(const std::string& bits, size_t numWords) {
    std::vector<uint64_t> words(numWords, 0);
    const size_t n = bits.size();
    for (size_t i = 0; i < n; ++i) {
        if (bits[i] != '1') continue;
        const size_t k = i / 64;
        const size_t len = (n - 64 * k < 64) ? n - 64 * k : 64;
        words.at(k) |= uint64_t{1} << (len - 1 - (i - 64 * k));
    }
    return words;
}

//! A bit string together with what it must pack to.
struct Bits {
    std::string str;
    uint64_t popcount = 0;
};

//! Deterministic generator of bit strings (fixed seed per test).
class BitGen {
public:
    explicit BitGen(uint64_t seed) : rng_(seed) {}

    //! n characters, each '1' with probability `density`.
    Bits random(size_t n, double density = 0.5) {
        std::bernoulli_distribution one(density);
        Bits b;
        b.str.assign(n, '0');
        for (size_t i = 0; i < n; ++i) {
            if (one(rng_)) {
                b.str[i] = '1';
                ++b.popcount;
            }
        }
        return b;
    }

    //! n characters with exactly `ones` set characters at random positions.
    Bits withPopcount(size_t n, size_t ones) {
        std::vector<size_t> pos(n);
        for (size_t i = 0; i < n; ++i) pos[i] = i;
        std::shuffle(pos.begin(), pos.end(), rng_);
        Bits b;
        b.str.assign(n, '0');
        for (size_t i = 0; i < ones; ++i) b.str[pos[i]] = '1';
        b.popcount = ones;
        return b;
    }

    //! b with `moves` set characters moved to positions that were clear (popcount unchanged).
    Bits moveBits(const Bits& b, size_t moves) {
        std::vector<size_t> on, off;
        for (size_t i = 0; i < b.str.size(); ++i) (b.str[i] == '1' ? on : off).push_back(i);
        std::shuffle(on.begin(), on.end(), rng_);
        std::shuffle(off.begin(), off.end(), rng_);
        Bits out = b;
        for (size_t i = 0; i < moves; ++i) {
            out.str[on.at(i)] = '0';
            out.str[off.at(i)] = '1';
        }
        return out;
    }

    uint64_t word() { return rng_(); }
    std::mt19937_64& engine() { return rng_; }

private:
    std::mt19937_64 rng_;
};

//! The HDF5 library prints its error stack unless told not to; the tests expect exceptions.
inline void quietHdf5() { H5::Exception::dontPrint(); }

}  // namespace kelbrac_test
