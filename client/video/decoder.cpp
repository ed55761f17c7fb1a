/*
 * Owns an OpenH264 decoder instance and turns one access unit into at most one picture. create
 * makes the instance through a DecoderFactory, initialises it and sets its options, and the
 * destructor and move assignment give it back through release. decode_picture runs decode_inner,
 * which decodes, flushes a frame the decoder still holds, checks the reported size and builds an
 * I420View into the decoder's buffers. decode_access_unit then converts that view at once into a
 * FrameMessage.
 */
#include "client/video/decoder.hpp"

#include <algorithm>
#include <climits>
#include <utility>

namespace norbe::client {
namespace {

Error native_error(long rc) { return Error(openh264_error_text(rc, 0, std::nullopt)); }
Error state_error(long state) { return Error(openh264_error_text(0, state, std::nullopt)); }
Error message_error(std::string text) { return Error(openh264_error_text(0, 0, std::move(text))); }

// Quotes s and escapes quotes and backslashes, so a"b becomes "a\"b".
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

Result<std::optional<I420View>> decode_inner(ISVCDecoder& dec, std::span<const std::uint8_t> au) {
  // DecodeFrameNoDelay takes an int length, so longer units are refused before the cast.
  if (au.size() > static_cast<std::size_t>(INT_MAX))
    return message_error("access unit of " + std::to_string(au.size()) + " bytes is too large");

  unsigned char* planes[3] = {nullptr, nullptr, nullptr};
  SBufferInfo info{};
  const DECODING_STATE state = dec.DecodeFrameNoDelay(au.data(), static_cast<int>(au.size()), planes, &info);
  if (state != dsErrorFree) return state_error(state);

  // This call gave no picture, but the decoder may still hold finished frames, so one is flushed
  // if any remain.
  if (info.iBufferStatus == 0) {
    int remaining = 0;
    const long rc = dec.GetOption(DECODER_OPTION_NUM_OF_FRAMES_REMAINING_IN_BUFFER, &remaining);
    if (rc != 0) return native_error(rc);
    if (remaining == 0) return std::optional<I420View>{};
    // Cleared so that only what FlushFrame hands back is read below.
    planes[0] = planes[1] = planes[2] = nullptr;
    info = SBufferInfo{};
    const DECODING_STATE flushed = dec.FlushFrame(planes, &info);
    if (flushed != dsErrorFree) return state_error(flushed);
    if (info.iBufferStatus == 0)
      return message_error("Buffer status invalid, we have outstanding frames but failed to flush them.");
  }

  if (!planes[0] || !planes[1] || !planes[2]) return std::optional<I420View>{};
  // Negative sizes count as 0 in the area check. A 4097 x 4096 picture is 16,781,312 pixels
  // against a limit of 16,777,216 and is refused.
  const SSysMEMBuffer& pic = info.UsrData.sSystemBuffer;
  // Refused before anything is set aside for it.
  if (std::uint64_t(std::max(pic.iWidth, 0)) * std::uint64_t(std::max(pic.iHeight, 0)) > kMaxPicturePixels)
    return message_error("picture of " + std::to_string(pic.iWidth) + "x" + std::to_string(pic.iHeight) +
                         " is larger than " + std::to_string(kMaxPicturePixels) + " pixels");
  // A picture without area (or with a nonsensical size) has nothing to show.
  if (pic.iWidth <= 0 || pic.iHeight <= 0 || pic.iStride[0] < pic.iWidth || pic.iStride[1] < (pic.iWidth + 1) / 2)
    return std::optional<I420View>{};

  // The earlier checks make both width and height casts lossless, and both chroma planes share
  // uv_stride.
  I420View view;
  view.y = planes[0];
  view.u = planes[1];
  view.v = planes[2];
  view.y_stride = pic.iStride[0];
  view.uv_stride = pic.iStride[1];
  view.width = static_cast<std::uint32_t>(pic.iWidth);
  view.height = static_cast<std::uint32_t>(pic.iHeight);
  return std::optional<I420View>(view);
}

}  // namespace

std::string openh264_error_text(long native, long decoding_state, const std::optional<std::string>& message) {
  return "OpenH264 encountered an error. Native:" + std::to_string(native) +
         ". Decoding State:" + std::to_string(decoding_state) +
         ". User Message:" + (message ? "Some(" + quoted(*message) + ")" : std::string("None")) +
         ". Backtraces enabled.";
}

Result<OpenH264Decoder> OpenH264Decoder::create(DecoderFactory factory) {
  ISVCDecoder* raw = nullptr;
  const long rc = factory.create(&raw);
  // A failed create that still made an instance has no owner yet, so it is destroyed here.
  if (rc != 0) {
    if (raw) factory.destroy(raw);
    return native_error(rc);
  }
  if (!raw) return message_error("VTable missing function.");
  // From here on the instance is released by the destructor on every path.
  OpenH264Decoder dec(raw, factory, false);

  SDecodingParam param{};  // AVC, no output file, error concealment disabled
  if (const long r = raw->Initialize(&param); r != 0) return native_error(r);
  // Set only after Initialize succeeds, so release skips Uninitialize when Initialize failed.
  dec.initialized_ = true;

  // On any option failure, dec is destroyed on return, which uninitialises and destroys the
  // instance.
  int trace_level = 0;
  if (const long r = raw->SetOption(DECODER_OPTION_TRACE_LEVEL, &trace_level); r != 0) return native_error(r);
  int threads = 0;
  if (const long r = raw->SetOption(DECODER_OPTION_NUM_OF_THREADS, &threads); r != 0) return native_error(r);
  int error_concealment = 0;
  if (const long r = raw->SetOption(DECODER_OPTION_ERROR_CON_IDC, &error_concealment); r != 0) return native_error(r);
  return dec;
}

// The source is left holding a null pointer, so its own release does nothing.
OpenH264Decoder::OpenH264Decoder(OpenH264Decoder&& o) noexcept
    : decoder_(std::exchange(o.decoder_, nullptr)), factory_(o.factory_), initialized_(o.initialized_) {}

// The instance held here is released before the other's is taken.
OpenH264Decoder& OpenH264Decoder::operator=(OpenH264Decoder&& o) noexcept {
  if (this != &o) {
    release();
    decoder_ = std::exchange(o.decoder_, nullptr);
    factory_ = o.factory_;
    initialized_ = o.initialized_;
  }
  return *this;
}

OpenH264Decoder::~OpenH264Decoder() { release(); }

void OpenH264Decoder::release() {
  if (!decoder_) return;
  if (initialized_) decoder_->Uninitialize();
  factory_.destroy(decoder_);
  decoder_ = nullptr;
}

Result<std::optional<I420View>> decode_picture(OpenH264Decoder& decoder, std::span<const std::uint8_t> access_unit) {
  return decode_inner(decoder.raw(), access_unit).context("openh264 decode");
}

Result<std::optional<DecodedFrame>> decode_access_unit(OpenH264Decoder& decoder,
                                                       std::span<const std::uint8_t> access_unit) {
  // The view points into the decoder's buffers, so it is converted before any further decode call.
  auto picture = decode_picture(decoder, access_unit);
  if (!picture) return std::move(picture).error();
  if (!*picture) return std::optional<DecodedFrame>{};
  DecodedFrame frame;
  frame.width = (*picture)->width;
  frame.height = (*picture)->height;
  // allocate sizes the pixels to width * height * 4, which is exactly what i420_to_rgba writes.
  frame.message = FrameMessage::allocate(frame.width, frame.height);
  i420_to_rgba(**picture, frame.message.pixels().data());
  return std::optional<DecodedFrame>(std::move(frame));
}

}  // namespace norbe::client
