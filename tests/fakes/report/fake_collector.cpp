/*
 * Takes envelopes by HTTP POST on a loopback port, stores each one and answers with the status,
 * Retry-After and delay set by the test. The handler runs on the server's threads, so one mutex
 * guards the records and settings, and one condition variable signals both arrivals and closing.
 */
#include "tests/fakes/report/fake_collector.h"

namespace fakes {

FakeCollector::FakeCollector() {
  server_.Post("/api/15/envelope/", [this](const httplib::Request& in, httplib::Response& out) {
    std::unique_lock lock(mutex_);
    received_.push_back({in.path, in.get_header_value("X-Sentry-Auth"),
                         in.get_header_value("Content-Type"), in.body});
    changed_.notify_all();
    // The wait gives up the mutex, so other calls go on meanwhile, and an AnswerWith() during the
    // stall still decides this answer.
    if (stall_.count() > 0) {
      changed_.wait_for(lock, stall_, [this] { return closing_; });
    }
    out.status = status_;
    if (!retry_after_.empty()) out.set_header("Retry-After", retry_after_);
    out.set_content("{}", "application/json");
  });
  port_ = server_.bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
}

FakeCollector::~FakeCollector() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  changed_.notify_all();
  // stop() has no effect on a server that is not running yet, so stopping too early would leave
  // the join waiting.
  while (!server_.is_running() && thread_.joinable()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  server_.stop();
  thread_.join();
}

std::string FakeCollector::Dsn() const {
  return "http://" + std::string(kKey) + "@127.0.0.1:" + std::to_string(port_) + "/15";
}

void FakeCollector::AnswerWith(int status, std::string retry_after) {
  std::lock_guard lock(mutex_);
  status_ = status;
  retry_after_ = std::move(retry_after);
}

void FakeCollector::StallFor(std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  stall_ = delay;
}

std::vector<FakeCollector::Received> FakeCollector::WaitFor(size_t count,
                                                            std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [&] { return received_.size() >= count; });
  return received_;
}

std::vector<FakeCollector::Received> FakeCollector::All() const {
  std::lock_guard lock(mutex_);
  return received_;
}

}  // namespace fakes
