// The kernels of nn_kernels.inc for each instruction set, chosen at run time.
#include <cstdint>
#include <cstring>

#include "speech/engine/ggml_file.h"
#include "speech/engine/nn.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <cpuid.h>
#include <immintrin.h>
#define QUILLON_NN_X86 1
#endif

// The 16-lane vectors never cross a function boundary outside this file.
#pragma GCC diagnostic ignored "-Wpsabi"
#if !defined(__clang__)
// A false alarm from the AVX-512 conversion intrinsic's undefined pass-through operand.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace nn {

namespace portable {
#include "speech/engine/nn_kernels.inc"
static inline V load_f16(const uint16_t* p) {
  V v;
  for (int i = 0; i < L; i++) v[i] = ggml::f16_to_f32(p[i]);
  return v;
}
static inline void store_f16(uint16_t* p, V v) {
  for (int i = 0; i < L; i++) p[i] = ggml::f32_to_f16(v[i]);
}
}  // namespace portable

#ifdef QUILLON_NN_X86
// GCC takes the target for a region of the file; clang sets it on each function
// of the region, the kernels' lambdas included.
#if defined(__clang__)
#define QUILLON_TARGET_BEGIN(isa) _Pragma(QUILLON_STR(clang attribute push(__attribute__((target(isa))), apply_to = function)))
#define QUILLON_TARGET_END _Pragma("clang attribute pop")
#else
#define QUILLON_TARGET_BEGIN(isa) _Pragma("GCC push_options") _Pragma(QUILLON_STR(GCC target(isa)))
#define QUILLON_TARGET_END _Pragma("GCC pop_options")
#endif
#define QUILLON_STR(x) #x

QUILLON_TARGET_BEGIN("avx2,fma,f16c")
namespace avx2 {
#include "speech/engine/nn_kernels.inc"
static inline V load_f16(const uint16_t* p) {
  const __m256 a = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  const __m256 b = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8)));
  V v;
  std::memcpy(&v, &a, 32);
  std::memcpy(reinterpret_cast<char*>(&v) + 32, &b, 32);
  return v;
}
static inline void store_f16(uint16_t* p, V v) {
  __m256 a, b;
  std::memcpy(&a, &v, 32);
  std::memcpy(&b, reinterpret_cast<const char*>(&v) + 32, 32);
  constexpr int kRound = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_cvtps_ph(a, kRound));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 8), _mm256_cvtps_ph(b, kRound));
}
}  // namespace avx2
QUILLON_TARGET_END

QUILLON_TARGET_BEGIN("avx512f,avx512vl,avx512dq,avx512bw,avx2,fma,f16c")
namespace avx512 {
#include "speech/engine/nn_kernels.inc"
static inline V load_f16(const uint16_t* p) {
  const __m512 a = _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
  V v;
  std::memcpy(&v, &a, 64);
  return v;
}
static inline void store_f16(uint16_t* p, V v) {
  __m512 a;
  std::memcpy(&a, &v, 64);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p),
                      _mm512_cvtps_ph(a, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
}
}  // namespace avx512
QUILLON_TARGET_END
#endif

bool isa_supported(Isa i) {
  switch (i) {
    case Isa::portable: return true;
#ifdef QUILLON_NN_X86
    case Isa::avx2: {
      // Not every compiler's feature test knows "f16c": the processor is asked.
      unsigned a = 0, b = 0, c = 0, d = 0;
      const bool f16c = __get_cpuid(1, &a, &b, &c, &d) && (c & bit_F16C);
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && f16c;
    }
    case Isa::avx512:
      return isa_supported(Isa::avx2) && __builtin_cpu_supports("avx512f") &&
             __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq") &&
             __builtin_cpu_supports("avx512bw");
#endif
    default: return false;
  }
}

const Kernels& kernels(Isa i) {
#ifdef QUILLON_NN_X86
  if (i == Isa::avx512 && isa_supported(i)) return avx512::kTable;
  if (i == Isa::avx2 && isa_supported(i)) return avx2::kTable;
#endif
  (void)i;
  return portable::kTable;
}

Isa best_isa() {
  static const Isa best = isa_supported(Isa::avx512) ? Isa::avx512
                          : isa_supported(Isa::avx2) ? Isa::avx2
                                                     : Isa::portable;
  return best;
}

const Kernels& kernels() {
  static const Kernels& k = kernels(best_isa());
  return k;
}

}  // namespace nn
