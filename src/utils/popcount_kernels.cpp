/*
 * Counts the bits a query shares with each of many fingerprints laid out at a fixed stride,
 * through one of two interchangeable kernels. The first call of commonBitsStrided or
 * commonBitsKernelName picks the kernel from the environment and the CPU, and later calls reuse
 * that choice. commonBitsKernel hands out a kernel by name and leaves the stored choice alone.
 */
#include "utils/popcount_kernels.hpp"

// GCC 12 warns inside its own _mm512_reduce_add_epi64; the warning is spurious. Clang (the
// fuzz build) has no such warning group and would warn about the pragma itself.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include <cstdlib>
#include <cstring>

#include "utils/popcount.hpp"

namespace utils {

namespace {

// Strides and lengths are in 64-bit words: row i is the f words from base + i * stride, so a
// stride above f skips the words between rows.
void stridedPopcnt(const uint64_t* q, const uint64_t* base, size_t stride, size_t count, size_t f, uint64_t* out) {
    for (size_t i = 0; i < count; ++i) out[i] = commonBits(q, base + i * stride, f);
}

// The target attribute allows these instructions in a build whose baseline lacks them. Running
// this on a CPU without them is an illegal instruction, so both routes to it test
// cpuHasAvx512Vpopcntdq first.
__attribute__((target("avx512f,avx512vpopcntdq"))) void stridedAvx512(const uint64_t* q, const uint64_t* base,
                                                                     size_t stride, size_t count, size_t f,
                                                                     uint64_t* out) {
    const size_t full = f / 8;
    const size_t tail = f % 8;
    // For f = 19, full is 2 and tail is 3, so the mask is 0b111 and the masked loads below read
    // just the last three words, not memory past the row.
    const __mmask8 tailMask = static_cast<__mmask8>((1u << tail) - 1u);
    if (full == 2 && tail == 0) {  // 1024-bit fingerprints: the query stays in two registers
        const __m512i q0 = _mm512_loadu_si512(q);
        const __m512i q1 = _mm512_loadu_si512(q + 8);
        for (size_t i = 0; i < count; ++i) {
            const uint64_t* x = base + i * stride;
            const __m512i a = _mm512_popcnt_epi64(_mm512_and_si512(q0, _mm512_loadu_si512(x)));
            const __m512i b = _mm512_popcnt_epi64(_mm512_and_si512(q1, _mm512_loadu_si512(x + 8)));
            out[i] = static_cast<uint64_t>(_mm512_reduce_add_epi64(_mm512_add_epi64(a, b)));
        }
        return;
    }
    for (size_t i = 0; i < count; ++i) {
        const uint64_t* x = base + i * stride;
        __m512i acc = _mm512_setzero_si512();
        for (size_t c = 0; c < full; ++c) {
            acc = _mm512_add_epi64(
                acc, _mm512_popcnt_epi64(_mm512_and_si512(_mm512_loadu_si512(q + 8 * c), _mm512_loadu_si512(x + 8 * c))));
        }
        if (tail) {
            const __m512i qa = _mm512_maskz_loadu_epi64(tailMask, q + 8 * full);
            const __m512i xa = _mm512_maskz_loadu_epi64(tailMask, x + 8 * full);
            acc = _mm512_add_epi64(acc, _mm512_popcnt_epi64(_mm512_and_si512(qa, xa)));
        }
        out[i] = static_cast<uint64_t>(_mm512_reduce_add_epi64(acc));
    }
}

bool cpuHasAvx512Vpopcntdq() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vpopcntdq");
}

CommonBitsKernel choose(const char** name) {
    const char* off = std::getenv("KELBRAC_DISABLE_AVX512");
    // Unset, empty or starting with '0' leaves AVX-512 allowed; any other value, such as "1",
    // selects popcnt.
    if ((!off || !*off || *off == '0') && cpuHasAvx512Vpopcntdq()) {
        *name = "avx512-vpopcntdq";
        return stridedAvx512;
    }
    *name = "popcnt";
    return stridedPopcnt;
}

struct Chosen {
    const char* name = nullptr;
    CommonBitsKernel fn = nullptr;
    Chosen() { fn = choose(&name); }
};

const Chosen& chosen() {
    // Initialised once even when several threads arrive together; later changes to the environment
    // have no effect.
    static const Chosen c;
    return c;
}

}  // namespace

void commonBitsStrided(const uint64_t* q, const uint64_t* base, size_t stride, size_t count, size_t f,
                       uint64_t* out) {
    chosen().fn(q, base, stride, count, f, out);
}

const char* commonBitsKernelName() { return chosen().name; }

// Ignores KELBRAC_DISABLE_AVX512. The result is nullptr for an unknown name or a CPU that lacks
// the instructions, so test it before calling.
CommonBitsKernel commonBitsKernel(const char* name) {
    if (std::strcmp(name, "popcnt") == 0) return stridedPopcnt;
    if (std::strcmp(name, "avx512-vpopcntdq") == 0 && cpuHasAvx512Vpopcntdq()) return stridedAvx512;
    return nullptr;
}

}  // namespace utils
