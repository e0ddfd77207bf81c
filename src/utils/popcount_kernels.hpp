#pragma once
// Common-bit counts of one fingerprint against many, the inner loop of clustering and search.
// The kernel is chosen once at run time: AVX-512 VPOPCNTDQ where the processor has it, the
// POPCNT loop otherwise (or when KELBRAC_DISABLE_AVX512 is set); both give identical counts.
#include <cstddef>
#include <cstdint>

namespace utils {

//! out[i] = bits set in both q[0..f) and (base + i * stride)[0..f), for i < count.
void commonBitsStrided(const uint64_t* q, const uint64_t* base, size_t stride, size_t count, size_t f,
                       uint64_t* out);

//! Name of the kernel in use: "avx512-vpopcntdq" or "popcnt".
const char* commonBitsKernelName();

//! A kernel computing what commonBitsStrided computes.
using CommonBitsKernel = void (*)(const uint64_t* q, const uint64_t* base, size_t stride, size_t count, size_t f,
                                  uint64_t* out);

//! The kernel called `name` ("popcnt" or "avx512-vpopcntdq"), regardless of KELBRAC_DISABLE_AVX512, so that
//! each one can be checked on its own; nullptr for an unknown name or a kernel this processor cannot run.
CommonBitsKernel commonBitsKernel(const char* name);

}  // namespace utils
