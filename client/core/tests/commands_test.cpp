// The commands without a session: routing, argument errors and the slots.
#include <gtest/gtest.h>

#include "client/core/commands.hpp"
#include "client/core/testing/headless_app.hpp"
#include "base/log/log.hpp"

using namespace norbe;
using namespace norbe::client;
using norbe::client::testing::HeadlessApp;

namespace {

// Builds a json object by calling set once per pair, in list order.
json::Value obj(std::initializer_list<std::pair<const char*, json::Value>> members) {
  json::Value v = json::Value::object();
  for (auto& [k, val] : members) v.set(k, val);
  return v;
}

// A nullopt result means the router did not take the name, so the test stops there; otherwise the
// ok flag and the text (null on success, the error message on failure) must both match.
void expect_reply(const std::optional<CommandReply>& r, bool ok, const std::string& text) {
  ASSERT_TRUE(r.has_value()) << "no answer";
  EXPECT_EQ(r->ok, ok);
  EXPECT_EQ(r->json_or_error, text);
}

}  // namespace

TEST(CommandRouter, TakesExactlyTheFourNames) {
  auto app = HeadlessApp::create();
  // Near misses of real names (other case, a trailing space, empty, a plugin-style name) must give
  // no reply at all rather than an error reply, while the exact lowercase name answers.
  for (const char* name : {"Disconnect", "send_Ctrl", "connect", "register_video_channel ", "", "plugin:event|listen"})
    EXPECT_FALSE(app->invoke(name, json::Value::object()).has_value()) << name;
  expect_reply(app->invoke("disconnect", json::Value::object()), true, "null");
}

TEST(CommandRouter, ArgumentErrorsNameTheCommandAndTheKey) {
  auto app = HeadlessApp::create();
  struct Case {
    const char* name;
    json::Value args;
    std::string error;
  };
  // Each case breaks one key, and the message names that key in backticks, the command, then
  // either the missing-key text or the type found against the type expected. A null password gets
  // past the checks while an absent one is a missing key, so null and absent are distinct.
  const Case cases[] = {
      {"send_ctrl", json::Value::object(),
       "invalid args `json` for command `send_ctrl`: command send_ctrl missing required key json"},
      {"send_ctrl", obj({{"json", 5}}),
       "invalid args `json` for command `send_ctrl`: invalid type: integer `5`, expected a string"},
      {"register_video_channel", json::Value::object(),
       "invalid args `channel` for command `register_video_channel`: command register_video_channel missing "
       "required key channel"},
      {"register_video_channel", obj({{"channel", "x"}}),
       "invalid args `channel` for command `register_video_channel`: invalid type: string \"x\", expected a "
       "channel"},
      {"connect_to_host", obj({{"hostId", "123456789"}, {"password", nullptr}}),
       "invalid args `signaling` for command `connect_to_host`: command connect_to_host missing required key "
       "signaling"},
      {"connect_to_host", obj({{"signaling", "ws://x"}, {"hostId", 123456789}, {"password", nullptr}}),
       "invalid args `hostId` for command `connect_to_host`: invalid type: integer `123456789`, expected a string"},
      {"connect_to_host", obj({{"signaling", "ws://x"}, {"hostId", "123456789"}}),
       "invalid args `password` for command `connect_to_host`: command connect_to_host missing required key "
       "password"},
      {"connect_to_host", obj({{"signaling", "ws://x"}, {"hostId", "123456789"}, {"password", true}}),
       "invalid args `password` for command `connect_to_host`: invalid type: boolean `true`, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // Every case must fail with exactly its text.
    expect_reply(app->invoke(c.name, c.args), false, c.error);
  }
  // No body ran: nothing emitted, no identity made, no task stored.
  EXPECT_TRUE(app->events().empty());
  // An uninitialized identity shows connect_to_host stopped before any client identity was
  // generated.
  EXPECT_FALSE(app->state().identity.initialized());
}

TEST(Commands, DisconnectAndSendCtrlWithoutASessionDoNothing) {
  auto app = HeadlessApp::create();
  log::Capture cap;
  expect_reply(app->invoke("disconnect", json::Value::object()), true, "null");
  // A second disconnect with no session still succeeds, so repeating it is harmless.
  expect_reply(app->invoke("disconnect", json::Value::object()), true, "null");
  // send_ctrl succeeds even with text that is not JSON when there is no session, and nothing is
  // logged.
  expect_reply(app->invoke("send_ctrl", obj({{"json", "not json at all"}})), true, "null");
  EXPECT_TRUE(app->events().empty());
  EXPECT_TRUE(cap.events("norbe_client").empty());
}

TEST(Commands, RegisterVideoChannelReplacesTheSlot) {
  auto app = HeadlessApp::create();
  // add_channel returns both the channel object and the JSON argument that names it for the
  // command.
  auto [first, first_arg] = app->add_channel();
  auto [second, second_arg] = app->add_channel();
  expect_reply(app->invoke("register_video_channel", obj({{"channel", first_arg}})), true, "null");
  expect_reply(app->invoke("register_video_channel", obj({{"channel", second_arg}})), true, "null");
  // Reads the video_channel slot under its async lock by running the coroutine to completion with
  // block_on; getting the second channel back shows a later registration overwrites the slot.
  auto slot = rt::block_on([](SessionState& s) -> rt::Task<std::shared_ptr<VideoChannel>> {
    auto g = co_await s.video_channel.lock();
    co_return *g;
  }(app->state()));
  EXPECT_EQ(slot, second);
  EXPECT_TRUE(app->events().empty());
}

TEST(Commands, InvalidHostIdIsTheAnswerAndNothingIsEmitted) {
  auto app = HeadlessApp::create();
  struct Case {
    const char* id;
    const char* error;
  };
  // The short id fails the digit count; the nine-character id with a letter fails the character
  // check instead. Either error is the command's failure text.
  const Case cases[] = {
      {"12345678", "invalid host id: host ID must be exactly 9 digits"},
      {"12345678a", "invalid host id: host ID must contain only digits and spaces"},
  };
  for (const auto& c : cases)
    expect_reply(app->invoke("connect_to_host",
                             obj({{"signaling", "ws://127.0.0.1:1"}, {"hostId", c.id}, {"password", nullptr}})),
                 false, c.error);
  // A rejected host id sends no status event and creates no identity.
  EXPECT_TRUE(app->events().empty());
  EXPECT_FALSE(app->state().identity.initialized());
}
