/*
 * Packs a picture number and a 24-bit millisecond time, plus a check byte, into a 48-bit word and
 * paints it as a 12x4 grid of white or black luma squares in an I420 picture. decode rebuilds the
 * word from sampled bits and rejects it when the check byte disagrees. layout_for sizes the grid
 * from the picture, and unwrap_ms maps the wrapped time back onto the full steady clock.
 */
#include "tools/test_host/stamp.hpp"

#include <chrono>
#include <cmath>
#include <cstring>

namespace norbe::test_host::stamp {
namespace {

std::uint8_t crc8(const std::uint8_t* p, int n) {
  std::uint8_t c = 0;
  for (int i = 0; i < n; ++i) {
    c ^= p[i];
    // Bitwise CRC-8, most significant bit first, polynomial 0x07, starting from 0.
    for (int b = 0; b < 8; ++b) c = (c & 0x80) ? std::uint8_t((c << 1) ^ 0x07) : std::uint8_t(c << 1);
  }
  return c;
}

std::uint8_t check_of(Value v) {
  // The five bytes are the low 16 bits of frame and the low 24 bits of ms, low byte first.
  const std::uint8_t b[5] = {std::uint8_t(v.frame), std::uint8_t(v.frame >> 8), std::uint8_t(v.ms),
                             std::uint8_t(v.ms >> 8), std::uint8_t(v.ms >> 16)};
  // Never 0: an all-black corner must not decode.
  return crc8(b, 5) ^ 0xA5;
}

}  // namespace

Layout layout_for(int width, int height) {
  Layout l;
  // Block side is one thirtieth of the height, shrunk so that the 12 columns plus one free block
  // on each side fit the width. It is then rounded down to even so chroma halves align. Example:
  // 1280x720 gives 24, and the grid spans x 24..312 and y 24..120.
  int b = height / 30;
  if (b * (kCols + 2) > width) b = width / (kCols + 2);
  l.block = b & ~1;
  l.x0 = l.block;
  l.y0 = l.block;
  return l;
}

double now_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::uint32_t ms24(double ms) { return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ms) & 0xFFFFFF); }

double unwrap_ms(std::uint32_t m, double now) {
  // Example: now = 16777300.5 gives n = 84; for m = 16777200, back = (84 - 16777200) & 0xFFFFFF =
  // 100, so the result is 16777200.
  const std::uint32_t n = ms24(now);
  const std::uint32_t back = (n - m) & 0xFFFFFF;
  return std::floor(now) - back;
}

std::array<bool, kBits> encode(Value v) {
  std::array<bool, kBits> bits{};
  // Bit layout, least significant bit first: frame in bits 0-15, ms in bits 16-39, check in bits
  // 40-47. bits[i] is bit i, so the top grid row holds bits 0-11.
  const std::uint64_t word = (std::uint64_t(v.frame & 0xFFFF)) | (std::uint64_t(v.ms & 0xFFFFFF) << 16) |
                             (std::uint64_t(check_of({v.frame & 0xFFFF, v.ms & 0xFFFFFF})) << 40);
  for (int i = 0; i < kBits; ++i) bits[i] = (word >> i) & 1;
  return bits;
}

std::optional<Value> decode(const std::array<bool, kBits>& bits) {
  std::uint64_t word = 0;
  for (int i = 0; i < kBits; ++i)
    if (bits[i]) word |= std::uint64_t(1) << i;
  Value v{std::uint32_t(word & 0xFFFF), std::uint32_t((word >> 16) & 0xFFFFFF)};
  if (std::uint8_t(word >> 40) != check_of(v)) return std::nullopt;
  return v;
}

void write_i420(std::uint8_t* y, int y_stride, std::uint8_t* u, int u_stride, std::uint8_t* v, int v_stride, int width,
                int height, Value value) {
  const Layout l = layout_for(width, height);
  // Pictures under 60 rows give a block of 0, and very narrow ones give a block below 2; they are
  // left unstamped.
  if (l.block < 2) return;
  const auto bits = encode(value);
  for (int r = 0; r < kRows; ++r)
    for (int c = 0; c < kCols; ++c) {
      // 235 and 16 are video-range white and black.
      const std::uint8_t luma = bits[r * kCols + c] ? 235 : 16;
      const int bx = l.x0 + c * l.block, by = l.y0 + r * l.block;
      for (int j = 0; j < l.block; ++j) std::memset(y + std::size_t(by + j) * y_stride + bx, luma, l.block);
      for (int j = 0; j < l.block / 2; ++j) {
        // Chroma is set to neutral 128 under each block at half resolution; this stays aligned
        // because block, x0 and y0 are all even.
        std::memset(u + std::size_t(by / 2 + j) * u_stride + bx / 2, 128, l.block / 2);
        std::memset(v + std::size_t(by / 2 + j) * v_stride + bx / 2, 128, l.block / 2);
      }
    }
}

}  // namespace norbe::test_host::stamp
