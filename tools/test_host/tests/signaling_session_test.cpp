// The peer session end to end: viewer and test host meet through the test
// signaling server, on loopback only.
#include <gtest/gtest.h>

#include "tools/signaling_server/test_signaling_server.hpp"
#include "tools/test_host/test_host.hpp"
#include "transport/peer/signaling_session.hpp"
#include "transport/peer/tests/fixture.hpp"

namespace norbe::transport {
namespace {

using namespace std::chrono_literals;
// The host registers under this id in SetUp, and connect() looks up the same id. The two must
// match, or the lookup finds no session.
constexpr std::uint32_t kHostId = 123456789;

class SignaledSession : public testing::NoCriticals {
 protected:
  void SetUp() override {
    NoCriticals::SetUp();
    // start() returns only after the server confirmed the registration or 10 s passed. Once this
    // assert passes, every test's lookup runs against an already registered host.
    ASSERT_TRUE(host_.start({server_.url(), kHostId}).ok());
  }
  void TearDown() override {
    host_.stop();
    NoCriticals::TearDown();
  }
  // Connects, looks the host up, fetches the ICE servers and subscribes.
  struct Viewer {
    std::optional<SignalingClient> client;
    std::optional<SessionSubscription> sub;
    std::vector<IceServer> ice;
  };
  // Each step returns early on failure and leaves sub empty. Callers therefore treat
  // v.sub.has_value() as proof that connect, lookup and subscribe all succeeded. The ICE fetch is
  // given 200 ms.
  Viewer connect() {
    return rt::block_on([&]() -> rt::Task<Viewer> {
      Viewer v;
      auto c = co_await SignalingClient::connect(server_.url());
      if (!c.ok()) co_return v;
      v.client.emplace(std::move(c).value());
      auto found = co_await v.client->lookup(HostId{kHostId});
      if (!found.ok()) co_return v;
      v.ice = co_await v.client->fetch_ice_servers(200ms);
      v.sub.emplace(v.client->subscribe(found->session));
      co_return v;
    }());
  }
  // Blocks until the handshake over v's subscription ends, using the fetched ICE servers. It
  // dereferences v.sub, so callers assert it is set first.
  Result<PeerSession> establish(Viewer& v) { return rt::block_on(establish_peer_session(v.ice, *v.sub)); }
  // Sends `hello` on "auth" and returns the host's reply, or "<timeout>".
  static std::string auth_reply(PeerSession& s, const std::string& hello) {
    if (!s.channels.auth->send_text(hello).ok()) return "<not sent>";
    return rt::block_on([&]() -> rt::Task<std::string> {
      // select_biased waits on either the auth inbox or a 5 s deadline. Only index 0 with a filled
      // optional yields the reply bytes as a string. A closed inbox and an expired deadline both
      // come back as "<timeout>".
      auto r = co_await rt::select_biased(rt::on_recv(s.auth_inbox), rt::on_deadline(rt::Clock::now() + 5s));
      co_return r.index() == 0 && std::get<0>(r) ? std::string((*std::get<0>(r)).begin(), (*std::get<0>(r)).end())
                                                 : "<timeout>";
    }());
  }
  norbe::testing::TestSignalingServer server_;
  test_host::TestHost host_;
};

TEST_F(SignaledSession, EstablishesAndCarriesVideoAndMessages) {
  Viewer v = connect();
  ASSERT_TRUE(v.sub.has_value());
  EXPECT_FALSE(v.ice.empty());  // the built-in STUN entry, unreachable here
  auto result = establish(v);
  ASSERT_TRUE(result.ok()) << result.error().chain();
  PeerSession& s = result.value();
  EXPECT_EQ(s.session, v.sub->session().value);
  for (auto* ch :
       {&s.channels.auth, &s.channels.ctrl, &s.channels.clip, &s.channels.files, &s.channels.chat, &s.channels.meta})
    EXPECT_TRUE((*ch)->is_open()) << (*ch)->label();

  // The viewer's frames: lookup, turn_creds, one offer, then only ice.
  std::vector<std::string> texts = server_.texts(1);
  std::vector<std::string> after_offer;
  bool seen_offer = false;
  // Frames before the offer go unchecked. After it, every frame must be Ice. A second Offer trips
  // EXPECT_FALSE(seen_offer).
  for (auto& t : texts) {
    auto m = ClientMessage::deserialize(t);
    ASSERT_TRUE(m.ok()) << t;
    if (auto* o = m->get_if<ClientMessage::Offer>()) {
      EXPECT_FALSE(seen_offer);
      seen_offer = true;
      EXPECT_EQ(o->session.value, s.session);
      EXPECT_EQ(o->sdp, host_.offer_sdp());
    } else if (seen_offer) {
      EXPECT_TRUE(m->get_if<ClientMessage::Ice>()) << t;
    }
  }
  EXPECT_TRUE(seen_offer);

  // Authentication as the host scripts it, then chat, clip and ctrl.
  ASSERT_TRUE(host_.wait_channels_open(6, 5s));
  // The hello carries no password, and the default AuthScript accepts it. The rfind(...) == 0
  // checks below compare only the reply's prefix.
  const std::string reply = auth_reply(s, R"({"type":"client_hello"})");
  EXPECT_EQ(reply.rfind(R"({"type":"accepted","unattended":false,"permissions":{"view":true)", 0), 0u) << reply;
  ASSERT_TRUE(s.channels.ctrl->send_text(R"({"type":"mouse","x":1,"y":2,"buttons":0,"down":false})").ok());
  EXPECT_TRUE(host_.wait_received("ctrl", 1, 5s));

  // Takes the first track from the tracks channel and reads 10 RTP packets from it. A null track
  // or any failed read gives false.
  auto track = rt::block_on([&]() -> rt::Task<bool> {
    auto t = co_await s.tracks->recv();
    if (!t) co_return false;
    for (int i = 0; i < 10; ++i)
      if (!(co_await (*t)->read_rtp()).ok()) co_return false;
    co_return true;
  }());
  EXPECT_TRUE(track);
}

// A host with a password accepts only a hello that carries that password.
TEST_F(SignaledSession, HostPasswordRejectsAnyOtherHello) {
  test_host::AuthScript auth;
  auth.password = "demo-secret";
  host_.set_auth_script(auth);
  const struct {
    const char* hello;
    bool accepted;
  } cases[] = {
      {R"({"type":"client_hello"})", false},
      {R"({"type":"client_hello","password_hash":null})", false},
      {R"({"type":"client_hello","password_hash":"demo-secre"})", false},
      {R"({"type":"client_hello","password_hash":"demo-secret"})", true},
  };
  std::size_t opened = 0;  // the host counts its channels over all sessions
  for (const auto& c : cases) {
    Viewer v = connect();
    ASSERT_TRUE(v.sub.has_value());
    auto s = establish(v);
    ASSERT_TRUE(s.ok()) << s.error().chain();
    // The expected total grows by six channels per case (6, 12, 18, 24), because each new session
    // adds its six channels to the host's count.
    ASSERT_TRUE(host_.wait_channels_open(opened += 6, 5s));
    const std::string reply = auth_reply(s.value(), c.hello);
    // The cases cover a missing hash, a null hash, a one-character-short prefix and the exact
    // password. Only the last may start with accepted; the others must start with the bad_password
    // rejection.
    EXPECT_EQ(reply.rfind(c.accepted ? R"({"type":"accepted")" : R"({"type":"rejected","reason":"bad_password"})", 0),
              0u)
        << c.hello << " -> " << reply;
  }
}

TEST_F(SignaledSession, ConnectionLostMidHandshake) {
  test_host::HandshakeScript hs;
  // With answer off, the host never answers, so establish() stays in the handshake until signaling
  // goes away.
  hs.answer = false;
  host_.set_handshake_script(hs);
  Viewer v = connect();
  ASSERT_TRUE(v.sub.has_value());
  // The drop waits until the host has recorded the offer, so it lands after the offer went out and
  // before any answer. If no offer comes within 10 s, nothing is dropped.
  std::thread dropper([&] {
    if (host_.wait_offer(10s)) server_.drop(1);
  });
  auto r = establish(v);
  // The thread is joined before the result is checked, so it cannot outlive the fixture's server
  // and host.
  dropper.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().chain(), "signaling closed mid-handshake");
}

}  // namespace
}  // namespace norbe::transport
