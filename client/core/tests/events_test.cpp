#include <gtest/gtest.h>

#include "client/core/events.hpp"
#include "client/core/testing/headless_app.hpp"
#include "base/log/log.hpp"

using namespace norbe;
using namespace norbe::client;
using norbe::client::testing::EmittedEvent;
using norbe::client::testing::HeadlessApp;

namespace {

// A sorted object, so to_json lists the keys alphabetically whatever order they are set in, as the
// expected strings show.
json::Value permissions(bool clipboard) {
  json::Value p = json::Value::sorted_object();
  p.set("view", true);
  p.set("control", true);
  p.set("clipboard", clipboard);
  p.set("files", false);
  p.set("audio", false);
  p.set("unattended", false);
  return p;
}

}  // namespace

TEST(Status, JsonFormsAreExact) {
  struct Case {
    Status status;
    std::string json;
  };
  const Case cases[] = {
      {Status::idle(), R"({"kind":"idle"})"},
      {Status::connecting(), R"({"kind":"connecting"})"},
      {Status::connected(permissions(true), false),
       R"({"kind":"connected","permissions":{"audio":false,"clipboard":true,"control":true,"files":false,"unattended":false,"view":true},"unattended":false})"},
      {Status::connected(permissions(false), true),
       R"({"kind":"connected","permissions":{"audio":false,"clipboard":false,"control":true,"files":false,"unattended":false,"view":true},"unattended":true})"},
      {Status::error("lookup host: host 123456789 not online"),
       R"({"kind":"error","message":"lookup host: host 123456789 not online"})"},
      {Status::error("a\"b\\c\nd\x01 \xE2\x86\x90"),
       "{\"kind\":\"error\",\"message\":\"a\\\"b\\\\c\\nd\\u0001 \xE2\x86\x90\"}"},
      {Status::closed(), R"({"kind":"closed"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.status.to_json(), c.json);
}

TEST(Events, StatusAndLogReachTheShellInOrder) {
  auto app = HeadlessApp::create();
  log::Capture cap;
  emit_status(*app, Status::connecting());
  emit_log(*app, "chat \xE2\x86\x90 host: hi");
  // An empty line is still emitted, as the JSON string "", and still logged.
  emit_log(*app, "");
  // emit_initial_status sends the idle status.
  emit_initial_status(*app);
  EXPECT_EQ(app->events(), (std::vector<EmittedEvent>{
                               {"norbe://status", R"({"kind":"connecting"})"},
                               {"norbe://log", "\"chat \xE2\x86\x90 host: hi\""},
                               {"norbe://log", "\"\""},
                               {"norbe://status", R"({"kind":"idle"})"},
                           }));
  auto evs = cap.events("norbe_client");
  // Status emissions log nothing, so only the two log lines appear, at INFO and with no fields.
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0].level, log::Level::Info);
  EXPECT_EQ(evs[0].message, "chat \xE2\x86\x90 host: hi");
  EXPECT_TRUE(evs[0].fields.empty());
  EXPECT_EQ(evs[1].message, "");
}

TEST(Events, LogLineIsLoggedBeforeItIsEmitted) {
  // The INFO event must already exist when the shell sees the line.
  class Probe : public AppHandle {
   public:
    log::Capture* cap;
    size_t seen_at_emit = 0;
    // Records how many norbe_client events exist at the moment emit runs; a count of 1 means
    // emit_log logged before emitting.
    Result<void> emit(std::string_view, std::string) override {
      seen_at_emit = cap->events("norbe_client").size();
      return {};
    }
    // Any call to state from emit_log would abort the test.
    SessionState& state() override { std::abort(); }
    std::shared_ptr<VideoChannel> resolve_channel(const json::Value&) override { return nullptr; }
    std::shared_ptr<SystemClipboard> system_clipboard() override { return nullptr; }
  } probe;
  log::Capture cap;
  probe.cap = &cap;
  emit_log(probe, "line");
  EXPECT_EQ(probe.seen_at_emit, 1u);
}

TEST(Events, EmissionFailuresAreWarnedAndDropped) {
  auto app = HeadlessApp::create();
  // From here on every emit fails with this error text.
  app->fail_emits("webview gone");
  log::Capture cap;
  emit_status(*app, Status::closed());
  emit_log(*app, "x");
  emit_initial_status(*app);  // silent
  // emit_status_event reports failure by returning false and logs nothing itself, as the total of
  // three events shows.
  EXPECT_FALSE(emit_status_event(*app, Status::idle()));
  auto evs = cap.events("norbe_client");
  ASSERT_EQ(evs.size(), 3u);
  EXPECT_EQ(evs[0].level, log::Level::Warn);
  EXPECT_EQ(evs[0].message, "emit status failed");
  ASSERT_NE(evs[0].field("error"), nullptr);
  EXPECT_EQ(*evs[0].field("error"), "webview gone");
  // The INFO line is written even though its emit then fails.
  EXPECT_EQ(evs[1].level, log::Level::Info);
  EXPECT_EQ(evs[1].message, "x");
  EXPECT_EQ(evs[2].level, log::Level::Warn);
  EXPECT_EQ(evs[2].message, "emit log failed");
  EXPECT_EQ(*evs[2].field("error"), "webview gone");
  // Failed emits are not recorded as events.
  EXPECT_TRUE(app->events().empty());
}
