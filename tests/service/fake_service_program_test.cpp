// The fake service as a program of its own, the way the end-to-end test
// and local runs start it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "common/http_client.h"
#include "daemon/service/websocket_connection.h"
#include "platform/process.h"

namespace {

// Reads one line from `fd`.
std::string ReadLine(int fd) {
  // Reads a byte at a time so that nothing after the line feed is taken from the pipe; the next
  // call then starts at the following line. End of file or a read error also ends the line, which
  // may then be partial or empty.
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

TEST(FakeServiceProgramTest, PrintsItsOriginAndServesUntilSignalled) {
  platform::StartOptions options;
  options.program = FAKE_SERVICE_PATH;
  options.output = platform::OutputTarget::Pipe();
  auto started = platform::StartProcess(options);
  ASSERT_TRUE(started) << started.error().Message();
  // Blocks until the program prints its origin, so the request below needs no delay or retry; the
  // port is learned from this line.
  std::string origin = ReadLine(started->output.Get());
  ASSERT_TRUE(origin.starts_with("http://127.0.0.1:")) << origin;

  net::HttpRequest request;
  request.url = origin + "/api/v3/country";
  request.protocols = "http,https";
  auto reply = net::Send(request);
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, R"({"country":"DE"})");

  ::kill(started->pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(started->pid, &status, 0), started->pid);
  // Requires a normal exit with code 0, so the program has to handle SIGTERM itself; being killed
  // by the signal would fail here. Waiting also reaps the child process.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(FakeServiceProgramTest, WithTlsAlsoServesTheWebsocketAndPrintsWhatTheDaemonSends) {
  platform::StartOptions options;
  options.program = FAKE_SERVICE_PATH;
  options.args = {"--tls"};
  options.output = platform::OutputTarget::Pipe();
  auto started = platform::StartProcess(options);
  ASSERT_TRUE(started) << started.error().Message();
  int output = started->output.Get();
  // With --tls three lines come in a fixed order: the https origin, the CA file, and the websocket
  // origin. They must be read in that order.
  ASSERT_TRUE(ReadLine(output).starts_with("https://localhost:"));
  std::string ca_file = ReadLine(output);
  std::string websocket = ReadLine(output);
  ASSERT_TRUE(websocket.starts_with("wss://localhost:")) << websocket;

  service::WebsocketDialOptions dial;
  dial.url = websocket;
  dial.path = "/api/v3/ws";
  // The connection is verified against the CA file that the program just printed.
  dial.extra_ca_file = ca_file;
  auto connection = service::WebsocketConnection::Dial(dial, {});
  ASSERT_TRUE(connection) << connection.error().Message();
  ASSERT_TRUE((*connection)->WriteText(R"({"state":"<reply>"})"));
  // This read waits until the message has arrived and been printed, so it needs no delay after
  // WriteText.
  EXPECT_EQ(ReadLine(output), R"(message {"state":"<reply>"})");

  ::kill(started->pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(started->pid, &status, 0), started->pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
