#include "daemon/report/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "daemon/version.h"
#include "platform/process.h"
#include "tests/report/fake_collector.h"
#include "tests/support/temp_dir.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing_support::FakeCollector;
using testing_support::ParseEnvelope;
using namespace std::chrono_literals;

std::unique_ptr<report::Client> NewClient(const std::string& dsn,
                                          void (*adjust)(report::Options&) = nullptr) {
  report::Options options;
  options.dsn = dsn;
  options.release = std::string(tolvane::Version);
  if (adjust != nullptr) adjust(options);
  auto client = report::Client::Create(options);
  EXPECT_TRUE(client.has_value()) << client.error().Message();
  return client ? std::move(*client) : nullptr;
}

TEST(ReportClientTest, DeliversAnErrorWithReleaseKeyAndStack) {
  FakeCollector collector;
  auto client = NewClient(collector.Dsn());
  tolvane::Error error = tolvane::Error::Wrap("failed to step", tolvane::Error("disk full"));
  std::string id = client->CaptureError(error);
  ASSERT_FALSE(id.empty());
  EXPECT_TRUE(client->Flush(5s));

  auto received = collector.WaitFor(1, 5s);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].path, "/api/15/envelope/");
  EXPECT_EQ(received[0].content_type, "application/x-sentry-envelope");
  EXPECT_THAT(received[0].auth, HasSubstr("sentry_version=7"));
  EXPECT_THAT(received[0].auth, HasSubstr(std::string("sentry_key=") + FakeCollector::kKey));

  auto e = ParseEnvelope(received[0].body).event;
  EXPECT_EQ(e["event_id"], id);
  EXPECT_EQ(e["release"], "5.0.39");
  EXPECT_EQ(e["level"], "error");
  EXPECT_EQ(e["platform"], "native");
  const auto& value = e["exception"]["values"][0];
  EXPECT_EQ(value["value"], "failed to step: disk full");
  const auto& frames = value["stacktrace"]["frames"];
  ASSERT_FALSE(frames.empty());
  // The innermost frame is the caller's, not the reporting machinery's.
  std::string innermost = frames.back().value("function", "");
  EXPECT_THAT(innermost, ::testing::Not(StartsWith("report::")));
}

TEST(ReportClientTest, MessageCarriesItsLevelAndTheThreadsStack) {
  FakeCollector collector;
  auto client = NewClient(collector.Dsn());
  client->CaptureMessage("Web UI unavailable", report::Level::kWarning);
  ASSERT_TRUE(client->Flush(5s));
  auto received = collector.WaitFor(1, 5s);
  ASSERT_EQ(received.size(), 1u);
  auto e = ParseEnvelope(received[0].body).event;
  EXPECT_EQ(e["message"]["formatted"], "Web UI unavailable");
  EXPECT_EQ(e["level"], "warning");
  EXPECT_FALSE(e["threads"]["values"][0]["stacktrace"]["frames"].empty());
}

TEST(ReportClientTest, ErrorCodeNamesTheType) {
  FakeCollector collector;
  auto client = NewClient(collector.Dsn(), [](report::Options& o) { o.attach_stacktrace = false; });
  client->CaptureError(tolvane::Error("fork/exec x: No such file or directory").WithCode(2));
  ASSERT_TRUE(client->Flush(5s));
  auto received = collector.WaitFor(1, 5s);
  ASSERT_EQ(received.size(), 1u);
  auto value = ParseEnvelope(received[0].body).event["exception"]["values"][0];
  EXPECT_EQ(value["type"], "Error (code 2)");
  EXPECT_FALSE(value.contains("stacktrace"));
}

TEST(ReportClientTest, HungCollectorNeitherBlocksCapturesNorOutlastsItsTimeouts) {
  FakeCollector collector;
  collector.StallFor(10s);
  auto client = NewClient(collector.Dsn(), [](report::Options& o) {
    o.queue_capacity = 2;
    o.request_timeout = 400ms;
  });

  auto start = std::chrono::steady_clock::now();
  int accepted = 0;
  for (int i = 0; i < 6; ++i) accepted += client->CaptureMessage("m").empty() ? 0 : 1;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms) << "capturing waited";
  // At most the two queued and the one being delivered.
  EXPECT_GE(accepted, 2);
  EXPECT_LE(accepted, 3);

  EXPECT_FALSE(client->Flush(100ms));
  // Each delivery gives up after the request time-out.
  EXPECT_TRUE(client->Flush(3s));
}

TEST(ReportClientTest, GoingAwayCutsADeliveryShort) {
  FakeCollector collector;
  collector.StallFor(10s);
  auto client = NewClient(collector.Dsn());
  client->CaptureMessage("m");
  collector.WaitFor(1, 5s);
  auto start = std::chrono::steady_clock::now();
  client.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(ReportClientTest, RateLimitedCollectorIsLeftAlone) {
  FakeCollector collector;
  collector.AnswerWith(429, "120");
  auto client = NewClient(collector.Dsn());
  EXPECT_FALSE(client->CaptureMessage("first").empty());
  ASSERT_TRUE(client->Flush(5s));
  EXPECT_TRUE(client->CaptureMessage("second").empty());
  ASSERT_TRUE(client->Flush(5s));
  EXPECT_EQ(collector.All().size(), 1u);
}

TEST(ReportClientTest, RateLimitPauseIsTheCollectorsUpToAnHour) {
  const std::pair<long, long> cases[] = {
      {-1, 60}, {0, 0}, {120, 120}, {3600, 3600}, {3601, 3600}, {999999999999L, 3600},
  };
  for (const auto& [retry_after, pause] : cases) {
    EXPECT_EQ(report::RateLimitPause(retry_after).count(), pause) << "Retry-After " << retry_after;
  }
}

TEST(ReportClientTest, ProcessWideClientIsOffUntilInitialisedWithAValidDsn) {
  ASSERT_TRUE(report::Init({}).has_value());
  EXPECT_EQ(report::Global(), nullptr);
  EXPECT_EQ(report::CaptureMessage("dropped"), "");
  EXPECT_TRUE(report::Flush(10ms));

  report::Options remote_plain;
  remote_plain.dsn = "http://0123456789abcdef0123456789abcdef@errors.example.com/15";
  auto refused = report::Init(remote_plain);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "invalid DSN: scheme must be https");
  EXPECT_EQ(report::Global(), nullptr);

  FakeCollector collector;
  report::Options options;
  options.dsn = collector.Dsn();
  options.release = "5.0.39";
  ASSERT_TRUE(report::Init(options).has_value());
  EXPECT_FALSE(report::CaptureError(tolvane::Error("x")).empty());
  EXPECT_TRUE(report::Flush(5s));
  EXPECT_EQ(collector.WaitFor(1, 5s).size(), 1u);
  ASSERT_TRUE(report::Init({}).has_value());
}

// A collector whose certificate no authority vouches for must not receive
// reports.
TEST(ReportClientTest, VerifiesTheCollectorsCertificate) {
  testing_support::TempDir dir;
  platform::StartOptions openssl;
  openssl.program = "openssl";
  openssl.args = {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                  "-nodes", "-keyout", dir.File("key.pem"), "-out", dir.File("cert.pem"),
                  "-days", "1", "-subj", "/CN=127.0.0.1", "-addext",
                  "subjectAltName=IP:127.0.0.1"};
  auto made = platform::StartProcess(openssl);
  if (!made) GTEST_SKIP() << "no openssl program: " << made.error().Message();
  int status = 0;
  ::waitpid(made->pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  httplib::SSLServer server(dir.File("cert.pem").c_str(), dir.File("key.pem").c_str());
  ASSERT_TRUE(server.is_valid());
  std::atomic<int> requests{0};
  server.Post(".*", [&](const httplib::Request&, httplib::Response& out) {
    ++requests;
    out.status = 200;
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });

  auto client = NewClient("https://" + std::string(FakeCollector::kKey) + "@127.0.0.1:" +
                          std::to_string(port) + "/15");
  EXPECT_FALSE(client->CaptureMessage("secret crash details").empty());
  EXPECT_TRUE(client->Flush(5s));
  EXPECT_EQ(requests.load(), 0);

  while (!server.is_running()) std::this_thread::sleep_for(1ms);
  server.stop();
  serving.join();
}

}  // namespace
