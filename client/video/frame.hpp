#pragma once
// One decoded picture and the binary message that carries it to the page.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace norbe::client {

// width (u32 LE), height (u32 LE), then width * height * 4 bytes of RGBA,
// rows top to bottom, alpha 255.
struct FrameMessage {
  static constexpr std::size_t kHeaderSize = 8;

  std::vector<std::uint8_t> bytes;

  static std::size_t pixel_bytes(std::uint32_t width, std::uint32_t height) {
    return static_cast<std::size_t>(width) * height * 4;
  }

  // A message for a picture of this size: header written, pixels zeroed.
  static FrameMessage allocate(std::uint32_t width, std::uint32_t height) {
    FrameMessage m;
    m.bytes.resize(kHeaderSize + pixel_bytes(width, height));
    put_le32(m.bytes.data(), width);
    put_le32(m.bytes.data() + 4, height);
    return m;
  }

  // A message holding a copy of `rgba`, which must be width * height * 4 bytes.
  static FrameMessage encode(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> rgba) {
    FrameMessage m = allocate(width, height);
    if (!rgba.empty()) std::memcpy(m.bytes.data() + kHeaderSize, rgba.data(), m.bytes.size() - kHeaderSize);
    return m;
  }

  std::uint32_t width() const { return bytes.size() >= kHeaderSize ? get_le32(bytes.data()) : 0; }
  std::uint32_t height() const { return bytes.size() >= kHeaderSize ? get_le32(bytes.data() + 4) : 0; }
  std::span<std::uint8_t> pixels() {
    if (bytes.size() < kHeaderSize) return {};
    return std::span<std::uint8_t>(bytes).subspan(kHeaderSize);
  }
  std::span<const std::uint8_t> pixels() const {
    if (bytes.size() < kHeaderSize) return {};
    return std::span<const std::uint8_t>(bytes).subspan(kHeaderSize);
  }

 private:
  static void put_le32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
  }
  static std::uint32_t get_le32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
  }
};

// A decoded picture: the size OpenH264 reports for it (the cropped size) and
// its RGBA bytes in a message of its own (tests and benchmarks; the decode
// task converts straight into the video channel's memory instead).
struct DecodedFrame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  FrameMessage message;

  // Exactly width * height * 4 bytes.
  std::span<const std::uint8_t> rgba() const { return message.pixels(); }
  // Hands the buffer over as the message to send.
  FrameMessage into_message() && { return std::move(message); }
};

}  // namespace norbe::client
