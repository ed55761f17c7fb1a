// Speed of the video path, measured in one run: the colour conversion against
// the scalar reference, libyuv and a plain copy of the output size, and the
// whole per-frame path against OpenH264's decode alone on the same clip.
#include <benchmark/benchmark.h>
#include <libyuv/convert_argb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/video/color.hpp"
#include "client/video/decoder.hpp"
#include "client/video/depacketizer.hpp"
#include "client/video/tests/h264_clip.hpp"

namespace {

using namespace norbe::client;
using norbe::client::testing::Bytes;

int g_clip_frames = 90;

struct Clip {
  testing::EncodedClip encoded;
  std::vector<Bytes> annex_b;                                  // per access unit
  std::vector<std::vector<norbe::transport::RtpPacket>> rtp;  // per access unit
  // One decoded picture, copied out of the decoder.
  Bytes y, u, v;
  int y_stride = 0, uv_stride = 0;
  I420View view() const {
    return I420View{y.data(), u.data(), v.data(), y_stride, uv_stride, encoded.width, encoded.height};
  }
};

const Clip& clip(std::uint32_t w, std::uint32_t h) {
  static std::map<std::uint64_t, std::unique_ptr<Clip>> clips;
  auto& slot = clips[std::uint64_t{w} << 32 | h];
  if (slot) return *slot;
  auto c = std::make_unique<Clip>();
  // Screen-sharing rates: about 6 Mbit/s at 1080p30, one key frame a second.
  auto enc = testing::encode_clip(w, h, g_clip_frames, static_cast<int>(6'000'000.0 * w * h / (1920.0 * 1080)), 30);
  if (!enc.ok()) {
    std::fprintf(stderr, "cannot make the clip: %s\n", enc.error().chain().c_str());
    std::exit(1);
  }
  c->encoded = std::move(enc).value();
  auto packets = testing::packetize(c->encoded);
  c->rtp.emplace_back();
  for (auto& p : packets) {
    const bool marker = p.marker;
    c->rtp.back().push_back(std::move(p));
    if (marker) c->rtp.emplace_back();
  }
  c->rtp.pop_back();
  for (std::size_t i = 0; i < c->encoded.access_units.size(); ++i) c->annex_b.push_back(c->encoded.annex_b(i));

  auto dec = OpenH264Decoder::create();
  for (const auto& au : c->annex_b) {
    unsigned char* planes[3] = {};
    SBufferInfo info{};
    dec->raw().DecodeFrameNoDelay(au.data(), static_cast<int>(au.size()), planes, &info);
    if (info.iBufferStatus != 1) continue;
    const auto& b = info.UsrData.sSystemBuffer;
    c->y_stride = b.iStride[0];
    c->uv_stride = b.iStride[1];
    c->y.assign(planes[0], planes[0] + std::size_t(b.iStride[0]) * h);
    c->u.assign(planes[1], planes[1] + std::size_t(b.iStride[1]) * ((h + 1) / 2));
    c->v.assign(planes[2], planes[2] + std::size_t(b.iStride[1]) * ((h + 1) / 2));
  }
  slot = std::move(c);
  return *slot;
}

void set_pixels(benchmark::State& state, std::uint32_t w, std::uint32_t h) {
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * std::int64_t{w} * h * 4);
}

// ----------------------------------------------------------------- conversion

void BM_Convert(benchmark::State& state, std::uint32_t w, std::uint32_t h, int which) {
  const Clip& c = clip(w, h);
  const I420View v = c.view();
  std::vector<std::uint8_t> out(std::size_t(w) * h * 4);
  for (auto _ : state) {
    switch (which) {
      case 0: i420_to_rgba(v, out.data()); break;
      case 1: i420_to_rgba_reference(v, out.data()); break;
      case 2:
        libyuv::I420ToABGR(v.y, int(v.y_stride), v.u, int(v.uv_stride), v.v, int(v.uv_stride), out.data(),
                           int(w * 4), int(w), int(h));
        break;
      case 3: i420_to_rgba(v, out.data(), SimdLevel::Sse41); break;
      case 4: i420_to_rgba(v, out.data(), SimdLevel::Scalar); break;
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  set_pixels(state, w, h);
}

void BM_Memcpy(benchmark::State& state, std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> src(std::size_t(w) * h * 4, 7), out(src.size());
  for (auto _ : state) {
    std::memcpy(out.data(), src.data(), out.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  set_pixels(state, w, h);
}

// ----------------------------------------------------------------- per frame

// OpenH264 alone: one access unit in, its picture out, nothing else.
void BM_BareDecode(benchmark::State& state, std::uint32_t w, std::uint32_t h) {
  const Clip& c = clip(w, h);
  auto dec = OpenH264Decoder::create();
  std::size_t i = 0;
  for (auto _ : state) {
    const Bytes& au = c.annex_b[i];
    unsigned char* planes[3] = {};
    SBufferInfo info{};
    dec->raw().DecodeFrameNoDelay(au.data(), static_cast<int>(au.size()), planes, &info);
    benchmark::DoNotOptimize(planes[0]);
    if (++i == c.annex_b.size()) i = 0;
  }
  set_pixels(state, w, h);
}

// What the decode task does per picture: depacketize every packet, decode at
// the marker, convert into the message buffer and hand the message over (the
// receiving side here just drops it).
void BM_NativePath(benchmark::State& state, std::uint32_t w, std::uint32_t h) {
  const Clip& c = clip(w, h);
  auto dec = OpenH264Decoder::create();
  H264Depacketizer depacketizer;
  std::vector<std::uint8_t> au;
  std::size_t i = 0, pictures = 0;
  for (auto _ : state) {
    for (const auto& p : c.rtp[i]) {
      if (!depacketizer.push(p.payload, au)) continue;
      if (!p.marker || au.empty()) continue;
      auto decoded = decode_access_unit(*dec, au);
      au.clear();
      if (decoded.ok() && decoded->has_value()) {
        std::vector<std::uint8_t> message = std::move(**decoded).into_message().bytes;
        benchmark::DoNotOptimize(message.data());
        ++pictures;
      }
    }
    if (++i == c.rtp.size()) i = 0;
  }
  if (pictures != state.iterations()) state.SkipWithError("a picture was lost");
  set_pixels(state, w, h);
}

// ----------------------------------------------------------------- ratios

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (!r.error_occurred && r.run_type == Run::RT_Iteration) {
        std::string name = r.benchmark_name();
        if (auto at = name.find("/real_time"); at != std::string::npos) name.erase(at);
        if (r.iterations > 0) seconds_[name] = r.real_accumulated_time / static_cast<double>(r.iterations);
      }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nRatios (time / time; lower is faster), conversion level %s:\n",
                std::string(simd_level_name(best_simd_level())).c_str());
    for (const char* size : {"1920x1080", "1366x768"}) {
      const std::string s = size;
      ratio("  ours / libyuv I420ToABGR  " + s, "Convert/ours/" + s, "Convert/libyuv/" + s);
      ratio("  ours / scalar reference   " + s, "Convert/ours/" + s, "Convert/reference/" + s);
      ratio("  ours / memcpy of output   " + s, "Convert/ours/" + s, "Memcpy/" + s);
      ratio("  sse4.1 / libyuv           " + s, "Convert/sse41/" + s, "Convert/libyuv/" + s);
      ratio("  native path / bare decode " + s, "NativePath/" + s, "BareDecode/" + s);
      if (auto it = seconds_.find("NativePath/" + s); it != seconds_.end())
        std::printf("  native path frames/s      %s: %.0f\n", size, 1.0 / it->second);
    }
    std::fflush(stdout);
  }

 private:
  void ratio(const std::string& label, const std::string& a, const std::string& b) {
    auto ia = seconds_.find(a), ib = seconds_.find(b);
    if (ia == seconds_.end() || ib == seconds_.end() || ib->second <= 0) return;
    std::printf("%s: %.3f\n", label.c_str(), ia->second / ib->second);
  }
  std::map<std::string, double> seconds_;  // real time per iteration
};

void register_all() {
  const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{1920, 1080}, {1366, 768}};
  for (auto [w, h] : sizes) {
    const std::string s = std::to_string(w) + "x" + std::to_string(h);
    const char* names[] = {"ours", "reference", "libyuv", "sse41", "scalar"};
    for (int which = 0; which < 5; ++which) {
      if (which == 3 && !simd_level_supported(SimdLevel::Sse41)) continue;
      benchmark::RegisterBenchmark(("Convert/" + std::string(names[which]) + "/" + s).c_str(), BM_Convert, w, h,
                                   which)
          ->Unit(benchmark::kMicrosecond)
          ->UseRealTime();
    }
    benchmark::RegisterBenchmark(("Memcpy/" + s).c_str(), BM_Memcpy, w, h)->Unit(benchmark::kMicrosecond)->UseRealTime();
    benchmark::RegisterBenchmark(("BareDecode/" + s).c_str(), BM_BareDecode, w, h)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("NativePath/" + s).c_str(), BM_NativePath, w, h)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
  }
}

}  // namespace

int main(int argc, char** argv) {
  // --clip_frames=N: length of the encoded clips (a short one keeps the smoke run quick).
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--clip_frames=", 14) == 0) {
      g_clip_frames = std::max(2, std::atoi(argv[i] + 14));
      continue;
    }
    args.push_back(argv[i]);
  }
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
  register_all();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
