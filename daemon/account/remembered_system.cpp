/*
 * Answers repeated questions about the machine from memory by wrapping another source of system
 * information. Each remembered question has a holder of its own with its own lock, so a long read
 * of one does not hold up the others. The wrapper hands the holder the current time and a call to
 * the wrapped source; the holder compares that time with one stored instant to decide between the
 * kept answer and a new read.
 */
#include "daemon/account/remembered_system.h"

#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/log.h"
#include "common/text.h"

namespace account {
namespace {

using tolvane::Result;

constexpr int64_t kCultureRetryMillis = 60 * 1000;
constexpr int64_t kNever = std::numeric_limits<int64_t>::max();

// One answer of the system, kept for `keep` milliseconds. Without an answer
// yet, a failure is asked again after `retry` (0: at the next question).
template <class T>
class Remembered {
 public:
  Remembered(const char* what, int64_t keep, int64_t retry)
      : what_(what), keep_(keep), retry_(retry) {}

  Result<T> Get(int64_t now, const std::function<Result<T>()>& read) {
    // Held during the read too, so questions arriving meanwhile wait and can then take its answer
    // instead of starting their own.
    std::lock_guard lock(mutex_);
    // next_ starts at the lowest value, so the first question always reads.
    if (now < next_) {
      if (value_) return *value_;
      if (failure_) return std::unexpected(*failure_);
    }
    Result<T> fresh = read();
    if (fresh) {
      value_ = *fresh;
      failure_.reset();
      next_ = Later(now, keep_);
      return fresh;
    }
    if (!value_) {
      failure_ = fresh.error();
      next_ = Later(now, retry_);
      return fresh;
    }
    tolvane::log::Printf("failed to read the {} again, keeping the last: {}", what_,
                         tolvane::LogText(fresh.error().Message()));
    // The old answer gets a full new period: with keep_ 3600000, a reread failing at 5000000 is
    // tried again from 8600000.
    next_ = Later(now, keep_);
    return *value_;
  }

 private:
  static int64_t Later(int64_t now, int64_t after) {
    // Compared before adding, so the sum cannot overflow: with now 1000 and after kNever, the
    // limit is kNever - 1000 and the result kNever. A negative now would overflow the subtraction.
    return after >= kNever - now ? kNever : now + after;
  }

  const char* what_;
  const int64_t keep_;
  const int64_t retry_;
  std::mutex mutex_;
  std::optional<T> value_;
  std::optional<tolvane::Error> failure_;
  // Before this instant the kept answer (or failure) is given.
  int64_t next_ = std::numeric_limits<int64_t>::min();
};

class RememberedSystem : public platform::SystemInfo {
 public:
  RememberedSystem(std::shared_ptr<const platform::SystemInfo> system, tolvane::Clock clock)
      : system_(std::move(system)), clock_(std::move(clock)) {}

  Result<platform::SystemTexts> Texts() const override {
    return texts_.Get(clock_(), [this] { return system_->Texts(); });
  }
  Result<std::vector<platform::NetworkAdapter>> PhysicalNetworkAdapters() const override {
    return adapters_.Get(clock_(), [this] { return system_->PhysicalNetworkAdapters(); });
  }
  Result<std::string> HostName() const override { return system_->HostName(); }
  Result<std::string> Culture() const override {
    return culture_.Get(clock_(), [this] { return system_->Culture(); });
  }

 private:
  std::shared_ptr<const platform::SystemInfo> system_;
  tolvane::Clock clock_;
  mutable Remembered<platform::SystemTexts> texts_{"firmware texts", kIdentityRereadMillis, 0};
  mutable Remembered<std::vector<platform::NetworkAdapter>> adapters_{
      "network adapters", kIdentityRereadMillis, 0};
  mutable Remembered<std::string> culture_{"culture", kNever, kCultureRetryMillis};
};

}  // namespace

std::shared_ptr<const platform::SystemInfo> RememberedSystemInfo(
    std::shared_ptr<const platform::SystemInfo> system, tolvane::Clock clock) {
  return std::make_shared<RememberedSystem>(std::move(system), std::move(clock));
}

}  // namespace account
