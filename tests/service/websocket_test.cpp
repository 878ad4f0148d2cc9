#include "daemon/service/websocket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <thread>

#include "tests/fakes/http/test_authority.h"
#include "tests/fakes/service/fake_websocket_service.h"
#include "tests/support/log_capture.h"

namespace {

using namespace std::chrono_literals;
using fakes::FakeWebsocketService;

constexpr auto kWait = 5s;

const char* const kPausedReply =
    R"({"client":"app","command":"app.stateResponse","payload":{)"
    R"("state":{"type":"PAUSED","mode":"QMX"},"computerName":"",)"
    R"("settings":{"computerName":"rig-1","cpu":null,"gpus":null,"currency":"USD"}}})";

// A state source without any stored reading.
service::StateSource EmptyStore() {
  service::StateSource source;
  source.last_device_readings = [] {
    return tolvane::Result<std::vector<std::shared_ptr<store::DeviceReading>>>();
  };
  return source;
}

// A command message padded to exactly `size` bytes.
std::string CommandOfSize(const std::string& command, size_t size) {
  std::string head = R"({"command":")" + command + R"(","payload":")";
  std::string tail = R"("})";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

std::string Command(const std::string& command) { return R"({"command":")" + command + R"("})"; }

class WebsocketTest : public ::testing::Test {
 protected:
  WebsocketTest() : env_{EmptyStore(), pause_, computer_, service_.Origin(), "", {}} {
    env_.extra_ca_file = fakes::TestAuthority::Shared().ca_file;
    env_.options.reconnect_delay = 10ms;
    env_.options.jitter = [this] {
      ++jitters_;
      return 5ms;
    };
    env_.options.ping_interval = 10s;
    env_.options.pong_timeout = 10s;
    env_.options.handshake_timeout = 2s;
    session_.AuthToken = "tok-1";
    machine_.ServerComputerID = 4711;
    machine_.Name = "rig-1";
    computer_.store(std::make_shared<const store::Computer>(machine_));
  }

  void Start() {
    task_ = std::jthread([this](std::stop_token stop) {
      service::WebsocketServeReconnect(stop, env_, session_, machine_);
    });
  }

  // Sends `message` and then asks for the state, and waits for the reply:
  // the daemon handles messages in order, so `message` was handled by then.
  void SendAndSync(bool text, const std::string& message) {
    size_t replies = service_.Messages().size();
    ASSERT_TRUE(text ? service_.SendText(message) : service_.SendBinary(message));
    ASSERT_TRUE(service_.SendText(Command("browser.streamState")));
    ASSERT_TRUE(service_.WaitForMessages(replies + 1, kWait));
  }

  testing_support::LogCapture log_;
  FakeWebsocketService service_;
  std::atomic<bool> pause_{false};
  std::atomic<std::shared_ptr<const store::Computer>> computer_;
  std::atomic<int> jitters_{0};
  service::WebsocketEnv env_;
  store::Session session_;
  store::Computer machine_;
  // Last, so that the task ends before what it uses goes.
  std::jthread task_;
};

TEST_F(WebsocketTest, OpensTheServicePathWithTheFixedVersionTheTokenAndTheComputer) {
  Start();
  ASSERT_TRUE(service_.WaitForOpenConnections(1, kWait));
  auto handshakes = service_.Handshakes();
  ASSERT_EQ(handshakes.size(), 1u);
  EXPECT_EQ(handshakes[0].target, "/api/v3/ws");
  const std::pair<const char*, const char*> expected[] = {
      {"User-Agent", "TolvaneApp/5.0.0"}, {"X-App-Version", "5.0.0"},
      {"Authorization", "Token tok-1"},   {"Content-Type", "application/json"},
      {"Accept", "application/json"},     {"X-App-Computer-ID", "4711"},
  };
  for (const auto& [name, value] : expected) {
    EXPECT_EQ(handshakes[0].Header(name), value) << name;
  }
  EXPECT_TRUE(log_.WaitFor("Websocket connecting"));
}

TEST_F(WebsocketTest, PauseThenStreamStateAnswersThePausedStateAsText) {
  Start();
  ASSERT_TRUE(service_.WaitForOpenConnections(1, kWait));
  SendAndSync(true, Command("browser.pauseMining"));
  EXPECT_TRUE(pause_.load());
  auto messages = service_.Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(messages[0].text);
  EXPECT_EQ(messages[0].data, kPausedReply);
  EXPECT_TRUE(
      log_.WaitFor("Websocket handling message: MessageText, " + Command("browser.pauseMining")));
  EXPECT_TRUE(log_.WaitFor("Websocket sending"));
}

struct CommandCase {
  const char* name;
  bool text;
  std::string message;
  bool paused_before;
  bool paused_after;
};

TEST_F(WebsocketTest, CommandsAreMatchedExactlyInTextAndBinaryMessages) {
  const CommandCase cases[] = {
      {"pause", true, Command("browser.pauseMining"), false, true},
      {"binary pause", false, Command("browser.pauseMining"), false, true},
      {"start", true, Command("browser.startMining"), true, false},
      {"binary start", false, Command("browser.startMining"), true, false},
      {"with source and payload", true,
       R"({"source":"web","command":"browser.pauseMining","payload":{"a":[1]}})", false, true},
      {"other case", true, Command("Browser.PauseMining"), false, false},
      {"upper case start", true, Command("BROWSER.STARTMINING"), true, true},
      {"trailing blank", true, Command("browser.pauseMining "), false, false},
      {"leading blank", true, Command(" browser.startMining"), true, true},
      {"unknown", true, Command("browser.reboot"), false, false},
      {"not JSON", true, "browser.pauseMining", false, false},
      {"not an object", true, R"(["browser.pauseMining"])", false, false},
      {"command not a text", true, R"({"command":7})", false, false},
  };
  Start();
  ASSERT_TRUE(service_.WaitForOpenConnections(1, kWait));
  for (const CommandCase& c : cases) {
    pause_.store(c.paused_before);
    SendAndSync(c.text, c.message);
    EXPECT_EQ(pause_.load(), c.paused_after) << c.name;
  }
  // Every message, bad ones included, was handled on the one connection.
  EXPECT_EQ(service_.Handshakes().size(), 1u);
  EXPECT_TRUE(
      log_.WaitFor("Websocket handling message: MessageBinary, " + Command("browser.pauseMining")));
}

TEST_F(WebsocketTest, StreamStateInABinaryMessageIsAnsweredWithText) {
  pause_.store(true);
  Start();
  ASSERT_TRUE(service_.WaitForOpenConnections(1, kWait));
  ASSERT_TRUE(service_.SendBinary(Command("browser.streamState")));
  ASSERT_TRUE(service_.WaitForMessages(1, kWait));
  EXPECT_TRUE(service_.Messages()[0].text);
  EXPECT_EQ(service_.Messages()[0].data, kPausedReply);
}

TEST_F(WebsocketTest, AFailedStateReplyIsLoggedAndTheConnectionStays) {
  env_.state.last_device_readings = [] {
    return tolvane::Result<std::vector<std::shared_ptr<store::DeviceReading>>>(
        tolvane::Fail("database is locked"));
  };
  Start();
  ASSERT_TRUE(service_.WaitForOpenConnections(1, kWait));
  ASSERT_TRUE(service_.SendText(Command("browser.streamState")));
  EXPECT_TRUE(log_.WaitFor("Websocket handle error: database is locked"));
  SendAndSync(true, Command("browser.pauseMining"));
  EXPECT_EQ(service_.Messages().size(), 1u);
  EXPECT_EQ(service_.Handshakes().size(), 1u);
}

TEST_F(WebsocketTest, AMessageIsLoggedOnOneLineWithoutItsControlsAndCut) {
  Start();
  ASSERT_TRUE(service_.WaitForOpenConnections(1, kWait));
  const std::string forged = "x\n2001/01/01 00:00:00 Websocket connecting\x1b]0;owned\x07";
  SendAndSync(true, CommandOfSize(forged, 30000));
  const std::string head = R"(Websocket handling message: MessageText, {"command":"x\n)"
                           R"(2001/01/01 00:00:00 Websocket connecting\x1b]0;owned\a",)";
  std::vector<std::string> handled;
  for (const std::string& line : log_.Lines()) {
    if (line.starts_with("Websocket handling message: ")) handled.push_back(line);
  }
  ASSERT_EQ(handled.size(), 2u) << testing::PrintToString(handled);
  EXPECT_TRUE(handled[0].starts_with(head)) << handled[0].substr(0, 200);
  EXPECT_EQ(handled[0].find_first_of("\n\x1b\x07"), std::string::npos);
  EXPECT_LE(handled[0].size(), 4200u);
  EXPECT_TRUE(handled[0].ends_with(" more bytes)")) << handled[0].substr(handled[0].size() - 50);
}

TEST_F(WebsocketTest, AMessageOverTheLimitEndsTheConnectionAndTheNextOneFollows) {
  Start();
  ASSERT_TRUE(service_.WaitForOpenConnections(1, kWait));

  // At the limit: obeyed on the same connection.
  SendAndSync(true, CommandOfSize("browser.pauseMining", 32768));
  EXPECT_TRUE(pause_.load());
  EXPECT_EQ(service_.Handshakes().size(), 1u);
  EXPECT_EQ(jitters_.load(), 0);

  // One byte more: not obeyed; the connection ends and another opens.
  ASSERT_TRUE(service_.SendText(CommandOfSize("browser.startMining", 32769)));
  ASSERT_TRUE(service_.WaitForHandshakes(2, kWait));
  EXPECT_TRUE(pause_.load());
  EXPECT_EQ(jitters_.load(), 1);
  EXPECT_TRUE(log_.WaitFor(
      "WebsocketServe error: failed to read message: message longer than 32768 bytes"));
  ASSERT_TRUE(service_.WaitForOpenConnections(1, kWait));
  SendAndSync(true, Command("browser.startMining"));
  EXPECT_FALSE(pause_.load());
}

TEST_F(WebsocketTest, ReconnectsOnlyAfterTheDelayPlusTheRandomPart) {
  env_.options.reconnect_delay = 150ms;
  env_.options.jitter = [this] {
    ++jitters_;
    return 100ms;
  };
  Start();
  ASSERT_TRUE(service_.WaitForOpenConnections(1, kWait));
  auto dropped = std::chrono::steady_clock::now();
  service_.DropConnections();
  ASSERT_TRUE(service_.WaitForHandshakes(2, kWait));
  EXPECT_GE(std::chrono::steady_clock::now() - dropped, 250ms);
  EXPECT_EQ(jitters_.load(), 1);
}

TEST(ReconnectWaitTest, FiveSecondsPlusAnyMillisecondUpToNearlyTenMore) {
  const service::WebsocketOptions defaults;
  // Ten buckets of one second; with this many draws an even spread leaves
  // none of them empty, and a narrower range (always under 6 s, say) does.
  constexpr int kDraws = 5000;
  std::array<int, 10> buckets{};
  auto shortest = std::chrono::milliseconds::max();
  auto longest = std::chrono::milliseconds::min();
  for (int i = 0; i < kDraws; ++i) {
    std::chrono::milliseconds wait = service::ReconnectWait(defaults);
    ASSERT_GE(wait, 5000ms);
    ASSERT_LE(wait, 14999ms);
    shortest = std::min(shortest, wait);
    longest = std::max(longest, wait);
    ++buckets[static_cast<size_t>((wait - 5000ms) / 1000ms)];
  }
  EXPECT_LT(shortest, 5100ms);
  EXPECT_GT(longest, 14899ms);
  for (size_t i = 0; i < buckets.size(); ++i) {
    EXPECT_GT(buckets[i], 0) << "no wait between " << 5 + i << " and " << 6 + i << " s";
  }
}

TEST_F(WebsocketTest, AnsweredPingsKeepTheConnection) {
  env_.options.ping_interval = 20ms;
  env_.options.pong_timeout = 1s;
  Start();
  ASSERT_TRUE(service_.WaitForPings(3, kWait));
  EXPECT_EQ(service_.Handshakes().size(), 1u);
  EXPECT_EQ(service_.OpenConnections(), 1u);
}

TEST_F(WebsocketTest, AnUnansweredPingClosesWith1011AndTheFailureThenReconnects) {
  env_.options.ping_interval = 30ms;
  env_.options.pong_timeout = 60ms;
  env_.options.handshake_timeout = 300ms;
  service_.StopReading();
  Start();
  ASSERT_TRUE(service_.WaitForHandshakes(2, kWait));
  EXPECT_TRUE(log_.WaitFor("WebsocketServe error: failed to ping: no pong within the time limit"));
  service_.ResumeReading();
  ASSERT_TRUE(service_.WaitForCloses(1, kWait));
  FakeWebsocketService::Close close = service_.Closes()[0];
  EXPECT_EQ(close.code, 1011);
  EXPECT_EQ(close.reason, "failed to ping: no pong within the time limit");
}

TEST_F(WebsocketTest, AStopEndsAnOpenConnectionAndTheTask) {
  Start();
  ASSERT_TRUE(service_.WaitForOpenConnections(1, kWait));
  task_.request_stop();
  task_.join();
  EXPECT_TRUE(service_.WaitForOpenConnections(0, kWait));
  EXPECT_EQ(service_.Handshakes().size(), 1u);
}

TEST_F(WebsocketTest, AStopEndsTheWaitBeforeTheNextConnection) {
  env_.options.reconnect_delay = 1h;
  service_.RejectHandshakes(401);
  Start();
  ASSERT_TRUE(service_.WaitForHandshakes(1, kWait));
  EXPECT_TRUE(log_.WaitFor(
      "WebsocketServe error: failed to open websocket: the service answered the upgrade with 401"));
  task_.request_stop();
  task_.join();
  EXPECT_EQ(service_.Handshakes().size(), 1u);
}

TEST_F(WebsocketTest, OpeningFailsForAnUntrustedPeerOrAPlainNonLoopbackAddress) {
  FakeWebsocketService::Options untrusted;
  untrusted.cert_file = fakes::TestAuthority::Stranger().server_cert_file;
  untrusted.key_file = fakes::TestAuthority::Stranger().server_key_file;
  FakeWebsocketService stranger(untrusted);
  const std::pair<std::string, std::string> cases[] = {
      {stranger.Origin(), "failed to open websocket: TLS handshake: "},
      {"ws://192.0.2.1:9",
       "websocket address ws://192.0.2.1:9 is neither wss nor ws to a loopback host"},
      {"https://localhost:1", "websocket address https://localhost:1 is neither wss nor ws"},
  };
  for (const auto& [url, error] : cases) {
    env_.url = url;
    tolvane::Status served = service::WebsocketServe({}, env_, session_, machine_);
    ASSERT_FALSE(served) << url;
    EXPECT_TRUE(served.error().Message().starts_with(error)) << served.error().Message();
  }
  EXPECT_TRUE(stranger.Handshakes().empty());
}

}  // namespace
