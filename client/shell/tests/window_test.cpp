// The shell in a real window under Xvfb, with the shell's own test page:
// window settings, page loading, commands, events, binary frames, and
// refusal of anything that does not come from the embedded page.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <chrono>
#include <thread>

#include "client/shell/bridge/frame_channel.hpp"
#include "client/shell/bridge/shell.hpp"

// The shell's own test page, which runs the named scenarios and reports back through the "report"
// command.
extern const norbe::shell::AssetTable norbe_test_page_assets;

using namespace norbe;
using namespace norbe::shell;
using json::Value;

namespace {

// Drives one shell per test: it builds and runs the shell, answers the page's commands in handle,
// and keeps what the page reports for the test to check.
struct Harness {
  std::unique_ptr<Shell> shell;
  // Set by the "report" command; stays empty if the page never reports.
  std::optional<Value> report;
  // Atomic so the test can read the count however the shell's threads call the handler.
  std::atomic<int> echo_calls{0};
  std::string scenario;
  // Raw JSON text spliced unparsed into the "scenario" reply, so it must be valid JSON.
  std::string scenario_args = "{}";
  bool timed_out = false;
  int ready_runs = 0;
  bool want_scenario = false;
  // Keeps a frame channel from the page alive so the test can send frames on it directly.
  std::shared_ptr<FrameChannel> held;
  bool died = false;

  // Returns true when it knows the command and has answered or will answer through respond; false
  // leaves the command to the shell, whose "not found" error the error test checks. "return
  // respond(...), true" uses the comma operator to answer and return true in one statement.
  bool handle(std::shared_ptr<client::AppHandle> app, const std::string& name, Value args, Respond respond) {
    if (name == "echo") {
      ++echo_calls;
      const Value* t = args.find("text");
      // This missing-key error and the type error below produce the exact texts that
      // ErrorsReachThePageAsText expects.
      if (!t) return respond(false, missing_argument("echo", "text")), true;
      if (!t->is_string()) return respond(false, argument_type_error("echo", "text", *t, "a string")), true;
      // Answer from another thread, as the runtime does.
      std::thread([respond, args] { respond(true, json::write(args)); }).detach();
      return true;
    }
    if (name == "fail") return respond(false, "deliberate failure: ü"), true;
    if (name == "scenario") {
      // The page asks once its script has run.
      if (!want_scenario) return respond(true, "null"), true;
      return respond(true, "{\"name\":" + json::quote(scenario) + ",\"args\":" + scenario_args + "}"), true;
    }
    if (name == "report") {
      const Value* d = args.find("data");
      // A report without "data" is stored as a null Value, so report is still set and run_scenario
      // returns null.
      report = d ? *d : Value();
      // Quitting first makes run() return once the loop ends; the reply is still sent, though the
      // page may no longer be waiting on it.
      shell->quit();
      respond(true, "null");
      return true;
    }
    if (name == "burst") {
      // Two worker threads emit n events each at the same time under the names "burst-a" and
      // "burst-b". The command is answered only after both finish, and "burst-done" comes after
      // that.
      const int n = static_cast<int>(args.find("n")->as_u64());
      std::thread([app, n, respond] {
        auto worker = [&](const char* ev) {
          for (int i = 0; i < n; ++i) ASSERT_TRUE(app->emit(ev, "{\"i\":" + std::to_string(i) + "}").ok());
        };
        std::thread a(worker, "burst-a"), b(worker, "burst-b");
        a.join();
        b.join();
        respond(true, "null");
        (void)app->emit("burst-done", "null");
      }).detach();
      return true;
    }
    if (name == "hold") {
      // Any channel that is not a FrameChannel casts to null and is refused with the JSON string
      // "not a channel".
      held = std::dynamic_pointer_cast<FrameChannel>(app->resolve_channel(*args.find("channel")));
      return respond(held != nullptr, held ? "null" : "\"not a channel\""), true;
    }
    if (name == "frames") {
      auto ch = app->resolve_channel(*args.find("channel"));
      if (!ch) return respond(false, argument_error("frames", "channel", "not a channel")), true;
      const auto n = args.find("n")->as_u64();
      std::vector<std::pair<std::uint64_t, std::uint64_t>> sizes;
      // Each size is a [width, height] pair; frame seq takes pair seq % count, so the sizes cycle.
      for (const Value& s : args.find("sizes")->as_array())
        sizes.emplace_back(s.as_array()[0].as_u64(), s.as_array()[1].as_u64());
      // Paced: each message waits until the page has taken the one before.
      const bool paced = args.find("paced")->as_bool();
      std::thread([ch, n, sizes, paced, respond] {
        auto fc = std::dynamic_pointer_cast<FrameChannel>(ch);
        for (std::uint32_t seq = 0; seq < n; ++seq) {
          const auto [w, h] = sizes[seq % sizes.size()];
          // When paced, the sender waits while the previous message has not been taken, at most
          // 5000 times 1 ms, and then sends anyway.
          for (int i = 0; paced && i < 5000 && fc->waiting(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          // Bytes 0 to 2 hold seq in little-endian order and byte 3 is 255. Every later byte i
          // holds (seq + i) mod 256, so the page can check each byte. For seq 300 the first bytes
          // are 44, 1, 0, 255. A 1x1 frame has only these four bytes, so the loop does nothing.
          auto fill = [&, w = w](std::span<std::uint8_t> px) {
            for (std::size_t i = 4; i < w * h * 4; ++i) px[i] = std::uint8_t(seq + i);
            px[0] = seq & 255, px[1] = (seq >> 8) & 255, px[2] = (seq >> 16) & 255, px[3] = 255;
          };
          // Both ways of sending must give the page the same bytes.
          Result<void> sent = seq % 2 ? ch->send_frame(std::uint32_t(w), std::uint32_t(h), fill) : [&] {
            std::vector<std::uint8_t> msg(8 + w * h * 4);
            std::uint32_t ww = w, hh = h;
            std::memcpy(msg.data(), &ww, 4);
            std::memcpy(msg.data() + 4, &hh, 4);
            fill(std::span<std::uint8_t>(msg).subspan(8));
            return ch->send(std::move(msg));
          }();
          // The first failed send ends the thread with a failed reply, so later frames are never
          // sent.
          if (!sent.ok()) return respond(false, "send failed");
        }
        // The reply reports the channel's own counts of messages sent and replaced, which the
        // tests check against what the page received.
        respond(true, "{\"n\":" + std::to_string(fc->sent()) + ",\"replaced\":" + std::to_string(fc->replaced()) + "}");
      }).detach();
      return true;
    }
    return false;
  }

  // Must run before run(). want_scenario is set before build, so the page's first "scenario"
  // request already sees the right choice.
  void start(bool run_scenario = true) {
    ShellBuilder b;
    ASSERT_TRUE(b.plugin(dialog_plugin()).ok());
    b.invoke_handler([this](auto app, std::string name, Value args, Respond respond) {
      return handle(std::move(app), name, std::move(args), std::move(respond));
    });
    // Counts on_ready calls; PageIsReloadedWhenItsProcessDies expects 1 after a reload, so a
    // reload does not run it again.
    b.on_ready([this](client::AppHandle&) { ++ready_runs; });
    want_scenario = run_scenario;
    b.options({.ephemeral_profile = true, .web_extension_dir = {}});
    auto ctx = try_build_application_context(PageAssets(norbe_test_page_assets));
    ASSERT_TRUE(ctx.ok());
    auto s = b.build(std::move(ctx.value()));
    ASSERT_TRUE(s.ok()) << s.error().chain();
    shell = std::move(s.value());
  }

  // The test page without a scenario, once its script has run; null if it never did.
  WebKitWebView* open_idle_page();

  // A one-shot timer quits the loop and marks the run as timed out. It is removed only if it did
  // not fire, since a fired source is already gone.
  void run(int seconds = 120) {
    guint t = g_timeout_add_seconds(
        seconds,
        [](gpointer d) -> gboolean {
          auto* h = static_cast<Harness*>(d);
          h->timed_out = true;
          h->shell->quit();
          return G_SOURCE_REMOVE;
        },
        this);
    shell->run();
    if (!timed_out) g_source_remove(t);
  }

  // Runs one scenario to completion and returns the page's report, or a null Value if the page
  // never sent one.
  Value run_scenario(std::string name, std::string args = "{}") {
    scenario = std::move(name);
    scenario_args = std::move(args);
    start();
    run();
    EXPECT_FALSE(timed_out) << "scenario " << scenario << " did not report";
    return report.value_or(Value());
  }
};

// Handles all pending GTK events, then sleeps 10 ms, for at most max_ms / 10 rounds (3000 for the
// default). It gives no result, so callers check the condition again afterwards.
void pump_until(const std::function<bool()>& done, int max_ms = 30000) {
  for (int i = 0; i < max_ms / 10 && !done(); ++i) {
    while (gtk_events_pending()) gtk_main_iteration();
    g_usleep(10000);
  }
}

// Evaluates expr in the page and waits up to 30 s for the result as a string. An exception or a
// timeout leaves the string empty.
std::string page_text(WebKitWebView* view, const char* expr) {
  std::string out;
  bool done = false;
  struct Ctx {
    std::string* out;
    bool* done;
  } c{&out, &done};
  webkit_web_view_evaluate_javascript(
      view, expr, -1, nullptr, nullptr, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer d) {
        auto* ctx = static_cast<Ctx*>(d);
        JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, nullptr);
        if (v) {
          char* s = jsc_value_to_string(v);
          *ctx->out = s ? s : "";
          g_free(s);
          g_object_unref(v);
        }
        *ctx->done = true;
      },
      &c);
  pump_until([&] { return done; }, 30000);
  return out;
}

// The test page has loaded and run its script.
bool page_ready(WebKitWebView* v) {
  // The test page writes "ready" into #out once its script has run.
  return !webkit_web_view_is_loading(v) && page_text(v, "document.getElementById('out').textContent") == "ready";
}

WebKitWebView* Harness::open_idle_page() {
  start(false);
  WebKitWebView* v = shell->web_view();
  pump_until([&] { return page_ready(v); });
  return page_ready(v) ? v : nullptr;
}

// A missing key yields a static null Value, so chained lookups such as at(at(r, "sent"),
// "replaced") stay valid when a level is absent.
const Value& at(const Value& v, std::string_view k) {
  static const Value null;
  const Value* p = v.find(k);
  return p ? *p : null;
}
// Each error entry is expected to look like {type: "string", err: ...}; anything else comes back
// as its JSON in angle brackets so the failure shows what arrived.
std::string err_of(const Value& v, std::string_view k) {
  const Value& r = at(v, k);
  EXPECT_EQ(at(r, "type").as_string(), "string") << k << ": " << json::write(r);
  return at(r, "err").is_string() ? at(r, "err").as_string() : "<" + json::write(r) + ">";
}

}  // namespace

TEST(ShellWindow, OpensFromTheWindowRecord) {
  Harness h;
  h.start(false);
  GtkWindow* w = h.shell->window();
  ASSERT_NE(w, nullptr);
  EXPECT_STREQ(gtk_window_get_title(w), "Norbe");
  // Let it map and settle.
  for (int i = 0; i < 100; ++i) {
    while (gtk_events_pending()) gtk_main_iteration();
    g_usleep(10000);
  }
  int width = 0, height = 0;
  gtk_window_get_size(w, &width, &height);
  EXPECT_EQ(width, 1280);
  EXPECT_EQ(height, 800);
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(w)));
  EXPECT_TRUE(gtk_window_get_resizable(w));
  // No GPU render node here (Xvfb): the page is painted without compositing layers.
  bool gpu = false;
  // Looks for a readable and writable render node from renderD128 to renderD191; the policy is
  // checked only when none is found.
  for (int n = 128; n < 192; ++n) gpu |= access(("/dev/dri/renderD" + std::to_string(n)).c_str(), R_OK | W_OK) == 0;
  if (!gpu) {
    EXPECT_EQ(webkit_settings_get_hardware_acceleration_policy(webkit_web_view_get_settings(h.shell->web_view())),
              WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  EXPECT_TRUE(gtk_window_get_decorated(w));
  EXPECT_FALSE(gtk_window_is_maximized(w));
  ASSERT_NE(gtk_window_get_icon(w), nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(gtk_window_get_icon(w)), 32);
  // The window icon is the packaged 32x32 picture, pixel for pixel.
  GdkPixbuf* png = gdk_pixbuf_new_from_file(NORBE_ICON_PNG, nullptr);
  ASSERT_NE(png, nullptr);
  ASSERT_EQ(gdk_pixbuf_get_width(png), 32);
  ASSERT_TRUE(gdk_pixbuf_get_has_alpha(png));
  const IconImage icon = default_window_icon();
  const guchar* px = gdk_pixbuf_read_pixels(png);
  const int stride = gdk_pixbuf_get_rowstride(png);
  // Pixbuf rows may be padded up to the rowstride, while the icon's RGBA is packed at 32 × 4 = 128
  // bytes per row, so rows are compared one by one.
  for (int y = 0; y < 32; ++y)
    ASSERT_EQ(std::memcmp(px + y * stride, icon.rgba.data() + y * 128, 128), 0) << "row " << y;
  g_object_unref(png);
  // No smaller than the minimum.
  gtk_window_resize(w, 300, 200);
  for (int i = 0; i < 50; ++i) {
    while (gtk_events_pending()) gtk_main_iteration();
    g_usleep(10000);
  }
  gtk_window_get_size(w, &width, &height);
  EXPECT_GE(width, 800);
  EXPECT_GE(height, 500);
}

TEST(ShellWindow, ServesTheEmbeddedPage) {
  Harness h;
  Value r = h.run_scenario("load");
  EXPECT_EQ(at(r, "title").as_string(), "shell test page");
  EXPECT_EQ(at(r, "css").as_string(), "rgb(32, 32, 32)");
  EXPECT_EQ(at(r, "indexStart").as_string(), "<!doctype html>");
  EXPECT_EQ(at(r, "missing").as_string(), "refused");
  EXPECT_EQ(at(r, "upper").as_string(), "refused");
  EXPECT_TRUE(at(r, "frozen").as_bool());
  // The page is served from the app scheme at localhost, which embedded_page and the origin checks
  // rely on.
  EXPECT_EQ(at(r, "href").as_string(), "app://localhost/index.html");
}

TEST(ShellWindow, CommandsRoundTrip) {
  Harness h;
  Value r = h.run_scenario("roundtrip");
  EXPECT_TRUE(at(r, "same").as_bool()) << json::write(r);
  const Value& nested = at(at(r, "nested"), "ok");
  EXPECT_EQ(at(nested, "text").as_string(), "");
  EXPECT_EQ(json::write(at(nested, "extra")), "[1,{\"a\":null}]");
}

TEST(ShellWindow, ErrorsReachThePageAsText) {
  Harness h;
  Value r = h.run_scenario("errors");
  EXPECT_EQ(err_of(r, "missing"), "invalid args `text` for command `echo`: command echo missing required key text");
  EXPECT_EQ(err_of(r, "wrongType"),
            "invalid args `text` for command `echo`: invalid type: integer `5`, expected a string");
  EXPECT_EQ(err_of(r, "notFound"), "command no_such_command not found");
  EXPECT_EQ(err_of(r, "wrongCase"), "command Echo not found");
  EXPECT_EQ(err_of(r, "failing"), "deliberate failure: ü");
  EXPECT_EQ(err_of(r, "refused"), "plugin:window|set_title not allowed on window \"main\", webview \"main\"");
  EXPECT_EQ(err_of(r, "confirm"), "plugin:dialog|confirm not allowed on window \"main\", webview \"main\"");
  EXPECT_EQ(err_of(r, "unimplemented"), "plugin command plugin:window|title is not available in this shell");
  EXPECT_EQ(
      err_of(r, "badListen"),
      "invalid args `handler` for command `plugin:event|listen`: command plugin:event|listen missing required key handler");
}

TEST(ShellWindow, EventsFromWorkerThreadsArriveCompleteAndInOrder) {
  Harness h;
  Value r = h.run_scenario("events");
  // The counts come from the page's scenario, which sends its own burst sizes.
  EXPECT_EQ(at(r, "a").as_u64(), 3000u);
  EXPECT_EQ(at(r, "b").as_u64(), 3010u);
  EXPECT_TRUE(at(r, "aInOrder").as_bool());
  EXPECT_TRUE(at(r, "bInOrder").as_bool());
  EXPECT_TRUE(at(r, "shapeOk").as_bool());
  // Unlistened: the second burst did not reach the first handler.
  EXPECT_EQ(at(r, "afterUnlisten").as_u64(), 3000u);
}

TEST(ShellWindow, BinaryChannelDeliversFramesInOrderAndIntact) {
  Harness h;
  // Paced sending with one size: the page takes every frame, so none is replaced.
  Value r = h.run_scenario("frames", "{\"n\":90,\"sizes\":[[480,270]],\"paced\":true,\"draw\":true}");
  EXPECT_EQ(at(r, "received").as_u64(), 90u) << json::write(r);
  EXPECT_EQ(at(at(r, "sent"), "replaced").as_u64(), 0u) << json::write(r);
  EXPECT_TRUE(at(r, "inOrder").as_bool());
  EXPECT_TRUE(at(r, "intact").as_bool());
}

// A page slower than the sender: every message is either drawn or replaced by
// a newer one while it waited, and the newest is the last drawn. Sizes change
// from message to message, as after a host's resolution change.
TEST(ShellWindow, SlowPageGetsTheNewestFrameAndAtMostOneWaits) {
  Harness h;
  Value r = h.run_scenario("frames",
                           "{\"n\":240,\"sizes\":[[1280,720],[640,360],[1920,1080],[1,1],[1366,768]],"
                           "\"paced\":false,\"draw\":true,\"slowMs\":12}");
  const std::uint64_t received = at(r, "received").as_u64(), replaced = at(at(r, "sent"), "replaced").as_u64();
  // Each of the 240 messages is either received or replaced, never lost, and the last one sent
  // (seq 239) is the last received.
  EXPECT_EQ(received + replaced, 240u) << json::write(r);
  EXPECT_EQ(at(r, "last").as_u64(), 239u) << json::write(r);
  EXPECT_TRUE(at(r, "inOrder").as_bool());
  EXPECT_TRUE(at(r, "intact").as_bool());
}

// Frames as fast as the sender can make them, the size changing every frame,
// drawn by the page, in a web process whose heap is checked and whose freed
// and fresh memory is filled with a pattern: the process must survive (use of
// freed memory in its drawing path shows up here within seconds instead of
// after minutes of a session).
TEST(ShellWindow, WebProcessSurvivesAFloodOfChangingSizes) {
  // Inherited by the web process when it starts; glibc's checking allocator.
  const char* checked = "/usr/lib/x86_64-linux-gnu/libc_malloc_debug.so.0";
  // Set before start so the web process inherits them: glibc's checking allocator when that
  // library exists, otherwise a malloc without per-thread caches; in both cases a fill pattern for
  // freed and fresh memory.
  if (access(checked, R_OK) == 0) {
    setenv("LD_PRELOAD", checked, 1);
    setenv("MALLOC_CHECK_", "3", 1);
  } else {
    setenv("GLIBC_TUNABLES", "glibc.malloc.tcache_count=0", 1);
  }
  setenv("MALLOC_PERTURB_", "165", 1);
  Harness h;
  // Set by hand instead of through run_scenario, so the termination handler can be connected
  // between start and run.
  h.scenario = "frames";
  h.scenario_args =
      "{\"n\":600,\"sizes\":[[1920,1080],[1280,720],[1366,768],[640,360],[2,2],[1280,720]],"
      "\"paced\":false,\"draw\":true,\"fit\":true}";
  h.start();
  g_signal_connect(h.shell->web_view(), "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer d) {
                     auto* harness = static_cast<Harness*>(d);
                     harness->died = true;
                     harness->shell->quit();
                   }),
                   &h);
  h.run();
  // Removed so later tests start their web processes with the normal allocator.
  for (const char* v : {"LD_PRELOAD", "MALLOC_CHECK_", "GLIBC_TUNABLES", "MALLOC_PERTURB_"}) unsetenv(v);
  EXPECT_FALSE(h.died) << "the web process ended";
  ASSERT_TRUE(h.report) << "no report";
  const Value& r = *h.report;
  EXPECT_EQ(at(r, "received").as_u64() + at(at(r, "sent"), "replaced").as_u64(), 600u) << json::write(r);
  EXPECT_EQ(at(r, "last").as_u64(), 599u) << json::write(r);
  EXPECT_TRUE(at(r, "intact").as_bool());
}

TEST(ShellWindow, NavigationAwayAndNewWindowsAreRefused) {
  Harness h;
  Value r = h.run_scenario("navigate");
  EXPECT_EQ(at(r, "href").as_string(), "app://localhost/index.html");
  EXPECT_FALSE(at(r, "opened").as_bool());
}

TEST(ShellWindow, ForeignPageCannotInvoke) {
  Harness h;
  h.start(false);
  // Wait for the embedded page, then replace it with a document of another origin.
  bool loaded = false;
  // Waits up to about 30 s for the embedded page to finish loading at its own address.
  for (int i = 0; i < 3000 && !loaded; ++i) {
    while (gtk_events_pending()) gtk_main_iteration();
    loaded = !webkit_web_view_is_loading(h.shell->web_view()) &&
             g_strcmp0(webkit_web_view_get_uri(h.shell->web_view()), "app://localhost/index.html") == 0;
    g_usleep(10000);
  }
  ASSERT_TRUE(loaded);
  // Loaded with no base URI, so the new document is not of the app origin. Its script records
  // whether the shell's object exists and posts a command straight to the message handler.
  webkit_web_view_load_html(
      h.shell->web_view(),
      "<script>window.result='pending';"
      "window.hasShell=typeof window.__NORBE__;"
      "window.webkit.messageHandlers.norbe.postMessage(JSON.stringify({cmd:'echo',args:{text:'x'}}))"
      ".then(r=>{window.result=JSON.stringify(r)},e=>{window.result='rejected '+e});</script>",
      nullptr);
  std::string result;
  for (int i = 0; i < 3000 && (result.empty() || result == "pending"); ++i) {
    while (gtk_events_pending()) gtk_main_iteration();
    g_usleep(10000);
    // Polls every 20th round, about every 200 ms.
    if (i % 20 != 19) continue;
    webkit_web_view_evaluate_javascript(
        h.shell->web_view(), "String(window.result) + '|' + String(window.hasShell)", -1, nullptr, nullptr, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer d) {
          JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, nullptr);
          if (!v) return;
          char* s = jsc_value_to_string(v);
          std::string text = s;
          g_free(s);
          g_object_unref(v);
          auto bar = text.find('|');
          // The result is taken only once the shell's object is absent, which shows the foreign
          // document has replaced the embedded one.
          if (text.substr(bar + 1) == "undefined") *static_cast<std::string*>(d) = text.substr(0, bar);
        },
        &result);
  }
  EXPECT_EQ(result, "{\"err\":\"commands are accepted only from the application's own page\"}");
  // A handler count of zero shows the command was refused before it reached the harness.
  EXPECT_EQ(h.echo_calls.load(), 0);
}

TEST(ShellWindow, MessageDialogIsNativeAndAnswers) {
  Harness h;
  h.scenario = "dialog";
  h.start();
  // Answer each message dialog that opens, checking the first one's text.
  std::string first_text;
  int answered = 0;
  std::pair<std::string*, int*> state(&first_text, &answered);
  // Every 50 ms, answers each visible message dialog with OK and records the text and title of the
  // first one. The source keeps itself, so it is removed after run.
  guint t = g_timeout_add(
      50,
      [](gpointer d) -> gboolean {
        auto* st = static_cast<std::pair<std::string*, int*>*>(d);
        GList* tops = gtk_window_list_toplevels();
        for (GList* l = tops; l; l = l->next) {
          if (!GTK_IS_MESSAGE_DIALOG(l->data) || !gtk_widget_get_visible(GTK_WIDGET(l->data))) continue;
          if (st->first->empty()) {
            gchar* text = nullptr;
            g_object_get(l->data, "text", &text, nullptr);
            *st->first = std::string(text ? text : "") + "|" + gtk_window_get_title(GTK_WINDOW(l->data));
            g_free(text);
          }
          gtk_dialog_response(GTK_DIALOG(l->data), GTK_RESPONSE_OK);
          ++*st->second;
        }
        g_list_free(tops);
        return G_SOURCE_CONTINUE;
      },
      &state);
  h.run();
  g_source_remove(t);
  ASSERT_FALSE(h.timed_out);
  const Value& r = *h.report;
  EXPECT_TRUE(at(r, "replaced").as_bool());
  EXPECT_TRUE(at(at(r, "answer"), "ok").as_bool()) << json::write(r);
  EXPECT_EQ(first_text, "hello ü|Norbe test");
  EXPECT_GE(answered, 1);
}

TEST(ShellWindow, PageIsReloadedWhenItsProcessDies) {
  Harness h;
  WebKitWebView* v = h.open_idle_page();
  ASSERT_TRUE(v);
  auto loaded = [&] { return page_ready(v); };
  // A marker in the old document: after the process is terminated and the page reloads, its
  // absence shows a fresh document, and __NORBE__ must be installed again.
  ASSERT_EQ(page_text(v, "window.marker = 'old'; window.marker"), "old");
  webkit_web_view_terminate_web_process(v);
  pump_until([&] { return loaded() && page_text(v, "String(window.marker)") == "undefined"; }, 60000);
  EXPECT_EQ(page_text(v, "String(window.marker)"), "undefined");
  EXPECT_EQ(page_text(v, "typeof window.__NORBE__.invoke"), "function");
  EXPECT_EQ(h.ready_runs, 1);
}

// The page's web process is killed while frames flow: the channel it took
// reports closed, so the sender can end its session, and the reloaded page
// gets nothing of it.
TEST(ShellWindow, ChannelOfAKilledPageReportsClosed) {
  Harness h;
  WebKitWebView* v = h.open_idle_page();
  ASSERT_TRUE(v);
  auto loaded = [&] { return page_ready(v); };
  // The page creates a channel, counts its messages, and passes it to the "hold" command, which
  // stores it in h.held.
  page_text(v,
            "window.got = 0; window.ch = new window.__NORBE__.Channel(); ch.onmessage = () => { got++; };"
            "window.__NORBE__.invoke('hold', { channel: ch }); 'ok'");
  pump_until([&] { return h.held != nullptr; });
  ASSERT_TRUE(h.held);
  auto send_one = [&] {
    return h.held->send_frame(64, 48, [](std::span<std::uint8_t> px) { std::memset(px.data(), 0x7f, px.size()); });
  };
  // Sends frames until the page has counted at least one, so the channel is known to be live
  // before the kill.
  pump_until([&] {
    EXPECT_TRUE(send_one().ok());
    return page_text(v, "String(window.got)") != "0";
  });
  ASSERT_NE(page_text(v, "String(window.got)"), "0");

  pid_t web = 0;
  // Finds the web process as a child of this process whose comm contains "WebKitWebProces". The
  // kernel cuts comm to 15 characters, and the name is read with its parentheses.
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(e.path() / "stat");
    std::string pid, comm, state;
    pid_t ppid = 0;
    if (stat >> pid >> comm >> state >> ppid && ppid == getpid() && comm.find("WebKitWebProces") != std::string::npos)
      web = std::stoi(pid);
  }
  ASSERT_GT(web, 0);
  ASSERT_EQ(kill(web, SIGKILL), 0);
  // After the kill, sends until one fails; from then on the channel reports closed and every send
  // fails.
  pump_until([&] { return !send_one().ok(); });
  EXPECT_TRUE(h.held->closed());
  EXPECT_FALSE(send_one().ok());
  // The reloaded page must not carry the old document's channel.
  pump_until([&] { return loaded() && page_text(v, "typeof window.ch") == "undefined"; }, 60000);
  EXPECT_EQ(page_text(v, "typeof window.ch"), "undefined");
}

TEST(ShellWindow, EmitAfterTheWindowClosedFailsAndBadPayloadsAreRefused) {
  Harness h;
  h.start(false);
  auto app = h.shell->handle();
  // A payload that is not valid JSON is refused, while a valid one succeeds while the window
  // exists.
  EXPECT_FALSE(app->emit("x", "{not json").ok());
  EXPECT_TRUE(app->emit("x", "{\"a\":1}").ok());
  gtk_widget_destroy(GTK_WIDGET(h.shell->window()));
  auto r = app->emit("x", "null");
  ASSERT_FALSE(r.ok());
  // Once the window is destroyed, every emit through the handle fails with this message.
  EXPECT_EQ(r.error().message(), "the window is closed");
}
