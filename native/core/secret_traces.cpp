#include "core/secret_traces.h"

#include <openssl/crypto.h>

namespace mb {
namespace {

#if defined(__x86_64__)
// Registers 16 to 31 exist only with AVX-512; the C library's copy routines
// use them there, and VZEROALL does not reach them.
[[gnu::target("avx512f")]] void clear_avx512_upper_registers() {
  asm volatile(
      "vpxord %%zmm16, %%zmm16, %%zmm16\n vpxord %%zmm17, %%zmm17, %%zmm17\n"
      "vpxord %%zmm18, %%zmm18, %%zmm18\n vpxord %%zmm19, %%zmm19, %%zmm19\n"
      "vpxord %%zmm20, %%zmm20, %%zmm20\n vpxord %%zmm21, %%zmm21, %%zmm21\n"
      "vpxord %%zmm22, %%zmm22, %%zmm22\n vpxord %%zmm23, %%zmm23, %%zmm23\n"
      "vpxord %%zmm24, %%zmm24, %%zmm24\n vpxord %%zmm25, %%zmm25, %%zmm25\n"
      "vpxord %%zmm26, %%zmm26, %%zmm26\n vpxord %%zmm27, %%zmm27, %%zmm27\n"
      "vpxord %%zmm28, %%zmm28, %%zmm28\n vpxord %%zmm29, %%zmm29, %%zmm29\n"
      "vpxord %%zmm30, %%zmm30, %%zmm30\n vpxord %%zmm31, %%zmm31, %%zmm31\n" ::
          : "xmm16", "xmm17", "xmm18", "xmm19", "xmm20", "xmm21", "xmm22", "xmm23", "xmm24", "xmm25", "xmm26",
            "xmm27", "xmm28", "xmm29", "xmm30", "xmm31");
}

// All of registers 0 to 15, whatever their width.
[[gnu::target("avx")]] void clear_avx_registers() {
  asm volatile("vzeroall" ::: "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9",
               "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15");
}

void clear_sse_registers() {
  asm volatile(
      "pxor %%xmm0, %%xmm0\n pxor %%xmm1, %%xmm1\n pxor %%xmm2, %%xmm2\n pxor %%xmm3, %%xmm3\n"
      "pxor %%xmm4, %%xmm4\n pxor %%xmm5, %%xmm5\n pxor %%xmm6, %%xmm6\n pxor %%xmm7, %%xmm7\n"
      "pxor %%xmm8, %%xmm8\n pxor %%xmm9, %%xmm9\n pxor %%xmm10, %%xmm10\n pxor %%xmm11, %%xmm11\n"
      "pxor %%xmm12, %%xmm12\n pxor %%xmm13, %%xmm13\n pxor %%xmm14, %%xmm14\n pxor %%xmm15, %%xmm15\n" ::
          : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11",
            "xmm12", "xmm13", "xmm14", "xmm15");
}
#endif

void clear_vector_registers() {
#if defined(__x86_64__)
  // The CPU's own answer (with the system's consent to use the wide
  // registers), not the C library's choice of copy routine, which settings
  // can change.
  if (__builtin_cpu_supports("avx")) {
    clear_avx_registers();
  } else {
    clear_sse_registers();
  }
  if (__builtin_cpu_supports("avx512f")) clear_avx512_upper_registers();
#endif
}

// Its own frame lies just below the caller's: the area overwritten is where
// the calls the caller made kept their frames.
[[gnu::noinline]] void wipe_stack_below_caller() {
  unsigned char area[kSecretStackDepth];
  OPENSSL_cleanse(area, sizeof area);
  asm volatile("" : : "r"(area) : "memory");
}

}  // namespace

void wipe_secret_traces() {
  clear_vector_registers();
  wipe_stack_below_caller();
}

}  // namespace mb
