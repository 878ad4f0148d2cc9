/*
 * Encodes reports on the calling thread and puts them in a bounded queue, which one worker thread
 * empties by posting an envelope at a time. A single mutex guards the queue, the two flags and the
 * pause deadline, and one condition variable wakes both the worker and Flush. A 429 answer sets
 * the deadline, until which new reports are refused. The free functions at the end forward to the
 * client in a process-wide slot, which Init has to fill first.
 */
#include "daemon/report/client.h"

#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <utility>

#include "daemon/report/crash_guard.h"
#include "daemon/report/delivery.h"
#include "daemon/version.h"

namespace report {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

constexpr seconds kDefaultPause{60};
constexpr seconds kLongestPause{3600};

int64_t NowMs() {
  return std::chrono::duration_cast<milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string ClientName() { return fmt::format("tolvaned.report/{}", tolvane::Version); }

}  // namespace

// For example -1 gives 60 seconds, 120 gives 120 and 86400 gives 3600; 0 gives 0, which Run takes
// as no pause.
seconds RateLimitPause(long retry_after) {
  if (retry_after < 0) return kDefaultPause;
  // A collector's word is not taken for longer: reports would stop for good.
  return std::min(seconds(retry_after), kLongestPause);
}

tolvane::Result<std::unique_ptr<Client>> Client::Create(Options options) {
  auto dsn = ParseDsn(options.dsn);
  if (!dsn) return tolvane::Fail(dsn.error());
  return std::unique_ptr<Client>(new Client(std::move(options), std::move(*dsn)));
}

Client::Client(Options options, Dsn dsn) : options_(std::move(options)), dsn_(std::move(dsn)) {
  // Started in the body, once the other members are initialised, since Run uses them at once.
  worker_ = std::thread([this] { Run(); });
}

Client::~Client() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    queue_.clear();
  }
  // The worker looks at stopping_ only between deliveries; without this flag the join could last
  // as long as the request time-out.
  stop_transfer_ = true;
  changed_.notify_all();
  worker_.join();
}

std::vector<Frame> Client::Stack() const {
  if (!options_.attach_stacktrace) return {};
  std::vector<Frame> stack = CurrentStack();
  // The reporting functions themselves are no part of what went wrong.
  auto first = std::find_if(stack.begin(), stack.end(), [](const Frame& frame) {
    return !frame.function.starts_with("report::");
  });
  // Only the leading frames go; a report:: frame further out stays. If every frame matches, the
  // stack ends up empty.
  stack.erase(stack.begin(), first);
  return stack;
}

std::string Client::CaptureError(const tolvane::Error& error) {
  Event event;
  event.level = Level::kError;
  std::string type = "Error";
  if (auto code = error.Code()) type = fmt::format("Error (code {})", *code);
  event.exception = ExceptionInfo{std::move(type), error.Message()};
  event.stack = Stack();
  return CaptureEvent(std::move(event));
}

std::string Client::CaptureMessage(std::string_view message, Level level) {
  Event event;
  event.level = level;
  event.message = std::string(message);
  event.stack = Stack();
  return CaptureEvent(std::move(event));
}

std::string Client::CaptureException(std::string_view type, std::string_view value, Level level) {
  Event event;
  event.level = level;
  event.exception = ExceptionInfo{std::string(type), std::string(value)};
  event.stack = Stack();
  return CaptureEvent(std::move(event));
}

std::string Client::CaptureEvent(Event event) {
  if (event.event_id.empty()) event.event_id = NewEventId();
  if (event.timestamp_ms == 0) event.timestamp_ms = NowMs();
  // Encoded before the lock is taken, so that it holds up neither the worker nor other reporters.
  std::string envelope = EncodeEnvelope(event, dsn_, options_.release, NowMs());
  {
    std::lock_guard lock(mutex_);
    // An envelope in delivery has already left the queue, so a capacity of 64 allows 65 unfinished
    // reports.
    if (stopping_ || queue_.size() >= options_.queue_capacity ||
        steady_clock::now() < paused_until_) {
      return "";
    }
    queue_.push_back(std::move(envelope));
  }
  // Flush waits on the same variable, so waking a single waiter could miss the worker.
  changed_.notify_all();
  return event.event_id;
}

bool Client::Flush(milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [this] { return queue_.empty() && !delivering_; });
}

void Client::Run() {
  // A crash must be handled by a thread that is not needed to deliver its
  // report.
  BlockFatalSignals();

  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    std::string envelope = std::move(queue_.front());
    queue_.pop_front();
    if (steady_clock::now() < paused_until_) {
      changed_.notify_all();
      continue;
    }
    // Set under the same lock as the pop, or Flush could see an empty queue and return before the
    // delivery.
    delivering_ = true;
    lock.unlock();
    seconds pause = Deliver(envelope);
    lock.lock();
    delivering_ = false;
    if (pause.count() > 0) {
      paused_until_ = steady_clock::now() + pause;
      queue_.clear();
    }
    changed_.notify_all();
  }
}

seconds Client::Deliver(const std::string& envelope) {
  Delivery delivery = PostEnvelope(dsn_, ClientName(), envelope, options_, stop_transfer_);
  // Other failures, status 0 included, ask for no pause: that report is lost and the next one is
  // tried.
  if (delivery.status != 429) return seconds(0);
  return RateLimitPause(delivery.retry_after);
}

namespace {

// Never freed, so threads still reporting during process exit find a live slot.
std::atomic<std::shared_ptr<Client>>& GlobalSlot() {
  static auto* slot = new std::atomic<std::shared_ptr<Client>>();
  return *slot;
}

}  // namespace

tolvane::Status Init(Options options) {
  if (options.dsn.empty()) {
    GlobalSlot().store(nullptr);
    return {};
  }
  auto client = Client::Create(std::move(options));
  if (!client) {
    GlobalSlot().store(nullptr);
    return tolvane::Fail(client.error());
  }
  // The replaced client is destroyed with its last reference, possibly on a thread that is still
  // capturing, which then waits for the worker to end.
  GlobalSlot().store(std::shared_ptr<Client>(std::move(*client)));
  return {};
}

std::shared_ptr<Client> Global() { return GlobalSlot().load(); }

std::string CaptureError(const tolvane::Error& error) {
  // This reference keeps the client alive through the call even if Init replaces it meanwhile.
  auto client = Global();
  return client ? client->CaptureError(error) : "";
}

std::string CaptureMessage(std::string_view message, Level level) {
  auto client = Global();
  return client ? client->CaptureMessage(message, level) : "";
}

std::string CaptureException(std::string_view type, std::string_view value, Level level) {
  auto client = Global();
  return client ? client->CaptureException(type, value, level) : "";
}

bool Flush(milliseconds timeout) {
  auto client = Global();
  return client ? client->Flush(timeout) : true;
}

}  // namespace report
