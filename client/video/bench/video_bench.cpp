// Speed of the video path, measured in one run with the variants interleaved:
// every round runs each variant once, in a fresh random order, so that load
// from the rest of the machine falls on all of them alike. Each variant's
// output is checked against the reference after every batch it runs.
//
//   conversion: each SIMD level, the scalar reference and libyuv's
//               I420ToABGR, all writing into a buffer laid out like the
//               page's shared slot (8-byte header, pixels behind it), against
//               a memset of the pixel bytes as the floor;
//   per frame:  OpenH264's decode alone, against the decode task's work per
//               picture (depacketize, decode, convert, hand-off to the
//               shell's frame channel), once with a message of its own copied
//               into the channel and once converting straight into the
//               channel's memory (at the best level and, on an AVX-512
//               machine, at the AVX2 one too), and against the floor of
//               any hand-off: the decode followed by a memset of the
//               picture's bytes into the channel's memory;
//   first frame: a fresh decoder and a fresh channel, as when a track
//               arrives: the first key frame's decode and hand-off against
//               the median later picture, with OpenH264 on plain malloc and
//               an unprepared channel ("before"), on its own heap ("heap"),
//               and on its own heap with its memory and the channel's slots
//               prepared ("after"); wall time, this thread's CPU time and
//               page faults.
//
// Flags: --clip_frames=N (clip length), --rounds=N, --batch_ms=N (the least
// time of one conversion batch), --first_rounds=N (fresh decoders per
// first-frame variant and size).
#include <libyuv/convert_argb.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "client/core/app_handle.hpp"
#include "client/video/color.hpp"
#include "client/video/decoder.hpp"
#include "client/video/depacketizer.hpp"
#include "client/video/h264_memory.hpp"
#include "client/video/tests/h264_clip.hpp"
#if NORBE_BENCH_FRAME_CHANNEL
#include <sys/mman.h>

#include <atomic>

#include "client/shell/bridge/frame_channel.hpp"
#endif

namespace {

using namespace norbe::client;
using norbe::Error;
using norbe::Result;
using norbe::client::testing::Bytes;
using Clock = std::chrono::steady_clock;

int g_clip_frames = 90;
int g_rounds = 11;
int g_first_rounds = 7;
double g_batch_ms = 20;
bool g_failed = false;

void fail(const std::string& what) {
  std::fprintf(stderr, "CHECK FAILED: %s\n", what.c_str());
  g_failed = true;
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Memory shaped like one slot of the page's frame channel: page aligned,
// 8 header bytes, then the pixels.
struct Slot {
  std::size_t size;
  std::uint8_t* base;
  // Without `touch` the pages are left as fresh as a new channel's.
  explicit Slot(std::size_t pixel_bytes, bool touch = true) : size(8 + pixel_bytes) {
    base = static_cast<std::uint8_t*>(std::aligned_alloc(4096, (size + 4095) / 4096 * 4096));
    if (touch) std::memset(base, 0, size);
  }
  ~Slot() { std::free(base); }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  std::uint8_t* pixels() { return base + 8; }
  void put_header(std::uint32_t w, std::uint32_t h) {
    for (int i = 0; i < 4; ++i) {
      base[i] = static_cast<std::uint8_t>(w >> (8 * i));
      base[4 + i] = static_cast<std::uint8_t>(h >> (8 * i));
    }
  }
};

struct Clip {
  std::uint32_t width = 0, height = 0;
  std::vector<Bytes> annex_b;                                 // per access unit
  std::vector<std::vector<norbe::transport::RtpPacket>> rtp;  // per access unit
  // The clip's last picture, copied out of the decoder, and its RGBA.
  Bytes y, u, v;
  int y_stride = 0, uv_stride = 0;
  std::size_t pictures = 0;  // pictures one pass over the clip gives
  Bytes last_rgba;
  I420View view() const { return I420View{y.data(), u.data(), v.data(), y_stride, uv_stride, width, height}; }
  std::size_t pixel_bytes() const { return std::size_t(width) * height * 4; }
};

std::unique_ptr<Clip> make_clip(std::uint32_t w, std::uint32_t h) {
  auto c = std::make_unique<Clip>();
  // Screen-sharing rates: about 6 Mbit/s at 1080p30, one key frame a second.
  auto enc = testing::encode_clip(w, h, g_clip_frames, static_cast<int>(6'000'000.0 * w * h / (1920.0 * 1080)), 30);
  if (!enc.ok()) {
    std::fprintf(stderr, "cannot make the clip: %s\n", enc.error().chain().c_str());
    std::exit(1);
  }
  c->width = w;
  c->height = h;
  auto packets = testing::packetize(*enc);
  c->rtp.emplace_back();
  for (auto& p : packets) {
    const bool marker = p.marker;
    c->rtp.back().push_back(std::move(p));
    if (marker) c->rtp.emplace_back();
  }
  c->rtp.pop_back();
  for (std::size_t i = 0; i < enc->access_units.size(); ++i) c->annex_b.push_back(enc->annex_b(i));

  auto dec = OpenH264Decoder::create();
  for (const auto& au : c->annex_b) {
    unsigned char* planes[3] = {};
    SBufferInfo info{};
    dec->raw().DecodeFrameNoDelay(au.data(), static_cast<int>(au.size()), planes, &info);
    if (info.iBufferStatus != 1) continue;
    ++c->pictures;
    const auto& b = info.UsrData.sSystemBuffer;
    c->y_stride = b.iStride[0];
    c->uv_stride = b.iStride[1];
    c->y.assign(planes[0], planes[0] + std::size_t(b.iStride[0]) * h);
    c->u.assign(planes[1], planes[1] + std::size_t(b.iStride[1]) * ((h + 1) / 2));
    c->v.assign(planes[2], planes[2] + std::size_t(b.iStride[1]) * ((h + 1) / 2));
  }
  c->last_rgba.resize(c->pixel_bytes());
  i420_to_rgba_reference(c->view(), c->last_rgba.data());
  return c;
}

// One variant: runs one batch and returns the seconds per unit of work.
struct Variant {
  std::string group;  // the figures it is compared with
  std::string name;
  std::function<double()> batch;
  std::vector<double> samples = {};
  double least() const { return samples.empty() ? 0 : *std::min_element(samples.begin(), samples.end()); }
  double median() const {
    std::vector<double> s = samples;
    std::sort(s.begin(), s.end());
    return s.empty() ? 0 : s[s.size() / 2];
  }
};

// ----------------------------------------------------------------- conversion

// Repeats `call` until the batch has taken at least g_batch_ms; per call.
double timed_batch(const std::function<void()>& call) {
  int n = 0;
  const auto t0 = Clock::now();
  double t = 0;
  do {
    call();
    ++n;
    t = seconds_since(t0);
  } while (t * 1000 < g_batch_ms);
  return t / n;
}

void check_pixels(const std::string& what, const std::uint8_t* got, const Bytes& want, int tolerance) {
  int worst = 0;
  std::size_t at = 0;
  for (std::size_t i = 0; i < want.size(); ++i) {
    const int d = std::abs(int(got[i]) - int(want[i]));
    if (d > worst) worst = d, at = i;
  }
  if (worst > tolerance)
    fail(what + ": byte " + std::to_string(at) + " is off by " + std::to_string(worst) + " from the reference");
}

void add_conversion(std::vector<Variant>& out, const Clip& c, Slot& slot) {
  const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
  const I420View v = c.view();
  auto converted = std::make_shared<Bytes>(c.pixel_bytes());  // the reference, converted once
  i420_to_rgba_reference(v, converted->data());
  const std::string group = "convert " + size;

  out.push_back({group, "reference", [&slot, v, converted, group] {
                   const double t = timed_batch([&] { i420_to_rgba_reference(v, slot.pixels()); });
                   check_pixels(group + " reference", slot.pixels(), *converted, 0);
                   return t;
                 }});
  for (SimdLevel level : {SimdLevel::Scalar, SimdLevel::Sse41, SimdLevel::Avx2, SimdLevel::Avx512}) {
    if (!simd_level_supported(level)) continue;
    const std::string name(simd_level_name(level));
    out.push_back({group, name, [&slot, v, converted, group, name, level] {
                     std::memset(slot.pixels(), 0x5A, converted->size());
                     const double t = timed_batch([&] { i420_to_rgba(v, slot.pixels(), level); });
                     check_pixels(group + " " + name, slot.pixels(), *converted, 0);
                     return t;
                   }});
  }
  // libyuv rounds in fixed point: within a few steps of ours, not equal.
  out.push_back({group, "libyuv", [&slot, v, converted, group] {
                   std::memset(slot.pixels(), 0x5A, converted->size());
                   const double t = timed_batch([&] {
                     libyuv::I420ToABGR(v.y, int(v.y_stride), v.u, int(v.uv_stride), v.v, int(v.uv_stride),
                                        slot.pixels(), int(v.width * 4), int(v.width), int(v.height));
                   });
                   check_pixels(group + " libyuv", slot.pixels(), *converted, 4);
                   return t;
                 }});
  out.push_back({group, "memset", [&slot, converted, group] {
                   static std::uint8_t value = 0;
                   ++value;
                   const double t = timed_batch([&] { std::memset(slot.pixels(), value, converted->size()); });
                   if (std::count(slot.pixels(), slot.pixels() + converted->size(), value) !=
                       std::ptrdiff_t(converted->size()))
                     fail(group + " memset");
                   return t;
                 }});
}

// ----------------------------------------------------------------- per frame

// Where the decode task hands its pictures: the shell's frame channel when the
// shell is part of the build (nobody takes the pictures; the channel does not
// wait for that), else plain memory laid out like its slot.
struct Handoff {
  std::shared_ptr<VideoChannel> channel;
  // The newest message as the page would find it.
  std::function<const std::uint8_t*()> newest;
};

#if NORBE_BENCH_FRAME_CHANNEL
Handoff make_handoff(Slot&, bool prepare = false) {
  using norbe::shell::FrameChannel;
  auto ch = FrameChannel::create(1, prepare);
  if (!ch.ok()) {
    std::fprintf(stderr, "cannot make the frame channel: %s\n", ch.error().chain().c_str());
    std::exit(1);
  }
  // The page's ends, kept open (a closed socket would end the channel) and
  // the memory mapped to read back what was published.
  auto [memfd, sock] = (*ch)->take_remote_fds();
  (void)sock;
  const std::size_t total = FrameChannel::kControlSize + FrameChannel::kSlotSize * FrameChannel::kSlots;
  void* m = mmap(nullptr, total, PROT_READ, MAP_SHARED, memfd, 0);
  if (m == MAP_FAILED) {
    std::perror("mmap");
    std::exit(1);
  }
  const auto* map = static_cast<const std::uint8_t*>(m);
  // As on a page: the slots are prepared long before the first picture.
  for (int i = 0; i < 20000 && !(*ch)->prepared(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto unmap = std::shared_ptr<void>(nullptr, [m, total, memfd = memfd, sock = sock](void*) {
    munmap(m, total);
    close(memfd);
    close(sock);
  });
  return Handoff{*ch, [map, unmap] {
                   const auto& control = *reinterpret_cast<const norbe::shell::RingControl*>(map);
                   const std::uint32_t middle =
                       std::atomic_ref<const std::uint32_t>(control.middle).load(std::memory_order_acquire);
                   return map + FrameChannel::kControlSize +
                          std::size_t(middle & norbe::shell::kRingIndexMask) * FrameChannel::kSlotSize;
                 }};
}
#else
// Plain memory shaped like the channel's slot; send_frame writes into it in
// place, send copies the message into it.
class SlotChannel final : public VideoChannel {
 public:
  explicit SlotChannel(Slot& slot) : slot_(slot) {}
  Result<void> send(std::vector<std::uint8_t> message) override {
    if (message.size() > slot_.size) return Error("too large");
    std::memcpy(slot_.base, message.data(), message.size());
    return {};
  }
  Result<void> send_frame(std::uint32_t width, std::uint32_t height, const FrameFill& fill) override {
    const std::size_t pixels = std::size_t(width) * height * 4;
    if (8 + pixels > slot_.size) return Error("too large");
    slot_.put_header(width, height);
    fill(std::span<std::uint8_t>(slot_.pixels(), pixels));
    return {};
  }

 private:
  Slot& slot_;
};

Handoff make_handoff(Slot& slot, bool prepare = false) {
  if (prepare) std::memset(slot.base, 0, slot.size);
  return Handoff{std::make_shared<SlotChannel>(slot), [&slot] { return static_cast<const std::uint8_t*>(slot.base); }};
}
#endif

bool header_is(const std::uint8_t* message, std::uint32_t w, std::uint32_t h) {
  std::uint8_t want[8];
  for (int i = 0; i < 4; ++i) {
    want[i] = static_cast<std::uint8_t>(w >> (8 * i));
    want[4 + i] = static_cast<std::uint8_t>(h >> (8 * i));
  }
  return std::memcmp(message, want, 8) == 0;
}

// A batch is one pass over the whole clip from its first (key) frame, so every
// variant times the same pictures.
void add_per_frame(std::vector<Variant>& out, const Clip& c, Slot& slot) {
  const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
  const std::string group = "per frame " + size;
  auto decoders = std::make_shared<std::vector<OpenH264Decoder>>();
  for (int i = 0; i < 5; ++i) decoders->push_back(std::move(OpenH264Decoder::create()).value());
  auto handoff = std::make_shared<Handoff>(make_handoff(slot));

  out.push_back({group, "bare decode", [&c, decoders, group] {
                   OpenH264Decoder& dec = (*decoders)[0];
                   std::size_t pictures = 0;
                   const auto t0 = Clock::now();
                   for (const auto& au : c.annex_b) {
                     unsigned char* planes[3] = {};
                     SBufferInfo info{};
                     dec.raw().DecodeFrameNoDelay(au.data(), static_cast<int>(au.size()), planes, &info);
                     pictures += info.iBufferStatus == 1;
                   }
                   const double t = seconds_since(t0);
                   if (pictures != c.pictures) fail(group + " bare decode: pictures lost");
                   return t / double(c.annex_b.size());
                 }});

  // The decode task's loop: depacketize every packet, and at the marker hand
  // the access unit to `deliver`, which decodes it and sends the picture on
  // the channel (true when one was sent).
  using Deliver = std::function<bool(OpenH264Decoder&, VideoChannel&, const Bytes&)>;
  auto path = [&c, decoders, handoff, group](std::size_t which, std::string name, Deliver deliver,
                                             bool check = true) {
    return Variant{group, name, [&c, decoders, handoff, group, which, name, deliver, check] {
                     OpenH264Decoder& dec = (*decoders)[which];
                     H264Depacketizer depacketizer;
                     Bytes au;
                     std::size_t pictures = 0;
                     const auto t0 = Clock::now();
                     for (const auto& packets : c.rtp)
                       for (const auto& p : packets) {
                         if (!depacketizer.push(p.payload, au) || !p.marker || au.empty()) continue;
                         pictures += deliver(dec, *handoff->channel, au);
                         au.clear();
                       }
                     const double t = seconds_since(t0);
                     if (pictures != c.pictures) fail(group + " " + name + ": pictures lost");
                     const std::uint8_t* message = handoff->newest();
                     if (!header_is(message, c.width, c.height)) fail(group + " " + name + ": header");
                     if (check) check_pixels(group + " " + name, message + 8, c.last_rgba, 0);
                     return t / double(c.annex_b.size());
                   }};
  };

  // As the decode task handed over before: a zeroed message per picture,
  // converted into, then copied into the channel's memory.
  out.push_back(path(1, "message + copy", [](OpenH264Decoder& dec, VideoChannel& ch, const Bytes& au) {
    auto decoded = decode_access_unit(dec, au);
    if (!decoded.ok() || !decoded->has_value()) return false;
    return ch.send(std::move(**decoded).into_message().bytes).ok();
  }));

  // The floor of a hand-off: the output's bytes written into the channel's
  // memory by memset, right after the decoder has run, so what the decoder
  // leaves in the caches is the same.
  out.push_back(path(
      4, "decode + memset",
      [](OpenH264Decoder& dec, VideoChannel& ch, const Bytes& au) {
        auto picture = decode_picture(dec, au);
        if (!picture.ok() || !picture->has_value()) return false;
        const I420View v = **picture;
        return ch.send_frame(v.width, v.height, [](std::span<std::uint8_t> px) { std::memset(px.data(), 0, px.size()); })
            .ok();
      },
      false));

  // Converting straight into the channel's memory, the header written in
  // place; also at the AVX2 level, for the figure before the AVX-512 one.
  std::vector<SimdLevel> levels = {best_simd_level()};
  if (best_simd_level() == SimdLevel::Avx512) levels.push_back(SimdLevel::Avx2);
  for (std::size_t i = 0; i < levels.size(); ++i) {
    const SimdLevel level = levels[i];
    const std::string name = i == 0 ? "into slot" : "into slot " + std::string(simd_level_name(level));
    out.push_back(path(2 + i, name, [level](OpenH264Decoder& dec, VideoChannel& ch, const Bytes& au) {
      auto picture = decode_picture(dec, au);
      if (!picture.ok() || !picture->has_value()) return false;
      const I420View v = **picture;
      return ch.send_frame(v.width, v.height, [&](std::span<std::uint8_t> px) { i420_to_rgba(v, px.data(), level); })
          .ok();
    }));
  }
}

// ----------------------------------------------------------------- first frame

struct Usage {
  double wall = 0, cpu = 0;  // seconds
  long faults = 0;
  static Usage now() {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    Usage r;
    r.wall = std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
    // Finer than the tick-counted times of getrusage.
    timespec cpu{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
    r.cpu = double(cpu.tv_sec) + double(cpu.tv_nsec) * 1e-9;
    r.faults = u.ru_minflt + u.ru_majflt;
    return r;
  }
  Usage operator-(const Usage& o) const { return {wall - o.wall, cpu - o.cpu, faults - o.faults}; }
};

// The first pictures of a clip as the decode task gets them: per access
// unit, its RTP packets.
struct FirstUnits {
  std::uint32_t width = 0, height = 0;
  std::vector<std::vector<norbe::transport::RtpPacket>> rtp;
};

struct TrialResult {
  Usage first, later;        // the first picture, the median later one
  std::uint64_t digest = 0;  // of the last message
};

double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Through the decode task's steps, each picture timed from its access unit's
// last packet to its hand-off.
TrialResult first_frame_trial(const FirstUnits& c, bool plain_heap, bool prepared) {
  use_plain_h264_memory(plain_heap);
  // As the track task does before the track arrives.
  if (prepared) prepare_h264_memory(kH264MemoryAhead);
  Slot slot(std::size_t(c.width) * c.height * 4, false);
  Handoff handoff = make_handoff(slot, prepared);
  auto dec = std::move(OpenH264Decoder::create()).value();
  H264Depacketizer depacketizer;
  Bytes au;
  std::vector<Usage> pictures;
  for (const auto& packets : c.rtp)
    for (const auto& p : packets) {
      if (!depacketizer.push(p.payload, au) || !p.marker || au.empty()) continue;
      const Usage t0 = Usage::now();
      auto picture = decode_picture(dec, au);
      au.clear();
      if (!picture.ok() || !picture->has_value()) continue;
      const I420View pic = **picture;
      if (!handoff.channel->send_frame(pic.width, pic.height,
                                       [&](std::span<std::uint8_t> px) { i420_to_rgba(pic, px.data()); }))
        fail("first frame: send");
      pictures.push_back(Usage::now() - t0);
    }
  TrialResult r;
  if (pictures.size() < 2) return fail("first frame: too few pictures"), r;
  const std::uint8_t* message = handoff.newest();
  if (!header_is(message, c.width, c.height)) fail("first frame: header");
  r.digest = 1469598103934665603ull;
  for (std::size_t i = 0; i < 8 + std::size_t(c.width) * c.height * 4; ++i)
    r.digest = (r.digest ^ message[i]) * 1099511628211ull;
  std::vector<double> wall, cpu, faults;
  for (std::size_t i = 1; i < pictures.size(); ++i) {
    wall.push_back(pictures[i].wall);
    cpu.push_back(pictures[i].cpu);
    faults.push_back(double(pictures[i].faults));
  }
  r.first = pictures[0];
  r.later = {median_of(wall), median_of(cpu), long(median_of(faults))};
  return r;
}

// Each trial runs in a process of its own, as a first connect runs in a
// fresh viewer: no memory that an earlier decoder left behind. The clip's
// packets reach it in a file.
bool write_units(const std::string& path, const Clip& c, std::size_t units) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  auto put = [f](std::uint32_t v) { std::fwrite(&v, 4, 1, f); };
  put(c.width), put(c.height), put(std::uint32_t(std::min(units, c.rtp.size())));
  for (std::size_t i = 0; i < std::min(units, c.rtp.size()); ++i) {
    put(std::uint32_t(c.rtp[i].size()));
    for (const auto& p : c.rtp[i]) {
      put(p.marker), put(std::uint32_t(p.payload.size()));
      std::fwrite(p.payload.data(), 1, p.payload.size(), f);
    }
  }
  return std::fclose(f) == 0;
}

bool read_units(const std::string& path, FirstUnits& c) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  bool ok = true;
  auto get = [&] {
    std::uint32_t v = 0;
    ok = ok && std::fread(&v, 4, 1, f) == 1;
    return v;
  };
  c.width = get(), c.height = get();
  const std::uint32_t units = get();
  for (std::uint32_t i = 0; ok && i < units; ++i) {
    c.rtp.emplace_back(get());
    for (auto& p : c.rtp.back()) {
      p.marker = get() != 0;
      p.payload.resize(get());
      ok = ok && std::fread(p.payload.data(), 1, p.payload.size(), f) == p.payload.size();
    }
  }
  std::fclose(f);
  return ok;
}

int first_frame_child(const std::string& spec) {
  // <file>,<plain heap>,<prepared>
  const std::size_t c1 = spec.find(','), c2 = spec.rfind(',');
  FirstUnits units;
  if (c1 == std::string::npos || c1 == c2 || !read_units(spec.substr(0, c1), units)) return 2;
  const TrialResult r = first_frame_trial(units, spec[c1 + 1] == '1', spec[c2 + 1] == '1');
  std::printf("%.9f %.9f %ld %.9f %.9f %ld %llu\n", r.first.wall, r.first.cpu, r.first.faults, r.later.wall,
              r.later.cpu, r.later.faults, static_cast<unsigned long long>(r.digest));
  return g_failed ? 1 : 0;
}

struct FirstFrameVariant {
  std::string name;
  bool plain_heap, prepared;
  std::vector<TrialResult> trials = {};
};

void run_first_frame(const std::vector<const Clip*>& clips) {
  char self[4096] = {};
  if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return fail("first frame: no path to this program");
  char dir[] = "/tmp/norbe-first-frame-XXXXXX";
  if (!mkdtemp(dir)) return fail("first frame: no temporary directory");
  std::vector<std::string> files;
  std::vector<std::vector<FirstFrameVariant>> table;
  for (const Clip* c : clips) {
    files.push_back(std::string(dir) + "/" + std::to_string(c->width) + "x" + std::to_string(c->height));
    // One key frame's interval (a second at 30 frames/s).
    if (!write_units(files.back(), *c, 30)) return fail("first frame: cannot write " + files.back());
    table.push_back({{"before", true, false}, {"heap", false, false}, {"after", false, true}});
  }
  std::mt19937 rng(std::random_device{}());
  std::vector<std::pair<std::size_t, std::size_t>> order;
  for (int r = 0; r < g_first_rounds; ++r) {
    order.clear();
    for (std::size_t c = 0; c < clips.size(); ++c)
      for (std::size_t v = 0; v < table[c].size(); ++v) order.emplace_back(c, v);
    std::shuffle(order.begin(), order.end(), rng);
    for (auto [c, v] : order) {
      FirstFrameVariant& var = table[c][v];
      const std::string cmd = "'" + std::string(self) + "' --first_trial=" + files[c] + "," +
                              (var.plain_heap ? "1" : "0") + "," + (var.prepared ? "1" : "0");
      std::FILE* p = popen(cmd.c_str(), "r");
      TrialResult t;
      unsigned long long digest = 0;
      const int got = p ? std::fscanf(p, "%lf %lf %ld %lf %lf %ld %llu", &t.first.wall, &t.first.cpu, &t.first.faults,
                                      &t.later.wall, &t.later.cpu, &t.later.faults, &digest)
                        : 0;
      const int status = p ? pclose(p) : -1;
      if (got != 7 || status != 0) {
        fail("first frame: trial " + cmd + " failed");
        continue;
      }
      t.digest = digest;
      if (!var.trials.empty() && var.trials[0].digest != t.digest)
        fail("first frame " + var.name + ": pictures differ");
      if (!table[c][0].trials.empty() && table[c][0].trials[0].digest != t.digest)
        fail("first frame " + var.name + ": pictures differ from before");
      var.trials.push_back(t);
    }
  }
  for (const auto& f : files) std::remove(f.c_str());
  rmdir(dir);

  std::printf(
      "\nFirst key frame of a fresh decoder and channel, each trial a fresh process, %d trials each, variants "
      "in random order:\n",
      g_first_rounds);
  std::printf("%-10s %-7s %9s %9s %8s %9s %9s %7s %8s %8s\n", "size", "variant", "first ms", "cpu ms", "faults",
              "later ms", "cpu ms", "faults", "first/", "cpu");
  std::printf("%-10s %-7s %9s %9s %8s %9s %9s %7s %8s %8s\n", "", "", "(median)", "", "", "(median)", "", "", "later",
              "ratio");
  for (std::size_t c = 0; c < clips.size(); ++c)
    for (const auto& v : table[c]) {
      std::vector<double> fw, fc, ff, lw, lc, lf, rw, rc;
      for (const TrialResult& t : v.trials) {
        fw.push_back(t.first.wall), fc.push_back(t.first.cpu), ff.push_back(double(t.first.faults));
        lw.push_back(t.later.wall), lc.push_back(t.later.cpu), lf.push_back(double(t.later.faults));
        rw.push_back(t.later.wall > 0 ? t.first.wall / t.later.wall : 0);
        rc.push_back(t.later.cpu > 0 ? t.first.cpu / t.later.cpu : 0);
      }
      const std::string size = std::to_string(clips[c]->width) + "x" + std::to_string(clips[c]->height);
      std::printf("%-10s %-7s %9.1f %9.1f %8.0f %9.2f %9.2f %7.0f %8.1f %8.1f\n", size.c_str(), v.name.c_str(),
                  median_of(fw) * 1e3, median_of(fc) * 1e3, median_of(ff), median_of(lw) * 1e3, median_of(lc) * 1e3,
                  median_of(lf), median_of(rw), median_of(rc));
    }
  std::printf(
      "  (ratios are medians of each trial's own; CPU time and faults are the decoding thread's; the later "
      "picture is each trial's median over the rest of the key frame's interval)\n");
}

// ----------------------------------------------------------------- report

const Variant* find(const std::vector<Variant>& vs, const std::string& group, const std::string& name) {
  for (const auto& v : vs)
    if (v.group == group && v.name == name) return &v;
  return nullptr;
}

void ratio(const std::vector<Variant>& vs, const std::string& group, const std::string& a, const std::string& b) {
  const Variant* va = find(vs, group, a);
  const Variant* vb = find(vs, group, b);
  if (!va || !vb || vb->median() <= 0) return;
  std::printf("  %-20s %-15s / %-12s %6.3f %6.3f\n", group.c_str(), a.c_str(), b.c_str(), va->median() / vb->median(),
              vb->least() > 0 ? va->least() / vb->least() : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](const char* flag) -> const char* {
      const std::size_t n = std::strlen(flag);
      return a.compare(0, n, flag) == 0 ? argv[i] + n : nullptr;
    };
    if (const char* v = value("--clip_frames=")) {
      g_clip_frames = std::max(2, std::atoi(v));
      continue;
    }
    if (const char* v = value("--rounds=")) {
      g_rounds = std::max(1, std::atoi(v));
      continue;
    }
    if (const char* v = value("--batch_ms=")) {
      g_batch_ms = std::max(0.0, std::atof(v));
      continue;
    }
    if (const char* v = value("--first_rounds=")) {
      g_first_rounds = std::max(1, std::atoi(v));
      continue;
    }
    if (const char* v = value("--first_trial=")) return first_frame_child(v);
    std::fprintf(stderr, "usage: %s [--clip_frames=N] [--rounds=N] [--batch_ms=N] [--first_rounds=N]\n", argv[0]);
    return 2;
  }

  const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{1920, 1080}, {1366, 768}};
  std::vector<std::unique_ptr<Clip>> clips;
  std::vector<std::unique_ptr<Slot>> slots;
  std::vector<Variant> variants;
  for (auto [w, h] : sizes) {
    clips.push_back(make_clip(w, h));
    slots.push_back(std::make_unique<Slot>(clips.back()->pixel_bytes()));
    add_conversion(variants, *clips.back(), *slots.back());
    add_per_frame(variants, *clips.back(), *slots.back());
  }

  // One warm-up batch each (page faults, decoder set-up), then the rounds.
  for (auto& v : variants) v.batch();
  std::mt19937 rng(std::random_device{}());
  std::vector<std::size_t> order(variants.size());
  for (int r = 0; r < g_rounds; ++r) {
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    for (std::size_t i : order) variants[i].samples.push_back(variants[i].batch());
  }

  std::printf("%d rounds, variants in random order each round; clip of %d frames; best level %s\n", g_rounds,
              g_clip_frames, std::string(simd_level_name(best_simd_level())).c_str());
  std::printf("%-20s %-15s %12s %12s %12s\n", "group", "variant", "median us", "min us", "max us");
  for (const auto& v : variants) {
    const auto [lo, hi] = std::minmax_element(v.samples.begin(), v.samples.end());
    std::printf("%-20s %-15s %12.1f %12.1f %12.1f\n", v.group.c_str(), v.name.c_str(), v.median() * 1e6, *lo * 1e6,
                *hi * 1e6);
  }
  std::printf("\nRatios (lower is faster): of the medians, then of the fastest batches (the least disturbed):\n");
  const std::string best(simd_level_name(best_simd_level()));
  for (auto [w, h] : sizes) {
    const std::string s = std::to_string(w) + "x" + std::to_string(h);
    const std::string conv = "convert " + s;
    for (const char* level : {"avx512", "avx2", "sse4.1", "scalar", "reference"})
      ratio(variants, conv, level, "libyuv");
    ratio(variants, conv, best, "memset");
    ratio(variants, conv, "libyuv", "memset");
    ratio(variants, conv, best, "reference");
    const std::string frame = "per frame " + s;
    ratio(variants, frame, "message + copy", "bare decode");
    ratio(variants, frame, "into slot", "bare decode");
    ratio(variants, frame, "into slot avx2", "bare decode");
    ratio(variants, frame, "decode + memset", "bare decode");
    ratio(variants, frame, "into slot", "decode + memset");
    if (const Variant* v = find(variants, frame, "into slot"); v && v->median() > 0)
      std::printf("  %-20s into slot frames/s (median) %.0f\n", frame.c_str(), 1.0 / v->median());
  }
  std::fflush(stdout);

  // First frames last: the figures above are not disturbed by their memory.
  auto clip720 = make_clip(1280, 720);
  run_first_frame({clip720.get(), clips[0].get()});
  std::fflush(stdout);
  if (g_failed) {
    std::fprintf(stderr, "some output differed from the reference\n");
    return 1;
  }
  return 0;
}
