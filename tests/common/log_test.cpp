// The log's writes to standard error when its reader stops reading: no
// thread waits, the lines are dropped and counted, and the stream that the
// daemon shares with its parent and children keeps its blocking mode.
#include "common/log.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <regex>
#include <string>

namespace {

using namespace std::chrono_literals;

// Standard error of this process replaced by one end of a pipe or socket
// pair whose other end the test reads, or leaves unread.
class StandardErrorInto {
 public:
  explicit StandardErrorInto(bool socket) : socket_(socket) {
    if (socket) {
      ok_ = socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_) == 0;
    } else {
      ok_ = pipe2(fds_, O_CLOEXEC) == 0;
    }
    saved_ = dup(STDERR_FILENO);
    if (ok_) dup2(fds_[1], STDERR_FILENO);
  }
  ~StandardErrorInto() {
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    close(fds_[0]);
    close(fds_[1]);
  }
  bool ok() const { return ok_; }

  // Leaves the stream room for `room` bytes at most (a pipe keeps whole
  // pages: room rounds down to them).
  void Fill(size_t room = 0) {
    if (socket_) {
      // Filled through a description of the test's own.
      const std::string chunk(512, 'x');
      while (send(fds_[1], chunk.data(), chunk.size(), MSG_DONTWAIT) > 0) {
      }
      return;
    }
    const int size = fcntl(fds_[1], F_GETPIPE_SZ);
    const std::string junk(static_cast<size_t>(size) - room, 'x');
    ASSERT_EQ(write(fds_[1], junk.data(), junk.size()), static_cast<ssize_t>(junk.size()));
  }

  // What the stream holds now.
  std::string Drain() {
    std::string got;
    char buffer[4096];
    pollfd ready{.fd = fds_[0], .events = POLLIN, .revents = 0};
    while (poll(&ready, 1, 0) == 1) {
      ssize_t n = read(fds_[0], buffer, sizeof buffer);
      if (n <= 0) break;
      got.append(buffer, static_cast<size_t>(n));
    }
    return got;
  }

 private:
  bool socket_;
  bool ok_ = false;
  int fds_[2] = {-1, -1};
  int saved_ = -1;
};

std::string WithoutStamps(const std::string& text) {
  static const std::regex kStamp(R"((^|\n)\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  return std::regex_replace(text, kStamp, "$1");
}

TEST(LogTest, AStreamThatTakesNothingDropsLinesAndTheNextWrittenLineCountsThem) {
  for (bool socket : {false, true}) {
    SCOPED_TRACE(socket ? "socket" : "pipe");
    tolvane::log::SetSinkForTesting(nullptr);
    StandardErrorInto stream(socket);
    ASSERT_TRUE(stream.ok());
    stream.Fill();
    auto logged = std::async(std::launch::async, [] {
      for (int i = 1; i <= 3; ++i) tolvane::log::Printf("line {}", i);
    });
    if (logged.wait_for(5s) != std::future_status::ready) {
      stream.Drain();
      logged.wait();
      FAIL() << "the log waited for its reader";
    }
    // The description that the daemon shares with its parent and its
    // children is left blocking.
    EXPECT_EQ(fcntl(STDERR_FILENO, F_GETFL) & O_NONBLOCK, 0);
    stream.Drain();
    tolvane::log::Print("after");
    EXPECT_EQ(WithoutStamps(stream.Drain()),
              "3 log lines were dropped: standard error did not take them\nafter\n");
    tolvane::log::Print("then");
    EXPECT_EQ(WithoutStamps(stream.Drain()), "then\n");
  }
}

// A line longer than the room left is written in part: the next line
// that gets through starts on a line of its own.
TEST(LogTest, ALineCutShortIsEndedBeforeTheNextOne) {
  tolvane::log::SetSinkForTesting(nullptr);
  StandardErrorInto stream(false);
  ASSERT_TRUE(stream.ok());
  stream.Fill(4096);
  tolvane::log::Print(std::string(10000, 'y'));
  const std::string cut = stream.Drain();
  ASSERT_FALSE(cut.empty());
  EXPECT_NE(cut.back(), '\n');
  tolvane::log::Print("next");
  EXPECT_EQ(WithoutStamps(stream.Drain()),
            "\n1 log line was dropped: standard error did not take it\nnext\n");
}

}  // namespace
