#include "client/video/video.hpp"

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/video/depacketizer.hpp"
#include "client/video/h264_memory.hpp"
#include "base/log/log.hpp"

namespace norbe::client {

rt::Task<void> track_task(std::shared_ptr<AppHandle> app, rt::Receiver<transport::RemoteTrackPtr> tracks,
                          std::shared_ptr<VideoChannel> channel, OnPageGone on_page_gone) {
  // The first key frame's decoder memory, written while the track is on its
  // way rather than by the decoder when that frame has arrived.
  std::thread([] { prepare_h264_memory(kH264MemoryAhead); }).detach();
  for (;;) {
    std::optional<transport::RemoteTrackPtr> next = co_await tracks.recv();
    if (!next) break;
    transport::RemoteTrackPtr track = std::move(*next);
    if (!track) continue;
    emit_log(*app, "video track arrived: " + track->codec_mime());
    // The decode task runs on by itself; nobody stops it but its track.
    (void)rt::spawn(decode_track(app, std::move(track), channel, DecoderFactory{}, on_page_gone));
  }
}

rt::Task<void> decode_track(std::shared_ptr<AppHandle> app, transport::RemoteTrackPtr track,
                            std::shared_ptr<VideoChannel> channel) {
  return decode_track(std::move(app), std::move(track), std::move(channel), DecoderFactory{});
}

rt::Task<void> decode_track(std::shared_ptr<AppHandle> app, transport::RemoteTrackPtr track,
                            std::shared_ptr<VideoChannel> channel, DecoderFactory factory, OnPageGone on_page_gone) {
  auto built = OpenH264Decoder::create(factory).context("construct openh264 decoder").context("build openh264 decoder");
  if (!built) {
    emit_log(*app, "video track ended: " + built.error().chain());
    co_return;
  }
  OpenH264Decoder decoder = std::move(built).value();
  H264Depacketizer depacketizer;
  std::vector<std::uint8_t> access_unit;
  std::uint64_t pictures = 0;

  for (;;) {
    Result<transport::RtpPacket> packet = co_await track->read_rtp();
    if (!packet) {
      log::debug(LOG_TARGET, "track read_rtp ended", {{"error", packet.error().message()}});
      break;
    }
    if (auto r = depacketizer.push(packet->payload, access_unit); !r) {
      // The access unit stays open; this packet's marker is not looked at.
      log::debug(LOG_TARGET, "depacketize failed; skipping packet", {{"error", r.error().message()}});
      continue;
    }
    if (!packet->marker || access_unit.empty()) continue;

    auto decoded = decode_picture(decoder, access_unit);
    access_unit.clear();  // keeps its capacity for the next unit
    if (!decoded) {
      log::debug(LOG_TARGET, "decode failed on access unit", {{"error", decoded.error().message()}});
      continue;
    }
    if (!*decoded) continue;
    const I420View& picture = **decoded;
    if (pictures++ == 0)
      emit_log(*app,
               "first frame decoded (" + std::to_string(picture.width) + "x" + std::to_string(picture.height) + ")");
    if (!channel) continue;
    // Converted straight into the memory the page reads.
    auto sent = channel->send_frame(picture.width, picture.height,
                                    [&picture](std::span<std::uint8_t> rgba) { i420_to_rgba(picture, rgba.data()); });
    if (sent) continue;
    if (channel->closed()) {
      if (on_page_gone) co_await on_page_gone();
      break;
    }
    log::warn(LOG_TARGET, "video channel send failed", {{"error", sent.error().message()}});
  }
}

}  // namespace norbe::client
