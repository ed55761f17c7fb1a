// Frames through the binary channel to putImageData: sustained frames per
// second and native send -> drawn latency, at 1920x1080 and 1280x720.
//   channel_bench [seconds per size]     (needs $DISPLAY)
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "client/shell/bridge/frame_channel.hpp"
#include "client/shell/bridge/shell.hpp"

extern const norbe::shell::AssetTable norbe_bench_page_assets;

using namespace norbe;
using namespace norbe::shell;

namespace {

struct Run {
  int w, h;
};
const Run kRuns[] = {{1920, 1080}, {1280, 720}};

std::unique_ptr<Shell> g_shell;
std::size_t g_run = 0;
double g_secs = 6;
std::mutex g_mu;
std::map<std::uint32_t, double> g_sent;  // seq -> wall ms
std::uint64_t g_dropped = 0, g_offered = 0;
double g_t0 = 0, g_t1 = 0;

double wall_ms() { return g_get_real_time() / 1000.0; }

void start_run() {
  char js[160];
  std::snprintf(js, sizeof js, "runBench({w:%d,h:%d,secs:%g})", kRuns[g_run].w, kRuns[g_run].h, g_secs);
  webkit_web_view_evaluate_javascript(g_shell->web_view(), js, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

double pct(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, std::size_t(p * v.size()))];
}

bool handle(std::shared_ptr<client::AppHandle> app, const std::string& name, json::Value args, Respond respond) {
  if (name == "start") {
    auto ch = std::dynamic_pointer_cast<FrameChannel>(app->resolve_channel(*args.find("channel")));
    const int w = int(args.find("w")->as_u64()), h = int(args.find("h")->as_u64());
    std::thread([ch, w, h, respond] {
      std::vector<std::uint8_t> frame(8 + std::size_t(w) * h * 4);
      std::uint32_t ww = w, hh = h;
      std::memcpy(frame.data(), &ww, 4);
      std::memcpy(frame.data() + 4, &hh, 4);
      for (std::size_t i = 8; i < frame.size(); i += 4) {
        frame[i] = std::uint8_t(i >> 5), frame[i + 1] = std::uint8_t(i >> 13), frame[i + 2] = 0x80, frame[i + 3] = 255;
      }
      // One second of warm-up, then the measured span, at 60 frames a second.
      const auto period = std::chrono::microseconds(16667);
      auto next = std::chrono::steady_clock::now();
      const auto warm_end = next + std::chrono::seconds(1);
      const auto end = warm_end + std::chrono::milliseconds(int(g_secs * 1000));
      for (std::uint32_t seq = 1; std::chrono::steady_clock::now() < end; ++seq) {
        std::this_thread::sleep_until(next);
        next += period;
        const bool measured = std::chrono::steady_clock::now() >= warm_end;
        std::memcpy(frame.data() + 8, &seq, 4);
        const auto before = ch->dropped();
        const double t = wall_ms();
        if (!ch->send(frame).ok()) break;  // the vector is copied into the slot
        std::lock_guard lock(g_mu);
        if (!measured) continue;
        if (g_t0 == 0) g_t0 = t;
        g_t1 = t;
        ++g_offered;
        if (ch->dropped() != before) ++g_dropped;
        else g_sent[seq] = t;
      }
      respond(true, "null");
    }).detach();
    return true;
  }
  if (name == "done") {
    std::vector<double> lat;
    std::size_t drawn = 0;
    {
      std::lock_guard lock(g_mu);
      for (const auto& e : args.find("drawn")->as_array()) {
        auto it = g_sent.find(std::uint32_t(e.as_array()[0].as_u64()));
        if (it == g_sent.end()) continue;
        lat.push_back(e.as_array()[1].as_double() - it->second);
        ++drawn;
      }
      const double span = (g_t1 - g_t0) / 1000.0;
      std::printf("%dx%d: %.1f fps drawn over %.1f s, %llu of %llu frames dropped at send, "
                  "send->drawn p50 %.1f ms p95 %.1f ms max %.1f ms, putImageData %.2f ms\n",
                  kRuns[g_run].w, kRuns[g_run].h, span > 0 ? drawn / span : 0.0, span,
                  (unsigned long long)g_dropped, (unsigned long long)g_offered, pct(lat, 0.5), pct(lat, 0.95),
                  pct(lat, 1.0), args.find("putMs")->as_double());
      std::fflush(stdout);
      g_sent.clear();
      g_dropped = g_offered = 0;
      g_t0 = g_t1 = 0;
    }
    respond(true, "null");
    if (++g_run < std::size(kRuns)) start_run();
    else g_shell->quit();
    return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) g_secs = std::max(1.0, std::atof(argv[1]));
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
  g_timeout_add_seconds(guint(g_secs * 2 + 30), [](gpointer) -> gboolean {
    std::fprintf(stderr, "benchmark timed out\n");
    g_shell->quit();
    return G_SOURCE_REMOVE;
  }, nullptr);
  g_shell->run();
  std::_Exit(0);
}
