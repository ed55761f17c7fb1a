#pragma once
// I420 (YUV 4:2:0) to RGBA with the BT.601 limited-range matrix in single
// precision. Every implementation here gives the same bytes as the scalar
// reference; the SIMD ones are picked from the CPU at run time.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace norbe::client {

// One decoded picture as the decoder hands it out. Chroma sample (x/2, y/2)
// covers the 2x2 block of luma samples at (x, y).
struct I420View {
  const std::uint8_t* y = nullptr;
  const std::uint8_t* u = nullptr;
  const std::uint8_t* v = nullptr;
  std::ptrdiff_t y_stride = 0;
  std::ptrdiff_t uv_stride = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Matrix coefficients, each the float nearest to the decimal shown.
inline constexpr float kLumaScale = 1.1643835f;
inline constexpr float kRedFromV = 1.5960267f;
inline constexpr float kGreenFromU = 0.39176223f;
inline constexpr float kGreenFromV = 0.81296766f;
inline constexpr float kBlueFromU = 2.017232f;

// Pictures whose width is a multiple of 8 and that have at least two rows
// round every product and sum separately; all others use fused multiply-adds.
inline bool uses_fused_rounding(std::uint32_t width, std::uint32_t height) { return !(width % 8 == 0 && height >= 2); }

enum class SimdLevel { Scalar, Sse41, Avx2, Avx512 };

std::string_view simd_level_name(SimdLevel level);
// Whether this CPU can run the level (Avx2 needs AVX2 and FMA, Avx512
// AVX-512F, BW and VBMI).
bool simd_level_supported(SimdLevel level);
// The fastest level this CPU supports, detected once.
SimdLevel best_simd_level();

// Writes width * height * 4 bytes (R, G, B, 255; rows top to bottom, no
// padding) to out. The view must cover the whole picture.
void i420_to_rgba(const I420View& picture, std::uint8_t* out);
// The same with a chosen level; the level must be supported.
void i420_to_rgba(const I420View& picture, std::uint8_t* out, SimdLevel level);

// The plain per-pixel reference every fast path is checked against.
void i420_to_rgba_reference(const I420View& picture, std::uint8_t* out);

}  // namespace norbe::client
