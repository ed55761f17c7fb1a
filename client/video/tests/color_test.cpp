/*
 * Checks every SIMD level of the I420 to RGBA conversion against the scalar reference and against
 * worked values. Planes builds exactly sized planes and their view. convert runs one level or the
 * reference into a guarded buffer and fails on any write past the picture. The tests cover spot
 * colours, which geometries choose fused rounding, every YUV triple per level, random content with
 * odd sizes and padded strides, and the default dispatch.
 */
#include "client/video/color.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace norbe::client {
namespace {

// Returns only the levels this CPU can run, in the order listed.
std::vector<SimdLevel> levels() {
  std::vector<SimdLevel> out;
  for (SimdLevel l : {SimdLevel::Scalar, SimdLevel::Sse41, SimdLevel::Avx2, SimdLevel::Avx512})
    if (simd_level_supported(l)) out.push_back(l);
  return out;
}

// Planes sized exactly to what the view covers, so that a read past the
// picture is caught by the sanitizers.
struct Planes {
  std::uint32_t width, height;
  std::ptrdiff_t y_stride, uv_stride;
  std::vector<std::uint8_t> y, u, v;

  Planes(std::uint32_t w, std::uint32_t h, std::ptrdiff_t y_pad = 0, std::ptrdiff_t uv_pad = 0)
      : width(w), height(h), y_stride(w + y_pad), uv_stride((w + 1) / 2 + uv_pad) {
    const std::uint32_t cw = (w + 1) / 2, ch = (h + 1) / 2;
    // The last row ends at the width, without stride padding. For w=5, h=3 and y_pad=2, y_stride
    // is 7 and the plane is 7*2+5 = 19 bytes; chroma is 3 wide and 2 tall, 6 bytes.
    y.assign(static_cast<std::size_t>(y_stride) * (h - 1) + w, 0);
    u.assign(static_cast<std::size_t>(uv_stride) * (ch - 1) + cw, 0);
    v.assign(u.size(), 0);
  }
  std::uint8_t& Y(std::uint32_t x, std::uint32_t r) { return y[r * y_stride + x]; }
  std::uint8_t& U(std::uint32_t cx, std::uint32_t cr) { return u[cr * uv_stride + cx]; }
  std::uint8_t& V(std::uint32_t cx, std::uint32_t cr) { return v[cr * uv_stride + cx]; }
  I420View view() const { return I420View{y.data(), u.data(), v.data(), y_stride, uv_stride, width, height}; }
};

// Output with a guard zone behind the picture.
constexpr std::size_t kGuard = 64;
std::vector<std::uint8_t> convert(const Planes& p, std::optional<SimdLevel> level) {
  // 0xA5 marks bytes the conversion did not write; only the guard zone is checked here, and it is
  // then cut off.
  std::vector<std::uint8_t> out(static_cast<std::size_t>(p.width) * p.height * 4 + kGuard, 0xA5);
  // No level means the reference.
  if (level) i420_to_rgba(p.view(), out.data(), *level);
  else i420_to_rgba_reference(p.view(), out.data());
  for (std::size_t i = out.size() - kGuard; i < out.size(); ++i)
    if (out[i] != 0xA5) ADD_FAILURE() << "write past the picture at byte " << i;
  out.resize(out.size() - kGuard);
  return out;
}

Planes uniform(std::uint32_t w, std::uint32_t h, std::uint8_t y, std::uint8_t u, std::uint8_t v) {
  Planes p(w, h);
  std::fill(p.y.begin(), p.y.end(), y);
  std::fill(p.u.begin(), p.u.end(), u);
  std::fill(p.v.begin(), p.v.end(), v);
  return p;
}

TEST(ColorConversion, SpotValuesInBothRoundingModes) {
  struct Case {
    std::uint8_t y, u, v;
    std::array<std::uint8_t, 4> rgba;
  };
  const Case cases[] = {
      {16, 128, 128, {0, 0, 0, 255}},
      {235, 128, 128, {255, 255, 255, 255}},
      {255, 128, 128, {255, 255, 255, 255}},  // 278.29 before the clamp
      {0, 128, 128, {0, 0, 0, 255}},          // negative before the clamp
  };
  // 16x2 rounds separately, 7x3 and 8x1 fuse.
  const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{16, 2}, {7, 3}, {8, 1}};
  for (const auto& c : cases)
    for (auto [w, h] : sizes) {
      const Planes p = uniform(w, h, c.y, c.u, c.v);
      // The reference, given as nullopt, runs beside each supported level.
      std::vector<std::optional<SimdLevel>> all{std::nullopt};
      for (auto l : levels()) all.push_back(l);
      for (auto level : all) {
        const auto out = convert(p, level);
        for (std::size_t i = 0; i < out.size(); i += 4)
          ASSERT_EQ((std::array<std::uint8_t, 4>{out[i], out[i + 1], out[i + 2], out[i + 3]}), c.rgba)
              << "Y=" << int(c.y) << " " << w << "x" << h << " level "
              << (level ? simd_level_name(*level) : "reference") << " pixel " << i / 4;
      }
    }
}

TEST(ColorConversion, RoundingModeFollowsTheGeometry) {
  EXPECT_FALSE(uses_fused_rounding(1920, 1080));
  EXPECT_FALSE(uses_fused_rounding(8, 2));
  EXPECT_TRUE(uses_fused_rounding(1366, 768));
  EXPECT_TRUE(uses_fused_rounding(1920, 1));
  EXPECT_TRUE(uses_fused_rounding(7, 2));

  // Find a colour whose green byte differs between the two roundings and
  // check that each geometry gets its own.
  auto green = [](int y, int u, int v, bool fused) {
    const float yp = (float(y) - 16.0f) * kLumaScale, up = float(u) - 128.0f, vp = float(v) - 128.0f;
    // The fused form rounds once per fma step, while the separate form rounds each product and
    // difference. After the clamp, the cast truncates toward zero.
    float g = fused ? std::fma(-kGreenFromV, vp, std::fma(-kGreenFromU, up, yp))
                    : (yp - kGreenFromU * up) - kGreenFromV * vp;
    g = std::min(std::max(g, 0.0f), 255.0f);
    return static_cast<int>(g);
  };
  int found_y = -1, found_u = 0, found_v = 0;
  // Stops at the first triple whose green bytes differ: the break leaves the V loop, and found_y
  // ends the outer two.
  for (int y = 0; y < 256 && found_y < 0; ++y)
    for (int u = 0; u < 256 && found_y < 0; ++u)
      for (int v = 0; v < 256; ++v)
        if (green(y, u, v, true) != green(y, u, v, false)) {
          found_y = y, found_u = u, found_v = v;
          break;
        }
  ASSERT_GE(found_y, 0) << "no colour tells the two roundings apart";
  // 8x2 and 1920x2 round separately. 6x2, 1366x3 and 8x1 fuse, because 6 and 1366 are not
  // multiples of 8 and 8x1 has one row.
  for (auto [w, h] : {std::pair<std::uint32_t, std::uint32_t>{8, 2}, {1920, 2}, {6, 2}, {1366, 3}, {8, 1}}) {
    const Planes p = uniform(w, h, found_y, found_u, found_v);
    const int expected = green(found_y, found_u, found_v, uses_fused_rounding(w, h));
    std::vector<std::optional<SimdLevel>> all{std::nullopt};
    for (auto l : levels()) all.push_back(l);
    // Byte 1 is the green of the first pixel.
    for (auto level : all) EXPECT_EQ(convert(p, level)[1], expected) << w << "x" << h;
  }
}

// Every (Y, U, V) triple in both rounding modes: 256 pictures, one per V,
// in which each chroma column holds one U and its 2x2 blocks walk all Y.
// One run per level, so that a level this CPU lacks shows as skipped.
class EveryColour : public ::testing::TestWithParam<SimdLevel> {};

TEST_P(EveryColour, MatchesTheReference) {
  const SimdLevel level = GetParam();
  if (!simd_level_supported(level))
    GTEST_SKIP() << "this CPU cannot run the " << simd_level_name(level) << " level; it is not checked here";
  for (const bool fused : {false, true}) {
    // 512 columns round separately; one more column makes the width odd
    // (and leaves a row tail for the wide levels).
    const std::uint32_t w = fused ? 513 : 512, h = 128;
    // Guards that the chosen width really selects the mode under test.
    ASSERT_EQ(uses_fused_rounding(w, h), fused);
    Planes p(w, h);
    // Within each 2x2 block the four Y values run from 4cr to 4cr+3. Chroma row 10 holds 40, 41
    // over 42, 43, so the 64 chroma rows walk Y from 0 to 255.
    for (std::uint32_t r = 0; r < h; ++r)
      for (std::uint32_t x = 0; x < w; ++x) p.Y(x, r) = static_cast<std::uint8_t>((r / 2) * 4 + (r % 2) * 2 + x % 2);
    // U equals the chroma column, so 256 columns cover every U; at width 513 the extra column 256
    // wraps to U 0.
    for (std::uint32_t cr = 0; cr < h / 2; ++cr)
      for (std::uint32_t cx = 0; cx < (w + 1) / 2; ++cx) p.U(cx, cr) = static_cast<std::uint8_t>(cx);
    for (int v = 0; v < 256; ++v) {
      std::fill(p.v.begin(), p.v.end(), static_cast<std::uint8_t>(v));
      const auto expected = convert(p, std::nullopt);
      const auto got = convert(p, level);
      if (got != expected) {
        // Both outputs have the same size and differ, so the scan stops inside them. i/4 is the
        // pixel and i%4 the channel.
        std::size_t i = 0;
        while (got[i] == expected[i]) ++i;
        FAIL() << simd_level_name(level) << (fused ? " fused" : " separate") << " V=" << v << " pixel " << i / 4
               << " byte " << i % 4 << ": " << int(got[i]) << " != " << int(expected[i]);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(ColorConversion, EveryColour,
                         ::testing::Values(SimdLevel::Scalar, SimdLevel::Sse41, SimdLevel::Avx2, SimdLevel::Avx512),
                         [](const auto& test) {
                           // Any '.' is erased from the level name because test parameter names
                           // may hold only letters, digits and underscores.
                           std::string name(simd_level_name(test.param));
                           std::erase(name, '.');
                           return name;
                         });

TEST(ColorConversion, RandomPlanesWithOddSizesAndPaddedStrides) {
  // A fixed seed gives every run the same paddings and bytes.
  std::mt19937 rng(20240611);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;
  // Widths 1 to 64 at five heights cover each remainder modulo 8 in both rounding modes; 1366 and
  // 1920 add full-width rows.
  for (std::uint32_t w = 1; w <= 64; ++w)
    for (std::uint32_t h : {1u, 2u, 3u, 4u, 7u}) sizes.emplace_back(w, h);
  for (std::uint32_t h : {1u, 2u, 5u, 17u}) {
    sizes.emplace_back(1366, h);
    sizes.emplace_back(1920, h);
  }
  for (auto [w, h] : sizes) {
    for (const bool padded : {false, true}) {
      // Padded strides add 1 to 37 luma bytes and 1 to 13 chroma bytes per row, and the padding
      // gets random bytes too.
      Planes p(w, h, padded ? 1 + rng() % 37 : 0, padded ? 1 + rng() % 13 : 0);
      for (auto* plane : {&p.y, &p.u, &p.v})
        for (auto& b : *plane) b = static_cast<std::uint8_t>(rng());
      const auto expected = convert(p, std::nullopt);
      for (auto level : levels())
        ASSERT_EQ(convert(p, level), expected)
            << simd_level_name(level) << " " << w << "x" << h << (padded ? " padded" : "");
    }
  }
}

TEST(ColorConversion, DispatchPicksASupportedLevel) {
  EXPECT_TRUE(simd_level_supported(SimdLevel::Scalar));
  EXPECT_TRUE(simd_level_supported(best_simd_level()));
  // The default entry gives the same bytes as the reference.
  Planes p(1366, 5, 3, 2);
  std::mt19937 rng(7);
  for (auto* plane : {&p.y, &p.u, &p.v})
    for (auto& b : *plane) b = static_cast<std::uint8_t>(rng());
  // Sized to exactly the picture, with no guard zone.
  std::vector<std::uint8_t> out(1366 * 5 * 4);
  i420_to_rgba(p.view(), out.data());
  EXPECT_EQ(out, convert(p, std::nullopt));
}

}  // namespace
}  // namespace norbe::client
