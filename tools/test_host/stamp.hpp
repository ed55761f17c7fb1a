#pragma once
// A picture's frame number and the time it was made, written into the picture
// as large black and white luma blocks near its top-left corner, so that a
// screen sampler can tell which picture the window shows and how old it is.
#include <array>
#include <cstdint>
#include <optional>

namespace norbe::test_host::stamp {

inline constexpr int kCols = 12;
inline constexpr int kRows = 4;
inline constexpr int kBits = kCols * kRows;  // 16 frame + 24 time + 8 check

// Where the blocks lie, in the picture's own pixels. One block is left free
// around them: the window rounds the picture's corners.
struct Layout {
  int block = 0;  // side of one block, even
  int x0 = 0, y0 = 0;
};
Layout layout_for(int width, int height);

struct Value {
  std::uint32_t frame = 0;  // low 16 bits of the picture count
  std::uint32_t ms = 0;     // low 24 bits of the monotonic clock in ms when it was made
};

// Milliseconds on the monotonic clock (std::chrono::steady_clock).
double now_ms();
std::uint32_t ms24(double ms);
// The time `ms24` stood for, the latest such time not after `now`.
double unwrap_ms(std::uint32_t ms24, double now);

std::array<bool, kBits> encode(Value v);
// Nothing when the check bits do not match (a half-drawn or scaled-away picture).
std::optional<Value> decode(const std::array<bool, kBits>& bits);

// Writes the blocks into an I420 picture.
void write_i420(std::uint8_t* y, int y_stride, std::uint8_t* u, int u_stride, std::uint8_t* v, int v_stride, int width,
                int height, Value value);

}  // namespace norbe::test_host::stamp
