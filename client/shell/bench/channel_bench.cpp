// Frames through the binary channel to putImageData at 60 frames a second:
// frames drawn per second, how many a newer one replaced while they waited,
// native send -> page handler entered (wake-up and copy into the page's
// buffer) and -> drawn. Anchors measured in the same run: memcpy of the same
// bytes in the native process, and a new buffer plus copy inside the page.
//   channel_bench [seconds per size]          1920x1080, then 1280x720
//   channel_bench --stress [seconds]          sizes change every frame; fails
//                                             if the web process ends
//   either with --no-compositing (hardware acceleration policy "never") or
//   --no-canvas-acceleration, to compare WebKit's settings
//   channel_bench --handoff                   native only, no window: one
//                                             picture into the channel, as the
//                                             decode task hands it over now and
//                                             as it did (zeroed buffer, convert,
//                                             copy into the slot)
// (needs $DISPLAY)
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "client/shell/bridge/frame_channel.hpp"
#include "client/shell/bridge/shell.hpp"
#include "client/video/color.hpp"

extern const norbe::shell::AssetTable norbe_bench_page_assets;

using namespace norbe;
using namespace norbe::shell;

namespace {

struct Run {
  int w, h;
};
// The normal mode measures these sizes in order, with g_run as the index.
const Run kRuns[] = {{1920, 1080}, {1280, 720}};
// In stress mode a frame's size is kStressSizes[seq % 7], so it changes every frame, down to 2x2.
const Run kStressSizes[] = {{1920, 1080}, {1280, 720}, {1366, 768}, {640, 360}, {1920, 1080}, {2, 2}, {1280, 720}};

std::unique_ptr<Shell> g_shell;
std::size_t g_run = 0;
double g_secs = 6;
bool g_stress = false;
bool g_no_compositing = false, g_no_canvas_acceleration = false;
int g_exit = 0;
// g_mu guards g_sent, the counters and g_t0/g_t1. These are shared between the sender thread and
// the "done" handler.
std::mutex g_mu;
std::map<std::uint32_t, double> g_sent;  // seq -> wall ms
std::uint64_t g_replaced = 0, g_offered = 0;
double g_t0 = 0, g_t1 = 0;

// g_get_real_time gives microseconds, so this is wall time in milliseconds. The page's timestamps
// are compared with it.
double wall_ms() { return g_get_real_time() / 1000.0; }

void start_run() {
  char js[160];
  std::snprintf(js, sizeof js, "runBench({w:%d,h:%d,secs:%g})", kRuns[g_run].w, kRuns[g_run].h, g_secs);
  // The result is ignored. The page answers later through the "done" command.
  webkit_web_view_evaluate_javascript(g_shell->web_view(), js, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

double pct(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  // Sorts a copy and takes index min(n-1, floor(p*n)). With 10 values, p=0.5 gives index 5 and
  // p=0.95 gives index 9. Empty input gives -1.
  return v[std::min(v.size() - 1, std::size_t(p * v.size()))];
}

// Median time of copying `bytes` between two warm buffers.
double memcpy_ms(std::size_t bytes) {
  std::vector<std::uint8_t> a(bytes, 1), b(bytes, 2);
  std::vector<double> t;
  for (int i = 0; i < 31; ++i) {
    const auto s = std::chrono::steady_clock::now();
    std::memcpy(b.data(), a.data(), bytes);
    // The empty asm with a memory clobber keeps the compiler from dropping the copy as unused.
    asm volatile("" : : "r"(b.data()) : "memory");
    t.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - s).count());
  }
  return pct(t, 0.5);
}

double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// The variants in turn, round after round, each timed once per round.
int handoff_bench() {
  auto ch = FrameChannel::create(1);
  if (!ch) return 1;
  auto channel = ch.value();
  for (const Run r : kRuns) {
    // RGBA at 4 bytes a pixel: 1920x1080 is 8294400 bytes.
    const std::size_t w = r.w, h = r.h, bytes = w * h * 4;
    // I420: each chroma plane is a quarter of the luma plane.
    std::vector<std::uint8_t> y(w * h), u(w * h / 4), v(w * h / 4);
    for (std::size_t i = 0; i < y.size(); ++i) y[i] = std::uint8_t(i * 7);
    for (std::size_t i = 0; i < u.size(); ++i) u[i] = std::uint8_t(i * 3), v[i] = std::uint8_t(i * 5);
    client::I420View pic{y.data(),           u.data(),          v.data(), std::ptrdiff_t(w), std::ptrdiff_t(w / 2),
                         std::uint32_t(r.w), std::uint32_t(r.h)};
    std::vector<std::uint8_t> own(bytes), a(bytes, 1), b(bytes, 2);
    std::vector<double> t_convert, t_old, t_new, t_memcpy;
    for (int round = 0; round < 40; ++round) {
      auto t = std::chrono::steady_clock::now();
      client::i420_to_rgba(pic, own.data());
      t_convert.push_back(ms_since(t));
      t = std::chrono::steady_clock::now();
      {
        std::vector<std::uint8_t> msg(8 + bytes);  // zeroed
        client::i420_to_rgba(pic, msg.data() + 8);
        (void)channel->send(std::move(msg));
      }
      t_old.push_back(ms_since(t));
      t = std::chrono::steady_clock::now();
      (void)channel->send_frame(r.w, r.h, [&](std::span<std::uint8_t> px) { client::i420_to_rgba(pic, px.data()); });
      t_new.push_back(ms_since(t));
      t = std::chrono::steady_clock::now();
      std::memcpy(b.data(), a.data(), bytes);
      asm volatile("" : : "r"(b.data()) : "memory");
      t_memcpy.push_back(ms_since(t));
    }
    // Each variant gets one sample per round; medians over 40 rounds are compared.
    const double conv = pct(t_convert, 0.5), old_ms = pct(t_old, 0.5), new_ms = pct(t_new, 0.5),
                 copy = pct(t_memcpy, 0.5);
    std::printf(
        "hand-off %dx%d (medians of 40 rounds): convert into own buffer %.2f ms; old (zeroed buffer + "
        "convert + copy into slot) %.2f ms = %.2fx convert; new (convert into slot) %.2f ms = %.2fx convert; "
        "memcpy of the frame %.2f ms\n",
        r.w, r.h, conv, old_ms, old_ms / conv, new_ms, new_ms / conv, copy);
  }
  return 0;
}

// "start" spawns a detached sender and answers the page only when sending ends. "done" takes the
// page's timings, prints one line, then starts the next size or quits. Other names return false.
bool handle(std::shared_ptr<client::AppHandle> app, const std::string& name, json::Value args, Respond respond) {
  if (name == "start") {
    auto ch = std::dynamic_pointer_cast<FrameChannel>(app->resolve_channel(*args.find("channel")));
    const int w = int(args.find("w")->as_u64()), h = int(args.find("h")->as_u64());
    std::thread([ch, w, h, respond] {
      // The source picture, converted as the decode path would write it.
      std::vector<std::uint8_t> picture(std::size_t(w) * h * 4);
      for (std::size_t i = 0; i < picture.size(); i += 4) {
        picture[i] = std::uint8_t(i >> 5), picture[i + 1] = std::uint8_t(i >> 13), picture[i + 2] = 0x80,
        picture[i + 3] = 255;
      }
      // One second of warm-up, then the measured span, at 60 frames a second.
      const auto period = std::chrono::microseconds(16667);
      auto next = std::chrono::steady_clock::now();
      const auto warm_end = next + std::chrono::seconds(1);
      const auto end = warm_end + std::chrono::milliseconds(int(g_secs * 1000));
      // seq starts at 1. Frames follow a fixed 16667 µs grid, and sleep_until on the running
      // deadline keeps one late frame from shifting later ones.
      for (std::uint32_t seq = 1; std::chrono::steady_clock::now() < end; ++seq) {
        std::this_thread::sleep_until(next);
        next += period;
        // In stress mode a frame can be larger than the picture. The remaining bytes are then
        // zeroed.
        const Run size = g_stress ? kStressSizes[seq % std::size(kStressSizes)] : Run{w, h};
        const std::size_t bytes = std::size_t(size.w) * size.h * 4;
        const bool measured = std::chrono::steady_clock::now() >= warm_end;
        const double t = wall_ms();
        auto sent = ch->send_frame(size.w, size.h, [&](std::span<std::uint8_t> px) {
          std::memcpy(px.data(), picture.data(), std::min(bytes, picture.size()));
          if (bytes > picture.size()) std::memset(px.data() + picture.size(), 0, bytes - picture.size());
          // The first 4 bytes carry seq, so the page can report which frame it drew. std::min
          // guards frames smaller than 4 bytes.
          std::memcpy(px.data(), &seq, std::min<std::size_t>(4, bytes));
        });
        // A failed send ends the sender early. It still responds below.
        if (!sent.ok()) break;
        std::lock_guard lock(g_mu);
        // Warm-up frames are sent but not counted. g_t0 is the first measured send and g_t1 the
        // latest.
        if (!measured) continue;
        if (g_t0 == 0) g_t0 = t;
        g_t1 = t;
        ++g_offered;
        // Only frames that carried their seq can be matched with the page's reports.
        if (bytes >= 4) g_sent[seq] = t;
      }
      std::lock_guard lock(g_mu);
      g_replaced = ch->replaced();
      respond(true, "null");
    }).detach();
    return true;
  }
  if (name == "done") {
    std::vector<double> arrive, drawn_lat;
    {
      std::lock_guard lock(g_mu);
      // Each drawn entry is [seq, handler entered, drawn] in wall milliseconds. Unknown seqs, such
      // as warm-up frames, are skipped.
      for (const auto& e : args.find("drawn")->as_array()) {
        auto it = g_sent.find(std::uint32_t(e.as_array()[0].as_u64()));
        if (it == g_sent.end()) continue;
        arrive.push_back(e.as_array()[1].as_double() - it->second);
        drawn_lat.push_back(e.as_array()[2].as_double() - it->second);
      }
      const Run r = kRuns[g_run];
      // The measured span in seconds. Frames drawn per second is the count of matched draws
      // divided by it.
      const double span = (g_t1 - g_t0) / 1000.0;
      // The anchor copies the same 8 header bytes plus the pixels that one message carries.
      const double anchor = memcpy_ms(8 + std::size_t(r.w) * r.h * 4);
      const double fresh = args.find("freshMs")->as_double();
      std::printf(
          "%s%dx%d: %.1f fps drawn over %.1f s (%llu offered, %llu replaced while waiting); "
          "send->handler p50 %.2f ms p95 %.2f ms, send->drawn p50 %.2f ms p95 %.2f ms, putImageData %.2f ms; "
          "memcpy of the frame %.2f ms (send->handler p50 = %.1fx memcpy); "
          "new buffer + copy in the page %.2f ms (%.1fx memcpy)\n",
          g_stress ? "stress, sizes changing, " : "", r.w, r.h, span > 0 ? drawn_lat.size() / span : 0.0, span,
          (unsigned long long)g_offered, (unsigned long long)g_replaced, pct(arrive, 0.5), pct(arrive, 0.95),
          pct(drawn_lat, 0.5), pct(drawn_lat, 0.95), args.find("putMs")->as_double(), anchor, pct(arrive, 0.5) / anchor,
          fresh, fresh / anchor);
      std::fflush(stdout);
      g_sent.clear();
      g_replaced = g_offered = 0;
      g_t0 = g_t1 = 0;
    }
    respond(true, "null");
    // Stress mode measures only the first size. Otherwise the next size runs, or the shell quits
    // after the last.
    if (!g_stress && ++g_run < std::size(kRuns)) start_run();
    else g_shell->quit();
    return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--stress") g_stress = true;
    else if (a == "--no-compositing") g_no_compositing = true;
    else if (a == "--no-canvas-acceleration") g_no_canvas_acceleration = true;
    else if (a == "--handoff") return handoff_bench();
    else g_secs = std::max(1.0, std::atof(argv[i]));
  }
  ShellBuilder b;
  b.invoke_handler(handle);
  b.on_ready([](client::AppHandle&) { start_run(); });
  b.options({.ephemeral_profile = true, .web_extension_dir = {}});
  auto ctx = try_build_application_context(PageAssets(norbe_bench_page_assets));
  if (!ctx) return 1;
  auto s = b.build(std::move(ctx.value()));
  if (!s) {
    std::fprintf(stderr, "%s\n", s.error().chain().c_str());
    return 1;
  }
  g_shell = std::move(s.value());
  WebKitSettings* settings = webkit_web_view_get_settings(g_shell->web_view());
  if (g_no_compositing)
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  if (g_no_canvas_acceleration) webkit_settings_set_enable_2d_canvas_acceleration(settings, FALSE);
  // If the web process dies, the run ends with exit status 1. This is the failure --stress
  // reports.
  g_signal_connect(g_shell->web_view(), "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason r, gpointer) {
                     std::fprintf(stderr, "the web process ended (reason %d)\n", int(r));
                     g_exit = 1;
                     g_shell->quit();
                   }),
                   nullptr);
  // Watchdog: twice the seconds plus 30, so 42 s with the default 6. It is only a guard against a
  // run that never finishes.
  g_timeout_add_seconds(
      guint(g_secs * 2 + 30),
      [](gpointer) -> gboolean {
        std::fprintf(stderr, "benchmark timed out\n");
        g_exit = 1;
        g_shell->quit();
        return G_SOURCE_REMOVE;
      },
      nullptr);
  g_shell->run();
  std::fflush(stdout);
  // Flushes stdout first, since std::_Exit does not, then exits with g_exit.
  std::_Exit(g_exit);
}
