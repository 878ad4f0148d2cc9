#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fakes {

// An error-report collector on the loopback interface that keeps what it
// receives.
class FakeCollector {
 public:
  static constexpr const char* kKey = "0123456789abcdef0123456789abcdef";

  struct Received {
    std::string path;
    std::string auth;
    std::string content_type;
    std::string body;
  };

  FakeCollector();
  ~FakeCollector();

  // "http://<key>@127.0.0.1:<port>/15"
  std::string Dsn() const;
  // Answers every envelope with `status` (and Retry-After when given).
  void AnswerWith(int status, std::string retry_after = "");
  // Holds every answer back this long, or until the collector goes.
  void StallFor(std::chrono::milliseconds delay);
  // What has arrived once `count` envelopes have, or after `timeout`.
  std::vector<Received> WaitFor(size_t count, std::chrono::milliseconds timeout);
  std::vector<Received> All() const;

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Received> received_;
  int status_ = 200;
  std::string retry_after_;
  std::chrono::milliseconds stall_{0};
  bool closing_ = false;
};

}  // namespace fakes
