/*
 * Builds H.264 test material at run time. draw_scene paints a synthetic I420 scene for each frame,
 * and encode_clip runs it through the OpenH264 encoder, keeping each access unit as a list of NAL
 * units with their start codes removed. packetize turns a clip into RTP packets using STAP-A,
 * single NAL unit and FU-A payloads, while annex_b restores start codes so a decoder can be fed
 * directly. MemoryTrack serves a prepared packet list to code that reads a remote track.
 */
#include "client/video/tests/h264_clip.hpp"

#include <wels/codec_api.h>

#include <cstring>
#include <string>

namespace norbe::client::testing {

Bytes EncodedClip::annex_b(std::size_t index) const {
  Bytes out;
  // at throws for an index past the last access unit. Each NAL unit gets a 4-byte start code in
  // front.
  for (const auto& nal : access_units.at(index)) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), nal.begin(), nal.end());
  }
  return out;
}

namespace {

void draw_scene(std::uint32_t w, std::uint32_t h, int t, Bytes& y, Bytes& u, Bytes& v) {
  const std::uint32_t cw = (w + 1) / 2, ch = (h + 1) / 2;
  for (std::uint32_t r = 0; r < h; ++r)
    for (std::uint32_t x = 0; x < w; ++x) {
      // A diagonal gradient that shifts 3 steps per frame spans 16 to 235, and this hash adds
      // noise of 0 to 6, for at most 241.
      std::uint32_t hash = (x * 73856093u) ^ (r * 19349663u);
      int val = static_cast<int>((x + r + 3 * t) % 220) + 16 + static_cast<int>(hash % 7);
      // A few moving blocks, like windows being dragged.
      for (int b = 0; b < 4; ++b) {
        // Blocks move with t and wrap within w - 64 and h - 64. For frames of 64 or less the
        // modulus is 1, so every block sits at 0 and the modulo is never by zero.
        const std::uint32_t bx = (b * 400 + 9 * t * (b + 1)) % (w > 64 ? w - 64 : 1);
        const std::uint32_t by = (b * 200 + 5 * t) % (h > 64 ? h - 64 : 1);
        // Pixels inside a 160x120 block replace the gradient with a flat level per block plus
        // 4-bit texture, at most 205.
        if (x >= bx && x < bx + 160 && r >= by && r < by + 120) val = 40 + 50 * b + static_cast<int>((x ^ r) & 15);
      }
      y[r * w + x] = static_cast<std::uint8_t>(val > 255 ? 255 : val);
    }
  for (std::uint32_t r = 0; r < ch; ++r)
    for (std::uint32_t x = 0; x < cw; ++x) {
      u[r * cw + x] = static_cast<std::uint8_t>(64 + (x + t) % 128);
      v[r * cw + x] = static_cast<std::uint8_t>(64 + (r * 2 + t) % 128);
    }
}

}  // namespace

Result<EncodedClip> encode_clip(std::uint32_t w, std::uint32_t h, int frames, int bitrate, int intra_period) {
  ISVCEncoder* enc = nullptr;
  if (WelsCreateSVCEncoder(&enc) != 0 || !enc) return Error("cannot create the openh264 encoder");
  // Uninitializes and destroys the encoder on every return path below, including failed
  // initialization and encoding.
  struct Release {
    ISVCEncoder* e;
    ~Release() {
      e->Uninitialize();
      WelsDestroySVCEncoder(e);
    }
  } release{enc};

  SEncParamExt p;
  enc->GetDefaultParams(&p);
  p.iUsageType = CAMERA_VIDEO_REAL_TIME;
  p.iPicWidth = static_cast<int>(w);
  p.iPicHeight = static_cast<int>(h);
  p.iTargetBitrate = bitrate;
  p.iMaxBitrate = UNSPECIFIED_BIT_RATE;
  p.iRCMode = RC_BITRATE_MODE;
  p.fMaxFrameRate = 30;
  p.bEnableFrameSkip = false;
  p.uiIntraPeriod = static_cast<unsigned>(intra_period);
  p.iMultipleThreadIdc = 1;
  p.iSpatialLayerNum = 1;
  p.sSpatialLayers[0].iVideoWidth = static_cast<int>(w);
  p.sSpatialLayers[0].iVideoHeight = static_cast<int>(h);
  p.sSpatialLayers[0].fFrameRate = 30;
  p.sSpatialLayers[0].iSpatialBitrate = bitrate;
  p.sSpatialLayers[0].iMaxSpatialBitrate = UNSPECIFIED_BIT_RATE;
  p.sSpatialLayers[0].uiProfileIdc = PRO_BASELINE;
  if (int rc = enc->InitializeExt(&p); rc != 0) return Error("encoder initialize failed: " + std::to_string(rc));
  int format = videoFormatI420;
  enc->SetOption(ENCODER_OPTION_DATAFORMAT, &format);

  EncodedClip clip;
  clip.width = w;
  clip.height = h;
  const std::uint32_t cw = (w + 1) / 2, ch = (h + 1) / 2;
  Bytes y(static_cast<std::size_t>(w) * h), u(static_cast<std::size_t>(cw) * ch), v(u.size());
  for (int t = 0; t < frames; ++t) {
    draw_scene(w, h, t, y, u, v);
    SSourcePicture pic{};
    pic.iColorFormat = videoFormatI420;
    pic.iPicWidth = static_cast<int>(w);
    pic.iPicHeight = static_cast<int>(h);
    pic.iStride[0] = static_cast<int>(w);
    pic.iStride[1] = pic.iStride[2] = static_cast<int>(cw);
    pic.pData[0] = y.data();
    pic.pData[1] = u.data();
    pic.pData[2] = v.data();
    // Timestamps advance 33 ms per frame, in step with the 30 fps set above.
    pic.uiTimeStamp = t * 33;
    SFrameBSInfo info{};
    if (int rc = enc->EncodeFrame(&pic, &info); rc != 0) return Error("encode failed: " + std::to_string(rc));
    // A skipped frame yields no access unit, so a clip can hold fewer access units than frames.
    if (info.eFrameType == videoFrameTypeSkip) continue;
    std::vector<Bytes> nals;
    for (int l = 0; l < info.iLayerNum; ++l) {
      const SLayerBSInfo& layer = info.sLayerInfo[l];
      const unsigned char* at = layer.pBsBuf;
      for (int n = 0; n < layer.iNalCount; ++n) {
        const int len = layer.pNalLengthInByte[n];
        int skip = 0;  // the start code the encoder writes in front
        while (skip < len && at[skip] == 0) ++skip;
        if (skip < len && at[skip] == 1) ++skip;
        nals.emplace_back(at + skip, at + len);
        // A layer's NAL units lie back to back in pBsBuf, so moving by each length reaches the
        // next one.
        at += len;
      }
    }
    if (!nals.empty()) clip.access_units.push_back(std::move(nals));
  }
  return clip;
}

std::vector<transport::RtpPacket> packetize(const EncodedClip& clip, std::size_t mtu) {
  std::vector<transport::RtpPacket> out;
  // The sequence number wraps from 65535 to 0 as a 16-bit value.
  std::uint16_t seq = 0;
  auto emit = [&](Bytes payload, bool marker, std::uint32_t ts) {
    transport::RtpPacket p;
    p.marker = marker;
    p.sequence = seq++;
    p.timestamp = ts;
    p.payload = std::move(payload);
    out.push_back(std::move(p));
  };
  for (std::size_t a = 0; a < clip.access_units.size(); ++a) {
    const auto& nals = clip.access_units[a];
    // Each access unit steps the timestamp by 3000, which is one 30 fps frame on the 90 kHz RTP
    // video clock.
    const std::uint32_t ts = static_cast<std::uint32_t>(a * 3000);
    for (std::size_t i = 0; i < nals.size(); ++i) {
      const Bytes& nal = nals[i];
      const std::uint8_t type = nal[0] & 0x1F;
      const bool last = i + 1 == nals.size();
      // An SPS (type 7) directly followed by a PPS (type 8) goes out as one STAP-A. Its header has
      // the SPS's NRI bits and type 24, and each unit follows a 16-bit big-endian size.
      if (type == 7 && i + 1 < nals.size() && (nals[i + 1][0] & 0x1F) == 8) {
        Bytes stap{static_cast<std::uint8_t>((nal[0] & 0x60) | 24)};
        for (const Bytes* n : {&nal, &nals[i + 1]}) {
          stap.push_back(static_cast<std::uint8_t>(n->size() >> 8));
          stap.push_back(static_cast<std::uint8_t>(n->size()));
          stap.insert(stap.end(), n->begin(), n->end());
        }
        // Skips the PPS just packed. The marker is set when the PPS was the access unit's last
        // NAL.
        ++i;
        emit(std::move(stap), i + 1 == nals.size(), ts);
        continue;
      }
      if (nal.size() <= mtu) {
        emit(nal, last, ts);
        continue;
      }
      // The FU indicator keeps the F and NRI bits with type 28. The NAL header byte itself is not
      // sent; its type travels in each FU header instead.
      const std::uint8_t indicator = static_cast<std::uint8_t>((nal[0] & 0xE0) | 28);
      std::size_t pos = 1;
      while (pos < nal.size()) {
        // Each fragment carries at most mtu - 2 bytes, so the payload stays within mtu. A
        // 3000-byte unit at mtu 1200 sends 2999 bytes as 1198, 1198 and 603, the first with start
        // bit 0x80 and the last with end bit 0x40.
        const std::size_t n = std::min(mtu - 2, nal.size() - pos);
        std::uint8_t header = type;
        if (pos == 1) header |= 0x80;
        if (pos + n == nal.size()) header |= 0x40;
        Bytes frag{indicator, header};
        frag.insert(frag.end(), nal.begin() + static_cast<std::ptrdiff_t>(pos),
                    nal.begin() + static_cast<std::ptrdiff_t>(pos + n));
        pos += n;
        // Only the fragment that ends the access unit's last NAL carries the marker.
        emit(std::move(frag), last && pos == nal.size(), ts);
      }
    }
  }
  return out;
}

boost::asio::awaitable<Result<transport::RtpPacket>> MemoryTrack::read_rtp() {
  std::lock_guard lock(mu_);
  // Every read is counted, including those that fail after the last packet.
  ++reads_;
  // Once the queue is empty, every call fails with track ended.
  if (packets_.empty()) co_return Error("track ended");
  transport::RtpPacket p = std::move(packets_.front());
  packets_.pop_front();
  co_return p;
}

}  // namespace norbe::client::testing
