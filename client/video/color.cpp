#include "client/video/color.hpp"

#include <immintrin.h>

#include <cmath>
#include <cstring>

// Every floating-point expression below is meant to round exactly as written;
// the build passes -ffp-contract=off so that no product and sum are fused
// behind our back. The separately-rounded kernels are compiled without FMA for
// the same reason.

namespace norbe::client {
namespace {

inline std::uint8_t to_byte(float v) {
  // Clamp to [0, 255], then truncate toward zero.
  if (!(v > 0.0f)) return 0;
  if (v > 255.0f) return 255;
  return static_cast<std::uint8_t>(v);
}

inline void put(std::uint8_t* px, float r, float g, float b) {
  px[0] = to_byte(r);
  px[1] = to_byte(g);
  px[2] = to_byte(b);
  px[3] = 255;
}

// ------------------------------------------------------------------ reference

void reference_pixel(int y, int u, int v, bool fused, std::uint8_t* px) {
  const float yp = (static_cast<float>(y) - 16.0f) * kLumaScale;
  const float up = static_cast<float>(u) - 128.0f;
  const float vp = static_cast<float>(v) - 128.0f;
  if (fused) {
    put(px, std::fma(kRedFromV, vp, yp), std::fma(-kGreenFromV, vp, std::fma(-kGreenFromU, up, yp)),
        std::fma(kBlueFromU, up, yp));
  } else {
    put(px, yp + kRedFromV * vp, (yp - kGreenFromU * up) - kGreenFromV * vp, yp + kBlueFromU * up);
  }
}

// ------------------------------------------------------------------ fast scalar

// a * b + c with one rounding, valid for the values this conversion meets: a is
// a matrix coefficient, b an integer in [-128, 127] and c a multiple of 2^-25
// below 2^10 in magnitude. The product is exact in double and so is the sum
// (at most 35 significant bits), so the only rounding is the one to float.
inline float madd_once(float a, float b, float c) {
  return static_cast<float>(static_cast<double>(a) * static_cast<double>(b) + static_cast<double>(c));
}

inline void scalar_pixel_fused(int y, int u, int v, std::uint8_t* px) {
  const float yp = (static_cast<float>(y) - 16.0f) * kLumaScale;
  const float up = static_cast<float>(u) - 128.0f;
  const float vp = static_cast<float>(v) - 128.0f;
  put(px, madd_once(kRedFromV, vp, yp), madd_once(-kGreenFromV, vp, madd_once(-kGreenFromU, up, yp)),
      madd_once(kBlueFromU, up, yp));
}

inline void scalar_pixel_separate(int y, int u, int v, std::uint8_t* px) {
  const float yp = (static_cast<float>(y) - 16.0f) * kLumaScale;
  const float up = static_cast<float>(u) - 128.0f;
  const float vp = static_cast<float>(v) - 128.0f;
  put(px, yp + kRedFromV * vp, (yp - kGreenFromU * up) - kGreenFromV * vp, yp + kBlueFromU * up);
}

// Pixels [from, width) of one row.
inline void scalar_row(const I420View& p, std::uint32_t row, std::uint32_t from, bool fused, std::uint8_t* out_row) {
  const std::uint8_t* ys = p.y + static_cast<std::ptrdiff_t>(row) * p.y_stride;
  const std::uint8_t* us = p.u + static_cast<std::ptrdiff_t>(row / 2) * p.uv_stride;
  const std::uint8_t* vs = p.v + static_cast<std::ptrdiff_t>(row / 2) * p.uv_stride;
  for (std::uint32_t x = from; x < p.width; ++x) {
    if (fused) scalar_pixel_fused(ys[x], us[x / 2], vs[x / 2], out_row + 4 * static_cast<std::size_t>(x));
    else scalar_pixel_separate(ys[x], us[x / 2], vs[x / 2], out_row + 4 * static_cast<std::size_t>(x));
  }
}

void convert_scalar(const I420View& p, std::uint8_t* out) {
  const bool fused = uses_fused_rounding(p.width, p.height);
  const std::size_t out_stride = static_cast<std::size_t>(p.width) * 4;
  for (std::uint32_t row = 0; row < p.height; ++row) scalar_row(p, row, 0, fused, out + row * out_stride);
}

inline std::uint32_t load_u32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// ------------------------------------------------------------------ SSE4.1

#define NORBE_SSE41 __attribute__((target("sse4.1")))

// Four pixels of R, G, B lanes to 16 RGBA bytes. The saturating packs do the
// clamp: truncating first and saturating then gives the same byte as clamping
// to [0, 255] first and truncating then.
NORBE_SSE41 inline __m128i sse_pack(__m128 r, __m128 g, __m128 b) {
  const __m128i rg = _mm_packs_epi32(_mm_cvttps_epi32(r), _mm_cvttps_epi32(g));
  const __m128i ba = _mm_packs_epi32(_mm_cvttps_epi32(b), _mm_set1_epi32(255));
  const __m128i planar = _mm_packus_epi16(rg, ba);  // r0..3 g0..3 b0..3 a0..3
  const __m128i order = _mm_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
  return _mm_shuffle_epi8(planar, order);
}

// Y' of four luma bytes.
NORBE_SSE41 inline __m128 sse_luma(__m128i bytes4) {
  const __m128 y = _mm_cvtepi32_ps(_mm_cvtepu8_epi32(bytes4));
  return _mm_mul_ps(_mm_sub_ps(y, _mm_set1_ps(16.0f)), _mm_set1_ps(kLumaScale));
}

// U' or V' of four chroma bytes, each repeated for two pixels: lanes for
// pixels 0..3 in lo, 4..7 in hi.
NORBE_SSE41 inline void sse_chroma(const std::uint8_t* c, __m128& lo, __m128& hi) {
  const __m128i c4 = _mm_cvtepu8_epi32(_mm_cvtsi32_si128(static_cast<int>(load_u32(c))));
  const __m128 k128 = _mm_set1_ps(128.0f);
  lo = _mm_sub_ps(_mm_cvtepi32_ps(_mm_unpacklo_epi32(c4, c4)), k128);
  hi = _mm_sub_ps(_mm_cvtepi32_ps(_mm_unpackhi_epi32(c4, c4)), k128);
}

// a * b + c per lane with one rounding (see madd_once).
NORBE_SSE41 inline __m128 sse_madd_once(__m128d a, __m128 b, __m128 c) {
  const __m128d lo = _mm_add_pd(_mm_mul_pd(a, _mm_cvtps_pd(b)), _mm_cvtps_pd(c));
  const __m128d hi = _mm_add_pd(_mm_mul_pd(a, _mm_cvtps_pd(_mm_movehl_ps(b, b))), _mm_cvtps_pd(_mm_movehl_ps(c, c)));
  return _mm_movelh_ps(_mm_cvtpd_ps(lo), _mm_cvtpd_ps(hi));
}

struct SseChroma {
  __m128 u[2], v[2];
};

template <bool Fused>
NORBE_SSE41 __attribute__((always_inline)) inline void sse_row8(const std::uint8_t* ys, const SseChroma& c,
                                                                std::uint8_t* o) {
  const __m128i y8 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(ys));
  const __m128 yq[2] = {sse_luma(y8), sse_luma(_mm_srli_si128(y8, 4))};
  for (int h = 0; h < 2; ++h) {
    const __m128 yp = yq[h], up = c.u[h], vp = c.v[h];
    __m128 r, g, b;
    if constexpr (Fused) {
      r = sse_madd_once(_mm_set1_pd(kRedFromV), vp, yp);
      g = sse_madd_once(_mm_set1_pd(-kGreenFromV), vp, sse_madd_once(_mm_set1_pd(-kGreenFromU), up, yp));
      b = sse_madd_once(_mm_set1_pd(kBlueFromU), up, yp);
    } else {
      r = _mm_add_ps(yp, _mm_mul_ps(_mm_set1_ps(kRedFromV), vp));
      g = _mm_sub_ps(_mm_sub_ps(yp, _mm_mul_ps(_mm_set1_ps(kGreenFromU), up)),
                     _mm_mul_ps(_mm_set1_ps(kGreenFromV), vp));
      b = _mm_add_ps(yp, _mm_mul_ps(_mm_set1_ps(kBlueFromU), up));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 16 * h), sse_pack(r, g, b));
  }
}

template <bool Fused>
NORBE_SSE41 void convert_sse41_impl(const I420View& p, std::uint8_t* out) {
  constexpr bool fused = Fused;
  const std::size_t out_stride = static_cast<std::size_t>(p.width) * 4;
  const std::uint32_t simd_end = p.width & ~7u;
  for (std::uint32_t row = 0; row < p.height; row += 2) {
    const bool pair = row + 1 < p.height;
    const std::uint8_t* y0 = p.y + static_cast<std::ptrdiff_t>(row) * p.y_stride;
    const std::uint8_t* us = p.u + static_cast<std::ptrdiff_t>(row / 2) * p.uv_stride;
    const std::uint8_t* vs = p.v + static_cast<std::ptrdiff_t>(row / 2) * p.uv_stride;
    std::uint8_t* o0 = out + row * out_stride;
    for (std::uint32_t x = 0; x < simd_end; x += 8) {
      SseChroma c;
      sse_chroma(us + x / 2, c.u[0], c.u[1]);
      sse_chroma(vs + x / 2, c.v[0], c.v[1]);
      sse_row8<Fused>(y0 + x, c, o0 + 4 * static_cast<std::size_t>(x));
      if (pair) sse_row8<Fused>(y0 + p.y_stride + x, c, o0 + out_stride + 4 * static_cast<std::size_t>(x));
    }
    scalar_row(p, row, simd_end, fused, o0);
    if (pair) scalar_row(p, row + 1, simd_end, fused, o0 + out_stride);
  }
}

void convert_sse41(const I420View& p, std::uint8_t* out) {
  if (uses_fused_rounding(p.width, p.height)) convert_sse41_impl<true>(p, out);
  else convert_sse41_impl<false>(p, out);
}

// ------------------------------------------------------------------ AVX2

#define NORBE_AVX2 __attribute__((target("avx2")))
#define NORBE_AVX2_FMA __attribute__((target("avx2,fma")))

NORBE_AVX2 inline __m256i avx_pack(__m256 r, __m256 g, __m256 b) {
  // Per 128-bit lane the packs work on pixels 0..3 and 4..7 apart, which is
  // already the output order.
  const __m256i rg = _mm256_packs_epi32(_mm256_cvttps_epi32(r), _mm256_cvttps_epi32(g));
  const __m256i ba = _mm256_packs_epi32(_mm256_cvttps_epi32(b), _mm256_set1_epi32(255));
  const __m256i planar = _mm256_packus_epi16(rg, ba);
  const __m256i order = _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15,  //
                                         0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
  return _mm256_shuffle_epi8(planar, order);
}

// The offsets are taken off in integers (exact either way): it keeps the
// float adder, the busiest unit here, free for the matrix.
NORBE_AVX2 inline __m256 avx_luma(const std::uint8_t* ys) {
  const __m256i y = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(ys)));
  return _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_sub_epi32(y, _mm256_set1_epi32(16))), _mm256_set1_ps(kLumaScale));
}

// Four chroma bytes, each repeated for two pixels, minus 128.
NORBE_AVX2 inline __m256 avx_chroma(const std::uint8_t* c) {
  const __m256i c8 = _mm256_cvtepu8_epi32(_mm_cvtsi32_si128(static_cast<int>(load_u32(c))));
  const __m256i dup = _mm256_permutevar8x32_epi32(c8, _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3));
  return _mm256_cvtepi32_ps(_mm256_sub_epi32(dup, _mm256_set1_epi32(128)));
}

// Eight chroma bytes minus 128, converted once and spread over the lanes of
// pixels 0..7 (lo) and 8..15 (hi), each sample covering two pixels.
NORBE_AVX2 inline void avx_chroma16(const std::uint8_t* c, __m256& lo, __m256& hi) {
  const __m256i c8 = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(c)));
  const __m256 f = _mm256_cvtepi32_ps(_mm256_sub_epi32(c8, _mm256_set1_epi32(128)));
  lo = _mm256_permutevar8x32_ps(f, _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3));
  hi = _mm256_permutevar8x32_ps(f, _mm256_setr_epi32(4, 4, 5, 5, 6, 6, 7, 7));
}

// Eight pixels of one row from the chroma terms, every product and sum
// rounded on its own.
NORBE_AVX2 inline void avx_separate8(const std::uint8_t* ys, __m256 up, __m256 vp, std::uint8_t* o) {
  const __m256 yp = avx_luma(ys);
  const __m256 r = _mm256_add_ps(yp, _mm256_mul_ps(_mm256_set1_ps(kRedFromV), vp));
  const __m256 g = _mm256_sub_ps(_mm256_sub_ps(yp, _mm256_mul_ps(_mm256_set1_ps(kGreenFromU), up)),
                                 _mm256_mul_ps(_mm256_set1_ps(kGreenFromV), vp));
  const __m256 b = _mm256_add_ps(yp, _mm256_mul_ps(_mm256_set1_ps(kBlueFromU), up));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), avx_pack(r, g, b));
}

NORBE_AVX2_FMA inline void avx_fused8(const std::uint8_t* ys, __m256 up, __m256 vp, std::uint8_t* o) {
  const __m256 yp = avx_luma(ys);
  const __m256 r = _mm256_fmadd_ps(_mm256_set1_ps(kRedFromV), vp, yp);
  const __m256 g = _mm256_fnmadd_ps(_mm256_set1_ps(kGreenFromV), vp,
                                    _mm256_fnmadd_ps(_mm256_set1_ps(kGreenFromU), up, yp));
  const __m256 b = _mm256_fmadd_ps(_mm256_set1_ps(kBlueFromU), up, yp);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), avx_pack(r, g, b));
}

// One kernel for both roundings: a row pair at a time (sharing the chroma),
// sixteen pixels a step, then eight, then the last width % 8 pixels one by one.
// The separately-rounded kernel is built without FMA so that nothing in it
// can be fused.
#define NORBE_AVX2_KERNEL(NAME, ATTR, PIXELS8, FUSED)                                    \
  ATTR void NAME(const I420View& p, std::uint8_t* out) {                                 \
    const std::size_t out_stride = static_cast<std::size_t>(p.width) * 4;                \
    const std::uint32_t end16 = p.width & ~15u, end8 = p.width & ~7u;                    \
    for (std::uint32_t row = 0; row < p.height; row += 2) {                              \
      const bool pair = row + 1 < p.height;                                              \
      const std::uint8_t* y0 = p.y + static_cast<std::ptrdiff_t>(row) * p.y_stride;      \
      const std::uint8_t* y1 = y0 + p.y_stride;                                          \
      const std::uint8_t* us = p.u + static_cast<std::ptrdiff_t>(row / 2) * p.uv_stride; \
      const std::uint8_t* vs = p.v + static_cast<std::ptrdiff_t>(row / 2) * p.uv_stride; \
      std::uint8_t* o0 = out + row * out_stride;                                         \
      std::uint8_t* o1 = o0 + out_stride;                                                \
      std::uint32_t x = 0;                                                               \
      for (; x < end16; x += 16) {                                                       \
        __m256 u_lo, u_hi, v_lo, v_hi;                                                   \
        avx_chroma16(us + x / 2, u_lo, u_hi);                                            \
        avx_chroma16(vs + x / 2, v_lo, v_hi);                                            \
        PIXELS8(y0 + x, u_lo, v_lo, o0 + 4 * static_cast<std::size_t>(x));               \
        PIXELS8(y0 + x + 8, u_hi, v_hi, o0 + 4 * static_cast<std::size_t>(x + 8));       \
        if (pair) {                                                                      \
          PIXELS8(y1 + x, u_lo, v_lo, o1 + 4 * static_cast<std::size_t>(x));             \
          PIXELS8(y1 + x + 8, u_hi, v_hi, o1 + 4 * static_cast<std::size_t>(x + 8));     \
        }                                                                                \
      }                                                                                  \
      if (x < end8) {                                                                    \
        const __m256 up = avx_chroma(us + x / 2), vp = avx_chroma(vs + x / 2);           \
        PIXELS8(y0 + x, up, vp, o0 + 4 * static_cast<std::size_t>(x));                   \
        if (pair) PIXELS8(y1 + x, up, vp, o1 + 4 * static_cast<std::size_t>(x));         \
      }                                                                                  \
      scalar_row(p, row, end8, FUSED, o0);                                               \
      if (pair) scalar_row(p, row + 1, end8, FUSED, o1);                                 \
    }                                                                                    \
  }

// Width a multiple of 8, at least two rows.
NORBE_AVX2_KERNEL(convert_avx2_separate, NORBE_AVX2, avx_separate8, false)
// Every other picture.
NORBE_AVX2_KERNEL(convert_avx2_fused, NORBE_AVX2_FMA, avx_fused8, true)

void convert_avx2(const I420View& p, std::uint8_t* out) {
  if (uses_fused_rounding(p.width, p.height)) convert_avx2_fused(p, out);
  else convert_avx2_separate(p, out);
}

// ------------------------------------------------------------------ AVX-512

// AVX-512F/BW for the arithmetic and masks, VBMI for the byte permute.
// GCC 12 warns about the self-initialised "undefined" vectors inside its own
// AVX-512 intrinsics (a known false positive of that release).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#define NORBE_AVX512 __attribute__((target("avx512f,avx512bw,avx512vbmi")))

// Byte indices of the two permutes that interleave 16 even and 16 odd pixels.
// The packs leave, in each 128-bit lane L (pixels 4L..4L+3 of each half):
//   rgbr = R even, G even, B even, R odd (4 bytes each)
//   gbaa = G odd, B odd, then eight bytes of 255.
// Entries 0..63 pick from rgbr, 64..127 from gbaa.
struct Interleave {
  alignas(64) std::uint8_t idx[2][64];
};
constexpr Interleave make_interleave() {
  Interleave t{};
  for (int half = 0; half < 2; ++half)
    for (int p = 0; p < 16; ++p) {
      const int i = half * 8 + p / 2, lane = 16 * (i / 4), j = i % 4;
      std::uint8_t* px = t.idx[half] + 4 * p;
      if (p % 2 == 0) {
        px[0] = static_cast<std::uint8_t>(lane + j);
        px[1] = static_cast<std::uint8_t>(lane + 4 + j);
        px[2] = static_cast<std::uint8_t>(lane + 8 + j);
      } else {
        px[0] = static_cast<std::uint8_t>(lane + 12 + j);
        px[1] = static_cast<std::uint8_t>(64 + lane + j);
        px[2] = static_cast<std::uint8_t>(64 + lane + 4 + j);
      }
      px[3] = static_cast<std::uint8_t>(64 + lane + 8);
    }
  return t;
}
constexpr Interleave kInterleave = make_interleave();

// The chroma terms of 16 chroma samples, shared by the two rows of a block.
// Separately rounded: the four products. Fused: U' and V' alone.
struct Zchroma {
  __m512 a, b, c, d;
};

// 16 even and 16 odd pixels' R, G, B to 128 RGBA bytes. Truncating and then
// saturating in the packs gives the same byte as clamping first.
NORBE_AVX512 inline void z_store(__m512 re, __m512 ge, __m512 be, __m512 ro, __m512 go, __m512 bo, std::uint8_t* o,
                                 __mmask64 m0, __mmask64 m1, bool masked) {
  const __m512i w1 = _mm512_packs_epi32(_mm512_cvttps_epi32(re), _mm512_cvttps_epi32(ge));
  const __m512i w2 = _mm512_packs_epi32(_mm512_cvttps_epi32(be), _mm512_cvttps_epi32(ro));
  const __m512i w3 = _mm512_packs_epi32(_mm512_cvttps_epi32(go), _mm512_cvttps_epi32(bo));
  const __m512i rgbr = _mm512_packus_epi16(w1, w2);
  const __m512i gbaa = _mm512_packus_epi16(w3, _mm512_set1_epi16(255));
  const __m512i lo = _mm512_permutex2var_epi8(rgbr, _mm512_load_si512(kInterleave.idx[0]), gbaa);
  const __m512i hi = _mm512_permutex2var_epi8(rgbr, _mm512_load_si512(kInterleave.idx[1]), gbaa);
  if (masked) {
    _mm512_mask_storeu_epi8(o, m0, lo);
    _mm512_mask_storeu_epi8(o + 64, m1, hi);
  } else {
    _mm512_storeu_si512(o, lo);
    _mm512_storeu_si512(o + 64, hi);
  }
}

// a + b and a - b, each rounded once as written, on the multiply-add units
// (x * 1 + c rounds exactly as x + c): there they do not queue at the adders
// behind the conversions.
NORBE_AVX512 inline __m512 z_sum(__m512 a, __m512 b) { return _mm512_fmadd_ps(a, _mm512_set1_ps(1.0f), b); }
NORBE_AVX512 inline __m512 z_difference(__m512 a, __m512 b) { return _mm512_fnmadd_ps(b, _mm512_set1_ps(1.0f), a); }

// 32 pixels of one row. Y' = fl((Y - 16) * k) is computed as fma(Y, k, -16k):
// -16k is exact and so is Y * k - 16 * k, so the one rounding is the same.
template <bool Fused>
NORBE_AVX512 __attribute__((always_inline)) inline void z_row32(const std::uint8_t* ys, const Zchroma& c,
                                                                std::uint8_t* o, __mmask64 ym, __mmask64 m0,
                                                                __mmask64 m1, bool masked) {
  const __m256i y32 = masked ? _mm512_castsi512_si256(_mm512_maskz_loadu_epi8(ym, ys))
                             : _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ys));
  const __m512i pairs = _mm512_cvtepu16_epi32(y32);
  const __m512 k = _mm512_set1_ps(kLumaScale), k16 = _mm512_set1_ps(-16.0f * kLumaScale);
  const __m512 ye = _mm512_fmadd_ps(_mm512_cvtepi32_ps(_mm512_and_si512(pairs, _mm512_set1_epi32(0xFF))), k, k16);
  const __m512 yo = _mm512_fmadd_ps(_mm512_cvtepi32_ps(_mm512_srli_epi32(pairs, 8)), k, k16);
  if constexpr (Fused) {
    // c.a = U', c.b = V'.
    const __m512 krv = _mm512_set1_ps(kRedFromV), kgu = _mm512_set1_ps(kGreenFromU), kgv = _mm512_set1_ps(kGreenFromV),
                 kbu = _mm512_set1_ps(kBlueFromU);
    z_store(_mm512_fmadd_ps(krv, c.b, ye), _mm512_fnmadd_ps(kgv, c.b, _mm512_fnmadd_ps(kgu, c.a, ye)),
            _mm512_fmadd_ps(kbu, c.a, ye), _mm512_fmadd_ps(krv, c.b, yo),
            _mm512_fnmadd_ps(kgv, c.b, _mm512_fnmadd_ps(kgu, c.a, yo)), _mm512_fmadd_ps(kbu, c.a, yo), o, m0, m1,
            masked);
  } else {
    // c.a = kRedFromV * V', c.b = kGreenFromU * U', c.c = kGreenFromV * V', c.d = kBlueFromU * U'.
    z_store(z_sum(ye, c.a), z_difference(_mm512_sub_ps(ye, c.b), c.c), z_sum(ye, c.d), z_sum(yo, c.a),
            z_difference(_mm512_sub_ps(yo, c.b), c.c), z_sum(yo, c.d), o, m0, m1, masked);
  }
}

template <bool Fused>
NORBE_AVX512 inline Zchroma z_chroma(const std::uint8_t* us, const std::uint8_t* vs, __mmask64 cm, bool masked) {
  const __m128i u8 = masked ? _mm512_castsi512_si128(_mm512_maskz_loadu_epi8(cm, us))
                            : _mm_loadu_si128(reinterpret_cast<const __m128i*>(us));
  const __m128i v8 = masked ? _mm512_castsi512_si128(_mm512_maskz_loadu_epi8(cm, vs))
                            : _mm_loadu_si128(reinterpret_cast<const __m128i*>(vs));
  const __m512i k128 = _mm512_set1_epi32(128);
  const __m512 up = _mm512_cvtepi32_ps(_mm512_sub_epi32(_mm512_cvtepu8_epi32(u8), k128));
  const __m512 vp = _mm512_cvtepi32_ps(_mm512_sub_epi32(_mm512_cvtepu8_epi32(v8), k128));
  if constexpr (Fused) {
    return Zchroma{up, vp, up, vp};
  } else {
    return Zchroma{_mm512_mul_ps(_mm512_set1_ps(kRedFromV), vp), _mm512_mul_ps(_mm512_set1_ps(kGreenFromU), up),
                   _mm512_mul_ps(_mm512_set1_ps(kGreenFromV), vp), _mm512_mul_ps(_mm512_set1_ps(kBlueFromU), up)};
  }
}

// A row pair at a time, 32 pixels a step; the last width % 32 pixels go
// through the same arithmetic with masked loads and stores.
template <bool Fused>
NORBE_AVX512 void convert_avx512_impl(const I420View& p, std::uint8_t* out) {
  const std::size_t out_stride = static_cast<std::size_t>(p.width) * 4;
  const std::uint32_t end32 = p.width & ~31u, rest = p.width - end32;
  const __mmask64 ym = (__mmask64{1} << rest) - 1, cm = (__mmask64{1} << ((rest + 1) / 2)) - 1;
  const std::uint32_t tail_bytes = 4 * rest;
  const __mmask64 m0 = tail_bytes >= 64 ? ~__mmask64{0} : (__mmask64{1} << tail_bytes) - 1;
  const __mmask64 m1 = tail_bytes <= 64 ? 0 : (__mmask64{1} << (tail_bytes - 64)) - 1;
  for (std::uint32_t row = 0; row < p.height; row += 2) {
    const bool pair = row + 1 < p.height;
    const std::uint8_t* y0 = p.y + static_cast<std::ptrdiff_t>(row) * p.y_stride;
    const std::uint8_t* y1 = y0 + p.y_stride;
    const std::uint8_t* us = p.u + static_cast<std::ptrdiff_t>(row / 2) * p.uv_stride;
    const std::uint8_t* vs = p.v + static_cast<std::ptrdiff_t>(row / 2) * p.uv_stride;
    std::uint8_t* o0 = out + row * out_stride;
    std::uint8_t* o1 = o0 + out_stride;
    std::uint32_t x = 0;
    for (; x < end32; x += 32) {
      const Zchroma c = z_chroma<Fused>(us + x / 2, vs + x / 2, 0, false);
      z_row32<Fused>(y0 + x, c, o0 + 4 * static_cast<std::size_t>(x), 0, 0, 0, false);
      if (pair) z_row32<Fused>(y1 + x, c, o1 + 4 * static_cast<std::size_t>(x), 0, 0, 0, false);
    }
    if (rest) {
      const Zchroma c = z_chroma<Fused>(us + x / 2, vs + x / 2, cm, true);
      z_row32<Fused>(y0 + x, c, o0 + 4 * static_cast<std::size_t>(x), ym, m0, m1, true);
      if (pair) z_row32<Fused>(y1 + x, c, o1 + 4 * static_cast<std::size_t>(x), ym, m0, m1, true);
    }
  }
}

void convert_avx512(const I420View& p, std::uint8_t* out) {
  if (uses_fused_rounding(p.width, p.height)) convert_avx512_impl<true>(p, out);
  else convert_avx512_impl<false>(p, out);
}
#pragma GCC diagnostic pop

SimdLevel detect_level() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vbmi"))
    return SimdLevel::Avx512;
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return SimdLevel::Avx2;
  if (__builtin_cpu_supports("sse4.1")) return SimdLevel::Sse41;
  return SimdLevel::Scalar;
}

}  // namespace

std::string_view simd_level_name(SimdLevel level) {
  switch (level) {
    case SimdLevel::Scalar: return "scalar";
    case SimdLevel::Sse41: return "sse4.1";
    case SimdLevel::Avx2: return "avx2";
    case SimdLevel::Avx512: return "avx512";
  }
  return "?";
}

SimdLevel best_simd_level() {
  static const SimdLevel level = detect_level();
  return level;
}

bool simd_level_supported(SimdLevel level) { return static_cast<int>(level) <= static_cast<int>(best_simd_level()); }

void i420_to_rgba(const I420View& picture, std::uint8_t* out, SimdLevel level) {
  if (picture.width == 0 || picture.height == 0) return;
  switch (level) {
    case SimdLevel::Avx512: convert_avx512(picture, out); return;
    case SimdLevel::Avx2: convert_avx2(picture, out); return;
    case SimdLevel::Sse41: convert_sse41(picture, out); return;
    case SimdLevel::Scalar: convert_scalar(picture, out); return;
  }
}

void i420_to_rgba(const I420View& picture, std::uint8_t* out) { i420_to_rgba(picture, out, best_simd_level()); }

void i420_to_rgba_reference(const I420View& p, std::uint8_t* out) {
  const bool fused = uses_fused_rounding(p.width, p.height);
  for (std::uint32_t row = 0; row < p.height; ++row) {
    const std::uint8_t* ys = p.y + static_cast<std::ptrdiff_t>(row) * p.y_stride;
    const std::uint8_t* us = p.u + static_cast<std::ptrdiff_t>(row / 2) * p.uv_stride;
    const std::uint8_t* vs = p.v + static_cast<std::ptrdiff_t>(row / 2) * p.uv_stride;
    for (std::uint32_t x = 0; x < p.width; ++x)
      reference_pixel(ys[x], us[x / 2], vs[x / 2], fused, out + (static_cast<std::size_t>(row) * p.width + x) * 4);
  }
}

}  // namespace norbe::client
