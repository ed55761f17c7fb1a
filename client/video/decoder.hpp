#pragma once
// The OpenH264 decoder as the decode task uses it: fixed settings, one access
// unit in, at most one RGBA picture out.
#include <wels/codec_api.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "client/video/color.hpp"
#include "client/video/frame.hpp"
#include "base/runtime/error.hpp"

namespace norbe::client {

// The largest picture taken, by area: what one slot of the page's frame
// channel holds (4096 x 4096). A larger one is a decode error, before any
// memory is set aside for it.
inline constexpr std::uint64_t kMaxPicturePixels = 4096ull * 4096;

// How decoders are made and destroyed; tests put a fake decoder behind it.
struct DecoderFactory {
  long (*create)(ISVCDecoder** decoder) = &WelsCreateDecoder;
  void (*destroy)(ISVCDecoder* decoder) = &WelsDestroyDecoder;
};

// "OpenH264 encountered an error. Native:<n>. Decoding State:<s>. User
// Message:None|Some("<text>"). Backtraces enabled."
std::string openh264_error_text(long native, long decoding_state, const std::optional<std::string>& message);

// Owns one decoder instance; Uninitialize and destroy when released.
class OpenH264Decoder {
 public:
  // Creates and initialises a decoder: all-zero decoding parameters (AVC,
  // no error concealment), then trace level 0, 0 decoding threads and error
  // concealment 0, in that order. The error is the decoder's own text.
  static Result<OpenH264Decoder> create(DecoderFactory factory = {});

  OpenH264Decoder(OpenH264Decoder&& o) noexcept;
  OpenH264Decoder& operator=(OpenH264Decoder&& o) noexcept;
  OpenH264Decoder(const OpenH264Decoder&) = delete;
  OpenH264Decoder& operator=(const OpenH264Decoder&) = delete;
  ~OpenH264Decoder();

  ISVCDecoder& raw() { return *decoder_; }

 private:
  OpenH264Decoder(ISVCDecoder* d, DecoderFactory f, bool initialized)
      : decoder_(d), factory_(f), initialized_(initialized) {}
  void release();

  ISVCDecoder* decoder_ = nullptr;
  DecoderFactory factory_;
  bool initialized_ = false;
};

// Decodes one Annex B access unit. No picture (nullopt) when the decoder has
// none to give; errors carry the outer context "openh264 decode". The view
// points into the decoder's buffers and holds until its next decode call.
Result<std::optional<I420View>> decode_picture(OpenH264Decoder& decoder, std::span<const std::uint8_t> access_unit);

// The same, with the picture converted into a FrameMessage of its own.
Result<std::optional<DecodedFrame>> decode_access_unit(OpenH264Decoder& decoder,
                                                       std::span<const std::uint8_t> access_unit);

}  // namespace norbe::client
