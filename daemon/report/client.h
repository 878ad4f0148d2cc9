#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.h"
#include "daemon/report/dsn.h"
#include "daemon/report/event.h"

namespace report {

struct Options {
  // "https://<key>@<host>[:port]/<project>"; http only to a loopback host.
  std::string dsn;
  // The release every report names (the daemon's version).
  std::string release;
  // Every report carries the reporting thread's stack.
  bool attach_stacktrace = true;
  // Reports waiting for delivery beyond this many are dropped.
  size_t queue_capacity = 64;
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};
};

// Sends reports to a collector over the Sentry protocol, one at a time on a
// thread of its own, so that reporting never waits for the network. A
// failed delivery is dropped: reporting must not become a failure of its
// own. A collector that answers 429 is left alone for the time it asks
// (Retry-After, else 60 seconds), and reports meanwhile are dropped.
// How long a collector that answered 429 is left alone: its Retry-After
// (`retry_after` seconds, negative when it sent none) up to one hour, 60
// seconds when it named none.
std::chrono::seconds RateLimitPause(long retry_after);

class Client {
 public:
  static tolvane::Result<std::unique_ptr<Client>> Create(Options options);
  // Stops the thread; reports not delivered yet are dropped, and a delivery
  // in progress is cut short.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Each queues one report and returns its event id, or "" when it was
  // dropped (queue full, collector asking for a pause).
  std::string CaptureError(const tolvane::Error& error);
  std::string CaptureMessage(std::string_view message, Level level = Level::kInfo);
  // A crash or an exception: `type` names it, `value` describes it.
  std::string CaptureException(std::string_view type, std::string_view value,
                               Level level = Level::kError);
  // `event` as given; an empty id or time is filled in.
  std::string CaptureEvent(Event event);

  // Waits until every queued report has been delivered or dropped, at most
  // `timeout`. True when nothing is left.
  bool Flush(std::chrono::milliseconds timeout);

  const Options& options() const { return options_; }

 private:
  Client(Options options, Dsn dsn);
  void Run();
  // Delivers one envelope; returns the pause the collector asked for.
  std::chrono::seconds Deliver(const std::string& envelope);
  std::vector<Frame> Stack() const;

  const Options options_;
  const Dsn dsn_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> queue_;
  bool delivering_ = false;
  bool stopping_ = false;
  std::chrono::steady_clock::time_point paused_until_{};
  // Read by the transfer's progress callback, which must not take the lock.
  std::atomic<bool> stop_transfer_{false};
  std::thread worker_;
};

// The process-wide client. Init with an empty DSN leaves reporting off and
// succeeds; with an invalid one it fails ("invalid DSN: ...") and reporting
// stays off. The functions below do nothing while reporting is off.
tolvane::Status Init(Options options);
// The process-wide client, or nullptr while reporting is off.
std::shared_ptr<Client> Global();
std::string CaptureError(const tolvane::Error& error);
std::string CaptureMessage(std::string_view message, Level level = Level::kInfo);
std::string CaptureException(std::string_view type, std::string_view value,
                             Level level = Level::kError);
bool Flush(std::chrono::milliseconds timeout);

}  // namespace report
