// authenticate over a fake send and a real inbox queue.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <mutex>
#include <thread>

#include "client/core/auth.hpp"
#include "transport/messages/datachannel.hpp"

using namespace norbe;
using namespace norbe::client;
using namespace std::chrono_literals;

namespace {

// The text's characters become the bytes of one auth message, as if it came from the channel.
transport::AuthBytes bytes(std::string_view s) { return {s.begin(), s.end()}; }

struct Env {
  // Sets or unsets a variable for the test's life.
  Env(const char* name, const char* value) : name_(name) {
    // The earlier value is saved first, so the destructor can restore it, or unset the variable
    // when there was none.
    if (const char* old = getenv(name)) old_ = old;
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~Env() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }
  const char* name_;
  std::optional<std::string> old_;
};

struct Fixture {
  // Replies are pushed through first and authenticate reads them from second; being unbounded,
  // sends never wait.
  std::pair<rt::Sender<transport::AuthBytes>, rt::Receiver<transport::AuthBytes>> q =
      rt::unbounded<transport::AuthBytes>();
  std::mutex mu;
  std::vector<std::string> sent;
  std::optional<std::string> send_error;
  transport::CertFingerprint fp;

  Fixture() {
    // Fingerprint bytes 0 to 31, a known value for comparing against the hello.
    for (int i = 0; i < 32; ++i) fp.bytes[i] = static_cast<uint8_t>(i);
  }
  AuthSend sender() {
    // The fake send records each text under mu, or fails with send_error when it is set, recording
    // nothing.
    return [this](std::string_view text) -> Result<void> {
      std::lock_guard lock(mu);
      if (send_error) return Error(*send_error);
      sent.emplace_back(text);
      return {};
    };
  }
  // Blocks the test thread until authenticate finishes.
  Result<AuthGrant> run(std::optional<std::string> password, rt::Clock::duration timeout = AUTH_REPLY_TIMEOUT) {
    return rt::block_on(authenticate(sender(), q.second, fp, password, timeout));
  }
};

}  // namespace

TEST(DeviceName, ComputerNameThenHostnameThenDefault) {
  struct Case {
    const char* computername;
    const char* hostname;
    std::string want;
  };
  // The order is COMPUTERNAME, then HOSTNAME, then "norbe-client". An empty COMPUTERNAME is still
  // used, while values that are not valid text count as unset.
  const Case cases[] = {
      {"DESK-1", "linuxbox", "DESK-1"},
      {"", "linuxbox", ""},  // empty is used as it is
      {nullptr, "linuxbox", "linuxbox"},
      {nullptr, nullptr, "norbe-client"},
      {"bad\xFF", "linuxbox", "linuxbox"},  // not text: as if unset
      {nullptr, "bad\xED\xA0\x80", "norbe-client"},
  };
  for (const auto& c : cases) {
    // Both variables are set for each case and restored when the iteration ends.
    Env a("COMPUTERNAME", c.computername), b("HOSTNAME", c.hostname);
    EXPECT_EQ(device_name(), c.want);
  }
}

TEST(Authenticate, SendsOneHelloWithThePasswordAsGiven) {
  Env a("COMPUTERNAME", "DESK-1");
  // A password with a quote to escape, an empty one and none at all must each reach the hello
  // unchanged.
  for (std::optional<std::string> password :
       {std::optional<std::string>("s3cr\"et"), std::optional<std::string>(""), std::optional<std::string>()}) {
    Fixture f;
    // The top-level unattended is true while permissions.unattended is false; the two are checked
    // separately below.
    f.q.first.send(bytes(
        R"({"type":"accepted","unattended":true,"permissions":{"view":true,"control":true,"clipboard":false,"files":false,"audio":false,"unattended":false}})"));
    auto r = f.run(password);
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_TRUE(r->unattended);
    EXPECT_FALSE(r->permissions.unattended);
    EXPECT_TRUE(r->permissions.control);
    ASSERT_EQ(f.sent.size(), 1u);
    auto hello = transport::AuthMessage::deserialize(f.sent[0]);
    ASSERT_TRUE(hello) << f.sent[0];
    const auto* h = hello->get_if<transport::AuthMessage::ClientHello>();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->client_cert_fingerprint, f.fp);
    EXPECT_EQ(h->client_device_name, "DESK-1");
    EXPECT_EQ(h->password_hash, password);
    if (!password) {
      // An absent password is written as an explicit null instead of being left out.
      EXPECT_NE(f.sent[0].find("\"password_hash\":null"), std::string::npos);
    }
  }
}

TEST(Authenticate, EveryFailureHasItsText) {
  struct Case {
    std::optional<std::string> reply;  // nullopt: the inbox ends
    std::string error;                 // chain
  };
  const Case cases[] = {
      {std::nullopt, "auth channel closed before reply"},
      {"this is not json", "decode auth reply: expected ident at line 1 column 2"},
      {R"({"type":"rejected","reason":"bad_password"})", "auth rejected: BadPassword"},
      {R"({"type":"rejected","reason":"revoked"})", "auth rejected: Revoked"},
      {R"({"type":"password_required"})", "unexpected auth reply: PasswordRequired"},
      {R"({"type":"rejected"})", "decode auth reply: missing field `reason`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    Fixture f;
    if (c.reply) f.q.first.send(bytes(*c.reply));
    else f.q.first.reset();
    auto r = f.run("pw");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), c.error);
  }
}

TEST(Authenticate, AClientHelloReplyNeverShowsItsPassword) {
  Fixture f;
  // A reply echoing the password must yield an error naming its kind, with the password in neither
  // the chain nor the debug text.
  f.q.first.send(bytes(
      R"({"type":"client_hello","client_cert_fingerprint":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=","client_device_name":"x","password_hash":"hunter2"})"));
  auto r = f.run("hunter2");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain().rfind("unexpected auth reply: ClientHello", 0), 0u) << r.error().chain();
  EXPECT_EQ(r.error().debug().find("hunter2"), std::string::npos) << r.error().debug();
}

TEST(Authenticate, SendFailureIsTheStacksErrorAsItStands) {
  Fixture f;
  // The send error comes back with no context added.
  f.send_error = "DataChannel is not opened";
  auto r = f.run("pw");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), "DataChannel is not opened");
}

TEST(Authenticate, TimeoutCountsFromTheSendAndAWaitingReplyStillWins) {
  {
    Fixture f;
    auto start = rt::Clock::now();
    auto r = f.run("pw", 300ms);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), "auth reply timed out");
    // With no reply, the run lasts at least the whole 300 ms timeout.
    EXPECT_GE(rt::Clock::now() - start, 300ms);
  }
  {
    // A reply that comes shortly before the deadline is taken.
    Fixture f;
    std::thread late([&] {
      std::this_thread::sleep_for(200ms);
      // Sent at about 200 ms of a 600 ms timeout, well inside the deadline.
      f.q.first.send(bytes(R"({"type":"rejected","reason":"user_declined"})"));
    });
    auto r = f.run("pw", 600ms);
    late.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), "auth rejected: UserDeclined");
  }
  {
    // A reply already waiting is taken even with no time left.
    Fixture f;
    f.q.first.send(
        bytes(R"({"type":"accepted","unattended":false,"permissions":[true,false,false,false,false,false]})"));
    // The reply is queued before a zero timeout. The permissions come as an array whose first
    // element is read as view.
    auto r = f.run("pw", 0ms);
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_TRUE(r->permissions.view);
  }
  {
    // Only the first message is read; a binary reply reads like text.
    Fixture f;
    f.q.first.send(bytes(R"({"type":"password_required"})"));
    f.q.first.send(
        bytes(R"({"type":"accepted","unattended":false,"permissions":[true,false,false,false,false,false]})"));
    auto r = f.run("pw");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), "unexpected auth reply: PasswordRequired");
    // try_recv shows that authenticate consumed only the first queued reply.
    EXPECT_TRUE(f.q.second.try_recv().has_value()) << "the second message stays unread";
  }
}
